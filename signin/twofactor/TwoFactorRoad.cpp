/*
 * Carries a sign-in from the request for a second factor to the login window's done(), or back to
 * its form. startDuoAuth() picks the road: a web page for newer servers, direct calls when the
 * settings name a host, otherwise calls relayed by the file server. Requests run as steps on one
 * serial worker and post their outcome back to the main thread, where the login window's fields
 * are read and changed. The pre-authentication answer then opens the device window, opens the
 * enrolment window, ends the sign-in or refuses it. On the relayed road the two-factor session
 * must still be exchanged for a user session before done().
 */
#include "signin/twofactor/TwoFactorRoad.h"

#include "common/BKHError.h"
#include "common/BKHRemoteFS.h"
#include "common/JsonDecode.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/Queues.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/UrlQuery.h"
#include "platform/core/network/HttpSession.h"
#include "platform/gui/BKHWindowController.h"
#include "signin/LoginViewController.h"
#include "signin/twofactor/BKHDuoAuth.h"
#include "signin/twofactor/DuoAuthViewController.h"
#include "signin/twofactor/DuoEnrollViewController.h"
#include "signin/twofactor/UDUOController.h"

#include <QApplication>
#include <QJsonObject>
#include <QLineEdit>

namespace {

const Version universalDuoVersion{7, 0, 0, 0};

// The public address as the echo service sees it; nothing on any failure or without "ip".
std::optional<QString> fetchPublicAddress(const QUrl& url)
{
    platform::HttpRequest request("GET", url);
    request.setHeader("Accept", "application/json");
    const platform::HttpResponse reply = platform::HttpSession::shared().send(request);
    if (reply.isTransportError() || reply.body.isEmpty())
        return std::nullopt;
    const std::optional<QJsonValue> value = JsonDecode::parse(reply.body);
    if (!value || !value->isObject())
        return std::nullopt;
    const QJsonObject object = value->toObject();
    // The reply has to be a flat object of texts, not merely hold a good "ip": one number or
    // nested object beside it makes the whole answer count as a failure.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
    }
    if (!object.value(QLatin1String("ip")).isString())
        return std::nullopt;
    return object.value(QLatin1String("ip")).toString();
}

} // namespace

TwoFactorRoad::TwoFactorRoad(LoginViewController* login)
    : QObject(login)
    , m_login(login)
    , m_pending(std::make_shared<std::atomic<int>>(0))
    , m_worker(std::make_unique<platform::SerialQueue>(QStringLiteral("bkh.signin.duo"), platform::Priority::UserInitiated))
{
    // of() finds the road by this name among the login window's direct children, so the two texts
    // must stay equal and the road must keep the login window as its parent.
    setObjectName(QStringLiteral("TwoFactorRoad"));
    terminate = [] { QCoreApplication::quit(); };
    connect(login, &LoginViewController::duoAuthRequested, this, &TwoFactorRoad::startDuoAuth);
}

TwoFactorRoad::~TwoFactorRoad()
{
    // Steps on the worker hold a bare `this`, so the queue has to go before the windows and fields
    // they use.
    m_worker.reset();
    // The web window outlives nothing it reports to.
    if (m_uduoController) {
        // With the delegate cleared first, close() cannot call authWindowClosed() on a road that
        // is being destroyed.
        m_uduoController->delegate = nullptr;
        m_uduoController->close();
    }
    // These are QPointers: if deleting a window also deletes the controller inside it, the second
    // pointer is already null and its delete does nothing.
    delete m_duoAuthWindow;
    delete m_duoAuthViewController;
    delete m_duoEnrollWindow;
    delete m_duoEnrollViewController;
}

TwoFactorRoad* TwoFactorRoad::of(LoginViewController* login)
{
    return login ? login->findChild<TwoFactorRoad*>(QStringLiteral("TwoFactorRoad"), Qt::FindDirectChildrenOnly)
                 : nullptr;
}

BKHWindowController* TwoFactorRoad::duoAuthWindow() const
{
    return m_duoAuthWindow;
}

DuoAuthViewController* TwoFactorRoad::duoAuthViewController() const
{
    return m_duoAuthViewController;
}

BKHWindowController* TwoFactorRoad::duoEnrollWindow() const
{
    return m_duoEnrollWindow;
}

DuoEnrollViewController* TwoFactorRoad::duoEnrollViewController() const
{
    return m_duoEnrollViewController;
}

UDUOController* TwoFactorRoad::uduoController() const
{
    return m_uduoController;
}

