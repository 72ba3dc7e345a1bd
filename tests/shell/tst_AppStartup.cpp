// The Brackenhold executable itself: one copy per user, its pid file, a second copy that touches
// nothing of the first, the install arguments, a clean quit on SIGTERM.
#include "shell/AppDelegate.h"
#include "platform/core/SettingsStore.h"
#include "shell/SharedFileList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

QString executable()
{
    return qEnvironmentVariable("BKH_BUILD_DIR") + QStringLiteral("/shell/Brackenhold");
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
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(logPath), 15000);
    const QByteArray log = readAll(logPath);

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

QTEST_GUILESS_MAIN(tst_AppStartup)
#include "tst_AppStartup.moc"
