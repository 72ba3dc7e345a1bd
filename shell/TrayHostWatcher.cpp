/*
 * Compares Qt's present answer about the tray with the last one and emits a signal only on a
 * change. The bus watcher and the timer both lead to the same check, so whichever comes second
 * finds nothing new.
 */
#include "shell/TrayHostWatcher.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QSystemTrayIcon>

TrayHostWatcher::TrayHostWatcher(QObject* parent)
    : QObject(parent)
    , m_available(QSystemTrayIcon::isSystemTrayAvailable())
{
    m_busWatch = new QDBusServiceWatcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QDBusConnection::sessionBus(),
                                         QDBusServiceWatcher::WatchForOwnerChange, this);
    // The host registers with the watcher a moment after the name appears; the poll sees that.
    connect(m_busWatch, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayHostWatcher::check);
    startTimer(2000);
}

void TrayHostWatcher::timerEvent(QTimerEvent*)
{
    check();
}

void TrayHostWatcher::check()
{
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == m_available)
        return;
    // Stored before the signal, so a slot that asks trayAvailable gets the new state.
    m_available = available;
    if (available)
        emit trayHostAppeared();
    else
        emit trayHostVanished();
}
