// The web sign-in: the server's sign-in pages in the login window's web view, and what the
// address of each finished page means.
#include "signin/LoginViewController.h"

#include "common/BKHError.h"
#include "common/Session.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "signin/LoginViewDelegate.h"
#include "signin/SignInHttp.h"
#include "signin/SignInRules.h"
#include "signin/WebCookieMirror.h"
#include "signin/WebSignInRules.h"
#include "signin/twofactor/BKHDuoAuth.h"
#include "signin/twofactor/TwoFactorRoad.h"

#include "common/JsonDecode.h"

#include <QHostInfo>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {

// Outer window sizes for the two layouts of setWebViewLayout. The form's view height is given
// outright, whereas the page's is worked out from the window height.
constexpr QSize webWindowSize{500, 650};
constexpr QSize formWindowSize{385, 332};
constexpr int formViewHeight = 235;

QString licenseExceededText()
{
    return QStringLiteral("The user license is exceeded, please contact your internal IT Department.");
}

} // namespace

// The pointer changes when setupWebView or resetWebView builds a new view, so fetch it again after
// either one.
QWebEngineView* LoginViewController::webView() const
{
    return m_webView;
}

QWebEngineProfile* LoginViewController::webProfile() const
{
    return m_webProfile;
}

// Builds the view, its page, its profile and the cookie mirror as one set, replacing all the
// members that point to them. The view stays hidden until showWebPage reveals it at the end of a
// load.
void LoginViewController::setupWebView()
{
    delete m_webView;
    auto* view = new QWebEngineView(this);
    // A profile of its own, kept in memory only: nothing of the pages outlives it.
    auto* profile = new QWebEngineProfile(this);
    // The page is bound to this profile at construction and owned by the view, so deleting the
    // view deletes the page as well.
    auto* page = new QWebEnginePage(profile, view);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    view->setPage(page);
    // No context menu: it would offer the page's inspector.
    view->setContextMenuPolicy(Qt::NoContextMenu);
    view->setGeometry(rect());
    view->hide();
    view->raise();
    m_webView = view;
    m_webProfile = profile;
    m_cookieMirror = new WebCookieMirror(profile, profile);
    QObject::connect(page, &QWebEnginePage::loadingChanged, this, [this, page](const QWebEngineLoadingInfo& info) {
        // A replaced page can still report while its deletion is pending. Its events must not stop
        // the timer or move the form that now belong to another page.
        if (!m_webView || m_webView->page() != page)
            return;
        // However the load ended, its time limit no longer applies; a start report leaves the
        // timer running.
        if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus && m_webLoadTimer)
            m_webLoadTimer->stop();
        // The timeout handler reports its failure itself, so the end report of the load it stopped
        // is swallowed here. A start report belongs to a newer load instead: it clears the mark,
        // and that load's own end is then handled normally.
        if (m_webLoadAbandoned) {
            m_webLoadAbandoned = false;
            if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
                return;
        }
        // An HTTP error status still brings a page to show, while any other failure has none and
        // gives the form back. A load that was merely stopped matches no branch.
        if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus)
            webViewDidFinish();
        else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus
                 && info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain)
            showWebPage();
        else if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus)
            webViewDidFail(info.errorString());
    });
}

// The leading :: selects the free function, which this member's name would otherwise hide. Without
// a mirror the list of known cookies is empty.
void LoginViewController::cleanAllCookies()
{
    ::cleanAllCookies(m_webProfile, m_cookieMirror ? m_cookieMirror->cookies() : QList<QNetworkCookie>());
}

