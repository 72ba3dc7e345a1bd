// The sign-in endpoints: the server check, Login2, the configurations, the file-type lists, the
// two-factor settings and the brand logo.
#include "testserver/Endpoints.h"

#include "testserver/Exchange.h"
#include "testserver/Router.h"
#include "testserver/ServerState.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

using Scenario = SignInState::LoginScenario;

// A field given twice counts with its last value.
QHash<QString, QString> decodeForm(const QByteArray& body)
{
    QHash<QString, QString> fields;
    for (const auto& [name, value] : formFields(body))
        fields.insert(name, value);
    return fields;
}

// Joins the five fields in fixed positions. Empty fields keep their separators, so a reader can
// split by position: token T, domain F and account A with nothing else give "T|;|F|;|A|;||;|".
QString login2Text(const QString& token, const QString& fqdn, const QString& account, const QString& passwordResult,
                   const QString& errorMessage)
{
    return QStringList{token, fqdn, account, passwordResult, errorMessage}.join(QStringLiteral("|;|"));
}

// Answers in two stages: the form's user and password are checked first, and only a correct pair
// reaches the scenario a test has chosen. Both stages reply with the same five-field text, so a
// refusal is told by its fields and not by another reply format.
void login2(Exchange& ex, ServerState& state)
{
    QByteArray body;
    if (!ex.readBody(&body, 1024 * 1024)) {
        ex.replyException(QStringLiteral("The request body is not valid."));
        return;
    }
    const QHash<QString, QString> form = decodeForm(body);
    const QString user = form.value(QStringLiteral("username"));
    // A field missing from the form reads as an empty string and is checked like any other value.
    // An unknown user and a wrong password get the same text, with the first four fields empty.
    if (!state.signIn.checkPassword(user, form.value(QStringLiteral("password")))) {
        ex.replyQuoted(login2Text(QString(), QString(), QString(), QString(),
                                  QStringLiteral("Unable to login: the user name or password is incorrect.")));
        return;
    }
    const QString token = state.options.token;
    const QString fqdn = QStringLiteral("corp.example.com");
    // A domain account: the reply carries its backslash doubled, as a JSON string does.
    const QString account = QStringLiteral("CORP\\") + user;
    QString reply;
    // The switch has no default, so a new enumerator needs its own case here; without one the
    // reply would stay empty.
    switch (state.signIn.loginScenario()) {
    case Scenario::Normal:
        reply = login2Text(token, fqdn, account, QString(), QString());
        break;
    // The token is sent along with a message, so a filled last field does not by itself mean that
    // the sign-in failed.
    case Scenario::HomeDriveLimit:
        reply = login2Text(token, fqdn, account, QString(), QStringLiteral("Home drive limit login"));
        break;
    // The account field carries a fixed word in place of the user's account, and the token is
    // empty although the password was right.
    case Scenario::NoShares:
        reply = login2Text(QString(), fqdn, QStringLiteral("correctcredentials"), QString(),
                           QStringLiteral("Unable to login: no shares are provisioned."));
        break;
    // This notice travels in the fourth field, as do the two password notices below, while the
    // other scenarios put their text in the fifth.
    case Scenario::DeviceNotAuthorized:
        reply = login2Text(QString(), fqdn, account, QStringLiteral("Device is not authorized"), QString());
        break;
    case Scenario::PasswordDaysLeft:
        reply = login2Text(token, fqdn, account, QStringLiteral("Password days left: 3"), QString());
        break;
    case Scenario::PasswordExpired:
        reply = login2Text(QString(), fqdn, account, QStringLiteral("Your password has expired."), QString());
        break;
    // "twoFactorSession" has no preset value in SignInState, so the token field stays empty until
    // a test sets one.
    case Scenario::TwoFactorRequired:
        // With the fake two-factor service, the session the routed check runs in.
        reply = login2Text(state.signIn.value(QStringLiteral("twoFactorSession")).toString(), fqdn, account, QString(),
                           QStringLiteral("secureDuoRequired"));
        break;
    // Even the domain and account are left empty here, unlike in the other scenarios.
    case Scenario::WebServiceFailure:
        reply = login2Text(QString(), QString(), QString(), QString(), QStringLiteral("Unable to login to web service"));
        break;
    }
    ex.replyQuoted(reply);
}

// Lists the folders directly below the served root, sorted by name, as shares with every access
// flag on. Files in the root are left out. The disk is read on each call, so a folder created
// while the server runs appears in the next configuration.
QJsonArray sharesOf(const ServerState& state)
{
    QJsonArray shares;
    const QStringList names = QDir(state.options.root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names)
        shares.append(QJsonObject{{QStringLiteral("SharePath"), name},
                                  {QStringLiteral("DownloadEnabled"), true},
                                  {QStringLiteral("MapperClientEnabled"), true},
                                  {QStringLiteral("WebClientEnabled"), true}});
    return shares;
}

