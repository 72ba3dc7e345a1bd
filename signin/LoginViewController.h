#pragma once

#include "common/BKHAPIClient.h"
#include "platform/core/Queues.h"
#include "platform/core/network/HttpResponse.h"
#include "platform/gui/BKHWindowController.h"
#include "signin/DeviceViewController.h"
#include "signin/ForbiddenUrlViewController.h"
#include "signin/ConfigurationChecks.h"
#include "signin/Login2.h"
#include "signin/SSOState.h"
#include "signin/ServerConfig.h"

#include <QMessageBox>
#include <QPointer>
#include <QQueue>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace Ui {
class LoginView;
}
class LoginViewDelegate;
class QCheckBox;
class QLineEdit;
class QProgressBar;
class QTimer;
class QWebEngineProfile;
class QWebEngineView;
class WebCookieMirror;
class QPushButton;

/// The login window: it checks the server, offers the sign-in kind the server asks for, signs the
/// user in with a password, checks the server's configuration and hands the session on to its
/// delegate. Every request runs on the window's worker queue, never on the window's thread; the
/// alerts are shown one after another in the order they were raised.
class LoginViewController : public QWidget, public ForbiddenUrlViewDelegate
{
    Q_OBJECT
public:
    explicit LoginViewController(QWidget* parent = nullptr);
    ~LoginViewController() override;

    /// The frame the window lives in; set by whoever shows it.
    void setWindowController(BKHWindowController* windowController);
    BKHWindowController* windowController() const { return m_windowController; }

    // ---- Fields ----
    std::optional<QString> lastFSHostname;
    LoginViewDelegate* delegate = nullptr;
    std::shared_ptr<BKHAPIClient> api;
    bool selfClose = false;
    std::optional<Login2> loginInfo;
    bool loginWindowHidden = false;
    bool emailRequired = false;
    bool adfsForced = false;
    std::optional<QString> postponeMsg;
    bool doSSOLogin = false;
    bool firstLoad = false;
    bool modernDuo = false;
    bool waitForCookies = false;

    // Outlets of the form.
    QLineEdit* urlTextField() const;
    QLineEdit* usernameTextField() const;
    QLineEdit* passwordTextField() const;
    QCheckBox* rememberMeCheckBox() const;
    QCheckBox* mapAtStartupCheckBox() const;
    QPushButton* loginButton() const;
    QPushButton* connectButton() const;
    QPushButton* msButton() const;
    QProgressBar* progressIndicator() const;

    // ---- The frame ----
    SSOState ssoState() const { return m_ssoState.load(); }
    /// Stores the kind and shows its controls (at once on the main thread, else through it).
    void setSSOState(SSOState state);
    bool connectingState() const { return m_connectingState.load(); }
    /// Stores the value; the busy sign and the buttons follow on the main thread.
    void setConnectingState(bool connecting);
    void setCredentialFieldsEnabled(bool enabled);
    /// True: the form is editable and idle; false: read-only and busy.
    void setFormEditable(bool editable);
    /// Wakes the window: fills the form from the saved sign-in and checks a saved server.
    void awakeFromNib();
    /// Shows the cached brand logo, then reads the sign-in page's logo.
    void viewDidAppear();

    // ---- Saved sign-in ----
    void restoreSavedLogin();
    void loadConfigFile();
    static std::optional<QString> configFilePath();
    void saveSession();
    void rememberMeChanged();
    void mapAtStartupChanged();

    // ---- Server check and sign-in kind ----
    void connect();
    /// Checks the server's configuration at `url`, then goes on with the server check.
    void verifyServer(const QUrl& url);
    void checkEmailRequirement();
    void login();
    void checkServerBeforeLogin();
    /// "Error during login" with the message; gives the form back once closed. `followFocus`: the
    /// alert stays in front of whichever window has the focus (an error at the end of a sign-in,
    /// when the login window goes and another window comes).
    void processError(const QString& message, bool followFocus = false);
    void showDeviceWindow();
    /// The forbidden-address dialog with its message and link.
    void showForbiddenUrlWindow(const QString& message, const QString& link);
    /// The dialog closed: the login window comes back and the sign-in goes on.
    void forbiddenUrlViewClosed() override;
    DeviceViewController* deviceController() const { return m_deviceController; }
    ForbiddenUrlViewController* forbiddenUrlViewController() const { return m_forbiddenUrlViewController; }

    // ---- Password sign-in ----
    void continueLogin();

    // ---- Configuration checks and hand-off ----
    /// Applies and checks a version 2 configuration; shows the failed gate's alert.
    std::optional<BkhServerConfig> onServerConfig(const std::optional<BkhServerConfig2>& config, bool sizeLimitCheck);
    std::optional<BkhServerConfig> validateServerConfig(const std::optional<BkhServerConfig>& config,
                                                        bool sizeLimitCheck, bool warn);
    /// Reads a Login2 outcome against its configuration: an alert, two-factor or done().
    void onLogin(const std::optional<QString>& error, const Login2& record, const BkhServerConfig& config);
    void done(const Login2& record);
    void done(const QString& username, const QString& token);
    void checkForExtendedServerConfig();
    void speedTest();
    /// "Warning" with the message; `then` runs once it is closed.
    void processWarning(const QString& message, std::function<void()> then = {});

