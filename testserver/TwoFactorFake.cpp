/*
 * Answers two-factor calls from fixture values, reached in two ways: signed requests over the
 * HTTPS listener that start() opens, and unsigned ones handed to relay(). Both become a Request
 * and meet in Private::serve(), which applies hangs and rate limits, checks the signature of the
 * signed ones, lets answer() build the reply and records the result. A relayed call that ends in
 * "allow" marks its session as passed, and exchange() later trades such a session for the final
 * one. Listener threads, relay callers and the setters share the fixtures under one mutex, which
 * is not recursive, so helpers that lock it must be called without it.
 */
#include "testserver/TwoFactorFake.h"

#include "testserver/Connections.h"
#include "testserver/Exchange.h"
#include "testserver/TestCertificates.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QSet>
#include <QUrl>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

namespace {

QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Wraps the answer as {"stat":"OK","response":...}. It takes any JSON value, as "enroll_status"
// answers a bare string and not an object.
TwoFactorFake::Reply ok(const QJsonValue& response)
{
    return {200, "application/json", json({{"stat", "OK"}, {"response", response}})};
}

// The status goes into the HTTP reply and the code into the body; "message_detail" is left out
// when there is no detail.
TwoFactorFake::Reply fail(int status, int code, const QString& message, const QString& detail = QString())
{
    QJsonObject object{{"stat", "FAIL"}, {"code", code}, {"message", message}};
    if (!detail.isEmpty())
        object.insert("message_detail", detail);
    return {status, "application/json", json(object)};
}

// A missing parameter and one sent empty both give an empty string, so callers treat the two
// alike.
QString first(const QMap<QString, QStringList>& params, const QString& key)
{
    const QStringList values = params.value(key);
    return values.isEmpty() ? QString() : values.first();
}

// The service's own encoding: everything but the unreserved characters, as upper-case hex of UTF-8.
QString serviceEncode(const QString& text)
{
    // Works on UTF-8 bytes, not characters: "é" is C3 A9 and becomes "%C3%A9", and a space becomes
    // "%20", not "+".
    QString encoded;
    for (const char byte : text.toUtf8()) {
        // A plain char may be signed; without the cast, byte C3 would be negative and print as the
        // wrong hex number.
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~')
            encoded += QChar(c);
        else
            encoded += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0')).toUpper();
    }
    return encoded;
}

// A 1x1 PNG, the logo.
const QByteArray logoPng = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");

} // namespace

// The mutex guards the fixtures, the counters, the passed sessions and the recorded requests. The
// server, its thread and its port are not under it; they belong to start(), stop() and host().
class TwoFactorFake::Private
{
public:
    mutable std::mutex mutex;
    // Hanging requests sleep on this until stop() sets "stopping" and notifies.
    std::condition_variable wake;
    QString ikey = QStringLiteral("DIWJ8X6AEYOR5OMC6TQ1");
    QString skey = QStringLiteral("Zh5eGmUq9zpfQnyUIu5OL9iWoMMv5ZNmk3zLJ4Ep");
    QHash<QString, User> users;
    QHash<QString, Outcome> outcomes; // "user\nfactor"
    QHash<QString, QString> passcodes;
    // Requests still to be refused; the listener and the relay draw on the same count.
    int rateLimited = 0;
    int hanging = 0;
    bool stopping = false;
    QString twoFactorSession = QStringLiteral("duo-session");
    QString exchangedSession = QStringLiteral("test-token");
    // Sessions whose relayed call ended in "allow": filled by serve(), read by exchange() and
    // never emptied.
    QSet<QString> passedSessions;
    // When set, exchange() sends this whatever the session has passed.
    std::optional<QJsonObject> exchangeReply;
    QString publicAddress = QStringLiteral("203.0.113.7");
    QList<Request> requests;

    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    int port = 0;

    Reply answer(const QString& call, const QMap<QString, QStringList>& params, bool* passed);
    Reply serve(Request request);
    // Takes the mutex itself, so a caller that still holds it would deadlock.
    void record(const Request& request)
    {
        std::lock_guard lock(mutex);
        requests.append(request);
    }
};

