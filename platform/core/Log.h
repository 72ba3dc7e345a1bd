#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

enum class LogLevel { Verbose = 0, Debug, Info, Warning, Error };

/// One log call: the text and where it came from.
struct LogRecord {
    LogLevel level = LogLevel::Info;
    QString message;
    QString function; ///< "Class::method" of the caller
    QString file;     ///< file name without folders
    int line = 0;
    QDateTime time;
};

/// Where formatted lines go. write() may be called from any thread, one call at a time.
class LogDestination {
public:
    virtual ~LogDestination() = default;
    virtual void write(const LogRecord& record, const QString& line) = 0;
};

/// Writes each line to standard error; the logger's default destination.
class StandardErrorLogDestination : public LogDestination {
public:
    void write(const LogRecord& record, const QString& line) override;
};

/// Keeps every line in memory, for tests.
class MemoryLogDestination : public LogDestination {
public:
    void write(const LogRecord& record, const QString& line) override;
    QStringList lines() const;
    QList<LogRecord> records() const;
    /// True when some line contains text.
    bool contains(const QString& text) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
    QList<LogRecord> m_records;
};

/// The process-wide logger. Safe to use from any thread.
class Logger {
public:
    static Logger& instance();

    void addDestination(std::shared_ptr<LogDestination> destination);
    void removeDestination(const std::shared_ptr<LogDestination>& destination);
    /// Removes every destination, the standard error one too.
    void removeAllDestinations();

    void setMinimumLevel(LogLevel level) { m_minimumLevel.store(level); }
    LogLevel minimumLevel() const { return m_minimumLevel.load(); }
    bool isEnabled(LogLevel level) const { return level >= m_minimumLevel.load(); }

    /// Logs message; prettyFunction is the compiler's full function signature.
    void log(LogLevel level, const QString& message, const char* prettyFunction,
             const char* file, int line);

    /// "2024-05-01 10:00:00.000 [INFO] ServerAPI::readFile (ServerAPI.cpp:42) text"
    static QString format(const LogRecord& record);
    static QString levelName(LogLevel level);

private:
    Logger();

    std::atomic<LogLevel> m_minimumLevel{LogLevel::Info};
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<LogDestination>> m_destinations;
};

/// The address with every query value replaced by "…" and any password dropped, so
/// session tokens, one-time passwords and upload links never reach a log.
QString logSafeUrl(const QUrl& url);

} // namespace platform

#define BKH_LOG_AT(level, text)                                                           \
    do {                                                                                  \
        if (::platform::Logger::instance().isEnabled(level))                              \
            ::platform::Logger::instance().log(level, (text), __PRETTY_FUNCTION__,         \
                                               __FILE__, __LINE__);                       \
    } while (false)

#define BKH_LOG_VERBOSE(text) BKH_LOG_AT(::platform::LogLevel::Verbose, text)
#define BKH_LOG_DEBUG(text) BKH_LOG_AT(::platform::LogLevel::Debug, text)
#define BKH_LOG_INFO(text) BKH_LOG_AT(::platform::LogLevel::Info, text)
#define BKH_LOG_WARNING(text) BKH_LOG_AT(::platform::LogLevel::Warning, text)
#define BKH_LOG_ERROR(text) BKH_LOG_AT(::platform::LogLevel::Error, text)
