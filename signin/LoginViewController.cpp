/*
 * Holds the form, its alerts and the two helpers that carry work between threads. The sign-in kind
 * and the busy flag are atomics that can be set from either thread, while the widgets that show
 * them are changed on the main thread. Requests go out through onWorker and their answers come
 * back through onMain, which drops them once the window is gone. Alerts pass through one queue,
 * and their callbacks give the form back or carry the sign-in on. awakeFromNib must run after
 * construction, since it fills in the saved address, sets up the web view and starts the first
 * server check.
 */
#include "signin/LoginViewController.h"

#include "common/BKHError.h"
#include "common/BrowserAddress.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/gui/BKHWindowController.h"
#include "signin/DeviceViewController.h"
#include "platform/gui/HyperTextField.h"
#include "signin/SignInRules.h"
#include "signin/twofactor/TwoFactorRoad.h"
#include "ui_LoginView.h"

#include <QWebEngineProfile>
#include <QWebEngineView>

#include <QApplication>
#include <QWindow>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>

// The address field is watched through textEdited, which Qt emits for the user's typing but not
// for setText. So connect() can write the completed address back without returning the form to the
// unknown state.
LoginViewController::LoginViewController(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::LoginView>())
    , m_shortVersion(QStringLiteral(BKH_VERSION))
    , m_logoWorker(std::make_unique<platform::SerialQueue>(QStringLiteral("bkh.signin.logo"), platform::Priority::Background))
    , m_worker(std::make_unique<platform::SerialQueue>(QStringLiteral("bkh.signin"), platform::Priority::UserInitiated))
{
    ui->setupUi(this);
    ui->progressIndicator->hide();
    QObject::connect(ui->connectButton, &QPushButton::clicked, this, [this] { connect(); });
    QObject::connect(ui->loginButton, &QPushButton::clicked, this, [this] { login(); });
    QObject::connect(ui->msButton, &QPushButton::clicked, this, [this] { microsoftLogin(); });
    QObject::connect(ui->rememberMeCheckBox, &QCheckBox::clicked, this, [this] { rememberMeChanged(); });
    QObject::connect(ui->mapAtStartupCheckBox, &QCheckBox::clicked, this, [this] { mapAtStartupChanged(); });
    // Editing the address asks for a new Connect.
    QObject::connect(ui->urlTextField, &QLineEdit::textEdited, this, [this] { setSSOState(SSOState::unknown); });
    // Return presses Login (or Connect while the server is unchecked).
    for (QLineEdit* field : {ui->urlTextField, ui->usernameTextField, ui->passwordTextField})
        field->installEventFilter(this);
    updateFormForState(SSOState::unknown);
    // The two-factor road takes over at duoAuthRequested.
    new TwoFactorRoad(this);
}

// The order matters: the request queue goes first, while the widgets and members its work refers
// to are intact, and the web view goes before the profile it uses.
LoginViewController::~LoginViewController()
{
    // Let queued work end while every member still exists.
    m_worker.reset();
    // An alert of no window would outlive the login window.
    if (m_currentAlert && !m_currentAlert->parent())
        delete m_currentAlert;
    m_logoWorker.reset();
    // The page goes before its profile.
    delete m_webView;
    delete m_webProfile;
}

// The filter on the frame's window lets eventFilter see that window being closed, which does not
// arrive at this widget's own closeEvent.
void LoginViewController::setWindowController(BKHWindowController* windowController)
{
    m_windowController = windowController;
    if (windowController && windowController->window())
        windowController->window()->installEventFilter(this);
}

QLineEdit* LoginViewController::urlTextField() const { return ui->urlTextField; }
QLineEdit* LoginViewController::usernameTextField() const { return ui->usernameTextField; }
QLineEdit* LoginViewController::passwordTextField() const { return ui->passwordTextField; }
QCheckBox* LoginViewController::rememberMeCheckBox() const { return ui->rememberMeCheckBox; }
QCheckBox* LoginViewController::mapAtStartupCheckBox() const { return ui->mapAtStartupCheckBox; }
QPushButton* LoginViewController::loginButton() const { return ui->loginButton; }
QPushButton* LoginViewController::connectButton() const { return ui->connectButton; }
QPushButton* LoginViewController::msButton() const { return ui->msButton; }
QProgressBar* LoginViewController::progressIndicator() const { return ui->progressIndicator; }