// Expects the call name in lower case without its prefix. It writes to "passed" only for "preauth"
// and "auth", so the caller must set it to false first. The mutex is held throughout, so nothing
// in here may call a method that locks.
TwoFactorFake::Reply TwoFactorFake::Private::answer(const QString& call, const QMap<QString, QStringList>& params,
                                                    bool* passed)
{
    std::lock_guard lock(mutex);
    const QString username = first(params, "username");
    if (call == QLatin1String("ping") || call == QLatin1String("check"))
        return ok(QJsonObject{{"time", double(QDateTime::currentSecsSinceEpoch())}});
    if (call == QLatin1String("logo"))
        return {200, "image/png", logoPng};
    if (call == QLatin1String("preauth")) {
        if (username.isEmpty())
            return fail(400, 40002, "Invalid request parameters", "username");
        // A user the test has not set is no error: the reply is a normal one with the result
        // "enroll".
        const User user = users.value(username, User{QStringLiteral("enroll"),
                                                     QStringLiteral("Enroll an authentication device to proceed"),
                                                     {}, {}});
        QJsonObject response{{"result", user.result}, {"status_msg", user.statusMsg}};
        // Devices are sent only with "auth"; a user set to "deny" with two devices gets a reply
        // without a list.
        if (user.result == QLatin1String("auth")) {
            QJsonArray devices;
            for (const Device& device : user.devices) {
                QJsonObject entry{{"device", device.device},
                                  {"name", device.name},
                                  {"number", device.number},
                                  {"type", device.type},
                                  {"capabilities", QJsonArray::fromStringList(device.capabilities)}};
                if (!device.displayName.isEmpty())
                    entry.insert("display_name", device.displayName);
                devices.append(entry);
            }
            response.insert("devices", devices);
        }
        // The portal address depends only on being set, not on the result.
        if (!user.enrollPortalUrl.isEmpty())
            response.insert("enrollPortalUrl", user.enrollPortalUrl);
        *passed = user.result == QLatin1String("allow");
        return ok(response);
    }
    if (call == QLatin1String("auth")) {
        const QString factor = first(params, "factor");
        // "async" only has to be present; its value is not read, and the outcome comes in this
        // same reply.
        if (username.isEmpty() || factor.isEmpty() || !params.contains("async"))
            return fail(400, 40002, "Invalid request parameters", username.isEmpty() ? "username" : "factor");
        // A new Outcome means "allow", so the correct passcode passes below without another
        // assignment.
        Outcome outcome;
        if (factor == QLatin1String("passcode")) {
            // Without a passcode set for the user the attempt is denied, even if the request's
            // passcode is empty too.
            const QString expected = passcodes.value(username);
            if (expected.isEmpty() || first(params, "passcode") != expected)
                outcome = Outcome{"deny", "deny", "Incorrect passcode. Please try again."};
        } else if (factor == QLatin1String("sms")) {
            // Sending codes signs nobody in, so the default result is "deny" with the status
            // "sent", and the session does not pass.
            outcome = outcomes.value(username + '\n' + factor, Outcome{"deny", "sent", "New SMS passcodes sent."});
        } else if (factor == QLatin1String("push") || factor == QLatin1String("phone")) {
            // A device must be named, but it is not compared with the user's list.
            if (first(params, "device").isEmpty())
                return fail(400, 40002, "Invalid request parameters", "device");
            // For user "ann" and "push" the key is "ann\npush"; if it is not set, value() returns
            // a default Outcome, which allows.
            outcome = outcomes.value(username + '\n' + factor);
        } else {
            return fail(400, 40002, "Invalid request parameters", "factor");
        }
        *passed = outcome.result == QLatin1String("allow");
        return ok(QJsonObject{{"result", outcome.result}, {"status", outcome.status}, {"status_msg", outcome.statusMsg}});
    }
    // A fixed answer that adds no user: a later "preauth" for the same name still goes by
    // setUser().
    if (call == QLatin1String("enroll"))
        return ok(QJsonObject{{"activation_code", "duo://enrol-code"},
                              {"activation_barcode", "https://api.example.invalid/frame/qr"},
                              {"user_id", "DU0000000000000000000"},
                              {"username", username.isEmpty() ? QStringLiteral("generated-user") : username},
                              {"expiration", 1700000000}});
    if (call == QLatin1String("enroll_status"))
        return ok(QStringLiteral("waiting"));
    // Polling is answered with "allow" but leaves "passed" false, so it does not open the exchange
    // for a session.
    if (call == QLatin1String("auth_status"))
        return ok(QJsonObject{{"result", "allow"}, {"status", "allow"}, {"status_msg", "Success. Logging you in..."}});
    // An empty call name, which serve() passes for a path outside its prefix, ends here too.
    return fail(404, 40401, "Resource not found");
}

