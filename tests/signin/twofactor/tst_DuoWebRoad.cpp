// The web two-factor road in a real browser engine (offscreen QtWebEngine): the server's own page
// over HTTPS (the run's CA is put in a private certificate store of the engine, checks stay on),
// its final page, the zoom to fit, and the choice of the road by server version.
#include "TwoFactorHarness.h"
#include "testserver/TestServer.h"

#include "platform/core/network/HttpSession.h"
#include "common/Session.h"
#include "platform/core/SettingsStore.h"
#include "signin/LoginViewController.h"
#include "signin/LoginViewDelegate.h"
#include "signin/twofactor/TwoFactorRoad.h"
#include "signin/twofactor/UDUOController.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

// Counts finished sign-ins, so a test can tell one from none and from a repeated one. A
// reauthentication is not counted.
struct SignedIn : LoginViewDelegate {
    int logins = 0;
    void didLogin() override { ++logins; }
    void didReauthenticate() override {}
};

// Falls back to the current folder when BKH_BUILD_DIR is not set: the name "web" then gives
// ./twofactor-web.png.
QString screenshotPath(const QString& name)
{
    return qEnvironmentVariable("BKH_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/twofactor-") + name
        + QStringLiteral(".png");
}

// Makes the engine's asynchronous script call look synchronous by waiting for its callback. When
// no answer comes within 10 seconds the result is an invalid QVariant, which reads as an empty
// string or as 0.
QVariant evaluate(QWebEngineView* view, const QString& script)
{
    QVariant result;
    bool done = false;
    view->page()->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    // qWaitFor() keeps the event loop turning, which the callback needs in order to arrive. A
    // plain sleep would block it.
    QTest::qWaitFor([&] { return done; }, 10000);
    return result;
}

// A private home whose certificate store trusts the run's test CA; made before the engine starts.
QString trustTestCertificateAuthority(const QString& home)
{
    // Chromium on Linux looks for the user's certificates in .pki/nssdb below HOME, so the folder
    // has to have this name, and main() has to point HOME here.
    const QString store = home + QStringLiteral("/.pki/nssdb");
    QDir().mkpath(store);
    const QString caFile = home + QStringLiteral("/test-ca.pem");
    QFile ca(caFile);
    // Writing zero bytes counts as a failure too, so an empty certificate is reported here and not
    // later as a page that will not load.
    if (!ca.open(QIODevice::WriteOnly) || ca.write(TestServer::caCertificatePem()) <= 0)
        return QStringLiteral("cannot write the CA");
    // Closing flushes the file before certutil, a separate process, reads it.
    ca.close();
    const QString database = QStringLiteral("sql:") + store;
    // execute() waits for the tool and gives a negative number when it cannot be started, so a
    // missing certutil ends here as well. The empty password keeps it from asking for one.
    if (QProcess::execute("certutil", {"-N", "-d", database, "--empty-password"}) != 0)
        return QStringLiteral("certutil cannot make a certificate store (package libnss3-tools)");
    // In "C,," just the first of three fields is filled: the CA may vouch for TLS servers, but not
    // for mail or code signing.
    if (QProcess::execute("certutil", {"-A", "-d", database, "-t", "C,,", "-n", "Brackenhold test CA", "-i", caFile}) != 0)
        return QStringLiteral("certutil cannot add the test CA");
    return QString();
}

// Written by main() before the tests run and reported by initTestCase(), because QFAIL needs a
// running test. Empty means that the store was made.
QString storeProblem;

} // namespace

// Each test gets a new server harness and a new sign-in controller. handOver() puts the controller
// in the state where the password step is done, startDuoAuth() picks the road, and the test then
// watches the road's window, the form, the session and the count of sign-ins.
class tst_DuoWebRoad : public QObject
{
    Q_OBJECT
    std::unique_ptr<TwoFactorHarness> h;
    std::unique_ptr<LoginViewController> login;
    SignedIn signedIn;
    // Not owned here. It is looked up again for each new sign-in controller and must not be used
    // after cleanup() has destroyed that controller.
    TwoFactorRoad* road = nullptr;

    // Prepares the session, the form and the API client for a user about to start the second step.
    // An empty version leaves the server version unset, which is the "unknown" case of
    // roadByVersion().
    void handOver(const QString& version, const QString& username)
    {
        // Session is shared by the whole process, so a token or version from an earlier test would
        // otherwise still be there.
        Session::resetForTesting();
        if (!version.isEmpty())
            Session::setServerVersion(Version::fromString(version));
        login->urlTextField()->setText(h->server().baseUrl().toString());
        login->usernameTextField()->setText(username);
        login->api = std::make_shared<BKHAPIClient>(h->server().baseUrl(), std::nullopt);
        // A placeholder that webRoadEndsOnTheFinalPage() expects to see replaced by the exchanged
        // session.
        login->loginInfo = Login2("test-token", "corp", username);
    }

