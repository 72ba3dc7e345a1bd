/*
 * Translates the server's configuration and sign-in answers between JSON and C++ structs. Most
 * structs have a static table pairing each JSON key with a member, and decode and encode both go
 * through that table, so changing an entry changes both directions. TwoFactorAuthSettings is
 * handled by hand instead, because its missing values become plain defaults. The newer
 * configuration, BkhServerConfig2, can be reduced to a BkhServerConfig with toServerConfig, which
 * lets later code work with a single type.
 */
#include "signin/ServerConfig.h"

#include "common/JsonFields.h"

using JsonDecode::decodeFields;
using JsonDecode::encodeFields;
using JsonDecode::JsonField;

namespace {

// The table is built on first use and then shared; C++ makes that first initialisation
// thread-safe. The other tables here work the same way.
const QList<JsonField<BkhServerConfig>>& serverConfigFields()
{
    using Config = BkhServerConfig;
    // ServerVersion carries its own pair of converters, because the member is a Version while the
    // JSON holds its text form.
    static const QList<JsonField<Config>> fields{
        {"MapperClientEnabled", &Config::mapperClientEnabled},
        {"ServerVersion", &Config::serverVersion,
         [](const QJsonValue& v, QString* e) { return Version::decode(v, e); },
         [](const Version& version) { return QJsonValue(version.description()); }},
        {"MapperClientMinSupportedVersion", &Config::mapperClientMinSupportedVersion},
        {"TwoFactorAutSettings", &Config::twoFactorAutSettings},
        {"MaxFileSizeLimit", &Config::maxFileSizeLimit},
        {"IsSuccess", &Config::isSuccess},
        {"AllowPasswordSaving", &Config::allowPasswordSaving},
        {"MaxMapDriveFileSizeLimit", &Config::maxMapDriveFileSizeLimit},
    };
    return fields;
}

const QList<JsonField<BkhServerConfig2>>& serverConfig2Fields()
{
    using Config = BkhServerConfig2;
    // Two entries differ from the table above. ServerVersion stays plain text here until
    // toServerConfig parses it, and maxMapDriveFileSizeLimit is filled from
    // MapDriveClientFileSizeLimit instead of MaxMapDriveFileSizeLimit. A few keys begin with a
    // small letter, so keep each spelling as it stands.
    static const QList<JsonField<Config>> fields{
        {"MapperClientEnabled", &Config::mapperClientEnabled},
        {"ServerVersion", &Config::serverVersion},
        {"MapperClientMinSupportedVersion", &Config::mapperClientMinSupportedVersion},
        {"TwoFactorAutSettings", &Config::twoFactorAutSettings},
        {"MaxFileSizeLimit", &Config::maxFileSizeLimit},
        {"MapDriveClientFileSizeLimit", &Config::maxMapDriveFileSizeLimit},
        {"MaxFileSizeReminderDisabled", &Config::maxFileSizeReminderDisabled},
        {"AllRemindersOnLoginDisabled", &Config::allRemindersOnLoginDisabled},
        {"AllowPasswordSaving", &Config::allowPasswordSaving},
        {"blockedFileTypes", &Config::blockedFileTypes},
        {"allowedFileTypes", &Config::allowedFileTypes},
        {"bkhShares", &Config::bkhShares},
        {"SingleDriveLetterConfiguration", &Config::singleDriveLetterConfiguration},
        {"FileTypesMessageOption", &Config::fileTypesMessageOption},
        {"FileTypesCustomMessage", &Config::fileTypesCustomMessage},
        {"DLPEnabled", &Config::dlpEnabled},
        {"SSOEnabled", &Config::ssoEnabled},
        {"SLOEnabled", &Config::sloEnabled},
        {"OfficeOnlineEnabled", &Config::officeOnlineEnabled},
        {"ApiValidateChecksumBeforeSave", &Config::apiValidateChecksumBeforeSave},
        {"ApiChecksumFailRetries", &Config::apiChecksumFailRetries},
        {"ApiSaveFileFirstToMemoryLaterToDisk", &Config::apiSaveFileFirstToMemoryLaterToDisk},
    };
    return fields;
}

const QList<JsonField<BKHSupportedAuths>>& supportedAuthsFields()
{
    using Auths = BKHSupportedAuths;
    // These flags are optional members, so a flag that was not given can be told apart from one
    // that is false.
    static const QList<JsonField<Auths>> fields{
        {"ADFSEnabled", &Auths::adfsEnabled},
        {"ADFSRequired", &Auths::adfsRequired},
        {"SAMLEnabled", &Auths::samlEnabled},
        {"SAMLRequired", &Auths::samlRequired},
        {"UseCustomLoginProvider", &Auths::useCustomLoginProvider},
    };
    return fields;
}

const QList<JsonField<SessionExchangeResponse>>& sessionExchangeFields()
{
    static const QList<JsonField<SessionExchangeResponse>> fields{
        {"SessionId", &SessionExchangeResponse::sessionId},
        {"SessionIdHash", &SessionExchangeResponse::sessionIdHash},
    };
    return fields;
}

} // namespace

