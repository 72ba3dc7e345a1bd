#pragma once

#include "signin/SSOState.h"
#include "signin/ServerConfig.h"

#include <QString>
#include <QStringList>

#include <optional>

// The checks a server configuration passes before a sign-in completes, and what they leave in the
// session. Safe on any thread: they write the session values and the standard default
// "AllowPasswordSaving", and hand their texts back instead of showing them.

struct ConfigurationCheck {
    /// The configuration when every gate passed.
    std::optional<BkhServerConfig> config;
    /// The alert text of the gate that failed.
    QString error;
    /// The notices to show once the sign-in completes.
    std::optional<QString> postponeMsg;

    bool passed() const { return config.has_value(); }
};

namespace ConfigurationChecks {

inline const Version minimumServerVersion{5, 4, 1, 13};
inline const Version maximumServerVersion{10, 0, 0, 0};

/// Copies the file types, flags and shares of a version 2 configuration into the session and
/// runs validateServerConfig on its older form; the reminders count as off when the server
/// disabled them.
ConfigurationCheck onServerConfig(const std::optional<BkhServerConfig2>& config, bool sizeLimitCheck,
                                  SSOState ssoState);

/// The gates in order: a configuration at all, the client enabled, the server version inside the
/// window, the client not older than the server's minimum. Then the password-saving default, the
/// size limits (megabytes to bytes) and the notices.
ConfigurationCheck validateServerConfig(const std::optional<BkhServerConfig>& config, bool sizeLimitCheck,
                                        bool warn, SSOState ssoState);

/// Throws BKHError (MapperClientOutdated or MapperClientNewer) outside [min, max]; inside it sets
/// the session's version text.
void checkSupportedServerVersion(const Version& min, const Version& max, const Version& version);

/// The file types as the session keeps them: lower-cased.
std::optional<QStringList> lowerCasedFileTypes(const std::optional<QStringList>& types);

/// Back to the values of process start for everything a configuration sets, so that an earlier
/// sign-in's shares, version and limits do not outlive a configuration that lacks them.
void resetSessionForSignIn();

} // namespace ConfigurationChecks
