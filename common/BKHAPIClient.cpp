#include "common/BKHAPIClient.h"

#include "common/Session.h"

BKHAPIClient::BKHAPIClient(const QUrl& baseUrl, const std::optional<QString>& token)
    : m_baseUrl(baseUrl)
    , m_token(token)
{
}

std::optional<QUrl> BKHAPIClient::parseServerURL(const std::optional<QString>& text)
{
    if (!text || text->isEmpty())
        return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

std::shared_ptr<BKHAPIClient> BKHAPIClient::fromSession()
{
    const std::optional<QUrl> url = parseServerURL(Session::serverURL());
    if (!url)
        return nullptr;
    return std::make_shared<BKHAPIClient>(*url, Session::token());
}

QString BKHAPIClient::endpointAddress(const QString& endpointPath) const
{
    return m_baseUrl.toString(QUrl::FullyEncoded) + endpointPath;
}
