/*
 * Switches the launcher's autostart entry by writing or deleting one desktop file in the user's
 * configuration folder: the entry is on while that file exists. The uninstall argument and the
 * legacy clean-up both go through this switch, and both touch it only when the stored legacy flag
 * is set.
 */
#include "shell/LoginItem.h"

#include "platform/core/SettingsStore.h"
#include "platform/core/SystemInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <syslog.h>

namespace {

const QString legacyFlag = QStringLiteral("launchAtLogin");

void console(const QString& text)
{
    ::syslog(LOG_NOTICE, "%s", text.toUtf8().constData());
}

} // namespace

namespace LoginItem {

QString autostartEntryPath()
{
    return platform::configHomeDirectory() + QStringLiteral("/autostart/com.brackenhold.BKHLauncher.desktop");
}

bool setLauncherEnabled(bool enabled)
{
    const QString path = autostartEntryPath();
    // An entry that is already gone counts as success, so switching off can be repeated.
    if (!enabled)
        return !QFileInfo::exists(path) || QFile::remove(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile puts the new text in place at commit(), so a failed write leaves an earlier entry
    // whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QString launcher = QCoreApplication::applicationDirPath() + QStringLiteral("/BKHLauncher");
    file.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Brackenhold\nExec=\"%1\"\n"
                              "X-GNOME-Autostart-enabled=true\n")
                   .arg(launcher)
                   .toUtf8());
    return file.commit();
}

bool handleUninstallArgument(const QStringList& arguments)
{
    if (!arguments.contains(QStringLiteral("--uninstall")))
        return false;
    if (platform::SettingsStore::standard().boolean(legacyFlag).value_or(false) && !setLauncherEnabled(false))
        console(QStringLiteral("Unable to switch the login item off"));
    return true;
}

void disableLegacyLoginItem()
{
    platform::SettingsStore store = platform::SettingsStore::standard();
    if (!store.boolean(legacyFlag).value_or(false))
        return;
    // The flag outlives a failed removal, so the next call tries again.
    if (setLauncherEnabled(false))
        store.set(legacyFlag, false);
    else
        console(QStringLiteral("Unable to switch the login item off"));
}

} // namespace LoginItem
