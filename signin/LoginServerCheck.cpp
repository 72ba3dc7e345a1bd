// The Connect and Login roads of the login window: the server check and the sign-in kind.
#include "signin/LoginViewController.h"

#include "common/BKHError.h"
#include "common/JsonDecode.h"
#include "common/Session.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "platform/core/network/PlainHttpOrigin.h"
#include "signin/NetworkReachability.h"
#include "signin/SignInHttp.h"
#include "signin/SignInRules.h"
#include "signin/WebSignInRules.h"

#include <QLineEdit>
#include <QTimer>

namespace {

// Milliseconds, so 5 seconds pass between finding the network down and looking at it again in
// retryAfterUnreachable.
constexpr int unreachableRetryMs = 5000;

QString loginMacSSOAddress(const QString& typed)
{
    return WebSignInRules::diversionPage(typed, appVersionString(), deviceIdentifier().value_or(QString()),
                                         osVersionString());
}

} // namespace

// Nothing is sent to the server from here: the address is completed, parsed and passed to
// verifyServer, at once or after the user agrees to plain HTTP. The completed text goes back into
// the field because checkEmailRequirement reads the field again instead of taking the URL.
void LoginViewController::connect()
{
    const QString typed = SignInRules::withScheme(urlTextField()->text());
    urlTextField()->setText(typed);
    const std::optional<QUrl> url = SignInRules::serverURL(typed);
    if (!url) {
        showIncorrectServer();
        return;
    }
    if (SignInRules::needsPlainHttpConsent(*url)) {
        // Cancel is the default: a stray Return must not send the password in the clear.
        setConnectingState(true);
        // showAlert does not wait for an answer, so the check goes on in the callback with its own
        // copy of the URL. The index follows the button list: 0 is Connect Anyway, 1 is Cancel.
        showAlert({SignInRules::plainHttpWarningTitle(), SignInRules::plainHttpWarningText(*url),
                   QMessageBox::Warning, {QStringLiteral("Connect Anyway"), QStringLiteral("Cancel")},
                   [this, url = *url](int button) {
                       if (button != 0) {
                           // The busy state was set before the question, so refusing has to end it
                           // or Connect would stay disabled.
                           setConnectingState(false);
                           urlTextField()->setReadOnly(false);
                           return;
                       }
                       // Recorded before verifyServer sends its first request, and only on the
                       // branch where the user agreed.
                       platform::setConfirmedPlainHttpOrigin(url);
                       verifyServer(url);
                   }});
        return;
    }
    verifyServer(*url);
}

// The worker half uses only its copied `base` and local values and leaves `api` and the form to
// the main thread. The outcome travels back as copies in the onMain closure.
void LoginViewController::verifyServer(const QUrl& url)
{
    api = std::make_shared<BKHAPIClient>(url, std::nullopt);
    setConnectingState(true);
    const QUrl base = url;
    onWorker([this, base] {
        // The configuration must decode; a minimum client version above ours refuses the client.
        std::optional<QString> minimum;
        bool valid = false;
        // `valid` stays false when the endpoint cannot be built, the transport fails or the body
        // does not decode. All three end in the same incorrect-server alert.
        if (const std::optional<QUrl> address = SignInHttp::endpoint(base, QStringLiteral("/api/v1/server/GetServerConfig"))) {
            const platform::HttpResponse reply = SignInHttp::get(*address);
            if (!reply.isTransportError()) {
                if (const std::optional<BkhServerConfig> config = JsonDecode::decodeDocument<BkhServerConfig>(reply.body)) {
                    valid = true;
                    minimum = config->mapperClientMinSupportedVersion;
                }
            }
        }
        onMain([this, valid, minimum] {
            if (valid && minimum && SignInRules::isClientOutdated(appVersionString(), *minimum)) {
                // Two alerts are queued in this order: the incorrect-server text, then the version
                // message once the first is answered. The second is left out when the minimum does
                // not parse as a version.
                showIncorrectServer();
                if (const std::optional<Version> version = Version::fromString(*minimum))
                    processError(BKHError::MapperClientOutdated(*version, *version).errorDescription());
                return;
            }
            if (!valid) {
                showIncorrectServer();
                return;
            }
            // Lets samlCheck start single sign-on by itself after a Connect. The start-up check in
            // awakeFromNib enters at checkEmailRequirement and does not pass this line.
            doSSOLogin = true;
            checkEmailRequirement();
        });
    });
}

