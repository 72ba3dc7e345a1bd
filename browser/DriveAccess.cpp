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
    bool available() override
    {
        const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
        return bus && bus->isServiceRegistered(QString::fromLatin1(platform::fileprovider::DomainControl::serviceName)).value();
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

private:
    fp::DomainManagerClient m_client;
};

} // namespace

std::shared_ptr<DriveAccess> DriveAccess::hostOnBus()
{
    return std::make_shared<BusDrive>();
}
