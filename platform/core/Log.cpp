#include "platform/core/Log.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

// "void ServerAPI::readFile(const QString&)" -> "ServerAPI::readFile"
QString functionName(const char* prettyFunction)
{
    QString text = QString::fromUtf8(prettyFunction);
    // Skip a return type such as "std::optional<QString> " by finding the name's start
    // before the first parenthesis at top level of the signature.
    const qsizetype paren = text.indexOf(u'(');
    if (paren > 0)
        text.truncate(paren);
    int depth = 0;
    for (qsizetype i = text.size() - 1; i >= 0; --i) {
        const QChar c = text.at(i);
        if (c == u'>')
            ++depth;
        else if (c == u'<')
            --depth;
        else if (c == u' ' && depth == 0)
            return text.mid(i + 1);
    }
    return text;
}

QString fileName(const char* path)
{
    const QString text = QString::fromUtf8(path);
    return text.mid(text.lastIndexOf(u'/') + 1);
}

} // namespace

void StandardErrorLogDestination::write(const LogRecord&, const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void MemoryLogDestination::write(const LogRecord& record, const QString& line)
{
    std::lock_guard lock(m_mutex);
    m_lines.append(line);
    m_records.append(record);
}

QStringList MemoryLogDestination::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

QList<LogRecord> MemoryLogDestination::records() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

bool MemoryLogDestination::contains(const QString& text) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_lines.cbegin(), m_lines.cend(),
                       [&](const QString& line) { return line.contains(text); });
}

void MemoryLogDestination::clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
    m_records.clear();
}

Logger& Logger::instance()
{
    static Logger logger;
    return logger;
}

Logger::Logger()
{
    m_destinations.push_back(std::make_shared<StandardErrorLogDestination>());
}

void Logger::addDestination(std::shared_ptr<LogDestination> destination)
{
    if (!destination)
        return;
    std::lock_guard lock(m_mutex);
    if (std::find(m_destinations.begin(), m_destinations.end(), destination)
        == m_destinations.end())
        m_destinations.push_back(std::move(destination));
}

void Logger::removeDestination(const std::shared_ptr<LogDestination>& destination)
{
    std::lock_guard lock(m_mutex);
    std::erase(m_destinations, destination);
}

void Logger::removeAllDestinations()
{
    std::lock_guard lock(m_mutex);
    m_destinations.clear();
}

void Logger::log(LogLevel level, const QString& message, const char* prettyFunction,
                 const char* file, int line)
{
    if (!isEnabled(level))
        return;
    LogRecord record;
    record.level = level;
    record.message = message;
    record.function = functionName(prettyFunction);
    record.file = fileName(file);
    record.line = line;
    record.time = QDateTime::currentDateTime();
    const QString text = format(record);
    // Writing under the lock keeps lines whole and lets destinations assume one writer.
    std::lock_guard lock(m_mutex);
    for (const auto& destination : m_destinations)
        destination->write(record, text);
}

QString Logger::format(const LogRecord& record)
{
    return QStringLiteral("%1 [%2] %3 (%4:%5) %6")
        .arg(record.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")),
             levelName(record.level), record.function, record.file,
             QString::number(record.line), record.message);
}

QString Logger::levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Verbose:
        return QStringLiteral("VERBOSE");
    case LogLevel::Debug:
        return QStringLiteral("DEBUG");
    case LogLevel::Info:
        return QStringLiteral("INFO");
    case LogLevel::Warning:
        return QStringLiteral("WARNING");
    case LogLevel::Error:
        return QStringLiteral("ERROR");
    }
    return QString();
}

QString logSafeUrl(const QUrl& url)
{
    QString text = url.adjusted(QUrl::RemovePassword | QUrl::RemoveQuery | QUrl::RemoveFragment)
                       .toString(QUrl::FullyEncoded);
    if (url.hasQuery()) {
        QStringList items;
        for (const QString& item : url.query(QUrl::FullyEncoded).split(u'&', Qt::SkipEmptyParts))
            items.append(item.section(u'=', 0, 0) + QStringLiteral("=…"));
        text += u'?' + items.join(u'&');
    }
    // Sign-in answers may carry tokens in the fragment, too.
    if (url.hasFragment())
        text += QStringLiteral("#…");
    return text;
}

} // namespace platform
