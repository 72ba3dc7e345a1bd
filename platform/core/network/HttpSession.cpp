#include "platform/core/network/HttpSession.h"
#include "platform/core/network/PlainHttpOrigin.h"
#include "platform/core/network/RequestCanceller.h"

#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/network/BodyBufferPool.h"
#include "platform/core/network/FileRangeDevice.h"
#include "platform/core/network/TcpNoDelay.h"

#include <QCoreApplication>
#include <QHash>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>

namespace platform {

namespace {

// Qt reports an HTTP error status as a reply error; for us it is an answer, not a transport failure.
bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return true;
    default:
        break;
    }
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

HttpResponse refused(const HttpRequest& request, const QString& why)
{
    HttpResponse response;
    response.url = request.url;
    response.error = HttpError::InvalidRequest;
    response.errorText = why;
    return response;
}

HttpResponse cancelledBeforeSending(const HttpRequest& request)
{
    HttpResponse response;
    response.url = request.url;
    response.error = HttpError::Cancelled;
    response.errorText = QStringLiteral("cancelled before it was sent");
    return response;
}

/// Cookies shared by every manager of both sessions, which call it from their own threads.
class SharedCookieJar : public QNetworkCookieJar
{
public:
    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override
    {
        std::lock_guard lock(m_mutex);
        return QNetworkCookieJar::cookiesForUrl(url);
    }
    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) override
    {
        std::lock_guard lock(m_mutex);
        return QNetworkCookieJar::setCookiesFromUrl(cookies, url);
    }
    bool insertCookie(const QNetworkCookie& cookie) override
    {
        std::lock_guard lock(m_mutex);
        return QNetworkCookieJar::insertCookie(cookie);
    }
    bool updateCookie(const QNetworkCookie& cookie) override
    {
        std::lock_guard lock(m_mutex);
        return QNetworkCookieJar::updateCookie(cookie);
    }
    bool deleteCookie(const QNetworkCookie& cookie) override
    {
        std::lock_guard lock(m_mutex);
        return QNetworkCookieJar::deleteCookie(cookie);
    }
    /// Replaces one cookie of the same name, domain and path.
    void replaceCookie(const QNetworkCookie& cookie)
    {
        std::lock_guard lock(m_mutex);
        QNetworkCookieJar::deleteCookie(cookie);
        QNetworkCookieJar::insertCookie(cookie);
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        setAllCookies({});
    }

private:
    mutable std::recursive_mutex m_mutex;
};

/// What both sessions share: time-out, trusted authorities and cookies.
struct CommonSettings {
    std::atomic<int> timeoutMs{int(HttpSession::standardTimeout.count())};
    std::mutex caMutex;
    QList<QSslCertificate> extraCaCertificates;
    SharedCookieJar* cookieJar = new SharedCookieJar; // lives as long as the process
};

CommonSettings& common()
{
    static CommonSettings settings;
    return settings;
}

} // namespace