// Rate limits and hangs come first, as the service's front does; then the signature or the relay's session.
TwoFactorFake::Reply TwoFactorFake::Private::serve(Request request)
{
    {
        std::unique_lock lock(mutex);
        // Hangs go before rate limits: with one of each set, the first request hangs and the
        // second gets 429.
        if (hanging > 0) {
            // Counted down before the wait, which releases the mutex, so other requests go on and
            // do not hang in its place.
            --hanging;
            // The condition covers spurious wake-ups, and a request that comes after stop() does
            // not sleep at all.
            wake.wait(lock, [this] { return stopping; });
            // Status 0 means no answer: the listener's handler then drops the connection. Such a
            // request is not recorded.
            return {0, {}, {}};
        }
        if (rateLimited > 0) {
            --rateLimited;
            // record() locks the mutex again, so it has to be free by now.
            lock.unlock();
            request.status = 429;
            record(request);
            return fail(429, 42901, "Too Many Requests");
        }
    }
    // Each side has its own prefix, matched without regard to case: "/auth/v2/Preauth" on the
    // listener gives "preauth". Any other path leaves the name empty.
    const QString prefix = request.routed ? QStringLiteral("/api/v1/duo/") : QStringLiteral("/auth/v2/");
    QString call = request.path.startsWith(prefix, Qt::CaseInsensitive) ? request.path.mid(prefix.size()).toLower()
                                                                        : QString();
    // The relay also takes this one path in the service's own form, which its prefix does not
    // match.
    if (request.routed && request.path.compare(QLatin1String("/auth/v2/auth_status"), Qt::CaseInsensitive) == 0)
        call = QStringLiteral("auth_status");

    Reply reply;
    // The signature is checked before the call name, so an unknown call with a wrong signature
    // gets 401, not 404.
    if (!request.routed && !request.signatureValid) {
        reply = fail(401, 40101, "Invalid signature in request credentials");
    } else {
        bool passed = false;
        reply = answer(call, request.params, &passed);
        const QString session = first(request.params, "sessionId");
        // Only relayed calls count towards the exchange, and an "allow" from "preauth" is enough.
        // answer() has released the mutex, so it is taken again here.
        if (request.routed && passed && !session.isEmpty()) {
            std::lock_guard lock(mutex);
            passedSessions.insert(session);
        }
    }
    // Set before recording, so that requests() shows the status that was sent.
    request.status = reply.status;
    record(request);
    return reply;
}

TwoFactorFake::TwoFactorFake() : d(std::make_unique<Private>()) {}

TwoFactorFake::~TwoFactorFake()
{
    // The listener thread uses Private and must be joined before that is destroyed; destroying a
    // joinable std::thread ends the program.
    stop();
}

bool TwoFactorFake::start()
{
    const TestCertificates& certificates = TestCertificates::shared();
    // A second call while the server exists changes nothing and returns true; invalid certificates
    // return false.
    if (d->server || !certificates.isValid())
        return bool(d->server);
    {
        std::lock_guard lock(d->mutex);
        // stop() leaves the flag set; without this reset, hangs would end at once after a restart.
        d->stopping = false;
    }
    auto server = std::make_unique<httplib::SSLServer>(certificates.serverCertificate(), certificates.serverKey());
    if (!server->is_valid())
        return false;
    server->set_read_timeout(60);
    server->set_write_timeout(60);
    // The handler keeps this pointer, which stays valid because stop() joins the listener before
    // Private goes away.
    Private* p = d.get();
    // Runs on the server's worker threads, several at a time, so it reaches shared state only
    // under the mutex or through serve().
    const auto handle = [p](const httplib::Request& req, httplib::Response& res) {
        Request request;
        request.method = QString::fromStdString(req.method);
        request.path = QString::fromStdString(req.path);
        for (const auto& [name, value] : req.headers)
            request.headers.insert(QString::fromStdString(name).toLower(), QString::fromStdString(value));
        const QByteArray query = QUrl(QString::fromStdString(req.target)).query(QUrl::FullyEncoded).toUtf8();
        // The query and a form body both count, as a method other than GET may carry either.
        request.params = parseForm(query);
        const QMap<QString, QStringList> form = parseForm(QByteArray::fromStdString(req.body));
        // Values are added, not replaced: "a=1" in the query and "a=2" in the body give both, and
        // both enter the signature.
        for (auto it = form.cbegin(); it != form.cend(); ++it)
            request.params[it.key()] += it.value();

        QString ikey;
        QString skey;
        {
            // Both keys are copied under one lock, so a setKeys() in between cannot mix an old key
            // with a new one.
            std::lock_guard lock(p->mutex);
            ikey = p->ikey;
            skey = p->skey;
        }
        const QString canonical = canonicalRequest(request.headers.value("date"), request.method,
                                                   request.headers.value("host"), request.path, request.params);
        // HMAC-SHA1 over the canonical text, as lower-case hex; it then serves as the password of
        // a Basic header with the ikey as user name.
        const QByteArray signature =
            QMessageAuthenticationCode::hash(canonical.toUtf8(), skey.toUtf8(), QCryptographicHash::Sha1).toHex();
        const QByteArray expected = "Basic " + (ikey.toUtf8() + ':' + signature).toBase64();
        // A request without a date is never valid. The result is only noted here; serve() turns it
        // into the 401.
        request.signatureValid =
            !request.headers.value("date").isEmpty() && request.headers.value("authorization").toUtf8() == expected;

        const Reply reply = p->serve(request);
        if (reply.status == 0) {
            // The connection is named by its two ports and no response is filled in.
            shutdownConnection(req.local_port, req.remote_port);
            return;
        }
        res.status = reply.status;
        res.set_content(reply.body.toStdString(), reply.contentType.toStdString());
    };
    // Every GET and POST path lands in one handler; unknown paths get their 404 from answer().
    server->Get(".*", handle);
    server->Post(".*", handle);
    // Binding comes before the thread starts, so the port is known and stored when start()
    // returns.
    const int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return false;
    d->port = port;
    // Ownership moves to Private, while the thread keeps the bare pointer; stop() therefore joins
    // before it deletes the server.
    httplib::SSLServer* raw = server.get();
    d->server = std::move(server);
    d->listener = std::thread([raw] { raw->listen_after_bind(); });
    // Waits for the thread to begin serving, in 5000 steps of 1 ms, so about five seconds at least
    // before giving up.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return raw->is_running();
}

