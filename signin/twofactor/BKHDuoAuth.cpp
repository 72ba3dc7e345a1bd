/*
 * Puts a blocking and a callback interface over a duo::Auth client and turns its JSON replies into
 * typed records or a RequestFailure. The constructors decide whether m_auth is a direct or a
 * session-carrying client, and the methods after that make no distinction. ping(), check() and
 * preAuth() pass through waitFor(), which parks the caller on a future, and then through unwrap(),
 * which throws on failure. The factor calls share factor(), which runs the same unwrap() inside
 * the reply callback and hands over a record or an error instead of throwing.
 */
#include "signin/twofactor/BKHDuoAuth.h"

#include "platform/core/network/HttpSession.h"

#include <QJsonObject>

#include <future>

namespace {

RequestFailure unreadable(const QString& why)
{
    return RequestFailure::program(BKHError::DUOUnknownDataResponse(why));
}

// Builds a response by hand so that giving up locally reaches callers as a transport failure, in
// the same form as a time-out reported by the network layer.
RequestFailure waitTimedOut()
{
    platform::HttpResponse timedOut;
    timedOut.error = platform::HttpError::TimedOut;
    timedOut.errorText = QStringLiteral("The request timed out.");
    return RequestFailure::transport(timedOut);
}

} // namespace

BKHDuoAuth::BKHDuoAuth(const TwoFactorAuthSettings& settings)
    : m_auth(std::make_shared<duo::Auth>(settings.iKey, settings.sKey, settings.host, settings.aKey))
{
}

BKHDuoAuth::BKHDuoAuth(std::shared_ptr<duo::Auth> auth) : m_auth(std::move(auth)) {}

// The session id is set while the pointer still has the SecureAuth type, because Auth has no
// setter for it. Both keys are empty, as the routed calls are not signed.
BKHDuoAuth::BKHDuoAuth(const QString& host, const QString& sessionId)
{
    auto routed = std::make_shared<duo::SecureAuth>(QString(), QString(), host, routedUserAgent);
    routed->setSessionId(sessionId);
    m_auth = std::move(routed);
}

// The checks run from the outside in: transport failure, then non-JSON body, then missing
// "response", then a record that doesn't decode. Each one throws, so a returned record has passed
// them all.
template <class Record>
Record BKHDuoAuth::unwrap(const duo::JSONReply& reply)
{
    if (reply.failure)
        throw *reply.failure;
    if (!reply.bodyWasJSON)
        throw unreadable(QStringLiteral("the reply is not JSON"));
    // A body that is valid JSON but no object becomes an empty object here, and so ends as a reply
    // without "response".
    const QJsonObject object = reply.value.toObject();
    const QJsonValue response = object.value(QLatin1String("response"));
    if (!response.isObject() && !response.isArray()) {
        // A body such as
        // {"stat":"FAIL","code":40002,"message":"Invalid","message_detail":"username"} has no
        // "response", so it throws DUORequestFailed with 40002 and both texts. Absent fields read
        // as 0 or an empty text. "stat" is consulted only when "response" is neither an object nor
        // an array.
        if (object.value(QLatin1String("stat")).toString() == QLatin1String("FAIL")) {
            throw RequestFailure::program(BKHError::DUORequestFailed(
                object.value(QLatin1String("code")).toInteger(), object.value(QLatin1String("message")).toString(),
                object.value(QLatin1String("message_detail")).toString()));
        }
        throw unreadable(QStringLiteral("the reply has no \"response\""));
    }
    QString why;
    const std::optional<Record> record = Record::decode(response, &why);
    if (!record)
        throw RequestFailure::decoding(why);
    return *record;
}

// The template's body is in this source file, so other files can link only against the
// instantiations listed here. A new record type needs its own line.
template TimeResponse BKHDuoAuth::unwrap<TimeResponse>(const duo::JSONReply&);
template PreAuthResponse BKHDuoAuth::unwrap<PreAuthResponse>(const duo::JSONReply&);
template AuthResponse BKHDuoAuth::unwrap<AuthResponse>(const duo::JSONReply&);

