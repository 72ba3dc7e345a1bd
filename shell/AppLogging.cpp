/*
 * Keeps the logger's destinations and levels in step with two stored settings. The setters store a
 * value first and then apply it by reading the settings back, so the store is the one source of
 * truth. A destination pointer is null while that destination is not attached, and the set-up uses
 * this to add each one once, which makes setupLogging() repeatable.
 */
#include "shell/AppLogging.h"

#include "common/Utilities.h"
#include "platform/core/SettingsStore.h"
#include "shell/LogDestinations.h"

#include <QCoreApplication>

#include <unistd.h>

namespace {

const QString fileLoggingKey = QStringLiteral("enableFileLogging");
const QString detailedLoggingKey = QStringLiteral("enableDetailedLogging");

} // namespace

AppLogging& AppLogging::instance()
{
    static AppLogging logging;
    return logging;
}

bool AppLogging::fileLoggingEnabled()
{
    // A setting that was never stored counts as off.
    return platform::SettingsStore::standard().boolean(fileLoggingKey).value_or(false);
}

bool AppLogging::detailedLoggingEnabled()
{
    return platform::SettingsStore::standard().boolean(detailedLoggingKey).value_or(false);
}

void AppLogging::setupLogging()
{
    auto& logger = platform::Logger::instance();
    if (!m_console) {
        // Our console destination replaces the logger's plain one, so lines carry our format.
        logger.removeAllDestinations();
        m_console = std::make_shared<ConsoleLogDestination>();
        logger.addDestination(m_console);
        // setFileLogging() may have run before the first set-up; the removal above then dropped
        // its file destination, and attachFile() would not add it again because m_file is already
        // set.
        if (m_file)
            logger.addDestination(m_file);
    }
    if (!m_system) {
        m_system = std::make_shared<SystemLogDestination>();
        logger.addDestination(m_system);
    }
    // The file is attached before the level is set, so that the level reaches a new file
    // destination as well.
    attachFile(fileLoggingEnabled());
    setLogLevel(detailedLoggingEnabled() ? platform::LogLevel::Verbose : platform::LogLevel::Error);
}

void AppLogging::attachFile(bool attach)
{
    auto& logger = platform::Logger::instance();
    if (attach && !m_file) {
        // Without a location m_file stays null, so the next call tries again.
        const std::optional<QUrl> url = logFileURL();
        if (!url)
            return;
        m_file = std::make_shared<RotatingFileLogDestination>(url->toLocalFile());
        m_file->setLevel(logger.minimumLevel());
        logger.addDestination(m_file);
    } else if (!attach && m_file) {
        // Once removed, no write is in flight and none follows: off means off.
        logger.removeDestination(m_file);
        m_file.reset();
    }
}

void AppLogging::setLogLevel(platform::LogLevel level)
{
    platform::Logger::instance().setMinimumLevel(level);
    // Destinations may be missing here, for example when setFileLogging() runs before
    // setupLogging().
    if (m_console)
        m_console->setLevel(level);
    if (m_system)
        m_system->setLevel(level);
    if (m_file)
        m_file->setLevel(level);
}

void AppLogging::setFileLogging(bool enabled)
{
    platform::SettingsStore::standard().set(fileLoggingKey, enabled);
    attachFile(enabled);
    setLogLevel(detailedLoggingEnabled() ? platform::LogLevel::Verbose : platform::LogLevel::Error);
}

void AppLogging::setDetailedLogging(bool enabled)
{
    platform::SettingsStore::standard().set(detailedLoggingKey, enabled);
    // The full set-up is safe to repeat: existing destinations stay, and just the file's
    // attachment and the levels are brought up to date.
    setupLogging();
}

void AppLogging::writeApplicationDetails()
{
    const QString name = QCoreApplication::applicationName().isEmpty() ? QStringLiteral("Brackenhold")
                                                                      : QCoreApplication::applicationName();
    const QStringList lines = {
        name + QStringLiteral(" Version: ") + QStringLiteral(BKH_VERSION) + QStringLiteral(" Build: ")
            + QStringLiteral(BKH_BUILD_NUMBER) + QStringLiteral(" PID: ") + QString::number(::getpid()),
        QStringLiteral("Brackenhold logger 1.0 level: ")
            + appLogLevelName(platform::Logger::instance().minimumLevel()),
    };
    // These lines have level Info, while the minimum is Error unless detailed logging is on. They
    // are therefore formatted here and handed to each destination directly instead of going
    // through the logger.
    for (const QString& message : lines) {
        platform::LogRecord record;
        record.level = platform::LogLevel::Info;
        record.message = message;
        record.function = QStringLiteral("writeApplicationDetails()");
        record.file = QStringLiteral("AppLogging.cpp");
        record.line = __LINE__;
        record.time = QDateTime::currentDateTime();
        const QString line = formatAppLogLine(record);
        // The cast to the common base lets one loop serve all three types; a null pointer stays
        // null, as m_file does while file logging is off.
        for (const std::shared_ptr<LevelledLogDestination> destination :
             {std::static_pointer_cast<LevelledLogDestination>(m_console),
              std::static_pointer_cast<LevelledLogDestination>(m_system),
              std::static_pointer_cast<LevelledLogDestination>(m_file)}) {
            if (destination)
                destination->writeLine(record, line);
        }
    }
}
