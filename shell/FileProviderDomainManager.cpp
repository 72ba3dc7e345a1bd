/*
 * Serialises the application's requests to the drive host. Each public request is wrapped as an
 * operation and queued; runNext() starts one and goes on only after that operation calls its
 * `next`. m_mounted caches the mount state from the host's signals and from the answers to
 * additions and removals. Removal also waits for the host process to leave the bus, so that a
 * following addition does not reach a host that is quitting.
 */
#include "shell/FileProviderDomainManager.h"

#include "common/Session.h"
#include "platform/core/OwnExecutables.h"
#include "platform/fileprovider/DomainControl.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

namespace dc = platform::fileprovider::DomainControl;

FileProviderDomainManager::FileProviderDomainManager(const QString& busName, QObject* parent)
    : QObject(parent)
    , m_busName(busName.isEmpty() ? QString::fromLatin1(dc::serviceName) : busName)
    , m_client(nullptr, m_busName)
{
    // Given as a function, so the token is not fixed at construction.
    m_client.setSessionTokenSource([] { return Session::token(); });
    connect(&m_client, &fp::DomainManagerClient::domainStateChanged, this,
            [this](bool mounted, bool, const QString&) { m_mounted = mounted; });
}

FileProviderDomainManager::~FileProviderDomainManager() = default;

bool FileProviderDomainManager::hostIsRunning() const
{
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    // A failed query yields false, so an unreachable bus counts as no running host.
    return bus && bus->isServiceRegistered(m_busName).value();
}

std::optional<QString> FileProviderDomainManager::foreignHostProgram() const
{
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus || !bus->isServiceRegistered(m_busName).value())
        return std::nullopt;
    // The owner may leave between the two queries, which makes the pid invalid. A program that
    // cannot be named is still reported, as "process 4321" or "process unknown", and never counted
    // as ours.
    const QDBusReply<uint> pid = bus->servicePid(m_busName);
    const QString program = pid.isValid() ? platform::OwnExecutables::ofProcess(pid.value()) : QString();
    if (!program.isEmpty() && platform::OwnExecutables::contains(program))
        return std::nullopt;
    return program.isEmpty() ? QStringLiteral("process %1").arg(pid.isValid() ? QString::number(pid.value()) : QStringLiteral("unknown"))
                             : program;
}

void FileProviderDomainManager::enqueue(Operation operation)
{
    // When idle, the operation starts inside this call, before enqueue() returns. One asked for
    // from a completion finds m_busy set and waits its turn.
    m_queue.append(std::move(operation));
    if (!m_busy)
        runNext();
}

void FileProviderDomainManager::runNext()
{
    // Only here does m_busy become false again, so every operation must call `next` once on each
    // of its paths; one that never does holds up everything queued behind it.
    if (m_queue.isEmpty()) {
        m_busy = false;
        return;
    }
    m_busy = true;
    const Operation operation = m_queue.takeFirst();
    // An answer may arrive after this object is gone; the guarded pointer then turns it into
    // nothing.
    QPointer<FileProviderDomainManager> self(this);
    operation([self] {
        // The next one starts from the event loop, never inside the answer of this one.
        QTimer::singleShot(0, self, [self] {
            if (self)
                self->runNext();
        });
    });
}

