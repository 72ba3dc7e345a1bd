// The password sign-in: Login2, the viewer file types and the configuration chain.
#include "signin/LoginViewController.h"

#include "common/BKHError.h"
#include "common/BKHFileTypes.h"
#include "common/JsonDecode.h"
#include "common/Session.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "signin/ConfigurationChecks.h"
#include "signin/SignInHttp.h"
#include "signin/SignInRules.h"

#include <QHostInfo>
#include <QLineEdit>

namespace {

// The reply's transport error as the user reads it.
QString transportText(const platform::HttpResponse& reply)
{
    // An empty error text would give the user a blank message, so a general one takes its place.
    return reply.errorText.isEmpty() ? BKHError::RequestError().errorDescription() : reply.errorText;
}

} // namespace

// Sends the form's user name and password to the server and hands the answer to onLoginReply. It
// needs the client from an earlier server check and does nothing without one.
void LoginViewController::continueLogin()
{
    if (!api)
        return;
    setConnectingState(true);
    const QUrl base = api->baseUrl();
    const std::optional<QUrl> address = SignInHttp::endpoint(base, QStringLiteral("/api/v1/user/Login2"));
    if (!address) {
        processError(BKHError::IncorrectServerName().errorDescription());
        return;
    }
    // Asked before the form body is built, so a refused address never gets a request with the
    // password in it.
    if (const std::optional<QString> refusal = SignInRules::insecureAddressRefusal(*address)) {
        processError(*refusal);
        return;
    }
    // Placed after both address checks, so an attempt refused there does not reach the reset.
    ConfigurationChecks::resetSessionForSignIn();
    // The widgets are read here, before the work moves to the worker, which receives only the
    // finished bytes.
    const QByteArray body = SignInRules::loginFormBody(SignInRules::loginFormFields(
        usernameTextField()->text(), passwordTextField()->text(), appVersionString(), osVersionString(),
        QHostInfo::localHostName(), deviceIdentifier()));
    onWorker([this, address = *address, body] {
        const platform::HttpResponse reply = SignInHttp::postForm(address, body);
        onMain([this, reply] { onLoginReply(reply); });
    });
}

// Sorts the reply in a fixed order: no response, a redirect to a web sign-in, then the text
// itself. Only a reply that passes all three starts the configuration requests.
void LoginViewController::onLoginReply(const platform::HttpResponse& reply)
{
    if (!reply.hasResponse()) {
        processError(transportText(reply));
        return;
    }
    // The reply's address tells this case, not its body: the server wants an OAuth sign-in, which
    // goes on in the web view.
    if (reply.url.toString().contains(QLatin1String("oauth2/authorize?"))) {
        loadInWebView(reply.url.toString());
        return;
    }
    // Unreadable text is judged as an empty reply, so one set of rules covers both.
    const std::optional<QString> text = SignInHttp::text(reply);
    const SignInRules::LoginReplyOutcome outcome =
        text ? SignInRules::readLoginReply(*text) : SignInRules::readLoginReply(QString());
    using Kind = SignInRules::LoginReplyOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Invalid:
    case Kind::Refused:
        processError(outcome.message);
        return;
    case Kind::DeviceNotAuthorized:
        showDeviceWindow();
        return;
    default:
        break;
    }
    BKH_LOG_DEBUG(QStringLiteral("Logged in to server"));
    // The kinds that end the sign-in have returned above; those left over rely on readLoginReply
    // having filled the record.
    const Login2 record = *outcome.record;
    // Replaced before either road starts, since both take their base address from api and later
    // steps expect the token in it.
    api = std::make_shared<BKHAPIClient>(api->baseUrl(), record.token);
    if (outcome.kind == Kind::TwoFactorRequired) {
        // Kept because the sign-in pauses for the second factor.
        loginInfo = record;
        runTwoFactorSettingsRoad(record);
        return;
    }
    // A warning is shown but does not stop the sign-in.
    if (outcome.warning)
        processWarning(*outcome.warning);
    runConfigurationChain(record);
}

// Fetches the two-factor settings and then the configuration, one after the other on the worker.
// Both must be there and the check must pass before the second factor starts; otherwise the user
// gets an error through onMain.
void LoginViewController::runTwoFactorSettingsRoad(const Login2& record)
{
    const QUrl base = api->baseUrl();
    const SSOState state = ssoState();
    onWorker([this, base, state] {
        const platform::HttpResponse settingsReply =
            SignInHttp::get(base, QStringLiteral("/api/v1/server/GetTwoFactorAuthSettings"));
        QString why;
        const std::optional<TwoFactorAuthSettings> settings = settingsReply.isTransportError()
            ? std::nullopt
            : JsonDecode::decodeDocument<TwoFactorAuthSettings>(settingsReply.body, &why);
        if (!settings) {
            // The exact reason goes to the log, while the user sees only the general error.
            BKH_LOG_ERROR(settingsReply.isTransportError() ? settingsReply.errorText : why);
            onMain([this] { processError(BKHError::UnknownError().errorDescription()); });
            return;
        }
        const platform::HttpResponse configReply = SignInHttp::get(base, QStringLiteral("/api/v1/server/GetServerConfig"));
        if (configReply.isTransportError()) {
            onMain([this, configReply] { processError(transportText(configReply)); });
            return;
        }
        const std::optional<BkhServerConfig> config = JsonDecode::decodeDocument<BkhServerConfig>(configReply.body);
        if (!config) {
            onMain([this] { processError(BKHError::UnknownError().errorDescription()); });
            return;
        }
        const ConfigurationCheck check = ConfigurationChecks::validateServerConfig(config, true, true, state);
        onMain([this, check, settings] {
            if (!check.passed()) {
                processError(check.error);
                return;
            }
            // Stored before the second factor begins, so finishDone can show the notice once the
            // sign-in is complete.
            postponeMsg = check.postponeMsg;
            startDuoAuth(*settings);
        });
    });
}

