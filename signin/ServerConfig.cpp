#include "signin/ServerConfig.h"

#include "common/JsonDecode.h"

using JsonDecode::putIfPresent;

namespace {

std::optional<double> decodeNumber(const QJsonValue& value, QString* error)
{
    if (!value.isDouble()) {
        if (error)
            *error = QStringLiteral("expected a number");
        return std::nullopt;
    }
    return value.toDouble();
}

std::optional<double> optionalNumber(JsonReader& reader, const QString& key)
{
    return reader.optionalValue<double>(key, decodeNumber);
}

std::optional<TwoFactorAuthSettings> optionalSettings(JsonReader& reader)
{
    return reader.optionalValue<TwoFactorAuthSettings>(QStringLiteral("TwoFactorAutSettings"),
                                                       [](const QJsonValue& v, QString* e) {
                                                           return TwoFactorAuthSettings::decode(v, e);
                                                       });
}

void putSettings(QJsonObject& object, const std::optional<TwoFactorAuthSettings>& settings)
{
    if (settings)
        object.insert(QStringLiteral("TwoFactorAutSettings"), settings->encode());
}

} // namespace

std::optional<TwoFactorAuthSettings> TwoFactorAuthSettings::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("TwoFactorAuthSettings"));
    TwoFactorAuthSettings settings;
    settings.enabled = reader.optionalFlag(QStringLiteral("Enabled")).value_or(false);
    settings.host = reader.optionalText(QStringLiteral("Host")).value_or(QString());
    settings.iKey = reader.optionalText(QStringLiteral("IKey")).value_or(QString());
    settings.sKey = reader.optionalText(QStringLiteral("SKey")).value_or(QString());
    settings.aKey = reader.optionalText(QStringLiteral("AKey")).value_or(QString());
    if (!reader.finish(error))
        return std::nullopt;
    return settings;
}

QJsonObject TwoFactorAuthSettings::encode() const
{
    return QJsonObject{{QStringLiteral("Enabled"), enabled},
                       {QStringLiteral("Host"), host},
                       {QStringLiteral("IKey"), iKey},
                       {QStringLiteral("SKey"), sKey},
                       {QStringLiteral("AKey"), aKey}};
}

std::optional<BkhServerConfig> BkhServerConfig::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("BkhServerConfig"));
    BkhServerConfig config;
    config.mapperClientEnabled = reader.optionalFlag(QStringLiteral("MapperClientEnabled"));
    config.serverVersion = reader.optionalValue<Version>(QStringLiteral("ServerVersion"),
                                                         [](const QJsonValue& v, QString* e) {
                                                             return Version::decode(v, e);
                                                         });
    config.mapperClientMinSupportedVersion = reader.optionalText(QStringLiteral("MapperClientMinSupportedVersion"));
    config.twoFactorAutSettings = optionalSettings(reader);
    config.maxFileSizeLimit = optionalNumber(reader, QStringLiteral("MaxFileSizeLimit"));
    config.isSuccess = reader.optionalFlag(QStringLiteral("IsSuccess"));
    config.allowPasswordSaving = reader.optionalFlag(QStringLiteral("AllowPasswordSaving"));
    config.maxMapDriveFileSizeLimit = optionalNumber(reader, QStringLiteral("MaxMapDriveFileSizeLimit"));
    if (!reader.finish(error))
        return std::nullopt;
    return config;
}

QJsonObject BkhServerConfig::encode() const
{
    QJsonObject object;
    putIfPresent(object, QStringLiteral("MapperClientEnabled"), mapperClientEnabled);
    if (serverVersion)
        object.insert(QStringLiteral("ServerVersion"), serverVersion->description());
    putIfPresent(object, QStringLiteral("MapperClientMinSupportedVersion"), mapperClientMinSupportedVersion);
    putSettings(object, twoFactorAutSettings);
    putIfPresent(object, QStringLiteral("MaxFileSizeLimit"), maxFileSizeLimit);
    putIfPresent(object, QStringLiteral("IsSuccess"), isSuccess);
    putIfPresent(object, QStringLiteral("AllowPasswordSaving"), allowPasswordSaving);
    putIfPresent(object, QStringLiteral("MaxMapDriveFileSizeLimit"), maxMapDriveFileSizeLimit);
    return object;
}