int TwoFactorRoad::pendingSteps() const
{
    return m_pending->load();
}

QString TwoFactorRoad::echoAddress()
{
    return platform::SettingsStore::standard().text(echoAddressKey).value_or(defaultEchoAddress);
}

QString TwoFactorRoad::routedHost(const QString& typedAddress)
{
    for (const QLatin1String scheme : {QLatin1String("https://"), QLatin1String("http://")}) {
        if (typedAddress.startsWith(scheme, Qt::CaseInsensitive))
            return typedAddress.mid(scheme.size());
    }
    return typedAddress;
}

void TwoFactorRoad::onWorker(std::function<void()> step)
{
    // Counted when the step is queued, not when it starts, and taken back after it returns. Work
    // the step has posted to the main thread is not included, so a count of 0 can come before its
    // outcome has been handled. The step shares ownership of the counter and does not reach it
    // through the road.
    ++*m_pending;
    m_worker->async([pending = m_pending, step = std::move(step)] {
        step();
        --*pending;
    });
}

void TwoFactorRoad::onMain(std::function<void()> fn)
{
    // The road may be destroyed between posting and running. The posted functions capture a bare
    // `this`, so they have to go through this check, which drops them once the road is gone.
    platform::postToMain([self = QPointer<TwoFactorRoad>(this), fn = std::move(fn)] {
        if (self)
            fn();
    });
}

// An end of the road: the alert, and the form given back.
void TwoFactorRoad::fail(const QString& message)
{
    onMain([this, message] { m_login->processError(message); });
}

void TwoFactorRoad::bringLoginWindowBack()
{
    // The flag pairs each hide with one show. When the login window was not hidden from here,
    // nothing happens, and it is neither raised nor activated again.
    if (!m_login->loginWindowHidden)
        return;
    QWidget* window = m_login->window();
    window->show();
    window->raise();
    window->activateWindow();
    m_login->loginWindowHidden = false;
}

void TwoFactorRoad::hideLoginWindow()
{
    if (m_login->loginWindowHidden)
        return;
    m_login->window()->hide();
    m_login->loginWindowHidden = true;
}

void TwoFactorRoad::startDuoAuth(const TwoFactorAuthSettings& settings)
{
    const Version version = Session::serverVersion().value_or(Version{1, 0, 0, 0});
    if (version > universalDuoVersion) {
        universalDuoLogin(m_login->usernameTextField()->text());
        return;
    }
    m_login->setConnectingState(true);
    if (!settings.host.isEmpty()) {
        m_duoAuth = std::make_shared<BKHDuoAuth>(settings);
        // The step takes its own reference to the client, so a later attempt can replace m_duoAuth
        // without destroying the one in use.
        onWorker([this, duoAuth = m_duoAuth] {
            // Both calls have to succeed before anyone is asked for a factor; the first
            // RequestFailure shows its text and ends the road. The pre-authentication itself
            // starts from the main thread because it reads the login window's fields.
            try {
                duoAuth->ping();
                duoAuth->check();
            } catch (const RequestFailure& failure) {
                fail(failure.localizedDescription());
                return;
            }
            onMain([this] { duoDirectPreAuth(); });
        });
        return;
    }
    // No host in the settings means the file server relays the calls, so the client gets the typed
    // address without its scheme and the current session token. The token is empty when there is
    // no login answer, but duoPreAuth() then stops before any request.
    m_duoAuth = std::make_shared<BKHDuoAuth>(routedHost(m_login->urlTextField()->text()),
                                             m_login->loginInfo ? m_login->loginInfo->token : QString());
    duoPreAuth();
}

void TwoFactorRoad::universalDuoLogin(const QString& username)
{
    // The name is encoded by itself so that it cannot split the query: "a&b" is sent as "a%26b".
    // The typed address needs its scheme here, unlike on the relayed road; without one the check
    // below refuses the page.
    const QUrl page(m_login->urlTextField()->text() + QStringLiteral("/Account/DuoRequest?ct=Mac&username=")
                        + QString::fromLatin1(QUrl::toPercentEncoding(username)),
                    QUrl::StrictMode);
    if (!page.isValid() || page.scheme().isEmpty() || page.host().isEmpty()) {
        m_login->processError(unknownDuoError);
        return;
    }
    if (m_uduoController) {
        // Replaced, not closed by the user: the new window carries the sign-in on.
        m_uduoController->delegate = nullptr;
        m_uduoController->close();
    }
    // The window deletes itself when it closes, which turns this QPointer null, so a later sign-in
    // opens a new one.
    m_uduoController = UDUOController::open(page);
    m_uduoController->delegate = this;
    m_uduoController->raise();
    m_uduoController->activateWindow();
}

