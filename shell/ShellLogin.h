#pragma once

#include "shell/LoginHost.h"

#include <memory>

class StatusBarController;

/// The login window of the application, as the shell drives it.
std::unique_ptr<LoginHost> makeLoginHost(StatusBarController& controller);
