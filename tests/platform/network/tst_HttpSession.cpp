// Reply bodies through the shared session: whole and in order however they arrive (known length,
// chunked, compressed, redirected, longer than expected), intact while callers hold them, safe
// against a false length; the idle time-out restarting while data flows; and aborted requests
// that end without Qt's read warnings.

#include "platform/core/network/HttpSession.h"
#include "platform/core/network/RequestCanceller.h"
#include "testserver/TestServer.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace std::chrono_literals;
using platform::HttpError;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpSession;

namespace {

// Sends requests through the one shared session to two peers: a test server that serves real file
// ranges, and a scripted one that writes raw replies. initTestCase() creates the files, registers
// the replies and records in m_files the body each must yield; the data functions build their rows
// from these. Most tests go through exchange(), which keeps the event loop running because the
// scripted peer lives on the test's thread. A blocking send() that waits for that peer must
// therefore run on another thread, or nobody would answer it.
constexpr qsizetype mebibyte = 1024 * 1024;

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Seeding with the size makes the contents repeatable between runs; two calls with the same
    // size give the same bytes.
    QRandomGenerator generator{quint32(size)};
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

/// A loopback HTTP/1.1 peer on the test's thread whose replies the test writes by hand: the
/// forms and faults the test server has no reason to produce.
class ScriptedServer : public QObject
{
public:
    using Reply = std::function<void(QTcpSocket*)>;

    ScriptedServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Several connections may be waiting by the time the slot runs, so the queue is
            // drained.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // The sockets now belong to this object and are not deleted before it, so an
                // address used as a key in m_pending is not reused by a later connection.
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onRequestBytes(socket); });
            }
        });
        // Without a port argument the system picks a free one, which url() reads back from the
        // server.
        m_server.listen(QHostAddress::LocalHost);
    }

    // A second registration for a path replaces the first, so a test may register its reply anew
    // for each data row.
    void on(const QString& path, Reply reply) { m_replies.insert(path, std::move(reply)); }
    QUrl url(const QString& path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    int requestCount(const QString& path) const { return m_counts.value(path); }

private:
    void onRequestBytes(QTcpSocket* socket)
    {
        // A request head can arrive in several reads, so bytes are gathered per socket until the
        // blank line that ends it.
        QByteArray& pending = m_pending[socket];
        pending += socket->readAll();
        const qsizetype end = pending.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // For "GET /chunked HTTP/1.1" the second part, "/chunked", is the key. A malformed line
        // gives an empty path and so the 404 reply.
        const QList<QByteArray> requestLine = pending.left(pending.indexOf("\r\n")).split(' ');
        // Whatever followed the head is dropped too, so this peer suits requests without a body.
        // The next request on the same connection starts from an empty buffer.
        pending.clear();
        const QString path = QString::fromLatin1(requestLine.value(1));
        // Counted before any reply is written, so a test can wait for the arrival of a request
        // that is never answered.
        ++m_counts[path];
        if (const auto reply = m_replies.find(path); reply != m_replies.end())
            (*reply)(socket);
        else
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }

    QTcpServer m_server;
    QHash<QString, Reply> m_replies;
    QHash<QString, int> m_counts;
    QHash<QTcpSocket*, QByteArray> m_pending;
};

void writeAndClose(QTcpSocket* socket, const QByteArray& bytes)
{
    // disconnectFromHost() closes only after the queued bytes have been written, so the whole
    // reply still goes out.
    socket->write(bytes);
    socket->disconnectFromHost();
}

} // namespace

class TestHttpSession : public QObject
{
    Q_OBJECT

private:
    // Declared before the server, so the directory is removed only after the server object has
    // gone.
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    ScriptedServer m_scripted;
    // Expected body by name. The entry "text" has no file behind it; it is what the chunked and
    // deflate replies carry.
    QHash<QString, QByteArray> m_files;

