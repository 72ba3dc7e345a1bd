#include "launcher/AppDelegate.h"
#include "platform/core/Notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString appName = QStringLiteral("com.brackenhold.mac");
const QString launcherName = QStringLiteral("com.brackenhold.BKHLauncher");

// An installed layout of our programs: the launcher in libexec and, unless left out, the stand-in
// application as bin/Brackenhold; the stand-in again as libexec/BKHFileProvider, one of ours
// that does not hold the application's name.
struct Stage {
    QTemporaryDir dir;
    QProcess launcher;

    QString app() const { return dir.filePath(QStringLiteral("bin/Brackenhold")); }
    QString launcherPath() const { return dir.filePath(QStringLiteral("libexec/BKHLauncher")); }
    QString otherOfOurs() const { return dir.filePath(QStringLiteral("libexec/BKHFileProvider")); }

    bool install(bool withApp)
    {
        return dir.isValid() && QDir(dir.path()).mkpath(QStringLiteral("bin"))
               && QDir(dir.path()).mkpath(QStringLiteral("libexec"))
               && QFile::copy(QStringLiteral(BKH_LAUNCHER_EXE), launcherPath())
               && QFile::copy(QStringLiteral(BKH_FAKE_APP_EXE), otherOfOurs())
               && (!withApp || QFile::copy(QStringLiteral(BKH_FAKE_APP_EXE), app()));
    }

    QString marker() const { return dir.filePath(QStringLiteral("marker")); }

    QStringList notes() const
    {
        QFile file(marker());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                              : QStringList();
    }

    void start(const QString& notices, const QString& program = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BKH_FAKE_APP_MARKER"), marker());
        env.insert(QStringLiteral("BKH_FAKE_APP_NOTICES"), notices);
        launcher.setProcessEnvironment(env);
        launcher.start(program.isEmpty() ? launcherPath() : program, {});
    }

    ~Stage()
    {
        if (launcher.state() != QProcess::NotRunning) {
            launcher.kill();
            launcher.waitForFinished(5000);
        }
        stopApp();
    }

    // The stand-in application outlives the launcher; end it through the name it holds.
    static void stopApp()
    {
        QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        const QDBusReply<uint> pid = bus->servicePid(appName);
        if (pid.isValid() && pid.value() != uint(QCoreApplication::applicationPid()))
            QProcess::execute(QStringLiteral("kill"), {QString::number(pid.value())});
        (void)QTest::qWaitFor([bus] { return !bus->isServiceRegistered(appName).value(); }, 5000);
    }
};

bool nameHeld(const QString& name)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

} // namespace

class TestLauncher : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void startsTheApplicationAndQuitsOnItsNotice();
    void quitsAtOnceWhenTheApplicationRuns();
    void ignoresOtherQuitNotices_data();
    void ignoresOtherQuitNotices();
    void obeysOnlyTheInstalledApplication();
    void keepsRunningWhenTheApplicationCannotStart();
    void theAutostartEntryStartsIt();
};

void TestLauncher::initTestCase()
{
    if (!QDBusConnection::sessionBus().isConnected())
        QSKIP("no session bus");
    QVERIFY(!nameHeld(appName));
}