    // ---- Hand-offs to the two-factor and web sign-in roads ----
    /// The two-factor road starts here with the settings of the server (Login2 asked for it, or
    /// the configuration enables it). `loginInfo` holds the sign-in's outcome.
    void startDuoAuth(const TwoFactorAuthSettings& settings);
    /// Loads an address of the server's web sign-in (an authorisation page the server diverted
    /// to, or the single-sign-on page). A load not finished within `webLoadTimeLimit` is stopped
    /// and ends as a failed load.
    void loadInWebView(const QString& url);
    static constexpr std::chrono::milliseconds standardWebLoadTimeLimit{60000};
    std::chrono::milliseconds webLoadTimeLimit() const { return m_webLoadTimeLimit; }
    /// Tests shorten the limit.
    void setWebLoadTimeLimit(std::chrono::milliseconds limit) { m_webLoadTimeLimit = limit; }
    void ssoLogin();
    void microsoftLogin();
    void setWebViewLayout(bool web);
    /// The page goes and the window takes the form's layout again (a finished sign-in), so that
    /// the window shown again later, after a session expiry, shows the form and no stale page.
    void hideWebView();
    void setupWebView();
    void resetWebView();
    /// The web sign-in's view and its profile (nothing before setupWebView).
    QWebEngineView* webView() const;
    QWebEngineProfile* webProfile() const;
    /// The HTTP session's cookies and the web profile's data go (log-off, single sign-out).
    void cleanAllCookies();

    // ---- Brand logo ----
    void showCachedBrandLogo();
    void loadLoginPageLogo();
    void loadBrandLogo(const QUrl& url);
    void checkBrandLogo(const QString& sessionId);
    void setHeaderImage(const QImage& image);

    /// The alert on screen, if any (tests press its buttons).
    QMessageBox* currentAlert() const { return m_currentAlert; }
    /// Requests of the window still under way on its worker.
    int pendingRequests() const { return m_pending.load(); }
    /// The application's three-part version the custom login provider is offered to (tests set it).
    void setShortVersion(const QString& version) { m_shortVersion = version; }

Q_SIGNALS:
    /// The two-factor road is to take over (see startDuoAuth).
    void duoAuthRequested(const TwoFactorAuthSettings& settings);
    /// The web sign-in is to load this address (see loadInWebView).
    void webSignInRequested(const QString& url);
    /// The single-sign-on or custom-provider sign-in was asked for.
    void ssoLoginRequested(bool customProvider);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Alert {
        QString title;
        QString text;
        QMessageBox::Icon icon = QMessageBox::Critical;
        QStringList buttons; // the last one is the default; its index is handed to `then`
        std::function<void(int)> then;
        bool followFocus = false;
    };

    void updateFormForState(SSOState state);
    void showAlert(Alert alert);
    void showNextAlert();
    /// The plain "Error" alert with the incorrect-server text; busy off, address editable.
    void showIncorrectServer();
    void onServerValidReply(const platform::HttpResponse& reply);
    void retryAfterUnreachable();
    void samlCheck();
    void onLoginReply(const platform::HttpResponse& reply);
    void runTwoFactorSettingsRoad(const Login2& record);
    void runConfigurationChain(const Login2& record);
    void onCheckedConfiguration(const ConfigurationCheck& check, const Login2& record);
    void finishDone(const Login2& record, const std::optional<QString>& username);
    void loadLogoAfterCheck();
    // The web sign-in's page outcomes.
    void webViewDidFinish();
    void webViewDidFail(const QString& error);
    void showWebPage();
    void backToWebForm();
    void copyWebViewCookies();
    void requestWebConfiguration(const QString& session, const QString& fqdn, const QString& sAMAccountName,
                                 bool cookieRoad);
    void onWebConfiguration(const platform::HttpResponse& reply, const QString& session, const QString& fqdn,
                            const QString& sAMAccountName, bool cookieRoad);

    /// Runs `work` on the worker queue; `pendingRequests` counts it until it returns.
    void onWorker(std::function<void()> work);
    /// Runs `fn` on the main thread while this window still exists.
    void onMain(std::function<void()> fn) const;

    std::unique_ptr<Ui::LoginView> ui;
    QPointer<BKHWindowController> m_windowController;
    std::atomic<SSOState> m_ssoState{SSOState::unknown};
    std::atomic<bool> m_connectingState{false};
    QString m_shortVersion;
    QQueue<Alert> m_alerts;
    QPointer<QMessageBox> m_currentAlert;
    QPointer<DeviceViewController> m_deviceController;
    QPointer<BKHWindowController> m_deviceWindowController;
    QPointer<ForbiddenUrlViewController> m_forbiddenUrlViewController;
    QPointer<BKHWindowController> m_forbiddenUrlWindow;
    bool m_autoLoginPending = false;
    QPointer<QWebEngineView> m_webView;
    QPointer<QWebEngineProfile> m_webProfile;
    QPointer<WebCookieMirror> m_cookieMirror;
    // The engine has no time-out of its own for a page load.
    QTimer* m_webLoadTimer = nullptr;
    std::chrono::milliseconds m_webLoadTimeLimit = standardWebLoadTimeLimit;
    // The load stopped for its time: what the engine still reports of it is not heard.
    bool m_webLoadAbandoned = false;
    // The session a web page's configuration reply has already signed in with.
    std::optional<QString> m_webFinishedSession;
    std::atomic<int> m_pending{0};
    // Last: destroyed first, so queued work finishes while the window's members still exist.
    std::unique_ptr<platform::SerialQueue> m_logoWorker;
    std::unique_ptr<platform::SerialQueue> m_worker;
};
