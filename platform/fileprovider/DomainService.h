#pragma once

#include "platform/fileprovider/DomainHost.h"

#include <QDBusContext>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace fp {

/// The host's D-Bus control object (see DomainControl.h). Calls that wait for the server run
/// off the main thread and answer later, so the main loop keeps serving the transfers.
class DomainService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.brackenhold.FileProvider.DomainManager")
public:
    struct Settings {
        QString mountPoint;
        QString cacheDirectory;
        DomainHost::ExtensionFactory factory;
        /// The content cache's limit in bytes, read when a domain is added.
        std::function<quint64()> cacheLimitBytes;
        /// Keeps the session token a trusted caller hands over (empty: none).
        std::function<void(const QString& token)> takeSessionToken;
        /// Quit the process once nothing is mounted after RemoveAllDomains.
        bool quitWhenRemoved = true;
    };

    explicit DomainService(Settings settings, QObject* parent = nullptr);
    ~DomainService() override;

    /// Registers the object and takes the bus name; false when either fails.
    bool registerOn(const QString& busName);
    /// Serves an already mounted domain (the standalone run).
    void adopt(std::shared_ptr<DomainHost> domain);
    /// Ends the run: writes back, unmounts, quits (also for a standalone run).
    void shutDown() { removeDomain([] {}); }
    std::shared_ptr<DomainHost> domain() const { return m_domain; }

public slots:
    void SetSessionToken(const QString& token);
    QString AddDomain(const QString& identifier, const QString& displayName);
    void RemoveAllDomains();
    void SignalEnumerator(const QString& containerIdentifier);
    void Reconnect();
    void Disconnect(const QString& reason, uint options);
    QString UserVisibleURL(const QString& itemIdentifier);
    void RequestDownload(const QString& itemIdentifier);
    bool DomainState(bool& connected, QString& mountPath);
    int PendingChanges(qint64& oldestMs);

signals:
    void DomainStateChanged(bool mounted, bool connected, const QString& mountPath);

private:
    bool callerIsTrusted();
    void announceState();
    /// Writes back, unmounts and forgets the domain, then runs `then` on the main thread.
    void removeDomain(std::function<void()> then);
    /// Runs the work on a pool thread and answers the call when it is done.
    void answerLater(std::function<std::optional<Error>(DomainHost&)> work);

    Settings m_settings;
    std::shared_ptr<DomainHost> m_domain;
    QSet<const DomainHost*> m_removing;
};

} // namespace fp
