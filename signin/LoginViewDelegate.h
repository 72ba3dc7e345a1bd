#pragma once

/// Told by the login window when a sign-in has completed and when a web re-authentication has.
class LoginViewDelegate
{
public:
    virtual ~LoginViewDelegate() = default;
    virtual void didLogin() = 0;
    virtual void didReauthenticate() = 0;
};
