/*
 * Builds the addresses of the file API's requests, sends them, and sorts the replies into bodies,
 * booleans, texts and failures. Endpoint methods get an address from requestURL, which adds the
 * session token, and hand it to a sender. The synchronous GET and POST helpers go through
 * sendAndMap to sendSynchronousRequest, where checkResponseErrors posts its notices before the
 * caller sees the reply. The asynchronous senders capture shared_from_this, so an instance must be
 * owned by a shared_ptr. create sees to that and only then schedules the lock timer, whose
 * callback holds just a weak reference.
 */
#include "common/BKHRemoteFS.h"
#include "common/QueryValues.h"

#include "common/NotificationController.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/Notifications.h"
#include "platform/core/UrlQuery.h"
#include "platform/core/network/HttpSession.h"

#include <QCoreApplication>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {


using queryvalue::utf8Text;

} // namespace

BKHRemoteFS::BKHRemoteFS(const BKHAPIClient& client) : m_client(client) {}

const QString& BKHRemoteFS::maxPathText()
{
    // sendBooleanSynchronousGet and replyFailure compare the server's text with this one by
    // equality, so a single changed character would turn a path-too-long answer into an ordinary
    // failure.
    static const QString text = QStringLiteral(
        "The specified path, file name, or both are too long. The fully qualified file name must be less than 260 "
        "characters, and the directory name must be less than 248 characters.");
    return text;
}

std::shared_ptr<BKHRemoteFS> BKHRemoteFS::create(const BKHAPIClient& client)
{
    // The constructor is private, which rules out make_shared. The timer is scheduled only after
    // the shared_ptr exists: before that weak_from_this is empty, and every timeout would do
    // nothing.
    std::shared_ptr<BKHRemoteFS> remoteFS(new BKHRemoteFS(client));
    remoteFS->scheduleLockTimer();
    return remoteFS;
}

BKHRemoteFS::~BKHRemoteFS()
{
    // Null when there was no application at scheduling time, or when the timer has already been
    // deleted, since a QPointer clears itself.
    QTimer* timer = m_lockTimer.data();
    if (!timer)
        return;
    // The timer belongs to the main thread; it is deleted there, also when the last owner lets go
    // inside its own timeout.
    if (QCoreApplication::instance() && !QCoreApplication::closingDown()) {
        timer->deleteLater();
        return;
    }
    // The application is going: this may run while it drops its pending events (one of them held
    // the last reference), and posting to it then never returns. On its own thread the timer goes
    // now; from another thread it is left to the ending process.
    if (timer->thread() == QThread::currentThread())
        delete timer;
}

void BKHRemoteFS::scheduleLockTimer()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    auto* timer = new QTimer;
    // QTimer counts in milliseconds: 480.0 * 1000 gives 480000.
    timer->setInterval(int(lockTimerInterval * 1000));
    // A strong reference here would keep the instance alive through its own timer, and the
    // destructor that removes the timer would never run.
    std::weak_ptr<BKHRemoteFS> weakSelf = weak_from_this();
    QObject::connect(timer, &QTimer::timeout, timer, [weakSelf] {
        if (const auto self = weakSelf.lock())
            self->lockTimerEvent();
    });
    m_lockTimer = timer;
    if (QThread::currentThread() == application->thread()) {
        timer->start();
    } else {
        // A QTimer can be started only on the thread it belongs to. It is moved first, by the
        // thread that created it, and the start is queued to the main event loop. The timer is
        // also the context of that call, so the call is dropped if the timer is deleted earlier.
        timer->moveToThread(application->thread());
        QMetaObject::invokeMethod(timer, [timer] { timer->start(); }, Qt::QueuedConnection);
    }
}

