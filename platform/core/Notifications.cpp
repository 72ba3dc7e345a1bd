#include "platform/core/Notifications.h"

#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/OwnExecutables.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QThread>
#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

namespace platform {

namespace {

std::atomic<qint64> lastPostTime{0};

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A bus daemon that does not answer within this time makes the sender untrusted.
constexpr int senderLookupTimeoutMs = 5000;
// How long a quitting process stays on the bus after its last post.
constexpr qint64 lingerAfterPostMs = 1000;
// Verdicts kept per unique bus name before the cache starts afresh.
constexpr int maxCachedVerdicts = 1024;

} // namespace

// ---------------------------------------------------------------------------------------
// NoticeObservers

int NoticeObservers::add(const QString& name, Handler handler)
{
    std::lock_guard lock(m_mutex);
    const int token = m_nextToken++;
    m_entries.emplace(token, Entry{name, std::make_shared<Handler>(std::move(handler))});
    return token;
}

void NoticeObservers::remove(int token)
{
    std::lock_guard lock(m_mutex);
    m_entries.erase(token);
}

void NoticeObservers::deliver(const QString& name, const QString& object)
{
    std::vector<std::pair<int, std::shared_ptr<Handler>>> matching;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [token, entry] : m_entries) {
            if (entry.name == name)
                matching.emplace_back(token, entry.handler);
        }
    }
    for (const auto& [token, handler] : matching) {
        {
            // An earlier handler may have removed this one.
            std::lock_guard lock(m_mutex);
            if (!m_entries.contains(token))
                continue;
        }
        if (*handler)
            (*handler)(object);
    }
}

// ---------------------------------------------------------------------------------------
// NotificationCenter

NotificationCenter& NotificationCenter::defaultCenter()
{
    // Never destroyed: notices posted to the main loop may outlive static destruction.
    static NotificationCenter* center = new NotificationCenter;
    return *center;
}

void NotificationCenter::post(const QString& name, const QString& object)
{
    if (isMainThread())
        m_observers.deliver(name, object);
    else
        postToMain([this, name, object] { m_observers.deliver(name, object); });
}

int NotificationCenter::observe(const QString& name, NoticeObservers::Handler handler)
{
    return m_observers.add(name, std::move(handler));
}

void NotificationCenter::removeObserver(int token)
{
    m_observers.remove(token);
}

// ---------------------------------------------------------------------------------------
// DistributedNotificationCenter

DistributedNotificationCenter& DistributedNotificationCenter::instance()
{
    static DistributedNotificationCenter* center = new DistributedNotificationCenter;
    return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter()
{
    // Bus signals reach the receiver's thread; ours is the main thread.
    if (QCoreApplication* app = QCoreApplication::instance(); app && thread() != app->thread())
        moveToThread(app->thread());
}

bool DistributedNotificationCenter::post(const QString& name, const QString& object)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        BKH_LOG_WARNING(QStringLiteral("no session bus; notice %1 not sent").arg(name));
        return false;
    }
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(dbusPath),
                                                     QString::fromLatin1(dbusInterface),
                                                     QString::fromLatin1(dbusMember));
    signal << name << object;
    if (!bus.send(signal))
        return false;
    lastPostTime.store(monotonicMs());
    lingerAfterPosts();
    return true;
}

void DistributedNotificationCenter::lingerAfterPosts()
{
    std::call_once(m_lingerOnce, [] {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
            const qint64 remaining = lingerAfterPostMs - (monotonicMs() - lastPostTime.load());
            if (remaining > 0)
                QThread::msleep(static_cast<unsigned long>(std::min(remaining, lingerAfterPostMs)));
        }, Qt::DirectConnection);
    });
}

int DistributedNotificationCenter::observe(const QString& name, NoticeObservers::Handler handler)
{
    const int token = m_observers.add(name, std::move(handler));
    ensureConnected();
    return token;
}

void DistributedNotificationCenter::removeObserver(int token)
{
    m_observers.remove(token);
}

void DistributedNotificationCenter::ensureConnected()
{
    std::call_once(m_connectOnce, [this] {
        QDBusConnection bus = QDBusConnection::sessionBus();
        m_connected = bus.connect(QString(), QString::fromLatin1(dbusPath),
                                  QString::fromLatin1(dbusInterface),
                                  QString::fromLatin1(dbusMember), this,
                                  SLOT(onNotice(QDBusMessage)));
        if (!m_connected)
            BKH_LOG_WARNING(QStringLiteral("cannot listen for notices on the session bus"));
    });
}

void DistributedNotificationCenter::onNotice(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() != 2 || arguments[0].metaType() != QMetaType::fromType<QString>()
        || arguments[1].metaType() != QMetaType::fromType<QString>())
        return;
    const QString sender = message.service();
    if (sender.isEmpty())
        return;
    PendingNotice notice{arguments[0].toString(), arguments[1].toString()};

    if (sender == QDBusConnection::sessionBus().baseService()) {
        deliverFrom(sender, notice.name, notice.object);
        return;
    }
    if (const auto verdict = m_senderVerdicts.constFind(sender); verdict != m_senderVerdicts.cend()) {
        if (*verdict)
            deliverFrom(sender, notice.name, notice.object);
        return;
    }
    // Later notices of a sender being looked up wait behind the first, in order.
    QList<PendingNotice>& queue = m_pending[sender];
    queue.append(notice);
    if (queue.size() == 1)
        resolveSender(sender);
}

void DistributedNotificationCenter::resolveSender(const QString& sender)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"));
    call << sender;
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call, senderLookupTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, sender, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        bool trusted = false;
        if (reply.isValid()) {
            const QString executable = OwnExecutables::ofProcess(reply.value());
            trusted = OwnExecutables::contains(executable);
            if (!trusted)
                BKH_LOG_INFO(QStringLiteral("ignoring notices from %1 (%2)")
                                 .arg(sender, executable.isEmpty() ? QStringLiteral("unknown")
                                                                   : executable));
        }
        deliverPending(sender, trusted);
    });
}

void DistributedNotificationCenter::deliverPending(const QString& sender, bool trusted)
{
    if (m_senderVerdicts.size() >= maxCachedVerdicts)
        m_senderVerdicts.clear();
    m_senderVerdicts.insert(sender, trusted);
    const QList<PendingNotice> notices = m_pending.take(sender);
    if (!trusted)
        return;
    for (const PendingNotice& notice : notices)
        deliverFrom(sender, notice.name, notice.object);
}

void DistributedNotificationCenter::deliverFrom(const QString& sender, const QString& name, const QString& object)
{
    const QString outer = std::exchange(m_deliveringSender, sender);
    m_observers.deliver(name, object);
    m_deliveringSender = outer;
}

} // namespace platform
