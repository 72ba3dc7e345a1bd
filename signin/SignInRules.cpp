/*
 * Turns typed addresses, server settings and login replies into decisions and texts for the user,
 * sending nothing itself. An address gets its scheme first, is then parsed, and is then checked
 * for plain http. A login reply goes through readLoginReply, and when that says Continue its
 * record goes to decideLogin together with the server's configuration. Both work as ladders of
 * tests in which the first match returns, so the order of the tests is part of the rule.
 */
#include "signin/SignInRules.h"

#include "common/BKHError.h"
#include "common/Version.h"
#include "platform/core/UrlQuery.h"
#include "platform/core/network/HttpSession.h"
#include "platform/core/network/PlainHttpOrigin.h"

#include <QRegularExpression>

namespace SignInRules {

namespace {

// Unlike QString::trimmed(), this leaves line breaks in place. Text made of blanks alone comes
// back empty, as both loops stop when start meets end.
QString trimSpacesAndTabs(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

} // namespace

QString withScheme(const QString& typed)
{
    if (typed.startsWith(QLatin1String("http://")) || typed.startsWith(QLatin1String("https://")))
        return typed;
    return QStringLiteral("https://") + typed;
}

std::optional<QUrl> serverURL(const QString& typed)
{
    // Text without a scheme yields nothing here, so withScheme has to run before this.
    const QUrl url(trimSpacesAndTabs(typed), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return std::nullopt;
    return url;
}

// Gives a text for exactly those addresses for which needsPlainHttpConsent is true. The two
// conditions have to change together, or an address could be refused without the question having
// been asked.
std::optional<QString> insecureAddressRefusal(const QUrl& url)
{
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0 || platform::isPlainHttpAllowed(url))
        return std::nullopt;
    return QStringLiteral("The server address must start with https://. Brackenhold does not send your "
                          "password over an unencrypted connection.");
}

bool needsPlainHttpConsent(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 && !platform::isPlainHttpAllowed(url);
}

QString plainHttpWarningTitle()
{
    return QStringLiteral("Connect without encryption?");
}

QString plainHttpWarningText(const QUrl& url)
{
    // User name and password typed into the address are cut off along with path, query and
    // fragment, so the warning shows scheme, host and port alone.
    return QStringLiteral("%1 is a plain http address. Your password and your files will travel over the "
                          "network unencrypted, where anyone on the way can read or change them.\n\n"
                          "Connect only if you trust this network and your company offers no https address "
                          "for this server.")
        .arg(url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                 .toString());
}

bool isClientOutdated(const QString& appVersion, const QString& minimum)
{
    // If either text forms no version the answer is false, so an unreadable version of this
    // application does not lock the user out either.
    const std::optional<Version> app = Version::fromString(appVersion);
    const std::optional<Version> min = Version::fromString(minimum);
    return app && min && *app < *min;
}

bool isWebSignInForced(const BKHSupportedAuths& auths)
{
    // An absent flag counts as off. Both flags must belong to the same kind: ADFS enabled with
    // SAML required forces nothing.
    const auto on = [](const std::optional<bool>& flag) { return flag.value_or(false); };
    return (on(auths.adfsEnabled) && on(auths.adfsRequired)) || (on(auths.samlEnabled) && on(auths.samlRequired));
}

SSOState chooseSSOState(const BKHSupportedAuths& auths, const QString& shortVersion)
{
    const std::optional<Version> version = Version::fromString(shortVersion);
    // Tested before the forced web sign-in, so the custom provider wins when a server reports
    // both. A version that cannot be read skips this choice and leaves the other two.
    if (version && *version >= Version(7, 0, 0, 0) && auths.useCustomLoginProvider.value_or(false))
        return SSOState::azure;
    if (isWebSignInForced(auths))
        return SSOState::sso;
    return SSOState::regular;
}

bool isValidEmail(const QString& userName)
{
    // A part of the domain has at most 63 characters (1 + 61 + 1) and neither starts nor ends with
    // a hyphen. A dot is not required: "user@host" passes. The pattern is static so that it is
    // built once.
    static const QRegularExpression pattern(
        QStringLiteral("^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
                       "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(userName).hasMatch();
}

QList<QPair<QString, QString>> loginFormFields(const QString& userName, const QString& password,
                                               const QString& appVersion, const QString& clientOS,
                                               const QString& computerName,
                                               const std::optional<QString>& deviceIdentifier)
{
    QString clientName = computerName.isEmpty() ? QStringLiteral("BKHClient") : computerName;
    clientName.replace(QLatin1Char(' '), QLatin1Char('_')).remove(QChar(0x2019));
    // NFKC gives one form to texts that look alike: an accented letter typed as one character or
    // as letter plus accent sends the same bytes. The other fields go out unnormalised.
    QList<QPair<QString, QString>> fields{
        {QStringLiteral("username"), userName.normalized(QString::NormalizationForm_KC)},
        {QStringLiteral("password"), password.normalized(QString::NormalizationForm_KC)},
        {QStringLiteral("version"), appVersion},
        {QStringLiteral("clientOS"), clientOS},
        {QStringLiteral("clientName"), clientName},
    };
    if (deviceIdentifier)
        fields.append({QStringLiteral("deviceIdentifier"), *deviceIdentifier});
    return fields;
}

QByteArray loginFormBody(const QList<QPair<QString, QString>>& fields)
{
    return platform::formUrlEncode(fields);
}

LoginReplyOutcome readLoginReply(const QString& replyText)
{
    LoginReplyOutcome outcome;
    outcome.record = Login2::fromReplyText(replyText);
    // The kind is still Invalid here, its starting value, so the message is all that has to be
    // set.
    if (!outcome.record) {
        outcome.message = BKHError::UnknownError().errorDescription();
        return outcome;
    }
    const Login2& record = *outcome.record;
    // From here on Refused is the default. A test that returns without setting another kind
    // refuses the sign-in.
    outcome.kind = LoginReplyOutcome::Kind::Refused;
    if (record.errorMessage == QLatin1String("Home drive limit login")) {
        outcome.message = BKHError::AccessToShareWasNotGranted().errorDescription();
        return outcome;
    }
    // A reply without a token is not always settled here. "Unable to login" with an account name
    // passes this test, so that decideLogin can tell the account "correctcredentials" apart and
    // report missing access instead of a wrong password.
    if (record.token.isEmpty()) {
        if (record.errorMessage.startsWith(QLatin1String("Unable to login")) && record.sAMAccountName.isEmpty()) {
            outcome.message = BKHError::IncorrectCredentials().errorDescription();
            return outcome;
        }
        if (record.passwordResult.contains(QLatin1String("Device is not authorized"))) {
            outcome.kind = LoginReplyOutcome::Kind::DeviceNotAuthorized;
            return outcome;
        }
    }
    // Searches the raw reply, so the text counts in whichever field it stands and also when there
    // is a token. It comes before the two-factor test, so a reply with both texts is refused.
    if (replyText.contains(QLatin1String("Unable to login to web service"))) {
        outcome.message = BKHError::IncorrectCredentials().errorDescription();
        return outcome;
    }
    if (replyText.contains(QLatin1String("secureDuoRequired"))) {
        outcome.kind = LoginReplyOutcome::Kind::TwoFactorRequired;
        return outcome;
    }
    outcome.kind = LoginReplyOutcome::Kind::Continue;
    if (record.passwordResult.contains(QLatin1String("Password days left"))) {
        // Removing the prefix leaves the number: "Password days left: 5" becomes "Your password
        // will expire in 5 day(s)".
        const QString days = QString(record.passwordResult).remove(QStringLiteral("Password days left: "));
        outcome.warning = QStringLiteral("Your password will expire in ") + days + QStringLiteral(" day(s)");
    }
    return outcome;
}

LoginDecision decideLogin(const Login2& record, const BkhServerConfig& config)
{
    LoginDecision decision;
    // Without a token the server's password text is shown as it stands. Past this test, a password
    // text that is not empty means that there is a token.
    if (record.token.isEmpty() && !record.passwordResult.isEmpty()) {
        decision.message = record.passwordResult;
        return decision;
    }
    if (record.sAMAccountName == QLatin1String("correctcredentials")
        && record.errorMessage.startsWith(QLatin1String("Unable to login"))) {
        decision.message = BKHError::AccessToShareWasNotGranted().errorDescription();
        return decision;
    }
    // Even with a token, a password text other than the countdown refuses the sign-in as an
    // expired password. The countdown only leaves a log line, and the tests below still decide.
    if (!record.passwordResult.isEmpty()) {
        if (!record.passwordResult.startsWith(QLatin1String("Password days left"))) {
            decision.message = BKHError::PasswordExpired(record.passwordResult).errorDescription();
            return decision;
        }
        decision.logLine = QStringLiteral("Password will expire soon. ") + record.passwordResult;
    }
    // Applies with a token too: an error text without an account name is a refusal.
    if (record.sAMAccountName.isEmpty() && !record.errorMessage.isEmpty()) {
        decision.message = record.errorMessage.startsWith(QLatin1String("Unable to login"))
            ? BKHError::IncorrectCredentials().errorDescription()
            : BKHError::LoginFailedWithMessage(record.errorMessage).errorDescription();
        return decision;
    }
    if (!record.token.isEmpty()) {
        // Absent two-factor settings count as switched off.
        if (config.twoFactorAutSettings && config.twoFactorAutSettings->enabled) {
            decision.kind = LoginDecision::Kind::TwoFactor;
            decision.settings = config.twoFactorAutSettings;
        } else {
            decision.kind = LoginDecision::Kind::Done;
        }
        return decision;
    }
    // Reached without a token when neither a password text nor an error without an account name
    // explained the failure.
    decision.message = BKHError::LoginFailed().errorDescription();
    return decision;
}

std::optional<QStringList> viewerFileTypes(const QString& reply)
{
    if (reply.size() < 2)
        return std::nullopt;
    // The reply ".docx.xlsx" in quotes gives an empty text, "docx" and "xlsx", as the leading dot
    // leaves an empty first part. A reply of two quotes gives a list with one empty text.
    return reply.mid(1, reply.size() - 2).split(QLatin1Char('.'), Qt::KeepEmptyParts);
}

std::optional<QString> speedTestWarning(double megabitsPerSecond)
{
    // The limit is tested on the unrounded speed, so 9.999 still warns although the text shows
    // "10.00".
    if (megabitsPerSecond >= 10.0)
        return std::nullopt;
    return QStringLiteral("Your connection to the Brackenhold server is insufficient for proper Mapper Client "
                          "operation.\nMeasured internet speed to the server is ")
        + QString::asprintf("%.2f", megabitsPerSecond)
        + QStringLiteral(" Mb/s.\nPlease review your internet connection or contact your administrator for "
                         "assistance.\nYou may attempt to use the Web Client in a browser as an alternative.");
}

QString speedLogMessage(double megabitsPerSecond)
{
    return QStringLiteral("Speed: ") + QString::asprintf("%.2f", megabitsPerSecond) + QStringLiteral(" Mb/s");
}

} // namespace SignInRules