// The kind is stored before the form is touched, so ssoState() gives the new value at once on any
// thread, even while the form's update is still waiting in the main queue.
void LoginViewController::setSSOState(SSOState state)
{
    m_ssoState.store(state);
    if (platform::isMainThread())
        updateFormForState(state);
    else
        onMain([this, state] { updateFormForState(state); });
}

// Shows one sign-in button per kind: Connect for unknown, Login for regular and sso, the msButton
// for azure. Must run on the main thread.
void LoginViewController::updateFormForState(SSOState state)
{
    ui->connectButton->setVisible(state == SSOState::unknown);
    ui->loginButton->setVisible(state == SSOState::regular || state == SSOState::sso);
    ui->msButton->setVisible(state == SSOState::azure);
    if (state == SSOState::unknown || state == SSOState::regular)
        ui->loginButton->setText(QStringLiteral("Login"));
    else if (state == SSOState::sso)
        ui->loginButton->setText(QStringLiteral("Login with SSO"));
    // Credentials can be typed only for the regular kind, so an unchecked server does not accept
    // them either.
    setCredentialFieldsEnabled(state == SSOState::regular);
    const bool web = state == SSOState::sso || state == SSOState::azure;
    // setChecked does not emit clicked, so clearing the box here does not run rememberMeChanged().
    if (web)
        ui->rememberMeCheckBox->setChecked(false);
    ui->rememberMeCheckBox->setEnabled(!web);
}

void LoginViewController::setConnectingState(bool connecting)
{
    m_connectingState.store(connecting);
    // Always through the main queue, so that on and off in a row leave the last value shown.
    platform::postToMain([self = QPointer<LoginViewController>(this)] {
        if (!self)
            return;
        // Read when the posted call runs, not when it was posted. After true then false in a row,
        // both calls find false and the form ends idle.
        const bool busy = self->m_connectingState.load();
        self->ui->progressIndicator->setVisible(busy);
        self->ui->loginButton->setEnabled(!busy);
        self->ui->connectButton->setEnabled(!busy);
        self->ui->msButton->setEnabled(!busy);
    });
}

void LoginViewController::setCredentialFieldsEnabled(bool enabled)
{
    // The system's colours, not the fields' own, which this has changed before.
    const QPalette system = QApplication::palette();
    const QColor background =
        enabled ? system.color(QPalette::Active, QPalette::Base) : system.color(QPalette::Disabled, QPalette::Text);
    for (QLineEdit* field : {ui->usernameTextField, ui->passwordTextField}) {
        field->setEnabled(enabled);
        QPalette palette = field->palette();
        palette.setColor(QPalette::Base, background);
        field->setPalette(palette);
    }
}

// Changes the widgets directly, so it belongs on the main thread. It leaves m_connectingState,
// Connect and the msButton alone. An update posted by setConnectingState runs later and has the
// last word on the progress indicator and the Login button.
void LoginViewController::setFormEditable(bool editable)
{
    ui->progressIndicator->setVisible(!editable);
    ui->urlTextField->setReadOnly(!editable);
    ui->usernameTextField->setReadOnly(!editable);
    ui->passwordTextField->setReadOnly(!editable);
    ui->loginButton->setEnabled(editable);
}

// restoreSavedLogin comes first because the check at the end depends on the address it may put
// into the field.
void LoginViewController::awakeFromNib()
{
    restoreSavedLogin();
    setupWebView();
    // After a single sign-out the identity provider's cookies must not sign the next user in.
    // The page's profile was only just made and lives in memory: the session's cookies are all
    // there is to clear.
    if (Session::ssoEnabled() && Session::sloEnabled())
        cleanAllCookies();
    // With no saved address there is nothing to check, and a check already under way is not
    // started a second time.
    if (!ui->urlTextField->text().isEmpty() && !connectingState()) {
        setSSOState(SSOState::unknown);
        checkEmailRequirement();
    }
}