    // Checks the path as well as the ready state, since the address can change before the document
    // is complete. The window is looked up anew on each round, so it may appear late or be missing
    // for a while.
    bool waitForPage(const QString& path)
    {
        return QTest::qWaitFor([&] {
            UDUOController* web = road->uduoController();
            return web && web->webView()->url().path() == path
                && evaluate(web->webView(), "document.readyState").toString() == "complete";
        }, 30000);
    }

private slots:
    // A failure here makes Qt Test skip the test functions, so a broken certificate store gives
    // one clear message instead of many timeouts.
    void initTestCase()
    {
        if (!storeProblem.isEmpty())
            QFAIL(qPrintable(storeProblem));
    }
    void init()
    {
        h = std::make_unique<TwoFactorHarness>();
        QVERIFY(h->isReady());
        h->server().setServerConfigField("bkhShares", QJsonArray{QJsonObject{{"SharePath", "Share"}}});
        login = std::make_unique<LoginViewController>();
        login->delegate = &signedIn;
        road = TwoFactorRoad::of(login.get());
        // Sets the count back to zero. The delegate pointer given above stays valid, because the
        // object is assigned to and not replaced.
        signedIn = SignedIn();
    }
    void cleanup()
    {
        // Nothing of the road or its windows waited on the network on the window's thread.
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
        // Steps still under way may use the controller and the server, so they get up to 20
        // seconds to end before either is destroyed.
        QTRY_COMPARE_WITH_TIMEOUT(road->pendingSteps(), 0, 20000);
        if (road->uduoController())
            road->uduoController()->close();
        // The controller goes first, while the server that it talks to is still there.
        login.reset();
        h.reset();
    }

