// The Brackenhold executable itself: one copy per user, its pid file, a second copy that touches
// nothing of the first but is answered by it, the install arguments, a clean quit on SIGTERM, and
// the launcher that ends once the application runs.
#include "ShellTestSupport.h"

#include "common/Session.h"
#include "shell/AppDelegate.h"
#include "platform/core/SettingsStore.h"
#include "shell/SharedFileList.h"
#include "shell/StatusBarController.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/stat.h>

namespace {

QString executable()
{
    return qEnvironmentVariable("BKH_BUILD_DIR") + QStringLiteral("/shell/Brackenhold");
}

/// Installed beside the application, as the launcher expects.
QString launcherExecutable()
{
    return qEnvironmentVariable("BKH_BUILD_DIR") + QStringLiteral("/shell/BKHLauncher");
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class tst_AppStartup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void secondCopyLeavesTheFirstAlone();
    void installArgumentsQuitAtOnce_data();
    void installArgumentsQuitAtOnce();
    void launcherEndsOnceTheApplicationRuns();
    // Last: this process then holds the application's name for a while.
    void runningCopyAnswersASecondStart_data();
    void runningCopyAnswersASecondStart();

private:
    std::unique_ptr<QProcess> start(const QStringList& arguments = {});
    QStringList pidFiles() const;

    QTemporaryDir m_home;
    QProcessEnvironment m_environment;
};

void tst_AppStartup::initTestCase()
{
    QVERIFY(QFileInfo(executable()).isExecutable());
    QVERIFY(QDir().mkpath(m_home.filePath("runtime")));
    QFile::setPermissions(m_home.filePath("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.insert("HOME", m_home.path());
    m_environment.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
    m_environment.insert("XDG_DATA_HOME", m_home.filePath("data"));
    m_environment.insert("XDG_RUNTIME_DIR", m_home.filePath("runtime"));
    m_environment.insert("QT_QPA_PLATFORM", "offscreen");
    // The same settings as the copies see.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath("config")));
}

std::unique_ptr<QProcess> tst_AppStartup::start(const QStringList& arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(executable(), arguments);
    return process;
}

QStringList tst_AppStartup::pidFiles() const
{
    return QDir(m_home.filePath("runtime")).entryList({"com.quillmark.Brackenhold.*.pid"}, QDir::Files);
}

void tst_AppStartup::secondCopyLeavesTheFirstAlone()
{
    // File logging on, and a favourite of the first copy's drive in place.
    QVERIFY(platform::SettingsStore::standard().set(QStringLiteral("enableFileLogging"), true));
    const QString logPath = m_home.filePath("data/Brackenhold/bkh.log");
    QDir().mkpath(QFileInfo(logPath).absolutePath());

    auto first = start();
    QVERIFY(first->waitForStarted());
    const QString pidFile = AppDelegate::pidFileName(first->processId());
    QTRY_COMPARE_WITH_TIMEOUT(pidFiles(), QStringList{pidFile}, 15000);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(m_home.filePath("runtime/" + pidFile)).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0640u);
    QCOMPARE(info.st_size, 0);

    SharedFileList::appendFavoriteItemWithURL("Brackenhold", m_home.filePath("CloudStorage/Brackenhold-BrackenholdFileProvider"));
    const QByteArray bookmarks = readAll(SharedFileList::bookmarksFilePath());
    // The first copy's start lines are in before the second starts: the file appears before them.
    const QByteArray firstPid = "PID: " + QByteArray::number(first->processId());
    QTRY_VERIFY_WITH_TIMEOUT(readAll(logPath).contains(firstPid), 15000);
    QByteArray log = readAll(logPath);
    for (;;) {
        QTest::qWait(300);
        const QByteArray settled = readAll(logPath);
        if (settled == log)
            break;
        log = settled;
    }

    auto second = start();
    QVERIFY(second->waitForFinished(15000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(pidFiles(), QStringList{pidFile});
    QCOMPARE(readAll(SharedFileList::bookmarksFilePath()), bookmarks);
    QCOMPARE(readAll(logPath), log);

    // A clean quit: the pid file goes, and so does the favourite of a drive that is gone.
    first->terminate();
    QVERIFY(first->waitForFinished(15000));
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QVERIFY(pidFiles().isEmpty());
    QVERIFY(!readAll(SharedFileList::bookmarksFilePath()).contains("Brackenhold"));

    // Once the first has gone, a new copy runs.
    auto third = start();
    QVERIFY(third->waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(pidFiles().size(), 1, 15000);
    third->terminate();
    QVERIFY(third->waitForFinished(15000));
}

void tst_AppStartup::installArgumentsQuitAtOnce_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("install") << QStringList{"--install"};
    QTest::newRow("uninstall") << QStringList{"--uninstall"};
    QTest::newRow("both") << QStringList{"--uninstall", "--install"};
}

void tst_AppStartup::installArgumentsQuitAtOnce()
{
    QFETCH(QStringList, arguments);
    auto process = start(arguments);
    QVERIFY(process->waitForFinished(15000));
    QCOMPARE(process->exitCode(), 0);
    QVERIFY(pidFiles().isEmpty());
}

void tst_AppStartup::launcherEndsOnceTheApplicationRuns()
{
    QProcess launcher;
    launcher.setProcessEnvironment(m_environment);
    // The application it starts writes where the launcher does: not into a pipe nobody reads.
    launcher.setProcessChannelMode(QProcess::ForwardedChannels);
    launcher.start(launcherExecutable(), {});
    QVERIFY(launcher.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(pidFiles().size(), 1, 15000);
    const qint64 application = pidFiles().constFirst().section(u'.', 3, 3).toLongLong();
    QVERIFY(application > 0);

    // The application's notice ends the launcher; the application runs on.
    const bool ended = QTest::qWaitFor([&] { return launcher.state() == QProcess::NotRunning; }, 15000);
    const bool applicationRuns = ::kill(pid_t(application), 0) == 0;
    ::kill(pid_t(application), SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(pidFiles().isEmpty(), 15000);
    // Gone from the bus too, before another test takes the application's name.
    QTRY_VERIFY_WITH_TIMEOUT(!QDBusConnection::sessionBus().interface()->isServiceRegistered(
                                 QString::fromLatin1(AppDelegate::bundleIdentifier)).value(), 15000);
    QVERIFY(ended);
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);
    QVERIFY(applicationRuns);
}

void tst_AppStartup::runningCopyAnswersASecondStart_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("signed out: the login window") << false;
    QTest::newRow("signed in: the drive or the browser") << true;
}

void tst_AppStartup::runningCopyAnswersASecondStart()
{
    QFETCH(bool, signedIn);
    // This process is the running copy.
    Session::resetForTesting();
    AppDelegate delegate({QStringLiteral("Brackenhold")});
    QCOMPARE(delegate.applicationDidFinishLaunching(), AppDelegate::Launch::running);
    auto login = std::make_shared<RecordingLoginHost::State>();
    StatusBarController controller(
        [login](StatusBarController&) { return std::make_unique<RecordingLoginHost>(login); },
        QStringLiteral("com.brackenhold.FileProvider.t") + QString::number(QCoreApplication::applicationPid()));
    delegate.setStatusBarController(&controller);
    login->visible = false;
    login->calls.clear();
    if (signedIn)
        Session::setToken(QStringLiteral("a token"));

    // The event loop runs meanwhile: the notice is taken up while its sender is still there.
    auto second = start();
    QTRY_COMPARE_WITH_TIMEOUT(second->state(), QProcess::NotRunning, 15000);
    QCOMPARE(second->exitCode(), 0);
    if (signedIn) {
        QTRY_VERIFY_WITH_TIMEOUT(controller.dlpController(), 15000);
        QVERIFY(controller.dlpController()->isVisible());
        QVERIFY(login->calls.isEmpty());
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(login->calls, QStringList{"showWindow"}, 15000);
        QVERIFY(!controller.dlpController());
    }

    delegate.applicationShouldTerminate();
    Session::resetForTesting();
    QDBusConnection::sessionBus().unregisterService(QString::fromLatin1(AppDelegate::bundleIdentifier));
}

QTEST_MAIN(tst_AppStartup)
#include "tst_AppStartup.moc"