std::optional<QUrl> BKHRemoteFS::makeURL(const QString& string, const QMap<QString, QString>& parameters)
{
    // Strict parsing refuses malformed text instead of repairing it. The scheme is checked as well
    // because a relative reference such as "api/x" is valid to QUrl but cannot be sent.
    const QUrl parsed(string, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty())
        return std::nullopt;
    if (parameters.isEmpty())
        return parsed;

    // Keys and values are escaped before they are joined, so a separator inside a value cannot
    // split the pair: name "a&b" becomes "name=a%26b".
    QStringList pairs;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it)
        pairs.append(queryvalue::escaped(it.key()) + QLatin1Char('=') + queryvalue::escaped(it.value()));
    // Sorted by the escaped "key=value" text, in code-point order.
    std::sort(pairs.begin(), pairs.end());
    const QString query = pairs.join(QLatin1Char('&'));

    QUrl url = parsed;
    // The old query is taken in encoded form because it is joined to text that is already escaped.
    // With "x=1" present and "name=a" added, the result is "x=1&name=a".
    const QString existing = parsed.query(QUrl::FullyEncoded);
    url.setQuery(parsed.hasQuery() ? existing + QLatin1Char('&') + query : query, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

std::optional<QUrl> BKHRemoteFS::requestURL(const QString& endpointPath, QMap<QString, QString> parameters) const
{
    const std::optional<QString> token = m_client.token();
    if (!token)
        return std::nullopt;
    // The map is a by-value copy, so the token does not reach the caller's map. A "sessionId"
    // passed in by the caller is replaced.
    parameters.insert(QStringLiteral("sessionId"), *token);
    return makeURL(m_client.endpointAddress(endpointPath), parameters);
}

QString BKHRemoteFS::backslashPath(const QString& path)
{
    QString result = path;
    result.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return result;
}

QString BKHRemoteFS::relativeBackslashPath(const QString& path)
{
    QString result = backslashPath(path);
    // Just one separator is removed: "/a/b" ends as "a\b", while "//a" keeps one backslash.
    if (result.startsWith(QLatin1Char('\\')))
        result.remove(0, 1);
    return result;
}

QString BKHRemoteFS::addingURLQueryEscapes(const QString& text)
{
    // Pass unescaped text: "%" is not among the kept characters, so "%20" would become "%2520".
    return QString::fromLatin1(text.toUtf8().toPercentEncoding("!$&'()*+,;=:@/?"));
}

platform::HttpResponse BKHRemoteFS::sendAndMap(const QUrl& url, const QByteArray& method, const QByteArray& body,
                                               const QByteArray& contentType, const std::source_location& caller)
{
    platform::HttpRequest request(method, url);
    // With an empty type no header is set here, which is the case for GET and for
    // sendSynchronousPost.
    if (!contentType.isEmpty())
        request.setHeader("Content-Type", contentType);
    request.body = body;
    return sendSynchronousRequest(request, caller);
}

platform::HttpResponse BKHRemoteFS::sendSynchronousRequest(const platform::HttpRequest& request,
                                                           const std::source_location& caller)
{
    const platform::HttpResponse reply = platform::HttpSession::metadata().send(request, caller);
    // This only logs and posts notices. The reply stays as it is, and the caller still has to
    // judge its status.
    checkResponseErrors(reply);
    return reply;
}

platform::HttpResponse BKHRemoteFS::sendContentRequest(const platform::HttpRequest& request,
                                                       const std::source_location& caller)
{
    const platform::HttpResponse reply = platform::HttpSession::shared().send(request, caller);
    checkResponseErrors(reply);
    return reply;
}

void BKHRemoteFS::sendDataTask(const QUrl& url, ReplyCompletion completion)
{
    platform::HttpSession::shared().sendAsync(
        platform::HttpRequest("GET", url),
        [self = shared_from_this(), completion = std::move(completion)](const platform::HttpResponse& reply) {
            checkResponseErrors(reply);
            if (completion)
                completion(reply);
        });
}

std::optional<QByteArray> BKHRemoteFS::sendSynchronousGet(const QUrl& url, const std::source_location& caller)
{
    const platform::HttpResponse reply = sendAndMap(url, "GET", {}, {}, caller);
    if (reply.isTransportError())
        return std::nullopt;
    return reply.body;
}

std::optional<QByteArray> BKHRemoteFS::sendSynchronousGet(const QString& urlString, const std::source_location& caller)
{
    const QUrl url(urlString, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return sendSynchronousGet(url, caller);
}

bool BKHRemoteFS::sendBooleanSynchronousGet(const QUrl& url, const std::source_location& caller)
{
    const platform::HttpResponse reply = sendAndMap(url, "GET", {}, {}, caller);
    if (!reply.isTransportError()) {
        // A path too long for the server is the caller's to act on, never a plain "no".
        if (const auto failure = replyFailure(reply); failure && failure->bkhError()
            && failure->bkhError()->kind() == BKHError::Kind::MaxPathExceeded) {
            processError(failure->localizedDescription());
            throw *failure;
        }
        // The comparison is exact: "True", a quoted "true" or an error page all count as false.
        return reply.body == "true";
    }

    // A transport failure may still carry a body, and a known text in it gives a more precise
    // failure. An empty or unreadable body leaves the transport failure in place.
    RequestFailure failure = RequestFailure::transport(reply);
    if (const std::optional<QString> text = reply.body.isEmpty() ? std::nullopt : utf8Text(reply.body)) {
        if (text->contains(QLatin1String("Access to the path")))
            failure = RequestFailure::program(posixError(30));
        else if (*text == maxPathText())
            failure = RequestFailure::program(BKHError::MaxPathExceeded());
    }
    processError(failure.localizedDescription());
    throw failure;
}

std::optional<bool> BKHRemoteFS::booleanRequest(const QString& endpointPath, const QMap<QString, QString>& parameters)
{
    const std::optional<QUrl> url = requestURL(endpointPath, parameters);
    if (!url)
        return std::nullopt;
    try {
        return sendBooleanSynchronousGet(*url);
    } catch (const RequestFailure&) {
        // sendBooleanSynchronousGet has logged the failure before throwing it. The path-too-long
        // answer ends up as false here too, so callers that must tell it apart need the throwing
        // method.
        return false;
    }
}

std::optional<QByteArray> BKHRemoteFS::sendSynchronousPost(const QUrl& url, const QByteArray& body,
                                                          const std::source_location& caller)
{
    const platform::HttpResponse reply = sendAndMap(url, "POST", body, {}, caller);
    if (reply.isTransportError())
        return std::nullopt;
    return reply.body;
}

void BKHRemoteFS::postForm(const QUrl& url, const QList<QPair<QString, QString>>& parameters,
                           ReplyCompletion completion)
{
    platform::HttpRequest request("POST", url);
    request.setHeader("Content-Type", "application/x-www-form-urlencoded");
    request.body = platform::formUrlEncode(parameters);
    platform::HttpSession::shared().sendAsync(
        request, [self = shared_from_this(), completion = std::move(completion)](const platform::HttpResponse& reply) {
            if (completion)
                completion(reply);
        });
}

std::optional<QByteArray> BKHRemoteFS::sendSynchronousFormPost(const QString& urlString, const QByteArray& body,
                                                              const std::source_location& caller)
{
    // Escaping comes before strict parsing, so a raw space in the address is accepted: "a b"
    // becomes "a%20b".
    const QUrl url(addingURLQueryEscapes(urlString), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    const platform::HttpResponse reply = sendAndMap(url, "POST", body, "application/x-www-form-urlencoded", caller);
    if (reply.isTransportError())
        return std::nullopt;
    return reply.body;
}

void BKHRemoteFS::checkResponseErrors(const platform::HttpResponse& reply)
{
    // The throttle is consulted only for a real time-out, and the method ends here whether or not
    // a notice was posted.
    if (reply.timedOut()) {
        if (Session::shouldPostRequestTimeoutNotice())
            platform::DistributedNotificationCenter::instance().post(QStringLiteral("requestTimeout"));
        return;
    }
    // The texts below are looked for only in a non-empty body with status 500; other replies pass
    // without a notice.
    if (reply.status != 500 || reply.body.isEmpty())
        return;
    if (const std::optional<QString> text = utf8Text(reply.body);
        text && text->contains(QLatin1String("Session is expired!"))) {
        BKH_LOG_ERROR(QStringLiteral("session error result: ") + *text);
        platform::DistributedNotificationCenter::instance().post(QStringLiteral("sessionExpired"));
    }
    // Also runs after an expired session was reported, as there is no return above.
    NotificationController::postServerErrorNotice(reply.body);
}

void BKHRemoteFS::processError(const QString& description)
{
    BKH_LOG_ERROR(QStringLiteral("Unexpected error ocurred: ") + description);
}

void BKHRemoteFS::handleTextReply(const platform::HttpResponse& reply, const QString& logPrefix, bool logValue,
                                  const TextCompletion& completion)
{
    // Each path calls completion exactly once and without checking it, so it must not be empty.
    if (reply.isTransportError()) {
        completion(RequestFailure::transport(reply), std::nullopt);
        return;
    }
    // An error page would otherwise become the id or the password.
    if (!reply.isSuccessStatus()) {
        completion(RequestFailure::serverStatus(reply.status), std::nullopt);
        return;
    }
    // For the six characters "ab12", quotes included, mid(1, 4) gives ab12. A body shorter than
    // two characters gives an empty text, and the inner characters are taken as they stand.
    const std::optional<QString> text = utf8Text(reply.body);
    if (!text) {
        // Neither error nor text is set for an undecodable body, so the callback must be ready for
        // both to be absent.
        completion(std::nullopt, std::nullopt);
        return;
    }
    // The reply is a JSON string: its first and last characters are the quotes.
    const QString value = text->size() >= 2 ? text->mid(1, text->size() - 2) : QString();
    BKH_LOG_INFO(logPrefix + (logValue ? value : QStringLiteral("…")));
    completion(std::nullopt, value);
}