    // Only a server newer than 7.0.0.0 takes the web road.
    void roadByVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("web");
        QTest::newRow("unknown") << QString() << false;
        QTest::newRow("7.0.0.0") << "7.0.0.0" << false;
        QTest::newRow("7.0.0.1") << "7.0.0.1" << true;
        QTest::newRow("7.1.0.0") << "7.1.0.0" << true;
    }
    void roadByVersion()
    {
        QFETCH(QString, version);
        QFETCH(bool, web);
        handOver(version, "jdoe");
        // The denial gives the road without a browser a quick end in an alert, with no device to
        // answer.
        h->fake().setUser("jdoe", {"deny", "Locked out", {}, {}});
        TwoFactorAuthSettings routed;
        login->startDuoAuth(routed);
        // No wait is needed: the web window exists as soon as startDuoAuth() returns.
        QCOMPARE(road->uduoController() != nullptr, web);
        if (!web) {
            QVERIFY(QTest::qWaitFor([&] { return login->currentAlert() != nullptr; }, 20000));
            // The alert has to be answered, or the road would still be busy when cleanup() waits
            // for its steps.
            login->currentAlert()->buttons().constFirst()->click();
        }
    }

    // The page gets the user name escaped; its final page hands over the session, version 7.0.0.0.
    void webRoadEndsOnTheFinalPage()
    {
        // Each special character would break an unescaped query: "&" and "=" would add a "role"
        // parameter, and "#" would cut off the rest.
        const QString username = QStringLiteral("j doe&role=admin#x");
        handOver("7.1.0.0", username);
        login->startDuoAuth(TwoFactorAuthSettings());
        QVERIFY(waitForPage("/Account/DuoRequest"));
        UDUOController* web = road->uduoController();
        QCOMPARE(evaluate(web->webView(), "document.getElementById('user').textContent").toString(), username);
        QCOMPARE(h->server().requests("/Account/DuoRequest").last().query.value("username"), username);
        QCOMPARE(h->server().requests("/Account/DuoRequest").last().query.value("ct"), QStringLiteral("Mac"));
        // Every finished page is zoomed to at most 95 %.
        QTRY_VERIFY_WITH_TIMEOUT(
            evaluate(web->webView(), "document.documentElement.style.zoom").toString().endsWith('%'), 10000);
        // parseFloat() reads the leading number and drops the percent sign, so "95%" becomes 95.
        QVERIFY(evaluate(web->webView(), "parseFloat(document.documentElement.style.zoom)").toDouble() <= 95.0);
        // Gives the engine time to paint the new zoom before the picture is taken.
        QTest::qWait(300);
        QVERIFY(web->grab().save(screenshotPath("web")));

        // The window may be deleted once it is done. A QPointer then turns null, and the check
        // below takes a deleted window and a hidden one alike as closed.
        QPointer<UDUOController> watched = web;
        evaluate(web->webView(), "document.getElementById('approve').click(); true");
        QTRY_VERIFY_WITH_TIMEOUT(!watched || !watched->isVisible(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(signedIn.logins, 1, 20000);
        const QString session = h->fake().exchangedSession();
        QCOMPARE(Session::token(), std::optional<QString>(session));
        QCOMPARE(Session::serverVersion(), std::optional<Version>(Version{7, 0, 0, 0}));
        // The new session has to reach the sign-in data and the API client as well as Session. A
        // place left out would go on with the old token.
        QCOMPARE(login->loginInfo->token, session);
        QCOMPARE(login->api->token(), std::optional<QString>(session));
    }

    // Starting again while a window is open must not leave two of them. The old one is closed or
    // deleted, and the road points to the new one.
    void secondWebRoadReplacesTheFirst()
    {
        handOver("7.1.0.0", "jdoe");
        login->startDuoAuth(TwoFactorAuthSettings());
        QPointer<UDUOController> first = road->uduoController();
        QVERIFY(first);
        login->startDuoAuth(TwoFactorAuthSettings());
        QTRY_VERIFY(!first || !first->isVisible());
        QVERIFY(road->uduoController() != first);
    }

    // The window closed by hand: the user chose to stop, so the form comes back without an alert.
    void closedByHandGivesTheFormBack()
    {
        handOver("7.1.0.0", "jdoe");
        // Puts the form into its busy state first. Without this the checks for an editable form
        // would pass at once and prove nothing.
        login->setFormEditable(false);
        login->setConnectingState(true);
        login->startDuoAuth(TwoFactorAuthSettings());
        QVERIFY(waitForPage("/Account/DuoRequest"));
        road->uduoController()->close();
        QTRY_VERIFY_WITH_TIMEOUT(!login->connectingState() && !login->urlTextField()->isReadOnly(), 10000);
        QTRY_VERIFY(login->loginButton()->isEnabled());
        // Leaves time for a late alert to show up before its absence is checked.
        QTest::qWait(300);
        QVERIFY(!login->currentAlert());
        QCOMPARE(signedIn.logins, 0);
    }

    // A two-factor page that cannot be loaded: its error in the sign-in alert, the window gone and,
    // once the alert is answered, the form back.
    void pageThatFailsGivesTheFormBack()
    {
        // The server drops the connection for the two-factor page, so the engine reports a network
        // failure and not an HTTP error page.
        TestServer::Fault drop;
        drop.endpoint = QStringLiteral("/Account/DuoRequest");
        drop.dropConnection = true;
        h->server().addFault(drop);
        handOver("7.1.0.0", "jdoe");
        login->setFormEditable(false);
        login->setConnectingState(true);
        login->startDuoAuth(TwoFactorAuthSettings());
        QPointer<UDUOController> web = road->uduoController();
        QVERIFY(QTest::qWaitFor([&] { return login->currentAlert() != nullptr; }, 30000));
        QCOMPARE(login->currentAlert()->text(), QStringLiteral("Error during login"));
        const QString error = login->currentAlert()->informativeText();
        // Chromium's network errors have names starting with ERR_, so this shows that the engine's
        // own reason reaches the user.
        QVERIFY2(error.contains(QStringLiteral("ERR_")), qPrintable(error));
        QTRY_VERIFY(!web || !web->isVisible());
        login->currentAlert()->buttons().constFirst()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!login->connectingState() && !login->urlTextField()->isReadOnly(), 10000);
        QTRY_VERIFY(login->loginButton()->isEnabled());
        QCOMPARE(signedIn.logins, 0);
    }

    // A page of another origin that looks like the final one hands nothing over.
    void finalPageOnlyFromTheServer()
    {
        TestServer::Options options;
        // Declared before the second server, so the folder is removed after that server is
        // destroyed.
        QTemporaryDir otherRoot;
        options.root = otherRoot.path();
        TestServer other(options);
        QVERIFY(other.start());
        handOver("7.1.0.0", "jdoe");
        login->startDuoAuth(TwoFactorAuthSettings());
        QVERIFY(waitForPage("/Account/DuoRequest"));
        UDUOController* web = road->uduoController();
        // The path and the session parameter imitate a final page; what gives it away is the
        // origin, which differs in its port.
        web->webView()->load(QUrl(other.baseUrl().toString() + "/Account/DuoResponse.aspx?session=stolen"));
        QVERIFY(QTest::qWaitFor([&] { return web->webView()->url().port() == other.port(); }, 20000));
        // A wrong hand-over would need a moment to happen, so the checks for an open window and an
        // empty session wait for it.
        QTest::qWait(500);
        QVERIFY(web->isVisible());
        QCOMPARE(Session::token(), std::nullopt);
        other.stop();
    }
};

// Written out in place of QTEST_MAIN, because the environment, the certificate store and the
// OpenGL attribute all have to be ready before QApplication is made.
int main(int argc, char** argv)
{
    // The engine must be told before the application exists; it refuses to run sandboxed as root.
    QTemporaryDir home;
    // From here on the engine finds its certificate store below this temporary folder, which is
    // deleted when main() returns.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/config"));
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    storeProblem = trustTestCertificateAuthority(home.path());
    // Qt WebEngine needs shared OpenGL contexts, and the attribute has no effect once the
    // application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_DuoWebRoad test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_DuoWebRoad.moc"