// Lays `fields` over `config`, which is taken by value so that the caller's object stays as it
// was. On equal keys the second argument wins: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}.
QJsonObject withFields(QJsonObject config, const QJsonObject& fields)
{
    for (auto it = fields.begin(); it != fields.end(); ++it)
        config.insert(it.key(), it.value());
    return config;
}

// The test's own fields are merged last, so they can replace any default here, including the
// version. An override must use the key as sent, "TwoFactorAutSettings", which differs from the
// name the value is stored under. Each value is read under its own lock, so a change made
// meanwhile may show in part.
QJsonObject configV1(const ServerState& state)
{
    return withFields(QJsonObject{{QStringLiteral("MapperClientEnabled"), true},
                                  {QStringLiteral("ServerVersion"), state.version()},
                                  {QStringLiteral("TwoFactorAutSettings"), state.signIn.value(QStringLiteral("TwoFactorAuthSettings"))},
                                  {QStringLiteral("IsSuccess"), true},
                                  {QStringLiteral("AllowPasswordSaving"), true}},
                      state.signIn.configFields());
}

// Adds the file-type lists, the shares and the checksum settings to what configV1() sends, but has
// no "IsSuccess". The overrides come last here too, so a test can even replace the share list read
// from disk.
QJsonObject configV2(const ServerState& state)
{
    return withFields(QJsonObject{{QStringLiteral("MapperClientEnabled"), true},
                                  {QStringLiteral("ServerVersion"), state.version()},
                                  {QStringLiteral("TwoFactorAutSettings"), state.signIn.value(QStringLiteral("TwoFactorAuthSettings"))},
                                  {QStringLiteral("AllowPasswordSaving"), true},
                                  {QStringLiteral("blockedFileTypes"), state.signIn.value(QStringLiteral("BlockedFileTypes"))},
                                  {QStringLiteral("allowedFileTypes"), state.signIn.value(QStringLiteral("AllowedFileTypes"))},
                                  {QStringLiteral("bkhShares"), sharesOf(state)},
                                  {QStringLiteral("SSOEnabled"), false},
                                  {QStringLiteral("SLOEnabled"), false},
                                  {QStringLiteral("ApiValidateChecksumBeforeSave"), false},
                                  {QStringLiteral("ApiChecksumFailRetries"), 2},
                                  {QStringLiteral("ApiSaveFileFirstToMemoryLaterToDisk"), false}},
                      state.signIn.configFields());
}

// Sends the bare text without JSON quotes. toString() gives an empty string for a value that is
// not a string, so a setting sent this way must be stored as "true" and not as the boolean true.
void replyText(Exchange& ex, const QJsonValue& value)
{
    ex.replyRaw(200, value.toString().toUtf8(), "text/plain; charset=utf-8");
}

// Builds the page with the logo as a link, as inline base64 data or not at all. An empty logo
// drops the image tag even when linking is on, so the page never points at a logo that
// /Content/logo.png would answer with 404.
QString loginPage(const ServerState& state)
{
    const QByteArray logo = state.signIn.logo();
    const QString source = state.signIn.logoLinked()
        ? QStringLiteral("/Content/logo.png")
        : QStringLiteral("data:image/png;base64,") + QString::fromLatin1(logo.toBase64());
    const QString image = logo.isEmpty()
        ? QString()
        : QStringLiteral("<img id=\"LogoImage\" class=\"logoImage\" src=\"") + source + QStringLiteral("\" />");
    return QStringLiteral("<!DOCTYPE html><html><head><title>Sign in</title></head><body>") + image
        + QStringLiteral("<form method=\"post\"><input name=\"UserName\"/><input name=\"Password\" type=\"password\"/>"
                         "</form></body></html>");
}

} // namespace