    QUrl range(const QString& name, qint64 count) const
    {
        QUrl url = m_server->baseUrl();
        url.setPath(QStringLiteral("/api/v1/file/ReadFile2"));
        // Each arg() fills the lowest-numbered marker left, first %1 and then %2. The %5 of the
        // encoded backslashes also counts as a marker and survives only because there are just two
        // arg() calls; a further one without its own lower marker would overwrite it.
        url.setQuery(QStringLiteral("path=%5CShare%5C%1&startIndex=0&count=%2&lockFile=false&sessionId=test-token")
                         .arg(name)
                         .arg(count));
        return url;
    }

    // Waits on this thread, which serves the scripted peer meanwhile.
    static std::optional<HttpResponse> exchange(const HttpRequest& request, int waitMs = 30000)
    {
        // Shared with the callback, which may still run after the wait below has given up and this
        // function has returned.
        auto outcome = std::make_shared<std::optional<HttpResponse>>();
        HttpSession::shared().sendAsync(request, [outcome](const HttpResponse& reply) { *outcome = reply; });
        (void)QTest::qWaitFor([&] { return outcome->has_value(); }, waitMs);
        // Empty when no reply came within waitMs, which is why callers verify the optional before
        // reading it.
        return *outcome;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("Share")));
        for (const auto& [name, size] : {std::pair{QStringLiteral("one.bin"), qsizetype(1)},
                                         {QStringLiteral("three.bin"), 3 * mebibyte + 7},
                                         {QStringLiteral("twenty.bin"), 20 * mebibyte},
                                         {QStringLiteral("a.bin"), 4 * mebibyte},
                                         {QStringLiteral("b.bin"), 4 * mebibyte + 1}}) {
            QByteArray bytes = randomBytes(size);
            if (name == QStringLiteral("b.bin"))
                bytes[0] = char(~bytes[0]);
            QFile file(m_root.filePath(QStringLiteral("Share/") + name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(bytes), size);
            m_files.insert(name, bytes);
        }
        TestServer::Options options;
        options.root = m_root.path();
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());

        // 19 characters repeated 200000 times make 3800000 bytes, so the chunked reply has twelve
        // chunks of 300000 bytes and a last one of 200000.
        const QByteArray text = QByteArray("compressible text, ").repeated(200000);
        m_files.insert(QStringLiteral("text"), text);
        m_scripted.on(QStringLiteral("/chunked"), [text](QTcpSocket* socket) {
            QByteArray reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            for (qsizetype at = 0; at < text.size(); at += 300000) {
                const QByteArray piece = text.mid(at, 300000);
                // Chunk sizes are written in hexadecimal, as the transfer coding demands: 300000
                // becomes 493e0. The chunk of size zero after the loop marks the end of the body.
                reply += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            }
            writeAndClose(socket, reply + "0\r\n\r\n");
        });
        m_scripted.on(QStringLiteral("/deflate"), [text](QTcpSocket* socket) {
            const QByteArray packed = qCompress(text).mid(4); // the zlib stream without Qt's length prefix
            // The length counts the packed bytes, so the body the caller receives is far longer
            // than the header says.
            writeAndClose(socket, "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: "
                                      + QByteArray::number(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed);
        });
        // This address points at the test server, whose port differs from the scripted peer's;
        // that alone makes it another origin.
        const QByteArray target = range(QStringLiteral("three.bin"), 3 * mebibyte + 7).toEncoded();
        m_scripted.on(QStringLiteral("/redirect"), [target](QTcpSocket* socket) {
            writeAndClose(socket, "HTTP/1.1 302 Found\r\nLocation: " + target
                                      + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
        });
        // A relative Location stays on the same origin, so this one is to be followed. The five
        // bytes "moved" must not turn up in front of the text from /chunked.
        m_scripted.on(QStringLiteral("/redirect-here"), [](QTcpSocket* socket) {
            writeAndClose(socket, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /chunked"
                                  "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
        });
        // Announces 2^40 bytes, one TiB, but sends five and closes.
        m_scripted.on(QStringLiteral("/false-length"), [](QTcpSocket* socket) {
            writeAndClose(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\nConnection: close\r\n\r\nhello");
        });
        // Takes the request and leaves the connection open without a byte in reply, so only a
        // time-out or a cancellation can end it.
        m_scripted.on(QStringLiteral("/silent"), [](QTcpSocket*) {});
        // 40 pieces 50 ms apart: two seconds in all, never more than a moment without data.
        m_scripted.on(QStringLiteral("/drip"), [this](QTcpSocket* socket) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 40960\r\nConnection: close\r\n\r\n");
            // The socket is both parent and context of the timer, so no tick writes to a socket
            // that has been destroyed.
            auto* timer = new QTimer(socket);
            timer->setInterval(50);
            // The counter lives inside the mutable lambda and carries over from tick to tick; 40
            // pieces of 1024 bytes make exactly the announced 40960.
            connect(timer, &QTimer::timeout, socket, [socket, timer, sent = 0]() mutable {
                socket->write(QByteArray(1024, char('a' + sent % 26)));
                if (++sent == 40) {
                    timer->stop();
                    socket->disconnectFromHost();
                }
            });
            timer->start();
        });
    }

    // Qt Test drops such a rule when a test function ends, so it is set here, before each function
    // and each data row, rather than once in initTestCase().
    void init()
    {
        // Reading a reply that an abort has closed is a fault of ours, whatever the outcome.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("device not open")));
    }

    void cleanupTestCase()
    {
        m_server->stop();
    }

    void bodiesArriveWhole_data()
    {
        QTest::addColumn<QUrl>("url");
        // -1 leaves the request's expectedBodySize unset.
        QTest::addColumn<qint64>("expectedBodySize");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QUrl>("finalUrl");
        const auto file = [this](const QString& name) { return m_files.value(name); };
        const QUrl three = range(QStringLiteral("three.bin"), 3 * mebibyte + 7);
        QTest::newRow("one byte") << range(QStringLiteral("one.bin"), 1) << qint64(-1) << file("one.bin")
                                  << range(QStringLiteral("one.bin"), 1);
        QTest::newRow("a few MiB, odd size") << three << qint64(-1) << file("three.bin") << three;
        QTest::newRow("20 MiB") << range(QStringLiteral("twenty.bin"), 20 * mebibyte) << qint64(-1)
                                << file("twenty.bin") << range(QStringLiteral("twenty.bin"), 20 * mebibyte);
        QTest::newRow("chunked, no length") << m_scripted.url(QStringLiteral("/chunked")) << qint64(-1) << file("text")
                                            << m_scripted.url(QStringLiteral("/chunked"));
        QTest::newRow("compressed, length of the packed body")
            << m_scripted.url(QStringLiteral("/deflate")) << qint64(-1) << file("text")
            << m_scripted.url(QStringLiteral("/deflate"));
        QTest::newRow("redirected on its own origin: the first body is not part of it")
            << m_scripted.url(QStringLiteral("/redirect-here")) << qint64(-1) << file("text")
            << m_scripted.url(QStringLiteral("/chunked"));
    }

    void bodiesArriveWhole()
    {
        QFETCH(QUrl, url);
        QFETCH(qint64, expectedBodySize);
        QFETCH(QByteArray, body);
        QFETCH(QUrl, finalUrl);
        HttpRequest request("GET", url);
        if (expectedBodySize >= 0)
            request.expectedBodySize = expectedBodySize;
        const std::optional<HttpResponse> reply = exchange(request);
        QVERIFY(reply);
        QCOMPARE(reply->error, HttpError::None);
        QCOMPARE(reply->status, 200);
        // Comparing the sizes first reports two readable numbers when a body is cut short; the
        // contents then need only a yes or no.
        QCOMPARE(reply->body.size(), body.size());
        QVERIFY(reply->body == body);
        QCOMPARE(reply->url, finalUrl);
    }

    void bodiesHeldByCallersStayIntact()
    {
        const QByteArray a = m_files.value(QStringLiteral("a.bin"));
        const QByteArray b = m_files.value(QStringLiteral("b.bin"));
        const QUrl urlA = range(QStringLiteral("a.bin"), a.size());
        const QUrl urlB = range(QStringLiteral("b.bin"), b.size());

        // From several threads at once, as the ranges of a download come.
        std::vector<QByteArray> held(6);
        std::vector<std::thread> workers;
        for (size_t i = 0; i < held.size(); ++i)
            workers.emplace_back([&, i] {
                for (int round = 0; round < 4; ++round) {
                    // Odd workers fetch b.bin and even ones a.bin, so replies of different content
                    // and nearly equal size overlap.
                    const HttpResponse reply = HttpSession::shared().send(HttpRequest("GET", i % 2 ? urlB : urlA));
                    if (round == 0)
                        held[i] = reply.body; // kept while later replies arrive
                    else if (reply.body != (i % 2 ? b : a))
                        held[i] = QByteArrayLiteral("a later reply differs");
                }
            });
        // This thread blocks here, which is possible only because the test server does not need
        // its event loop to answer.
        for (std::thread& worker : workers)
            worker.join();
        for (size_t i = 0; i < held.size(); ++i)
            QVERIFY2(held[i] == (i % 2 ? b : a), qPrintable(QStringLiteral("body %1").arg(i)));
    }

    // A body past what the request accepts fails it; a redirect to another origin (here another
    // port) ends the request with the redirect and its target as the final address.
    void repliesThatEndEarly_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<qint64>("expectedBodySize");
        QTest::addColumn<HttpError>("error");
        QTest::addColumn<int>("status");
        QTest::addColumn<QUrl>("finalUrl");
        const QUrl three = range(QStringLiteral("three.bin"), 3 * mebibyte + 7);
        // The file has 3145735 bytes. A limit of 1 MiB or of one byte less than the file fails the
        // request, while a limit equal to the size passes, so the bound is inclusive.
        QTest::newRow("longer than the request accepts") << three << qint64(mebibyte) << HttpError::Network << 200
                                                         << three;
        QTest::newRow("one byte longer") << three << qint64(3 * mebibyte + 6) << HttpError::Network << 200 << three;
        QTest::newRow("exactly as long") << three << qint64(3 * mebibyte + 7) << HttpError::None << 200 << three;
        // An unfollowed redirect is an ordinary outcome, without an error: the caller gets status
        // 302 and the target as the address.
        QTest::newRow("redirect to another origin not followed")
            << m_scripted.url(QStringLiteral("/redirect")) << qint64(-1) << HttpError::None << 302 << three;
    }

    void repliesThatEndEarly()
    {
        QFETCH(QUrl, url);
        QFETCH(qint64, expectedBodySize);
        QFETCH(HttpError, error);
        QFETCH(int, status);
        QFETCH(QUrl, finalUrl);
        HttpRequest request("GET", url);
        if (expectedBodySize >= 0)
            request.expectedBodySize = expectedBodySize;
        // Taken before the exchange, so the check at the end shows that the redirect's target was
        // never asked for.
        const int served = m_server->requests(QStringLiteral("/api/v1/file/ReadFile2")).size();
        const std::optional<HttpResponse> reply = exchange(request);
        QVERIFY(reply);
        QCOMPARE(reply->error, error);
        QCOMPARE(reply->status, status);
        QCOMPARE(reply->url, finalUrl);
        // The redirect may keep its own five bytes, "moved"; a body that broke the limit may leave
        // no more than that.
        if (error != HttpError::None || status != 200)
            QVERIFY(reply->body.size() <= 5);
        if (status == 302)
            QCOMPARE(m_server->requests(QStringLiteral("/api/v1/file/ReadFile2")).size(), served);
    }

    // Only a program with windows counts them; this one has none.
    void syncRequestsOffTheWindowThreadAreNotCounted()
    {
        // The counter belongs to the whole process, so only the change across this request means
        // anything.
        const int before = HttpSession::mainThreadSyncRequestCount();
        const HttpResponse reply = HttpSession::shared().send(HttpRequest("GET", range(QStringLiteral("one.bin"), 1)));
        QCOMPARE(reply.status, 200);
        QCOMPARE(HttpSession::mainThreadSyncRequestCount(), before);
    }

    void falseContentLengthIsSurvived()
    {
        const std::optional<HttpResponse> reply = exchange(HttpRequest("GET", m_scripted.url(QStringLiteral("/false-length"))));
        QVERIFY(reply);
        // The status line was received, hence 200, but the connection closed after five bytes of
        // the announced length.
        QCOMPARE(reply->error, HttpError::Network);
        QCOMPARE(reply->status, 200);
        // Shows that memory was not set aside for the announced length; a reserve that trusted it
        // would ask for a TiB.
        QVERIFY(reply->body.capacity() < mebibyte);
    }

    void idleTimeoutRestartsWhileDataFlows()
    {
        HttpRequest request("GET", m_scripted.url(QStringLiteral("/drip")));
        // Shorter than the two seconds the whole reply takes but far longer than the 50 ms between
        // pieces. The request succeeds only if each arrival of data restarts the clock.
        request.timeout = 1500ms;
        const std::optional<HttpResponse> reply = exchange(request);
        QVERIFY(reply);
        QCOMPARE(reply->error, HttpError::None);
        QCOMPARE(reply->body.size(), 40960);
    }

    void abortedRequests_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<HttpError>("error");
        QTest::newRow("time-out") << "timeout" << HttpError::TimedOut;
        QTest::newRow("cancel") << "cancel" << HttpError::Cancelled;
        QTest::newRow("cancel all") << "cancelAll" << HttpError::Cancelled;
    }

    void abortedRequests()
    {
        QFETCH(QString, how);
        QFETCH(HttpError, error);
        const int before = m_scripted.requestCount(QStringLiteral("/silent"));
        HttpRequest request("GET", m_scripted.url(QStringLiteral("/silent")));
        // The long value keeps the time-out from firing within the 20 second waits, so the cancel
        // rows can end only by cancelling.
        request.timeout = how == QStringLiteral("timeout") ? 200ms : 60000ms;
        std::optional<HttpResponse> reply;
        const auto id = HttpSession::shared().sendAsync(request, [&](const HttpResponse& r) { reply = r; });
        // Waits until the peer has seen the request, so the cancellation meets one in flight and
        // not one still queued. The same wait runs the event loop that serves the peer.
        QTRY_COMPARE_WITH_TIMEOUT(m_scripted.requestCount(QStringLiteral("/silent")), before + 1, 20000);
        if (how == QStringLiteral("cancel"))
            HttpSession::shared().cancel(id);
        else if (how == QStringLiteral("cancelAll"))
            HttpSession::shared().cancelAll();
        QTRY_VERIFY_WITH_TIMEOUT(reply.has_value(), 20000);
        QCOMPARE(reply->error, error);
        QVERIFY(reply->body.isEmpty());
    }

    // A synchronous request that another thread waits on ends when its canceller fires; sent with
    // a canceller that has fired, it does not go out at all.
    void cancellerEndsASynchronousRequest()
    {
        const int before = m_scripted.requestCount(QStringLiteral("/silent"));
        HttpRequest request("GET", m_scripted.url(QStringLiteral("/silent")));
        request.canceller = std::make_shared<platform::RequestCanceller>();
        HttpResponse reply;
        std::atomic<bool> done{false};
        // send() blocks its thread, and the peer can take the request only while this thread keeps
        // running its event loop.
        std::thread sender([&] {
            reply = HttpSession::shared().send(request);
            done = true;
        });
        QTRY_COMPARE_WITH_TIMEOUT(m_scripted.requestCount(QStringLiteral("/silent")), before + 1, 20000);
        // Called on this thread while the sender is blocked inside send().
        request.canceller->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
        // The flag shows that send() returned, and the join makes reply ready to read here.
        sender.join();
        QCOMPARE(reply.error, HttpError::Cancelled);

        // The same request again, now with its canceller already fired. No answer is needed from
        // the peer, so sending from this thread cannot hang.
        QCOMPARE(HttpSession::shared().send(request).error, HttpError::Cancelled);
        // Gives a request that had slipped out time to reach the peer and be counted.
        QTest::qWait(100);
        QCOMPARE(m_scripted.requestCount(QStringLiteral("/silent")), before + 1);
    }

    // A sink gets a 2xx body piece by piece at its offsets and the response holds none of it; an
    // error reply keeps its body for the caller; a sink that refuses a piece, or a body longer
    // than the request accepts, ends the request.
    void bodySink_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<qint64>("expectedBodySize");
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<HttpError>("error");
        QTest::addColumn<int>("status");
        // What the sink must have gathered in rows that succeed; failing rows are held only to an
        // upper limit.
        QTest::addColumn<QByteArray>("sunk");
        QTest::addColumn<QByteArray>("body");
        const QUrl twenty = range(QStringLiteral("twenty.bin"), 20 * mebibyte);
        QTest::newRow("20 MiB") << twenty << qint64(20 * mebibyte) << false << HttpError::None << 200
                                << m_files.value(QStringLiteral("twenty.bin")) << QByteArray();
        QTest::newRow("compressed: the pieces as decompressed") << m_scripted.url(QStringLiteral("/deflate"))
                                                                << qint64(-1) << false << HttpError::None << 200
                                                                << m_files.value(QStringLiteral("text")) << QByteArray();
        // The address can be built before a reply is registered for it, since it needs only the
        // port.
        QTest::newRow("an error reply keeps its body") << m_scripted.url(QStringLiteral("/error")) << qint64(-1) << false
                                                       << HttpError::None << 500 << QByteArray() << QByteArray("broken");
        QTest::newRow("the sink refuses") << twenty << qint64(-1) << true << HttpError::Cancelled << 200 << QByteArray()
                                          << QByteArray();
        QTest::newRow("longer than the request accepts") << twenty << qint64(mebibyte) << false << HttpError::Network
                                                         << 200 << QByteArray() << QByteArray();
    }

    void bodySink()
    {
        QFETCH(QUrl, url);
        QFETCH(qint64, expectedBodySize);
        QFETCH(bool, refuse);
        QFETCH(HttpError, error);
        QFETCH(int, status);
        QFETCH(QByteArray, sunk);
        QFETCH(QByteArray, body);
        m_scripted.on(QStringLiteral("/error"), [](QTcpSocket* socket) {
            writeAndClose(socket, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 6\r\nConnection: close\r\n\r\nbroken");
        });
        // Shared with the sink, so both stay valid if the wait in exchange() ends before the
        // request does.
        auto assembled = std::make_shared<QByteArray>();
        auto pieces = std::make_shared<int>(0);
        HttpRequest request("GET", url);
        if (expectedBodySize >= 0)
            request.expectedBodySize = expectedBodySize;
        request.bodySink = [assembled, pieces, refuse](const char* data, qint64 size, qint64 offset) {
            // Accepts a piece only if it starts where the last one ended: after 4096 bytes the
            // next offset must be 4096. A gap, an overlap or a wrong order thus refuses the piece
            // and appears as a Cancelled error in a row that expects none.
            if (refuse || offset != assembled->size())
                return false;
            assembled->append(data, size);
            ++*pieces;
            return true;
        };
        const std::optional<HttpResponse> reply = exchange(request);
        QVERIFY(reply);
        QCOMPARE(reply->error, error);
        QCOMPARE(reply->status, status);
        QVERIFY(reply->body == body);
        if (error == HttpError::None) {
            QVERIFY(*assembled == sunk);
            // More than one piece proves that the body was passed on as it came and not collected
            // first. The error reply sinks nothing and is exempt.
            QVERIFY(sunk.isEmpty() || *pieces > 1);
        } else {
            // With no limit set, -1 becomes 0: a refusing sink must have gathered nothing. With a
            // limit of 1 MiB, at most that much may have reached the sink before the request
            // ended.
            QVERIFY(assembled->size() <= std::max<qint64>(expectedBodySize, 0));
        }
    }

    void bodyFromAFileRange()
    {
        QTemporaryFile local;
        QVERIFY(local.open());
        const QByteArray bytes = randomBytes(300 * 1024);
        local.write(bytes);
        // The request reads the file by its name, so bytes still in this object's write buffer
        // would be missing from the upload.
        local.flush();
        QUrl url = m_server->baseUrl();
        url.setPath(QStringLiteral("/api/v1/file/WriteFile3"));
        url.setQuery(QStringLiteral("path=%5CShare%5Cup.bin&startIndex=0&totalLength=200000&unlockFileAfterWrite=false"
                                    "&getFileInfo=true&sessionId=test-token"));
        HttpRequest request("POST", url);
        request.bodyFilePath = local.fileName();
        // The range covers bytes 777 to 200776 of 307200. With data left on both sides, a wrong
        // offset or a read past the range changes what the server stores.
        request.bodyFileOffset = 777;
        request.bodyFileLength = 200000;
        const std::optional<HttpResponse> reply = exchange(request);
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
        QFile written(m_root.filePath(QStringLiteral("Share/up.bin")));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(written.readAll() == bytes.mid(777, 200000));
    }

    void connectionsSendWithoutNagle()
    {
        // With Nagle's algorithm on, the end of every request body waited for the server's
        // delayed acknowledgement: a 2 MiB block upload took five times curl's time.
        const QByteArray bytes = randomBytes(2 * mebibyte + 5);
        QUrl url = m_server->baseUrl();
        url.setPath(QStringLiteral("/api/v1/file/WriteFile3"));
        // totalLength repeats the body's size: 2 MiB and 5 bytes are 2097157.
        url.setQuery(QStringLiteral("path=%5CShare%5Cnagle.bin&startIndex=0&totalLength=2097157&unlockFileAfterWrite=false"
                                    "&getFileInfo=true&sessionId=test-token"));
        HttpRequest request("POST", url);
        request.body = bytes;
        const std::optional<HttpResponse> reply = exchange(request);
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);

        int connections = 0;
        // Linux lists the open descriptors of this process here as links named by number. Links to
        // sockets have no target on disk, and the System filter is what keeps them in the listing.
        for (const QFileInfo& entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
            const int fd = entry.fileName().toInt();
            sockaddr_in peer {};
            socklen_t length = sizeof peer;
            // Passes over descriptors that are not connected IPv4 sockets. The port test keeps the
            // client's ends only, since an accepted end has the client's port as its peer.
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET
                || ntohs(peer.sin_port) != m_server->baseUrl().port())
                continue;
            int noDelay = 0;
            // getpeername() has overwritten the length with that of the address, so it must be set
            // again for the option.
            length = sizeof noDelay;
            QCOMPARE(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
            QCOMPARE(noDelay, 1);
            ++connections;
        }
        // Without this the test would pass having checked nothing. It needs at least one
        // connection still open after the reply.
        QVERIFY(connections > 0);
    }
};

// Creates a QCoreApplication without a GUI, the condition under which the test of uncounted
// synchronous requests holds.
QTEST_GUILESS_MAIN(TestHttpSession)
#include "tst_HttpSession.moc"
