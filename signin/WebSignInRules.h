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

/// What a finished page's address asks for. Every row but the federation-host row (3) applies
/// only to a page of the server's own origin.
struct PageOutcome {
    /// The rows that matched, in table order; when `stopped`, the last one ended the handling.
    QList<int> rows;
    bool stopped = false;
    /// The page got past the re-authentication and error rows: the first-load flag goes.
    bool clearsFirstLoad = false;
    // Query values of the page (empty when absent).
    QString session;
    QString username;
    QString fqdn;
    QString sAMAccountName;
    QString duoSession;
    /// Host of a federation sign-in page (row 3).
    QString federationHost;

    bool has(int row) const { return rows.contains(row); }
};

PageOutcome pageOutcome(const QUrl& page, const QString& typedAddress, bool firstLoad);

/// Same scheme, host and port (a scheme's default port when none is given).
bool sameOrigin(const QUrl& page, const QUrl& server);

} // namespace WebSignInRules
