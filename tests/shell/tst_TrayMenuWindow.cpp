// Where no tray host runs: the tray menu's entries in a window of ours, after sign-in and when
// the application is started again, until a tray host appears. Runs on a display of its own
// under Xvfb, where the tray is real: the test starts the tray host trayer itself.
#include "ShellTestSupport.h"

#include "common/BKHAPIClient.h"
#include "common/Session.h"
#include "platform/fileprovider/WriteBackQueue.h"
#include "shell/AppDelegate.h"
#include "shell/StatusBarController.h"
#include "shell/TrayMenuWindow.h"
#include "testserver/TestServer.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

namespace {

void savePicture(QWidget* window, const QString& name)
{
    const QString folder = qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/pictures/shell");
    QDir().mkpath(folder);
    QVERIFY(window->grab().save(folder + u'/' + name + QStringLiteral(".png")));
}

} // namespace

class tst_TrayMenuWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void signInShowsTheMenuEntries();
    void aSecondStartShowsItAgain();
    void aTrayHostTakesOver();
    void itComesBackWhenTheTrayHostGoes();
    void bulkUploaderAfterLogOffAsksToSignIn();

private:
    void signIn();
    std::unique_ptr<QProcess> startTray();
    TrayMenuWindow* menuWindow() const { return qobject_cast<TrayMenuWindow*>(m_controller->menuWindow()); }

    QTemporaryDir m_home;
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::shared_ptr<RecordingLoginHost::State> m_login;
    std::unique_ptr<StatusBarController> m_controller;
};

void tst_TrayMenuWindow::initTestCase()
{
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(".config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(".local/share")));
    QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "run under Xvfb with QT_QPA_PLATFORM=xcb");
    QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "a tray host runs on this display already");
    TestServer::Options options;
    options.root = m_root.path();
    m_server = std::make_unique<TestServer>(options);
    QVERIFY(m_server->start());
}

void tst_TrayMenuWindow::init()
{
    Session::resetForTesting();
    clearSharedSession();
    m_login = std::make_shared<RecordingLoginHost::State>();
    auto state = m_login;
    m_controller = std::make_unique<StatusBarController>(
        [state](StatusBarController&) { return std::make_unique<RecordingLoginHost>(state); });
    m_controller->showLogin();
}

void tst_TrayMenuWindow::cleanup()
{
    m_controller->removeFileProvider();
    m_controller->domainManager().waitUntilIdle();
    m_controller.reset();
}

void tst_TrayMenuWindow::signIn()
{
    Session::setServerURL(m_server->baseUrl().toString());
    Session::setToken(m_server->options().token);
    writeSharedSession();
    m_login->api = std::make_shared<BKHAPIClient>(m_server->baseUrl(), m_server->options().token);
    m_controller->didLogin();
}

/// The tray host trayer on this display; deleting the process stops it.
std::unique_ptr<QProcess> tst_TrayMenuWindow::startTray()
{
    auto tray = std::make_unique<QProcess>();
    tray->start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
                                           "--transparent", "false", "--tint", "0xdddddd"});
    if (!tray->waitForStarted())
        return nullptr;
    return tray;
}

void tst_TrayMenuWindow::signInShowsTheMenuEntries()
{
    QVERIFY(!m_controller->menuWindow());
    signIn();
    QVERIFY(m_login->calls.contains("hideWindow"));
    TrayMenuWindow* window = menuWindow();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));

    // Every entry of the menu, as the menu shows it.
    for (QAction* action : m_controller->menu()->actions()) {
        if (action->isSeparator())
            continue;
        QAbstractButton* button = window->buttonFor(action);
        QVERIFY2(button, qPrintable(action->text()));
        QCOMPARE(button->text(), action->text());
        QCOMPARE(button->isEnabled(), action->isEnabled());
        QCOMPARE(button->isCheckable(), action->isCheckable());
        if (action->isCheckable())
            QCOMPARE(button->isChecked(), action->isChecked());
    }
    QVERIFY(window->buttonFor(m_controller->logOffMenuItem())->isEnabled());
    savePicture(window, QStringLiteral("menu-window-signed-in"));

    // While "Unsent files" holds files the window offers it, as the menu does.
    const QString unsent = fp::WriteBackQueue::unsentFolder();
    QVERIFY(QDir().mkpath(unsent));
    QFile kept(unsent + QStringLiteral("/report.txt"));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.close();
    emit m_controller->menu()->aboutToShow();
    QTRY_VERIFY(window->buttonFor(m_controller->unsentMenuItem())
                && window->buttonFor(m_controller->unsentMenuItem())->isVisible());
    QCOMPARE(window->buttonFor(m_controller->unsentMenuItem())->text(), QStringLiteral("Unsent Files (1)…"));
    savePicture(window, QStringLiteral("menu-window-unsent-files"));
    QVERIFY(kept.remove());
    emit m_controller->menu()->aboutToShow();
    QTRY_VERIFY(!window->buttonFor(m_controller->unsentMenuItem())->isVisible());

    // The states follow the menu's.
    m_controller->logOffMenuItem()->setEnabled(false);
    QVERIFY(!window->buttonFor(m_controller->logOffMenuItem())->isEnabled());
    m_controller->logOffMenuItem()->setEnabled(true);

    // A button does what the entry does: a switch, and a window.
    QAction* logging = m_controller->enableFileLoggingMenuItem();
    const bool wasOn = logging->isChecked();
    window->buttonFor(logging)->click();
    QCOMPARE(logging->isChecked(), !wasOn);
    QCOMPARE(window->buttonFor(logging)->isChecked(), !wasOn);
    window->buttonFor(logging)->click();
    QCOMPARE(logging->isChecked(), wasOn);
    QAction* about = nullptr;
    for (QAction* action : m_controller->menu()->actions()) {
        if (action->text() == QStringLiteral("About Brackenhold"))
            about = action;
    }
    QVERIFY(about);
    QVERIFY(!m_controller->aboutViewController());
    window->buttonFor(about)->click();
    QVERIFY(m_controller->aboutViewController());
}

