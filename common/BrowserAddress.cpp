#include "common/BrowserAddress.h"

#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"
#include "platform/core/network/PlainHttpOrigin.h"

bool mayOpenInBrowser(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    const bool allowed = url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && platform::isPlainHttpAllowed(url)));
    if (!allowed)
        BKH_LOG_ERROR(QStringLiteral("not handed to the browser: ") + platform::logSafeUrl(url));
    return allowed;
}