std::optional<BkhServerConfig2> BkhServerConfig2::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("BkhServerConfig2"));
    BkhServerConfig2 config;
    config.mapperClientEnabled = reader.optionalFlag(QStringLiteral("MapperClientEnabled"));
    config.serverVersion = reader.optionalText(QStringLiteral("ServerVersion"));
    config.mapperClientMinSupportedVersion = reader.optionalText(QStringLiteral("MapperClientMinSupportedVersion"));
    config.twoFactorAutSettings = optionalSettings(reader);
    config.maxFileSizeLimit = optionalNumber(reader, QStringLiteral("MaxFileSizeLimit"));
    config.maxMapDriveFileSizeLimit = optionalNumber(reader, QStringLiteral("MapDriveClientFileSizeLimit"));
    config.maxFileSizeReminderDisabled = reader.optionalFlag(QStringLiteral("MaxFileSizeReminderDisabled"));
    config.allRemindersOnLoginDisabled = reader.optionalFlag(QStringLiteral("AllRemindersOnLoginDisabled"));
    config.allowPasswordSaving = reader.optionalFlag(QStringLiteral("AllowPasswordSaving"));
    config.blockedFileTypes = reader.optionalTextList(QStringLiteral("blockedFileTypes"));
    config.allowedFileTypes = reader.optionalTextList(QStringLiteral("allowedFileTypes"));
    config.bkhShares = reader.optionalList<BKHShare>(QStringLiteral("bkhShares"));
    config.singleDriveLetterConfiguration = reader.optionalValue<SingleDriveLetterConfiguration>(
        QStringLiteral("SingleDriveLetterConfiguration"),
        [](const QJsonValue& v, QString* e) { return SingleDriveLetterConfiguration::decode(v, e); });
    config.fileTypesMessageOption = reader.optionalText(QStringLiteral("FileTypesMessageOption"));
    config.fileTypesCustomMessage = reader.optionalText(QStringLiteral("FileTypesCustomMessage"));
    config.dlpEnabled = reader.optionalFlag(QStringLiteral("DLPEnabled"));
    config.ssoEnabled = reader.optionalFlag(QStringLiteral("SSOEnabled"));
    config.sloEnabled = reader.optionalFlag(QStringLiteral("SLOEnabled"));
    config.officeOnlineEnabled = reader.optionalFlag(QStringLiteral("OfficeOnlineEnabled"));
    config.apiValidateChecksumBeforeSave = reader.optionalFlag(QStringLiteral("ApiValidateChecksumBeforeSave"));
    config.apiChecksumFailRetries = reader.optionalInt64(QStringLiteral("ApiChecksumFailRetries"));
    config.apiSaveFileFirstToMemoryLaterToDisk =
        reader.optionalFlag(QStringLiteral("ApiSaveFileFirstToMemoryLaterToDisk"));
    if (!reader.finish(error))
        return std::nullopt;
    return config;
}

QJsonObject BkhServerConfig2::encode() const
{
    QJsonObject object;
    putIfPresent(object, QStringLiteral("MapperClientEnabled"), mapperClientEnabled);
    putIfPresent(object, QStringLiteral("ServerVersion"), serverVersion);
    putIfPresent(object, QStringLiteral("MapperClientMinSupportedVersion"), mapperClientMinSupportedVersion);
    putSettings(object, twoFactorAutSettings);
    putIfPresent(object, QStringLiteral("MaxFileSizeLimit"), maxFileSizeLimit);
    putIfPresent(object, QStringLiteral("MapDriveClientFileSizeLimit"), maxMapDriveFileSizeLimit);
    putIfPresent(object, QStringLiteral("MaxFileSizeReminderDisabled"), maxFileSizeReminderDisabled);
    putIfPresent(object, QStringLiteral("AllRemindersOnLoginDisabled"), allRemindersOnLoginDisabled);
    putIfPresent(object, QStringLiteral("AllowPasswordSaving"), allowPasswordSaving);
    putIfPresent(object, QStringLiteral("blockedFileTypes"), blockedFileTypes);
    putIfPresent(object, QStringLiteral("allowedFileTypes"), allowedFileTypes);
    putIfPresent(object, QStringLiteral("bkhShares"), bkhShares);
    if (singleDriveLetterConfiguration)
        object.insert(QStringLiteral("SingleDriveLetterConfiguration"), singleDriveLetterConfiguration->encode());
    putIfPresent(object, QStringLiteral("FileTypesMessageOption"), fileTypesMessageOption);
    putIfPresent(object, QStringLiteral("FileTypesCustomMessage"), fileTypesCustomMessage);
    putIfPresent(object, QStringLiteral("DLPEnabled"), dlpEnabled);
    putIfPresent(object, QStringLiteral("SSOEnabled"), ssoEnabled);
    putIfPresent(object, QStringLiteral("SLOEnabled"), sloEnabled);
    putIfPresent(object, QStringLiteral("OfficeOnlineEnabled"), officeOnlineEnabled);
    putIfPresent(object, QStringLiteral("ApiValidateChecksumBeforeSave"), apiValidateChecksumBeforeSave);
    putIfPresent(object, QStringLiteral("ApiChecksumFailRetries"), apiChecksumFailRetries);
    putIfPresent(object, QStringLiteral("ApiSaveFileFirstToMemoryLaterToDisk"), apiSaveFileFirstToMemoryLaterToDisk);
    return object;
}

