/*
 * Runs an HTTP or HTTPS listener on the loopback address and sends the requests it accepts through
 * one dispatcher, on worker threads. The dispatcher records the request, looks up its route, lets
 * a matching fault delay, replace or drop the reply, runs the endpoint after a session check,
 * gives faults a second chance, and completes the record. Public methods run on the caller's
 * threads: they change the shared state that endpoints read, or the fault and record lists, which
 * have a mutex of their own. Waiting requests are woken through a generation counter and the
 * stopping flag, so stop() must raise that flag before it joins the listener thread.
 */
#include "testserver/TestServer.h"

#include "testserver/BlockUploads.h"
#include "testserver/CloudFakes.h"
#include "testserver/Connections.h"
#include "testserver/Endpoints.h"
#include "testserver/Exchange.h"
#include "testserver/Router.h"
#include "testserver/ServerState.h"
#include "testserver/TestCertificates.h"
#include "testserver/TwoFactorFake.h"

#include <QJsonArray>

#include <httplib.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

bool endpointMatches(const QString& pattern, const QString& path)
{
    if (pattern.isEmpty())
        return true;
    if (pattern.endsWith(QLatin1Char('*')))
        return path.startsWith(pattern.chopped(1), Qt::CaseInsensitive);
    return path.compare(pattern, Qt::CaseInsensitive) == 0;
}

// Tells whether a path key has to be made in the listing form. Both addFault() and
// subjectFromParams() ask this, because a fault's key and a request's key are compared for plain
// equality.
bool isListing(const QString& endpoint)
{
    return endpoint.contains(QLatin1String("/GetChildren"), Qt::CaseInsensitive);
}

// The path a request is about, from the parameters that name one.
QString subjectFromParams(const Exchange& ex)
{
    // The order decides when a request carries several of these: the first one present wins, even
    // if its value is empty. A request with both "sourcePath" and "folderPath" is therefore
    // matched by its source.
    for (const char* name : {"path", "sourcePath", "filePath", "folderPath"}) {
        if (ex.hasParam(QLatin1String(name)))
            return ServerRoot::keyOf(ex.param(QLatin1String(name)), isListing(ex.path()));
    }
    return QString();
}

}  // namespace

// Holds all that outlives a single request: the fakes, the route table, the listener and the fault
// and request lists. Handlers keep a bare pointer to it, so it must not go away before the
// listener thread is joined.
class TestServer::Private
{
public:
    explicit Private(const Options& options)
        : options(options)
        , state(options)
        , uploads(state)
        , cloud(state)
    {
        registerFileEndpoints(router, state);
        registerLockEndpoints(router, state);
        registerBlockEndpoints(router, state, uploads);
        registerRoutedEndpoints(router, state, cloud);
        registerCloudEndpoints(router, cloud);
        registerTwoFactorEndpoints(router, state, twoFactor);
        // Login and the fake service must agree on one token, so the fake's own session is stored
        // as the login's. setTwoFactorLoginToken() overwrites the same value later.
        if (options.twoFactorHost)
            state.signIn.setValue(QStringLiteral("twoFactorSession"), twoFactor.twoFactorSession());
        registerSignInEndpoints(router, state);
        registerWebPages(router, state);
        registerWebSignInPages(router, state);
        for (const auto& [name, password] : options.users)
            state.signIn.addUser(name, password);
    }

    // One added fault with its running counters. The counters are changed only by takeFault(),
    // under the mutex, so parallel requests cannot both use up the last permitted hit.
    struct FaultEntry {
        int id = 0;
        Fault fault;
        // The fault's path turned into a key once, when the fault is added, so that matching is a
        // string comparison.
        QString pathKey;
        int seen = 0;  // matching requests let through by afterFirst
        int hits = 0;
    };

    /// *generation: the hangs' generation when it was taken (a release after it lets a `hold` go).
    std::optional<Fault> takeFault(const Exchange& ex, bool afterHandling, quint64* generation);
    void applyFault(Exchange& ex, const Fault& fault, quint64 generation);
    void dispatch(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader);
    void checkSessionAndHandle(Exchange& ex, const Route& route);
    int record(const Exchange& ex);
    void finishRecord(int index, const Exchange& ex, int status);

