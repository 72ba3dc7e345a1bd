#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <utility>

namespace platform {

/// How an exchange failed at the transport level. An HTTP error status is not one of these:
/// a 404 or 500 reply arrives with `HttpError::None`, its status and its body.
enum class HttpError {
    None,
    TimedOut,        ///< no progress within the request's time-out
    Cancelled,       ///< cancelled by `HttpSession::cancel` / `cancelAll`
    InvalidRequest,  ///< refused before sending (bad address, plain http off loopback, unreadable body file)
    Network,         ///< connection refused or dropped, host not found, TLS failure and the like
};

/// The outcome of one exchange.
struct HttpResponse {
    /// The HTTP status; 0 when no response arrived.
    int status = 0;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    /// The address finally answered (after redirects).
    QUrl url;
    HttpError error = HttpError::None;
    /// QNetworkReply::NetworkError of a transport error, 0 otherwise.
    int networkErrorCode = 0;
    /// A readable description of a transport error; empty otherwise.
    QString errorText;

    bool hasResponse() const { return status != 0; }
    bool isTransportError() const { return error != HttpError::None; }
    bool timedOut() const { return error == HttpError::TimedOut; }
    bool isSuccessStatus() const { return status >= 200 && status <= 299; }
    /// The server could not be asked: connection refused or reset, name resolution or TLS failure,
    /// time-out, or a gateway's 502, 503 or 504. Nothing about the request was judged.
    bool serverUnreachable() const
    {
        return error == HttpError::Network || error == HttpError::TimedOut || status == 502 || status == 503
               || status == 504;
    }

    /// The first header of this name, compared without case; empty when absent.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
};

} // namespace platform