// Reads all five values first and asks the reader for its verdict at the end. A missing Enabled
// counts as false, so two-factor sign-in stays off unless the server turns it on, and a missing
// text becomes an empty string.
std::optional<TwoFactorAuthSettings> TwoFactorAuthSettings::decode(const QJsonValue& value, QString* error)
{
    JsonReader reader(value, QStringLiteral("TwoFactorAuthSettings"));
    TwoFactorAuthSettings settings;
    settings.enabled = reader.optionalFlag(QStringLiteral("Enabled")).value_or(false);
    settings.host = reader.optionalText(QStringLiteral("Host")).value_or(QString());
    settings.iKey = reader.optionalText(QStringLiteral("IKey")).value_or(QString());
    settings.sKey = reader.optionalText(QStringLiteral("SKey")).value_or(QString());
    settings.aKey = reader.optionalText(QStringLiteral("AKey")).value_or(QString());
    // If the reader reports a failure, the values gathered so far are discarded and the caller
    // gets nothing, never a half-filled struct.
    if (!reader.finish(error))
        return std::nullopt;
    return settings;
}

// Writes all five keys whatever their values. Settings decoded from an object holding just Enabled
// therefore come back with four more keys, each an empty string.
QJsonObject TwoFactorAuthSettings::encode() const
{
    return QJsonObject{{QStringLiteral("Enabled"), enabled},
                       {QStringLiteral("Host"), host},
                       {QStringLiteral("IKey"), iKey},
                       {QStringLiteral("SKey"), sKey},
                       {QStringLiteral("AKey"), aKey}};
}

// Hands decodeFields a default-constructed struct to fill; the other table-driven decoders do the
// same with their own type and table.
std::optional<BkhServerConfig> BkhServerConfig::decode(const QJsonValue& value, QString* error)
{
    return decodeFields(value, QStringLiteral("BkhServerConfig"), BkhServerConfig(), serverConfigFields(), error);
}

QJsonObject BkhServerConfig::encode() const
{
    return encodeFields(*this, serverConfigFields());
}

std::optional<BkhServerConfig2> BkhServerConfig2::decode(const QJsonValue& value, QString* error)
{
    return decodeFields(value, QStringLiteral("BkhServerConfig2"), BkhServerConfig2(), serverConfig2Fields(), error);
}

QJsonObject BkhServerConfig2::encode() const
{
    return encodeFields(*this, serverConfig2Fields());
}

// Copies what the two configurations have in common. The rest, such as the file type lists and the
// SSO flags, is lost, so a caller that needs those must keep the BkhServerConfig2.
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
    // The newer configuration has no IsSuccess key, so this is a constant and not the server's
    // answer; do not read it as a failed request.
    config.isSuccess = false;
    return config;
}

std::optional<BKHSupportedAuths> BKHSupportedAuths::decode(const QJsonValue& value, QString* error)
{
    return decodeFields(value, QStringLiteral("BKHSupportedAuths"), BKHSupportedAuths(), supportedAuthsFields(), error);
}

QJsonObject BKHSupportedAuths::encode() const
{
    return encodeFields(*this, supportedAuthsFields());
}

// Gives a one-line text with three possible words per flag. If adfsEnabled is true, adfsRequired
// is false and the others are unset, it starts "{adfsEnabled: true, adfsRequired: false,
// samlEnabled: nil".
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
    return decodeFields(value, QStringLiteral("SessionExchangeResponse"), SessionExchangeResponse(),
                        sessionExchangeFields(), error);
}

QJsonObject SessionExchangeResponse::encode() const
{
    return encodeFields(*this, sessionExchangeFields());
}