void TwoFactorRoad::duoDirectPreAuth()
{
    // Enrolment's OK leads here on both older roads, with whichever client m_duoAuth holds at that
    // time. Without a client or a login answer there is nobody to ask about, and the call ends
    // without an alert.
    if (!m_duoAuth || !m_login->loginInfo)
        return;
    m_login->setConnectingState(true);
    // The account name is copied while still on the main thread, so the step does not read the
    // login window's fields from the worker.
    onWorker([this, duoAuth = m_duoAuth, username = m_login->loginInfo->sAMAccountName] {
        try {
            const PreAuthResponse response = duoAuth->preAuth(username);
            onMain([this, response] { handleDirectPreAuth(response); });
        } catch (const RequestFailure& failure) {
            fail(failure.localizedDescription());
        }
    });
}

void TwoFactorRoad::handleDirectPreAuth(const PreAuthResponse& response)
{
    if (!response.result) {
        m_login->processError(unknownDuoError);
        return;
    }
    switch (*response.result) {
    case PreAuthResult::Auth:
        // An answer without a device list still opens the window, with an empty list.
        showDuoAuthWindow(response.devices.value_or(QList<AuthDevice>()));
        return;
    case PreAuthResult::Allow:
        // On the routed road (enrolment's OK lands here) the session is still the two-factor one:
        // only the exchanged session opens the file API.
        if (m_login->modernDuo) {
            // Cleared before the exchange starts, so a later answer in the same sign-in is not
            // taken for a relayed one that still needs exchanging.
            m_login->modernDuo = false;
            exchangeToken();
        } else if (m_login->loginInfo) {
            m_login->done(*m_login->loginInfo);
        }
        return;
    case PreAuthResult::Deny:
        // The login window may be hidden behind a device or enrolment window from an earlier
        // round, so it is shown again before the alert.
        bringLoginWindowBack();
        m_login->processError(BKHError::DUOAccessDenied(response.statusMsg).errorDescription());
        return;
    case PreAuthResult::Enroll:
        showDuoEnrollWindow(response);
        return;
    }
}

void TwoFactorRoad::duoPreAuth()
{
    // Marks the relayed road. duoAuthWindowClosed() and handleDirectPreAuth() read the flag later
    // to choose between exchanging the session and going straight to done().
    m_login->modernDuo = true;
    m_login->setConnectingState(true);
    const QString echo = echoAddress();
    const QUrl echoUrl(echo, QUrl::StrictMode);
    if (!echoUrl.isValid() || echoUrl.scheme().isEmpty()) {
        BKH_LOG_ERROR(QStringLiteral("can't create url: ") + echo);
        m_login->processError(unknownDuoError);
        return;
    }
    if (!m_login->api || !m_login->loginInfo) {
        m_login->processError(unknownDuoError);
        return;
    }
    // The step works on copies taken here, so changes to the login window's client or login answer
    // during the requests do not reach it.
    const BKHAPIClient api = *m_login->api;
    const Login2 loginInfo = *m_login->loginInfo;
    onWorker([this, echoUrl, api, loginInfo] {
        // The public address is a field of the form below, so failing to learn it ends the road
        // before the file server is contacted.
        const std::optional<QString> address = fetchPublicAddress(echoUrl);
        if (!address)
            return fail(unknownDuoError);
        const auto remoteFS = BKHRemoteFS::create(api);
        const std::optional<QUrl> checkUrl = BKHRemoteFS::makeURL(api.endpointAddress(QStringLiteral("/api/v1/duo/Check")), {});
        if (!checkUrl)
            return fail(unknownDuoError);
        // Only a transport failure stops the road here; the reply's body is not read.
        if (remoteFS->sendSynchronousRequest(platform::HttpRequest("GET", *checkUrl)).isTransportError())
            return fail(unknownDuoError);

        const std::optional<QUrl> preAuthUrl =
            BKHRemoteFS::makeURL(api.endpointAddress(QStringLiteral("/api/v1/duo/PreAuth")), {});
        if (!preAuthUrl)
            return fail(unknownDuoError);
        platform::HttpRequest form("POST", *preAuthUrl);
        form.setHeader("Content-Type", "application/x-www-form-urlencoded");
        form.body = platform::formUrlEncode({{QStringLiteral("username"), loginInfo.sAMAccountName},
                                             {QStringLiteral("ipaddr"), *address},
                                             {QStringLiteral("sessionId"), loginInfo.token}});
        const platform::HttpResponse reply = remoteFS->sendSynchronousRequest(form);
        // After a transport failure the body is not decoded. That case and a body that does not
        // fit the record end in the same alert.
        const std::optional<PreAuthResponseR> decoded =
            reply.isTransportError() ? std::nullopt : JsonDecode::decodeDocument<PreAuthResponseR>(reply.body);
        if (!decoded)
            return fail(unknownDuoError);
        const PreAuthResponse response = decoded->response;
        onMain([this, response] {
            if (!response.result) {
                m_login->processError(unknownDuoError);
                return;
            }
            switch (*response.result) {
            case PreAuthResult::Auth:
                showDuoAuthWindow(response.devices.value_or(QList<AuthDevice>()));
                return;
            case PreAuthResult::Allow:
                // The allowed session is still the two-factor one, so it goes through the exchange
                // and not directly to done().
                exchangeToken();
                return;
            case PreAuthResult::Deny:
                bringLoginWindowBack();
                // The server's own words are shown when it sent some. The direct road instead
                // wraps them in an access-denied error.
                m_login->processError(response.statusMsg.isEmpty() ? unknownDuoError : response.statusMsg);
                return;
            case PreAuthResult::Enroll:
                showDuoEnrollWindow(response);
                return;
            }
        });
    });
}