// A second copy of the application hands over to this one, which shows the menu again.
void tst_TrayMenuWindow::aSecondStartShowsItAgain()
{
    AppDelegate delegate({});
    QCOMPARE(delegate.applicationDidFinishLaunching(), AppDelegate::Launch::running);
    delegate.setStatusBarController(m_controller.get());
    signIn();
    QVERIFY(menuWindow() && menuWindow()->isVisible());
    menuWindow()->close();
    QVERIFY(!menuWindow()->isVisible());

    QProcess second;
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(qEnvironmentVariable("BKH_BUILD_DIR") + QStringLiteral("/shell/Brackenhold"), {});
    // Without blocking: the notice is checked against its sender while the sender still runs.
    QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 30000);
    QCOMPARE(second.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(menuWindow()->isVisible(), 15000);
    delegate.setStatusBarController(nullptr);
    delegate.applicationShouldTerminate();
}

void tst_TrayMenuWindow::aTrayHostTakesOver()
{
    signIn();
    QPointer<TrayMenuWindow> window = menuWindow();
    QVERIFY(window && window->isVisible());

    const std::unique_ptr<QProcess> tray = startTray();
    QVERIFY2(tray, "trayer is missing");
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 15000);
    QVERIFY(m_controller->trayIcon()->isVisible());
    QTest::qWait(1000);
    QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(
        qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/pictures/shell/menu-window-tray-took-over.png")));

    // With a tray host, signing in again shows no window of ours.
    signIn();
    QVERIFY(!window->isVisible());
}

// The tray host goes away after it took over: the window offers the entries again, and closes
// once more when a host comes back.
void tst_TrayMenuWindow::itComesBackWhenTheTrayHostGoes()
{
    signIn();
    QPointer<TrayMenuWindow> window = menuWindow();
    QVERIFY(window && window->isVisible());
    std::unique_ptr<QProcess> tray = startTray();
    QVERIFY2(tray, "trayer is missing");
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 15000);

    tray.reset();
    QTRY_VERIFY_WITH_TIMEOUT(window->isVisible(), 15000);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    savePicture(window, QStringLiteral("menu-window-after-the-tray-host-went"));

    tray = startTray();
    QVERIFY(tray);
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 15000);
}

// After a log-off the server's address stays, but there is no session to upload with: the
// window's entry asks for a sign-in, as the tray menu's does.
void tst_TrayMenuWindow::bulkUploaderAfterLogOffAsksToSignIn()
{
    signIn();
    TrayMenuWindow* window = menuWindow();
    QVERIFY(window);
    QAction* bulk = nullptr;
    for (QAction* action : m_controller->menu()->actions()) {
        if (action->text() == QStringLiteral("Bulk Uploader…"))
            bulk = action;
    }
    QVERIFY(bulk);
    QSignalSpy loggedOff(m_controller.get(), &StatusBarController::loggedOff);
    m_controller->logOff(false);
    QTRY_COMPARE(loggedOff.size(), 1);
    QVERIFY(Session::serverURL());
    QVERIFY(!Session::token());
    m_login->visible = false;
    m_login->calls.clear();

    window->buttonFor(bulk)->click();
    QVERIFY(!m_controller->uploadSelectionController());
    QCOMPARE(m_login->calls, QStringList{QStringLiteral("showWindow")});
    QVERIFY(m_login->visible);
}

QTEST_MAIN(tst_TrayMenuWindow)
#include "tst_TrayMenuWindow.moc"
