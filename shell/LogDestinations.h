#pragma once

#include "platform/core/Log.h"

#include <QDateTime>
#include <QFile>
#include <QString>

#include <atomic>

/// "2024-05-01 10:00:00.000 [Info] [main] [File.cpp:42] function > message"
QString formatAppLogLine(const platform::LogRecord& record);
/// "Verbose", "Debug", "Info", "Warning", "Error".
QString appLogLevelName(platform::LogLevel level);

/// A destination with a level of its own, writing lines in the application's format.
class LevelledLogDestination : public platform::LogDestination
{
public:
    void setLevel(platform::LogLevel level) { m_level.store(level); }
    platform::LogLevel level() const { return m_level.load(); }
    void write(const platform::LogRecord& record, const QString& line) override;
    /// Writes whatever the level (the application details).
    virtual void writeLine(const platform::LogRecord& record, const QString& line) = 0;

private:
    std::atomic<platform::LogLevel> m_level{platform::LogLevel::Error};
};

/// Standard output.
class ConsoleLogDestination : public LevelledLogDestination
{
public:
    void writeLine(const platform::LogRecord& record, const QString& line) override;
};

/// The journal, through syslog(3).
class SystemLogDestination : public LevelledLogDestination
{
public:
    SystemLogDestination();
    void writeLine(const platform::LogRecord& record, const QString& line) override;
};

/// The rotating log file: appended to (after the marker line when it existed), mode 0600,
/// moved aside as "bkh_yyyy-MM-dd_HHmmss.log" when it reaches `maxSize` bytes or `maxAge`
/// seconds, keeping the newest `archives` archives.
class RotatingFileLogDestination : public LevelledLogDestination
{
public:
    static constexpr qint64 defaultMaxSize = 104857600;
    static constexpr qint64 defaultMaxAge = 86400;
    static constexpr int defaultArchives = 4;
    static inline const QString appendMarker = QStringLiteral("-- Relauched App --");

    explicit RotatingFileLogDestination(const QString& path, qint64 maxSize = defaultMaxSize,
                                        qint64 maxAge = defaultMaxAge, int archives = defaultArchives);
    ~RotatingFileLogDestination() override;

    QString path() const { return m_path; }
    bool isOpen() const { return m_file.isOpen(); }
    void writeLine(const platform::LogRecord& record, const QString& line) override;

    /// The archives beside the log file, oldest first.
    QStringList archives() const;

private:
    void open();
    bool shouldRotate() const;
    void rotate();

    const QString m_path;
    const qint64 m_maxSize;
    const qint64 m_maxAge;
    const int m_archives;
    QFile m_file;
    QDateTime m_start;
};