// Ends the relayed road in two requests: the first trades the two-factor session for a user
// session, the second fetches the server configuration with it. The login answer changes only
// after both replies have arrived, so a failed request leaves its token as it was.
void TwoFactorRoad::exchangeToken()
{
    if (!m_login->loginInfo || !m_login->api) {
        m_login->processError(unknownDuoError);
        return;
    }
    m_login->setConnectingState(true);
    const BKHAPIClient api = *m_login->api;
    // Read before the step is queued, because the posted part below overwrites this token with the
    // exchanged one.
    const QString twoFactorSession = m_login->loginInfo->token;
    onWorker([this, api, twoFactorSession] {
        const auto remoteFS = BKHRemoteFS::create(api);
        const std::optional<QUrl> exchangeUrl =
            BKHRemoteFS::makeURL(api.endpointAddress(QStringLiteral("/api/v1/duo/GetUserSessionId")),
                                 {{QStringLiteral("duoSessionId"), twoFactorSession}});
        if (!exchangeUrl)
            return fail(unknownDuoError);
        const platform::HttpResponse reply = remoteFS->sendSynchronousRequest(platform::HttpRequest("GET", *exchangeUrl));
        if (reply.isTransportError())
            return fail(reply.errorText);
        const std::optional<SessionExchangeResponse> exchanged =
            JsonDecode::decodeDocument<SessionExchangeResponse>(reply.body);
        // A reply can decode well and still carry no session; both cases end the road.
        if (!exchanged || !exchanged->sessionId)
            return fail(unknownDuoError);
        const QString session = *exchanged->sessionId;

        const std::optional<QUrl> configUrl = BKHRemoteFS::makeURL(
            api.endpointAddress(QStringLiteral("/api/v2/server/GetServerConfig2")), {{QStringLiteral("sessionId"), session}});
        if (!configUrl)
            return fail(unknownDuoError);
        const platform::HttpResponse configReply =
            remoteFS->sendSynchronousRequest(platform::HttpRequest("GET", *configUrl));
        if (configReply.isTransportError() || configReply.body.isEmpty())
            return fail(unknownDuoError);
        const std::optional<BkhServerConfig2> config = JsonDecode::decodeDocument<BkhServerConfig2>(configReply.body);
        // A configuration that could not be decoded is passed on as nothing and not refused at
        // once: the main thread handles it together with one that failed its checks.
        onMain([this, session, config] {
            if (!m_login->loginInfo)
                return m_login->processError(unknownDuoError);
            // The new token has to be in place before done(), which is given this login answer.
            m_login->loginInfo->token = session;
            const std::optional<BkhServerConfig> checked = m_login->onServerConfig(config, true);
            if (!checked || !checked->serverVersion) {
                BKH_LOG_ERROR(QStringLiteral("can't decode server config"));
                // A configuration that failed a gate has shown its own alert.
                if (!config)
                    m_login->processError(unknownDuoError);
                return;
            }
            m_login->done(*m_login->loginInfo);
        });
    });
}