bool isLoopbackAddress(const QUrl& url)
{
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Bookkeeping of one exchange; touched only on the network thread.
struct InFlight {
    HttpRequest request;
    std::function<void(HttpResponse)> deliver;
    QPointer<QNetworkReply> reply;
    QTimer* idleTimer = nullptr;
    // Filled as the reply arrives, so that Qt's chunks are freed at once and the body never
    // exists twice.
    QByteArray body;
    bool bodyReserved = false;
    // Bytes handed to the request's body sink so far.
    qint64 sunk = 0;
    bool timedOut = false;
    bool cancelled = false;
    bool tooLarge = false;
    QNetworkAccessManager* manager = nullptr;
    // A redirect to another origin, not followed: the reply ends with it.
    std::optional<QUrl> stoppedAt;
    QUrl answeredUrl;
};

class HttpSession::Private
{
public:
    QThread thread;
    QObject* context = nullptr; // lives on the network thread; queued work runs through it
    // Qt opens at most six connections per host and manager: a request goes to the manager with
    // the fewest in flight, and a new manager is made when every one has six, so that a few hung
    // exchanges never hold up the next one.
    std::vector<std::pair<QNetworkAccessManager*, int>> managers;
    static constexpr int connectionsPerManager = 6;
    static constexpr size_t mostManagers = 16;
    QNetworkAccessManager* pickManager();
    void releaseManager(QNetworkAccessManager* manager);
    QHash<RequestId, std::shared_ptr<InFlight>> inFlight;
    std::atomic<RequestId> nextId{1};
    std::atomic<int> activeCount{0};
    std::atomic<bool> closed{false};
    std::mutex queueMutex;
    bool accepting = true; // guarded by queueMutex

    // False once the session has shut down: nothing would ever run the function.
    bool runOnNetworkThread(std::function<void()> fn)
    {
        std::lock_guard lock(queueMutex);
        if (!accepting)
            return false;
        QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
        return true;
    }

    // Two bodies (one arriving, one being written) for each range of a transfer eight ranges wide.
    BodyBufferPool spareBodies{16, qsizetype(largestSpareBodyBytes)};
    QTimer* spareBodiesTimer = nullptr;
    // Pieces on their way to a body sink pass through here: small enough to stay in the cache.
    QByteArray sinkPiece{256 * 1024, Qt::Uninitialized};

    void start(RequestId id, const HttpRequest& request, std::function<void(HttpResponse)> deliver);
    void receive(InFlight& entry);
    /// Hands what has arrived to the request's body sink; false when the reply is not for it.
    bool feedSink(InFlight& entry, qint64 available, qint64 limit);
    void finishBody(InFlight& entry);
    void finish(RequestId id);
    void abort(RequestId id, bool asTimeout);
    QNetworkRequest makeRequest(const HttpRequest& request) const;
};

QNetworkAccessManager* HttpSession::Private::pickManager()
{
    auto least = std::min_element(managers.begin(), managers.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
    if ((least == managers.end() || least->second >= connectionsPerManager) && managers.size() < mostManagers) {
        auto* manager = new QNetworkAccessManager(context);
        manager->setCookieJar(common().cookieJar);
        // Every manager uses the jar: none may delete it.
        if (common().cookieJar->parent() == manager)
            common().cookieJar->setParent(nullptr);
        managers.emplace_back(manager, 0);
        least = managers.end() - 1;
    }
    ++least->second;
    return least->first;
}

void HttpSession::Private::releaseManager(QNetworkAccessManager* manager)
{
    for (auto& [candidate, count] : managers)
        if (candidate == manager)
            count = std::max(0, count - 1);
}

void HttpSession::Private::receive(InFlight& entry)
{
    QNetworkReply* reply = entry.reply;
    if (!reply || !reply->isOpen())
        return;
    const qint64 available = reply->bytesAvailable();
    if (available <= 0)
        return;
    const qint64 limit = entry.request.expectedBodySize.value_or(defaultBodyLimit);
    if (feedSink(entry, available, limit))
        return;
    if (entry.body.size() + available > limit) {
        // More than the request can take: it fails instead of growing without end.
        entry.tooLarge = true;
        reply->abort();
        return;
    }
    if (!entry.bodyReserved) {
        entry.bodyReserved = true;
        bool known = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        const qint64 reservation = std::min({announced, limit, largestBodyReservation});
        if (known && reservation >= BodyBufferPool::smallestKept)
            entry.body = spareBodies.take(qsizetype(reservation));
        else if (known && reservation > available)
            entry.body.reserve(qsizetype(reservation));
    }
    const qsizetype had = entry.body.size();
    entry.body.resize(had + qsizetype(available));
    const qint64 read = reply->read(entry.body.data() + had, available);
    entry.body.resize(had + qsizetype(std::max<qint64>(read, 0)));
}

bool HttpSession::Private::feedSink(InFlight& entry, qint64 available, qint64 limit)
{
    QNetworkReply* reply = entry.reply;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An error reply's body is the answer to read, not data for the sink.
    if (!entry.request.bodySink || status < 200 || status > 299)
        return false;
    if (entry.sunk + available > limit) {
        entry.tooLarge = true;
        reply->abort();
        return true;
    }
    while (available > 0) {
        const qint64 read = reply->read(sinkPiece.data(), std::min<qint64>(available, sinkPiece.size()));
        if (read <= 0)
            break;
        if (!entry.request.bodySink(sinkPiece.constData(), read, entry.sunk)) {
            entry.cancelled = true;
            reply->abort();
            return true;
        }
        entry.sunk += read;
        available -= read;
    }
    return true;
}

void HttpSession::Private::finishBody(InFlight& entry)
{
    QByteArray& body = entry.body;
    const bool kept = spareBodies.keep(body);
    // A Content-Length beyond the body that came (an error reply, a false length) leaves a
    // reservation that should not live as long as the response: the response gets a fitted copy.
    if (body.capacity() - body.size() > std::max<qsizetype>(body.size(), 64 * 1024))
        body = QByteArray(body.constData(), body.size());
    // Small replies keep coming while nothing is transferred; only a kept body postpones the release.
    if (kept)
        spareBodiesTimer->start();
}

QNetworkRequest HttpSession::Private::makeRequest(const HttpRequest& request) const
{
    QNetworkRequest networkRequest(request.url);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    const bool hasBody = !request.bodyFilePath.isEmpty() || !request.body.isEmpty();
    if (hasBody && !networkRequest.hasRawHeader("Content-Type"))
        networkRequest.setRawHeader("Content-Type", "application/octet-stream");
    {
        std::lock_guard lock(common().caMutex);
        if (!common().extraCaCertificates.isEmpty()) {
            QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
            ssl.addCaCertificates(common().extraCaCertificates);
            ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
            networkRequest.setSslConfiguration(ssl);
        }
    }
    return networkRequest;
}

void HttpSession::Private::start(RequestId id, const HttpRequest& request, std::function<void(HttpResponse)> deliver)
{
    const QUrl& url = request.url;
    const QString scheme = url.scheme().toLower();
    QString refusal;
    if (!url.isValid() || url.host().isEmpty())
        refusal = QStringLiteral("invalid address");
    else if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        refusal = QStringLiteral("unsupported scheme");
    else if (scheme == QLatin1String("http") && !isPlainHttpAllowed(url))
        refusal = QStringLiteral("plain http is only allowed to loopback addresses and a confirmed server");
    else if (closed)
        refusal = QStringLiteral("the network session has been shut down");
    if (!refusal.isEmpty()) {
        BKH_LOG_ERROR(QStringLiteral("refused %1 %2: %3")
                          .arg(QString::fromLatin1(request.method), logSafeUrl(url), refusal));
        deliver(refused(request, refusal));
        return;
    }

    auto entry = std::make_shared<InFlight>();
    entry->request = request;
    entry->answeredUrl = request.url;
    entry->deliver = std::move(deliver);

    QNetworkReply* reply = nullptr;
    const QNetworkRequest networkRequest = makeRequest(request);
    QNetworkAccessManager* manager = pickManager();
    entry->manager = manager;
    if (!request.bodyFilePath.isEmpty()) {
        auto* device = new FileRangeDevice(request.bodyFilePath, request.bodyFileOffset, request.bodyFileLength);
        if (!device->open(QIODevice::ReadOnly)) {
            delete device;
            releaseManager(manager);
            BKH_LOG_ERROR(QStringLiteral("cannot read the body of %1 %2")
                              .arg(QString::fromLatin1(request.method), logSafeUrl(url)));
            entry->deliver(refused(request, QStringLiteral("the body file cannot be read")));
            return;
        }
        reply = manager->sendCustomRequest(networkRequest, request.method, device);
        device->setParent(reply);
    } else if (!request.body.isEmpty() || request.method != "GET") {
        reply = manager->sendCustomRequest(networkRequest, request.method, request.body);
    } else {
        reply = manager->sendCustomRequest(networkRequest, request.method);
    }
    entry->reply = reply;

    const auto timeout = request.timeout.value_or(std::chrono::milliseconds(common().timeoutMs.load()));
    entry->idleTimer = new QTimer(reply);
    entry->idleTimer->setSingleShot(true);
    entry->idleTimer->setInterval(timeout);
    QObject::connect(entry->idleTimer, &QTimer::timeout, reply, [this, id] { abort(id, true); });
    entry->idleTimer->start();

    // The time-out counts idle time, as long transfers keep making progress.
    QObject::connect(reply, &QNetworkReply::downloadProgress, entry->idleTimer, qOverload<>(&QTimer::start));
    auto progress = request.uploadProgress;
    QObject::connect(reply, &QNetworkReply::uploadProgress, entry->idleTimer,
                     [timer = entry->idleTimer, progress](qint64 sent, qint64 total) {
                         timer->start();
                         if (progress && total > 0)
                             postToMain([progress, sent, total] { progress(sent, total); });
                     });
    QObject::connect(reply, &QNetworkReply::redirected, context, [this, id](const QUrl& target) {
        const auto entry = inFlight.value(id);
        if (!entry || !entry->reply)
            return;
        // The reply already names the target; the address it leaves is the one last followed.
        const QUrl from = entry->answeredUrl;
        const QUrl to = from.resolved(target);
        if (to.scheme() == from.scheme() && to.host().compare(from.host(), Qt::CaseInsensitive) == 0
            && to.port(-1) == from.port(-1)) {
            entry->answeredUrl = to;
            emit entry->reply->redirectAllowed();
            return;
        }
        BKH_LOG_INFO(QStringLiteral("%1 redirected to another origin, not followed: %2")
                         .arg(logSafeUrl(from), logSafeUrl(to)));
        entry->stoppedAt = to;
        entry->reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, context, [this, id] {
        if (const auto entry = inFlight.value(id))
            receive(*entry);
    });
    QObject::connect(reply, &QNetworkReply::finished, context, [this, id] { finish(id); });

    // A connection this request opens gets Nagle's algorithm turned off at the first sign that
    // its socket exists, before the end of the body it carries.
    auto opened = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::socketStartedConnecting, context, [opened] { *opened = true; });
    const auto noDelay = [opened] {
        if (std::exchange(*opened, false))
            setNoDelayOnTcpSockets();
    };
    QObject::connect(reply, &QNetworkReply::uploadProgress, context, noDelay);
    QObject::connect(reply, &QNetworkReply::requestSent, context, noDelay);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, context, noDelay);

    inFlight.insert(id, entry);
    ++activeCount;
    BKH_LOG_VERBOSE(QStringLiteral("%1 %2").arg(QString::fromLatin1(request.method), logSafeUrl(url)));
}

void HttpSession::Private::abort(RequestId id, bool asTimeout)
{
    const auto entry = inFlight.value(id);
    if (!entry || !entry->reply)
        return;
    if (asTimeout)
        entry->timedOut = true;
    else
        entry->cancelled = true;
    entry->reply->abort();
}

void HttpSession::Private::finish(RequestId id)
{
    const auto entry = inFlight.take(id);
    if (!entry)
        return;
    --activeCount;
    releaseManager(entry->manager);
    QNetworkReply* reply = entry->reply;
    entry->idleTimer->stop();

    HttpResponse response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.url = reply->url();
    for (const auto& pair : reply->rawHeaderPairs())
        response.headers.append({pair.first, pair.second});
    const auto networkError = reply->error();
    if (entry->stoppedAt) {
        // The redirect is the answer: its status and headers, its target as the final address.
        response.url = *entry->stoppedAt;
        entry->body.clear();
        reply->deleteLater();
        BKH_LOG_VERBOSE(QStringLiteral("%1 %2 -> %3 (redirect not followed)")
                            .arg(QString::fromLatin1(entry->request.method), logSafeUrl(entry->request.url))
                            .arg(response.status));
        entry->deliver(std::move(response));
        return;
    }
    if (entry->timedOut || entry->cancelled || entry->tooLarge) {
        // What arrived before the abort is a fragment nobody may take for the body.
        if (spareBodies.keep(entry->body))
            spareBodiesTimer->start();
        entry->body.clear();
    } else {
        receive(*entry);
        finishBody(*entry);
    }
    response.body = std::move(entry->body);

    if (entry->tooLarge) {
        response.error = HttpError::Network;
        response.errorText = QStringLiteral("the reply body is larger than the request accepts (%1 bytes)")
                                 .arg(entry->request.expectedBodySize.value_or(defaultBodyLimit));
    } else if (entry->timedOut) {
        response.error = HttpError::TimedOut;
        response.errorText = QStringLiteral("The request timed out.");
    } else if (entry->cancelled) {
        response.error = HttpError::Cancelled;
        response.errorText = QStringLiteral("cancelled");
    } else if (networkError != QNetworkReply::NoError
               && !(response.status > 0 && isHttpStatusError(networkError))) {
        response.error = HttpError::Network;
        // Qt's texts may quote the address, whose query holds the session token.
        response.errorText = reply->errorString()
                                 .replace(entry->request.url.toString(QUrl::FullyEncoded), logSafeUrl(entry->request.url))
                                 .replace(entry->request.url.toString(), logSafeUrl(entry->request.url));
    }
    if (response.error != HttpError::None) {
        response.networkErrorCode = int(networkError);
        BKH_LOG_DEBUG(QStringLiteral("%1 %2 failed: %3")
                          .arg(QString::fromLatin1(entry->request.method), logSafeUrl(entry->request.url),
                               response.errorText));
    } else {
        BKH_LOG_VERBOSE(QStringLiteral("%1 %2 -> %3")
                            .arg(QString::fromLatin1(entry->request.method), logSafeUrl(entry->request.url))
                            .arg(response.status));
    }
    reply->deleteLater();
    entry->deliver(std::move(response));
}

namespace {
std::atomic<HttpSession*> metadataSession{nullptr};
}

HttpSession& HttpSession::shared()
{
    // Never destroyed: the network thread is stopped by the application object's post routine,
    // and requests made after that are refused.
    static HttpSession* session = [] {
        auto* created = new HttpSession(QStringLiteral("bkh.network"));
        if (QCoreApplication::instance())
            qAddPostRoutine([] {
                HttpSession::shared().shutdown();
                if (HttpSession* metadata = metadataSession.load())
                    metadata->shutdown();
            });
        return created;
    }();
    return *session;
}

HttpSession& HttpSession::metadata()
{
    // Made after the shared session, so that its post routine stops this one as well.
    static HttpSession* session = [] {
        shared();
        auto* created = new HttpSession(QStringLiteral("bkh.metadata"));
        metadataSession.store(created);
        return created;
    }();
    return *session;
}

HttpSession::HttpSession(const QString& threadName) : d(std::make_unique<Private>())
{
    d->thread.setObjectName(threadName);
    d->context = new QObject;
    d->context->moveToThread(&d->thread);
    d->thread.start();
    std::promise<void> ready;
    QMetaObject::invokeMethod(d->context, [this, &ready] {
        // Kept bodies go back to the allocator once transfers pause.
        d->spareBodiesTimer = new QTimer(d->context);
        d->spareBodiesTimer->setSingleShot(true);
        d->spareBodiesTimer->setInterval(std::chrono::seconds(10));
        QObject::connect(d->spareBodiesTimer, &QTimer::timeout, d->context, [this] { d->spareBodies.clear(); });
        ready.set_value();
    }, Qt::QueuedConnection);
    ready.get_future().wait();
}

HttpSession::~HttpSession()
{
    shutdown();
}

void HttpSession::shutdown()
{
    if (QThread::currentThread() == &d->thread)
        return;
    std::promise<void> done;
    {
        // Work queued before this point still runs (and is refused, as `closed` is set);
        // nothing can be queued after it.
        std::lock_guard lock(d->queueMutex);
        if (!d->accepting)
            return;
        d->accepting = false;
        d->closed = true;
        QMetaObject::invokeMethod(d->context, [this, &done] {
            for (const RequestId id : d->inFlight.keys())
                d->abort(id, false);
            d->spareBodies.clear();
            delete d->context;
            d->context = nullptr;
            d->managers.clear();
            done.set_value();
        }, Qt::QueuedConnection);
    }
    done.get_future().wait();
    d->thread.quit();
    d->thread.wait();
}

namespace {

std::atomic<int> mainThreadSyncRequests{0};

bool onMainThreadOfWindowedProgram()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && app->inherits("QGuiApplication") && QThread::currentThread() == app->thread();
}

} // namespace

