/*
 * Formats log records and writes them to the console, syslog or a rotating file.
 * LevelledLogDestination::write() drops records below the threshold and passes the finished line
 * to the subclass's writeLine(). The file destination checks size and age before each line,
 * renames a full file to a stamped archive, deletes the oldest archives beyond the limit and opens
 * a new file. Its own failures go to stderr, since the log may be what failed.
 */
#include "shell/LogDestinations.h"

#include "platform/core/MainThread.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

namespace {

QString threadLabel()
{
    if (platform::isMainThread())
        return QStringLiteral("main");
    char name[32] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0')
        return QString::fromUtf8(name);
    // A thread without a name is shown by its handle.
    return QString::asprintf("%p", reinterpret_cast<void*>(pthread_self()));
}

int syslogPriority(platform::LogLevel level)
{
    switch (level) {
    case platform::LogLevel::Verbose:
    case platform::LogLevel::Debug:
        return LOG_DEBUG;
    case platform::LogLevel::Info:
        return LOG_INFO;
    case platform::LogLevel::Warning:
        return LOG_WARNING;
    case platform::LogLevel::Error:
        return LOG_ERR;
    }
    return LOG_INFO;
}

const QRegularExpression& archivePattern()
{
    // Must match the names rotate() builds, or archives() would not find them and they would never
    // be deleted.
    static const QRegularExpression pattern(QStringLiteral("^bkh_\\d{4}-\\d\\d-\\d\\d_\\d{6}(-\\d+)?\\.log$"));
    return pattern;
}

} // namespace

QString appLogLevelName(platform::LogLevel level)
{
    switch (level) {
    case platform::LogLevel::Verbose:
        return QStringLiteral("Verbose");
    case platform::LogLevel::Debug:
        return QStringLiteral("Debug");
    case platform::LogLevel::Info:
        return QStringLiteral("Info");
    case platform::LogLevel::Warning:
        return QStringLiteral("Warning");
    case platform::LogLevel::Error:
        return QStringLiteral("Error");
    }
    return {};
}

QString formatAppLogLine(const platform::LogRecord& record)
{
    const QDateTime time = record.time.isValid() ? record.time : QDateTime::currentDateTime();
    // One arg() call fills all the places in a single pass, so a "%1" inside the message is left
    // as it is. threadLabel() names the thread that runs this function.
    return QStringLiteral("%1 [%2] [%3] [%4:%5] %6 > %7")
        .arg(time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), appLogLevelName(record.level),
             threadLabel(), record.file, QString::number(record.line), record.function, record.message);
}

void LevelledLogDestination::write(const platform::LogRecord& record, const QString&)
{
    // Records below the threshold are not even formatted.
    if (record.level >= m_level.load())
        writeLine(record, formatAppLogLine(record));
}

void ConsoleLogDestination::writeLine(const platform::LogRecord&, const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    // Standard output into a pipe or file is buffered in blocks; flushing makes each line appear
    // at once.
    std::fflush(stdout);
}

SystemLogDestination::SystemLogDestination()
{
    ::openlog("Brackenhold", LOG_PID, LOG_USER);
}

// The line is passed as an argument to "%s", so percent signs in a message are not read as format
// directives.
void SystemLogDestination::writeLine(const platform::LogRecord& record, const QString& line)
{
    ::syslog(syslogPriority(record.level), "%s", line.toUtf8().constData());
}

RotatingFileLogDestination::RotatingFileLogDestination(const QString& path, qint64 maxSize, qint64 maxAge,
                                                       int archives)
    : m_path(path)
    , m_maxSize(maxSize)
    , m_maxAge(maxAge)
    , m_archives(archives)
{
    open();
    // A file left by an earlier run may already be too large or too old.
    if (m_file.isOpen() && shouldRotate())
        rotate();
}

RotatingFileLogDestination::~RotatingFileLogDestination() = default;

