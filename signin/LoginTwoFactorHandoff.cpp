// Where the two-factor road takes over from the password sign-in.
#include "signin/LoginViewController.h"

void LoginViewController::startDuoAuth(const TwoFactorAuthSettings& settings)
{
    emit duoAuthRequested(settings);
}
