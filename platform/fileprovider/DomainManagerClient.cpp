/*
 * Controls the drive from the application's side: it sends calls over the session bus and turns
 * each reply into a completion callback. Adding the drive is a chain: make sure a host holds the
 * bus name, hand it the session token once its owner has been checked, then ask it to mount; the
 * first error ends the chain and goes to the caller. Removing pings a running host but starts
 * none, and the other calls go straight out. Some completions run before the call returns, for
 * instance when there is no host to remove, so callers must be ready for that.
 */
#include "platform/fileprovider/DomainManagerClient.h"

#include "platform/fileprovider/DomainControl.h"
#include "platform/core/Log.h"
#include "platform/core/OwnExecutables.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

namespace fp {
namespace control = platform::fileprovider::DomainControl;

namespace {
constexpr int hostStartTimeoutMs = 15000;
// A host that holds its name answers a ping at once, even while it mounts; a holder that does not
// answer would otherwise keep the calls waiting for their whole time-out.
constexpr int hostPingTimeoutMs = 3000;

DomainManagerClient::TextDone withoutValue(DomainManagerClient::Done done)
{
    return [done](const std::optional<QString>&, const std::optional<QString>& error) { done(error); };
}
} // namespace

DomainManagerClient::DomainManagerClient(QObject* parent, const QString& busName)
    : QObject(parent)
    , m_busName(busName.isEmpty() ? QString::fromLatin1(control::serviceName) : busName)
{
    // Subscribed by bus name, so signals also arrive from a host started later. The slot is looked
    // up by its text signature at run time: a change to its parameters has to be made here too.
    QDBusConnection::sessionBus().connect(m_busName, QString::fromLatin1(control::objectPath),
                                          QString::fromLatin1(control::interfaceName),
                                          QString::fromLatin1(control::signalDomainStateChanged), this,
                                          SLOT(onDomainStateChanged(bool, bool, QString)));
}

QString DomainManagerClient::hostExecutable()
{
    // Installed in the prefix's libexec folder, or built in its own folder of the build tree.
    const QString host = platform::OwnExecutables::find(QString::fromLatin1(control::hostExecutableName));
    return QFileInfo(host).isExecutable() ? host : QString();
}

bool DomainManagerClient::hostIsRunning() const
{
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(m_busName).value();
}

bool DomainManagerClient::hostIsOurs() const
{
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus)
        return false;
    // Both must hold: the owner runs under our uid, and its process runs one of our executables.
    // If the name has no owner the lookups fail and the answer is no.
    const QDBusReply<uint> uid = bus->serviceUid(m_busName);
    const QDBusReply<uint> pid = bus->servicePid(m_busName);
    return uid.isValid() && uid.value() == ::getuid() && pid.isValid()
           && platform::OwnExecutables::contains(platform::OwnExecutables::ofProcess(pid.value()));
}

void DomainManagerClient::onDomainStateChanged(bool mounted, bool connected, const QString& mountPath)
{
    emit domainStateChanged(mounted, connected, mountPath);
}

// Asks the holder of the name whether it answers at all. A silence is remembered for 3 × 3000 =
// 9000 ms: a call 5 seconds after a failed ping gets the stored text at once, before pingHost
// returns, while one after 10 seconds pings again.
void DomainManagerClient::pingHost(std::function<void(const std::optional<QString>&)> answered)
{
    // Removing and adding ask one after the other: a holder found silent is not asked again at once.
    if (m_silence && m_silenceSeen.isValid() && m_silenceSeen.elapsed() < hostPingTimeoutMs * 3)
        return answered(m_silence);
    // The D-Bus library itself answers the Peer interface, so no slot of the host has to run for
    // the reply.
    const QDBusMessage ping = QDBusMessage::createMethodCall(m_busName, QString::fromLatin1(control::objectPath),
                                                             QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(ping, hostPingTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, answered](QDBusPendingCallWatcher*) {
        watcher->deleteLater();
        if (!watcher->isError()) {
            m_silence.reset();
            return answered(std::nullopt);
        }
        BKH_LOG_ERROR(QStringLiteral("drive host ping: ") + watcher->error().name() + QStringLiteral(" ") + watcher->error().message());
        m_silence = QStringLiteral("the program that holds the drive's name %1 on the session bus does not answer").arg(m_busName);
        m_silenceSeen.start();
        answered(m_silence);
    });
}

// Calls `ready` without an error once the name is held. A host already there has to answer a ping;
// one started here counts as ready when its name appears, or as failed after hostStartTimeoutMs.
void DomainManagerClient::ensureHost(std::function<void(const std::optional<QString>&)> ready)
{
    if (hostIsRunning())
        return pingHost(ready);
    const QString program = hostExecutable();
    // The new host is told the name this client watches; under another name the wait below would
    // end in the time-out. A successful start means the process was launched, not that it serves
    // calls yet.
    if (program.isEmpty() || !QProcess::startDetached(program, {QStringLiteral("--bus-name"), m_busName}))
        return ready(QStringLiteral("cannot start the drive host ") + program);
    auto* watcher = new QDBusServiceWatcher(m_busName, QDBusConnection::sessionBus(),
                                            QDBusServiceWatcher::WatchForRegistration, this);
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    // The registration signal, the timer and the last check share this function. The first to come
    // reports and empties it, so a late signal finds nothing to call.
    auto finish = std::make_shared<std::function<void(const std::optional<QString>&)>>();
    *finish = [watcher, timer, ready, finish](const std::optional<QString>& error) {
        // Only deleted: disconnecting all of the watcher's signals would also cut the bus's own
        // watch on it, which then outlives the watcher.
        watcher->deleteLater();
        timer->deleteLater();
        ready(error);
        *finish = nullptr; // breaks the cycle
    };
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [finish] {
        if (*finish)
            (*finish)(std::nullopt);
    });
    connect(timer, &QTimer::timeout, this, [finish] {
        if (*finish)
            (*finish)(QStringLiteral("the drive host did not appear on the bus"));
    });
    timer->start(hostStartTimeoutMs);
    // It may have registered between the first look and the watcher.
    if (hostIsRunning())
        (*finish)(std::nullopt);
}

