/*
 * Reaches the drive host over the session bus and turns its answers into the browser's
 * completions. Availability is read from the bus itself, while downloads, paths and mount state go
 * through one client owned by the object. The class is local to this file, so callers get it
 * through hostOnBus() and see only the interface.
 */
#include "browser/DriveAccess.h"

#include "platform/fileprovider/DomainControl.h"
#include "platform/fileprovider/DomainManagerClient.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QUrl>

namespace {

class BusDrive : public DriveAccess
{
public:
    // An empty name selects the host's standard service name. The client is built from m_busName,
    // so that member has to stay declared before m_client.
    explicit BusDrive(const QString& busName)
        : m_busName(busName.isEmpty() ? QString::fromLatin1(platform::fileprovider::DomainControl::serviceName) : busName)
        , m_client(nullptr, m_busName)
    {
    }
    bool available() override
    {
        const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        return bus && bus->isServiceRegistered(m_busName).value();
    }
    void requestDownload(const QString& identifier, Done done) override
    {
        m_client.requestDownload(identifier, std::move(done));
    }
    void userVisiblePath(const QString& identifier, PathDone done) override
    {
        m_client.getUserVisibleURL(identifier, [done](const std::optional<QString>& value, const std::optional<QString>& error) {
            if (!value)
                return done(std::nullopt, error ? error : std::optional<QString>(QStringLiteral("no path")));
            const QUrl url(*value);
            done(url.isLocalFile() ? url.toLocalFile() : *value, std::nullopt);
        });
    }
    void followMount(MountChanged changed) override
    {
        const auto report = [changed](bool mounted, bool connected, const QString& mountPath) {
            // A disconnected drive fails every read, so it is no place to copy from.
            changed(mounted && connected && !mountPath.isEmpty() ? std::optional<QString>(mountPath) : std::nullopt);
        };
        // The state asked for at first is older than any change announced before its answer.
        auto announced = std::make_shared<bool>(false);
        // Connected before the first query, so no change is missed while its answer is pending.
        // Both lambdas share the flag, and a late first answer is dropped.
        QObject::connect(&m_client, &fp::DomainManagerClient::domainStateChanged, &m_client,
                         [report, announced](bool mounted, bool connected, const QString& mountPath) {
            *announced = true;
            report(mounted, connected, mountPath);
        });
        m_client.domainState([report, announced](bool mounted, bool connected, const QString& mountPath) {
            if (!*announced)
                report(mounted, connected, mountPath);
        });
    }

private:
    QString m_busName;
    fp::DomainManagerClient m_client;
};

} // namespace

std::shared_ptr<DriveAccess> DriveAccess::hostOnBus(const QString& busName)
{
    return std::make_shared<BusDrive>(busName);
}
