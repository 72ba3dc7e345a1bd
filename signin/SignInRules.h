#pragma once

#include "signin/Login2.h"
#include "signin/SSOState.h"
#include "signin/ServerConfig.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

// The decisions of the sign-in road that depend only on what was typed and what the server said.

namespace SignInRules {

/// The address as the Connect button leaves it: "https://" in front unless it starts with
/// "http://" or "https://" (the text is not trimmed first).
QString withScheme(const QString& typed);

/// The address with spaces and tabs trimmed from both ends, as a URL; nothing when it forms no
/// absolute http or https address with a host.
std::optional<QUrl> serverURL(const QString& typed);

/// The refusal text for an address that would carry the password in the clear: plain http to
/// anything but a loopback address or the origin the user confirmed. Nothing when it may be used.
std::optional<QString> insecureAddressRefusal(const QUrl& url);

/// Plain http to a host that is not loopback and not yet confirmed: Connect asks first.
bool needsPlainHttpConsent(const QUrl& url);
/// The warning shown before such a server is used.
QString plainHttpWarningTitle();
QString plainHttpWarningText(const QUrl& url);

/// Whether this client is older than the server's minimum; both compared as versions. A minimum
/// that is no version does not refuse.
bool isClientOutdated(const QString& appVersion, const QString& minimum);

/// The kind GetSupportedAuths asks for. `shortVersion` is the application's three-part version;
/// the custom login provider is offered from 7.0.0 on (compared as versions).
SSOState chooseSSOState(const BKHSupportedAuths& auths, const QString& shortVersion);
/// True when the server forces its web sign-in (ADFS or SAML enabled and required).
bool isWebSignInForced(const BKHSupportedAuths& auths);

/// The whole user name is an e-mail address.
bool isValidEmail(const QString& userName);

/// The sign-in form's fields in the order they are sent. Texts are NFKC-normalised; spaces in the
/// computer name become "_" and right single quotation marks go; an empty name is "BKHClient".
/// Without a device identifier the field is left out.
QList<QPair<QString, QString>> loginFormFields(const QString& userName, const QString& password,
                                               const QString& appVersion, const QString& clientOS,
                                               const QString& computerName,
                                               const std::optional<QString>& deviceIdentifier);
/// The form as the body of the request (application/x-www-form-urlencoded).
QByteArray loginFormBody(const QList<QPair<QString, QString>>& fields);

/// What the Login2 reply asks for, before the configuration is read.
struct LoginReplyOutcome {
    enum class Kind {
        Invalid,           ///< no record: the sign-in ends with `message`
        Refused,           ///< an alert with `message`, the sign-in ends
        DeviceNotAuthorized,
        TwoFactorRequired, ///< the reply carries "secureDuoRequired"
        Continue,          ///< go on to the configuration; `warning` may be set
    };
    Kind kind = Kind::Invalid;
    QString message;
    std::optional<QString> warning;
    std::optional<Login2> record;
};
LoginReplyOutcome readLoginReply(const QString& replyText);

/// What a sign-in with a checked configuration leads to.
struct LoginDecision {
    enum class Kind { Refused, TwoFactor, Done };
    Kind kind = Kind::Refused;
    QString message;
    std::optional<TwoFactorAuthSettings> settings;
    /// A notice for the log ("Password will expire soon. …").
    std::optional<QString> logLine;
};
LoginDecision decideLogin(const Login2& record, const BkhServerConfig& config);

/// The viewer file types from the quoted reply: first and last character dropped, split at ".";
/// nothing when the text is shorter than two characters.
std::optional<QStringList> viewerFileTypes(const QString& reply);

/// The warning for a measured speed in Mb/s, or nothing from 10.0 on.
std::optional<QString> speedTestWarning(double megabitsPerSecond);
/// "Speed: 12.34 Mb/s".
QString speedLogMessage(double megabitsPerSecond);

} // namespace SignInRules