// Adds up the worst case: the session's time-out once for each possible send, the pauses between
// sends, and five seconds of margin. With a 60-second time-out and three sends, that is 180
// seconds plus the pauses plus 5. A limit set for testing replaces the whole sum.
std::chrono::milliseconds BKHDuoAuth::replyWaitLimit() const
{
    if (m_waitLimit)
        return *m_waitLimit;
    std::chrono::milliseconds pauses{0};
    // Walks the back-off series up to and including its maximum, counting each pause as 999 ms
    // longer than its base length so that the wait here does not end before the client's own
    // retries do.
    for (quint32 wait = duo::Client::initialWaitMS; wait <= duo::Client::MAX_BACKOFF_WAIT_MS;
         wait *= duo::Client::BACKOFF_FACTOR)
        pauses += std::chrono::milliseconds(wait + 999);
    return platform::HttpSession::shared().defaultTimeout() * duo::Client::mostSends + pauses
        + std::chrono::seconds(5);
}

void BKHDuoAuth::setReplyWaitLimitForTesting(std::chrono::milliseconds limit)
{
    m_waitLimit = limit;
}

// Starts the call, then blocks until its completion fulfils the promise or the limit passes. A
// time-out comes back as an ordinary reply with its failure set, so unwrap() throws it like any
// other.
duo::JSONReply BKHDuoAuth::waitFor(const std::function<void(duo::Auth::JSONCompletion)>& call) const
{
    // Shared with the completion because a reply may still arrive after this function has given
    // up; the promise must outlive the stack frame for that late set_value().
    auto promise = std::make_shared<std::promise<duo::JSONReply>>();
    std::future<duo::JSONReply> reply = promise->get_future();
    call([promise](const duo::JSONReply& result) { promise->set_value(result); });
    if (reply.wait_for(replyWaitLimit()) != std::future_status::ready) {
        duo::JSONReply late;
        late.failure = waitTimedOut();
        return late;
    }
    return reply.get();
}

TimeResponse BKHDuoAuth::ping()
{
    return unwrap<TimeResponse>(waitFor([this](duo::Auth::JSONCompletion done) { m_auth->ping(std::move(done)); }));
}

TimeResponse BKHDuoAuth::check()
{
    return unwrap<TimeResponse>(waitFor([this](duo::Auth::JSONCompletion done) { m_auth->check(std::move(done)); }));
}

PreAuthResponse BKHDuoAuth::preAuth(const QString& username)
{
    return unwrap<PreAuthResponse>(waitFor([this, &username](duo::Auth::JSONCompletion done) {
        m_auth->preAuth(username, QString(), QString(), QString(), std::move(done));
    }));
}

// Sends "async" as false, so the reply carries the outcome of the factor and not just a
// transaction to poll. Empty texts are left out of the request. The completion gets either a
// response or an error, never both.
void BKHDuoAuth::factor(const QString& factor, const QString& username, const QString& device,
                        const QString& passcode, AuthCompletion completion)
{
    m_auth->auth(factor, username, QString(), QString(), false, QString(), QString(), QString(), device, passcode,
                 [completion = std::move(completion)](const duo::JSONReply& reply) {
                     if (!completion)
                         return;
                     std::optional<AuthResponse> response;
                     std::optional<RequestFailure> error;
                     // unwrap() reports by throwing, and here it runs in the client's callback
                     // with no caller to catch it, so the failure is turned into a value. The
                     // completion is called outside the try block, so its own exceptions are not
                     // mistaken for a failed reply.
                     try {
                         response = unwrap<AuthResponse>(reply);
                     } catch (const RequestFailure& failure) {
                         error = failure;
                     }
                     completion(response, error);
                 });
}

void BKHDuoAuth::push(const QString& username, const QString& device, AuthCompletion completion)
{
    factor(QStringLiteral("push"), username, device, QString(), std::move(completion));
}

void BKHDuoAuth::phone(const QString& username, const QString& device, AuthCompletion completion)
{
    factor(QStringLiteral("phone"), username, device, QString(), std::move(completion));
}

void BKHDuoAuth::sms(const QString& username, const QString& device, AuthCompletion completion)
{
    factor(QStringLiteral("sms"), username, device, QString(), std::move(completion));
}

// No device goes with a passcode: the empty text is dropped from the request.
void BKHDuoAuth::passcode(const QString& username, const QString& passcode, AuthCompletion completion)
{
    factor(QStringLiteral("passcode"), username, QString(), passcode, std::move(completion));
}
