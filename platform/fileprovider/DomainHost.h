#pragma once

#include "platform/fileprovider/FileProviderExtension.h"
#include "platform/fileprovider/FuseHost.h"

#include <functional>
#include <memory>

namespace fp {

/// One added domain: its extension served at a mount point, and the manager the extension asks.
class DomainHost : public std::enable_shared_from_this<DomainHost> {
public:
    using ExtensionFactory = std::function<std::shared_ptr<ReplicatedExtension>(const Domain&, std::shared_ptr<Manager>)>;

    DomainHost(Domain domain, FuseHost::Options options);
    ~DomainHost();

    /// Makes the extension and mounts; false with *error set.
    bool start(const ExtensionFactory& factory, QString* error);
    void stop();

    const Domain& domain() const { return m_domain; }
    QString mountPoint() const { return m_options.mountPoint; }
    FuseHost& host() { return *m_host; }

private:
    class HostManager;

    const Domain m_domain;
    const FuseHost::Options m_options;
    std::shared_ptr<FuseHost> m_host;
    std::shared_ptr<HostManager> m_manager;
};

} // namespace fp