    const Options options;
    // Declared before the uploads and the cloud fakes, which are constructed from it; members are
    // initialised in declaration order, whatever the initialiser list says.
    ServerState state;
    BlockUploads uploads;
    CloudFakes cloud;
    TwoFactorFake twoFactor;
    Router router;

    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    std::atomic<int> port{0};

    mutable std::mutex mutex;  // faults and records
    QList<FaultEntry> faults;
    int nextFaultId = 1;
    // Raised by one at each releaseHangs(). A waiter remembers the value it saw and goes on when
    // the number differs, so a release that comes just before the wait begins is not lost.
    std::atomic<quint64> hangGeneration{0};
    QList<RecordedRequest> records;
};

// Picks the first fault, in the order they were added, that fits the request and still has hits
// left, and counts the hit. It returns a copy, so the fault can be removed while a request is
// still applying it. An entry that is exhausted or still letting requests through does not end the
// search; a later entry may apply.
std::optional<TestServer::Fault> TestServer::Private::takeFault(const Exchange& ex, bool afterHandling, quint64* generation)
{
    // Stays false when the parameter is missing or not a number, so a fault bound to an offset
    // cannot match such a request by way of the 0 that the conversion then returns.
    bool hasStart = false;
    const qint64 start = ex.param(QStringLiteral("startIndex")).toLongLong(&hasStart);
    std::lock_guard lock(mutex);
    for (FaultEntry& entry : faults) {
        const Fault& fault = entry.fault;
        // Each entry belongs to one phase, before or after the endpoint's work, so the two calls
        // made for one request do not count it twice.
        if (fault.afterHandling != afterHandling || !endpointMatches(fault.endpoint, ex.path()))
            continue;
        if (!fault.path.isEmpty() && entry.pathKey != ex.subjectKey)
            continue;
        if (fault.startIndex >= 0 && (!hasStart || start != fault.startIndex))
            continue;
        // Counted only after all the filters above, so unrelated requests do not use it up. With
        // afterFirst 2 and times 1, matching requests one and two raise seen to 2, the third is
        // hit, and the fourth finds hits at 1 and passes.
        if (entry.seen < fault.afterFirst) {
            ++entry.seen;
            continue;
        }
        if (fault.times >= 0 && entry.hits >= fault.times)
            continue;
        ++entry.hits;
        // Under the lock: a release after the fault's removal cannot come before this.
        *generation = hangGeneration.load();
        return fault;
    }
    return std::nullopt;
}

// Carries out a fault's steps in a fixed order: delay, hold, hang, drop, then the replacement
// reply. They combine, so a fault with delayMs 200 and status 503 waits first and answers after.
// With status 0 and no hang or drop nothing is written, and dispatch() carries on with the normal
// reply.
void TestServer::Private::applyFault(Exchange& ex, const Fault& fault, quint64 generation)
{
    if (fault.delayMs > 0 && !state.sleep(fault.delayMs))
        return;  // stopping: the connection goes with the server
    // Compares with the generation read when the fault was taken, so a release that arrived during
    // the delay above already lets the request go on.
    if (fault.hold && !state.waitUntil([&] { return hangGeneration.load() != generation; }))
        return;
    if (fault.hang) {
        // A hang takes its own reading here, after any delay, so only a later release ends it.
        // Release and stop lead to the same end, a closed connection, which is why the result of
        // the wait is not looked at.
        const quint64 hungAt = hangGeneration.load();
        state.waitUntil([&] { return hangGeneration.load() != hungAt; });
        shutdownConnection(ex.request.local_port, ex.request.remote_port);
        return;
    }
    if (fault.dropConnection) {
        shutdownConnection(ex.request.local_port, ex.request.remote_port);
        return;
    }
    if (fault.status != 0)
        ex.replyRaw(fault.status, fault.body, fault.contentType.constData());
}

