#pragma once

#include "platform/core/network/HttpRequest.h"
#include "platform/core/network/HttpResponse.h"

#include <QList>
#include <QNetworkCookie>
#include <QSslCertificate>

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>

namespace platform {

/// True for "localhost" and the IPv4 and IPv6 loopback addresses: where plain http may go.
bool isLoopbackAddress(const QUrl& url);

/// The process's HTTP sessions, each a QNetworkAccessManager living on a network thread of its
/// own: `shared()` for content (byte ranges, blocks, cloud uploads) and everything else, and
/// `metadata()` for the file API's look-ups, listings, creates, moves and deletes. Qt keeps at most
/// six connections per host and manager; with two managers a few hung transfers never hold up a
/// look-up. Time-out, trusted authorities and cookies are common to both; cancelAll() ends both.
///
/// - `send` blocks the calling thread (any thread, the main thread included, but never the
///   network thread itself) until the exchange ends; nothing it waits for needs the caller's
///   event loop, so it cannot deadlock.
/// - `sendAsync` returns at once; its completion runs on the main thread.
/// - A request with no progress for its time-out ends with `HttpError::TimedOut`.
/// - A reply body is taken in as it arrives, into one buffer sized from its Content-Length,
///   and handed over without a copy. A body longer than the request accepts fails the request.
/// - A redirect to another origin (scheme, host and port) is not followed: the reply ends with
///   the redirect's status and carries its target as `HttpResponse::url`.
/// - Compression is negotiated by the session ("Accept-Encoding: gzip, deflate", decompressed replies).
/// - TLS is always verified. Plain http is refused except to loopback addresses and the server
///   origin the user confirmed (see PlainHttpOrigin.h).
class HttpSession
{
public:
    using RequestId = quint64;
    using Completion = std::function<void(const HttpResponse&)>;

    static constexpr std::chrono::milliseconds standardTimeout{60000};
    /// The most a reply's Content-Length alone makes the session reserve for its body, so that
    /// a false length cannot claim gigabytes; a request's `expectedBodySize` replaces it.
    static constexpr qint64 largestBodyReservation = 64 * 1024 * 1024;
    /// The longest reply body of a request that sets no `expectedBodySize` (API replies, listings).
    static constexpr qint64 defaultBodyLimit = 256 * 1024 * 1024;
    /// The most memory the session keeps in reply bodies for reuse.
    static constexpr qint64 largestSpareBodyBytes = 128 * 1024 * 1024;

    /// The shared session, started on first use and stopped when the application object goes away.
    static HttpSession& shared();
    /// The session of metadata requests, started on first use and stopped with the shared one.
    static HttpSession& metadata();

    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    /// Sends and waits for the outcome. Called on the network thread it refuses at once
    /// (`HttpError::InvalidRequest`) instead of deadlocking. Called on the main thread of a
    /// program with windows it still sends, but logs an error naming `caller` and counts it.
    HttpResponse send(const HttpRequest& request,
                      const std::source_location& caller = std::source_location::current());

    /// Whether the calling thread's last send() could not reach the server (`serverUnreachable()`):
    /// a failure reported from the thread that made the request can say what kind it was.
    static bool lastSendUnreachable();

    /// Synchronous requests made on the main thread of a program with windows (a
    /// QGuiApplication) since the process started; window tests expect it to stay 0.
    static int mainThreadSyncRequestCount();

    /// Sends without waiting. `completion` (may be empty) runs exactly once, on the main thread.
    RequestId sendAsync(const HttpRequest& request, Completion completion);

    /// Ends one request still in flight with `HttpError::Cancelled`; unknown ids are ignored.
    void cancel(RequestId id);
    /// Ends every request in flight, on both sessions, with `HttpError::Cancelled` (log-off).
    void cancelAll();

    /// Time-out of requests that set none, on both sessions; 60 s unless changed (tests shorten it).
    void setDefaultTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds defaultTimeout() const;

    /// Extra certificate authorities trusted besides the system's (a test CA); verification stays on.
    void addCaCertificates(const QList<QSslCertificate>& certificates);

    /// Puts cookies into the session's cookie jar as if `url` had set them (cookies for another
    /// domain are dropped); requests sent after this call carry them.
    void storeCookies(const QList<QNetworkCookie>& cookies, const QUrl& url);
    /// Stores one cookie for its own domain and path (an empty domain stores nothing).
    void insertCookie(const QNetworkCookie& cookie);
    /// Removes one cookie (same name, domain and path).
    void deleteCookie(const QNetworkCookie& cookie);
    /// Empties the cookie jar; requests sent after this call carry no earlier cookie.
    void clearCookies();

    /// Number of requests in flight on this session.
    int activeRequestCount() const;

private:
    explicit HttpSession(const QString& threadName);
    void shutdown();

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace platform
