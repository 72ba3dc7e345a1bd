// After a sign-in the shell starts the drive host, which mounts the shares through FUSE, and shows
// the drive in the file manager; the 10-second tick signals it; losing the network holds the drive
// back until it returns; an expired session reported across the bus logs off and unmounts.
#include "ShellTestSupport.h"
#include "tests/support/StoppedProcess.h"

#include "common/Preferences.h"
#include "platform/core/Workspace.h"
#include "platform/core/network/HttpSession.h"
#include "tests/support/RecordingWorkspace.h"
#include "shell/ShellLogin.h"
#include "signin/LoginViewController.h"

#include "common/BKHShare.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/Notifications.h"
#include "platform/core/OwnExecutables.h"
#include "platform/core/SettingsStore.h"
#include "platform/fileprovider/DomainManagerClient.h"
#include "shell/SharedFileList.h"
#include "shell/StatusBarController.h"
#include "testserver/TestServer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QElapsedTimer>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

bool isMounted(const QString& dir)
{
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    return mounts.open(QIODevice::ReadOnly)
           && mounts.readAll().contains(" " + QFile::encodeName(QDir::cleanPath(dir)) + " ");
}

/// The file's bytes as the drive gives them; nothing when it cannot be opened or read.
std::optional<QByteArray> readDrive(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

bool canMount()
{
    return QFile::exists(QStringLiteral("/dev/fuse"))
           && !QStandardPaths::findExecutable(QStringLiteral("fusermount3")).isEmpty();
}

} // namespace

/// The desktop's file manager on the session bus, as far as the shell talks to it.
class StandInFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;

    /// Answers as the desktop's file manager on the session bus.
    bool publish()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this, QDBusConnection::ExportScriptableSlots)
               && bus.registerService(QStringLiteral("org.freedesktop.FileManager1"));
    }

public slots:
    Q_SCRIPTABLE void ShowFolders(const QStringList& uris, const QString&) { shown += uris; }
    Q_SCRIPTABLE void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

class tst_ShellDrive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void signInMountsAndExpiryUnmounts();
    void theFavouriteFollowsTheBox();
    void aDriveThatCannotStartSaysSoOnce();
    void aSilentHolderOfTheNameSaysSoSoon();
    void showDriveWithoutADriveSaysSo();
    void aFileAtTheDriveFolderSaysSo();
    void aSlowDriveIsShownOnceItIsThere();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::shared_ptr<platform::MemoryLogDestination> m_log = std::make_shared<platform::MemoryLogDestination>();
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();
};

void tst_ShellDrive::initTestCase()
{
    // Before anything computes the mount path or reads a setting.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(".config")));
    QVERIFY(QDir().mkpath(m_root.filePath("Shared")));
    QFile welcome(m_root.filePath("Shared/Welcome.txt"));
    QVERIFY(welcome.open(QIODevice::WriteOnly));
    welcome.write("Welcome to Brackenhold.\n");
    welcome.close();
    QFile later(m_root.filePath("Shared/Later.txt"));
    QVERIFY(later.open(QIODevice::WriteOnly));
    later.write("Read once the network is back.\n");
    later.close();
    TestServer::Options options;
    options.root = m_root.path();
    options.users = {{QStringLiteral("alice"), QStringLiteral("s3cret pass")}};
    m_server = std::make_unique<TestServer>(options);
    QVERIFY(m_server->start());
    platform::Logger::instance().addDestination(m_log);
    platform::Logger::instance().setMinimumLevel(platform::LogLevel::Info);
    platform::Workspace::setShared(m_workspace);
}

void tst_ShellDrive::cleanupTestCase()
{
    const QString mount = cloudStorageMountPath();
    if (isMounted(mount))
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mount});
    m_server->stop();
}

