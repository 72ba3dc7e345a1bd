#include "shell/TrayHostWatcher.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QSystemTrayIcon>
#include <QTimer>

TrayHostWatcher::TrayHostWatcher(QObject* parent)
    : QObject(parent)
    , m_available(QSystemTrayIcon::isSystemTrayAvailable())
{
    m_busWatch = new QDBusServiceWatcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QDBusConnection::sessionBus(),
                                         QDBusServiceWatcher::WatchForOwnerChange, this);
    // The host registers with the watcher a moment after the name appears; the poll sees that.
    connect(m_busWatch, &QDBusServiceWatcher::serviceOwnerChanged, this, &TrayHostWatcher::check);
    m_poll = new QTimer(this);
    m_poll->setInterval(2000);
    connect(m_poll, &QTimer::timeout, this, &TrayHostWatcher::check);
    m_poll->start();
}

void TrayHostWatcher::check()
{
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    if (available == m_available)
        return;
    m_available = available;
    if (available)
        emit trayHostAppeared();
    else
        emit trayHostVanished();
}
