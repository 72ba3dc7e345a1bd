#include "shell/FileProviderDomainManager.h"

#include "platform/core/MainThread.h"
#include "platform/fileprovider/DomainControl.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

namespace dc = platform::fileprovider::DomainControl;

namespace {

bool hostRunning()
{
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(QString::fromLatin1(dc::serviceName)).value();
}

std::optional<QString> startHost()
{
    if (hostRunning())
        return std::nullopt;
    const QString executable = FileProviderDomainManager::hostExecutable();
    if (!QFileInfo(executable).isExecutable())
        return QStringLiteral("The drive host %1 is missing").arg(executable);
    if (!QProcess::startDetached(executable, {}))
        return QStringLiteral("The drive host %1 could not be started").arg(executable);
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (hostRunning())
            return std::nullopt;
        QThread::msleep(50);
    }
    return QStringLiteral("The drive host did not answer");
}

/// Calls the host and waits; the reply, or the error text.
QDBusMessage callHost(const char* method, const QVariantList& arguments = {})
{
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(dc::serviceName),
                                                      QString::fromLatin1(dc::objectPath),
                                                      QString::fromLatin1(dc::interfaceName), QString::fromLatin1(method));
    call.setArguments(arguments);
    // The mount and the enumerations may take a while; the bus's 25 s default is too short for a slow server.
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 120000);
}

std::optional<QString> errorOf(const QDBusMessage& reply)
{
    if (reply.type() == QDBusMessage::ErrorMessage)
        return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    return std::nullopt;
}

template <typename Callback, typename... Args>
void deliver(const Callback& callback, Args... args)
{
    if (callback)
        platform::postToMain([callback, args...] { callback(args...); });
}

} // namespace

FileProviderDomainManager::FileProviderDomainManager() = default;

FileProviderDomainManager::~FileProviderDomainManager()
{
    waitUntilIdle();
}

QString FileProviderDomainManager::hostExecutable()
{
    const QString configured = qEnvironmentVariable("BKH_FILEPROVIDER_PATH");
    if (!configured.isEmpty())
        return configured;
    const QString beside = QCoreApplication::applicationDirPath() + u'/' + QString::fromLatin1(dc::hostExecutableName);
#ifdef BKH_BUILD_TREE_FILEPROVIDER
    // In the build tree the host lies in its own folder.
    if (!QFileInfo(beside).isExecutable())
        return QStringLiteral(BKH_BUILD_TREE_FILEPROVIDER);
#endif
    return beside;
}

void FileProviderDomainManager::waitUntilIdle()
{
    m_queue.sync([] {});
}

void FileProviderDomainManager::getDomains(
    std::function<void(const QStringList&, const std::optional<QString>&)> completion)
{
    m_queue.async([completion] {
        if (!hostRunning()) {
            deliver(completion, QStringList(), std::optional<QString>());
            return;
        }
        const QDBusMessage reply = callHost(dc::methodDomainState);
        const std::optional<QString> error = errorOf(reply);
        QStringList domains;
        if (!error && reply.arguments().value(0).toBool())
            domains.append(QStringLiteral("Brackenhold File Provider"));
        deliver(completion, domains, error);
    });
}

void FileProviderDomainManager::replaceDomains(const QString& identifier, const QString& displayName,
                                               Completion removed, Completion added)
{
    m_queue.async([identifier, displayName, removed, added] {
        std::optional<QString> removeError;
        if (hostRunning()) {
            removeError = errorOf(callHost(dc::methodRemoveAllDomains));
            // The host quits after removing; the addition starts a fresh one.
            const QDeadlineTimer deadline(5000);
            while (hostRunning() && !deadline.hasExpired())
                QThread::msleep(20);
        }
        deliver(removed, removeError);
        if (const std::optional<QString> startError = startHost()) {
            deliver(added, startError);
            return;
        }
        deliver(added, errorOf(callHost(dc::methodAddDomain, {identifier, displayName})));
    });
}

void FileProviderDomainManager::removeAllDomains(Completion completion)
{
    m_queue.async([completion] {
        // Nothing runs, nothing is mounted: there is nothing to remove.
        if (!hostRunning()) {
            deliver(completion, std::optional<QString>());
            return;
        }
        const std::optional<QString> error = errorOf(callHost(dc::methodRemoveAllDomains));
        const QDeadlineTimer deadline(5000);
        while (!error && hostRunning() && !deadline.hasExpired())
            QThread::msleep(20);
        deliver(completion, error);
    });
}

void FileProviderDomainManager::signalEnumerator(const QString& containerIdentifier, Completion completion)
{
    m_queue.async([containerIdentifier, completion] {
        if (!hostRunning()) {
            deliver(completion, std::optional<QString>(QStringLiteral("No drive host runs")));
            return;
        }
        deliver(completion, errorOf(callHost(dc::methodSignalEnumerator, {containerIdentifier})));
    });
}

void FileProviderDomainManager::reconnect(Completion completion)
{
    m_queue.async([completion] {
        if (!hostRunning()) {
            deliver(completion, std::optional<QString>(QStringLiteral("No drive host runs")));
            return;
        }
        deliver(completion, errorOf(callHost(dc::methodReconnect)));
    });
}

void FileProviderDomainManager::disconnect(const QString& reason, Completion completion)
{
    m_queue.async([reason, completion] {
        if (!hostRunning()) {
            deliver(completion, std::optional<QString>(QStringLiteral("No drive host runs")));
            return;
        }
        deliver(completion, errorOf(callHost(dc::methodDisconnect, {reason, QVariant::fromValue(uint(0))})));
    });
}

void FileProviderDomainManager::userVisibleURL(
    const QString& itemIdentifier,
    std::function<void(const std::optional<QUrl>&, const std::optional<QString>&)> completion)
{
    m_queue.async([itemIdentifier, completion] {
        if (!hostRunning()) {
            deliver(completion, std::optional<QUrl>(), std::optional<QString>(QStringLiteral("No drive host runs")));
            return;
        }
        const QDBusMessage reply = callHost(dc::methodUserVisibleURL, {itemIdentifier});
        const std::optional<QString> error = errorOf(reply);
        if (error)
            deliver(completion, std::optional<QUrl>(), error);
        else
            deliver(completion, std::optional<QUrl>(QUrl(reply.arguments().value(0).toString())),
                    std::optional<QString>());
    });
}
