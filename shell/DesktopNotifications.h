#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;

/// Desktop notifications through org.freedesktop.Notifications on the session bus: what stands in
/// for the system's own reports of a drive's trouble with single files. Notices of one cause that
/// arrive together become one notification; each notification's action opens its folder. Where
/// no notification server runs nothing is shown (the callers' log lines stay).
class DesktopNotifications : public QObject
{
    Q_OBJECT
public:
    struct Notice {
        /// Notices with the same cause within the gathering time are shown as one.
        QString cause;
        /// What the notification's action opens.
        QString folder;
        QString summary;
        QString body;
        /// The summary of several ("%1 saves ..."), and this notice's line in their body.
        QString summaryForMany;
        QString line;
    };

    explicit DesktopNotifications(QObject* parent = nullptr);

    void post(const Notice& notice);
    /// How long notices of one cause are gathered before they show (1.5 s).
    void setGatheringTime(int milliseconds) { m_gatheringMs = milliseconds; }

private slots:
    void onActionInvoked(uint id, const QString& action);
    void onNotificationClosed(uint id, uint reason);

private:
    void show(const QString& cause);

    struct Gathered {
        QList<Notice> notices;
        QTimer* timer = nullptr;
    };
    QHash<QString, Gathered> m_gathered;
    // The folder each notification shown by us opens, by its id.
    QHash<uint, QString> m_folders;
    int m_gatheringMs = 1500;
};
