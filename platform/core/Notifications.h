#pragma once

#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

/// Observers by notice name, shared by both centres. Handlers run on the main thread,
/// in the order they were added; a handler removed while a notice is being delivered is
/// not called afterwards.
class NoticeObservers {
public:
    using Handler = std::function<void(const QString& object)>;

    int add(const QString& name, Handler handler);
    void remove(int token);
    /// Calls every handler for name; must run on the main thread.
    void deliver(const QString& name, const QString& object);

private:
    struct Entry {
        QString name;
        std::shared_ptr<Handler> handler;
    };
    std::mutex m_mutex;
    std::map<int, Entry> m_entries;
    int m_nextToken = 1;
};

/// The in-process notification centre. Notices are delivered on the main thread: at once
/// when posted there, else through the main event loop.
class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    void post(const QString& name, const QString& object = QString());
    /// Returns a token for removeObserver().
    int observe(const QString& name, NoticeObservers::Handler handler);
    void removeObserver(int token);

private:
    NotificationCenter() = default;
    NoticeObservers m_observers;
};

/// Notices between our processes, over one signal on the D-Bus session bus.
/// A received notice reaches observers only when it comes from one of our own
/// executables (OwnExecutables); anything else (dbus-send, other programs) is dropped.
/// Needs the application object; handlers run on the main thread.
class DistributedNotificationCenter : public QObject {
    Q_OBJECT
public:
    static DistributedNotificationCenter& instance();

    static constexpr const char* dbusPath = "/com/brackenhold/Notices";
    static constexpr const char* dbusInterface = "com.brackenhold.Notices";
    static constexpr const char* dbusMember = "Notice";

    /// Sends the notice to every process on the session bus, this one too.
    /// Returns false when the bus cannot be reached. Receivers check the sender while it
    /// is still connected, so a process quitting right after a post stays on the bus a
    /// moment longer when its event loop ends.
    bool post(const QString& name, const QString& object = QString());
    /// Returns a token for removeObserver(). The first observer connects to the bus.
    int observe(const QString& name, NoticeObservers::Handler handler);
    void removeObserver(int token);

    /// The unique bus name of the process whose notice the observers are handling right now;
    /// empty outside a delivery. Lets an observer accept a notice only from a given peer.
    QString deliveringSender() const { return m_deliveringSender; }

private slots:
    void onNotice(const QDBusMessage& message);

private:
    DistributedNotificationCenter();
    void ensureConnected();
    void lingerAfterPosts();
    void resolveSender(const QString& sender);
    void deliverPending(const QString& sender, bool trusted);
    void deliverFrom(const QString& sender, const QString& name, const QString& object);

    struct PendingNotice {
        QString name;
        QString object;
    };

    NoticeObservers m_observers;
    std::once_flag m_connectOnce;
    std::once_flag m_lingerOnce;
    bool m_connected = false;
    // Unique bus names are never reused, so a verdict per name stays true.
    QHash<QString, bool> m_senderVerdicts;
    QHash<QString, QList<PendingNotice>> m_pending;
    QString m_deliveringSender;
};

} // namespace platform
