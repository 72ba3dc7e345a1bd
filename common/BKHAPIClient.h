#pragma once

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

/// The session's client record: the server's base address and the session token. Built anew
/// for each piece of work; it does not follow later changes of the session.
class BKHAPIClient {
public:
    BKHAPIClient() = delete;
    BKHAPIClient(const QUrl& baseUrl, const std::optional<QString>& token);

    /// A client from the current session values, or nullptr while the server address is missing
    /// or does not parse as a URL.
    static std::shared_ptr<BKHAPIClient> fromSession();

    /// The address a client is built from: nothing for a missing or empty text or one that does
    /// not parse as a URL.
    static std::optional<QUrl> parseServerURL(const std::optional<QString>& text);

    QUrl baseUrl() const { return m_baseUrl; }
    /// The token sent as "sessionId"; nothing after log-off.
    std::optional<QString> token() const { return m_token; }

    /// The base address's absolute text followed directly by `endpointPath`
    /// ("https://host" + "/api/v1/file/ReadFile2").
    QString endpointAddress(const QString& endpointPath) const;

private:
    QUrl m_baseUrl;
    std::optional<QString> m_token;
};
