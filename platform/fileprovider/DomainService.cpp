/*
 * Answers the drive's control calls on the session bus and holds the one mounted domain. The slots
 * check their caller first; quick ones finish on the main thread, while calls that wait for the
 * server or the unmount put off their reply and go on in a pool thread. m_domain and m_removing
 * belong to the main thread, so pool work takes its own shared pointer and posts changes back.
 * AddDomain sets the domain; removal writes back, unmounts and clears it, then quits the process
 * if the settings say so.
 */
#include "platform/fileprovider/DomainService.h"

#include "platform/fileprovider/DomainControl.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/OwnExecutables.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <QThreadPool>
#include <QUrl>

#include <unistd.h>

namespace fp {
namespace control = platform::fileprovider::DomainControl;

DomainService::DomainService(Settings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
}

DomainService::~DomainService()
{
    // Unmounts without writing back first, so an orderly end goes through shutDown() or
    // RemoveAllDomains().
    if (m_domain)
        m_domain->stop();
}

bool DomainService::registerOn(const QString& busName)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    // The object goes up before the name is taken, since clients call as soon as they see the name
    // and would otherwise find no object.
    if (!bus.registerObject(QString::fromLatin1(control::objectPath), this,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals))
        return false;
    return bus.registerService(busName);
}

void DomainService::adopt(std::shared_ptr<DomainHost> domain)
{
    m_domain = std::move(domain);
}

// Judges the caller of the current slot. A refusal also sends the error reply, so the slots just
// return, and what they return is not sent. Calls from inside the process, such as the one after
// an outside unmount, have no bus caller and pass.
bool DomainService::callerIsTrusted()
{
    if (!calledFromDBus())
        return true;
    // The bus vouches for the caller's uid and pid: another user's program never gets in, even one
    // of ours, since the token and the user's files are at stake.
    const QDBusReply<uint> uid = connection().interface()->serviceUid(message().service());
    if (!uid.isValid() || uid.value() != ::getuid()) {
        BKH_LOG_WARNING(QStringLiteral("refused a control call from another user's ") + message().service());
        sendErrorReply(QString::fromLatin1(control::errorAccessDenied), QStringLiteral("not this user's program"));
        return false;
    }
    const QDBusReply<uint> pid = connection().interface()->servicePid(message().service());
    const QString executable = pid.isValid() ? platform::OwnExecutables::ofProcess(pid.value()) : QString();
    if (platform::OwnExecutables::contains(executable))
        return true;
    BKH_LOG_WARNING(QStringLiteral("refused a control call from ") + (executable.isEmpty() ? message().service() : executable));
    sendErrorReply(QString::fromLatin1(control::errorAccessDenied), QStringLiteral("not one of our executables"));
    return false;
}

void DomainService::announceState()
{
    const bool mounted = m_domain && m_domain->host().isMounted();
    emit DomainStateChanged(mounted, m_domain ? m_domain->host().isConnected() : false,
                            m_domain ? m_domain->mountPoint() : QString());
}

void DomainService::SetSessionToken(const QString& token)
{
    if (!callerIsTrusted())
        return;
    if (m_settings.takeSessionToken)
        m_settings.takeSessionToken(token);
}

QString DomainService::AddDomain(const QString& identifier, const QString& displayName)
{
    if (!callerIsTrusted())
        return {};
    // The identifier is not compared: while a drive is mounted, a further call gets the same
    // folder whatever it asks for.
    if (m_domain && m_domain->host().isMounted())
        return m_domain->mountPoint();
    // Mounted over a file, the drive would be a file the user cannot open, never a folder.
    if (const QFileInfo folder(m_settings.mountPoint); folder.exists() && !folder.isDir()) {
        const QString error = QStringLiteral("%1 is a file where the drive's folder should be. Move or rename that file, "
                                             "then log off and sign in again").arg(m_settings.mountPoint);
        BKH_LOG_ERROR(QStringLiteral("cannot add the domain: ") + error);
        sendErrorReply(QString::fromLatin1(control::errorMountFailed), error);
        return {};
    }
    FuseHost::Options options;
    options.mountPoint = m_settings.mountPoint;
    options.cacheDirectory = m_settings.cacheDirectory;
    if (m_settings.cacheLimitBytes)
        options.cacheLimitBytes = m_settings.cacheLimitBytes();
    auto domain = std::make_shared<DomainHost>(Domain{identifier, displayName}, options);
    // Unmounted from outside (fusermount3 -u): the domain is gone.
    domain->host().setOnLoopEnded([this, weak = std::weak_ptr<DomainHost>(domain)] {
        // Moves to the main thread, where m_domain is used. By then the domain may have been
        // freed, replaced or mounted again, so the removal goes ahead only if it is still the
        // current one and unmounted.
        platform::postToMain([this, weak] {
            const auto ended = weak.lock();
            if (ended && ended == m_domain && !ended->host().isMounted())
                RemoveAllDomains();
        });
    });
    QString error;
    if (!domain->start(m_settings.factory, &error)) {
        BKH_LOG_ERROR(QStringLiteral("cannot add the domain: ") + error);
        sendErrorReply(QString::fromLatin1(control::errorMountFailed), error);
        return {};
    }
    m_domain = domain;
    announceState();
    return m_domain->mountPoint();
}

