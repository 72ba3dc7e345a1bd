#pragma once

#include <QObject>

class QDBusServiceWatcher;

/// Tells when a tray host appears or goes away, which Qt tells nobody. A StatusNotifier host is
/// seen at once through its watcher's bus name; a host of the older X11 kind has no bus name and
/// is seen by asking every two seconds.
class TrayHostWatcher : public QObject
{
    Q_OBJECT
public:
    explicit TrayHostWatcher(QObject* parent = nullptr);

    /// A tray host runs, as last seen.
    bool trayAvailable() const { return m_available; }

signals:
    void trayHostAppeared();
    void trayHostVanished();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void check();

    QDBusServiceWatcher* m_busWatch = nullptr;
    bool m_available = false;
};
