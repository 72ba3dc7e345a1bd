#include "common/ShareKind.h"

#include "common/BKHShare.h"
#include "common/ServerAPI.h"
#include "common/Session.h"
#include "platform/core/SettingsStore.h"

#include <functional>

namespace {

std::optional<QList<BKHShare>> savedShares()
{
    const platform::SettingsStore suite = platform::SettingsStore::appGroup();
    if (!suite.isOpen())
        return std::nullopt;
    const std::optional<QByteArray> data = suite.data(SharedKey::bkhShares);
    if (!data)
        return std::nullopt;
    return BKHShare::decodeList(*data);
}

std::optional<QString> providerType(ServerAPI& serverAPI, const QString& name)
{
    const std::optional<FileSystemInfoEx3> info = serverAPI.getDirectoryInfo(name);
    if (!info)
        return std::nullopt;
    return info->ProviderType;
}

bool providerIs(const std::optional<QString>& provider, const QStringList& names)
{
    return provider && names.contains(*provider, Qt::CaseInsensitive);
}

// Walks the saved shares and their stacked shares in order; `qualifies` decides for each entry
// named `name` (its storage flag given), and the first that qualifies ends the walk.
bool anySavedShare(const QString& name, const std::function<bool(const std::optional<bool>& isStorageAPI)>& qualifies)
{
    const std::optional<QList<BKHShare>> shares = savedShares();
    if (!shares)
        return false;
    for (const BKHShare& share : *shares) {
        if (share.sharePath.value_or(QString()) == name && qualifies(share.isStorageAPI))
            return true;
        for (const BKHStackedShare& stacked : share.stackedShares.value_or(QList<BKHStackedShare>())) {
            if (stacked.shareName && *stacked.shareName == name && qualifies(stacked.isStorageAPI))
                return true;
        }
    }
    return false;
}

} // namespace

bool isCloudShare(ServerAPI& serverAPI, const QString& path)
{
    return anySavedShare(path, [&serverAPI, &path](const std::optional<bool>& isStorageAPI) {
        return isStorageAPI == true
            || providerIs(providerType(serverAPI, path), {QStringLiteral("OneDrive"), QStringLiteral("SharePoint")});
    });
}

bool isOneDriveShare(ServerAPI& serverAPI, const QString& path)
{
    return anySavedShare(path, [&serverAPI, &path](const std::optional<bool>&) {
        return providerIs(providerType(serverAPI, path), {QStringLiteral("OneDrive")});
    });
}