namespace {
thread_local bool lastSendWasUnreachable = false;
}

bool HttpSession::lastSendUnreachable()
{
    return lastSendWasUnreachable;
}

int HttpSession::mainThreadSyncRequestCount()
{
    return mainThreadSyncRequests.load();
}

HttpResponse HttpSession::send(const HttpRequest& request, const std::source_location& caller)
{
    lastSendWasUnreachable = false;
    if (onMainThreadOfWindowedProgram()) {
        // It still goes out, but the window stops answering until it returns.
        ++mainThreadSyncRequests;
        BKH_LOG_ERROR(QStringLiteral("synchronous request on the main thread, from %1 (%2:%3): %4")
                          .arg(QString::fromUtf8(caller.function_name()), QString::fromUtf8(caller.file_name()))
                          .arg(caller.line())
                          .arg(logSafeUrl(request.url)));
    }
    if (QThread::currentThread() == &d->thread) {
        BKH_LOG_ERROR(QStringLiteral("synchronous request on the network thread refused: %1")
                          .arg(logSafeUrl(request.url)));
        return refused(request, QStringLiteral("synchronous request on the network thread"));
    }
    if (request.canceller && request.canceller->isCancelled())
        return cancelledBeforeSending(request);
    auto promise = std::make_shared<std::promise<HttpResponse>>();
    auto outcome = promise->get_future();
    const RequestId id = d->nextId++;
    const bool queued = d->runOnNetworkThread([this, id, request, promise] {
        d->start(id, request, [promise](HttpResponse response) { promise->set_value(std::move(response)); });
    });
    if (!queued)
        return refused(request, QStringLiteral("the network session has been shut down"));
    // Bound after the start is queued, so that the abort reaches the network thread after it.
    if (request.canceller)
        request.canceller->bind([this, id] { cancel(id); });
    HttpResponse response = outcome.get();
    if (request.canceller)
        request.canceller->unbind();
    lastSendWasUnreachable = response.serverUnreachable();
    return response;
}

