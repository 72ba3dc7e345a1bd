/*
 * Copies a server configuration into the session and decides whether the sign-in may go on.
 * onServerConfig stores the file types, flags and shares before validateServerConfig runs its
 * gates, so those values stay in the session even after a refusal. Once the gates pass,
 * validateServerConfig stores the limits and builds the postponed notice, partly from the file
 * types stored earlier, so the order matters. resetSessionForSignIn clears the session values
 * between sign-ins but leaves the "AllowPasswordSaving" default alone.
 */
#include "signin/ConfigurationChecks.h"

#include "common/BKHError.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/SettingsStore.h"

namespace ConfigurationChecks {

namespace {

constexpr double bytesPerMegabyte = 1048576.0;

// Takes the first source that is present: the direct list, even an empty one, then the stacked
// shares, then what the session already holds. A configuration with neither list therefore leaves
// the session's shares unchanged.
std::optional<QList<BKHShare>> sharesOf(const BkhServerConfig2& config)
{
    if (config.bkhShares)
        return config.bkhShares;
    if (!config.singleDriveLetterConfiguration || !config.singleDriveLetterConfiguration->Shares)
        return Session::shares();
    QList<BKHShare> shares;
    for (const BKHStackedShare& stacked : *config.singleDriveLetterConfiguration->Shares) {
        // A share without the flag counts as enabled, whereas validateServerConfig treats a whole
        // configuration without it as disabled.
        if (!stacked.mapperClientEnabled.value_or(true))
            continue;
        BKHShare share;
        share.sharePath = stacked.shareName;
        share.downloadEnabled = stacked.downloadEnabled;
        share.mapperClientEnabled = stacked.mapperClientEnabled.value_or(true);
        share.webClientEnabled = stacked.webClientEnabled;
        share.isStorageAPI = stacked.isStorageAPI;
        shares.append(share);
    }
    return shares;
}

QString fileTypesNotice()
{
    QString text;
    const QStringList allowed = Session::allowedFileTypes().value_or(QStringList());
    const QStringList blocked = Session::blockedFileTypes().value_or(QStringList());
    // A filled allowed list wins, so the blocked list is described only when the allowed one is
    // empty.
    if (!allowed.isEmpty())
        text = BKHError::AllowedFileTypesEnabled(allowed).errorDescription();
    else if (!blocked.isEmpty())
        text = BKHError::BlockedFileTypesEnabled(blocked).errorDescription();
    else
        return QString();
    // The standard text stays for other options, and also for "CustomMessage" when no custom text
    // is set.
    const QString option = Session::fileTypesMessageOption().value_or(QString());
    if (option == QLatin1String("CustomMessage")) {
        if (const std::optional<QString> custom = Session::fileTypesCustomMessage())
            text = *custom;
    } else if (option == QLatin1String("NoMessage")) {
        text.clear();
    }
    // Under "NoMessage" this returns just the two line breaks; validateServerConfig checks for
    // exactly that.
    return QStringLiteral("\n\n") + text;
}

ConfigurationCheck refused(const QString& text)
{
    // config stays empty, which is what makes passed() false.
    ConfigurationCheck check;
    check.error = text;
    return check;
}

} // namespace

ConfigurationCheck onServerConfig(const std::optional<BkhServerConfig2>& config, bool sizeLimitCheck,
                                  SSOState ssoState)
{
    // Fails with an empty error text and leaves the session untouched, unlike
    // validateServerConfig, which answers a missing configuration with UnknownError.
    if (!config)
        return {};
    const QStringList blocked = config->blockedFileTypes.value_or(QStringList());
    BKH_LOG_DEBUG(QStringLiteral("Blocked files types: ") + blocked.join(QStringLiteral(", ")));
    Session::setBlockedFileTypes(lowerCasedFileTypes(config->blockedFileTypes));
    const QStringList allowed = config->allowedFileTypes.value_or(QStringList());
    BKH_LOG_DEBUG(QStringLiteral("Allowed files types: ") + allowed.join(QStringLiteral(", ")));
    Session::setAllowedFileTypes(lowerCasedFileTypes(config->allowedFileTypes));

    Session::setFileTypesMessageOption(config->fileTypesMessageOption);
    Session::setFileTypesCustomMessage(config->fileTypesCustomMessage);
    // Missing values fall back to off, and to 2 retries, the same as resetSessionForSignIn sets.
    Session::setSSOEnabled(config->ssoEnabled.value_or(false));
    Session::setSLOEnabled(config->sloEnabled.value_or(false));
    Session::setValidateChecksumBeforeSave(config->apiValidateChecksumBeforeSave.value_or(false));
    Session::setSaveFileFirstToMemoryLaterToDisk(config->apiSaveFileFirstToMemoryLaterToDisk.value_or(false));
    Session::setChecksumFailRetries(config->apiChecksumFailRetries.value_or(2));
    Session::setShares(sharesOf(*config));

    // Either switch alone turns the size notices off. The password and file type notices do not
    // depend on warn.
    const bool warn = !config->allRemindersOnLoginDisabled.value_or(false)
        && !config->maxFileSizeReminderDisabled.value_or(false);
    return validateServerConfig(config->toServerConfig(), sizeLimitCheck, warn, ssoState);
}

ConfigurationCheck validateServerConfig(const std::optional<BkhServerConfig>& config, bool sizeLimitCheck,
                                        bool warn, SSOState ssoState)
{
    if (!config)
        return refused(BKHError::UnknownError().errorDescription());
    if (!config->mapperClientEnabled.value_or(false))
        return refused(BKHError::MapperClientDisabled().errorDescription());
    if (config->serverVersion) {
        // Stored before the check, so a refused version remains in the session, while the version
        // text is set only when the check passes.
        Session::setServerVersion(config->serverVersion);
        try {
            checkSupportedServerVersion(minimumServerVersion, maximumServerVersion, *config->serverVersion);
        } catch (const BKHError& error) {
            return refused(error.errorDescription());
        }
    }
    if (config->mapperClientMinSupportedVersion) {
        const std::optional<Version> minimum = Version::fromString(*config->mapperClientMinSupportedVersion);
        const std::optional<Version> app = Version::fromString(appVersionString());
        // The age check applies only when both version texts could be read; otherwise this gate is
        // passed.
        if (minimum && app && *app < *minimum)
            return refused(BKHError::MapperClientOutdated(*app, *minimum).errorDescription());
    }

    platform::SettingsStore standard = platform::SettingsStore::standard();
    standard.set(QStringLiteral("AllowPasswordSaving"), config->allowPasswordSaving.value_or(true));
    // Cleared before sizeLimitCheck is looked at, so a call without that check ends with no limits
    // and does not keep old ones.
    Session::setMapDriveSizeLimit(std::nullopt);
    Session::setServerFileSizeLimit(std::nullopt);

    ConfigurationCheck check;
    check.config = config;
    // Leaving here also skips the password and file type notices, not just the size limits.
    if (!sizeLimitCheck)
        return check;

    QString notice;
    // A drive limit above zero wins, and the general limit is then neither stored nor mentioned.
    // Missing, zero and negative values mean no limit. A value of 5 is stored as 5 * 1048576 =
    // 5242880 bytes.
    if (config->maxMapDriveFileSizeLimit && *config->maxMapDriveFileSizeLimit > 0) {
        Session::setMapDriveSizeLimit(*config->maxMapDriveFileSizeLimit * bytesPerMegabyte);
        if (warn)
            notice = BKHError::MaxMapDriveFileSizeLimitWarning(*config->maxMapDriveFileSizeLimit).errorDescription();
    } else if (config->maxFileSizeLimit && *config->maxFileSizeLimit > 0) {
        Session::setServerFileSizeLimit(*config->maxFileSizeLimit * bytesPerMegabyte);
        if (warn)
            notice = BKHError::MaxFileSizeLimitWarning(*config->maxFileSizeLimit).errorDescription();
    }
    // Reads back the default written above. The notice is left out for the sso and azure states.
    if (!standard.boolean(QStringLiteral("AllowPasswordSaving")).value_or(false) && ssoState != SSOState::sso
        && ssoState != SSOState::azure)
        notice += QStringLiteral("\n\n") + BKHError::PasswordSavingDisallowed().errorDescription();
    notice += fileTypesNotice();
    // A notice of two line breaks alone comes from a silenced file type message and would show as
    // an empty alert.
    if (!notice.isEmpty() && notice != QLatin1String("\n\n"))
        check.postponeMsg = notice;
    return check;
}

void checkSupportedServerVersion(const Version& min, const Version& max, const Version& version)
{
    // Equality looks at three parts and ordering at four, so 10.0.0.7 and 5.4.1.2 are inside.
    if (!(version == max) && !(version < max))
        throw BKHError::MapperClientOutdated(max, version);
    if (!(version == min) && !(min < version))
        throw BKHError::MapperClientNewer(min, version);
    Session::setServerVersionString(version.description());
}

std::optional<QStringList> lowerCasedFileTypes(const std::optional<QStringList>& types)
{
    // A missing list stays missing, so it can still be told apart from an empty one.
    if (!types)
        return std::nullopt;
    QStringList result;
    result.reserve(types->size());
    for (const QString& entry : *types)
        result.append(entry.toLower());
    return result;
}

void resetSessionForSignIn()
{
    Session::setServerVersion(std::nullopt);
    // The text returns to the same four parts as minimumServerVersion, while the version itself is
    // cleared.
    Session::setServerVersionString(QStringLiteral("5.4.1.13"));
    Session::setBlockedFileTypes(std::nullopt);
    Session::setAllowedFileTypes(std::nullopt);
    Session::setMapDriveSizeLimit(std::nullopt);
    Session::setServerFileSizeLimit(std::nullopt);
    Session::setShares(std::nullopt);
    Session::setSSOEnabled(false);
    Session::setSLOEnabled(false);
    Session::setValidateChecksumBeforeSave(false);
    Session::setChecksumFailRetries(2);
    Session::setSaveFileFirstToMemoryLaterToDisk(false);
    Session::setFileTypesMessageOption(std::nullopt);
    Session::setFileTypesCustomMessage(std::nullopt);
    // onServerConfig does not set this one, yet it is cleared along with the rest.
    Session::setViewerFileTypes(std::nullopt);
}

} // namespace ConfigurationChecks