// Sends one call and reports its first reply argument as text. The limit of 600000 ms replaces the
// library's much shorter default, which a slow mount or download could exceed.
void DomainManagerClient::send(const QString& method, const QVariantList& arguments, TextDone done)
{
    QDBusMessage message = QDBusMessage::createMethodCall(m_busName, QString::fromLatin1(control::objectPath),
                                                          QString::fromLatin1(control::interfaceName), method);
    message.setArguments(arguments);
    // Mounting and fetching may take long; the host answers each call once.
    const QDBusPendingCall call = QDBusConnection::sessionBus().asyncCall(message, 10 * 60 * 1000);
    auto* watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done](QDBusPendingCallWatcher*) {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ErrorMessage) {
            BKH_LOG_ERROR(QStringLiteral("drive host: ") + reply.errorName() + QStringLiteral(" ") + reply.errorMessage());
            // An error may come without a text; its name then tells the caller what happened.
            done(std::nullopt, reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage());
            return;
        }
        // Methods without a result reply with no arguments, so value and error are both empty on
        // success: judge success by the missing error, not by a value.
        const QVariant value = reply.arguments().value(0);
        done(value.isValid() ? std::optional<QString>(value.toString()) : std::nullopt, std::nullopt);
    });
}

void DomainManagerClient::addDomain(const QString& identifier, const QString& displayName, TextDone done)
{
    ensureHost([this, identifier, displayName, done](const std::optional<QString>& error) {
        if (error)
            return done(std::nullopt, error);
        // Asked for after the host is up, which may take seconds, so the token is the current one.
        // Without a token the owner check is skipped and the mount is requested directly.
        const std::optional<QString> token = m_sessionToken ? m_sessionToken() : std::nullopt;
        if (!token)
            return send(QString::fromLatin1(control::methodAddDomain), {identifier, displayName}, done);
        // ensureHost accepts any holder that answers, so the owner is checked here, before the
        // token leaves this process.
        if (!hostIsOurs()) {
            BKH_LOG_ERROR(QStringLiteral("the session token was not handed to ") + m_busName
                          + QStringLiteral(": its owner is not our drive host"));
            return done(std::nullopt, QStringLiteral("the drive host is not one of our executables"));
        }
        // AddDomain waits for this reply, so that the host has the token before the mount can
        // cause requests that need it.
        send(QString::fromLatin1(control::methodSetSessionToken), {*token},
             [this, identifier, displayName, done](const std::optional<QString>&, const std::optional<QString>& error) {
                 if (error)
                     return done(std::nullopt, error);
                 send(QString::fromLatin1(control::methodAddDomain), {identifier, displayName}, done);
             });
    });
}

void DomainManagerClient::removeAllDomains(Done done)
{
    if (!hostIsRunning())
        return done(std::nullopt);
    pingHost([this, done](const std::optional<QString>& error) {
        if (error)
            return done(error);
        send(QString::fromLatin1(control::methodRemoveAllDomains), {}, withoutValue(done));
    });
}

void DomainManagerClient::signalEnumerator(const QString& containerIdentifier, Done done)
{
    // Starts no host: with nobody holding the name, the bus's error reaches `done`.
    send(QString::fromLatin1(control::methodSignalEnumerator), {containerIdentifier}, withoutValue(done));
}

void DomainManagerClient::reconnect(Done done)
{
    send(QString::fromLatin1(control::methodReconnect), {}, withoutValue(done));
}

void DomainManagerClient::disconnect(const QString& reason, Done done)
{
    // The options must stay an unsigned literal: a plain 0 would go out as a signed integer and
    // not match the slot's `uint`.
    send(QString::fromLatin1(control::methodDisconnect), {reason, 0u}, withoutValue(done));
}

void DomainManagerClient::getUserVisibleURL(const QString& itemIdentifier, TextDone done)
{
    send(QString::fromLatin1(control::methodUserVisibleURL), {itemIdentifier}, done);
}

void DomainManagerClient::requestDownload(const QString& itemIdentifier, Done done)
{
    send(QString::fromLatin1(control::methodRequestDownload), {itemIdentifier}, withoutValue(done));
}

// Does not use send(), which hands on one value, while this reply has three, read by position.
void DomainManagerClient::domainState(StateDone done)
{
    const QDBusMessage message = QDBusMessage::createMethodCall(m_busName, QString::fromLatin1(control::objectPath),
                                                                QString::fromLatin1(control::interfaceName),
                                                                QString::fromLatin1(control::methodDomainState));
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done](QDBusPendingCallWatcher*) {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        const QVariantList values = reply.arguments();
        // No host on the bus is the usual case when the drive is off: no error worth a log line.
        if (reply.type() != QDBusMessage::ReplyMessage || values.size() < 3)
            return done(false, false, QString());
        done(values.at(0).toBool(), values.at(1).toBool(), values.at(2).toString());
    });
}

} // namespace fp
