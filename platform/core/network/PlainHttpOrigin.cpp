/*
 * Decides where plain http may go and keeps the one confirmed origin in the app-group settings
 * store. The setter reduces a URL to scheme, host and port before writing it. The getter reads the
 * text back on each call and checks it again, and the permission check compares against that
 * result.
 */
#include "platform/core/network/PlainHttpOrigin.h"

#include "platform/core/SettingsStore.h"
#include "platform/core/network/HttpSession.h"

namespace platform {

namespace {

bool isHttp(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0;
}

QUrl originOf(const QUrl& url)
{
    QUrl origin;
    origin.setScheme(QStringLiteral("http"));
    origin.setHost(url.host().toLower());
    origin.setPort(url.port(80));
    return origin;
}

} // namespace

bool isSamePlainHttpOrigin(const QUrl& a, const QUrl& b)
{
    return isHttp(a) && isHttp(b) && !a.host().isEmpty() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(80) == b.port(80);
}

std::optional<QUrl> confirmedPlainHttpOrigin()
{
    const std::optional<QString> text = SettingsStore::appGroup().text(QString::fromLatin1(plainHttpOriginKey));
    if (!text)
        return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid() || !isHttp(url) || url.host().isEmpty())
        return std::nullopt;
    return url;
}

void setConfirmedPlainHttpOrigin(const std::optional<QUrl>& url)
{
    SettingsStore store = SettingsStore::appGroup();
    // A URL that is not http or has no host removes the stored origin, just as nullopt does.
    if (url && isHttp(*url) && !url->host().isEmpty())
        store.set(QString::fromLatin1(plainHttpOriginKey), originOf(*url).toString());
    else
        store.remove(QString::fromLatin1(plainHttpOriginKey));
}

bool isPlainHttpAllowed(const QUrl& url)
{
    // False for https too: the answer concerns plain http only.
    if (!isHttp(url))
        return false;
    if (isLoopbackAddress(url))
        return true;
    const std::optional<QUrl> confirmed = confirmedPlainHttpOrigin();
    return confirmed && isSamePlainHttpOrigin(url, *confirmed);
}

} // namespace platform