// Swaps the view and profile for fresh ones, so the next sign-in starts without the earlier pages'
// state. With no view there is nothing to do, as loadInWebView builds one on demand.
void LoginViewController::resetWebView()
{
    if (!m_webView)
        return;
    // Has to come first: it reads m_webProfile and m_cookieMirror, which are replaced further
    // down.
    cleanAllCookies();
    QWebEngineView* view = m_webView;
    QWebEngineProfile* profile = m_webProfile;
    view->hide();
    view->setParent(nullptr);
    // The page must go before its profile: deferred deletions run in the order they were asked.
    view->deleteLater();
    if (profile)
        profile->deleteLater();
    // Cleared so that the delete in setupWebView finds null; otherwise it would destroy the old
    // view at once instead of leaving it to the event loop.
    m_webView = nullptr;
    m_webProfile = nullptr;
    setupWebView();
}

// Loads a sign-in page under a time limit. An address that fails strict parsing or has no scheme
// is dropped before the progress sign or the timer starts.
void LoginViewController::loadInWebView(const QString& url)
{
    const QUrl address(url, QUrl::StrictMode);
    if (!address.isValid() || address.scheme().isEmpty())
        return;
    if (!m_webView)
        setupWebView();
    // Forget the session that finished last, or a new sign-in given the same session would be
    // taken for a duplicate in onWebConfiguration.
    m_webFinishedSession.reset();
    m_webLoadAbandoned = false;
    progressIndicator()->show();
    emit webSignInRequested(url);
    // One timer serves every load. start() restarts it, so time already used by an earlier load
    // does not shorten this one.
    if (!m_webLoadTimer) {
        m_webLoadTimer = new QTimer(this);
        m_webLoadTimer->setSingleShot(true);
        QObject::connect(m_webLoadTimer, &QTimer::timeout, this, [this] {
            BKH_LOG_ERROR(QStringLiteral("the sign-in page did not load in time"));
            // Set before stop(), because the page may report the end of the load from inside that
            // call.
            m_webLoadAbandoned = true;
            if (m_webView)
                m_webView->stop();
            webViewDidFail(QStringLiteral("The request timed out."));
        });
    }
    m_webLoadTimer->start(m_webLoadTimeLimit);
    m_webView->load(address);
}

// Goes straight to the Microsoft page, without first asking the server for its version as ssoLogin
// does. A missing device identifier is passed as an empty string.
void LoginViewController::microsoftLogin()
{
    const std::optional<QUrl> server = WebSignInRules::normalisedAddress(urlTextField()->text());
    if (!server) {
        processError(BKHError::IncorrectServerName().errorDescription());
        return;
    }
    loadInWebView(WebSignInRules::microsoftPage(server->toString(), appVersionString(),
                                                deviceIdentifier().value_or(QString()), osVersionString(),
                                                QHostInfo::localHostName()));
    setConnectingState(true);
    emit ssoLoginRequested(true);
}

// Asks for the server version on a worker, then picks the page from the reply on the main thread:
// an OAuth2 diversion leads to diversionPage, anything else to the page that ssoPageName derives
// from the body.
void LoginViewController::ssoLogin()
{
    const std::optional<QUrl> server = WebSignInRules::normalisedAddress(urlTextField()->text());
    if (!server) {
        processError(BKHError::IncorrectServerName().errorDescription());
        return;
    }
    // The client starts without a token; webViewDidFinish builds it anew once a page's address has
    // supplied a session.
    api = std::make_shared<BKHAPIClient>(*server, std::nullopt);
    setConnectingState(true);
    emit ssoLoginRequested(false);
    const QUrl base = *server;
    onWorker([this, base] {
        const platform::HttpResponse reply = SignInHttp::get(base, QStringLiteral("/api/v1/server/GetServerVersion"));
        onMain([this, reply, base] {
            const QString address = base.toString();
            if (SignInHttp::isOAuth2Diversion(reply)) {
                // pageOutcome reads this when the page finishes, so it is set before the load.
                // webViewDidFinish clears it when the outcome asks for that.
                firstLoad = true;
                loadInWebView(WebSignInRules::diversionPage(address, appVersionString(),
                                                            deviceIdentifier().value_or(QString()), osVersionString()));
                setConnectingState(true);
                return;
            }
            // An empty body is passed on as nullopt, which keeps "no answer" apart from an answer
            // to be read.
            const std::optional<QByteArray> body = reply.body.isEmpty() ? std::nullopt : std::optional(reply.body);
            loadInWebView(WebSignInRules::ssoPage(address, WebSignInRules::ssoPageName(body), appVersionString(),
                                                  deviceIdentifier().value_or(QString()), osVersionString(),
                                                  QHostInfo::localHostName()));
        });
    });
}

