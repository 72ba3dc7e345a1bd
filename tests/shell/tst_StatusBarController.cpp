// The status-bar controller against the test server: log-off and its sign-out requests, the
// notices of the server layer and the drive host, the alerts, the menu's states.
#include "ShellTestSupport.h"

#include "common/Preferences.h"
#include "signin/NetworkReachability.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/Notifications.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/network/HttpSession.h"
#include "platform/core/Workspace.h"
#include "shell/AppLogging.h"
#include "shell/ServiceEntries.h"
#include "shell/ShellLogin.h"
#include "signin/KeyChain.h"
#include "signin/LoginViewController.h"
#include "shell/StatusBarController.h"
#include "testserver/TestServer.h"
#include "tests/support/RecordingWorkspace.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// Drives the status-bar controller through its menu actions, through notices posted in the process
// and across the bus, and through sign-in. It then checks the requests that a local test server
// received, the calls a recording login host noted, the alerts, and the stored settings. The
// servers and the recording workspace are set up once, while init() clears the session and builds
// a new controller for each test or data row. signIn() takes that controller to the signed-in
// state, and cleanup() removes its drive host before dropping it. Slots ending in _data supply the
// rows for the test they are named after.
class tst_StatusBarController : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void logOffSignsOutInOrder_data();
    void logOffSignsOutInOrder();
    void sessionExpiredLogsOffOnceWithoutRequests();
    void signInEnablesTheMenuAndOneTimer();
    void fileProviderAlerts_data();
    void fileProviderAlerts();
    void requestTimeoutQuestion_data();
    void requestTimeoutQuestion();
    void reauthenticationOnlyOverHttps_data();
    void reauthenticationOnlyOverHttps();
    void azureADAlertNeedsTheBrowser();
    void reachability();
    void loggingEntries();
    void bulkUploaderSignedOutShowsLogin_data();
    void bulkUploaderSignedOutShowsLogin();
    void menuEntriesSayWhenNothingOpens_data();
    void menuEntriesSayWhenNothingOpens();
    void logOffForgetsThePasswordUnlessRemembered_data();
    void logOffForgetsThePasswordUnlessRemembered();
    void trayShowsTheBrandsIcon();

private:
    void signIn();
    QAction* entry(const QString& text) const;

    QTemporaryDir m_settings;
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    // Null when the service could not be started on port 443, so it has to be tested before use.
    std::unique_ptr<TestServer> m_federation;
    // Shared with the login host that the controller's factory makes. The test can so read the
    // host's calls and change its answers without reaching into the controller.
    std::shared_ptr<RecordingLoginHost::State> m_login;
    std::unique_ptr<StatusBarController> m_controller;
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();
};

void tst_StatusBarController::initTestCase()
{
    // Set before the first use of the settings, so that the tests neither read nor change those of
    // the user running them.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_settings.path()));
    TestServer::Options options;
    options.root = m_root.path();
    m_server = std::make_unique<TestServer>(options);
    QVERIFY(m_server->start());
    platform::Workspace::setShared(m_workspace);

    // The federation service answers where its sign-out goes: https on the standard port.
    TestServer::Options federation;
    federation.root = m_root.path();
    federation.https = true;
    federation.port = 443;
    m_federation = std::make_unique<TestServer>(federation);
    // Taking port 443 often needs special rights, so a failure is no error yet. The empty pointer
    // lets the federation rows decide whether to skip or fail.
    if (!m_federation->start())
        m_federation.reset();
    // The https test server's certificate comes from a CA of the tests' own. Unless the shared
    // HTTP session knows that CA, the sign-out request to the federation service would fail in the
    // TLS handshake.
    platform::HttpSession::shared().addCaCertificates(QSslCertificate::fromData(TestServer::caCertificatePem(), QSsl::Pem));
}

void tst_StatusBarController::init()
{
    Session::resetForTesting();
    clearSharedSession();
    m_server->clearRequests();
    m_workspace->clear();
    m_workspace->setRefusing(false);
    m_login = std::make_shared<RecordingLoginHost::State>();
    // A lambda can't capture a member on its own, so the pointer is copied first. The factory then
    // holds the state itself and does not depend on the test object.
    auto state = m_login;
    // A drive host of this test's own, beside any other test's.
    m_controller = std::make_unique<StatusBarController>(
        [state](StatusBarController&) { return std::make_unique<RecordingLoginHost>(state); },
        QStringLiteral("com.brackenhold.FileProvider.t") + QString::number(QCoreApplication::applicationPid()));
    m_controller->showLogin();
}

