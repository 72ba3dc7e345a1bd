// The two-factor road through the real login window against the test server over HTTPS and its fake
// two-factor service: the direct road, the server-routed road with its session exchange, enrolment,
// and the ends that give the form back with an alert.
#include "TwoFactorHarness.h"

#include "platform/core/network/HttpSession.h"
#include "common/Session.h"
#include "platform/core/SettingsStore.h"
#include "platform/gui/BKHWindowController.h"
#include "signin/LoginViewController.h"
#include "signin/LoginViewDelegate.h"
#include "signin/twofactor/DuoAuthViewController.h"
#include "signin/twofactor/DuoEnrollViewController.h"
#include "signin/twofactor/TwoFactorRoad.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace {

// Stands in for the application behind the login window. Tests judge success by the count, so a
// road that signs in twice shows up as 2 instead of 1.
struct SignedIn : LoginViewDelegate {
    int logins = 0;
    void didLogin() override { ++logins; }
    void didReauthenticate() override {}
};

// Joins both texts with a bar so that one comparison covers heading and detail, as in "Error
// during login|Locked out". Null gives an empty string, so callers can pass currentAlert()
// unchecked.
QString alertText(QMessageBox* alert)
{
    return alert ? alert->text() + QLatin1Char('|') + alert->informativeText() : QString();
}

} // namespace

// Each test gets a new harness and a new login window from init. It tells the fake service how to
// answer for a user, puts the window in place with handOver, starts the road with startDuoAuth,
// then watches the delegate, the alert, Session and the recorded requests.
class tst_TwoFactorRoad : public QObject
{
    Q_OBJECT
    QTemporaryDir settings;
    // Declared before the login window, so it is also destroyed after it. The window must not
    // outlive the servers it talks to, and cleanup keeps the same order.
    std::unique_ptr<TwoFactorHarness> h;
    std::unique_ptr<LoginViewController> login;
    SignedIn signedIn;
    // Looked up from the current login window in each init and not deleted here. It must not be
    // used once cleanup has reset that window.
    TwoFactorRoad* road = nullptr;
    // Counts calls of the road's terminate hook, which init replaces.
    int terminations = 0;

    // The login window at the point where the password sign-in hands over to the second factor.
    void handOver(const QString& token, const QString& version = QStringLiteral("6.5.0.0"))
    {
        // Both forms come from one string, so the parsed version and its text cannot disagree.
        Session::setServerVersion(Version::fromString(version));
        Session::setServerVersionString(version);
        login->urlTextField()->setText(h->server().baseUrl().toString());
        login->usernameTextField()->setText("jdoe");
        // The client starts without a token and Session is not given one here. A token that a test
        // later finds in Session was therefore put there by the sign-in it ran.
        login->api = std::make_shared<BKHAPIClient>(h->server().baseUrl(), std::nullopt);
        // On the direct road this token must come out unchanged. Routed tests that sign in pass
        // the fake's two-factor session instead and expect it to be replaced by the exchanged one.
        login->loginInfo = Login2(token, "corp", "jdoe");
    }

    TwoFactorAuthSettings directSettings()
    {
        TwoFactorAuthSettings settings;
        settings.enabled = true;
        settings.host = h->fake().host();
        settings.iKey = h->fake().ikey();
        settings.sKey = h->fake().skey();
        // This value comes back as the user-agent header of the direct requests, which
        // directRoadSignsIn compares.
        settings.aKey = QStringLiteral("Brackenhold/1.0");
        return settings;
    }

    // The host stays empty, and that alone selects the routed road. No keys are set, because on
    // this road the client talks to the server and not to the service.
    TwoFactorAuthSettings routedSettings()
    {
        TwoFactorAuthSettings settings;
        settings.enabled = true;
        return settings;
    }

    // Runs the event loop for up to 20 seconds. An empty result means that no alert came, since an
    // alert without any text would still give "|". The alert stays open, so a test that goes on
    // must click it away itself.
    QString waitForLoginAlert()
    {
        if (!QTest::qWaitFor([&] { return login->currentAlert() != nullptr; }, 20000))
            return QString();
        return alertText(login->currentAlert());
    }

