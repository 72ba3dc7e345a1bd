#include "platform/gui/DesktopWorkspace.h"

#include <QDesktopServices>

namespace platform {

bool DesktopWorkspace::openUrl(const QUrl& url)
{
    return url.isValid() && QDesktopServices::openUrl(url);
}

} // namespace platform
