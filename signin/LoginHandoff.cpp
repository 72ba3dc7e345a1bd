// Configuration checks and the hand-off of a completed sign-in.
#include "signin/LoginViewController.h"

#include "common/APIClient.h"
#include "common/APIRouter.h"
#include "common/JsonDecode.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "signin/ConfigurationChecks.h"
#include "signin/LoginViewDelegate.h"
#include "signin/SignInHttp.h"
#include "signin/SignInRules.h"

#include <QLineEdit>

namespace {

const Version extendedConfigurationVersion{6, 4, 0, 0};
const Version speedTestVersion{6, 0, 2, 34};

} // namespace

// Gives the checked configuration, or nothing when there is none or a check fails. A failed check
// raises its own alert, and the form becomes usable again only when the user answers it.
std::optional<BkhServerConfig> LoginViewController::onServerConfig(const std::optional<BkhServerConfig2>& config,
                                                                   bool sizeLimitCheck)
{
    if (!config)
        return std::nullopt;
    const ConfigurationCheck check = ConfigurationChecks::onServerConfig(config, sizeLimitCheck, ssoState());
    if (!check.passed()) {
        showAlert({QStringLiteral("Error during login"), check.error, QMessageBox::Critical, {QStringLiteral("OK")},
                   [this](int) {
                       setFormEditable(true);
                       setConnectingState(false);
                   }});
        return std::nullopt;
    }
    // Set only after a passed check, and overwritten even with nothing, so a notice from an
    // earlier attempt does not linger.
    postponeMsg = check.postponeMsg;
    return check.config;
}

// The counterpart for the first configuration format; here a failed check goes through
// processError instead of a separate alert.
std::optional<BkhServerConfig> LoginViewController::validateServerConfig(const std::optional<BkhServerConfig>& config,
                                                                         bool sizeLimitCheck, bool warn)
{
    const ConfigurationCheck check = ConfigurationChecks::validateServerConfig(config, sizeLimitCheck, warn, ssoState());
    if (!check.passed()) {
        processError(check.error);
        return std::nullopt;
    }
    postponeMsg = check.postponeMsg;
    return check.config;
}

// Takes a signed-in record with its checked configuration and lets SignInRules decide: refuse, ask
// for the second factor, or finish.
void LoginViewController::onLogin(const std::optional<QString>& error, const Login2& record,
                                  const BkhServerConfig& config)
{
    if (error) {
        processError(*error);
        return;
    }
    const SignInRules::LoginDecision decision = SignInRules::decideLogin(record, config);
    if (decision.logLine)
        BKH_LOG_WARNING(*decision.logLine);
    switch (decision.kind) {
    case SignInRules::LoginDecision::Kind::Refused:
        processError(decision.message);
        return;
    case SignInRules::LoginDecision::Kind::TwoFactor:
        // The method returns before the second factor is settled, so the record is kept for later.
        loginInfo = record;
        startDuoAuth(*decision.settings);
        return;
    case SignInRules::LoginDecision::Kind::Done:
        done(record);
        return;
    }
}

void LoginViewController::done(const Login2& record)
{
    checkBrandLogo(record.token);
    BKH_LOG_INFO(QStringLiteral("done called"));
    finishDone(record, std::nullopt);
}

// The form for a sign-in that yields only a user name and a token. While waitForCookies is set it
// stops after the logo check, and finishDone is not reached from here.
void LoginViewController::done(const QString& username, const QString& token)
{
    checkBrandLogo(token);
    BKH_LOG_INFO(QStringLiteral("done called"));
    if (waitForCookies)
        return;
    finishDone(Login2(token, QString(), QString()), username);
}