// Registers each path with its session rule and its handler. The handlers read the state when a
// request arrives, so a test can change the answers while the server runs. They keep a pointer to
// `state`, which must therefore outlive every call made through the router.
void registerSignInEndpoints(Router& router, ServerState& state)
{
    ServerState* s = &state;
    // A diverted endpoint answers with a redirect to the authorisation page on the other port.
    const auto divertible = [s](const QString& path, std::function<void(Exchange&)> handle) {
        // The path and handler are captured by value because the wrapper runs long after the
        // arguments of this call are gone.
        return [s, path, handle = std::move(handle)](Exchange& ex) {
            // Checked on every request, so a diversion set or cleared after registration takes
            // effect at once.
            if (s->signIn.isDiverted(path)) {
                // The handler that would have read the body does not run on this branch, so the
                // body is consumed here before the redirect.
                ex.drainBody();
                ex.response.status = 302;
                // The first redirect also starts the server on the other port, so it can take
                // longer than later ones.
                ex.response.set_header("Location", s->signIn.authorizationAddress().toString().toStdString());
                return;
            }
            handle(ex);
        };
    };
    // Every endpoint below goes through this helper, which is what makes each of them divertible.
    // The rule is passed to the router as it is, while the diversion is part of the handler.
    const auto add = [&](const QString& path, SessionRule rule, std::function<void(Exchange&)> handle) {
        router.add(path, rule, divertible(path, std::move(handle)));
    };

    add(QStringLiteral("/api/v1/server/GetServerConfig"), SessionRule::None,
        [s](Exchange& ex) { ex.replyJson(configV1(*s)); });
    add(QStringLiteral("/api/v2/server/RequiresEmailAsUsername"), SessionRule::None,
        [s](Exchange& ex) { replyText(ex, s->signIn.value(QStringLiteral("RequiresEmailAsUsername"))); });
    add(QStringLiteral("/api/v1/server/IsServerValid"), SessionRule::None,
        [s](Exchange& ex) { replyText(ex, s->signIn.value(QStringLiteral("IsServerValid"))); });
    add(QStringLiteral("/api/v1/server/GetSupportedAuths"), SessionRule::None,
        [s](Exchange& ex) { ex.replyJson(s->signIn.value(QStringLiteral("SupportedAuths"))); });
    add(QStringLiteral("/api/v1/user/Login2"), SessionRule::None, [s](Exchange& ex) { login2(ex, *s); });
    add(QStringLiteral("/api/v1/server/GetViewerSupportedFileTypes"), SessionRule::None,
        [s](Exchange& ex) { ex.replyQuoted(s->signIn.value(QStringLiteral("ViewerSupportedFileTypes")).toString()); });
    // One handler serves both configuration routes, so they give the same answer. The flag lets a
    // test have a request reported as expired even though its session is a known one.
    const auto config2 = [s](Exchange& ex) {
        if (s->signIn.value(QStringLiteral("Config2SessionExpired")).toBool()) {
            ex.replySessionExpired();
            return;
        }
        ex.replyJson(configV2(*s));
    };
    add(QStringLiteral("/api/v2/server/GetServerConfig2"), SessionRule::Required, config2);
    add(QStringLiteral("/api/v2/server/GetServerConfig3"), SessionRule::Required, config2);
    // The blocked types are wrapped in an object under "list", while the allowed types below are
    // sent as stored, by default a bare array.
    add(QStringLiteral("/api/v1/server/GetBlockedFileTypes"), SessionRule::None, [s](Exchange& ex) {
        ex.replyJson(QJsonObject{{QStringLiteral("list"), s->signIn.value(QStringLiteral("BlockedFileTypes"))}});
    });
    add(QStringLiteral("/api/v1/server/GetAllowedFileTypes"), SessionRule::None,
        [s](Exchange& ex) { ex.replyJson(s->signIn.value(QStringLiteral("AllowedFileTypes"))); });
    add(QStringLiteral("/api/v1/server/GetTwoFactorAuthSettings"), SessionRule::None,
        [s](Exchange& ex) { ex.replyJson(s->signIn.value(QStringLiteral("TwoFactorAuthSettings"))); });
    // The size goes out as decimal text, "0" without a logo. Length and content are separate
    // requests, so a logo changed between them makes the two disagree.
    add(QStringLiteral("/api/v1/file/GetCustomLogoLength"), SessionRule::Required,
        [s](Exchange& ex) { replyText(ex, QString::number(s->signIn.logo().size())); });
    add(QStringLiteral("/api/v1/file/GetCustomLogoContent"), SessionRule::Required,
        [s](Exchange& ex) { ex.replyRaw(200, s->signIn.logo(), "image/png"); });
    // No session is required because the sign-in page that links this image is itself served
    // without one. A missing logo is a 404 here, whereas GetCustomLogoContent answers 200 with an
    // empty body.
    add(QStringLiteral("/Content/logo.png"), SessionRule::None, [s](Exchange& ex) {
        const QByteArray logo = s->signIn.logo();
        if (logo.isEmpty())
            ex.replyRaw(404, QByteArray(), "text/plain");
        else
            ex.replyRaw(200, logo, "image/png");
    });
    // Only a POST submits the form; every other method gets the page. The form has no action
    // attribute, so a browser posts it back to the address the page came from.
    add(QStringLiteral("/Account/Login"), SessionRule::None, [s](Exchange& ex) {
        if (ex.method() == QLatin1String("POST"))
            submitWebSignIn(ex, *s);
        else
            ex.replyRaw(200, loginPage(*s).toUtf8(), "text/html; charset=utf-8");
    });
}
