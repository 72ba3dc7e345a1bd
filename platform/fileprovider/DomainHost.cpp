/*
 * Ties one mounted drive to the extension that serves it. The constructor builds the FUSE host and
 * a manager that points back at it; start() hands that manager to the factory and mounts the
 * extension it returns, and stop() unmounts. The manager holds the host weakly and locks it for
 * each request, so a request that comes after the host's end fails, gets nothing or is dropped.
 */
#include "platform/fileprovider/DomainHost.h"

#include "platform/core/Log.h"

#include <QDir>

#include <thread>

namespace fp {

class DomainHost::HostManager : public Manager {
public:
    HostManager(Domain domain, std::weak_ptr<FuseHost> host) : m_domain(std::move(domain)), m_host(std::move(host)) {}

    Domain domain() const override { return m_domain; }

    std::optional<QString> temporaryDirectory(Error* error) const override
    {
        const auto host = m_host.lock();
        if (!host) {
            if (error)
                *error = Error::posix(ENOENT);
            return std::nullopt;
        }
        const QString folder = host->temporaryDirectory();
        // A plain file of that name does not count as existing here; mkpath then fails and the
        // caller gets ENOENT.
        if (QDir(folder).exists() || QDir().mkpath(folder))
            return folder;
        if (error)
            *error = Error::posix(ENOENT);
        return std::nullopt;
    }

    void signalEnumerator(const ItemIdentifier& container) override
    {
        // Never on the caller's thread: it may be one of the host's own request threads. The host
        // may be gone by the time the thread runs.
        std::thread([weak = m_host, container] {
            if (const auto host = weak.lock())
                host->signalEnumerator(container);
        }).detach();
    }

    std::optional<KeptBothName> keptBothName(const ItemIdentifier& identifier) const override
    {
        const auto host = m_host.lock();
        return host ? host->keptBothName(identifier) : std::nullopt;
    }

    bool claimKeptBothName(const ItemIdentifier& identifier, const ItemIdentifier& kept) override
    {
        const auto host = m_host.lock();
        return host && host->claimKeptBothName(identifier, kept);
    }

private:
    const Domain m_domain;
    // Weak because mount() is given the extension, which may hold this manager: a strong pointer
    // could close a cycle that is never freed.
    const std::weak_ptr<FuseHost> m_host;
};

DomainHost::DomainHost(Domain domain, FuseHost::Options options)
    : m_domain(std::move(domain))
    , m_options(std::move(options))
    , m_host(std::make_shared<FuseHost>(m_options))
{
    m_manager = std::make_shared<HostManager>(m_domain, m_host);
}

DomainHost::~DomainHost()
{
    // Also runs after an explicit stop(), so unmount() has to bear a second call.
    stop();
}

bool DomainHost::start(const ExtensionFactory& factory, QString* error)
{
    std::shared_ptr<ReplicatedExtension> extension = factory(m_domain, m_manager);
    if (!extension) {
        *error = QStringLiteral("no extension for the domain");
        return false;
    }
    return m_host->mount(std::move(extension), error);
}

void DomainHost::stop()
{
    m_host->unmount();
}

} // namespace fp