    // The order of the list is the order in which the server recorded the requests, so positions
    // can be compared to prove which call came first. Queries are not part of a path.
    QStringList paths() const
    {
        QStringList list;
        for (const auto& request : h->server().requests())
            list.append(request.path);
        return list;
    }

private slots:
    void initTestCase()
    {
        // Set once, before the first init writes a setting, so that the settings land in the
        // temporary folder and not in the configuration of whoever runs the tests.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
    }
    void init()
    {
        // Session is shared by the whole process, so whatever the previous test left there has to
        // go before a new window is built.
        Session::resetForTesting();
        h = std::make_unique<TwoFactorHarness>();
        QVERIFY(h->isReady());
        h->server().addUser("jdoe", "secret");
        h->server().setServerConfigField("bkhShares", QJsonArray{QJsonObject{{"SharePath", "Share"}}});
        // Written anew for every test, which also undoes the unreachable address that one row of
        // routedFailures stores here.
        platform::SettingsStore::standard().set(TwoFactorRoad::echoAddressKey,
                                                h->server().baseUrl().toString() + "/test/public-address?format=json");
        login = std::make_unique<LoginViewController>();
        login->delegate = &signedIn;
        login->show();
        road = TwoFactorRoad::of(login.get());
        QVERIFY(road);
        terminations = 0;
        // Closing the enrolment window ends the application. Counting the call instead keeps the
        // test process running and lets a test check it.
        road->terminate = [this] { ++terminations; };
        // Assigned in place: the delegate pointer set above stays valid while the count returns to
        // 0.
        signedIn = SignedIn();
    }
    void cleanup()
    {
        // Nothing of the road or its windows waited on the network on the window's thread.
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
        // The secret key, the two-factor session and the passcodes never reach a log line.
        for (const QString& line : h->logged() + h->printed()) {
            for (const QString& secret : {h->fake().skey(), h->fake().twoFactorSession(), QStringLiteral("123456")})
                QVERIFY2(!line.contains(secret), qPrintable(line));
        }
        if (QTest::currentTestFailed()) {
            for (const QString& line : h->logged())
                qInfo().noquote() << line;
        }
        // Steps still under way would outlive the window and the server they use, so the road has
        // to run dry before either is destroyed.
        QTRY_COMPARE_WITH_TIMEOUT(road->pendingSteps(), 0, 20000);
        login.reset();
        h.reset();
    }

