#pragma once

#include <QString>
#include <QStringList>

namespace platform {

/// The launcher's bundle identifier; it names the autostart entry.
inline constexpr const char* launcherBundleIdentifier = "com.brackenhold.BKHLauncher";

/// The autostart entry that starts the launcher at log-in:
/// "$XDG_CONFIG_HOME/autostart/com.brackenhold.BKHLauncher.desktop".
QString loginItemPath();

/// Writes (whole, through a part file) or removes the autostart entry. False, with a line in the
/// system log, when that fails.
bool setLoginItemEnabled(bool enabled);

/// At start: a set legacy flag "launchAtLogin" switches the entry off, and is cleared once that
/// worked.
void disableLegacyLoginItem();

/// True when `arguments` hold "--uninstall"; the entry is then switched off when the legacy
/// flag is set (the flag itself stays).
bool handleUninstallArgument(const QStringList& arguments);

} // namespace platform
