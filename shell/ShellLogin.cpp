/*
 * Adapts the login view and its window to the interface the shell calls, and passes completed
 * sign-ins back to the status-bar controller. The constructor ties the view to this object and to
 * its window before waking it; afterwards sign-in state is read and set on the view, while showing
 * and hiding act on the window. The controller is held by reference, so it must outlive the host.
 */
#include "shell/ShellLogin.h"

#include "platform/core/SettingsStore.h"
#include "platform/gui/BKHWindowController.h"
#include "shell/StatusBarController.h"
#include "signin/KeyChain.h"
#include "signin/LoginViewController.h"
#include "signin/LoginViewDelegate.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>

namespace {

/// The login window as the shell drives it; the window tells the status-bar controller when a
/// sign-in completes.
class LoginViewHost : public LoginHost, public LoginViewDelegate
{
public:
    // m_view has to stay declared before m_window: members are initialised in declaration order,
    // and the window's constructor takes the view.
    explicit LoginViewHost(StatusBarController& controller)
        : m_controller(controller)
        , m_view(new LoginViewController)
        , m_window(new BKHWindowController(QStringLiteral("BKHHeader"), m_view, true))
    {
        m_view->delegate = this;
        m_view->setWindowController(m_window);
        m_view->awakeFromNib();
    }

    ~LoginViewHost() override
    {
        // A view that is already destroyed reads as null through its QPointer and is skipped. The
        // flag is set before the window is deleted, so the view has it while it is taken down.
        if (m_view)
            m_view->selfClose = true;
        delete m_window;
    }

    void didLogin() override { m_controller.didLogin(); }
    void didReauthenticate() override { m_controller.didReauthenticate(); }

    void showWindow() override
    {
        m_window->showWindow();
        m_view->viewDidAppear();
    }

    void showForReauthentication(const QString& authUrl) override
    {
        // The web layout is in place before the page loads. Unlike showWindow, this path does not
        // call viewDidAppear.
        m_view->setWebViewLayout(true);
        m_view->loadInWebView(authUrl);
        m_window->showWindow();
    }

    void hideWindow() override
    {
        if (!m_window->window())
            return;
        // Hidden, not closed: closing the login window by hand quits the application.
        m_window->window()->hide();
    }

    bool isWindowVisible() const override { return m_window->window() && m_window->window()->isVisible(); }
    void setConnectingState(bool connecting) override { m_view->setConnectingState(connecting); }
    void clearPostponedMessage() override { m_view->postponeMsg.reset(); }

    std::optional<QString> federationSignOutHost() const override
    {
        // A host is returned only for an SSO sign-in with adfsForced set; otherwise the caller
        // gets nullopt, even if lastFSHostname still holds a value.
        if (m_view->ssoState() == SSOState::sso && m_view->adfsForced)
            return m_view->lastFSHostname;
        return std::nullopt;
    }

    void resetSignInKind() override { m_view->setSSOState(SSOState::unknown); }
    std::shared_ptr<BKHAPIClient> api() const override { return m_view->api; }

    void forgetPasswordUnlessRemembered() override
    {
        if (m_view->rememberMeCheckBox()->isChecked())
            return;
        const platform::SettingsStore defaults = platform::SettingsStore::standard();
        const std::optional<QString> user = defaults.text(QStringLiteral("unCID"));
        const std::optional<QString> server = defaults.text(QStringLiteral("url"));
        // The stored password is addressed by user and server together, so with either setting
        // absent nothing is removed. The field is cleared in both cases.
        if (user && server)
            KeyChain::remove(*user, *server);
        m_view->passwordTextField()->clear();
    }

    void restoreSavedLogin() override { m_view->restoreSavedLogin(); }
    void resetWebView() override { m_view->resetWebView(); }
    void setSelfClose(bool selfClose) override { m_view->selfClose = selfClose; }

private:
    StatusBarController& m_controller;
    QPointer<LoginViewController> m_view;
    BKHWindowController* m_window;
};

} // namespace

std::unique_ptr<LoginHost> makeLoginHost(StatusBarController& controller)
{
    return std::make_unique<LoginViewHost>(controller);
}
