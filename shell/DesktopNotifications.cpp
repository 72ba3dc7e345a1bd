/*
 * Gathers notices by cause and shows each group as one desktop notification. post() fills
 * m_gathered and starts a timer for the cause; show() empties that group and sends it over D-Bus
 * without blocking. The server's reply supplies the id under which m_folders remembers the folder,
 * and the later action and close signals are matched by that id.
 */
#include "shell/DesktopNotifications.h"

#include "platform/core/Log.h"
#include "platform/core/Workspace.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
constexpr int linesShown = 5;

} // namespace

DesktopNotifications::DesktopNotifications(QObject* parent)
    : QObject(parent)
{
    // From whichever program serves the name now; the ids tell ours apart.
    QDBusConnection bus = QDBusConnection::sessionBus();
    // An empty service name matches any sender. The slots are given as strings, so their names and
    // parameter types must stay in step with the declarations.
    bus.connect(QString(), path, interface, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    bus.connect(QString(), path, interface, QStringLiteral("NotificationClosed"), this,
                SLOT(onNotificationClosed(uint, uint)));
}

void DesktopNotifications::post(const Notice& notice)
{
    Gathered& gathered = m_gathered[notice.cause];
    gathered.notices.append(notice);
    // Later notices join the group but do not extend the wait: with 1500 ms, notices at 0 and 1400
    // ms show together, and one at 1600 ms starts a new group.
    if (gathered.timer)
        return;
    gathered.timer = new QTimer(this);
    gathered.timer->setSingleShot(true);
    const QString cause = notice.cause;
    connect(gathered.timer, &QTimer::timeout, this, [this, cause] { show(cause); });
    gathered.timer->start(m_gatheringMs);
}

void DesktopNotifications::show(const QString& cause)
{
    // Taking the group out first lets the next notice of this cause start a fresh one with its own
    // timer.
    const Gathered gathered = m_gathered.take(cause);
    // Deferred, because this runs inside the timer's own timeout signal.
    gathered.timer->deleteLater();
    if (gathered.notices.isEmpty())
        return;
    const Notice& first = gathered.notices.constFirst();
    QString summary = first.summary;
    QString body = first.body;
    // Seven notices give a summary counting 7, five lines and "and 2 more". The first notice
    // supplies the summary text and the folder for the whole group.
    if (gathered.notices.size() > 1) {
        summary = first.summaryForMany.arg(gathered.notices.size());
        QStringList lines;
        for (const Notice& notice : gathered.notices.mid(0, linesShown))
            lines.append(notice.line);
        if (gathered.notices.size() > linesShown)
            lines.append(QStringLiteral("and %1 more").arg(gathered.notices.size() - linesShown));
        body = lines.join(QLatin1Char('\n'));
    }
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // The argument types form the D-Bus signature, hence 0u and not 0. Zero replaces no earlier
    // notification, and -1 leaves the expiry time to the server.
    message.setArguments({QStringLiteral("Brackenhold"), 0u, QStringLiteral("brackenhold"), summary, body,
                          QStringList{QStringLiteral("default"), QStringLiteral("Open Folder")},
                          QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("brackenhold")}}, -1});
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
    const QString folder = first.folder;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, folder, summary](QDBusPendingCallWatcher*) {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            BKH_LOG_INFO(QStringLiteral("no desktop notification for \"%1\": %2").arg(summary, reply.error().message()));
            return;
        }
        // The id is known only from this reply, so the folder cannot be stored any earlier.
        m_folders.insert(reply.value(), folder);
    });
}

void DesktopNotifications::onActionInvoked(uint id, const QString& action)
{
    const auto found = m_folders.constFind(id);
    if (found == m_folders.constEnd() || (action != QLatin1String("default")))
        return;
    const QString folder = *found;
    platform::Workspace::shared()->openUrl(QUrl::fromLocalFile(folder), [folder](bool opened) {
        if (!opened)
            BKH_LOG_ERROR(QStringLiteral("no program could open ") + folder);
    });
}

void DesktopNotifications::onNotificationClosed(uint id, uint)
{
    // Drops the folder once its notification is gone; an id that is not ours removes nothing.
    m_folders.remove(id);
}