void tst_ShellDrive::signInMountsAndExpiryUnmounts()
{
    if (!canMount() && qEnvironmentVariable("CI") != QStringLiteral("true"))
        QSKIP("no FUSE mount here");
    // The user prefers the file manager to the browser window.
    Preferences::set(false, Preferences::Key::openBKHWindowBydefault);
    StandInFileManager fileManager;
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(fileManager.publish());

    // The application's own login window, signed in through by hand.
    StatusBarController controller(makeLoginHost);
    controller.showLogin();
    LoginViewController* login = nullptr;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* candidate = qobject_cast<LoginViewController*>(widget))
            login = candidate;
    }
    QVERIFY(login);
    QVERIFY(controller.loginHost()->isWindowVisible());
    QVERIFY(!controller.logOffMenuItem()->isEnabled());

    login->urlTextField()->setText(m_server->baseUrl().toString());
    login->connectButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(login->ssoState() == SSOState::regular && login->pendingRequests() == 0, 15000);
    login->usernameTextField()->setText(QStringLiteral("alice"));
    login->passwordTextField()->setText(QStringLiteral("s3cret pass"));
    login->loginButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(controller.logOffMenuItem()->isEnabled(), 20000);
    QVERIFY(!controller.loginHost()->isWindowVisible());

    const QString mount = cloudStorageMountPath();
    QVERIFY(mount.startsWith(m_home.path()));
    QTRY_VERIFY_WITH_TIMEOUT(isMounted(mount), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("Successfully added file provider domain: Brackenhold File Provider")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(mount + QStringLiteral("/Shared/Welcome.txt")), 30000);
    QCOMPARE(readDrive(mount + QStringLiteral("/Shared/Welcome.txt")), std::optional<QByteArray>("Welcome to Brackenhold.\n"));
    // The sign-in showed the drive in the file manager, not the browser window.
    QTRY_COMPARE_WITH_TIMEOUT(fileManager.shown, QStringList{QUrl::fromLocalFile(mount).toString()}, 15000);
    QVERIFY(!controller.dlpController());

    // The refresh tick: one every 10 s, each signalling the working set.
    QCOMPARE(controller.fileProviderTimer()->interval(), 10000);
    m_log->clear();
    controller.updateFileProvider();
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("signalEnumerator succeeded")), 30000);

    // Without the network the drive serves nothing that needs the server; once it is back, it does.
    const QString later = mount + QStringLiteral("/Shared/Later.txt");
    controller.reachabilityChanged(false, false);
    controller.domainManager().waitUntilIdle();
    QCOMPARE(readDrive(later), std::nullopt);
    controller.reachabilityChanged(true, true);
    controller.domainManager().waitUntilIdle();
    QCOMPARE(readDrive(later), std::optional<QByteArray>("Read once the network is back.\n"));

    // Where no file manager answers and no program opens the folder, Show Drive says so.
    QVERIFY(bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1")));
    m_workspace->setRefusing(true);
    AlertSeen seen;
    answerNextAlert(QStringLiteral("OK"), &seen);
    controller.finderMenuItem()->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(seen.text, QStringLiteral("No file manager could show the drive at %1.").arg(mount), 15000);
    QCOMPARE(seen.title, QStringLiteral("Brackenhold"));
    QCOMPARE(m_workspace->urls(), QList<QUrl>{QUrl::fromLocalFile(mount)});
    m_workspace->setRefusing(false);

    // The drive host reports an expired session across the bus.
    m_server->clearRequests();
    QSignalSpy loggedOff(&controller, &StatusBarController::loggedOff);
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QStringLiteral("sessionExpired")));
    QTRY_COMPARE(loggedOff.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!isMounted(mount), 30000);
    QVERIFY(!platform::SettingsStore::appGroup().contains(QStringLiteral("apiToken")));
    QVERIFY(!platform::SettingsStore::appGroup().contains(QStringLiteral("server")));
    QVERIFY(!Session::token());
    QVERIFY(controller.loginHost()->isWindowVisible());
    QVERIFY(m_server->requests(QStringLiteral("/api/v1/user/logoff")).isEmpty());
    QVERIFY(!controller.fileProviderTimer());
    controller.domainManager().waitUntilIdle();
    QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
}