    // Only the scheme is dropped, whatever its case. A port stays, as the row with 8080 shows, and
    // text without a scheme passes through unchanged.
    void routedHost_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("host");
        QTest::newRow("https") << "https://files.example.com" << "files.example.com";
        QTest::newRow("http is dropped too") << "http://127.0.0.1:8080" << "127.0.0.1:8080";
        QTest::newRow("capitals") << "HTTPS://files.example.com" << "files.example.com";
        QTest::newRow("no scheme") << "files.example.com" << "files.example.com";
    }
    void routedHost()
    {
        QFETCH(QString, typed);
        QFETCH(QString, host);
        QCOMPARE(TwoFactorRoad::routedHost(typed), host);
    }

    // Settings with a host take the direct road, even a host of one space; an empty host the routed one.
    void roadByHost()
    {
        handOver("test-token");
        TwoFactorAuthSettings blank = routedSettings();
        // One space is not an empty string, so this takes the direct road although nothing can
        // answer there.
        blank.host = QStringLiteral(" ");
        login->startDuoAuth(blank);
        QVERIFY(road->duoAuth());
        // The routed road's authenticator is a duo::SecureAuth, so a cast that fails here and
        // succeeds below tells the two roads apart.
        QVERIFY(!std::dynamic_pointer_cast<duo::SecureAuth>(road->duoAuth()->auth()));
        QVERIFY(!waitForLoginAlert().isEmpty()); // a host of one space answers nothing
        // The first alert is dismissed so that the second start begins from a free form.
        login->currentAlert()->buttons().constFirst()->click();

        h->fake().setUser("jdoe", {"deny", "Locked out", {}, {}});
        login->startDuoAuth(routedSettings());
        // Read straight after the start without waiting: the authenticator must exist as soon as
        // startDuoAuth returns. Cleanup waits for the requests that are still running.
        const auto routed = std::dynamic_pointer_cast<duo::SecureAuth>(road->duoAuth()->auth());
        QVERIFY(routed);
        QCOMPARE(routed->host(), h->serverHost());
        QVERIFY(login->modernDuo);
    }

    // preauth "auth" -> device window -> push allowed -> signed in with the sign-in's own session.
    void directRoadSignsIn()
    {
        h->fake().setUser("jdoe", TwoFactorHarness::userWithDevices({{"push", "sms"}}));
        handOver("test-token");
        login->startDuoAuth(directSettings());
        QVERIFY(QTest::qWaitFor([&] { return road->duoAuthViewController() != nullptr; }, 20000));
        // The flag and the real visibility are checked separately, because the road keeps the flag
        // itself and both have to agree.
        QVERIFY(login->loginWindowHidden);
        QVERIFY(!login->window()->isVisible());
        DuoAuthViewController* device = road->duoAuthViewController();
        QTest::mouseClick(device->duoPushButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(signedIn.logins, 1, 20000);
        // The direct road has no session exchange, so the token given to handOver is the final
        // one.
        QCOMPARE(Session::token(), std::optional<QString>("test-token"));

        QStringList calls;
        for (const auto& request : h->fake().requests()) {
            QVERIFY(request.signatureValid);
            QCOMPARE(request.headers.value("user-agent"), QStringLiteral("Brackenhold/1.0"));
            calls.append(request.path);
        }
        // The whole list is compared, so a repeated, missing or reordered call fails the test.
        QCOMPARE(calls, (QStringList{"/auth/v2/ping", "/auth/v2/check", "/auth/v2/preauth", "/auth/v2/auth"}));
    }

    void directDenyShowsTheMessage()
    {
        h->fake().setUser("jdoe", {"deny", "Your account is disabled.", {}, {}});
        handOver("test-token");
        login->startDuoAuth(directSettings());
        // The direct road puts a fixed sentence in front of the service's message. The routed road
        // shows the message alone, as the "Locked out" row of routedFailures expects.
        QCOMPARE(waitForLoginAlert(), QStringLiteral("Error during login|The user is not permitted to authenticate "
                                                     "at this time. Your account is disabled."));
        QCOMPARE(signedIn.logins, 0);
    }

    // A second "auth" outcome while the device window exists refreshes it instead of opening another;
    // closing it without an allow brings the login window back.
    void deviceWindowIsReused()
    {
        h->fake().setUser("jdoe", TwoFactorHarness::userWithDevices({{"push"}}));
        handOver("test-token");
        login->startDuoAuth(directSettings());
        QVERIFY(QTest::qWaitFor([&] { return road->duoAuthViewController() != nullptr; }, 20000));
        DuoAuthViewController* first = road->duoAuthViewController();
        // Closed without choosing a factor. The login window must be back by the time close()
        // returns, as the next checks do not wait.
        road->duoAuthWindow()->window()->close();
        QVERIFY(!login->loginWindowHidden);
        QVERIFY(login->window()->isVisible());

        // Each inner list describes one device: the first start offered one, this one offers two.
        h->fake().setUser("jdoe", TwoFactorHarness::userWithDevices({{"push"}, {"phone"}}));
        login->startDuoAuth(directSettings());
        // Waits for the device count and not for the controller, which is still there from the
        // first start and would end the wait at once with the old list.
        QVERIFY(QTest::qWaitFor([&] { return road->duoAuthViewController()->devices.size() == 2; }, 20000));
        QCOMPARE(road->duoAuthViewController(), first);
    }

    // The routed road: PreAuth "allow" -> GetUserSessionId -> GetServerConfig2 -> signed in with the
    // exchanged session.
    void routedAllowExchangesTheSession()
    {
        h->fake().setUser("jdoe", {"allow", "Allowed", {}, {}});
        // The fake's two-factor session goes in, so finding the exchanged session at the end
        // proves that the swap took place.
        handOver(h->fake().twoFactorSession());
        login->startDuoAuth(routedSettings());
        QTRY_COMPARE_WITH_TIMEOUT(signedIn.logins, 1, 20000);
        QCOMPARE(Session::token(), std::optional<QString>(h->fake().exchangedSession()));
        QCOMPARE(login->loginInfo->token, h->fake().exchangedSession());
        // An "allow" at PreAuth needs no factor, so no device window may have been made.
        QVERIFY(road->duoAuthViewController() == nullptr);

        const QStringList calls = paths();
        const qsizetype check = calls.indexOf("/api/v1/duo/Check");
        // indexOf gives -1 for a path that was not requested. With Check found at 0 or later, each
        // "greater than" below also proves that its path was requested at all.
        QVERIFY(check >= 0);
        QVERIFY(calls.indexOf("/test/public-address") < check);
        QVERIFY(calls.indexOf("/api/v1/duo/PreAuth") > check);
        QVERIFY(calls.indexOf("/api/v1/duo/GetUserSessionId") > calls.indexOf("/api/v1/duo/PreAuth"));
        QVERIFY(calls.indexOf("/api/v2/server/GetServerConfig2") > calls.indexOf("/api/v1/duo/GetUserSessionId"));
        const auto relayed = h->fake().requests();
        // Only Check and PreAuth reach the fake service. The session exchange and the
        // configuration are seen in the server's own list.
        QCOMPARE(relayed.size(), 2);
        QCOMPARE(relayed[0].path, QStringLiteral("/api/v1/duo/Check"));
        QVERIFY(relayed[0].params.isEmpty());
        const auto preAuth = relayed[1];
        // The address sent on is the one learnt from the echo request, which is why that request
        // has to come before.
        QCOMPARE(preAuth.params.value("ipaddr"), QStringList{h->fake().publicAddress()});
        QCOMPARE(preAuth.params.value("sessionId"), QStringList{h->fake().twoFactorSession()});
        QCOMPARE(preAuth.params.value("username"), QStringList{"jdoe"});
        // The query typed into the echo setting in init must survive into the request.
        QCOMPARE(h->server().requests("/test/public-address").first().query.value("format"), QStringLiteral("json"));
    }

    // The routed road through the device window: the factor goes to the relay with the session, and
    // the successful close exchanges it.
    void routedDeviceWindowExchanges()
    {
        h->fake().setUser("jdoe", TwoFactorHarness::userWithDevices({{"push"}}));
        handOver(h->fake().twoFactorSession());
        login->startDuoAuth(routedSettings());
        QVERIFY(QTest::qWaitFor([&] { return road->duoAuthViewController() != nullptr; }, 20000));
        QVERIFY(login->modernDuo);
        QTest::mouseClick(road->duoAuthViewController()->duoPushButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(signedIn.logins, 1, 20000);
        // The flag is set while the routed road is under way and must be cleared by the time the
        // sign-in is reported.
        QVERIFY(!login->modernDuo);
        QCOMPARE(Session::token(), std::optional<QString>(h->fake().exchangedSession()));
        // The factor request is the last one the fake sees, as the exchange that follows does not
        // reach it.
        const auto auth = h->fake().requests().last();
        QCOMPARE(auth.path, QStringLiteral("/api/v1/duo/auth"));
        QCOMPARE(auth.params.value("sessionId"), QStringList{h->fake().twoFactorSession()});
    }

    // Ends of the routed road that would leave the form busy say so instead.
    void routedFailures_data()
    {
        // Each row breaks one step of a road that would otherwise succeed. The second column is
        // the text built by alertText, heading and detail around the bar.
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("alert");
        QTest::newRow("exchange without SessionId") << "exchange" << "Error during login|Unknown error with DUO";
        QTest::newRow("echo unreachable") << "echo" << "Error during login|Unknown error with DUO";
        QTest::newRow("deny with its message") << "deny" << "Error during login|Locked out";
        QTest::newRow("deny without a message") << "silent deny" << "Error during login|Unknown error with DUO";
    }
    void routedFailures()
    {
        QFETCH(QString, failure);
        QFETCH(QString, alert);
        // The starting point is a user who is let in. The "exchange" and "echo" rows keep this
        // answer and fail elsewhere, while the two "deny" rows replace it.
        h->fake().setUser("jdoe", {"allow", "Allowed", {}, {}});
        if (failure == "exchange")
            h->fake().setExchangeReply({{"SessionIdHash", "abc"}});
        if (failure == "echo")
            platform::SettingsStore::standard().set(TwoFactorRoad::echoAddressKey, QStringLiteral("https://127.0.0.1:1/ip"));
        if (failure == "deny")
            h->fake().setUser("jdoe", {"deny", "Locked out", {}, {}});
        if (failure == "silent deny")
            h->fake().setUser("jdoe", {"deny", "", {}, {}});
        handOver(h->fake().twoFactorSession());
        login->startDuoAuth(routedSettings());
        QCOMPARE(waitForLoginAlert(), alert);
        // The form is checked only after the alert has been answered.
        login->currentAlert()->buttons().constFirst()->click();
        QVERIFY(!login->connectingState());
        // A failed road must leave the two-factor session in place and not a half-exchanged one.
        QCOMPARE(login->loginInfo->token, h->fake().twoFactorSession());
        QCOMPARE(signedIn.logins, 0);
    }

    // Enrolment shows the service's message; OK asks again; closing without OK ends the application
    // and nothing more is sent.
    void enrolment()
    {
        // No user is set up in the fake here, and its answer for an unknown one is to enrol, with
        // the text compared below.
        handOver("test-token");
        login->startDuoAuth(directSettings());
        QVERIFY(QTest::qWaitFor([&] { return road->duoEnrollViewController() != nullptr; }, 20000));
        DuoEnrollViewController* enroll = road->duoEnrollViewController();
        QCOMPARE(enroll->label()->text(), QStringLiteral("Enroll an authentication device to proceed"));
        QVERIFY(login->loginWindowHidden);

        // The answer changes before OK is clicked, because OK sends the question again and this
        // time has to get an "allow".
        h->fake().setUser("jdoe", {"allow", "Allowed", {}, {}});
        QTest::mouseClick(enroll->okButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(signedIn.logins, 1, 20000);
        // Leaving through OK also puts the enrolment window away, and that must not count as
        // giving up.
        QCOMPARE(terminations, 0);

        h->fake().setUser("jdoe", {"enroll", "Enroll your phone first.", {}, {}});
        login->startDuoAuth(directSettings());
        // The window is used again, so its new text is the only sign that the second answer has
        // arrived. Waiting for the controller would end at once.
        QVERIFY(QTest::qWaitFor([&] { return enroll->label()->text() == "Enroll your phone first."; }, 20000));
        QCOMPARE(road->duoEnrollViewController(), enroll);
        QTRY_COMPARE_WITH_TIMEOUT(road->pendingSteps(), 0, 20000);
        // Counted only once the road is idle. A request still on its way would otherwise raise the
        // number and look like one sent after closing.
        const qsizetype sent = h->fake().requests().size();
        road->duoEnrollWindow()->window()->close();
        QCOMPARE(terminations, 1);
        // Gives a request wrongly sent on closing time to arrive before the count is compared.
        QTest::qWait(300);
        QCOMPARE(h->fake().requests().size(), sent);
    }

    // On the routed road, enrolment's OK asks again and an "allow" exchanges the two-factor session
    // for a file-API session, as after a push.
    void routedEnrolmentExchanges()
    {
        h->fake().setUser("jdoe", {"enroll", "Enroll your phone first.", {}, {}});
        handOver(h->fake().twoFactorSession());
        login->startDuoAuth(routedSettings());
        QVERIFY(QTest::qWaitFor([&] { return road->duoEnrollViewController() != nullptr; }, 20000));
        // The "enroll" round must be finished before the fake's answer changes, so that the
        // "allow" belongs to the question asked by OK.
        QTRY_COMPARE_WITH_TIMEOUT(road->pendingSteps(), 0, 20000);
        h->fake().setUser("jdoe", {"allow", "Allowed", {}, {}});
        QTest::mouseClick(road->duoEnrollViewController()->okButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(signedIn.logins, 1, 20000);
        QCOMPARE(Session::token(), std::optional<QString>(h->fake().exchangedSession()));
        QCOMPARE(login->loginInfo->token, h->fake().exchangedSession());
        QVERIFY(paths().contains("/api/v1/duo/GetUserSessionId"));
        QCOMPARE(terminations, 0);
    }

    // The whole sign-in at the https address: Connect, the password answered "secureDuoRequired", the
    // server's two-factor settings, then the road to the end.
    void passwordSignInWithSecondFactor_data()
    {
        QTest::addColumn<bool>("routed");
        QTest::addColumn<QString>("token");
        QTest::newRow("routed") << true << "test-token";
        QTest::newRow("direct") << false << "test-token";
    }
    // Unlike the other tests this one does not use handOver: address, user name and password go in
    // through the form, so the road starts from what the server really answers.
    void passwordSignInWithSecondFactor()
    {
        QFETCH(bool, routed);
        QFETCH(QString, token);
        h->server().setLoginScenario(TestServer::LoginScenario::TwoFactorRequired);
        QJsonObject settings = directSettings().encode();
        if (routed)
            settings = routedSettings().encode();
        h->server().setTwoFactorAuthSettings(settings);
        // The direct road keeps the token that the password sign-in returns, so that token must
        // already be the one compared at the end. The routed road ends with the exchanged one
        // instead.
        if (!routed)
            h->server().setTwoFactorLoginToken(token);
        // The server answers with the directory account, backslash and all.
        h->fake().setUser("CORP\\jdoe", {"allow", "Allowed", {}, {}});

        login->urlTextField()->setText(h->server().baseUrl().toString());
        login->connectButton()->click();
        // The form is ready when the password state is reached, the button is enabled, the
        // progress sign is gone and no request is open. An alert ends the wait too, so that a
        // failure is reported with its text and not as a timeout.
        QVERIFY(QTest::qWaitFor([&] {
            return (login->ssoState() == SSOState::regular && login->loginButton()->isEnabled()
                    && !login->progressIndicator()->isVisible() && login->pendingRequests() == 0)
                || login->currentAlert();
        }, 20000));
        QVERIFY2(!login->currentAlert(), qPrintable(alertText(login->currentAlert())));
        login->usernameTextField()->setText("jdoe");
        login->passwordTextField()->setText("secret");
        login->loginButton()->click();
        QVERIFY(QTest::qWaitFor([&] { return signedIn.logins == 1 || login->currentAlert(); }, 30000));
        QVERIFY2(!login->currentAlert(), qPrintable(alertText(login->currentAlert())));
        QCOMPARE(Session::token(), std::optional<QString>(token));
        QVERIFY(Session::serverURL()->startsWith("https://"));
        // The last request shows which road was taken. It is the pre-authentication in both rows,
        // because an "allow" there asks for no factor.
        QCOMPARE(h->fake().requests().last().path,
                 routed ? QStringLiteral("/api/v1/duo/PreAuth") : QStringLiteral("/auth/v2/preauth"));
    }

    // The window keeps painting while the road waits on the service.
    void windowStaysResponsive()
    {
        // The fake leaves a request unanswered, so the road has something to wait for.
        h->fake().setHanging(1);
        handOver("test-token");
        login->startDuoAuth(directSettings());
        QElapsedTimer timer;
        timer.start();
        QTest::qWait(200);
        // The 200 ms wait runs on the window's thread. If the road blocked that thread, the wait
        // would stretch with it; the limit of 2000 ms leaves room for a slow machine.
        QVERIFY(timer.elapsed() < 2000);
        // Proves that the road was still waiting during the measurement; without this the timing
        // would say nothing.
        QVERIFY(road->pendingSteps() > 0);
        // Stopping the service ends the hanging request, which brings the alert and lets cleanup
        // see the road idle.
        h->fake().stop();
        QVERIFY(!waitForLoginAlert().isEmpty());
    }
};

// Qt Test runs the private slots in the order they are declared, with init and cleanup around each
// data row.
QTEST_MAIN(tst_TwoFactorRoad)
#include "tst_TwoFactorRoad.moc"
