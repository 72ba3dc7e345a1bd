// The web sign-in in a real browser engine (offscreen QtWebEngine) against the test server: the
// single-sign-on and Microsoft pages, the outcomes their final addresses carry, the page cookies
// reaching our own requests, pages of another site, a page that never loads, and screenshots.
#include "../road/LoginHarness.h"

#include <chrono>

#include "common/Utilities.h"
#include "platform/core/SettingsStore.h"
#include "signin/twofactor/TwoFactorRoad.h"
#include "signin/twofactor/UDUOController.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {

QString screenshotPath(const QString& name)
{
    const QDir folder(QDir(qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath())).filePath(QStringLiteral("screenshots")));
    folder.mkpath(QStringLiteral("."));
    return folder.filePath(QStringLiteral("websignin-") + name + QStringLiteral(".png"));
}

// The page has finished and the web view shows it at the web layout.
bool showsPage(LoginViewController* login, const QString& path)
{
    return QTest::qWaitFor([&] {
        return login->webView() && login->webView()->isVisible() && login->webView()->url().path() == path
            && !login->progressIndicator()->isVisible();
    }, 15000);
}

void submitForm(LoginViewController* login)
{
    login->webView()->page()->runJavaScript(QStringLiteral("document.forms[0].submit();"));
}

QSize windowSize(LoginHarness& h)
{
    return h.window->frame->window()->size();
}

} // namespace

class tst_WebSignIn : public QObject
{
    Q_OBJECT
    /// A window connected to a server that demands its single sign-on: the sign-in page follows at once.
    LoginViewController* openSingleSignOn(LoginHarness& h)
    {
        h.server->setSupportedAuths(QJsonObject{{"SAMLEnabled", true}, {"SAMLRequired", true}});
        LoginViewController* login = h.openWindow();
        if (!h.connectTo(login, h.address()) || login->ssoState() != SSOState::sso)
            return nullptr;
        return login;
    }
    /// The single-sign-on form submitted; the server sends the browser on to `outcome` (empty: signed in).
    LoginViewController* submitSignIn(LoginHarness& h, const QString& outcome = QString())
    {
        if (!outcome.isEmpty())
            h.server->setWebSignInOutcome(outcome);
        LoginViewController* login = openSingleSignOn(h);
        if (!login || !showsPage(login, QStringLiteral("/Account/SSOForm")))
            return nullptr;
        submitForm(login);
        return login;
    }

private slots:
    void singleSignOnSignsIn();
    void microsoftSignIn();
    void cookieRoad();
    void versionChoosesPage_data();
    void versionChoosesPage();
    void errorPages_data();
    void errorPages();
    void twoFactorOutcome();
    void reauthentication();
    void anotherSiteSignsNothingIn();
    void fallbackToPasswordForm();
    void diversionShowsPage();
    void failedPageGivesFormBack();
    void slowPageTimesOut();
    void errorStatusPageStaysShown();
    void resetForgetsCookies();
    void wakeAfterSingleSignOut_data();
    void wakeAfterSingleSignOut();
};