void tst_StatusBarController::cleanup()
{
    m_controller->removeFileProvider();
    // Removing the domain may still be under way when removeFileProvider() returns. Waiting here
    // lets the work end while the controller and its domain manager still exist, and keeps it out
    // of the next test, which uses the same identifier.
    m_controller->domainManager().waitUntilIdle();
    m_controller.reset();
}

void tst_StatusBarController::cleanupTestCase()
{
    // Nothing of the shell waited for the network on the window's thread.
    QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
}

// Puts the session, the shared settings and the host's API client in place before didLogin(),
// which reports a sign-in that is already complete. It may be called again within a test, with or
// without a log-off in between.
void tst_StatusBarController::signIn()
{
    Session::setServerURL(m_server->baseUrl().toString());
    Session::setToken(m_server->options().token);
    writeSharedSession();
    m_login->api = std::make_shared<BKHAPIClient>(m_server->baseUrl(), m_server->options().token);
    m_controller->didLogin();
    // The browser window opens on sign-in and lists the shares; its requests end before a test
    // counts its own.
    if (DLPController* browser = m_controller->dlpController()) {
        // Both waits are needed: the listings must have finished, and the request for the file
        // types must have arrived. A late one would otherwise land after a test's clearRequests()
        // and be counted there.
        QTRY_COMPARE(browser->listingsInFlight(), 0);
        QTRY_VERIFY(!m_server->requests(QStringLiteral("/api/v1/server/GetViewerSupportedFileTypes")).isEmpty());
    }
}

void tst_StatusBarController::logOffSignsOutInOrder_data()
{
    QTest::addColumn<bool>("singleLogOut");
    QTest::addColumn<bool>("federation");
    QTest::addColumn<QStringList>("paths");
    QTest::newRow("single log-out") << true << false << QStringList{"/api/v1/user/logoff", "/winlogout.aspx"};
    QTest::newRow("no single log-out") << false << false << QStringList{"/api/v1/user/logoff"};
    // The federation service is asked only when single log-out is on, and then before the server.
    // With it off, the row expects the same single request as without federation.
    QTest::newRow("federation, single log-out")
        << true << true << QStringList{"/adfs/ls/", "/api/v1/user/logoff", "/winlogout.aspx"};
    QTest::newRow("federation, no single log-out") << false << true << QStringList{"/api/v1/user/logoff"};
}