void FileProviderDomainManager::waitUntilIdle(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The answers and the zero timers that start the next operation need the event loop, so it is
    // run here and other handlers can run during the wait. On timeout it returns with work still
    // pending.
    while ((m_busy || !m_queue.isEmpty()) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

void FileProviderDomainManager::afterHostLeft(std::function<void()> next)
{
    // Checks every 20 ms for at most 5 seconds, then goes on even if the host still holds the
    // name, so a host that hangs cannot block the queue.
    auto deadline = std::make_shared<QDeadlineTimer>(5000);
    // Shared, because the closure has to reschedule itself. It holds a reference to its own
    // holder, a cycle that ends when the holder is cleared.
    auto poll = std::make_shared<std::function<void()>>();
    QPointer<FileProviderDomainManager> self(this);
    *poll = [self, deadline, poll, next] {
        if (!self || !self->hostIsRunning() || deadline->hasExpired()) {
            // Clearing the poll destroys this very closure: keep what runs after it.
            const std::function<void()> then = next;
            *poll = nullptr;
            then();
            return;
        }
        QTimer::singleShot(20, self, [poll] {
            if (*poll)
                (*poll)();
        });
    };
    (*poll)();
}

void FileProviderDomainManager::getDomains(
    std::function<void(const QStringList&, const std::optional<QString>&)> completion)
{
    // Goes through the queue although it asks the host nothing, so the answer reflects the
    // additions and removals requested before it. The list has one name or none.
    enqueue([this, completion](std::function<void()> next) {
        QStringList domains;
        if (hostIsRunning() && m_mounted)
            domains.append(fileProviderDomainName());
        completion(domains, std::nullopt);
        next();
    });
}

void FileProviderDomainManager::replaceDomains(const QString& identifier, const QString& displayName,
                                               Completion removed, Completion added)
{
    // Removal and addition form one operation, so no other request can run between them.
    enqueue([this, identifier, displayName, removed, added](std::function<void()> next) {
        m_client.removeAllDomains([this, identifier, displayName, removed, added, next](const std::optional<QString>& error) {
            m_mounted = false;
            // A failed removal is reported but does not stop the addition; `added` gets its own
            // result.
            removed(error);
            const auto add = [this, identifier, displayName, added, next] {
                m_client.addDomain(identifier, displayName,
                                   [this, added, next](const std::optional<QString>&, const std::optional<QString>& error) {
                                       m_mounted = !error;
                                       added(error);
                                       next();
                                   });
            };
            // A host that did not take the removal does not leave either.
            if (error)
                add();
            else
                afterHostLeft(add);
        });
    });
}

void FileProviderDomainManager::removeAllDomains(Completion completion)
{
    enqueue([this, completion](std::function<void()> next) {
        m_client.removeAllDomains([this, completion, next](const std::optional<QString>& error) {
            m_mounted = false;
            // The caller hears the result at once, while the queue stays held until the host has
            // left.
            completion(error);
            afterHostLeft(next);
        });
    });
}

void FileProviderDomainManager::signalEnumerator(const QString& containerIdentifier, Completion completion)
{
    enqueue([this, containerIdentifier, completion](std::function<void()> next) {
        // No host means no domain: the call would only start one.
        if (!hostIsRunning()) {
            completion(QStringLiteral("No drive host runs"));
            return next();
        }
        m_client.signalEnumerator(containerIdentifier, [completion, next](const std::optional<QString>& error) {
            completion(error);
            next();
        });
    });
}

void FileProviderDomainManager::reconnect(Completion completion)
{
    enqueue([this, completion](std::function<void()> next) {
        // As in signalEnumerator(), the completion runs before `next`, on this path too.
        if (!hostIsRunning()) {
            completion(QStringLiteral("No drive host runs"));
            return next();
        }
        m_client.reconnect([completion, next](const std::optional<QString>& error) {
            completion(error);
            next();
        });
    });
}

// Hides QObject::disconnect within this class; dropping a signal connection here needs the
// qualified name.
void FileProviderDomainManager::disconnect(const QString& reason, Completion completion)
{
    enqueue([this, reason, completion](std::function<void()> next) {
        if (!hostIsRunning()) {
            completion(QStringLiteral("No drive host runs"));
            return next();
        }
        m_client.disconnect(reason, [completion, next](const std::optional<QString>& error) {
            completion(error);
            next();
        });
    });
}

void FileProviderDomainManager::userVisibleURL(
    const QString& itemIdentifier,
    std::function<void(const std::optional<QUrl>&, const std::optional<QString>&)> completion)
{
    enqueue([this, itemIdentifier, completion](std::function<void()> next) {
        if (!hostIsRunning()) {
            completion(std::nullopt, QStringLiteral("No drive host runs"));
            return next();
        }
        m_client.getUserVisibleURL(itemIdentifier, [completion, next](const std::optional<QString>& url,
                                                                      const std::optional<QString>& error) {
            // A missing URL stays missing instead of becoming an empty QUrl.
            completion(url ? std::optional<QUrl>(QUrl(*url)) : std::nullopt, error);
            next();
        });
    });
}