// The drive's folder is the file manager's favourite whenever the Preferences box is on: added at
// each registration of the drive, whichever window opens by default, removed at quit, and never
// added while the box is off.
void tst_ShellDrive::theFavouriteFollowsTheBox()
{
    if (!canMount() && qEnvironmentVariable("CI") != QStringLiteral("true"))
        QSKIP("no FUSE mount here");
    Session::setServerURL(m_server->baseUrl().toString());
    Session::setToken(m_server->options().token);
    writeSharedSession();
    const QString mount = cloudStorageMountPath();
    const QString favourite = SharedFileList::bookmarkLine(QStringLiteral("Brackenhold"), mount);
    const QString usersOwn = SharedFileList::bookmarkLine(QStringLiteral("Projects"), m_home.filePath("Projects"));
    auto bookmarks = [] {
        QFile file(SharedFileList::bookmarksFilePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                              : QStringList();
    };
    StatusBarController controller([](StatusBarController&) { return nullptr; });
    auto registerDrive = [&] {
        m_log->clear();
        controller.registerFileProvider();
        QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("Successfully added file provider domain")), 30000);
        QVERIFY(isMounted(mount));
    };
    auto unregisterDrive = [&] {
        controller.removeFileProvider();
        controller.domainManager().waitUntilIdle();
        QTRY_VERIFY_WITH_TIMEOUT(!isMounted(mount), 30000);
    };
    const auto unmount = qScopeGuard([&] { unregisterDrive(); });
    platform::SettingsStore defaults = platform::SettingsStore::standard();

    // What opens by default is a shared setting, read by Preferences from the shared store.
    platform::SettingsStore shared = platform::SettingsStore::appGroup();
    const QString browserKey = Preferences::keyText(Preferences::Key::openBKHWindowBydefault);
    struct Case {
        const char* name;
        std::optional<bool> box;
        std::optional<bool> browserByDefault;
    };
    for (const Case& row : {Case{"box never touched", std::nullopt, false}, Case{"box on", true, false},
                            Case{"box on, the browser opens by default", true, true},
                            Case{"box on, the browser opens by default as nobody chose", true, std::nullopt}}) {
        if (row.box)
            defaults.set(QStringLiteral("finderFavourites"), *row.box);
        else
            defaults.remove(QStringLiteral("finderFavourites"));
        if (row.browserByDefault)
            shared.set(browserKey, *row.browserByDefault);
        else
            shared.remove(browserKey);
        QCOMPARE(Preferences::openBKHWindowBydefault(), row.browserByDefault.value_or(true));
        QFile::remove(SharedFileList::bookmarksFilePath());
        SharedFileList::appendFavoriteItemWithURL(QStringLiteral("Projects"), m_home.filePath("Projects"));

        registerDrive();
        QCOMPARE(bookmarks(), (QStringList{usersOwn, favourite}));
        // Quit, then the next start's registration.
        removeDriveFavourite();
        QCOMPARE(bookmarks(), QStringList{usersOwn});
        unregisterDrive();
        registerDrive();
        QVERIFY2(bookmarks() == (QStringList{usersOwn, favourite}), row.name);
        unregisterDrive();
    }

    // Off: registration adds nothing, and the user's own favourites stay as they were.
    defaults.set(QStringLiteral("finderFavourites"), false);
    shared.set(browserKey, false);
    QFile::remove(SharedFileList::bookmarksFilePath());
    SharedFileList::appendFavoriteItemWithURL(QStringLiteral("Projects"), m_home.filePath("Projects"));
    registerDrive();
    QCOMPARE(bookmarks(), QStringList{usersOwn});
    removeDriveFavourite();
    QCOMPARE(bookmarks(), QStringList{usersOwn});
}

