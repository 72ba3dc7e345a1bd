/*
 * Builds the addresses of the web sign-in pages and works out from the address of a loaded page
 * what the sign-in does next. Typed addresses are normalised first, so that page paths can be
 * appended and origins compared. pageOutcome is the centre: it reads the query values, then walks
 * an ordered list of tests that add steps and may stop. No state is kept between calls; whether
 * this is the first load is passed in.
 */
#include "signin/WebSignInRules.h"

#include "common/Utilities.h"
#include "common/Version.h"
#include "platform/core/UrlQuery.h"

namespace WebSignInRules {

namespace {

/// A query value as the server reads it back: "+", "&", "=", blanks and non-ASCII escaped (UTF-8).
QString escaped(const QString& value)
{
    return platform::percentEscapeQuery(value);
}

} // namespace

std::optional<QUrl> normalisedAddress(const QString& typed)
{
    QString text = typed.trimmed();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return std::nullopt;
    url.setScheme(scheme);
    if ((scheme == QLatin1String("https") && url.port() == 443) || (scheme == QLatin1String("http") && url.port() == 80))
        url.setPort(-1);
    return url;
}

// Follows the same rule as the clientName field of SignInRules::loginFormFields. It has to run
// before escaping, which would leave no blanks to replace.
QString clientName(const QString& computerName)
{
    QString name = computerName.isEmpty() ? QStringLiteral("BKHClient") : computerName;
    return name.replace(QLatin1Char(' '), QLatin1Char('_')).remove(QChar(0x2019));
}

QString microsoftPage(const QString& address, const QString& appVersion, const QString& deviceId,
                      const QString& clientOS, const QString& computerName)
{
    return address + QStringLiteral("/Account/Login?clientType=Mac&clientVersion=") + escaped(appVersion)
        + QStringLiteral("&clientIdentifier=") + escaped(deviceId) + QStringLiteral("&clientOS=") + escaped(clientOS)
        + QStringLiteral("&clientName=") + escaped(clientName(computerName));
}

QString ssoPage(const QString& address, const QString& pageName, const QString& appVersion,
                const QString& deviceId, const QString& clientOS, const QString& computerName)
{
    return address + QStringLiteral("/Account/") + pageName + QStringLiteral("?clientVersion=") + escaped(appVersion)
        + QStringLiteral("&clientIdentifier=") + escaped(deviceId) + QStringLiteral("&clientOS=") + escaped(clientOS)
        + QStringLiteral("&clientName=") + escaped(clientName(computerName));
}

QString diversionPage(const QString& address, const QString& appVersion, const QString& deviceId,
                      const QString& clientOS)
{
    return address + QStringLiteral("/Account/LoginMacSSO?clientVersion=") + escaped(appVersion)
        + QStringLiteral("&clientIdentifier=") + escaped(deviceId) + QStringLiteral("&clientOS=") + escaped(clientOS);
}

QString ssoPageName(const std::optional<QByteArray>& versionBody)
{
    if (versionBody) {
        // fromUtf8 puts replacement characters in place of bad bytes, so encoding the text again
        // gives different bytes. The comparison below detects bad input this way.
        const QString text = QString::fromUtf8(*versionBody);
        // Text that is not UTF-8 reads as the newer page.
        if (text.toUtf8() == *versionBody) {
            // Version 5.2.9 gets the mobile page, 5.3.0 the other. An absent body or a text that
            // forms no version also ends at the other page.
            if (const std::optional<Version> version = Version::fromString(text); version && *version < Version(5, 3, 0, 0))
                return QStringLiteral("LoginMobileSSO");
        }
    }
    return QStringLiteral("LoginMacSSO");
}

namespace {

// Fills in the scheme's default port, so an https address without a port and one with 443 count as
// the same origin.
int effectivePort(const QUrl& url)
{
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

} // namespace

bool sameOrigin(const QUrl& page, const QUrl& server)
{
    return page.scheme().compare(server.scheme(), Qt::CaseInsensitive) == 0
        && page.host().compare(server.host(), Qt::CaseInsensitive) == 0 && effectivePort(page) == effectivePort(server);
}

// The order of the tests matters: one address can fit several of them, and a stop keeps the later
// ones from adding steps. The query values are filled in before the first test, so they are
// present whichever step ends the walk.
PageOutcome pageOutcome(const QUrl& page, const QString& typedAddress, bool firstLoad)
{
    PageOutcome out;
    const QString text = page.toString(QUrl::FullyEncoded);
    const std::optional<QUrl> server = normalisedAddress(typedAddress);
    const bool own = server && sameOrigin(page, *server);
    const QString address = server ? server->toString(QUrl::FullyEncoded) : QString();
    const auto value = [&page](const char* name) { return queryValue(page, QString::fromLatin1(name)); };
    const std::optional<QString> session = value("session");
    const std::optional<QString> username = value("username");
    const std::optional<QString> fqdn = value("fqdn");
    const std::optional<QString> sam = value("sAMAccountName");
    const std::optional<QString> duoSession = value("duoSession");
    out.session = session.value_or(QString());
    out.username = username.value_or(QString());
    out.fqdn = fqdn.value_or(QString());
    out.sAMAccountName = sam.value_or(QString());
    out.duoSession = duoSession.value_or(QString());

    const auto contains = [&text](const QString& part) { return text.contains(part, Qt::CaseSensitive); };
    // The origin test is needed beside the text search, because a page of another site can carry
    // the server's address inside its query.
    const auto below = [&](const char* path) { return own && contains(address + QLatin1String(path)); };
    const auto stop = [&out](PageStep step) {
        out.steps.append(step);
        out.stopped = true;
        return out;
    };

    // Does not stop the walk. If the address also has fqdn and sAMAccountName,
    // configurationWithSession can follow as a second step.
    if (own && contains(QStringLiteral("Account/LoginResponse.aspx?session=")) && session && username)
        out.steps.append(PageStep::signedIn);
    if (own && contains(QStringLiteral("?token=done")))
        return stop(PageStep::reauthenticated);
    // The origin is not asked for here, since the page may belong to an identity provider on
    // another host. That host is recorded and the walk goes on.
    if (contains(QStringLiteral("?wa=wsignin1.0"))) {
        out.steps.append(PageStep::identityProviderRecorded);
        out.federationHost = page.host();
    }
    if (own && contains(QStringLiteral("error=true&message=DeviceApprovalRequired")))
        return stop(PageStep::deviceApprovalNeeded);
    if (own && contains(QStringLiteral("error=true&message=LicensesExceeded")))
        return stop(PageStep::licensesExceeded);
    if (below("/account/LoginMappedSSO.aspx") && sam)
        out.steps.append(PageStep::mappedAccountTwoFactor);
    // ssoPage and diversionPage build addresses of this form, so the first load can be the
    // application's own request and must pass. Seen later, it leads back to the password form.
    if (below("/Account/LoginMacSSO?clientVersion=") && !firstLoad)
        return stop(PageStep::backToPasswordForm);
    // Has to stand before the plain LoginMacSSO.aspx test at the end, which this address would
    // match too.
    if (below("/account/LoginMacSSO.aspx?duo=done") && sam)
        return stop(PageStep::twoFactorDone);
    if (below("/api/v1/server/IsServerValid"))
        return stop(PageStep::passwordSignInGoesOn);
    // Set only when none of the stops above applied, and so also when no later test matches.
    out.clearsFirstLoad = true;
    // Comes before the session test, so an address with both duoSession and session goes to the
    // two-factor check first.
    if (own && duoSession && fqdn && sam)
        return stop(PageStep::routedTwoFactor);
    // Adds its step without stopping, so on LoginMacSSO.aspx the cookie configuration is added
    // after it.
    if (own && session && fqdn && sam)
        out.steps.append(PageStep::configurationWithSession);
    if (below("/account/LoginMacSSO.aspx"))
        return stop(PageStep::cookieConfiguration);
    return out;
}

} // namespace WebSignInRules