// Adds the entry before the request is handled, so that requests() also shows those still waiting,
// with status 0. Returns the entry's index for finishRecord(), or -1 when recording is off.
int TestServer::Private::record(const Exchange& ex)
{
    if (!options.recordRequests)
        return -1;
    RecordedRequest entry;
    entry.method = ex.method();
    entry.path = ex.path();
    entry.query = ex.query();
    // Names are lowered because HTTP header names are case-insensitive. If a header is repeated,
    // the map keeps only the last value inserted.
    for (const auto& [name, value] : ex.request.headers)
        entry.headers.insert(QString::fromStdString(name).toLower(), QString::fromStdString(value));
    entry.time = QDateTime::currentDateTimeUtc();
    std::lock_guard lock(mutex);
    records.append(entry);
    return int(records.size() - 1);
}

// Fills in what is known only at the end: the body and the status. An index of -1, from recording
// being off, is turned away by the range check.
void TestServer::Private::finishRecord(int index, const Exchange& ex, int status)
{
    std::lock_guard lock(mutex);
    // clearRequests() may have run meanwhile; the entry is then gone or another one's.
    if (index < 0 || index >= records.size() || records[index].path != ex.path())
        return;
    records[index].bodySize = ex.bodyBytes();
    records[index].body = ex.keptBody();
    records[index].status = status;
}

// Applies the route's session rule and then runs the endpoint. Exceptions derived from
// std::exception become an error reply here, so endpoints may simply throw.
void TestServer::Private::checkSessionAndHandle(Exchange& ex, const Route& route)
{
    if (route.session != SessionRule::None) {
        const bool sent = ex.hasParam(QStringLiteral("sessionId"));
        ex.session = ex.param(QStringLiteral("sessionId"));
        // A Required route checks the session even when the parameter is absent. Under the
        // remaining rule a request without one passes, but one that was sent must be known.
        if ((route.session == SessionRule::Required || sent) && !state.isKnownSession(ex.session)) {
            ex.replySessionExpired();
            return;
        }
    }
    try {
        route.handle(ex);
    } catch (const std::exception& error) {
        ex.replyException(QString::fromUtf8(error.what()));
    }
}

// Takes one request from arrival to its finished record, on a worker thread. The reader is null
// for requests registered without a body.
void TestServer::Private::dispatch(const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader* reader)
{
    Exchange ex(request, response, reader);
    const int index = record(ex);
    const Route* route = router.find(ex.path());
    // A route may name its own subject, for requests whose target is not in a path parameter. This
    // must be set before takeFault(), which compares it with the faults' keys.
    ex.subjectKey = route && route->subject ? route->subject(ex) : subjectFromParams(ex);

    bool answered = false;
    bool dropped = false;
    quint64 generation = 0;
    if (const std::optional<Fault> fault = takeFault(ex, false, &generation)) {
        applyFault(ex, *fault, generation);
        dropped = fault->hang || fault->dropConnection || state.stopping();
        // A fault that only delayed or held the request leaves this false, so the endpoint still
        // runs and gives its normal answer.
        answered = dropped || fault->status != 0;
    }
    if (!answered) {
        if (route) {
            checkSessionAndHandle(ex, *route);
        } else {
            ex.replyRaw(404,
                        exceptionBody(QStringLiteral("No HTTP resource was found that matches the request URI '%1'.")
                                          .arg(ex.path())),
                        "application/json; charset=utf-8");
        }
    }
    // Comes after the endpoint and before the record is finished. On a kept-alive connection, body
    // bytes left unread would be taken for the start of the next request.
    if (!dropped)
        ex.drainBody();
    if (!dropped) {
        // The endpoint's work is done by now, so a fault here changes only what the client sees: a
        // write can succeed while its reply is lost or replaced by an error.
        if (const std::optional<Fault> fault = takeFault(ex, true, &generation)) {
            applyFault(ex, *fault, generation);
            dropped = fault->hang || fault->dropConnection || state.stopping();
        }
    }
    finishRecord(index, ex, dropped ? 0 : response.status);
}

TestServer::TestServer()
    : TestServer(Options())
{
}

TestServer::TestServer(const Options& options)
    : d(std::make_unique<Private>(options))
{
}