void tst_StatusBarController::logOffSignsOutInOrder()
{
    QFETCH(bool, singleLogOut);
    QFETCH(bool, federation);
    QFETCH(QStringList, paths);
    if (federation && !m_federation) {
        // On CI a skip would hide that the federation rows never ran, so there a missing port is a
        // failure. On other machines the port is often not available, and the row is skipped.
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            QFAIL("no federation service on port 443: the test needs a network namespace of its own");
        QSKIP("port 443 is not ours here");
    }
    signIn();
    Session::setSLOEnabled(singleLogOut);
    if (federation) {
        // The host of the web sign-in's federation service: this machine.
        m_login->federationHost = QStringLiteral("127.0.0.1");
        // signOuts() below takes every request of this service without a filter, so those of an
        // earlier row must go first.
        m_federation->clearRequests();
    }
    // Shows that sign-in stored the address; otherwise its absence after the log-off would prove
    // nothing.
    QVERIFY(platform::SettingsStore::appGroup().contains(QStringLiteral("server")));
    m_server->clearRequests();
    m_login->calls.clear();

    QSignalSpy loggedOff(m_controller.get(), &StatusBarController::loggedOff);
    m_controller->logOffMenuItem()->trigger();
    // The local half is done at once.
    QVERIFY(!Session::token());
    QVERIFY(!platform::SettingsStore::appGroup().contains(QStringLiteral("apiToken")));
    QVERIFY(!platform::SettingsStore::appGroup().contains(QStringLiteral("server")));
    // wait() reports only signals that arrive while it runs. The signal must therefore come later
    // from the event loop, and not from within trigger() itself.
    QVERIFY(loggedOff.wait(5000));

    // The drive host talks to the server too; only the sign-out requests count here.
    auto signOuts = [&] {
        QList<TestServer::RecordedRequest> found = m_federation ? m_federation->requests() : QList<TestServer::RecordedRequest>();
        for (const TestServer::RecordedRequest& request : m_server->requests()) {
            if (request.path == "/api/v1/user/logoff" || request.path == "/winlogout.aspx")
                found.append(request);
        }
        // Each server keeps a list of its own, so the order across both can only be had from the
        // times. The stable sort leaves requests with equal times in the order in which they were
        // collected.
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
        return found;
    };
    // Evaluates signOuts() again on each try, since the requests may come in after loggedOff. Once
    // the number is right, first(), last() and at() below have something to return.
    QTRY_COMPARE(signOuts().size(), paths.size());
    QStringList seen;
    for (const TestServer::RecordedRequest& request : signOuts())
        seen.append(request.path);
    QCOMPARE(seen, paths);
    // The session has already lost its token by now, so the request must carry a value taken
    // before the session was cleared.
    QCOMPARE(signOuts().at(paths.indexOf("/api/v1/user/logoff")).query.value("sessionId"), m_server->options().token);
    if (singleLogOut)
        QCOMPARE(signOuts().last().query.value("mode"), QStringLiteral("off"));
    if (paths.contains("/adfs/ls/")) {
        QCOMPARE(signOuts().first().method, QStringLiteral("GET"));
        // The whole map is compared, so a further parameter fails too. The outer parentheses keep
        // the macro from splitting its arguments at the comma inside the braces.
        QCOMPARE(signOuts().first().query, (QMap<QString, QString>{{"wa", "wsignout1.0"}}));
    }

    // Checks that the calls were made but not their order; the name is passed as the message so
    // that a failure tells which one is absent.
    for (const char* call : {"forgetPasswordUnlessRemembered", "restoreSavedLogin", "resetSignInKind", "showWindow",
                             "resetWebView"})
        QVERIFY2(m_login->calls.contains(call), call);
    QVERIFY(!m_controller->logOffMenuItem()->isEnabled());
    QVERIFY(!m_controller->finderMenuItem()->isEnabled());
    QVERIFY(!m_controller->fileProviderTimer());
    QVERIFY(!m_controller->dlpController());
    // boolean() returns an optional, so a key that was never written fails here just as a stored
    // false would.
    QCOMPARE(platform::SettingsStore::standard().boolean("previouslyLoggedOffKey"), std::optional<bool>(true));
    QCOMPARE(platform::SettingsStore::standard().boolean("AllowPasswordSaving"), std::optional<bool>(true));
}

void tst_StatusBarController::sessionExpiredLogsOffOnceWithoutRequests()
{
    signIn();
    // With single log-out on, a log-off from the menu would also request /winlogout.aspx. Its
    // absence below is then due to the expiry and not to the setting.
    Session::setSLOEnabled(true);
    m_server->clearRequests();
    m_login->calls.clear();
    QSignalSpy loggedOff(m_controller.get(), &StatusBarController::loggedOff);

    // Reported by the drive host (across the bus) and by the browser in-process.
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QStringLiteral("sessionExpired")));
    platform::NotificationCenter::defaultCenter().post(QStringLiteral("sessionExpired"));
    QVERIFY(loggedOff.wait(5000));
    // The wait above ends with the first signal. This half second gives the second report time to
    // cause another log-off, or a stray sign-out request time to reach the server.
    QTest::qWait(500);
    QCOMPARE(loggedOff.size(), 1);
    QVERIFY(m_controller->handlingExpiration());
    QVERIFY(!Session::token());
    QVERIFY(!platform::SettingsStore::appGroup().contains(QStringLiteral("apiToken")));
    QVERIFY(m_server->requests("/api/v1/user/logoff").isEmpty());
    QVERIFY(m_server->requests("/winlogout.aspx").isEmpty());
    // A difference from the log-off by menu, where the host must receive this call.
    QVERIFY(!m_login->calls.contains("resetWebView"));
    QVERIFY(m_login->visible);

    // The next sign-in arms the second half again.
    signIn();
    QVERIFY(!m_controller->handlingExpiration());
}

