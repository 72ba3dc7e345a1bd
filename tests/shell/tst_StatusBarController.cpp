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
#include "shell/StatusBarController.h"
#include "testserver/TestServer.h"

#include <QAction>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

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

private:
    void signIn();

    QTemporaryDir m_settings;
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::shared_ptr<RecordingLoginHost::State> m_login;
    std::unique_ptr<StatusBarController> m_controller;
};

void tst_StatusBarController::initTestCase()
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_settings.path()));
    TestServer::Options options;
    options.root = m_root.path();
    m_server = std::make_unique<TestServer>(options);
    QVERIFY(m_server->start());
}

void tst_StatusBarController::init()
{
    Session::resetForTesting();
    clearSharedSession();
    m_server->clearRequests();
    m_login = std::make_shared<RecordingLoginHost::State>();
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
    m_controller->domainManager().waitUntilIdle();
    m_controller.reset();
}

void tst_StatusBarController::cleanupTestCase()
{
    // Nothing of the shell waited for the network on the window's thread.
    QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
}

void tst_StatusBarController::signIn()
{
    Session::setServerURL(m_server->baseUrl().toString());
    Session::setToken(m_server->options().token);
    writeSharedSession();
    m_login->api = std::make_shared<BKHAPIClient>(m_server->baseUrl(), m_server->options().token);
    m_controller->didLogin();
}

void tst_StatusBarController::logOffSignsOutInOrder_data()
{
    QTest::addColumn<bool>("singleLogOut");
    QTest::addColumn<QStringList>("paths");
    QTest::newRow("single log-out") << true << QStringList{"/api/v1/user/logoff", "/winlogout.aspx"};
    QTest::newRow("no single log-out") << false << QStringList{"/api/v1/user/logoff"};
}

void tst_StatusBarController::logOffSignsOutInOrder()
{
    QFETCH(bool, singleLogOut);
    QFETCH(QStringList, paths);
    signIn();
    Session::setSLOEnabled(singleLogOut);
    QVERIFY(platform::SettingsStore::appGroup().contains(QStringLiteral("apiToken")));
    m_server->clearRequests();
    m_login->calls.clear();

    QSignalSpy loggedOff(m_controller.get(), &StatusBarController::loggedOff);
    m_controller->logOffMenuItem()->trigger();
    // The local half is done at once.
    QVERIFY(!Session::token());
    QVERIFY(!platform::SettingsStore::appGroup().contains(QStringLiteral("apiToken")));
    QVERIFY(!platform::SettingsStore::appGroup().contains(QStringLiteral("server")));
    QVERIFY(loggedOff.wait(5000));

    // The drive host talks to the server too; only the sign-out requests count here.
    auto signOuts = [&] {
        QList<TestServer::RecordedRequest> found;
        for (const TestServer::RecordedRequest& request : m_server->requests()) {
            if (request.path == "/api/v1/user/logoff" || request.path == "/winlogout.aspx")
                found.append(request);
        }
        return found;
    };
    QTRY_COMPARE(signOuts().size(), paths.size());
    QStringList seen;
    for (const TestServer::RecordedRequest& request : signOuts())
        seen.append(request.path);
    QCOMPARE(seen, paths);
    QCOMPARE(signOuts().first().query.value("sessionId"), m_server->options().token);
    if (singleLogOut)
        QCOMPARE(signOuts().last().query.value("mode"), QStringLiteral("off"));

    for (const char* call : {"forgetPasswordUnlessRemembered", "restoreSavedLogin", "resetSignInKind", "showWindow",
                             "resetWebView"})
        QVERIFY2(m_login->calls.contains(call), call);
    QVERIFY(!m_controller->logOffMenuItem()->isEnabled());
    QVERIFY(!m_controller->finderMenuItem()->isEnabled());
    QVERIFY(!m_controller->fileProviderTimer());
    QVERIFY(!m_controller->dlpController());
    QCOMPARE(platform::SettingsStore::standard().boolean("previouslyLoggedOffKey"), std::optional<bool>(true));
    QCOMPARE(platform::SettingsStore::standard().boolean("AllowPasswordSaving"), std::optional<bool>(true));
}

void tst_StatusBarController::sessionExpiredLogsOffOnceWithoutRequests()
{
    signIn();
    Session::setSLOEnabled(true);
    m_server->clearRequests();
    m_login->calls.clear();
    QSignalSpy loggedOff(m_controller.get(), &StatusBarController::loggedOff);

    // Reported by the drive host (across the bus) and by the browser in-process.
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QStringLiteral("sessionExpired")));
    platform::NotificationCenter::defaultCenter().post(QStringLiteral("sessionExpired"));
    QVERIFY(loggedOff.wait(5000));
    QTest::qWait(500);
    QCOMPARE(loggedOff.size(), 1);
    QVERIFY(m_controller->handlingExpiration());
    QVERIFY(!Session::token());
    QVERIFY(!platform::SettingsStore::appGroup().contains(QStringLiteral("apiToken")));
    QVERIFY(m_server->requests("/api/v1/user/logoff").isEmpty());
    QVERIFY(m_server->requests("/winlogout.aspx").isEmpty());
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
    signIn();
    QCOMPARE(m_controller->findChildren<QTimer*>().count(), 1);
    QVERIFY(m_controller->fileProviderTimer()->isActive());
}

void tst_StatusBarController::fileProviderAlerts_data()
{
    QTest::addColumn<QString>("notice");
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
    QCOMPARE(QSet<QString>(seen.buttons.begin(), seen.buttons.end()), (QSet<QString>{"Retry", "Log Off"}));
    if (loggedOff) {
        QTRY_COMPARE(logOffs.size(), 1);
        QTRY_COMPARE(m_server->requests("/api/v1/user/logoff").size(), 1);
    } else {
        QTest::qWait(300);
        QCOMPARE(logOffs.size(), 0);
        QVERIFY(Session::token());
    }
}

void tst_StatusBarController::reauthenticationOnlyOverHttps_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("loaded");
    QTest::newRow("https") << "https://login.example.com/oauth?state=a%20b&x=1" << true;
    QTest::newRow("http") << "http://login.example.com/oauth" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
}

void tst_StatusBarController::reauthenticationOnlyOverHttps()
{
    QFETCH(QString, address);
    QFETCH(bool, loaded);
    m_login->visible = false;
    m_login->calls.clear();
    Preferences::set(Preferences::Value(address), Preferences::Key::authUrlKey);
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QStringLiteral("providerUnathorized")));
    QTest::qWait(400);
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
    answerNextAlert("OK", &seen);
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QStringLiteral("azureADAuthError"), message));
    QTest::qWait(400);
    QVERIFY(seen.title.isEmpty());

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
    m_controller->reachabilityChanged(true, true);
    QVERIFY(networkReachable());
}

void tst_StatusBarController::loggingEntries()
{
    QTemporaryDir data;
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
    detailed->trigger();
    file->trigger();
    QVERIFY(!file->isChecked() && !detailed->isChecked());
    QCOMPARE(platform::SettingsStore::standard().boolean("enableFileLogging"), std::optional<bool>(false));
    QCOMPARE(platform::Logger::instance().minimumLevel(), platform::LogLevel::Error);
}

QTEST_MAIN(tst_StatusBarController)
#include "tst_StatusBarController.moc"
