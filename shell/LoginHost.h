#pragma once

#include "common/BKHAPIClient.h"

#include <QString>

#include <memory>
#include <optional>

class StatusBarController;

/// What the shell needs of the login window: showing it, handing a re-authentication to its web
/// view, and resetting it at log-off. The login window calls the status-bar controller's
/// didLogin() and didReauthenticate() when a sign-in or re-authentication completes.
class LoginHost
{
public:
    virtual ~LoginHost() = default;

    virtual void showWindow() = 0;
    /// Web view visible, window sized for the page, `authUrl` loaded.
    virtual void showForReauthentication(const QString& authUrl) = 0;
    virtual void hideWindow() = 0;
    virtual bool isWindowVisible() const = 0;
    /// Progress stopped and buttons enabled when false.
    virtual void setConnectingState(bool connecting) = 0;
    /// Drops a warning waiting to be shown.
    virtual void clearPostponedMessage() = 0;
    /// The federation service's host to sign out of: present only after a single sign-on through
    /// the forced federation service.
    virtual std::optional<QString> federationSignOutHost() const = 0;
    /// The sign-in kind back to unknown.
    virtual void resetSignInKind() = 0;
    /// The client of the last server check and sign-in; none before the first check.
    virtual std::shared_ptr<BKHAPIClient> api() const = 0;
    /// With remember-me off: the saved password of the saved user and server is deleted and the
    /// password field emptied; with it on, the field keeps its text.
    virtual void forgetPasswordUnlessRemembered() = 0;
    virtual void restoreSavedLogin() = 0;
    /// A web view with no cookies of the last web sign-in.
    virtual void resetWebView() = 0;
    /// The window's closing does not ask the application to quit (the Quit entry already does).
    virtual void setSelfClose(bool selfClose) = 0;
};
