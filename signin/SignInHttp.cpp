/*
 * Sends the sign-in's GET and form POST requests through the shared HTTP session and reads the
 * replies as text or as true and false. The GET that takes a base address builds its URL with
 * endpoint and sends nothing when that fails. The readers take a finished reply, and boolReply
 * builds on text.
 */
#include "signin/SignInHttp.h"

#include "common/Utilities.h"
#include "platform/core/network/HttpSession.h"

#include <QStringDecoder>
#include <QUrlQuery>

namespace SignInHttp {

platform::HttpResponse get(const QUrl& url)
{
    return platform::HttpSession::shared().send(platform::HttpRequest("GET", url));
}

platform::HttpResponse get(const QUrl& base, const QString& path, const QList<QPair<QString, QString>>& query)
{
    const std::optional<QUrl> address = endpoint(base, path, query);
    return address ? get(*address) : platform::HttpResponse();
}

platform::HttpResponse postForm(const QUrl& url, const QByteArray& body)
{
    platform::HttpRequest request("POST", url);
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.body = body;
    return platform::HttpSession::shared().send(request);
}

std::optional<QString> text(const platform::HttpResponse& reply)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder does its work while the QString is being formed, so hasError is asked after this
    // line. Stateless makes a character cut off at the end of the body an error as well.
    const QString result = decoder.decode(reply.body);
    if (decoder.hasError())
        return std::nullopt;
    return result;
}

std::optional<bool> boolReply(const platform::HttpResponse& reply)
{
    if (reply.isTransportError())
        return std::nullopt;
    const std::optional<QString> body = text(reply);
    return body ? toBool(*body) : std::nullopt;
}

bool isOAuth2Diversion(const platform::HttpResponse& reply)
{
    // The path alone is searched, so an address that mentions the page in its query does not
    // count.
    return reply.hasResponse() && reply.url.path().contains(QLatin1String("oauth2/authorize"));
}

std::optional<QUrl> endpoint(const QUrl& base, const QString& path, const QList<QPair<QString, QString>>& query)
{
    QUrl url(base.toString(QUrl::StripTrailingSlash) + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    if (!query.isEmpty()) {
        QUrlQuery items;
        // Escaping comes first because QUrlQuery would leave a "+" as it is, which form decoding
        // reads as a blank: "a+b" goes out as "a%2Bb".
        for (const auto& [key, value] : query)
            items.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)),
                               QString::fromLatin1(QUrl::toPercentEncoding(value)));
        url.setQuery(items.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return url;
}

} // namespace SignInHttp