void TwoFactorFake::stop()
{
    {
        std::lock_guard lock(d->mutex);
        // Set under the mutex, so a request cannot check the flag, miss the notification and then
        // sleep for good.
        d->stopping = true;
    }
    // Comes before the test for a server, as relayed calls can hang without a listener, and before
    // the join, which would otherwise wait for hanging handlers.
    d->wake.notify_all();
    if (!d->server)
        return;
    d->server->stop();
    // Open connections are shut down before the join, as a worker may be blocked reading one for
    // up to the 60-second time-out.
    shutdownConnections(d->port);
    if (d->listener.joinable())
        d->listener.join();
    // Only now has the thread let go of the server. host() is empty from here on, and start() may
    // be called again.
    d->server.reset();
}

QString TwoFactorFake::host() const
{
    return d->server ? QStringLiteral("127.0.0.1:%1").arg(d->port) : QString();
}

QString TwoFactorFake::ikey() const
{
    std::lock_guard lock(d->mutex);
    return d->ikey;
}

QString TwoFactorFake::skey() const
{
    std::lock_guard lock(d->mutex);
    return d->skey;
}

// Both keys change under one lock; requests checked from then on need the new pair.
void TwoFactorFake::setKeys(const QString& ikey, const QString& skey)
{
    std::lock_guard lock(d->mutex);
    d->ikey = ikey;
    d->skey = skey;
}

// Replaces the whole entry of that user, devices included.
void TwoFactorFake::setUser(const QString& username, const User& user)
{
    std::lock_guard lock(d->mutex);
    d->users.insert(username, user);
}

// An outcome for "passcode" has no effect, as answer() decides that factor by setPasscode() alone.
void TwoFactorFake::setOutcome(const QString& username, const QString& factor, const Outcome& outcome)
{
    std::lock_guard lock(d->mutex);
    d->outcomes.insert(username + '\n' + factor, outcome);
}

// An empty passcode works like none: every attempt is denied.
void TwoFactorFake::setPasscode(const QString& username, const QString& passcode)
{
    std::lock_guard lock(d->mutex);
    d->passcodes.insert(username, passcode);
}

// Sets the count and does not add to it; 0 ends the limit.
void TwoFactorFake::setRateLimited(int times)
{
    std::lock_guard lock(d->mutex);
    d->rateLimited = times;
}

// Also replaces the count, but requests that already hang stay so until stop().
void TwoFactorFake::setHanging(int times)
{
    std::lock_guard lock(d->mutex);
    d->hanging = times;
}

// Sessions already marked as passed stay marked.
void TwoFactorFake::setRoutedSessions(const QString& twoFactorSession, const QString& exchangedSession)
{
    std::lock_guard lock(d->mutex);
    d->twoFactorSession = twoFactorSession;
    d->exchangedSession = exchangedSession;
}

