#include "platform/fileprovider/DomainHost.h"

#include "platform/core/Log.h"

#include <QDir>

#include <thread>

namespace fp {

class DomainHost::HostManager : public Manager {
public:
    HostManager(Domain domain, FuseHost* host) : m_domain(std::move(domain)), m_host(host) {}

    Domain domain() const override { return m_domain; }

    std::optional<QString> temporaryDirectory(Error* error) const override
    {
        const QString folder = m_host->temporaryDirectory();
        if (QDir(folder).exists() || QDir().mkpath(folder))
            return folder;
        if (error)
            *error = Error::posix(ENOENT);
        return std::nullopt;
    }

    void signalEnumerator(const ItemIdentifier& container) override
    {
        // Never on the caller's thread: it may be one of the host's own request threads.
        FuseHost* host = m_host;
        std::thread([host, container] { host->signalEnumerator(container); }).detach();
    }

private:
    const Domain m_domain;
    FuseHost* const m_host;
};

DomainHost::DomainHost(Domain domain, FuseHost::Options options)
    : m_domain(std::move(domain))
    , m_options(std::move(options))
    , m_host(std::make_unique<FuseHost>(m_options))
{
    m_manager = std::make_shared<HostManager>(m_domain, m_host.get());
}

DomainHost::~DomainHost()
{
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
