/*
 * Asks the desktop's file manager over D-Bus to show a path, and opens the containing folder
 * through Workspace when there is no bus or the call fails.
 */
#include "shell/FileManager.h"

#include "platform/core/Log.h"
#include "platform/core/Workspace.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QUrl>

void FileManager::reveal(const QString& path, std::function<void(bool shown)> done)
{
    const QFileInfo info(path);
    // For a file "/d/a.txt" this is "/d". A path that does not exist is not a directory either, so
    // its parent is used.
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    auto openFolder = [folder, done] {
        platform::Workspace::shared()->openUrl(QUrl::fromLocalFile(folder), [done](bool opened) {
            if (done)
                done(opened);
        });
    };
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"),
        info.isDir() ? QStringLiteral("ShowFolders") : QStringLiteral("ShowItems"));
    // The interface takes URIs, so a space has to travel as %20. The empty string is the startup
    // id.
    call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString(QUrl::FullyEncoded)} << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return openFolder();
    // The watcher has no parent, so its handler must delete it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [watcher, folder, openFolder, done] {
        watcher->deleteLater();
        if (!watcher->isError()) {
            if (done)
                done(true);
            return;
        }
        BKH_LOG_INFO(QStringLiteral("no file manager on the bus; opening ") + folder);
        openFolder();
    });
}