void tst_WebSignIn::singleSignOnSignsIn()
{
    LoginHarness h;
    QVERIFY(h.started);
    LoginViewController* login = openSingleSignOn(h);
    QVERIFY(login);
    QVERIFY(showsPage(login, QStringLiteral("/Account/SSOForm")));
    // The server's 7.0 takes the newer page, with the client's values in its query.
    const auto asked = h.server->requests(QStringLiteral("/Account/LoginMacSSO"));
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.constFirst().query.value(QStringLiteral("clientVersion")), appVersionString());
    QCOMPARE(asked.constFirst().query.value(QStringLiteral("clientOS")), osVersionString());
    QVERIFY(!asked.constFirst().query.value(QStringLiteral("clientName")).contains(QLatin1Char(' ')));
    QCOMPARE(windowSize(h), QSize(500, 650));
    QCOMPARE(login->webView()->mapTo(h.window->frame->window(), QPoint(0, login->webView()->height())).y(), 650);
    QCOMPARE(login->webView()->width(), 500);
    QTest::qWait(200); // let the page paint
    QVERIFY(h.window->frame->window()->grab().save(screenshotPath("page")));

    submitForm(login);
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 15000);
    QCOMPARE(Session::token(), std::optional<QString>(QStringLiteral("test-token")));
    QCOMPARE(login->loginInfo->sAMAccountName, LoginHarness::user);
    QCOMPARE(login->api->token(), std::optional<QString>(QStringLiteral("test-token")));
    // The session the drive host reads: written at sign-in, the shares once the newer server's
    // configuration (6.4.0.1 and above) has come.
    const platform::SettingsStore shared = platform::SettingsStore::appGroup();
    // Not the token: it stays in memory, and the drive host gets it over the bus.
    QVERIFY(!shared.contains(SharedKey::apiToken));
    {
        QFile file(shared.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("test-token"));
    }
    QCOMPARE(shared.text(SharedKey::server), std::optional<QString>(h.address()));
    QVERIFY(shared.contains(SharedKey::serverVersion));
    QVERIFY(shared.contains(SharedKey::apiChecksumFailRetries));
    QTRY_VERIFY_WITH_TIMEOUT(shared.contains(SharedKey::bkhShares), 10000);
    QVERIFY(!h.server->requests(QStringLiteral("/api/v2/server/GetServerConfig3")).isEmpty());

    // The page goes with the sign-in: the window shown again (after a session expiry) shows the form.
    QVERIFY(!login->webView()->isVisible());
    QCOMPARE(windowSize(h), QSize(385, 332));
    h.window->frame->window()->hide();
    h.window->frame->showWindow();
    login->viewDidAppear();
    QVERIFY(!login->webView()->isVisible());
    QVERIFY(login->loginButton()->isVisible());
}

void tst_WebSignIn::microsoftSignIn()
{
    LoginHarness h;
    h.server->setSupportedAuths(QJsonObject{{"UseCustomLoginProvider", true}});
    LoginViewController* login = h.openWindow();
    login->setShortVersion(QStringLiteral("7.0.0"));
    QVERIFY(h.connectTo(login, h.address()));
    QCOMPARE(login->ssoState(), SSOState::azure);
    login->msButton()->click();
    QVERIFY(showsPage(login, QStringLiteral("/Account/Login")));
    const auto asked = h.server->requests(QStringLiteral("/Account/Login"));
    QCOMPARE(asked.constLast().query.value(QStringLiteral("clientType")), QStringLiteral("Mac"));
    QVERIFY(asked.constLast().query.contains(QStringLiteral("clientName")));
    submitForm(login);
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 15000);
    QCOMPARE(Session::token(), std::optional<QString>(QStringLiteral("test-token")));
}

void tst_WebSignIn::cookieRoad()
{
    // A page of the cookie road that also carries the session: both ask for the configuration, each
    // request carries the page's cookie, and the user is signed in once.
    LoginHarness h;
    LoginViewController* login =
        submitSignIn(h, QStringLiteral("/account/LoginMacSSO.aspx?session=test-token&fqdn=corp&sAMAccountName=alice"));
    QVERIFY(login);
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 15000);
    const auto config = h.server->requests(QStringLiteral("/api/v2/server/GetServerConfig2"));
    QCOMPARE(config.size(), 2);
    QVERIFY(!h.server->webSessionCookie().isEmpty());
    for (const auto& request : config)
        QVERIFY(request.headers.value(QStringLiteral("cookie")).contains(QStringLiteral("BkhWebSession=") + h.server->webSessionCookie()));
    QTest::qWait(300);
    QCOMPARE(h.delegate.logins, 1);
    QVERIFY(!login->waitForCookies);
    QCOMPARE(Session::token(), std::optional<QString>(QStringLiteral("test-token")));
    QVERIFY(!login->webView()->isVisible());
}

void tst_WebSignIn::versionChoosesPage_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("bare");
    QTest::addColumn<QString>("page");
    QTest::newRow("quoted 5.2.9.9") << "5.2.9.9" << false << "/Account/LoginMobileSSO";
    QTest::newRow("bare 5.3") << "5.3" << true << "/Account/LoginMacSSO";
}