void TestLauncher::startsTheApplicationAndQuitsOnItsNotice()
{
    Stage stage;
    QVERIFY(stage.install(true));
    stage.start(appName);
    QVERIFY(QTest::qWaitFor([&] { return stage.notes().contains(QStringLiteral("started")); }, 15000));
    QVERIFY(stage.launcher.waitForFinished(15000));
    QCOMPARE(stage.launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(stage.launcher.exitCode(), 0);
    QVERIFY(!nameHeld(launcherName));
    QVERIFY(nameHeld(appName));
}

void TestLauncher::quitsAtOnceWhenTheApplicationRuns()
{
    QVERIFY(QDBusConnection::sessionBus().registerService(appName));
    Stage stage;
    QVERIFY(stage.install(true));
    stage.start(appName);
    const bool quit = stage.launcher.waitForFinished(15000);
    QDBusConnection::sessionBus().unregisterService(appName);
    QVERIFY(quit);
    QCOMPARE(stage.launcher.exitCode(), 0);
    QTest::qWait(500);
    QVERIFY2(stage.notes().isEmpty(), "a second copy was started");
}

void TestLauncher::ignoresOtherQuitNotices_data()
{
    QTest::addColumn<QString>("fromApplication");
    QTest::addColumn<bool>("fromOtherOfOurs");
    QTest::newRow("no object") << QStringLiteral("-") << false;
    QTest::newRow("another object") << QStringLiteral("com.brackenhold.BKHLauncher") << false;
    QTest::newRow("object in other letter case") << QStringLiteral("com.brackenhold.MAC") << false;
    QTest::newRow("our program that does not hold the application's name") << QString() << true;
}

void TestLauncher::ignoresOtherQuitNotices()
{
    QFETCH(QString, fromApplication);
    QFETCH(bool, fromOtherOfOurs);
    Stage stage;
    QVERIFY(stage.install(true));
    stage.start(fromApplication);
    QVERIFY(QTest::qWaitFor([&] { return stage.notes().contains(QStringLiteral("posted")); }, 15000));
    if (fromOtherOfOurs) {
        QProcess other;
        other.setProcessEnvironment(stage.launcher.processEnvironment());
        other.start(stage.otherOfOurs(), {QStringLiteral("--post-only")});
        QVERIFY(other.waitForFinished(15000));
        QCOMPARE(other.exitCode(), 0);
    }
    QVERIFY(!stage.launcher.waitForFinished(2000));
    QVERIFY(nameHeld(launcherName));
}

// The application is ours by where it lies: the same program outside the install, holding the
// application's name, cannot end the launcher; the installed one can.
void TestLauncher::obeysOnlyTheInstalledApplication()
{
    Stage stage;
    QVERIFY(stage.install(false));
    stage.start(appName);
    QVERIFY(QTest::qWaitFor([] { return nameHeld(launcherName); }, 15000));

    QProcess outsider;
    outsider.setProcessEnvironment(stage.launcher.processEnvironment());
    outsider.start(QStringLiteral(BKH_FAKE_APP_EXE), {});
    QVERIFY(QTest::qWaitFor([&] { return stage.notes().contains(QStringLiteral("posted")); }, 15000));
    QVERIFY(!stage.launcher.waitForFinished(2000));
    outsider.kill();
    QVERIFY(outsider.waitForFinished(5000));
    QVERIFY(QTest::qWaitFor([] { return !nameHeld(appName); }, 5000));

    QVERIFY(QFile::copy(QStringLiteral(BKH_FAKE_APP_EXE), stage.app()));
    QProcess installed;
    installed.setProcessEnvironment(stage.launcher.processEnvironment());
    installed.start(stage.app(), {});
    QVERIFY(stage.launcher.waitForFinished(15000));
    QCOMPARE(stage.launcher.exitCode(), 0);
    installed.kill();
    QVERIFY(installed.waitForFinished(5000));
}

void TestLauncher::keepsRunningWhenTheApplicationCannotStart()
{
    Stage stage;
    QVERIFY(stage.install(false));
    stage.start(QString());
    QVERIFY(QTest::qWaitFor([] { return nameHeld(launcherName); }, 15000));
    QVERIFY(!stage.launcher.waitForFinished(1000));
}

// The entry the application's login-item switch writes, run as the session would run it.
void TestLauncher::theAutostartEntryStartsIt()
{
    Stage stage;
    QVERIFY(stage.install(true));
    QTemporaryDir config;
    QProcess writer;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    writer.setProcessEnvironment(env);
    writer.start(stage.app(), {QStringLiteral("--write-login-item")});
    QVERIFY(writer.waitForFinished(15000));
    QCOMPARE(writer.exitCode(), 0);

    QFile entry(config.filePath(QStringLiteral("autostart/com.brackenhold.BKHLauncher.desktop")));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    QString exec;
    for (const QString& line : QString::fromUtf8(entry.readAll()).split(u'\n')) {
        if (line.startsWith(QStringLiteral("Exec=")))
            exec = line.mid(5);
    }
    // One quoted argument with \\, \", \$ and \` escaped.
    QVERIFY2(exec.size() > 2 && exec.startsWith(u'"') && exec.endsWith(u'"'), qPrintable(exec));
    QString program;
    for (qsizetype i = 1; i + 1 < exec.size(); ++i) {
        if (exec[i] == u'\\')
            ++i;
        program += exec[i];
    }
    QCOMPARE(program, stage.launcherPath());

    stage.start(appName, program);
    QVERIFY(QTest::qWaitFor([&] { return stage.notes().contains(QStringLiteral("started")); }, 15000));
    QVERIFY(stage.launcher.waitForFinished(15000));
    QCOMPARE(stage.launcher.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestLauncher)
#include "tst_Launcher.moc"