void tst_StatusBarController::signInEnablesTheMenuAndOneTimer()
{
    QVERIFY(!m_controller->logOffMenuItem()->isEnabled());
    signIn();
    QVERIFY(m_controller->logOffMenuItem()->isEnabled());
    QVERIFY(m_controller->finderMenuItem()->isEnabled());
    QVERIFY(m_login->calls.contains("notConnecting"));
    QVERIFY(m_login->calls.contains("hideWindow"));
    QCOMPARE(platform::SettingsStore::standard().boolean("previouslyLoggedOffKey"), std::optional<bool>(false));
    QTimer* first = m_controller->fileProviderTimer();
    QVERIFY(first && first->isActive());
    QCOMPARE(first->interval(), 10000);
    // A second sign-in without a log-off between must not leave two timers running. findChildren()
    // searches the whole tree below the controller, so a timer in a nested object would be counted
    // too.
    signIn();
    QCOMPARE(m_controller->findChildren<QTimer*>().count(), 1);
    // Asked for again, because the second sign-in may have replaced the timer that `first` points
    // to.
    QVERIFY(m_controller->fileProviderTimer()->isActive());
}

void tst_StatusBarController::fileProviderAlerts_data()
{
    QTest::addColumn<QString>("notice");
    // Chooses the way the notice travels: true posts it across the bus, as another process would,
    // and false posts it inside this process.
    QTest::addColumn<bool>("distributed");
    QTest::addColumn<QString>("text");
    QTest::newRow("A1") << "com.brackenhold.fp.error" << true << "BKH File Provider Error: possible read-only folder";
    QTest::newRow("A2") << "com.brackenhold.fp.size.error" << true << "BKH File Provider Error: file size limits exceed";
    QTest::newRow("A3") << "noOfficeOnline" << false
                        << "Office Online is not available, please contact your system administrator for assistance.";
}

void tst_StatusBarController::fileProviderAlerts()
{
    QFETCH(QString, notice);
    QFETCH(bool, distributed);
    QFETCH(QString, text);
    AlertSeen seen;
    // Armed before the notice goes out, so that a helper is ready to press the button of an alert
    // that blocks until it is answered.
    answerNextAlert("OK", &seen);
    if (distributed)
        QVERIFY(platform::DistributedNotificationCenter::instance().post(notice));
    else
        platform::NotificationCenter::defaultCenter().post(notice);
    QTRY_COMPARE(seen.title, QStringLiteral("Brackenhold"));
    QCOMPARE(seen.text, text);
    QCOMPARE(seen.buttons, QStringList{"OK"});
}

void tst_StatusBarController::requestTimeoutQuestion_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("loggedOff");
    QTest::newRow("retry") << "Retry" << false;
    QTest::newRow("log off") << "Log Off" << true;
}

void tst_StatusBarController::requestTimeoutQuestion()
{
    QFETCH(QString, answer);
    QFETCH(bool, loggedOff);
    signIn();
    m_server->clearRequests();
    QSignalSpy logOffs(m_controller.get(), &StatusBarController::loggedOff);
    AlertSeen seen;
    answerNextAlert(answer, &seen);
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QStringLiteral("requestTimeout")));
    QTRY_VERIFY(!seen.title.isEmpty());
    QCOMPARE(seen.text, QStringLiteral("Unable to connect to Brackenhold, the Network or Server is unavailable.\n"
                                       "Do you want to retry or log off?"));
    // Compared as sets, because the order in which the buttons are laid out does not matter here.
    QCOMPARE(QSet<QString>(seen.buttons.begin(), seen.buttons.end()), (QSet<QString>{"Retry", "Log Off"}));
    if (loggedOff) {
        QTRY_COMPARE(logOffs.size(), 1);
        // Unlike an expired session, a log-off chosen in this alert still signs out at the server,
        // and does so once.
        QTRY_COMPARE(m_server->requests("/api/v1/user/logoff").size(), 1);
    } else {
        // There is no event to wait for when nothing should happen, so a fixed time passes before
        // the count is checked.
        QTest::qWait(300);
        QCOMPARE(logOffs.size(), 0);
        QVERIFY(Session::token());
    }
}

void tst_StatusBarController::reauthenticationOnlyOverHttps_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("loaded");
    // The escaped space and the second parameter must reach the login host exactly as stored,
    // since the expected call is built from this same text.
    QTest::newRow("https") << "https://login.example.com/oauth?state=a%20b&x=1" << true;
    QTest::newRow("http") << "http://login.example.com/oauth" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
}