void tst_WebSignIn::versionChoosesPage()
{
    QFETCH(QString, version);
    QFETCH(bool, bare);
    QFETCH(QString, page);
    LoginHarness h;
    h.server->setServerVersion(version);
    h.server->setServerVersionBare(bare);
    LoginViewController* login = openSingleSignOn(h);
    QVERIFY(login);
    QVERIFY(showsPage(login, QStringLiteral("/Account/SSOForm")));
    QCOMPARE(h.server->requests(page).size(), 1);
    QCOMPARE(h.server->requests(QStringLiteral("/Account/LoginMacSSO")).size() + h.server->requests(QStringLiteral("/Account/LoginMobileSSO")).size(), 1);
}

void tst_WebSignIn::errorPages_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("device approval") << "DeviceApprovalRequired";
    QTest::newRow("licences") << "LicensesExceeded";
}

void tst_WebSignIn::errorPages()
{
    QFETCH(QString, message);
    LoginHarness h;
    LoginViewController* login = submitSignIn(h, QStringLiteral("/Account/LoginError?error=true&message=") + message);
    QVERIFY(login);
    if (message == QLatin1String("DeviceApprovalRequired")) {
        QTRY_VERIFY_WITH_TIMEOUT(login->deviceController() && login->deviceController()->isVisible(), 15000);
    } else {
        QCOMPARE(LoginHarness::answerAlert(login, 15000),
                 QStringLiteral("The user license is exceeded, please contact your internal IT Department."));
    }
    QVERIFY(!login->webView()->isVisible());
    QCOMPARE(windowSize(h), QSize(385, 332));
    QVERIFY(LoginHarness::isIdle(login));
    QVERIFY(login->usernameTextField()->isEnabled());
    QCOMPARE(h.delegate.logins, 0);
}

void tst_WebSignIn::twoFactorOutcome()
{
    // A mapped account: the two-factor road opens its web window on the server's two-factor page.
    LoginHarness h;
    LoginViewController* login = submitSignIn(h, QStringLiteral("/account/LoginMappedSSO.aspx?sAMAccountName=alice"));
    QVERIFY(login);
    TwoFactorRoad* road = TwoFactorRoad::of(login);
    QVERIFY(road);
    QTRY_VERIFY_WITH_TIMEOUT(road->uduoController() != nullptr, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!h.server->requests(QStringLiteral("/Account/DuoRequest")).isEmpty(), 15000);
    QCOMPARE(h.server->requests(QStringLiteral("/Account/DuoRequest")).constFirst().query.value(QStringLiteral("username")),
             QStringLiteral("alice"));
    // The second factor approved on its page: signed in, and the sign-in page is gone with it.
    QWebEngineView* page = road->uduoController()->webView();
    QTRY_VERIFY_WITH_TIMEOUT(page->url().path() == QStringLiteral("/Account/DuoRequest") && !page->page()->isLoading(), 15000);
    page->page()->runJavaScript(QStringLiteral("document.getElementById('approve').click();"));
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 15000);
    QVERIFY(!login->webView()->isVisible());
    QCOMPARE(windowSize(h), QSize(385, 332));
}

void tst_WebSignIn::reauthentication()
{
    LoginHarness h;
    LoginViewController* login = h.openWindow();
    login->urlTextField()->setText(h.address());
    login->setWebViewLayout(true);
    login->loadInWebView(h.address() + QStringLiteral("/Account/Reauthenticated?token=done"));
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.reauthentications, 1, 15000);
    QVERIFY(login->selfClose);
    QVERIFY(!h.window->frame->window()->isVisible());
    QVERIFY(!login->webView()->isVisible());
    QCOMPARE(h.delegate.logins, 0);
}