void LoginViewController::viewDidAppear()
{
    showCachedBrandLogo();
    loadLoginPageLogo();
    modernDuo = false;
}

void LoginViewController::closeEvent(QCloseEvent* event)
{
    // Closing the login window by hand quits the program; the program's own close does not.
    if (!selfClose)
        QApplication::quit();
    QWidget::closeEvent(event);
}

// Serves two kinds of watched object: the frame's window, for its closing, and the three text
// fields, for Return.
bool LoginViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (m_windowController && watched == m_windowController->window() && event->type() == QEvent::Close) {
        if (!selfClose)
            QApplication::quit();
        // False lets the close event go on to the window; it is observed here, not blocked.
        return false;
    }
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Qt reports the main key as Key_Return and the keypad's as Key_Enter.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (ui->loginButton->isVisible() && ui->loginButton->isEnabled())
                ui->loginButton->click();
            else if (ui->connectButton->isVisible() && ui->connectButton->isEnabled())
                ui->connectButton->click();
            // The key is consumed even if neither button can be pressed, so Return does nothing
            // while the form is busy or when only the msButton is shown.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Alerts ----

void LoginViewController::processError(const QString& message, bool followFocus)
{
    BKH_LOG_ERROR(QStringLiteral("Unexpected error ocurred: ") + message);
    // The form is given back in the callback, so it stays as it was until the user closes the
    // alert, which may be waiting behind others.
    showAlert({QStringLiteral("Error during login"), message, QMessageBox::Critical, {QStringLiteral("OK")},
               [this](int) {
                   setFormEditable(true);
                   setConnectingState(false);
               },
               followFocus});
}

void LoginViewController::processWarning(const QString& message, std::function<void()> then)
{
    BKH_LOG_ERROR(QStringLiteral("Warning: ") + message);
    showAlert({QStringLiteral("Warning"), message, QMessageBox::Warning, {QStringLiteral("OK")},
               [then = std::move(then)](int) {
                   if (then)
                       then();
               }});
}

// Unlike processError, this ends the busy state at once without waiting for the alert to be
// closed. The username and password fields are not touched, so a caller that locked them must free
// them itself.
void LoginViewController::showIncorrectServer()
{
    showAlert({QStringLiteral("Error"), BKHError::IncorrectServerName().errorDescription(), QMessageBox::Critical,
               {QStringLiteral("OK")}, {}});
    setConnectingState(false);
    ui->urlTextField->setReadOnly(false);
}

void LoginViewController::showAlert(Alert alert)
{
    // The queue and the current alert are main-thread state without a lock, so a call from another
    // thread is passed on and enters again there.
    if (!platform::isMainThread()) {
        onMain([this, alert = std::move(alert)]() mutable { showAlert(std::move(alert)); });
        return;
    }
    m_alerts.enqueue(std::move(alert));
    if (!m_currentAlert)
        showNextAlert();
}

