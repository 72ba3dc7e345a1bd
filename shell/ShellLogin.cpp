#include "shell/ShellLogin.h"

std::unique_ptr<LoginHost> makeLoginHost(StatusBarController&)
{
    return nullptr;
}
