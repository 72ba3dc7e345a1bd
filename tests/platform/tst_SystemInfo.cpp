#include "platform/core/Clock.h"
#include "platform/core/SystemInfo.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

struct FolderInfo {
    bool exists = false;
    mode_t mode = 0;
    uid_t owner = 0;
};

FolderInfo folderInfo(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return {};
    return {true, info.st_mode & 0777, info.st_uid};
}

} // namespace

class tst_SystemInfo : public QObject {
    Q_OBJECT

private slots:
    void osVersionIsKernelMajorAndMinor();
    void appVersionHasFourParts();
    void fixedFolders();
    void platformUUIDIsDerivedNotRaw();
    void privateTemporaryDirectory();
    void temporaryDirectoryWithoutRuntimeFolder();
    void clockCanBeReplaced();
};

void tst_SystemInfo::osVersionIsKernelMajorAndMinor()
{
    const QString version = platform::osVersionString();
    QVERIFY2(QRegularExpression(QStringLiteral("^Linux\\d+\\.\\d+$")).match(version).hasMatch(),
             qPrintable(version));
    struct utsname name {};
    QCOMPARE(::uname(&name), 0);
    const QString release = QString::fromLatin1(name.release);
    QVERIFY2(release.startsWith(version.mid(5) + u'.') || release.startsWith(version.mid(5) + u'-')
                 || release == version.mid(5),
             qPrintable(release));
}

void tst_SystemInfo::appVersionHasFourParts()
{
    const QString version = platform::appVersionString();
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$")).match(version).hasMatch(),
             qPrintable(version));
}

void tst_SystemInfo::fixedFolders()
{
    const QString home = qEnvironmentVariable("HOME");
    QCOMPARE(platform::homeDirectory(), home);
    QCOMPARE(platform::cloudStorageMountPath(),
             home + QStringLiteral("/CloudStorage/Brackenhold-BrackenholdFileProvider"));
    QVERIFY(platform::applicationSupportDirectory().startsWith(home + u'/')
            || !qEnvironmentVariableIsEmpty("XDG_DATA_HOME"));
}

void tst_SystemInfo::platformUUIDIsDerivedNotRaw()
{
    QFile machineIdFile(QStringLiteral("/etc/machine-id"));
    const auto bytes = platform::platformUUIDBytes();
    if (!machineIdFile.open(QIODevice::ReadOnly)) {
        QVERIFY(!bytes);
        return;
    }
    const QByteArray machineId = machineIdFile.readAll().trimmed();
    QVERIFY(bytes);
    QCOMPARE(bytes->size(), 16);
    QCOMPARE(platform::platformUUIDBytes(), bytes);
    QVERIFY(*bytes != QByteArray::fromHex(machineId).left(16));
    QVERIFY(!machineId.contains(bytes->toHex()));
}

void tst_SystemInfo::privateTemporaryDirectory()
{
    const QString dir = platform::privateTemporaryDirectory();
    QVERIFY(!dir.isEmpty());
    QCOMPARE(platform::privateTemporaryDirectory(), dir);
    const FolderInfo info = folderInfo(dir);
    QVERIFY(info.exists);
    QCOMPARE(info.mode, mode_t(0700));
    QCOMPARE(info.owner, ::geteuid());
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && folderInfo(runtime).mode == 0700)
        QCOMPARE(dir, runtime + QStringLiteral("/brackenhold"));
}

void tst_SystemInfo::temporaryDirectoryWithoutRuntimeFolder()
{
    // Each run gets a fresh, unguessable folder of its own.
    QStringList dirs;
    for (int run = 0; run < 2; ++run) {
        QProcess helper;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        helper.setProcessEnvironment(env);
        helper.start(QStringLiteral(BKH_PLATFORM_TEST_HELPER), {"temporary-directory"});
        QVERIFY(helper.waitForFinished(60000));
        QCOMPARE(helper.exitCode(), 0);
        const QString dir = QString::fromLocal8Bit(helper.readAllStandardOutput()).trimmed();
        const FolderInfo info = folderInfo(dir);
        QVERIFY2(info.exists, qPrintable(dir));
        QCOMPARE(info.mode, mode_t(0700));
        QVERIFY2(QRegularExpression(QStringLiteral("/brackenhold-[A-Za-z0-9]{6}$")).match(dir).hasMatch(),
                 qPrintable(dir));
        dirs << dir;
        QVERIFY(::rmdir(QFile::encodeName(dir).constData()) == 0);
    }
    QVERIFY(dirs[0] != dirs[1]);
}

void tst_SystemInfo::clockCanBeReplaced()
{
    const double real = platform::secondsSinceReferenceDate();
    const double expected = QDateTime::currentMSecsSinceEpoch() / 1000.0 - 978307200.0;
    QVERIFY(qAbs(real - expected) < 60.0);

    double now = 1000.0;
    platform::setClockForTesting([&] { return now; });
    QCOMPARE(platform::secondsSinceReferenceDate(), 1000.0);
    now = 1020.5;
    QCOMPARE(platform::secondsSinceReferenceDate(), 1020.5);
    platform::setClockForTesting({});
    QVERIFY(qAbs(platform::secondsSinceReferenceDate() - expected) < 60.0);
}

QTEST_GUILESS_MAIN(tst_SystemInfo)
#include "tst_SystemInfo.moc"