// Must stop first: destroying a std::thread that is still joinable ends the program.
TestServer::~TestServer()
{
    stop();
}

// Builds and binds the server before handing it over to the private object, so a failure up to
// that point leaves no server behind and baseUrl() stays empty. Calling it while running changes
// nothing and returns true.
bool TestServer::start()
{
    if (isRunning())
        return true;
    if (!d->state.root.isValid() || !d->state.staging.isValid())
        return false;
    // Clears what an earlier stop() set; otherwise the waits of a restarted server would end at
    // once.
    d->state.setStopping(false);
    std::unique_ptr<httplib::Server> server;
    if (d->options.https) {
        const TestCertificates& certificates = TestCertificates::shared();
        if (!certificates.isValid())
            return false;
        server = std::make_unique<httplib::SSLServer>(certificates.serverCertificate(), certificates.serverKey());
    } else {
        server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid())
        return false;
    if (d->options.twoFactorHost && !d->twoFactor.start())
        return false;
    // At least four workers, whatever the options say, since a held or hanging request occupies
    // its thread for the whole wait.
    const size_t threads = size_t(std::max(4, d->options.threads));
    // The server calls this when it begins to listen and owns the pool it gets.
    server->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server->set_read_timeout(60);
    server->set_write_timeout(60);
    server->set_keep_alive_max_count(10000);
    server->set_keep_alive_timeout(d->options.keepAliveSeconds);
    server->set_tcp_nodelay(true);
    Private* p = d.get();
    // Bodies are passed on as a reader, not as a buffered string, so an endpoint decides itself
    // how to take in a large upload.
    const auto withoutBody = [p](const httplib::Request& req, httplib::Response& res) { p->dispatch(req, res, nullptr); };
    const auto withBody = [p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        p->dispatch(req, res, &reader);
    };
    // The pattern matches every path; choosing the endpoint is left to the router in dispatch(),
    // which also answers unknown paths.
    server->Get(".*", withoutBody);
    server->Post(".*", withBody);
    server->Put(".*", withBody);
    server->Patch(".*", withBody);
    server->Delete(".*", withBody);

    int port = d->options.port;
    // Port 0 lets the system choose a free one. Both ways of binding report failure as a port that
    // is not positive, which the check below catches.
    if (port == 0)
        port = server->bind_to_any_port("127.0.0.1");
    else if (!server->bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0)
        return false;
    // Port and base address are set before the listener thread starts, so the first request
    // already finds them.
    d->port = port;
    d->state.setBaseUrl(QStringLiteral("%1://127.0.0.1:%2").arg(d->options.https ? "https" : "http").arg(port));
    httplib::Server* raw = server.get();
    d->server = std::move(server);
    d->listener = std::thread([raw] { raw->listen_after_bind(); });
    // Listening begins on the other thread, so this waits for it, for 5000 steps of at least 1 ms,
    // about five seconds or more. Without the wait, isRunning() could still be false right after a
    // successful start.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return raw->is_running();
}

// Ends in a set order: wake the waiting requests, stop accepting, cut the open connections, join,
// and only then destroy the server the listener thread uses. Joining earlier could wait on a
// request that nothing would wake.
void TestServer::stop()
{
    // Comes before the early return because start() can fail after the two-factor service is up,
    // and then there is no server here to stop.
    d->twoFactor.stop();
    if (!d->server)
        return;
    d->state.setStopping(true);
    d->server->stop();
    // Idle keep-alive connections would otherwise hold their worker threads for seconds.
    shutdownConnections(d->port);
    if (d->listener.joinable())
        d->listener.join();
    d->server.reset();
}

bool TestServer::isRunning() const
{
    return d->server && d->server->is_running();
}

QUrl TestServer::baseUrl() const
{
    return d->server ? QUrl(d->state.baseUrl()) : QUrl();
}

// The stored number survives stop(), so the server pointer decides whether it still counts.
quint16 TestServer::port() const
{
    return d->server ? quint16(d->port.load()) : 0;
}

const TestServer::Options& TestServer::options() const
{
    return d->options;
}