// Resizes this view, the web page and the surrounding window together, so that the three agree.
// Without a window nothing is changed.
void LoginViewController::setWebViewLayout(bool web)
{
    QWidget* window = m_windowController ? m_windowController->window() : nullptr;
    if (!window)
        return;
    const QSize target = web ? webWindowSize : formWindowSize;
    // The page takes the window below the frame's header strip.
    const int top = mapTo(window, QPoint(0, 0)).y();
    // With a header strip of 28 pixels, for example, the page gets 500 by 650 - 28 = 622, while
    // the form gets 385 by 235 whatever the strip's height.
    const QSize view(target.width(), web ? target.height() - top : formViewHeight);
    setMinimumSize(view);
    setFixedSize(view);
    // The page covers the whole form: a strip of the form below it would show its buttons.
    if (m_webView)
        m_webView->setGeometry(0, 0, view.width(), view.height());
    // The window keeps its centre.
    const QRect frame = window->geometry();
    // The upper limit is lifted before setGeometry, which a smaller maximum left on the window
    // would otherwise clamp.
    window->setMinimumSize(target);
    window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // Half of each size change goes to either side. From 385 by 332 to 500 by 650 the window moves
    // left by 115 / 2 = 57 and up by 318 / 2 = 159. On the way back the division truncates toward
    // zero to -57 and -159, so the window lands where it began.
    window->setGeometry(frame.x() - (target.width() - frame.width()) / 2,
                        frame.y() - (target.height() - frame.height()) / 2, target.width(), target.height());
}

void LoginViewController::hideWebView()
{
    if (m_webView)
        m_webView->hide();
    setWebViewLayout(false);
}

// Ends the connecting state too, so a step that goes on connecting must switch it on again
// afterwards, as routedTwoFactor does.
void LoginViewController::backToWebForm()
{
    hideWebView();
    setConnectingState(false);
}

// The cookies go to the server named in the address field at this moment; if that text does not
// normalise, nothing is copied.
void LoginViewController::copyWebViewCookies()
{
    if (!m_cookieMirror)
        return;
    if (const std::optional<QUrl> server = WebSignInRules::normalisedAddress(urlTextField()->text()))
        m_cookieMirror->copyAll(*server);
}

void LoginViewController::webViewDidFail(const QString& error)
{
    // The page never came: the form is given back with the reason rather than a spinning sign.
    progressIndicator()->hide();
    backToWebForm();
    // The fields are enabled in the regular state alone; with a web sign-in or an unchecked server
    // they stay disabled.
    setCredentialFieldsEnabled(ssoState() == SSOState::regular);
    processError(error.isEmpty() ? BKHError::UnknownError().errorDescription() : error);
}

void LoginViewController::showWebPage()
{
    // Also a page answered with an error status: the user sees it and goes on from there; its
    // address means nothing.
    if (!m_webView)
        return;
    m_webView->show();
    m_webView->raise();
    progressIndicator()->hide();
    setWebViewLayout(true);
}

