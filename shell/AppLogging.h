#pragma once

#include "platform/core/Log.h"

#include <memory>

class ConsoleLogDestination;
class SystemLogDestination;
class RotatingFileLogDestination;

/// The application's logger set-up: standard output, the journal, and the rotating "bkh.log"
/// while "enableFileLogging" is on; every destination at verbose with "enableDetailedLogging",
/// at error otherwise. Main thread only.
class AppLogging
{
public:
    static AppLogging& instance();

    /// Reads both settings and brings the destinations and levels in line with them.
    void setupLogging();
    /// Sets the level of the logger and of every destination.
    void setLogLevel(platform::LogLevel level);
    /// Stores "enableFileLogging" and attaches or detaches the one file destination.
    void setFileLogging(bool enabled);
    /// Stores "enableDetailedLogging" and applies its level.
    void setDetailedLogging(bool enabled);
    /// The version, build and process lines, written to every destination whatever the level.
    void writeApplicationDetails();

    static bool fileLoggingEnabled();
    static bool detailedLoggingEnabled();

    std::shared_ptr<RotatingFileLogDestination> fileDestination() const { return m_file; }

private:
    AppLogging() = default;
    void attachFile(bool attach);

    std::shared_ptr<ConsoleLogDestination> m_console;
    std::shared_ptr<SystemLogDestination> m_system;
    std::shared_ptr<RotatingFileLogDestination> m_file;
};