void TestServer::setServerVersion(const QString& version)
{
    d->state.setVersion(version);
}

QString TestServer::serverVersion() const
{
    return d->state.version();
}

QString TestServer::localPath(const QString& serverPath) const
{
    const ServerRoot::Item item = d->state.root.resolve(serverPath, true);
    return item.valid ? item.local : QString();
}

void TestServer::setFixture(const QString& serverPath, const QString& key, const QJsonValue& value)
{
    d->state.fixtures.set(ServerRoot::keyOf(serverPath), key, value);
}

QJsonValue TestServer::fixture(const QString& serverPath, const QString& key) const
{
    return d->state.fixtures.value(ServerRoot::keyOf(serverPath), key);
}

void TestServer::clearFixtures()
{
    d->state.fixtures.clear();
}

void TestServer::setUploadLink(const QString& serverPathPrefix, const QString& url)
{
    d->state.setUploadLink(ServerRoot::keyOf(serverPathPrefix), url);
}

void TestServer::setSettingsMapper(const QJsonObject& settings)
{
    d->state.setSettingsMapper(settings);
}

// Ids start at 1 and are not reused, so an old id cannot reach a newer fault. The counters start
// at zero even if an equal fault was added before.
int TestServer::addFault(const Fault& fault)
{
    std::lock_guard lock(d->mutex);
    Private::FaultEntry entry;
    entry.id = d->nextFaultId++;
    entry.fault = fault;
    // Uses the same listing test as requests do, applied to the fault's endpoint, so both keys
    // take the same form.
    entry.pathKey = ServerRoot::keyOf(fault.path, isListing(fault.endpoint));
    d->faults.append(entry);
    return entry.id;
}

// An unknown id is ignored. A request that has already taken the fault keeps its copy and still
// carries it out.
void TestServer::removeFault(int id)
{
    std::lock_guard lock(d->mutex);
    d->faults.removeIf([id](const Private::FaultEntry& entry) { return entry.id == id; });
}

void TestServer::clearFaults()
{
    std::lock_guard lock(d->mutex);
    d->faults.clear();
}

// Returns 0 for a removed fault as well, so read the count before removing it.
int TestServer::faultHits(int id) const
{
    std::lock_guard lock(d->mutex);
    for (const Private::FaultEntry& entry : d->faults) {
        if (entry.id == id)
            return entry.hits;
    }
    return 0;
}

void TestServer::releaseHangs()
{
    // The counter must change before the wake-up, or the woken requests would see the old value
    // and go back to waiting.
    ++d->hangGeneration;
    d->state.wakeAll();
}

QList<TestServer::RecordedRequest> TestServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->records;
}

QList<TestServer::RecordedRequest> TestServer::requests(const QString& endpoint) const
{
    QList<RecordedRequest> matching;
    // Filters a copy taken by the other overload, which locks for itself. Holding the mutex here
    // as well would deadlock, since it is not recursive.
    for (const RecordedRequest& entry : requests()) {
        if (entry.path.compare(endpoint, Qt::CaseInsensitive) == 0)
            matching.append(entry);
    }
    return matching;
}

void TestServer::clearRequests()
{
    std::lock_guard lock(d->mutex);
    d->records.clear();
}

// Joins two separate sources: the locks sessions have taken and the IsLocked fixture. A file can
// thus be fixtureLocked with no holders at all.
TestServer::LockState TestServer::lockState(const QString& serverPath) const
{
    const QString key = ServerRoot::keyOf(serverPath);
    LockState result;
    for (const LockTable::Lock& lock : d->state.locks.locks(key)) {
        result.holders.append(lock.session);
        if (lock.coEdit)
            result.coEditHolders.append(lock.session);
    }
    result.fixtureLocked = d->state.fixtures.flag(key, QStringLiteral("IsLocked"));
    return result;
}

void TestServer::lockAs(const QString& serverPath, const QString& sessionToken, bool coEdit)
{
    d->state.locks.lock(ServerRoot::keyOf(serverPath), sessionToken, coEdit, QStringLiteral("MapperClient"));
}

void TestServer::clearLocks()
{
    d->state.locks.clear();
}

