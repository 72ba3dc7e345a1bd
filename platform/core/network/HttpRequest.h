#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace platform {

class RequestCanceller;

/// One HTTP request for `HttpSession`: method, address, headers and a body taken either
/// from memory or from a range of a local file (read as it is sent, never loaded whole).
struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    /// Sent in this order. Leave "Accept-Encoding" to the session: setting it by hand
    /// stops the session from decompressing the reply.
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    /// When set, the body is bytes [bodyFileOffset, bodyFileOffset + bodyFileLength) of this file
    /// (a negative length means: to the end of the file) and `body` is ignored.
    QString bodyFilePath;
    qint64 bodyFileOffset = 0;
    qint64 bodyFileLength = -1;
    /// The most reply body the caller accepts (a range it asked for), when it knows. The session
    /// reserves the body buffer from the reply's Content-Length, but never more than this; a
    /// longer body fails the request. Unset: `HttpSession::defaultBodyLimit`.
    std::optional<qint64> expectedBodySize;
    /// Idle time-out of this request; unset takes the session's default (60 s unless a test changes it).
    std::optional<std::chrono::milliseconds> timeout;
    /// Upload progress (bytes sent, bytes in total), reported on the main thread.
    std::function<void(qint64 sent, qint64 total)> uploadProgress;
    /// Lets another thread end this request while `HttpSession::send` waits for it.
    std::shared_ptr<RequestCanceller> canceller;
    /// When set, the body of a 2xx reply is handed to it piece by piece as it arrives (each piece
    /// with its offset in the body) and never held whole: the response's body stays empty. A sink
    /// that returns false ends the request as cancelled. It runs on the network thread, so it
    /// must be quick (a write into a file); `expectedBodySize` still bounds what it is given.
    std::function<bool(const char* data, qint64 size, qint64 offset)> bodySink;

    HttpRequest() = default;
    HttpRequest(QByteArray requestMethod, QUrl address)
        : method(std::move(requestMethod)), url(std::move(address)) {}

    HttpRequest& setHeader(const QByteArray& name, const QByteArray& value)
    {
        headers.append({name, value});
        return *this;
    }
};

} // namespace platform
