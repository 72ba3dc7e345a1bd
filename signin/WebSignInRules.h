#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// The web sign-in's decisions that depend only on addresses and replies: the pages it opens and
// what the address of a finished page means.

namespace WebSignInRules {

/// The typed server address as pages are compared with it: white space trimmed, trailing "/"
/// removed, the scheme's default port dropped. Nothing when it forms no http or https address.
std::optional<QUrl> normalisedAddress(const QString& typed);

/// The client name sent with the pages: the computer's name ("BKHClient" when it has none),
/// spaces as "_", right single quotation marks removed.
QString clientName(const QString& computerName);

/// The Microsoft sign-in page below the typed address. In these pages every query value is
/// percent-escaped, so that the server reads back exactly the value given.
QString microsoftPage(const QString& address, const QString& appVersion, const QString& deviceId,
                      const QString& clientOS, const QString& computerName);
/// The single-sign-on page (`pageName` "LoginMacSSO" or "LoginMobileSSO").
QString ssoPage(const QString& address, const QString& pageName, const QString& appVersion,
                const QString& deviceId, const QString& clientOS, const QString& computerName);
/// The single-sign-on page opened after an authorisation diversion.
QString diversionPage(const QString& address, const QString& appVersion, const QString& deviceId,
                      const QString& clientOS);
/// "LoginMobileSSO" for a GetServerVersion body naming a version below 5.3.0.0, else "LoginMacSSO".
QString ssoPageName(const std::optional<QByteArray>& versionBody);

/// What a finished page's address asks for, in the order they are checked.
enum class PageStep {
    signedIn,                 ///< the sign-in response with session and user name
    reauthenticated,          ///< a re-authentication finished ("?token=done"); ends the handling
    identityProviderRecorded, ///< a federation sign-in page, of any site: its host is kept for the log-off
    deviceApprovalNeeded,     ///< the server wants this device approved; ends
    licensesExceeded,         ///< no licence left for the user; ends
    mappedAccountTwoFactor,   ///< a mapped account: its second factor follows
    backToPasswordForm,       ///< the server offers no single sign-on: the password form; ends
    twoFactorDone,            ///< the second factor of a mapped account passed; ends
    passwordSignInGoesOn,     ///< the server check page: the password sign-in carries on; ends
    routedTwoFactor,          ///< a two-factor session: the server-routed two-factor road; ends
    configurationWithSession, ///< session, domain and account: the configuration is asked for
    cookieConfiguration,      ///< the page's cookies sign in; ends
};

/// What a finished page's address asks for. Every step but `identityProviderRecorded` applies
/// only to a page of the server's own origin.
struct PageOutcome {
    /// The steps that matched, in order; when `stopped`, the last one ended the handling.
    QList<PageStep> steps;
    bool stopped = false;
    /// The page got past the re-authentication and error steps: the first-load flag goes.
    bool clearsFirstLoad = false;
    // Query values of the page (empty when absent).
    QString session;
    QString username;
    QString fqdn;
    QString sAMAccountName;
    QString duoSession;
    /// Host of a federation sign-in page.
    QString federationHost;

    bool has(PageStep step) const { return steps.contains(step); }
};

PageOutcome pageOutcome(const QUrl& page, const QString& typedAddress, bool firstLoad);

/// Same scheme, host and port (a scheme's default port when none is given).
bool sameOrigin(const QUrl& page, const QUrl& server);

} // namespace WebSignInRules