// Completes the sign-in: pending notice, share check, session values, saved form, then the
// extended configuration. username is given when the name comes from the sign-in itself; without
// it the name field counts.
void LoginViewController::finishDone(const Login2& record, const std::optional<QString>& username)
{
    if (postponeMsg) {
        const QString message = *postponeMsg;
        // Cleared before the warning is shown, because the callback enters finishDone again;
        // otherwise the same notice would appear without end.
        postponeMsg.reset();
        processWarning(message, [this, record, username] { finishDone(record, username); });
        return;
    }
    const std::optional<QList<BKHShare>> shares = Session::shares();
    // An absent list lets the sign-in go on; a list that is present but empty means that no share
    // was granted and stops it before the session values are set.
    if (shares && shares->isEmpty()) {
        setConnectingState(false);
        setCredentialFieldsEnabled(true);
        setFormEditable(true);
        processWarning(BKHError::AccessToShareWasNotGranted().errorDescription());
        return;
    }
    selfClose = true;
    Session::setServerURL(urlTextField()->text());
    Session::setToken(record.token);
    // The drive keeps a pending save for the user who made it.
    const QString name = username.value_or(usernameTextField()->text());
    // An empty name is stored as no name at all.
    Session::setUserName(name.isEmpty() ? std::nullopt : std::optional<QString>(name));
    // saveSession reads the form's fields, so it works with the typed name; a name supplied by the
    // sign-in goes into the field afterwards.
    saveSession();
    if (username)
        usernameTextField()->setText(*username);
    // The client made by the logo check has no token, so it is replaced by one for the same
    // address that carries it.
    if (api)
        api = std::make_shared<BKHAPIClient>(api->baseUrl(), record.token);
    checkForExtendedServerConfig();
    hideWebView();
    setConnectingState(false);
    setFormEditable(true);
}

// Needs the session token and the client that finishDone has just set. Newer servers are asked for
// a further configuration and given a speed test; otherwise the delegate is told straight away.
void LoginViewController::checkForExtendedServerConfig()
{
    const std::optional<Version> version = Session::serverVersion();
    const std::optional<QString> token = Session::token();
    if (!version || !(*version > extendedConfigurationVersion) || !api || !token) {
        onMain([this] {
            if (delegate)
                delegate->didLogin();
        });
        return;
    }
    const std::optional<QUrl> address = SignInHttp::endpoint(
        api->baseUrl(), QStringLiteral("/api/v2/server/GetServerConfig3"), {{QStringLiteral("sessionId"), *token}});
    if (!address)
        return;
    // Read here, outside the worker task, which then works on its own copy.
    const SSOState state = ssoState();
    onWorker([this, address = *address, state] {
        const platform::HttpResponse reply = SignInHttp::get(address);
        if (reply.isTransportError()) {
            BKH_LOG_INFO(QStringLiteral("error after GetServerConfig3 - ") + reply.errorText);
        } else {
            const std::optional<BkhServerConfig2> config = JsonDecode::decodeDocument<BkhServerConfig2>(reply.body);
            // A reply that cannot be decoded is passed over without an error.
            if (config) {
                const ConfigurationCheck check = ConfigurationChecks::onServerConfig(config, true, state);
                writeSharedShares();
                onMain([this, check] {
                    // The notices wait for the next completed sign-in.
                    postponeMsg = check.postponeMsg;
                    if (!check.passed())
                        processError(check.error);
                });
            }
        }
        // Stands outside both branches, so a transport error or an unreadable configuration does
        // not hold back didLogin.
        onMain([this] {
            if (delegate)
                delegate->didLogin();
        });
    });
    speedTest();
}

void LoginViewController::speedTest()
{
    // Set before the version test, so servers too old for the speed test get the routed id too.
    Session::setRoutedSessionId(Session::token());
    const std::optional<Version> version = Session::serverVersion();
    if (!version || *version < speedTestVersion)
        return;
    // The controller may be gone when the measurement ends. The QPointer then drops the warning,
    // while the result is still logged and sent to the server.
    APIClient::downloadSpeedTest([self = QPointer<LoginViewController>(this)](double speed,
                                                                              const std::optional<RequestFailure>&) {
        if (self) {
            if (const std::optional<QString> warning = SignInRules::speedTestWarning(speed))
                self->processWarning(*warning);
        }
        const QString message = SignInRules::speedLogMessage(speed);
        BKH_LOG_INFO(message);
        APIClient::performRequest<EmptyResponse>(
            APIRouter::adminLog(Session::routedSessionId().value_or(QString()), message),
            [](const std::optional<EmptyResponse>&, const std::optional<RequestFailure>& error) {
                // A failed log entry is only noted locally; the user is not told.
                if (error)
                    BKH_LOG_ERROR(QStringLiteral("WriteLogEntry failed: ") + error->localizedDescription());
            });
    });
}