HttpSession::RequestId HttpSession::sendAsync(const HttpRequest& request, Completion completion)
{
    const RequestId id = d->nextId++;
    auto deliver = [completion = std::move(completion)](HttpResponse response) {
        if (completion)
            postToMain([completion, response = std::move(response)] { completion(response); });
    };
    const bool queued = d->runOnNetworkThread([this, id, request, deliver]() mutable {
        d->start(id, request, std::move(deliver));
    });
    if (!queued)
        deliver(refused(request, QStringLiteral("the network session has been shut down")));
    return id;
}

void HttpSession::cancel(RequestId id)
{
    d->runOnNetworkThread([this, id] { d->abort(id, false); });
}

void HttpSession::cancelAll()
{
    for (HttpSession* session : {&shared(), metadataSession.load()}) {
        if (!session)
            continue;
        session->d->runOnNetworkThread([session] {
            for (const RequestId id : session->d->inFlight.keys())
                session->d->abort(id, false);
        });
    }
}

void HttpSession::setDefaultTimeout(std::chrono::milliseconds timeout)
{
    common().timeoutMs = int(timeout.count());
}

std::chrono::milliseconds HttpSession::defaultTimeout() const
{
    return std::chrono::milliseconds(common().timeoutMs.load());
}

void HttpSession::addCaCertificates(const QList<QSslCertificate>& certificates)
{
    std::lock_guard lock(common().caMutex);
    common().extraCaCertificates.append(certificates);
}

// The jar guards itself; a change reaches every request sent after it, on both sessions.
void HttpSession::storeCookies(const QList<QNetworkCookie>& cookies, const QUrl& url)
{
    common().cookieJar->setCookiesFromUrl(cookies, url);
}

void HttpSession::insertCookie(const QNetworkCookie& cookie)
{
    if (cookie.domain().isEmpty())
        return;
    common().cookieJar->replaceCookie(cookie);
}

void HttpSession::deleteCookie(const QNetworkCookie& cookie)
{
    common().cookieJar->deleteCookie(cookie);
}

void HttpSession::clearCookies()
{
    common().cookieJar->clear();
}

int HttpSession::activeRequestCount() const
{
    return d->activeCount.load();
}

} // namespace platform
