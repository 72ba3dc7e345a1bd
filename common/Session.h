#pragma once

#include "common/BKHAPIClient.h"
#include "common/BKHShare.h"
#include "common/Preferences.h"
#include "common/Version.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The session keys of the app-group suite, shared with the drive host.
namespace SharedKey {
/// Never written: the token would lie on disk in the clear. The drive host gets it over the
/// session bus; a file an earlier version wrote loses it (removeStoredSessionToken()).
inline const QString apiToken = QStringLiteral("apiToken");
inline const QString server = QStringLiteral("server");
inline const QString allowedFileTypes = QStringLiteral("allowedFileTypes");
inline const QString blockedFileTypes = QStringLiteral("blockedFileTypes");
inline const QString mapDriveSizeLimit = QStringLiteral("mapDriveSizeLimit");
inline const QString serverFileSizeLimit = QStringLiteral("serverFileSizeLimit");
inline const QString apiValidateChecksumBeforeSave = QStringLiteral("apiValidateChecksumBeforeSave");
inline const QString apiChecksumFailRetries = QStringLiteral("apiChecksumFailRetries");
inline const QString apiSaveFileFirstToMemoryLaterToDisk =
    QStringLiteral("apiSaveFileFirstToMemoryLaterToDisk");
inline const QString serverVersion = QStringLiteral("serverVersion");
inline const QString bkhShares = QStringLiteral("bkhShares");
/// The drive's content cache limit in MiB (not in the Preferences window); absent: 10 % of the disk.
inline const QString fileProviderCacheLimitMB = QStringLiteral("fileProviderCacheLimitMB");
/// The signed-in user's name: the drive keeps a pending save for the user who made it.
inline const QString userName = QStringLiteral("userName");
} // namespace SharedKey

/// The signed-in user's session values of this process. Sign-in writes them, log-off clears the
/// token, everything else reads them; every accessor is safe from any thread.
namespace Session {

std::optional<QString> serverURL();
void setServerURL(const std::optional<QString>& url);

std::optional<QString> token();
void setToken(const std::optional<QString>& token);

/// The name the user signed in with (nothing after single sign-on when the server names nobody).
std::optional<QString> userName();
void setUserName(const std::optional<QString>& name);

/// The version text the lock calls send; "5.4.1.13" until sign-in sets it.
QString serverVersionString();
void setServerVersionString(const QString& text);

std::optional<Version> serverVersion();
void setServerVersion(const std::optional<Version>& version);

/// Lower-cased entries of the form ".ext".
std::optional<QStringList> blockedFileTypes();
void setBlockedFileTypes(const std::optional<QStringList>& types);
std::optional<QStringList> allowedFileTypes();
void setAllowedFileTypes(const std::optional<QStringList>& types);

/// Bytes; nothing when the server sets no limit.
std::optional<double> mapDriveSizeLimit();
void setMapDriveSizeLimit(const std::optional<double>& bytes);
std::optional<double> serverFileSizeLimit();
void setServerFileSizeLimit(const std::optional<double>& bytes);

std::optional<QList<BKHShare>> shares();
void setShares(const std::optional<QList<BKHShare>>& shares);

bool ssoEnabled();
void setSSOEnabled(bool enabled);
bool sloEnabled();
void setSLOEnabled(bool enabled);
bool validateChecksumBeforeSave();
void setValidateChecksumBeforeSave(bool enabled);
/// 2 until sign-in sets it.
qint64 checksumFailRetries();
void setChecksumFailRetries(qint64 retries);
bool saveFileFirstToMemoryLaterToDisk();
void setSaveFileFirstToMemoryLaterToDisk(bool enabled);

std::optional<QString> fileTypesMessageOption();
void setFileTypesMessageOption(const std::optional<QString>& option);
std::optional<QString> fileTypesCustomMessage();
void setFileTypesCustomMessage(const std::optional<QString>& message);

std::optional<QStringList> viewerFileTypes();
void setViewerFileTypes(const std::optional<QStringList>& types);

/// The token the callers of the routed requests pass.
std::optional<QString> routedSessionId();
void setRoutedSessionId(const std::optional<QString>& token);

/// Seconds since 2001-01-01 UTC of the last "requestTimeout" notice; the time of the first use
/// in this process until one is posted.
double lastRequestTimeoutNotice();
void setLastRequestTimeoutNotice(double seconds);
/// Seconds since 2001-01-01 UTC of the last "azureADAuthError" notice; 0 until one is posted.
double lastAzureADAuthErrorNotice();
void setLastAzureADAuthErrorNotice(double seconds);

/// True, and the stored time set to now, when now is more than 20 s past the last
/// "requestTimeout" notice; the check and the update are one step. The first call of a
/// process answers false.
bool shouldPostRequestTimeoutNotice();
/// The same throttle for "azureADAuthError" (its first call answers true).
bool shouldPostAzureADAuthErrorNotice();

/// Back to the values of process start (tests only).
void resetForTesting();

} // namespace Session

/// Writes the session keys of the app-group suite from the session values; a value that is none
/// removes its key. The token is not among them: "apiToken" is removed whatever the session holds.
void writeSharedSession();
/// Removes "apiToken" from the suite when a file written before holds it (at every start).
void removeStoredSessionToken();
/// Rewrites only "bkhShares" from the session's share list.
void writeSharedShares();

/// Removes the eleven session keys from the suite in one write; the Preferences keys stay.
void clearSharedSession();

/// The version saved in the suite, or 5.0.0.0 when it is missing or does not parse.
Version savedServerVersion();

/// Is the path's type (".ext" lower-cased, "." without extension) blocked by the session's
/// lists? A non-empty allowed list decides alone; otherwise the blocked list does.
bool isFileTypeBlocked(const QString& path);

/// Computed once per process.
QString appVersionString();
QString osVersionString();
QString fileProviderDomainName();
QString cloudStorageMountPath();