void LoginViewController::showNextAlert()
{
    if (m_alerts.isEmpty())
        return;
    Alert alert = m_alerts.dequeue();
    // The frame's window owns the alert while it is visible; otherwise the top-level window of
    // this widget does.
    QWidget* owner = m_windowController && m_windowController->window()->isVisible() ? m_windowController->window()
                                                                                     : window();
    // An alert that follows the focus belongs to no window: the login window may be hidden under it.
    auto* box = new QMessageBox(alert.icon, alert.title, alert.title, QMessageBox::NoButton,
                                alert.followFocus ? nullptr : owner);
    // The box deletes itself when closed. m_currentAlert is a QPointer, so it turns null then
    // instead of dangling.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(alert.text);
    QList<QAbstractButton*> buttons;
    for (const QString& title : alert.buttons)
        buttons.append(box->addButton(title, QMessageBox::AcceptRole));
    if (!buttons.isEmpty())
        box->setDefaultButton(static_cast<QPushButton*>(buttons.last()));
    m_currentAlert = box;
    QObject::connect(box, &QMessageBox::buttonClicked, this,
                     [this, box, buttons, then = alert.then](QAbstractButton* button) {
                         // Cleared before the callback runs, so an alert raised inside it finds
                         // none on screen and the head of the queue is shown at once. The posted
                         // call below then sees a current alert and leaves the rest waiting.
                         if (m_currentAlert == box)
                             m_currentAlert = nullptr;
                         // Hands over the position in `alert.buttons`: for Cancel and Retry,
                         // pressing Retry gives 1, which is what retryAfterUnreachable tests.
                         if (then)
                             then(int(buttons.indexOf(button)));
                         // The next alert waits until this one has been answered.
                         platform::postToMain([self = QPointer<LoginViewController>(this)] {
                             if (self && !self->m_currentAlert)
                                 self->showNextAlert();
                         });
                     });
    // open() returns at once, so the answer arrives through buttonClicked. It must come before the
    // block below, which needs the native window handle that exists only once the box is shown.
    box->open();
    if (alert.followFocus) {
        const auto inFront = [box] {
            QWindow* focus = QGuiApplication::focusWindow();
            // Nothing to follow when no window of the program has the focus, and the box must not
            // become its own transient parent.
            if (!box->windowHandle() || !focus || focus == box->windowHandle())
                return;
            box->windowHandle()->setTransientParent(focus);
            box->raise();
        };
        // The box is the context object, so the connection ends with it and the lambda cannot run
        // on a deleted box.
        QObject::connect(qApp, &QGuiApplication::focusWindowChanged, box, inFront);
        inFront();
        box->activateWindow();
    }
}

// ---- Worker ----

void LoginViewController::onWorker(std::function<void()> work)
{
    // Counted before queuing, so waiting work is included. The count covers the worker half only:
    // in a chain such as checkEmailRequirement it can fall to 0 before the main-thread answer
    // queues the next request.
    ++m_pending;
    m_worker->async([this, work = std::move(work)] {
        work();
        --m_pending;
    });
}

// The window is tested on the main thread just before `fn` runs, which is why the closures passed
// in may use a plain `this`.
void LoginViewController::onMain(std::function<void()> fn) const
{
    platform::postToMain([self = QPointer<const LoginViewController>(this), fn = std::move(fn)] {
        if (self)
            fn();
    });
}

void LoginViewController::showDeviceWindow()
{
    // Made on first use and kept for later calls; the QPointer turns null if the controller is
    // destroyed, and a new pair is then made.
    if (!m_deviceController) {
        m_deviceController = new DeviceViewController();
        m_deviceWindowController = new BKHWindowController(QStringLiteral("BKHHeader"), m_deviceController, false, this);
    }
    m_deviceWindowController->showWindow();
    setFormEditable(true);
    setConnectingState(false);
}

void LoginViewController::showForbiddenUrlWindow(const QString& message, const QString& link)
{
    if (!m_forbiddenUrlViewController) {
        m_forbiddenUrlViewController = new ForbiddenUrlViewController();
        m_forbiddenUrlWindow =
            new BKHWindowController(QStringLiteral("BKHHeader"), m_forbiddenUrlViewController, false, this);
    }
    m_forbiddenUrlViewController->messageLabel()->setText(message);
    m_forbiddenUrlViewController->urlLabel()->setText(link);
    // Only an address the browser may be given becomes a link.
    m_forbiddenUrlViewController->urlLabel()->setHref(mayOpenInBrowser(QUrl(link)) ? link : QString());
    // Makes this window the receiver of forbiddenUrlViewClosed(), which resumes the sign-in.
    m_forbiddenUrlViewController->delegate = this;
    m_forbiddenUrlWindow->showWindow();
    m_forbiddenUrlViewController->observeWindowClose();
}

void LoginViewController::forbiddenUrlViewClosed()
{
    if (loginWindowHidden) {
        if (m_windowController) {
            m_windowController->showWindow();
        }
        loginWindowHidden = false;
    }
    // Locks the form as login() does, since checkServerBeforeLogin relies on that. The credential
    // tests of login() are not repeated.
    setFormEditable(false);
    // The client is made anew from the address now in the field; if that does not parse, the
    // existing one is kept.
    if (const std::optional<QUrl> url = SignInRules::serverURL(urlTextField()->text()))
        api = std::make_shared<BKHAPIClient>(*url, std::nullopt);
    checkServerBeforeLogin();
}