// Opens the device window, or refreshes the one already there. On reuse the client, login answer
// and devices are all replaced before reloadDevices(), so the window does not go on with data from
// an earlier attempt. If either the window or its controller is gone, both are made anew.
void TwoFactorRoad::showDuoAuthWindow(const QList<AuthDevice>& devices)
{
    if (m_duoAuthWindow && m_duoAuthViewController) {
        m_duoAuthViewController->duoAuth = m_duoAuth;
        m_duoAuthViewController->loginInfo = m_login->loginInfo;
        m_duoAuthViewController->devices = devices;
        m_duoAuthViewController->reloadDevices();
    } else {
        m_duoAuthViewController = new DuoAuthViewController;
        // Devices, client and login answer are filled in before setupButtons() runs, and the
        // delegate is set before the window can be shown and closed.
        m_duoAuthViewController->devices = devices;
        m_duoAuthViewController->duoAuth = m_duoAuth;
        m_duoAuthViewController->loginInfo = m_login->loginInfo;
        m_duoAuthViewController->delegate = this;
        m_duoAuthViewController->setupButtons();
        m_duoAuthWindow = new BKHWindowController(QStringLiteral("DUOHeader"), m_duoAuthViewController);
    }
    // Shown before the login window is hidden, so the user is not left without a window in
    // between.
    m_duoAuthWindow->showWindow();
    hideLoginWindow();
}

void TwoFactorRoad::showDuoEnrollWindow(const PreAuthResponse& response)
{
    if (!m_duoEnrollWindow || !m_duoEnrollViewController) {
        m_duoEnrollViewController = new DuoEnrollViewController;
        m_duoEnrollViewController->delegate = this;
        m_duoEnrollWindow = new BKHWindowController(QStringLiteral("DUOHeader"), m_duoEnrollViewController);
    }
    // The service's message changes with each answer, so the label is set and setup() run on every
    // showing, also when the window is reused.
    m_duoEnrollViewController->labelText = response.statusMsg;
    m_duoEnrollViewController->setup();
    m_duoEnrollWindow->showWindow();
    hideLoginWindow();
}

void TwoFactorRoad::duoAuthWindowClosed(bool success)
{
    // An allowed authentication leaves the login window hidden and goes on to the exchange or to
    // done(). Otherwise the window returns with its form editable and no alert.
    if (success) {
        if (!m_login->loginInfo)
            return;
        if (m_login->modernDuo) {
            m_login->modernDuo = false;
            exchangeToken();
        } else {
            m_login->done(*m_login->loginInfo);
        }
        return;
    }
    bringLoginWindowBack();
    m_login->setFormEditable(true);
    m_login->setConnectingState(false);
}

void TwoFactorRoad::duoEnrollWindowClosed(bool success)
{
    if (!success) {
        // Nothing may follow the end the user asked for.
        if (terminate)
            terminate();
        return;
    }
    // OK does not prove the enrolment, so the service is asked again: it may now allow the user or
    // offer devices, and if it still answers Enroll, the enrolment window appears once more.
    duoDirectPreAuth();
}

void TwoFactorRoad::authFinished(const std::optional<QString>& sessionId, const std::optional<QString>& error)
{
    // Three outcomes arrive here. A session completes the sign-in, an error without a session
    // brings the form back with an alert, and neither means an intermediate page has finished, for
    // which nothing is done.
    if (!sessionId) {
        if (error) {
            bringLoginWindowBack();
            m_login->processError(*error);
        }
        return;
    }
    if (m_login->loginInfo)
        m_login->loginInfo->token = *sessionId;
    // The client is replaced by a new one with the same base address and the new session, so code
    // that still holds the old client keeps its old session.
    if (m_login->api)
        m_login->api = std::make_shared<BKHAPIClient>(m_login->api->baseUrl(), *sessionId);
    // Token, address and version are stored in this order of work before saveSession() and the
    // configuration check, so both calls run with the new session already in place.
    Session::setToken(*sessionId);
    Session::setServerURL(m_login->urlTextField()->text());
    Session::setServerVersion(universalDuoVersion);
    m_login->saveSession();
    m_login->checkForExtendedServerConfig();
    m_login->hideWebView();
}

void TwoFactorRoad::authWindowClosed()
{
    // The user chose to stop: the form comes back without an alert.
    BKH_LOG_INFO(QStringLiteral("the two-factor window was closed before the sign-in ended"));
    // Does nothing if the login window is still visible, as when the web page was opened straight
    // from it; the form is made editable in either case.
    bringLoginWindowBack();
    m_login->setFormEditable(true);
    m_login->setConnectingState(false);
}