void tst_StatusBarController::reauthenticationOnlyOverHttps()
{
    QFETCH(QString, address);
    QFETCH(bool, loaded);
    // The notice is ignored while the login window shows, so the window counts as hidden here. The
    // calls recorded since init() are dropped because the whole list is compared below.
    m_login->visible = false;
    m_login->calls.clear();
    // The notice carries no address. The controller finds it in the preferences, so it must be
    // stored before the notice is posted.
    Preferences::set(Preferences::Value(address), Preferences::Key::authUrlKey);
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QStringLiteral("providerUnathorized")));
    QTest::qWait(400);
    // For http, javascript and file addresses the list must stay empty: the login window may not
    // even be shown without loading anything.
    const QStringList expected = loaded ? QStringList{"showForReauthentication " + address} : QStringList{};
    QCOMPARE(m_login->calls, expected);

    // While the login window shows, nothing more.
    m_login->calls.clear();
    m_login->visible = true;
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QStringLiteral("providerUnathorized")));
    QTest::qWait(300);
    QVERIFY2(m_login->calls.isEmpty(), qPrintable(m_login->calls.join(", ")));
}

void tst_StatusBarController::azureADAlertNeedsTheBrowser()
{
    m_login->visible = false;
    const QString message = QStringLiteral("User is not authorized to perform this operation.");
    AlertSeen seen;
    // Armed once for both halves. The first notice must leave it unused, so that it is still there
    // to answer the alert of the second.
    answerNextAlert("OK", &seen);
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QStringLiteral("azureADAuthError"), message));
    QTest::qWait(400);
    QVERIFY(seen.title.isEmpty());

    // A token and an open browser window are all that differs between the two posts of the same
    // notice.
    Session::setToken(QStringLiteral("t"));
    m_controller->showBrowser();
    QVERIFY(m_controller->dlpController());
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QStringLiteral("azureADAuthError"), message));
    QTRY_COMPARE(seen.title, QStringLiteral("AzureAD Auth"));
    QCOMPARE(seen.text, message);
}

void tst_StatusBarController::reachability()
{
    QVERIFY(networkReachable());
    m_controller->reachabilityChanged(false, false);
    QVERIFY(!networkReachable());
    // Also puts the state back: networkReachable() is a free function, so its answer does not go
    // away with this controller.
    m_controller->reachabilityChanged(true, true);
    QVERIFY(networkReachable());
}