void RotatingFileLogDestination::open()
{
    const QFileInfo info(m_path);
    QDir().mkpath(info.absolutePath());
    // Read before opening, because O_CREAT makes the file exist.
    const bool existed = info.exists();
    // Appending only, never truncating: another writer of the same file loses nothing.
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW also makes the open fail when the path is a symbolic link. m_file then stays
    // closed and writeLine() drops its lines.
    if (fd < 0) {
        std::fprintf(stderr, "Unable to open log file %s\n", QFile::encodeName(m_path).constData());
        return;
    }
    ::fchmod(fd, 0600);
    // On success m_file owns the descriptor and closes it; on failure it is still ours to close.
    if (!m_file.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return;
    }
    const QDateTime birth = QFileInfo(m_path).birthTime();
    // Counting from the file's birth lets its age span restarts. Where the file system gives no
    // birth time, the age starts now.
    m_start = existed && birth.isValid() ? birth : QDateTime::currentDateTime();
    if (existed) {
        m_file.write(appendMarker.toUtf8() + '\n');
        m_file.flush();
    }
}

bool RotatingFileLogDestination::shouldRotate() const
{
    if (m_file.size() >= m_maxSize)
        return true;
    // Zero or a negative age turns rotation by age off. The age is in seconds, so 86400 means one
    // day.
    if (m_maxAge <= 0)
        return false;
    return m_start.secsTo(QDateTime::currentDateTime()) >= m_maxAge;
}

void RotatingFileLogDestination::rotate()
{
    // open() cannot open m_file again while it is still open.
    m_file.close();
    const QFileInfo info(m_path);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("_yyyy-MM-dd_HHmmss"));
    QString archive = info.absolutePath() + QStringLiteral("/bkh") + stamp + QStringLiteral(".log");
    // Two rotations within one second must not overwrite an archive.
    for (int n = 1; QFileInfo::exists(archive); ++n)
        archive = info.absolutePath() + QStringLiteral("/bkh") + stamp + u'-' + QString::number(n) + QStringLiteral(".log");
    QFile::rename(m_path, archive);
    QStringList existing = archives();
    // With a limit of 3 and 5 archives found, the two oldest go. Each is taken off the list even
    // if its deletion fails, so the loop ends.
    while (existing.size() > m_archives) {
        const QString oldest = existing.takeFirst();
        QFile file(oldest);
        if (!file.remove()) {
            const QString line = QStringLiteral("Unable to delete old archived log file ") + oldest
                                 + QStringLiteral(": ") + file.errorString();
            std::fprintf(stderr, "%s\n", line.toUtf8().constData());
        }
    }
    open();
    // The age restarts with the rotation, whatever birth time open() found.
    m_start = QDateTime::currentDateTime();
}

QStringList RotatingFileLogDestination::archives() const
{
    const QFileInfo info(m_path);
    QFileInfoList entries = QDir(info.absolutePath()).entryInfoList(QDir::Files, QDir::Name);
    // Oldest first: by the stamp, then by the number that tells same-second archives apart.
    QList<std::pair<std::pair<QString, int>, QString>> found;
    for (const QFileInfo& entry : entries) {
        const QRegularExpressionMatch match = archivePattern().match(entry.fileName());
        // The first 21 characters are "bkh_", the 10-character date, "_" and six time digits. A
        // suffix "-2" gives 2 and none gives 0, so "-10" sorts after "-2", which sorting by name
        // would reverse.
        if (match.hasMatch())
            found.append({{entry.fileName().left(21), match.captured(1).mid(1).toInt()}, entry.absoluteFilePath()});
    }
    std::sort(found.begin(), found.end());
    QStringList result;
    for (const auto& item : found)
        result.append(item.second);
    return result;
}

void RotatingFileLogDestination::writeLine(const platform::LogRecord&, const QString& line)
{
    if (!m_file.isOpen())
        return;
    // Rotating first puts this line in the new file; a single line can still take the file past
    // the limit.
    if (shouldRotate())
        rotate();
    // Checked again, because rotate() may have failed to open the new file.
    if (!m_file.isOpen())
        return;
    m_file.write(line.toUtf8() + '\n');
    m_file.flush();
}
