#pragma once

#include "common/RequestFailure.h"
#include "platform/core/network/HttpRequest.h"
#include "platform/core/network/HttpResponse.h"
#include "signin/twofactor/DuoSigning.h"

#include <QJsonValue>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace duo {

/// Writes one diagnostic line of the two-factor client to standard output (or to the test's sink).
void print(const QString& line);
/// Routes the diagnostics to `sink` instead of standard output; an empty function restores it.
void setPrintSinkForTesting(std::function<void(const QString&)> sink);

/// What a JSON call hands its completion.
struct JSONReply {
    /// The reply's JSON value; an empty object when the body was not JSON.
    QJsonValue value;
    bool bodyWasJSON = false;
    /// The raw bytes of an image reply (the logo call only).
    std::optional<QByteArray> image;
    /// Set when no reply came at all (time-out, refused connection, TLS failure).
    std::optional<RequestFailure> failure;
};

/// The client of the two-factor service's Auth API (version 2): signs every request with the
/// integration and secret keys, sends it over HTTPS, sends it again while the service answers 429,
/// and reads the JSON reply.
///
/// Requests are sent from the client's worker threads, never from the caller's and never from the
/// network thread; completions run on a worker thread. A resend waits on DuoBackoffClock, which
/// holds no thread for the pause. Every call ends exactly once. The secret key never leaves the
/// object and never reaches a log. Clients live in a shared_ptr: a call in flight keeps its client.
class Client : public std::enable_shared_from_this<Client>
{
public:
    using RawCompletion = std::function<void(const platform::HttpResponse& reply)>;
    using JSONCompletion = std::function<void(const JSONReply& reply)>;
    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    static constexpr quint32 MAX_BACKOFF_WAIT_MS = 32000;
    static constexpr quint32 BACKOFF_FACTOR = 2;
    static constexpr qint64 RATE_LIMITED_RESP_CODE = 429;
    /// The first wait before a resend.
    static constexpr quint32 initialWaitMS = 1000;
    /// How many times one call may be sent in all (the first send and six resends).
    static constexpr int mostSends = 7;

    Client(const QString& ikey, const QString& skey, const QString& host, const QString& userAgent);
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    QString ikey() const { return m_ikey; }
    QString host() const { return m_host; }
    QString userAgent() const;
    void setUserAgent(const QString& userAgent);

    /// Sends a signed request and returns at once; `completion` gets the reply (or its transport
    /// failure) once, after any resends.
    virtual void duoAPICall(const QString& method, const QString& path, const DuoParameters& params,
                            RawCompletion completion);
    /// duoAPICall with the body read by parseJSONResponse.
    void duoJSONAPICall(const QString& method, const QString& path, const DuoParameters& params,
                        JSONCompletion completion);
    /// The body as JSON of any kind; an empty object, and a diagnostic line, when it is not JSON.
    /// A "FAIL" reply and a reply without a text "stat" are written out too.
    static QJsonValue parseJSONResponse(const QByteArray& body, bool* wasJSON = nullptr);
    /// The reply of a JSON call as its completion gets it.
    static JSONReply jsonReply(const platform::HttpResponse& reply);

    /// The request to "https://" + host + uri with the given headers and body (none when empty).
    virtual platform::HttpRequest createSessionAndRequest(const QString& method, const QString& uri,
                                                          const Headers& headers, const QString& body) const;
    /// Sends `request`; a 429 while `waitMS` is at most MAX_BACKOFF_WAIT_MS sends the same request
    /// again after waitMS plus 0 to 999 ms, with the wait doubled.
    void makeRequestWithRetry(const platform::HttpRequest& request, RawCompletion completion, quint32 waitMS);

protected:
    /// The method, URI and body of a call: the parameters in the body for POST and PUT (exact
    /// spelling), in the query otherwise.
    static void placeParameters(const QString& method, const QString& path, const QString& canonical,
                                QString* uri, QString* body);

private:
    const QString m_ikey;
    const QString m_skey;
    const QString m_host;
    mutable std::mutex m_mutex;
    QString m_userAgent;
};

} // namespace duo