QString TwoFactorFake::twoFactorSession() const
{
    std::lock_guard lock(d->mutex);
    return d->twoFactorSession;
}

QString TwoFactorFake::exchangedSession() const
{
    std::lock_guard lock(d->mutex);
    return d->exchangedSession;
}

void TwoFactorFake::setExchangeReply(const QJsonObject& reply)
{
    std::lock_guard lock(d->mutex);
    if (reply.isEmpty())
        d->exchangeReply.reset();
    else
        d->exchangeReply = reply;
}

void TwoFactorFake::setPublicAddress(const QString& address)
{
    std::lock_guard lock(d->mutex);
    d->publicAddress = address;
}

QString TwoFactorFake::publicAddress() const
{
    std::lock_guard lock(d->mutex);
    return d->publicAddress;
}

// Returns a copy, so the list does not change while the caller reads it.
QList<TwoFactorFake::Request> TwoFactorFake::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

void TwoFactorFake::clearRequests()
{
    std::lock_guard lock(d->mutex);
    d->requests.clear();
}

// Only "preauth" and "auth" need a known session, either the one from before the exchange or the
// one after it. A refused call is recorded with status 500 but never reaches serve(), so it uses
// up no hang or rate limit.
TwoFactorFake::Reply TwoFactorFake::relay(const QString& method, const QString& path,
                                          const QMap<QString, QStringList>& params,
                                          const QMap<QString, QString>& headers)
{
    Request request;
    request.routed = true;
    request.method = method;
    request.path = path;
    request.params = params;
    request.headers = headers;
    // The last path segment names the call: "/api/v1/duo/Auth" gives "auth".
    const QString call = path.section(QLatin1Char('/'), -1).toLower();
    if (call == QLatin1String("preauth") || call == QLatin1String("auth")) {
        const QString session = first(params, "sessionId");
        // The getters lock one after the other, so the mutex must not be held here.
        if (session != twoFactorSession() && session != exchangedSession()) {
            request.status = 500;
            d->record(request);
            return {500, "application/json", json({{"Message", "An error has occurred."},
                                                   {"ExceptionMessage", "Session is expired!"},
                                                   {"ExceptionType", "System.Exception"}})};
        }
    }
    return d->serve(request);
}

TwoFactorFake::Reply TwoFactorFake::exchange(const QString& twoFactorSession)
{
    std::lock_guard lock(d->mutex);
    // A set reply wins over the check below, so even a session that has not passed gets it.
    if (d->exchangeReply)
        return {200, "application/json", json(*d->exchangeReply)};
    if (!d->passedSessions.contains(twoFactorSession))
        return {500, "application/json", json({{"Message", "An error has occurred."},
                                               {"ExceptionMessage", "Two-factor authentication has not completed."},
                                               {"ExceptionType", "System.Exception"}})};
    // Reads the member directly: the getter of the same name would lock the mutex a second time.
    // The hash is SHA-256 over the UTF-8 text, in lower-case hex.
    return {200, "application/json",
            json({{"SessionId", d->exchangedSession},
                  {"SessionIdHash", QString::fromLatin1(QCryptographicHash::hash(d->exchangedSession.toUtf8(),
                                                                                 QCryptographicHash::Sha256)
                                                            .toHex())}})};
}

// Joins date, method, host, path and parameters with line feeds, the method in upper case and the
// host in lower case. Without parameters the last line is empty but its line feed stays.
QString TwoFactorFake::canonicalRequest(const QString& date, const QString& method, const QString& host,
                                        const QString& path, const QMap<QString, QStringList>& params)
{
    // The service sorts by encoded key, then encoded value: "%7B" comes before "b" though "{" comes after it.
    QList<std::pair<QString, QString>> encoded;
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        for (const QString& value : it.value())
            encoded.append({serviceEncode(it.key()), serviceEncode(value)});
    // Pairs compare by key, then value, so "a=2" and "a=1" end up as "a=1&a=2" whatever order they
    // came in.
    std::sort(encoded.begin(), encoded.end());
    QStringList pairs;
    for (const auto& [key, value] : encoded)
        pairs.append(key + QLatin1Char('=') + value);
    return QStringList{date, method.toUpper(), host.toLower(), path, pairs.join(QLatin1Char('&'))}.join(
        QLatin1Char('\n'));
}

// A repeated name keeps all its values in the order sent; the signature needs each of them.
QMap<QString, QStringList> TwoFactorFake::parseForm(const QByteArray& text)
{
    QMap<QString, QStringList> params;
    for (const auto& [name, value] : formFields(text))
        params[name].append(value);
    return params;
}