BkhServerConfig BkhServerConfig2::toServerConfig() const
{
    BkhServerConfig config;
    config.mapperClientEnabled = mapperClientEnabled;
    config.mapperClientMinSupportedVersion = mapperClientMinSupportedVersion;
    config.twoFactorAutSettings = twoFactorAutSettings;
    config.maxFileSizeLimit = maxFileSizeLimit;
    config.allowPasswordSaving = allowPasswordSaving;
    config.maxMapDriveFileSizeLimit = maxMapDriveFileSizeLimit;
    config.serverVersion = Version::fromString(serverVersion.value_or(QStringLiteral("1.0.0.0")));
    config.isSuccess = false;
    return config;
}

std::optional<BKHSupportedAuths> BKHSupportedAuths::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("BKHSupportedAuths"));
    BKHSupportedAuths auths;
    auths.adfsEnabled = reader.optionalFlag(QStringLiteral("ADFSEnabled"));
    auths.adfsRequired = reader.optionalFlag(QStringLiteral("ADFSRequired"));
    auths.samlEnabled = reader.optionalFlag(QStringLiteral("SAMLEnabled"));
    auths.samlRequired = reader.optionalFlag(QStringLiteral("SAMLRequired"));
    auths.useCustomLoginProvider = reader.optionalFlag(QStringLiteral("UseCustomLoginProvider"));
    if (!reader.finish(error))
        return std::nullopt;
    return auths;
}

QJsonObject BKHSupportedAuths::encode() const
{
    QJsonObject object;
    putIfPresent(object, QStringLiteral("ADFSEnabled"), adfsEnabled);
    putIfPresent(object, QStringLiteral("ADFSRequired"), adfsRequired);
    putIfPresent(object, QStringLiteral("SAMLEnabled"), samlEnabled);
    putIfPresent(object, QStringLiteral("SAMLRequired"), samlRequired);
    putIfPresent(object, QStringLiteral("UseCustomLoginProvider"), useCustomLoginProvider);
    return object;
}

QString BKHSupportedAuths::description() const
{
    const auto text = [](const std::optional<bool>& flag) {
        return flag ? QString::fromLatin1(*flag ? "true" : "false") : QStringLiteral("nil");
    };
    return QStringLiteral("{adfsEnabled: %1, adfsRequired: %2, samlEnabled: %3, samlRequired: %4, "
                          "useCustomLoginProvider: %5}")
        .arg(text(adfsEnabled), text(adfsRequired), text(samlEnabled), text(samlRequired),
             text(useCustomLoginProvider));
}

std::optional<SessionExchangeResponse> SessionExchangeResponse::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("SessionExchangeResponse"));
    SessionExchangeResponse response;
    response.sessionId = reader.optionalText(QStringLiteral("SessionId"));
    response.sessionIdHash = reader.optionalText(QStringLiteral("SessionIdHash"));
    if (!reader.finish(error))
        return std::nullopt;
    return response;
}

QJsonObject SessionExchangeResponse::encode() const
{
    QJsonObject object;
    putIfPresent(object, QStringLiteral("SessionId"), sessionId);
    putIfPresent(object, QStringLiteral("SessionIdHash"), sessionIdHash);
    return object;
}