// Another program holds the drive host's bus name: a copy of our host away from our programs,
// which is never handed the session token. The sign-in goes on without a drive, and an alert says
// why, once.
void tst_ShellDrive::aDriveThatCannotStartSaysSoOnce()
{
    QTemporaryDir elsewhere(QDir::tempPath() + QStringLiteral("/foreign-XXXXXX"));
    QVERIFY(elsewhere.isValid());
    const QString copy = QFileInfo(elsewhere.path()).canonicalFilePath() + QStringLiteral("/BKHFileProvider");
    QVERIFY(QFile::copy(fp::DomainManagerClient::hostExecutable(), copy));
    QVERIFY(!platform::OwnExecutables::contains(copy));
    const QString busName = QStringLiteral("com.brackenhold.FileProviderForeign%1").arg(QCoreApplication::applicationPid());
    QProcess foreign;
    foreign.setProcessChannelMode(QProcess::ForwardedChannels);
    foreign.start(copy, {QStringLiteral("--bus-name"), busName});
    const auto stopForeign = qScopeGuard([&] {
        foreign.kill();
        foreign.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value(), 15000);

    Session::setServerURL(m_server->baseUrl().toString());
    Session::setToken(m_server->options().token);
    writeSharedSession();
    StatusBarController controller([](StatusBarController&) { return nullptr; }, busName);
    m_log->clear();
    AlertSeen seen;
    answerNextAlert(QStringLiteral("OK"), &seen, QStringLiteral("alert-drive-could-not-start"));
    controller.registerFileProvider();
    QTRY_VERIFY_WITH_TIMEOUT(!seen.text.isEmpty(), 30000);
    QCOMPARE(seen.title, QStringLiteral("Brackenhold"));
    QCOMPARE(seen.text, QStringLiteral("The Brackenhold drive could not start: another program (%1) holds the drive's name %2 on "
                                       "the session bus. Quit that program, then log off and sign in again.")
                            .arg(copy, busName));
    QVERIFY(m_log->contains(QStringLiteral("Unable to add file provider domain: the drive host is not one of our executables")));

    // The refresh ticks and another registration keep to the log.
    AlertSeen again;
    QPointer<QTimer> watch = answerNextAlert(QStringLiteral("OK"), &again);
    m_log->clear();
    controller.updateFileProvider();
    controller.registerFileProvider();
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("Unable to add file provider domain: the drive host is not one of our executables")),
                             30000);
    controller.domainManager().waitUntilIdle();
    QTest::qWait(500);
    QVERIFY2(again.text.isEmpty(), qPrintable(again.text));
    delete watch;
    QCOMPARE(foreign.state(), QProcess::Running);
}

// The holder of the drive host's name stops answering altogether: the sign-in still ends in the
// drive-could-not-start alert, within 10 s.
void tst_ShellDrive::aSilentHolderOfTheNameSaysSoSoon()
{
    QTemporaryDir elsewhere(QDir::tempPath() + QStringLiteral("/silent-XXXXXX"));
    QVERIFY(elsewhere.isValid());
    const QString copy = QFileInfo(elsewhere.path()).canonicalFilePath() + QStringLiteral("/BKHFileProvider");
    QVERIFY(QFile::copy(fp::DomainManagerClient::hostExecutable(), copy));
    const QString busName = QStringLiteral("com.brackenhold.FileProviderSilent%1").arg(QCoreApplication::applicationPid());
    QProcess silent;
    silent.setProcessChannelMode(QProcess::ForwardedChannels);
    silent.start(copy, {QStringLiteral("--bus-name"), busName});
    const auto stopSilent = qScopeGuard([&] {
        ::kill(pid_t(silent.processId()), SIGCONT);
        silent.kill();
        silent.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value(), 15000);
    QVERIFY(testsupport::stopProcess(silent.processId()));

    Session::setServerURL(m_server->baseUrl().toString());
    Session::setToken(m_server->options().token);
    writeSharedSession();
    StatusBarController controller([](StatusBarController&) { return nullptr; }, busName);
    AlertSeen seen;
    answerNextAlert(QStringLiteral("OK"), &seen, QStringLiteral("alert-drive-silent-holder"));
    QElapsedTimer clock;
    clock.start();
    controller.registerFileProvider();
    QTRY_VERIFY_WITH_TIMEOUT(!seen.text.isEmpty(), 30000);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(seen.text, QStringLiteral("The Brackenhold drive could not start: another program (%1) holds the drive's name %2 on "
                                       "the session bus. Quit that program, then log off and sign in again.")
                            .arg(copy, busName));
}

// Show Drive with no drive and none on its way: the user is told, not left waiting.
void tst_ShellDrive::showDriveWithoutADriveSaysSo()
{
    Preferences::set(false, Preferences::Key::openBKHWindowBydefault);
    const QString busName = QStringLiteral("com.brackenhold.FileProviderNone%1").arg(QCoreApplication::applicationPid());
    StatusBarController controller([](StatusBarController&) { return nullptr; }, busName);
    AlertSeen seen;
    answerNextAlert(QStringLiteral("OK"), &seen);
    controller.finderMenuItem()->setEnabled(true);
    controller.finderMenuItem()->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(seen.text, QStringLiteral("The Brackenhold drive is not running. Log off and sign in again to start it."),
                              15000);
    QCOMPARE(seen.title, QStringLiteral("Brackenhold"));
    QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value());
}