void DomainService::RemoveAllDomains()
{
    if (!callerIsTrusted())
        return;
    // The slot returns before the unmount is done, and without the delayed reply Qt would answer
    // at that moment. Message and connection are copied because they can be read only during the
    // call.
    std::optional<QDBusMessage> call;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (calledFromDBus()) {
        setDelayedReply(true);
        call = message();
        bus = connection();
    }
    removeDomain([call, bus]() mutable {
        if (call)
            bus.send(call->createReply());
    });
}

void DomainService::removeDomain(std::function<void()> then)
{
    // A second call during a removal starts no second one: its `then` runs at once, without
    // waiting for the unmount. With no domain at all the rest still runs, so the state is
    // announced and the process can quit.
    const std::shared_ptr<DomainHost> domain = m_domain;
    if (domain && m_removing.contains(domain.get()))
        return then();
    // A raw pointer will do as the key: the lambdas below keep the domain alive until it is taken
    // out, so its address cannot be reused meanwhile.
    if (domain)
        m_removing.insert(domain.get());
    // Saves go to the server first, and requests still running end before the unmount does; their
    // uploads end on the main loop, so all the waiting happens on another thread.
    QThreadPool::globalInstance()->start([this, domain, then] {
        if (domain) {
            // What does not reach the server in time stays in the journal, never lost.
            if (const int pending = domain->host().writeBackAll(std::chrono::seconds(10)))
                BKH_LOG_WARNING(QStringLiteral("%1 changed files were not written back before the unmount").arg(pending));
            domain->stop();
            // The company's files do not outlive the domain.
            domain->host().discardCache();
        }
        // A domain added meanwhile is left alone: m_domain is cleared only if it is still the one
        // removed. `then` sends the reply, so it has to come before quit().
        platform::postToMain([this, domain, then] {
            m_removing.remove(domain.get());
            if (m_domain == domain)
                m_domain.reset();
            announceState();
            then();
            if (m_settings.quitWhenRemoved)
                QCoreApplication::quit();
        });
    });
}

void DomainService::SignalEnumerator(const QString& containerIdentifier)
{
    if (!callerIsTrusted())
        return;
    answerLater([containerIdentifier](DomainHost& domain) { return domain.host().signalEnumerator(containerIdentifier); });
}

// Has to be called within a D-Bus call, whose message and connection it copies before the slot
// returns. The lambda shares the domain, so a removal meanwhile does not free it under the running
// work.
void DomainService::answerLater(std::function<std::optional<Error>(DomainHost&)> work)
{
    if (!m_domain) {
        sendErrorReply(QString::fromLatin1(control::errorNoSuchDomain), QStringLiteral("nothing is mounted"));
        return;
    }
    setDelayedReply(true);
    const QDBusMessage call = message();
    QDBusConnection bus = connection();
    QThreadPool::globalInstance()->start([domain = m_domain, call, bus, work]() mutable {
        const std::optional<Error> error = work(*domain);
        if (!error)
            bus.send(call.createReply());
        else
            bus.send(call.createErrorReply(QString::fromLatin1(error->isNoSuchItem() ? control::errorNoSuchItem
                                                                                      : control::errorFailed),
                                           error->text()));
    });
}

void DomainService::Reconnect()
{
    // With nothing mounted the call still ends as a success, but no state is announced.
    if (!callerIsTrusted() || !m_domain)
        return;
    m_domain->host().setConnected(true);
    announceState();
}

void DomainService::Disconnect(const QString& reason, uint)
{
    if (!callerIsTrusted() || !m_domain)
        return;
    BKH_LOG_INFO(QStringLiteral("disconnected: ") + reason);
    m_domain->host().setConnected(false);
    announceState();
}

QString DomainService::UserVisibleURL(const QString& itemIdentifier)
{
    if (!callerIsTrusted())
        return {};
    // Nothing mounted and an unknown identifier both end in errorNoSuchItem.
    const std::optional<QString> path = m_domain ? m_domain->host().userVisiblePath(itemIdentifier) : std::nullopt;
    if (!path) {
        sendErrorReply(QString::fromLatin1(control::errorNoSuchItem), itemIdentifier);
        return {};
    }
    // The conversion escapes what a URL reserves: a file named a#b appears as a%23b, since a bare
    // # would start a fragment.
    return QUrl::fromLocalFile(*path).toString();
}

void DomainService::RequestDownload(const QString& itemIdentifier)
{
    if (!callerIsTrusted())
        return;
    answerLater([itemIdentifier](DomainHost& domain) { return domain.host().requestDownload(itemIdentifier); });
}

// QtDBus sends the return value first, then the reference parameters in order: mounted, connected,
// mount path. DomainManagerClient::domainState reads them by position, so a new order here would
// break it.
bool DomainService::DomainState(bool& connected, QString& mountPath)
{
    if (!callerIsTrusted())
        return false;
    connected = m_domain && m_domain->host().isConnected();
    mountPath = m_domain ? m_domain->mountPoint() : QString();
    return m_domain && m_domain->host().isMounted();
}

int DomainService::PendingChanges(qint64& oldestMs)
{
    // Set first, so that the early return and a missing oldest change both report 0.
    oldestMs = 0;
    if (!callerIsTrusted() || !m_domain)
        return 0;
    if (const auto oldest = m_domain->host().oldestPendingChange())
        oldestMs = oldest->toMSecsSinceEpoch();
    return m_domain->host().pendingChanges();
}

} // namespace fp