// Collects the viewer file types and a checked configuration, then ends in onCheckedConfiguration.
// The newer configuration address is tried first; if it gives nothing usable, the older requests
// follow. File types are optional and their failure is passed over, but without a configuration
// the sign-in ends in an error.
void LoginViewController::runConfigurationChain(const Login2& record)
{
    const QUrl base = api->baseUrl();
    const SSOState state = ssoState();
    onWorker([this, base, state, record] {
        const platform::HttpResponse viewer =
            SignInHttp::get(base, QStringLiteral("/api/v1/server/GetViewerSupportedFileTypes"));
        // Three outcomes: unreadable text clears the stored types, text that viewerFileTypes
        // cannot use leaves them alone, and a good list replaces them.
        if (viewer.hasResponse() && !viewer.isTransportError()) {
            const std::optional<QString> text = SignInHttp::text(viewer);
            if (!text)
                Session::setViewerFileTypes(std::nullopt);
            else if (const std::optional<QStringList> types = SignInRules::viewerFileTypes(*text))
                Session::setViewerFileTypes(types);
        }

        const std::optional<QUrl> configAddress = SignInHttp::endpoint(
            base, QStringLiteral("/api/v2/server/GetServerConfig2"), {{QStringLiteral("sessionId"), record.token}});
        if (!configAddress)
            return onMain([this] { processError(BKHError::IncorrectServerName().errorDescription()); });
        const platform::HttpResponse reply = SignInHttp::get(*configAddress);
        const std::optional<QString> text = SignInHttp::text(reply);
        // An expired session can arrive as ordinary reply text, so the text is searched before
        // decoding. That case, a transport error and a failed decode all lead to the older
        // requests below.
        const std::optional<BkhServerConfig2> config2 = reply.isTransportError() || !text
                || text->contains(QLatin1String("Session is expired"))
            ? std::nullopt
            : JsonDecode::decodeDocument<BkhServerConfig2>(reply.body);
        // A decoded configuration settles the matter even when its check fails: the older requests
        // are not tried then.
        if (config2) {
            const ConfigurationCheck check = ConfigurationChecks::onServerConfig(config2, true, state);
            return onMain([this, check, record] { onCheckedConfiguration(check, record); });
        }

        // Older servers: the file types and the first configuration, one after the other.
        const platform::HttpResponse blocked = SignInHttp::get(base, QStringLiteral("/api/v1/server/GetBlockedFileTypes"));
        if (!blocked.isTransportError()) {
            if (const std::optional<BKHFileTypes> types = JsonDecode::decodeDocument<BKHFileTypes>(blocked.body)) {
                BKH_LOG_DEBUG(QStringLiteral("Blocked files types: ") + types->description());
                Session::setBlockedFileTypes(ConfigurationChecks::lowerCasedFileTypes(types->list));
            }
        }
        const platform::HttpResponse allowed = SignInHttp::get(base, QStringLiteral("/api/v1/server/GetAllowedFileTypes"));
        const std::optional<QJsonValue> value = allowed.isTransportError() ? std::nullopt : JsonDecode::parse(allowed.body);
        // The list counts only as a JSON array made wholly of strings. For ["pdf", 3] texts turns
        // false and the whole list is dropped, leaving the stored one; an empty array is stored as
        // an empty list.
        if (value && value->isArray()) {
            QStringList list;
            bool texts = true;
            for (const QJsonValue& entry : value->toArray()) {
                texts = texts && entry.isString();
                list.append(entry.toString());
            }
            if (texts) {
                BKH_LOG_DEBUG(QStringLiteral("Allowed files types: ") + list.join(QStringLiteral(", ")));
                Session::setAllowedFileTypes(ConfigurationChecks::lowerCasedFileTypes(list));
            }
        }
        const platform::HttpResponse old = SignInHttp::get(base, QStringLiteral("/api/v1/server/GetServerConfig"));
        // Unlike the file types before it, this request is required, so its failure ends the
        // sign-in.
        if (old.isTransportError())
            return onMain([this, old] { processError(transportText(old)); });
        const std::optional<BkhServerConfig> config = JsonDecode::decodeDocument<BkhServerConfig>(old.body);
        if (!config)
            return onMain([this] { processError(BKHError::UnknownError().errorDescription()); });
        const ConfigurationCheck check = ConfigurationChecks::validateServerConfig(config, true, true, state);
        onMain([this, check, record] { onCheckedConfiguration(check, record); });
    });
}

// Both configuration roads meet here. The check must have passed before its configuration is
// dereferenced, and the notice is stored before onLogin, because that call can run on into
// finishDone, which shows it.
void LoginViewController::onCheckedConfiguration(const ConfigurationCheck& check, const Login2& record)
{
    if (!check.passed()) {
        processError(check.error);
        return;
    }
    postponeMsg = check.postponeMsg;
    onLogin(std::nullopt, record, *check.config);
}