// A file where the drive's folder should be: the drive-could-not-start alert names it, and the
// file stays as it was.
void tst_ShellDrive::aFileAtTheDriveFolderSaysSo()
{
    const QString mount = cloudStorageMountPath();
    QVERIFY(!isMounted(mount));
    QDir().rmdir(mount);
    QVERIFY(QDir().mkpath(QFileInfo(mount).path()));
    QFile blocker(mount);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.write("a file of the user's");
    blocker.close();
    const auto removeBlocker = qScopeGuard([&] { QFile::remove(mount); });
    Session::setServerURL(m_server->baseUrl().toString());
    Session::setToken(m_server->options().token);
    writeSharedSession();
    const QString busName = QStringLiteral("com.brackenhold.FileProviderBlocked%1").arg(QCoreApplication::applicationPid());
    StatusBarController controller([](StatusBarController&) { return nullptr; }, busName);
    AlertSeen seen;
    answerNextAlert(QStringLiteral("OK"), &seen, QStringLiteral("alert-drive-folder-is-a-file"));
    controller.registerFileProvider();
    QTRY_VERIFY_WITH_TIMEOUT(!seen.text.isEmpty(), 30000);
    QCOMPARE(seen.text, QStringLiteral("The Brackenhold drive could not start: %1 is a file where the drive's folder should be. "
                                       "Move or rename that file, then log off and sign in again.").arg(mount));
    QVERIFY(!isMounted(mount));
    QFile kept(mount);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("a file of the user's"));
    controller.removeFileProvider();
    controller.domainManager().waitUntilIdle();
}

QTEST_MAIN(tst_ShellDrive)
// A sign-in in "file manager" mode while the drive host takes its time to appear (held stopped for
// 2.5 s as it starts): the drive is shown once it is there, and no alert says it is not running.
void tst_ShellDrive::aSlowDriveIsShownOnceItIsThere()
{
    if (!canMount() && qEnvironmentVariable("CI") != QStringLiteral("true"))
        QSKIP("no FUSE mount here");
    Session::setServerURL(m_server->baseUrl().toString());
    Session::setToken(m_server->options().token);
    writeSharedSession();
    Preferences::set(false, Preferences::Key::openBKHWindowBydefault);
    StandInFileManager fileManager;
    QVERIFY(fileManager.publish());
    const auto withdraw = qScopeGuard([] {
        QDBusConnection::sessionBus().unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        QDBusConnection::sessionBus().unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    });
    const QString busName = QStringLiteral("com.brackenhold.FileProviderSlow%1").arg(QCoreApplication::applicationPid());

    // The host is held as soon as it exists, before it can take its name on the bus.
    std::atomic<bool> held{false};
    std::atomic<bool> stop{false};
    std::thread holder([&] {
        const QByteArray wanted = busName.toUtf8();
        for (int round = 0; round < 15000 && !stop; ++round) {
            for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                bool number = false;
                const int pid = entry.toInt(&number);
                if (!number)
                    continue;
                QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
                if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains(wanted))
                    continue;
                ::kill(pid, SIGSTOP);
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                ::kill(pid, SIGCONT);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto joinHolder = qScopeGuard([&] {
        stop = true;
        holder.join();
    });

    StatusBarController controller([](StatusBarController&) { return nullptr; }, busName);
    const auto unmount = qScopeGuard([&] {
        controller.removeFileProvider();
        controller.domainManager().waitUntilIdle();
        QTRY_VERIFY_WITH_TIMEOUT(!isMounted(cloudStorageMountPath()), 30000);
    });
    AlertSeen seen;
    QPointer<QTimer> watch = answerNextAlert(QStringLiteral("OK"), &seen);
    m_log->clear();
    QElapsedTimer clock;
    clock.start();
    controller.didLogin();
    const QString mount = cloudStorageMountPath();
    QTRY_COMPARE_WITH_TIMEOUT(fileManager.shown, QStringList{QUrl::fromLocalFile(mount).toString()}, 30000);
    QVERIFY(held);
    // Later than the second the sign-in waits before it looks for the drive.
    QVERIFY2(clock.elapsed() > 2500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(isMounted(mount));
    QVERIFY2(seen.text.isEmpty(), qPrintable(seen.text));
    delete watch;
}

#include "tst_ShellDrive.moc"