void tst_WebSignIn::anotherSiteSignsNothingIn()
{
    // The identity provider's page carries a sign-in address of its own making: only its host is kept.
    LoginHarness h;
    const QUrl provider = h.server->identityProviderAddress();
    LoginViewController* login = submitSignIn(h, provider.toString()
                                  + QStringLiteral("/Account/LoginResponse.aspx?session=test-token&username=alice#?wa=wsignin1.0"));
    QVERIFY(login);
    QVERIFY(showsPage(login, QStringLiteral("/Account/LoginResponse.aspx")));
    QCOMPARE(login->webView()->url().port(), provider.port());
    QTRY_COMPARE_WITH_TIMEOUT(login->lastFSHostname, std::optional<QString>(QStringLiteral("127.0.0.1")), 10000);
    QVERIFY(login->webView()->isVisible());
    QVERIFY(!login->currentAlert());
    QTest::qWait(300);
    QCOMPARE(h.delegate.logins, 0);
    QCOMPARE(Session::token(), std::nullopt);
    QVERIFY(!login->loginInfo);
    QCOMPARE(windowSize(h), QSize(500, 650));
}

void tst_WebSignIn::fallbackToPasswordForm()
{
    // A server without single sign-on shows its own page: back to the password form.
    LoginHarness h;
    h.server->setWebSignInFallback(true);
    h.server->setSupportedAuths(QJsonObject{{"SAMLEnabled", true}, {"SAMLRequired", true}});
    LoginViewController* login = h.openWindow();
    login->urlTextField()->setText(h.address());
    login->connectButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!h.server->requests(QStringLiteral("/Account/LoginMacSSO")).isEmpty(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(login->ssoState(), SSOState::regular, 15000);
    QVERIFY(!login->webView()->isVisible());
    QCOMPARE(windowSize(h), QSize(385, 332));
    QVERIFY(LoginHarness::isIdle(login));
    QVERIFY(login->usernameTextField()->isEnabled());
    QTRY_VERIFY(login->loginButton()->isEnabled());
    QVERIFY(h.window->frame->window()->grab().save(screenshotPath("form")));
}

void tst_WebSignIn::diversionShowsPage()
{
    // Behind an authorisation proxy the server's own page is the first one shown, not a way back.
    LoginHarness h;
    LoginViewController* login = openSingleSignOn(h);
    QVERIFY(login);
    QVERIFY(showsPage(login, QStringLiteral("/Account/SSOForm")));
    h.server->setWebSignInFallback(true);
    h.server->divertToAuthorization(QStringLiteral("/api/v1/server/GetServerVersion"));
    login->ssoLogin();
    QVERIFY(showsPage(login, QStringLiteral("/Account/LoginMacSSO")));
    QVERIFY(!login->webView()->url().query().contains(QStringLiteral("clientName")));
    QCOMPARE(login->ssoState(), SSOState::sso);
    QVERIFY(!login->firstLoad);
    QCOMPARE(windowSize(h), QSize(500, 650));
}

void tst_WebSignIn::failedPageGivesFormBack()
{
    LoginHarness h;
    LoginViewController* login = openSingleSignOn(h);
    QVERIFY(login);
    // Nothing listens there once the server is gone.
    const QString address = h.address();
    h.server->stop();
    login->loadInWebView(address + QStringLiteral("/Account/LoginMacSSO?clientVersion=1"));
    QVERIFY(!LoginHarness::answerAlert(login, 15000).isEmpty());
    QVERIFY(LoginHarness::isIdle(login));
    QVERIFY(!login->webView()->isVisible());
    QCOMPARE(windowSize(h), QSize(385, 332));
}

void tst_WebSignIn::slowPageTimesOut()
{
    // The engine waits for a page without end; our limit stops it and gives the form back once.
    LoginHarness h;
    TestServer::Fault hang;
    hang.endpoint = QStringLiteral("/Account/LoginMacSSO");
    hang.hang = true;
    h.server->addFault(hang);
    h.server->setSupportedAuths(QJsonObject{{"SAMLEnabled", true}, {"SAMLRequired", true}});
    LoginViewController* login = h.openWindow();
    QCOMPARE(login->webLoadTimeLimit(), std::chrono::milliseconds(60000));
    login->setWebLoadTimeLimit(std::chrono::milliseconds(1500));
    login->urlTextField()->setText(h.address());
    login->connectButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!h.server->requests(QStringLiteral("/Account/LoginMacSSO")).isEmpty(), 15000);
    QVERIFY(QTest::qWaitFor([&] { return login->currentAlert() != nullptr; }, 15000));
    QCOMPARE(login->currentAlert()->text(), QStringLiteral("Error during login"));
    QCOMPARE(LoginHarness::answerAlert(login), QStringLiteral("The request timed out."));
    QVERIFY(LoginHarness::isIdle(login));
    QVERIFY(!login->webView()->isVisible());
    QCOMPARE(windowSize(h), QSize(385, 332));
    QTRY_VERIFY(login->loginButton()->isEnabled());
    QTest::qWait(500);
    QVERIFY(!login->currentAlert());
    QVERIFY(h.window->frame->window()->grab().save(screenshotPath("form-given-back")));
    h.server->releaseHangs();
}

