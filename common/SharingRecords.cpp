#include "common/SharingRecords.h"

#include "common/JsonDecode.h"

std::optional<SettingsMapperResponse> SettingsMapperResponse::decode(const QJsonValue& value,
                                                                     QString* error)
{
    JsonReader reader(value, QStringLiteral("SettingsMapperResponse"));
    const auto flag = [&](const char* key) { return reader.requiredFlag(QLatin1String(key)); };
    const auto integer = [&](const char* key) { return reader.requiredInt64(QLatin1String(key)); };
    SettingsMapperResponse r;
    r.publicSharingPasswordIsRequired = flag("PublicSharingPasswordIsRequired");
    r.publicSharingAllowDownload = flag("PublicSharingAllowDownload");
    r.publicSharingAllowUpload = flag("PublicSharingAllowUpload");
    r.publicSharingAllowFolderSharing = flag("PublicSharingAllowFolderSharing");
    r.publicSharingAllowEdit = flag("PublicSharingAllowEdit");
    r.publicSharingLinkExpiresAfterDays = integer("PublicSharingLinkExpiresAfterDays");
    r.publicSharingMaxNumberOfDownloads = integer("PublicSharingMaxNumberOfDownloads");
    if (!reader.finish(error))
        return std::nullopt;
    return r;
}

QJsonObject SettingsMapperResponse::encode() const
{
    return QJsonObject{
        {QStringLiteral("PublicSharingPasswordIsRequired"), publicSharingPasswordIsRequired},
        {QStringLiteral("PublicSharingAllowDownload"), publicSharingAllowDownload},
        {QStringLiteral("PublicSharingAllowUpload"), publicSharingAllowUpload},
        {QStringLiteral("PublicSharingAllowFolderSharing"), publicSharingAllowFolderSharing},
        {QStringLiteral("PublicSharingAllowEdit"), publicSharingAllowEdit},
        {QStringLiteral("PublicSharingLinkExpiresAfterDays"), publicSharingLinkExpiresAfterDays},
        {QStringLiteral("PublicSharingMaxNumberOfDownloads"), publicSharingMaxNumberOfDownloads},
    };
}

std::optional<PublicShareLink> PublicShareLink::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("PublicShareLink"));
    PublicShareLink link;
    link.shareLink = reader.requiredText(QStringLiteral("ShareLink"));
    if (!reader.finish(error))
        return std::nullopt;
    return link;
}

QJsonObject PublicShareLink::encode() const
{
    return QJsonObject{{QStringLiteral("ShareLink"), shareLink}};
}