// Shared by Connect, the start-up check and the retry after an unreachable network. It starts a
// chain of requests: RequiresEmailAsUsername, IsServerValid, then GetSupportedAuths in samlCheck.
// Each one is queued from the main-thread answer to the one before.
void LoginViewController::checkEmailRequirement()
{
    const std::optional<QUrl> url = SignInRules::serverURL(urlTextField()->text());
    if (!url) {
        showIncorrectServer();
        return;
    }
    api = std::make_shared<BKHAPIClient>(*url, std::nullopt);
    const QUrl base = *url;
    const QString typed = urlTextField()->text();
    setConnectingState(true);
    onWorker([this, base, typed] {
        std::optional<bool> required;
        bool diverted = false;
        if (const std::optional<QUrl> address =
                SignInHttp::endpoint(base, QStringLiteral("/api/v2/server/RequiresEmailAsUsername"))) {
            const platform::HttpResponse reply = SignInHttp::get(*address);
            // `!required` tests for a missing answer, not for a false one. A reply of false gives
            // a present value, so `diverted` stays false and the chain goes on; only a reply that
            // is no boolean is examined as a diversion.
            required = SignInHttp::boolReply(reply);
            diverted = !required && SignInHttp::isOAuth2Diversion(reply);
        }
        onMain([this, required, diverted, typed] {
            usernameTextField()->setPlaceholderText(QString());
            // Reset first, so that the answer of a server checked earlier does not linger when
            // this one gives none.
            emailRequired = false;
            if (required.value_or(false)) {
                usernameTextField()->setPlaceholderText(QStringLiteral("Enter Email Address"));
                emailRequired = true;
            }
            // A diversion ends the chain here: the web page takes over, IsServerValid is not asked
            // and the form stays busy.
            if (diverted) {
                firstLoad = true;
                loadInWebView(loginMacSSOAddress(typed));
                setConnectingState(true);
                return;
            }
            setConnectingState(true);
            const QUrl base = api->baseUrl();
            onWorker([this, base] {
                const platform::HttpResponse reply = SignInHttp::get(base, QStringLiteral("/api/v1/server/IsServerValid"));
                onMain([this, reply] { onServerValidReply(reply); });
            });
        });
    });
}

void LoginViewController::onServerValidReply(const platform::HttpResponse& reply)
{
    // An empty optional compares unequal to true, so an unreadable reply counts as a failure just
    // like a plain false.
    if (SignInHttp::boolReply(reply) == true) {
        loadLogoAfterCheck();
        samlCheck();
        return;
    }
    setConnectingState(false);
    // The saved sign-in is given up with the failed check, so a later successful retry does not
    // log in unasked.
    m_autoLoginPending = false;
    if (networkReachable()) {
        showIncorrectServer();
        return;
    }
    // The window is the timer's context object, so the call is dropped if the window is destroyed
    // during the wait.
    QTimer::singleShot(unreachableRetryMs, this, [this] { retryAfterUnreachable(); });
}

void LoginViewController::retryAfterUnreachable()
{
    if (networkReachable()) {
        checkEmailRequirement();
        return;
    }
    showAlert({QStringLiteral("Brackenhold"),
               QStringLiteral("Unable to connect to Brackenhold, the Network or Server is unavailable.\nDo you want to retry?"),
               QMessageBox::Warning,
               {QStringLiteral("Cancel"), QStringLiteral("Retry")},
               [this](int button) {
                   if (button == 1)
                       checkEmailRequirement();
               }});
}