void tst_WebSignIn::errorStatusPageStaysShown()
{
    // A page answered with an error status is still a page: the user sees it, nothing ends.
    LoginHarness h;
    const QUrl provider = h.server->identityProviderAddress();
    // The provider answers a request line it cannot read with 400.
    LoginViewController* login = submitSignIn(h, provider.toString() + QStringLiteral("/adfs/ls/?a=1?b=2"));
    QVERIFY(login);
    QVERIFY(showsPage(login, QStringLiteral("/adfs/ls/")));
    QTest::qWait(500);
    QVERIFY(login->webView()->isVisible());
    QVERIFY(!login->currentAlert());
    QVERIFY(!login->progressIndicator()->isVisible());
    QCOMPARE(windowSize(h), QSize(500, 650));
}

void tst_WebSignIn::resetForgetsCookies()
{
    LoginHarness h;
    LoginViewController* login = submitSignIn(h);
    QVERIFY(login);
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 15000);
    const QWebEngineView* before = login->webView();
    login->resetWebView();
    QVERIFY(login->webView() && login->webView() != before);
    QVERIFY(!login->webView()->isVisible());

    // Our own requests no longer carry the page's cookie.
    h.server->clearRequests();
    bool ended = false;
    platform::HttpSession::shared().sendAsync(platform::HttpRequest("GET", QUrl(h.address() + QStringLiteral("/api/v1/server/IsServerValid"))),
                                              [&ended](const platform::HttpResponse&) { ended = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ended, 10000);
    const auto sent = h.server->requests(QStringLiteral("/api/v1/server/IsServerValid"));
    QCOMPARE(sent.size(), 1);
    QVERIFY(!sent.constFirst().headers.contains(QStringLiteral("cookie")));
}

void tst_WebSignIn::wakeAfterSingleSignOut_data()
{
    QTest::addColumn<bool>("singleSignOut");
    QTest::addColumn<bool>("cookieSent");
    QTest::newRow("single sign-out") << true << false;
    QTest::newRow("no single sign-out") << false << true;
}

void tst_WebSignIn::wakeAfterSingleSignOut()
{
    // A window woken after a single sign-out leaves no cookie of the earlier session on our requests.
    QFETCH(bool, singleSignOut);
    QFETCH(bool, cookieSent);
    LoginHarness h;
    QVERIFY(h.started);
    platform::HttpSession::shared().storeCookies({QNetworkCookie("earlier", "session")}, h.server->baseUrl());
    Session::setSSOEnabled(true);
    Session::setSLOEnabled(singleSignOut);
    LoginViewController* login = h.openWindow(true);
    QVERIFY(login->webView());

    h.server->clearRequests();
    bool ended = false;
    platform::HttpSession::shared().sendAsync(platform::HttpRequest("GET", QUrl(h.address() + QStringLiteral("/api/v1/server/IsServerValid"))),
                                              [&ended](const platform::HttpResponse&) { ended = true; });
    QTRY_VERIFY_WITH_TIMEOUT(ended, 10000);
    const auto sent = h.server->requests(QStringLiteral("/api/v1/server/IsServerValid"));
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.constFirst().headers.contains(QStringLiteral("cookie")), cookieSent);
    platform::HttpSession::shared().clearCookies();
}

int main(int argc, char** argv)
{
    // The engine refuses to run sandboxed as root; it must be told before the application exists.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    tst_WebSignIn test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_WebSignIn.moc"