void tst_StatusBarController::loggingEntries()
{
    QTemporaryDir data;
    // The controller was built in init(), before this change. The test thus needs the log path to
    // be worked out when file logging is switched on, and not when the controller is made.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    QAction* file = m_controller->enableFileLoggingMenuItem();
    QAction* detailed = m_controller->enableDetailedLoggingMenuItem();
    QVERIFY(!file->isChecked());
    file->trigger();
    QVERIFY(file->isChecked());
    QCOMPARE(platform::SettingsStore::standard().boolean("enableFileLogging"), std::optional<bool>(true));
    detailed->trigger();
    QVERIFY(detailed->isChecked());
    QCOMPARE(platform::Logger::instance().minimumLevel(), platform::LogLevel::Verbose);
    BKH_LOG_INFO(QStringLiteral("an entry line"));
    QFile log(data.filePath("Brackenhold/bkh.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("> an entry line"));
    log.close();
    // Switched back before the end, since level and settings outlive the controller and the folder
    // holding the log is deleted with `data`.
    detailed->trigger();
    file->trigger();
    QVERIFY(!file->isChecked() && !detailed->isChecked());
    QCOMPARE(platform::SettingsStore::standard().boolean("enableFileLogging"), std::optional<bool>(false));
    QCOMPARE(platform::Logger::instance().minimumLevel(), platform::LogLevel::Error);
}

// Looks only at the menu's top-level actions and compares the full text, so "Bulk Uploader…" needs
// the single ellipsis character and not three dots. Returns null without a match, and the callers
// trigger the result directly, so a renamed entry has to be renamed in the tests as well.
QAction* tst_StatusBarController::entry(const QString& text) const
{
    for (QAction* action : m_controller->menu()->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

void tst_StatusBarController::bulkUploaderSignedOutShowsLogin_data()
{
    QTest::addColumn<bool>("fromFileManager");
    QTest::addColumn<bool>("afterLogOff");
    QTest::newRow("tray entry") << false << false;
    QTest::newRow("file manager's action") << true << false;
    // The server's address outlives the session.
    QTest::newRow("tray entry after a log-off") << false << true;
    QTest::newRow("file manager's action after a log-off") << true << true;
}

void tst_StatusBarController::bulkUploaderSignedOutShowsLogin()
{
    QFETCH(bool, fromFileManager);
    QFETCH(bool, afterLogOff);
    QTemporaryDir local;
    if (afterLogOff) {
        signIn();
        QSignalSpy loggedOff(m_controller.get(), &StatusBarController::loggedOff);
        m_controller->logOff(false);
        QVERIFY(loggedOff.wait(5000));
        // Makes sure the row has the state it is about: a known address without a token. Code that
        // took the address alone as proof of a sign-in would open the upload window here.
        QVERIFY(Session::serverURL() && !Session::token());
    }
    // The log-off itself shows the login window. Without this reset, the exact comparison below
    // would count that call too, and the window would already be visible.
    m_login->visible = false;
    m_login->calls.clear();
    ServiceEntries entries(m_controller.get());
    if (fromFileManager)
        entries.Service(QStringLiteral("upload"), {local.path()});
    else
        entry(QStringLiteral("Bulk Uploader…"))->trigger();
    QCOMPARE(m_login->calls, QStringList{"showWindow"});
    QVERIFY(m_login->visible);
    QVERIFY(!m_controller->uploadSelectionController());

    // Signed in, the same entry opens the selection window.
    signIn();
    // Both ways in are tried again with the same entries object, so only the sign-in can account
    // for the different result.
    if (fromFileManager)
        entries.Service(QStringLiteral("upload"), {local.path()});
    else
        entry(QStringLiteral("Bulk Uploader…"))->trigger();
    QVERIFY(m_controller->uploadSelectionController());
    m_controller->uploadSelectionController()->close();
}

void tst_StatusBarController::menuEntriesSayWhenNothingOpens_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("fileLogging");
    QTest::addColumn<bool>("refusing");
    // The expected alert, where an empty text stands for no alert at all. A %1 is replaced in the
    // test by the log file's path, which lies in a temporary folder and is known only at run time.
    QTest::addColumn<QString>("text");
    QTest::newRow("help, no browser") << "Online Help" << false << true
                                      << "No web browser could open the help pages at https://www.brackenhold.com/support.";
    QTest::newRow("help") << "Online Help" << false << false << "";
    QTest::newRow("log, file logging off") << "View Log File" << false << false
                                           << "There is no log file while file logging is off. Choose Enable File "
                                              "Logging to write one.";
    QTest::newRow("log, no program") << "View Log File" << true << true << "No program could open the log file %1.";
    QTest::newRow("log") << "View Log File" << true << false << "";
}

void tst_StatusBarController::menuEntriesSayWhenNothingOpens()
{
    QFETCH(QString, item);
    QFETCH(bool, fileLogging);
    QFETCH(bool, refusing);
    QFETCH(QString, text);
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    const QString logFile = data.filePath(QStringLiteral("Brackenhold/bkh.log"));
    if (fileLogging) {
        m_controller->enableFileLoggingMenuItem()->trigger();
        // Written at error level, which passes the logger's default threshold, so the row does not
        // need detailed logging.
        BKH_LOG_ERROR(QStringLiteral("a line, so that the file exists"));
        QVERIFY(QFile::exists(logFile));
    }
    // A workspace that refuses still records the address it was asked to open. The count at the
    // end is therefore 1 with and without a program, and 0 only for the log entry while file
    // logging is off.
    m_workspace->setRefusing(refusing);
    AlertSeen seen;
    // The pointer is guarded because the timer may be gone once it has answered the alert.
    QPointer<QTimer> watch = answerNextAlert(QStringLiteral("OK"), &seen);
    entry(item)->trigger();
    // The desktop answers from the event loop.
    const QString expected = text.contains(QLatin1String("%1")) ? text.arg(logFile) : text;
    // The text starts out empty, so the comparison below would pass at once. The pause gives an
    // unwanted alert time to appear.
    if (expected.isEmpty())
        QTest::qWait(300);
    QTRY_COMPARE(seen.text, expected);
    // In the rows without an alert the timer is still waiting and could answer one that belongs to
    // a later test. If it is gone already, the pointer is null and the delete does nothing.
    delete watch;
    if (fileLogging)
        m_controller->enableFileLoggingMenuItem()->trigger();
    if (!text.isEmpty())
        QCOMPARE(seen.title, QStringLiteral("Brackenhold"));
    // Asked of the desktop exactly when there is something to open.
    QCOMPARE(m_workspace->urls().size(), item == QLatin1String("Online Help") || fileLogging ? 1 : 0);
}

void tst_StatusBarController::logOffForgetsThePasswordUnlessRemembered_data()
{
    QTest::addColumn<bool>("remember");
    QTest::newRow("remember me off") << false;
    QTest::newRow("remember me on") << true;
}

void tst_StatusBarController::logOffForgetsThePasswordUnlessRemembered()
{
    QFETCH(bool, remember);
    // The application's own login window over the session's keyring.
    cleanup();
    // The controller from init() had to go first, since this one takes the same drive host
    // identifier. The cleanup() after the test then tears this one down in the same way.
    m_controller = std::make_unique<StatusBarController>(
        makeLoginHost, QStringLiteral("com.brackenhold.FileProvider.t") + QString::number(QCoreApplication::applicationPid()));
    const QString address = m_server->baseUrl().toString();
    const QString password = QStringLiteral("pw of alice");
    platform::SettingsStore defaults = platform::SettingsStore::standard();
    // User, address and choice are stored as an earlier sign-in would leave them, and the password
    // goes into the keyring under the same user and address. All of it must be there before
    // showLogin() opens the window.
    defaults.set(QStringLiteral("unCID"), QStringLiteral("alice"));
    defaults.set(QStringLiteral("url"), address);
    defaults.set(QStringLiteral("rememberMe"), remember);
    QVERIFY(KeyChain::save(QStringLiteral("alice"), address, password.toUtf8()).ok());
    m_controller->showLogin();
    LoginViewController* login = nullptr;
    // The controller gives the test no pointer to the real login window, so it is picked by type
    // from all widgets of the application.
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* candidate = qobject_cast<LoginViewController*>(widget))
            login = candidate;
    }
    QVERIFY(login);
    // Set on the widgets as well as in the settings, so the result does not depend on how the
    // window fills itself from the saved login.
    login->rememberMeCheckBox()->setChecked(remember);
    login->passwordTextField()->setText(password);

    QSignalSpy loggedOff(m_controller.get(), &StatusBarController::loggedOff);
    m_controller->logOff(false);
    QVERIFY(loggedOff.wait(10000));
    // An empty optional means that the entry is gone, which is not the same as an entry holding an
    // empty password.
    QCOMPARE(KeyChain::load(QStringLiteral("alice"), address), remember ? std::optional<QByteArray>(password.toUtf8())
                                                                           : std::optional<QByteArray>());
    QCOMPARE(login->passwordTextField()->text(), remember ? password : QString());
    // The keyring is not part of the temporary folders, so the entry kept by the "remember me on"
    // row would otherwise outlast the run.
    KeyChain::remove(QStringLiteral("alice"), address);
}

// The brand's own icon, not whatever the desktop's theme has for a network folder.
void tst_StatusBarController::trayShowsTheBrandsIcon()
{
    const QIcon icon = m_controller->trayIcon()->icon();
    // QIcon reports a name for icons taken from the desktop's theme, so an empty one shows that
    // the picture comes from elsewhere.
    QVERIFY(icon.name().isEmpty());
    const QImage image = icon.pixmap(64, 64).toImage();
    // The points sampled below are fixed positions in a 64 by 64 image and would mean nothing at
    // another size.
    QCOMPARE(image.size(), QSize(64, 64));
    const QString folder = qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/pictures/shell");
    QDir().mkpath(folder);
    // Saves a copy at twice the size for people to look at; the checks go on with the unscaled
    // image.
    QVERIFY(image.scaled(128, 128).save(folder + QStringLiteral("/tray-icon.png")));
    // Three points stand for the whole picture: green (47, 107, 79) near the top, white right of
    // the centre, and a fully transparent corner. A redrawn icon may need other points.
    QCOMPARE(image.pixelColor(32, 8), QColor(0x2f, 0x6b, 0x4f));
    QCOMPARE(image.pixelColor(40, 28), QColor(Qt::white));
    QCOMPARE(image.pixelColor(1, 1).alpha(), 0);
}

// The menu, the alerts and the login window are widgets, so this program needs the full
// application object that this macro creates.
QTEST_MAIN(tst_StatusBarController)
#include "tst_StatusBarController.moc"