void LoginViewController::samlCheck()
{
    const QUrl base = api->baseUrl();
    const QString shortVersion = m_shortVersion;
    onWorker([this, base, shortVersion] {
        const platform::HttpResponse reply = SignInHttp::get(base, QStringLiteral("/api/v1/server/GetSupportedAuths"));
        const std::optional<BKHSupportedAuths> auths =
            reply.isTransportError() ? std::nullopt : JsonDecode::decodeDocument<BKHSupportedAuths>(reply.body);
        onMain([this, reply, auths, shortVersion] {
            setConnectingState(false);
            if (reply.isTransportError() || !auths) {
                // Without a usable list the form falls back to password sign-in. The email hint is
                // added only if the server did reply but the reply could not be decoded.
                setSSOState(SSOState::regular);
                if (!reply.isTransportError())
                    usernameTextField()->setPlaceholderText(QStringLiteral("Enter Email Address"));
                // std::exchange reads and clears the flag in one step, so the saved sign-in is
                // tried once. In the test further down it stands first, so the flag is cleared
                // even when the kind is not regular.
                if (std::exchange(m_autoLoginPending, false))
                    login();
                return;
            }
            BKH_LOG_WARNING(QStringLiteral("GetSupportedAuths result: ") + auths->description());
            const SSOState state = SignInRules::chooseSSOState(*auths, shortVersion);
            if (state == SSOState::sso)
                adfsForced = true;
            setSSOState(state);
            if (state == SSOState::sso && doSSOLogin)
                ssoLogin();
            // The saved sign-in waited for this answer.
            if (std::exchange(m_autoLoginPending, false) && state == SSOState::regular)
                login();
        });
    });
}

void LoginViewController::login()
{
    // Comes before the credential test, because the username and password fields are disabled for
    // single sign-on and may be empty.
    if (ssoState() == SSOState::sso) {
        ssoLogin();
        return;
    }
    if (usernameTextField()->text().isEmpty() || passwordTextField()->text().isEmpty()) {
        processError(QStringLiteral("Please enter valid credentials"));
        return;
    }
    // From here the form is read-only. Each way out has to release it; processError does so when
    // its alert is closed.
    setFormEditable(false);
    if (emailRequired && !SignInRules::isValidEmail(usernameTextField()->text())) {
        processError(QStringLiteral("Please enter valid email"));
        return;
    }
    checkServerBeforeLogin();
}

// Expects a form already made read-only by login() or forbiddenUrlViewClosed(). It asks
// IsServerValid once more, and only a true reply reaches continueLogin().
void LoginViewController::checkServerBeforeLogin()
{
    if (!api) {
        // The server was never checked: say so rather than leave the form busy.
        showIncorrectServer();
        setFormEditable(true);
        return;
    }
    if (const std::optional<QString> refusal = SignInRules::insecureAddressRefusal(api->baseUrl())) {
        processError(*refusal);
        return;
    }
    setConnectingState(true);
    const QUrl base = api->baseUrl();
    onWorker([this, base] {
        const platform::HttpResponse reply = SignInHttp::get(base, QStringLiteral("/api/v1/server/IsServerValid"));
        onMain([this, reply] {
            const std::optional<bool> valid = SignInHttp::boolReply(reply);
            if (valid == true) {
                continueLogin();
                return;
            }
            // Only a reply that is no boolean can be a diversion; an explicit false goes straight
            // to the incorrect-server alert.
            if (!valid && SignInHttp::isOAuth2Diversion(reply)) {
                firstLoad = true;
                loadInWebView(reply.url.toString());
                setConnectingState(true);
                return;
            }
            // showIncorrectServer frees the address field only, so setFormEditable(true) must
            // follow to free the username and password too.
            showIncorrectServer();
            setFormEditable(true);
        });
    });
}
