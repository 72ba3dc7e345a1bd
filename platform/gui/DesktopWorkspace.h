#pragma once

#include "platform/core/Workspace.h"

namespace platform {

/// The desktop's workspace: addresses open through QDesktopServices (the user's default handler).
/// The application installs it at start with `Workspace::setShared`.
class DesktopWorkspace : public Workspace
{
public:
    bool openUrl(const QUrl& url) override;
};

} // namespace platform
