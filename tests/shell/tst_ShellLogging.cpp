// The application's log lines, the rotating log file and the logging switches.
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "platform/core/SettingsStore.h"
#include "shell/AppLogging.h"
#include "shell/LogDestinations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <thread>

namespace {

// Checks how log lines are formatted, how the log file rotates by size, and what the switches for
// file and detailed logging do. The rotation tests build their destination directly in temporary
// folders. The switch test goes through the AppLogging singleton and the settings store, whose
// folders initTestCase() moves into m_home first. What reached the disk is read back as bytes, and
// a file that can't be opened reads as empty. The switch test depends on its own order, because
// level, settings and file carry over from step to step.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void logSomething(const QString& text)
{
    BKH_LOG_ERROR(text);
}

} // namespace

class tst_ShellLogging : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lineFormat();
    void rotationKeepsFourArchives();
    void existingFileGetsMarkerAndOldFileRotates();
    void fileLoggingSwitch();

private:
    QTemporaryDir m_home;
};

void tst_ShellLogging::initTestCase()
{
    // Qt Test runs this slot before the others, so paths taken from the XDG variables lead into
    // m_home and not into the home folder of whoever runs the tests.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath("config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath("data")));
}

void tst_ShellLogging::lineFormat()
{
    platform::LogRecord record;
    record.level = platform::LogLevel::Error;
    record.message = QStringLiteral("Unable to remove all domains");
    record.function = QStringLiteral("removeFileProvider()");
    record.file = QStringLiteral("StatusBarSession.cpp");
    record.line = 42;
    record.time = QDateTime(QDate(2024, 3, 1), QTime(9, 15, 2, 7));
    QCOMPARE(formatAppLogLine(record), QStringLiteral("2024-03-01 09:15:02.007 [Error] [main] [StatusBarSession.cpp:42] "
                                                      "removeFileProvider() > Unable to remove all domains"));

    // Another thread is named by its own name.
    QString fromWorker;
    std::thread worker([&] {
        // Linux allows thread names of at most 15 characters and refuses longer ones; this one has
        // 10. The record is the same as above, so the name in the line must come from the thread
        // that formats it.
        pthread_setname_np(pthread_self(), "bkh.worker");
        fromWorker = formatAppLogLine(record);
    });
    worker.join();
    QVERIFY2(fromWorker.contains(QStringLiteral(" [Error] [bkh.worker] [StatusBarSession.cpp:42] ")), qPrintable(fromWorker));
}

void tst_ShellLogging::rotationKeepsFourArchives()
{
    QTemporaryDir folder;
    const QString path = folder.filePath("bkh.log");
    // Someone else's file in the same folder stays.
    QFile other(folder.filePath("bkh_notes.log"));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.close();
    {
        RotatingFileLogDestination destination(path, 200, 86400, 4);
        destination.setLevel(platform::LogLevel::Verbose);
        platform::LogRecord record;
        record.level = platform::LogLevel::Info;
        record.message = QString(60, u'x');
        // The message alone is 60 bytes, so a file passes 200 after four records at the latest. 24
        // records therefore force at least five rotations, one more than the four archives that
        // may stay.
        for (int i = 0; i < 24; ++i)
            destination.write(record, QString());
        QCOMPARE(destination.archives().size(), 4);
        for (const QString& archive : destination.archives()) {
            // Names go down to the second, as in bkh_2024-03-01_091502.log. This loop can rotate
            // several times within one second, which the optional number at the end allows for.
            QVERIFY2(QRegularExpression(QStringLiteral("/bkh_\\d{4}-\\d\\d-\\d\\d_\\d{6}(-\\d+)?\\.log$"))
                         .match(archive).hasMatch(), qPrintable(archive));
            QVERIFY(QFileInfo(archive).size() >= 200);
        }
    }
    QVERIFY(QFileInfo::exists(folder.filePath("bkh_notes.log")));
    QVERIFY(QFileInfo(path).size() < 200 + 200);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask drops the file type bits of st_mode; 0600 lets only the owner read and write the
    // log.
    QCOMPARE(info.st_mode & 0777, 0600u);
}

void tst_ShellLogging::existingFileGetsMarkerAndOldFileRotates()
{
    QTemporaryDir folder;
    const QString path = folder.filePath("bkh.log");
    QFile existing(path);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("earlier run\n");
    existing.close();
    {
        RotatingFileLogDestination destination(path);
        platform::LogRecord record;
        record.level = platform::LogLevel::Error;
        record.message = QStringLiteral("after");
        destination.write(record, QString());
    }
    const QList<QByteArray> lines = readAll(path).split('\n');
    QCOMPARE(lines.value(0), QByteArray("earlier run"));
    QCOMPARE(lines.value(1), QByteArray("-- Relauched App --"));
    QVERIFY(lines.value(2).endsWith("> after"));

    // A file that already passed the size limit is archived before anything is written.
    {
        // The file holds at least the 12 bytes of the earlier run, over the limit of 10, so
        // constructing the destination has to rotate it without any write().
        RotatingFileLogDestination destination(path, 10, 86400, 4);
        QCOMPARE(destination.archives().size(), 1);
    }
    QVERIFY(readAll(path).isEmpty());
}

void tst_ShellLogging::fileLoggingSwitch()
{
    auto& logging = AppLogging::instance();
    logging.setupLogging();
    const QString path = logFileURL()->toLocalFile();
    QVERIFY(!logging.fileDestination());
    QVERIFY(!QFileInfo::exists(path));
    // Default: errors only.
    QCOMPARE(platform::Logger::instance().minimumLevel(), platform::LogLevel::Error);

    logging.setFileLogging(true);
    QVERIFY(logging.fileDestination());
    logSomething(QStringLiteral("first line"));
    BKH_LOG_INFO(QStringLiteral("not at error level"));
    // Read back straight after the call, so a line must not linger in a buffer of the destination.
    QVERIFY(readAll(path).contains("> first line"));
    QVERIFY(!readAll(path).contains("not at error level"));

    // Detailed logging lowers the file's level too, without reopening it.
    logging.setDetailedLogging(true);
    BKH_LOG_INFO(QStringLiteral("detail"));
    QVERIFY(readAll(path).contains("> detail"));
    // The file was new when logging was switched on, so a marker here would mean that it had been
    // opened a second time.
    QCOMPARE(readAll(path).count("-- Relauched App --"), 0);

    // Off means off: nothing more reaches the file.
    logging.setFileLogging(false);
    QVERIFY(!logging.fileDestination());
    logSomething(QStringLiteral("after switching off"));
    QVERIFY(!readAll(path).contains("after switching off"));
    QCOMPARE(platform::SettingsStore::standard().boolean(QStringLiteral("enableFileLogging")), std::optional<bool>(false));

    // On again: appended after a marker, nothing lost.
    logging.setFileLogging(true);
    logSomething(QStringLiteral("second run"));
    const QByteArray text = readAll(path);
    QVERIFY(text.contains("> first line"));
    QVERIFY(text.indexOf("-- Relauched App --") < text.indexOf("> second run"));
    QCOMPARE(platform::Logger::instance().minimumLevel(), platform::LogLevel::Verbose);
    // Level and settings belong to the whole process, so both switches are put back.
    logging.setDetailedLogging(false);
    QCOMPARE(platform::Logger::instance().minimumLevel(), platform::LogLevel::Error);
    logging.setFileLogging(false);
}

QTEST_GUILESS_MAIN(tst_ShellLogging)
#include "tst_ShellLogging.moc"
