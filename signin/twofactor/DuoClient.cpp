/*
 * Turns a method, path and parameters into a signed HTTPS request, sends it on a queue and
 * delivers the reply, either raw or as parsed JSON. The signature and the transmitted text come
 * from one normalized parameter set. While the reply is 429 the finished request goes round a loop
 * of send, pause and resend, until the wait passes its limit. The pauses belong to the shared
 * DuoBackoffClock, whose callback puts the next send back on the queue.
 */
#include "signin/twofactor/DuoClient.h"

#include "common/JsonDecode.h"
#include "platform/core/Queues.h"
#include "platform/core/network/HttpSession.h"
#include "signin/twofactor/DuoBackoffClock.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>

#include <cstdio>

namespace duo {

namespace {

// Guards printSink and keeps lines from different threads whole. It is held while the sink runs,
// so a sink must not call print.
std::mutex printMutex;
std::function<void(const QString&)> printSink;

// Calls wait on the network for as long as the user takes to approve a push, so each runs on a
// thread of its own rather than in a line behind the others.
platform::OperationQueue& senders()
{
    // The queue is never deleted, so a send still running when the process ends does not lose it.
    static auto* queue = new platform::OperationQueue(QStringLiteral("bkh.duo"));
    return *queue;
}

QString jsonText(const QJsonValue& value)
{
    // QJsonDocument holds only objects and arrays, so other values go through QVariant; a missing
    // member gives an empty text.
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return value.toVariant().toString();
}

} // namespace

void print(const QString& line)
{
    std::lock_guard lock(printMutex);
    if (printSink) {
        printSink(line);
        return;
    }
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void setPrintSinkForTesting(std::function<void(const QString&)> sink)
{
    std::lock_guard lock(printMutex);
    printSink = std::move(sink);
}

Client::Client(const QString& ikey, const QString& skey, const QString& host, const QString& userAgent)
    : m_ikey(ikey), m_skey(skey), m_host(host), m_userAgent(userAgent)
{
}

Client::~Client() = default;

QString Client::userAgent() const
{
    std::lock_guard lock(m_mutex);
    return m_userAgent;
}

void Client::setUserAgent(const QString& userAgent)
{
    std::lock_guard lock(m_mutex);
    m_userAgent = userAgent;
}

void Client::placeParameters(const QString& method, const QString& path, const QString& canonical,
                             QString* uri, QString* body)
{
    if (method == QLatin1String("POST") || method == QLatin1String("PUT")) {
        *uri = path;
        *body = canonical;
    } else {
        *uri = canonical.isEmpty() ? path : path + QLatin1Char('?') + canonical;
        body->clear();
    }
}

void Client::duoAPICall(const QString& method, const QString& path, const DuoParameters& params,
                        RawCompletion completion)
{
    // Made once, because the signature is computed over this text and the Date header must carry
    // the same one.
    const QString date = duoDateString(QDateTime::currentDateTimeUtc());
    const DuoNormalizedParameters normalized = duoNormalizeParameters(params);
    const QString authorization = duoAuthorizationHeader(m_ikey, m_skey, method, m_host, path, normalized, date);
    const QString canonical = duoCanonicalParameters(normalized);

    Headers headers{{"Authorization", authorization.toUtf8()},
                    {"Date", date.toUtf8()},
                    {"Host", m_host.toUtf8()},
                    {"User-Agent", userAgent().toUtf8()}};
    if (method == QLatin1String("POST") || method == QLatin1String("PUT"))
        headers.append(std::pair<QByteArray, QByteArray>("Content-Type", "application/x-www-form-urlencoded"));
    QString uri;
    QString body;
    placeParameters(method, path, canonical, &uri, &body);
    makeRequestWithRetry(createSessionAndRequest(method, uri, headers, body), std::move(completion), initialWaitMS);
}

void Client::duoJSONAPICall(const QString& method, const QString& path, const DuoParameters& params,
                            JSONCompletion completion)
{
    duoAPICall(method, path, params, [completion = std::move(completion)](const platform::HttpResponse& reply) {
        if (completion)
            completion(jsonReply(reply));
    });
}

JSONReply Client::jsonReply(const platform::HttpResponse& reply)
{
    JSONReply result;
    // Only a missing reply sets failure. A status such as 500 is not looked at here, and its body
    // is parsed like any other.
    if (reply.isTransportError()) {
        result.value = QJsonObject();
        result.failure = RequestFailure::transport(reply);
        return result;
    }
    result.value = parseJSONResponse(reply.body, &result.bodyWasJSON);
    return result;
}

QJsonValue Client::parseJSONResponse(const QByteArray& body, bool* wasJSON)
{
    QString why;
    const std::optional<QJsonValue> parsed = JsonDecode::parse(body, &why);
    if (wasJSON)
        *wasJSON = parsed.has_value();
    if (!parsed) {
        print(QStringLiteral("Error serializing JSON: ") + (body.trimmed().isEmpty() ? QStringLiteral("no data") : why));
        return QJsonObject();
    }
    const QJsonValue value = *parsed;
    const QJsonValue stat = value.isObject() ? value.toObject().value(QLatin1String("stat")) : QJsonValue();
    // This part only prints; the value is returned whatever stat says. An array such as [1] has no
    // stat, so it is printed as a bad response and still returned, with wasJSON true.
    if (stat.isString()) {
        if (stat.toString() == QLatin1String("FAIL")) {
            const QJsonObject object = value.toObject();
            QString line = QStringLiteral("Received ") + jsonText(object.value(QLatin1String("message")));
            const QJsonValue detail = object.value(QLatin1String("message_detail"));
            if (detail.isString())
                line += QStringLiteral(" (") + detail.toString() + QLatin1Char(')');
            print(line);
        }
    } else {
        print(QStringLiteral("Received bad response: ") + jsonText(value));
    }
    return value;
}

// The uri must already be percent-encoded: StrictMode makes a URL with illegal characters invalid
// instead of correcting it.
platform::HttpRequest Client::createSessionAndRequest(const QString& method, const QString& uri,
                                                      const Headers& headers, const QString& body) const
{
    platform::HttpRequest request(method.toUtf8(), QUrl(QStringLiteral("https://") + m_host + uri, QUrl::StrictMode));
    request.headers = headers;
    if (!body.isEmpty())
        request.body = body.toUtf8();
    return request;
}

void Client::makeRequestWithRetry(const platform::HttpRequest& request, RawCompletion completion, quint32 waitMS)
{
    // The queued send holds the client, so the caller may drop its last pointer at once.
    // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the client.
    auto self = shared_from_this();
    senders().addOperation([self, request, completion = std::move(completion), waitMS](platform::Operation&) {
        const platform::HttpResponse reply = platform::HttpSession::shared().send(request);
        // A transport error is not resent but goes to the completion. Starting from initialWaitMS,
        // the waits are 1000, 2000, 4000, 8000, 16000 and 32000 ms; the seventh send has waitMS
        // 64000, past the limit, so even a 429 is then delivered.
        if (reply.isTransportError()) {
            print(QStringLiteral("Error making request: ") + reply.errorText);
        } else if (reply.status == RATE_LIMITED_RESP_CODE && waitMS <= MAX_BACKOFF_WAIT_MS) {
            const quint32 pause = waitMS + quint32(QRandomGenerator::global()->bounded(1000));
            // The resend takes over the completion, so this pass must return without calling it.
            // The random part is not carried on: with waitMS 1000 and a draw of 250 the pause is
            // 1250 ms, and the next waitMS is 2000. The request goes out again unchanged, with its
            // first Date and signature.
            DuoBackoffClock::shared()->schedule(std::chrono::milliseconds(pause), [self, request, completion, waitMS] {
                self->makeRequestWithRetry(request, completion, waitMS * BACKOFF_FACTOR);
            });
            return;
        }
        if (completion)
            completion(reply);
    });
}

} // namespace duo