// Shows the finished page, lets pageOutcome read its address, and carries out the resulting steps
// in their given order. It runs for each page of the sign-in, so an outcome without steps simply
// leaves the page up for the user.
void LoginViewController::webViewDidFinish()
{
    if (!m_webView)
        return;
    showWebPage();
    const QUrl page = m_webView->url();
    if (page.isEmpty())
        return;
    const WebSignInRules::PageOutcome outcome = WebSignInRules::pageOutcome(page, urlTextField()->text(), firstLoad);
    // The client of the server the page belongs to, with the page's session as its token.
    const auto clientWithToken = [this](const QString& token) {
        // The existing client's base address is preferred. The address field serves when there is
        // no client, which can happen because microsoftLogin creates none.
        if (api)
            api = std::make_shared<BKHAPIClient>(api->baseUrl(), token);
        else if (const std::optional<QUrl> server = WebSignInRules::normalisedAddress(urlTextField()->text()))
            api = std::make_shared<BKHAPIClient>(*server, token);
    };
    // May be null, in which case the steps below skip their two-factor calls.
    TwoFactorRoad* road = TwoFactorRoad::of(this);
    using WebSignInRules::PageStep;
    for (const PageStep step : outcome.steps) {
        switch (step) {
        case PageStep::signedIn:
            if (api)
                api = std::make_shared<BKHAPIClient>(api->baseUrl(), outcome.session);
            loginInfo = Login2(outcome.session, QString(), outcome.username);
            // This step requests no configuration, so the version is a fixed one rather than one
            // read from the server. It is set before done() so that it is already in place there.
            Session::setServerVersion(Version(6, 4, 0, 1));
            done(*loginInfo);
            break;
        case PageStep::reauthenticated:
            // Set ahead of the close, so that whatever runs during close() already sees it.
            selfClose = true;
            if (m_windowController && m_windowController->window())
                m_windowController->window()->close();
            else
                close();
            backToWebForm();
            if (delegate)
                delegate->didReauthenticate();
            break;
        case PageStep::identityProviderRecorded:
            lastFSHostname = outcome.federationHost;
            break;
        case PageStep::deviceApprovalNeeded:
        case PageStep::licensesExceeded:
            setConnectingState(false);
            setCredentialFieldsEnabled(true);
            // The form is restored before the device window or the alert appears, so neither opens
            // over the web page.
            backToWebForm();
            if (step == PageStep::deviceApprovalNeeded)
                showDeviceWindow();
            else
                showAlert({QStringLiteral("Error"), licenseExceededText(), QMessageBox::Critical, {QStringLiteral("OK")}, {}});
            break;
        // Unlike twoFactorDone, this step does not return to the form, so the page stays up while
        // the login goes on.
        case PageStep::mappedAccountTwoFactor:
            if (road)
                road->universalDuoLogin(outcome.sAMAccountName);
            break;
        case PageStep::backToPasswordForm:
            setSSOState(SSOState::regular);
            setConnectingState(false);
            setCredentialFieldsEnabled(true);
            copyWebViewCookies();
            backToWebForm();
            break;
        case PageStep::twoFactorDone:
            if (road)
                road->universalDuoLogin(outcome.sAMAccountName);
            backToWebForm();
            break;
        case PageStep::passwordSignInGoesOn:
            setSSOState(SSOState::regular);
            copyWebViewCookies();
            continueLogin();
            backToWebForm();
            break;
        case PageStep::routedTwoFactor:
            if (api)
                api = std::make_shared<BKHAPIClient>(api->baseUrl(), outcome.duoSession);
            // Here the two-factor session stands in for the ordinary one, in loginInfo as well as
            // in the client's token.
            loginInfo = Login2(outcome.duoSession, outcome.fqdn, outcome.sAMAccountName);
            backToWebForm();
            // Must follow backToWebForm, which has just switched the connecting state off.
            setConnectingState(true);
            if (road) {
                // remove() works on the copy that text() returns, so the field keeps its scheme.
                // The helper is set before duoPreAuth, which starts the exchange.
                road->setDuoAuth(std::make_shared<BKHDuoAuth>(
                    urlTextField()->text().remove(QStringLiteral("https://")), outcome.duoSession));
                road->duoPreAuth();
            }
            break;
        case PageStep::configurationWithSession:
            clientWithToken(outcome.session);
            requestWebConfiguration(outcome.session, outcome.fqdn, outcome.sAMAccountName, false);
            break;
        case PageStep::cookieConfiguration: {
            setConnectingState(false);
            setCredentialFieldsEnabled(true);
            // While this is set, a reply to the plain session request is not recorded as finished;
            // the cookie request's own reply clears it.
            waitForCookies = true;
            // The copy is queued before the request below, so the request carries the cookies.
            copyWebViewCookies();
            const std::optional<QString> session = queryValue(page, QStringLiteral("session"));
            const std::optional<QString> fqdn = queryValue(page, QStringLiteral("fqdn"));
            const std::optional<QString> sam = queryValue(page, QStringLiteral("sAMAccountName"));
            if (session && fqdn && sam) {
                clientWithToken(*session);
                requestWebConfiguration(*session, *fqdn, *sam, true);
            }
            backToWebForm();
            break;
        }
        }
        // continueLogin() has taken the sign-in over, so steps after this one are dropped. The
        // break leaves the loop, and the clearing of firstLoad below still happens.
        if (step == PageStep::passwordSignInGoesOn)
            break;
    }
    if (outcome.clearsFirstLoad)
        firstLoad = false;
}