QStringList TestServer::logEntries() const
{
    return d->state.logEntries();
}

QStringList TestServer::oneTimePasswords() const
{
    return d->state.oneTimePasswords();
}

TwoFactorFake& TestServer::twoFactor()
{
    return d->twoFactor;
}

void TestServer::setTwoFactorLoginToken(const QString& token)
{
    d->state.signIn.setValue(QStringLiteral("twoFactorSession"), token);
}

// Needs no running server: the first call creates the run's certificates, and an HTTPS server
// started later uses the same ones.
QByteArray TestServer::caCertificatePem()
{
    return TestCertificates::shared().caPem();
}

QByteArray TestServer::sessionExpiredBody()
{
    return exceptionBody(QStringLiteral("Session is expired!"));
}

void TestServer::addUser(const QString& name, const QString& password)
{
    d->state.signIn.addUser(name, password);
}

void TestServer::setLoginScenario(LoginScenario scenario)
{
    d->state.signIn.setLoginScenario(scenario);
}

void TestServer::setServerConfigField(const QString& key, const QJsonValue& value)
{
    d->state.signIn.setConfigField(key, value);
}

void TestServer::setRequiresEmailAsUsername(const QString& body)
{
    d->state.signIn.setValue(QStringLiteral("RequiresEmailAsUsername"), body);
}

void TestServer::setServerValid(const QString& body)
{
    d->state.signIn.setValue(QStringLiteral("IsServerValid"), body);
}

void TestServer::setSupportedAuths(const QJsonObject& auths)
{
    d->state.signIn.setValue(QStringLiteral("SupportedAuths"), auths);
}

void TestServer::setTwoFactorAuthSettings(const QJsonObject& settings)
{
    d->state.signIn.setValue(QStringLiteral("TwoFactorAuthSettings"), settings);
}

void TestServer::setViewerSupportedFileTypes(const QString& types)
{
    d->state.signIn.setValue(QStringLiteral("ViewerSupportedFileTypes"), types);
}

// Stored as a JSON array, unlike the viewer's types, which are kept as one text.
void TestServer::setBlockedFileTypes(const QStringList& types)
{
    d->state.signIn.setValue(QStringLiteral("BlockedFileTypes"), QJsonArray::fromStringList(types));
}

void TestServer::setAllowedFileTypes(const QStringList& types)
{
    d->state.signIn.setValue(QStringLiteral("AllowedFileTypes"), QJsonArray::fromStringList(types));
}

void TestServer::setServerConfig2SessionExpired(bool expired)
{
    d->state.signIn.setValue(QStringLiteral("Config2SessionExpired"), expired);
}

void TestServer::setCustomLogo(const QByteArray& png)
{
    d->state.signIn.setLogo(png);
}

void TestServer::setCustomLogoLinked(bool linked)
{
    d->state.signIn.setLogoLinked(linked);
}

void TestServer::setWebSignInOutcome(const QString& target)
{
    d->state.signIn.setValue(QStringLiteral("WebOutcome"), target);
}

void TestServer::setServerVersionBare(bool bare)
{
    d->state.signIn.setValue(QStringLiteral("ServerVersionBare"), bare);
}

void TestServer::setWebSignInFallback(bool fallback)
{
    d->state.signIn.setValue(QStringLiteral("WebSignInFallback"), fallback);
}

QString TestServer::webSessionCookie() const
{
    return d->state.signIn.value(QStringLiteral("WebCookie")).toString();
}

// Takes the authorisation page's address and strips path and query, leaving the scheme, host and
// port that identify the site.
QUrl TestServer::identityProviderAddress()
{
    QUrl address = d->state.signIn.authorizationAddress();
    address.setPath(QString());
    address.setQuery(QString());
    return address;
}

QUrl TestServer::divertToAuthorization(const QString& endpoint)
{
    d->state.signIn.setDiversion(endpoint);
    // With an empty endpoint the diversion has just been ended, so there is no address to hand
    // out.
    return endpoint.isEmpty() ? QUrl() : d->state.signIn.authorizationAddress();
}
