#pragma once

#include <QStringList>

/// The launcher's login item: an XDG autostart entry for BKHLauncher.
namespace LoginItem {

/// "~/.config/autostart/com.brackenhold.BKHLauncher.desktop".
QString autostartEntryPath();
/// Writes or removes the entry; false when that failed.
bool setLauncherEnabled(bool enabled);

/// With "--uninstall": switches the login item off when the legacy flag "launchAtLogin" is set,
/// and answers true (the application then quits).
bool handleUninstallArgument(const QStringList& arguments);
/// When "launchAtLogin" is set: switches the login item off and clears the flag once that worked.
void disableLegacyLoginItem();

} // namespace LoginItem