// Fetches the configuration on a worker and passes the reply to onWebConfiguration on the main
// thread. The strings are captured by value, since the references may be gone by then. cookieRoad
// tells the reply which of the two possible requests it answers.
void LoginViewController::requestWebConfiguration(const QString& session, const QString& fqdn,
                                                  const QString& sAMAccountName, bool cookieRoad)
{
    if (!api)
        return;
    const QUrl base = api->baseUrl();
    onWorker([this, base, session, fqdn, sAMAccountName, cookieRoad] {
        const platform::HttpResponse reply =
            SignInHttp::get(base, QStringLiteral("/api/v2/server/GetServerConfig2"), {{QStringLiteral("sessionId"), session}});
        onMain([this, reply, session, fqdn, sAMAccountName, cookieRoad] {
            onWebConfiguration(reply, session, fqdn, sAMAccountName, cookieRoad);
        });
    });
}

// Finishes the web sign-in from the configuration reply. Suppose both requests were sent for one
// session. If the plain reply comes first, it is not recorded and the cookie reply finishes; if
// the cookie reply comes first, it records the session and the plain one returns early as a
// duplicate.
void LoginViewController::onWebConfiguration(const platform::HttpResponse& reply, const QString& session,
                                             const QString& fqdn, const QString& sAMAccountName, bool cookieRoad)
{
    // Cleared before the reply is examined, so a failed cookie request ends the wait as well.
    if (cookieRoad)
        waitForCookies = false;
    // A failed transfer is said, not left as a page that never moves on.
    if (reply.isTransportError()) {
        processError(reply.errorText.isEmpty() ? BKHError::UnknownError().errorDescription() : reply.errorText);
        backToWebForm();
        return;
    }
    if (reply.body.isEmpty())
        return;
    QString error;
    const std::optional<BkhServerConfig2> config2 = JsonDecode::decodeDocument<BkhServerConfig2>(reply.body, &error);
    if (!config2) {
        BKH_LOG_ERROR(QStringLiteral("webView(_:didFinish:): the configuration does not decode: ") + error);
        return;
    }
    // A page that asks for the configuration both with its session and with its cookies signs in once.
    if (m_webFinishedSession == session)
        return;
    const std::optional<BkhServerConfig> config = onServerConfig(config2, true);
    if (!config || !config->serverVersion) {
        backToWebForm();
        return;
    }
    if (config->twoFactorAutSettings && config->twoFactorAutSettings->enabled) {
        // Recorded even while the cookie road waits, so the second reply cannot start another
        // two-factor round.
        m_webFinishedSession = session;
        loginInfo = Login2(session, fqdn, sAMAccountName);
        startDuoAuth(*config->twoFactorAutSettings);
        return;
    }
    // While the cookie road waits, done() lets this reply pass; that road's own reply finishes.
    if (!waitForCookies)
        m_webFinishedSession = session;
    done(sAMAccountName, session);
}
