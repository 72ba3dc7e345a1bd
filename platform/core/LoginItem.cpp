#include "platform/core/LoginItem.h"

#include "platform/core/OwnExecutables.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <syslog.h>

namespace platform {

namespace {

const QString launchAtLoginKey = QStringLiteral("launchAtLogin");

void logToSystem(const char* message)
{
    syslog(LOG_NOTICE, "%s", message);
}

void logFailure(bool enabling)
{
    logToSystem(enabling ? "Enabling the login item was not successfull" : "Disabling the login item was not successfull");
}

QString launcherPath()
{
    return OwnExecutables::find(QStringLiteral("BKHLauncher"));
}

// Exec= takes its argument quoted, with backslash, quote, dollar and backquote escaped.
QString quotedExec(const QString& path)
{
    QString escaped;
    for (const QChar c : path) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char('$') || c == QLatin1Char('`'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace

QString loginItemPath()
{
    return QDir(configHomeDirectory()).filePath(QStringLiteral("autostart/") + QLatin1String(launcherBundleIdentifier)
                                                + QStringLiteral(".desktop"));
}

bool setLoginItemEnabled(bool enabled)
{
    const QString path = loginItemPath();
    bool ok = false;
    const QString launcher = enabled ? launcherPath() : QString();
    if (enabled && launcher.isEmpty()) {
        // Without an installed launcher an entry would start nothing at log-in.
        ok = false;
    } else if (enabled) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Brackenhold\nExec=")
                + quotedExec(launcher) + QStringLiteral("\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n");
            file.write(entry.toUtf8());
            ok = file.commit();
        }
    } else {
        ok = !QFile::exists(path) || QFile::remove(path);
    }
    if (!ok)
        logFailure(enabled);
    return ok;
}

void disableLegacyLoginItem()
{
    SettingsStore defaults = SettingsStore::standard();
    if (!defaults.boolean(launchAtLoginKey).value_or(false))
        return;
    if (setLoginItemEnabled(false))
        defaults.set(launchAtLoginKey, false);
}

bool handleUninstallArgument(const QStringList& arguments)
{
    if (!arguments.contains(QStringLiteral("--uninstall")))
        return false;
    if (SettingsStore::standard().boolean(launchAtLoginKey).value_or(false))
        setLoginItemEnabled(false);
    return true;
}

} // namespace platform
