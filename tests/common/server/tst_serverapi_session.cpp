// The shared network session and the notices that cross processes: time-outs as their own error
// and their throttled notice, session expiry seen by another process, synchronous calls from the
// main thread, cancel-all, and bodies sent from a file range.

#include "ServerApiHarness.h"

#include "common/Session.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/core/network/HttpSession.h"

#include <QProcess>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

class TestServerApiSession : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerApiHarness> m_harness;
    double m_now = 750000000.0;
    TestServer& server() { return m_harness->server(); }

private slots:
    void initTestCase()
    {
        useServerApiTestEnvironment();
        platform::setClockForTesting([this] { return m_now; });
        m_harness = std::make_unique<ServerApiHarness>();
        QVERIFY(m_harness->isReady());
        m_harness->writeFile(QStringLiteral("Share/a.txt"), "alpha");
    }

    void cleanup()
    {
        platform::HttpSession::shared().setDefaultTimeout(platform::HttpSession::standardTimeout);
        server().clearFaults();
        server().releaseHangs();
    }

    void cleanupTestCase()
    {
        m_harness.reset();
        platform::setClockForTesting({});
        QCOMPARE(logLinesContaining({QStringLiteral("test-token"), QStringLiteral("other-token")}), QStringList());
    }

    // Must stay the first test: it needs the first time-out of the process.
    void firstTimeoutOfTheProcessPostsNoNotice()
    {
        platform::HttpSession::shared().setDefaultTimeout(300ms);
        m_harness->hang(QStringLiteral("/api/v1/file/GetFileInfo"));
        m_harness->hang(QStringLiteral("/api/v1/file/DeleteFile"));
        NoticeRecorder recorder;
        const auto remoteFS = m_harness->remoteFS();

        QVERIFY(!remoteFS->getItemInfo(QStringLiteral("/Share/a.txt")));
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), QStringList());

        m_now += 15;
        QVERIFY(!remoteFS->getItemInfo(QStringLiteral("/Share/a.txt")));
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), QStringList());

        m_now += 6; // 21 s after the first time-out
        try {
            remoteFS->deleteFile(QStringLiteral("/Share/a.txt"));
            QFAIL("a timed-out request must throw");
        } catch (const RequestFailure& failure) {
            QCOMPARE(failure.kind(), RequestFailure::Kind::TimedOut);
            QCOMPARE(failure.domainError().code, -1001);
        }
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), QStringList{"requestTimeout"});
    }

    void sessionExpiryReachesAnotherProcess()
    {
        QProcess observer;
        observer.start(QStringLiteral(BKH_NOTICE_OBSERVER), {QStringLiteral("sessionExpired")});
        QVERIFY(observer.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(observer.canReadLine(), 20000);
        QCOMPARE(observer.readLine().trimmed(), QByteArray("ready"));

        // An unknown session: the server answers 500 "Session is expired!".
        QVERIFY(!m_harness->remoteFS(QStringLiteral("expired-token"))->getItemInfo(QStringLiteral("/Share/a.txt")));
        QVERIFY(observer.waitForFinished(30000));
        QCOMPARE(observer.exitCode(), 0);
        QCOMPARE(observer.readAll().trimmed(), QByteArray("sessionExpired"));
    }

    void synchronousCallsFromTheMainThread()
    {
        QVERIFY(platform::isMainThread());
        const auto remoteFS = m_harness->remoteFS();
        // An asynchronous reply waiting for the main thread does not hold up a synchronous call there.
        bool asyncDone = false;
        remoteFS->generateOneTimePassword([&asyncDone](const std::optional<RequestFailure>&, const std::optional<QString>&) {
            asyncDone = true;
        });
        const std::shared_ptr<BKHItem> item = remoteFS->getItemInfo(QStringLiteral("/Share/a.txt"));
        QVERIFY(item);
        QCOMPARE(item->name, QStringLiteral("a.txt"));
        QVERIFY(!asyncDone);
        QTRY_VERIFY(asyncDone);

        std::atomic<int> found{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 8; ++i)
            workers.emplace_back([&] {
                if (remoteFS->getItemInfo(QStringLiteral("/Share/a.txt")))
                    ++found;
            });
        for (std::thread& worker : workers)
            worker.join();
        QCOMPARE(found.load(), 8);
    }

    void errorStatusIsAnAnswer()
    {
        const auto remoteFS = m_harness->remoteFS();
        // The server's refusal of the path; a missing file alone is answered with a record.
        TestServer::Fault refused;
        refused.endpoint = QStringLiteral("/api/v1/file/GetFileInfo");
        refused.status = 500;
        refused.body = "{\"Message\":\"An error has occurred.\"}";
        server().addFault(refused);
        const std::optional<QUrl> url = remoteFS->requestURL(QStringLiteral("/api/v1/file/GetFileInfo"),
                                                             {{QStringLiteral("path"), QStringLiteral("\\Share\\none")}});
        bool onMain = false;
        std::optional<platform::HttpResponse> reply;
        platform::HttpSession::shared().sendAsync(platform::HttpRequest("GET", *url), [&](const platform::HttpResponse& r) {
            onMain = platform::isMainThread();
            reply = r;
        });
        QTRY_VERIFY(reply);
        QVERIFY(onMain);
        QCOMPARE(reply->error, platform::HttpError::None);
        QVERIFY(reply->status >= 400);
        QVERIFY(!reply->body.isEmpty());
        // Compression is left to the session.
        const auto request = server().requests(QStringLiteral("/api/v1/file/GetFileInfo")).last();
        QVERIFY(request.headers.value(QStringLiteral("accept-encoding")).contains(QStringLiteral("gzip")));
    }

    void refusedAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("plain http off loopback") << "http://192.0.2.1/api/v1/file/GetFileInfo";
        QTest::newRow("plain http to a name") << "http://files.example.com/";
        QTest::newRow("other scheme") << "ftp://127.0.0.1/";
        QTest::newRow("no host") << "https:///x";
    }

    void refusedAddresses()
    {
        QFETCH(QString, address);
        const platform::HttpResponse reply =
            platform::HttpSession::shared().send(platform::HttpRequest("GET", QUrl(address)));
        QCOMPARE(reply.error, platform::HttpError::InvalidRequest);
        QVERIFY(!reply.hasResponse());
    }

    void cancelAllEndsRequestsInFlight()
    {
        m_harness->hang(QStringLiteral("/api/v1/file/IsLocked2"));
        const auto remoteFS = m_harness->remoteFS();
        const std::optional<QUrl> url = remoteFS->requestURL(QStringLiteral("/api/v1/file/IsLocked2"),
                                                             {{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")}});
        std::optional<platform::HttpResponse> asyncReply;
        platform::HttpSession::shared().sendAsync(platform::HttpRequest("GET", *url),
                                                  [&](const platform::HttpResponse& r) { asyncReply = r; });
        std::optional<platform::HttpResponse> syncReply;
        std::thread worker([&] { syncReply = platform::HttpSession::shared().send(platform::HttpRequest("GET", *url)); });
        QTRY_COMPARE(platform::HttpSession::shared().activeRequestCount(), 2);
        NoticeRecorder recorder;
        platform::HttpSession::shared().cancelAll();
        worker.join();
        QTRY_VERIFY(asyncReply);
        QCOMPARE(syncReply->error, platform::HttpError::Cancelled);
        QCOMPARE(asyncReply->error, platform::HttpError::Cancelled);
        BKHRemoteFS::checkResponseErrors(*syncReply);
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), QStringList());
    }

    void bodyFromAFileRange()
    {
        QTemporaryFile local;
        QVERIFY(local.open());
        QByteArray bytes(256 * 1024, Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7);
        local.write(bytes);
        local.flush();

        const qint64 offset = 1000;
        const qint64 length = 200 * 1024;
        const auto remoteFS = m_harness->remoteFS();
        const std::optional<QUrl> url = remoteFS->requestURL(
            QStringLiteral("/api/v1/file/WriteFile3"),
            {{QStringLiteral("path"), QStringLiteral("\\Share\\range.bin")}, {QStringLiteral("startIndex"), QStringLiteral("0")},
             {QStringLiteral("totalLength"), QString::number(length)}, {QStringLiteral("unlockFileAfterWrite"), QStringLiteral("false")},
             {QStringLiteral("getFileInfo"), QStringLiteral("true")}});
        platform::HttpRequest request("POST", *url);
        request.bodyFilePath = local.fileName();
        request.bodyFileOffset = offset;
        request.bodyFileLength = length;
        qint64 lastSent = 0;
        bool progressOnMain = true;
        request.uploadProgress = [&](qint64 sent, qint64 total) {
            progressOnMain = progressOnMain && platform::isMainThread();
            QCOMPARE(total, length);
            lastSent = sent;
        };
        std::optional<platform::HttpResponse> reply;
        platform::HttpSession::shared().sendAsync(request, [&](const platform::HttpResponse& r) { reply = r; });
        QTRY_VERIFY(reply);
        QCOMPARE(reply->status, 200);
        QCOMPARE(m_harness->readFile(QStringLiteral("Share/range.bin")), bytes.mid(offset, length));
        QTRY_COMPARE(lastSent, length);
        QVERIFY(progressOnMain);

        request.bodyFilePath = local.fileName() + QStringLiteral(".missing");
        QCOMPARE(platform::HttpSession::shared().send(request).error, platform::HttpError::InvalidRequest);
    }
};

QTEST_GUILESS_MAIN(TestServerApiSession)
#include "tst_serverapi_session.moc"
