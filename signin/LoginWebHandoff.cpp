// Where the web sign-in takes over: the pages the server diverts to and the single-sign-on kinds.
#include "signin/LoginViewController.h"

#include <QUrl>

void LoginViewController::loadInWebView(const QString& url)
{
    const QUrl address(url, QUrl::StrictMode);
    if (!address.isValid() || address.scheme().isEmpty())
        return;
    emit webSignInRequested(url);
}

void LoginViewController::ssoLogin()
{
    emit ssoLoginRequested(false);
}

void LoginViewController::microsoftLogin()
{
    emit ssoLoginRequested(true);
}

void LoginViewController::setWebViewLayout(bool)
{
}

void LoginViewController::resetWebView()
{
}
