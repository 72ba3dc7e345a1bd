// The request frame: query strings, the true/false sender, the failure mapping and its throttles,
// the routed requests' encoding, and the small tests of the block layer and the cache.

#include "ServerApiHarness.h"

#include "common/APIClient.h"
#include "common/APIRouter.h"
#include "common/BKHCache.h"
#include "common/Preferences.h"
#include "common/Session.h"
#include "platform/core/Clock.h"
#include "platform/core/network/HttpResponse.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using StringMap = QMap<QString, QString>;
Q_DECLARE_METATYPE(StringMap)

class TestServerApiRequests : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerApiHarness> m_harness;
    double m_now = 800000000.0;

    platform::HttpResponse reply(int status, const QByteArray& body)
    {
        platform::HttpResponse response;
        response.status = status;
        response.body = body;
        return response;
    }

    platform::HttpResponse timeout()
    {
        platform::HttpResponse response;
        response.error = platform::HttpError::TimedOut;
        return response;
    }

private slots:
    void initTestCase()
    {
        useServerApiTestEnvironment();
        platform::setClockForTesting([this] { return m_now; });
    }

    void init()
    {
        Session::resetForTesting();
        m_harness = std::make_unique<ServerApiHarness>();
        QVERIFY(m_harness->isReady());
    }

    void cleanupTestCase()
    {
        m_harness.reset();
        platform::setClockForTesting({});
        QCOMPARE(logLinesContaining({QStringLiteral("test-token"), QStringLiteral("other-token")}), QStringList());
    }

    void makeURL_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<StringMap>("parameters");
        QTest::addColumn<QByteArray>("expected");

        const QString info = QStringLiteral("https://files.example.com/api/v1/file/GetFileInfo");
        QTest::newRow("path before session")
            << info << StringMap{{"sessionId", "T"}, {"path", "\\Share\\a b.docx"}}
            << QByteArray("https://files.example.com/api/v1/file/GetFileInfo?path=%5CShare%5Ca%20b.docx&sessionId=T");
        QTest::newRow("capital before lower case")
            << info << StringMap{{"coEdit", "False"}, {"Path", "x"}, {"owner", "MapperClient"}, {"path", "y"}}
            << QByteArray("https://files.example.com/api/v1/file/GetFileInfo?Path=x&coEdit=False&owner=MapperClient&path=y");
        QTest::newRow("sorted by key=value text")
            << info << StringMap{{"a", "1"}, {"a-b", "2"}}
            << QByteArray("https://files.example.com/api/v1/file/GetFileInfo?a-b=2&a=1");
        QTest::newRow("reserved and non-ASCII escaped")
            << info << StringMap{{"v", QString::fromUtf8("&=+:#%ü")}}
            << QByteArray("https://files.example.com/api/v1/file/GetFileInfo?v=%26%3D%2B%3A%23%25%C3%BC");
        QTest::newRow("slash and unreserved stay")
            << info << StringMap{{"v", "a/bc-d._~"}}
            << QByteArray("https://files.example.com/api/v1/file/GetFileInfo?v=a/bc-d._~");
        // A name may hold "?"; the server refuses it raw in a query.
        QTest::newRow("question mark escaped")
            << info << StringMap{{"v", "a?b"}, {"w?", "c"}}
            << QByteArray("https://files.example.com/api/v1/file/GetFileInfo?v=a%3Fb&w%3F=c");
        QTest::newRow("escaped key") << info << StringMap{{"a key", "v"}}
                                     << QByteArray("https://files.example.com/api/v1/file/GetFileInfo?a%20key=v");
        QTest::newRow("appended to an existing query")
            << QStringLiteral("http://127.0.0.1:8080/x?k=v") << StringMap{{"a", "1"}}
            << QByteArray("http://127.0.0.1:8080/x?k=v&a=1");
        QTest::newRow("no parameters, no question mark")
            << QStringLiteral("http://127.0.0.1:8080/x") << StringMap{} << QByteArray("http://127.0.0.1:8080/x");
        QTest::newRow("not an address") << QStringLiteral("not a url") << StringMap{{"a", "1"}} << QByteArray();
        QTest::newRow("blank in the address") << QStringLiteral("http://host/a b") << StringMap{{"a", "1"}}
                                              << QByteArray();
    }

    void makeURL()
    {
        QFETCH(QString, base);
        QFETCH(StringMap, parameters);
        QFETCH(QByteArray, expected);
        const std::optional<QUrl> url = BKHRemoteFS::makeURL(base, parameters);
        if (expected.isEmpty()) {
            QVERIFY(!url);
            return;
        }
        QVERIFY(url);
        QCOMPARE(url->toEncoded(), expected);
    }

    void makeURLReachesServerDecoded()
    {
        // The escaped bytes decode at the server to the values as typed.
        const QString value = QString::fromUtf8("\\Share\\a b&c=d+e%f:g/ü?h#i");
        const auto remoteFS = m_harness->remoteFS();
        const std::optional<QUrl> url =
            remoteFS->requestURL(QStringLiteral("/api/v1/file/GetFileInfo"), {{QStringLiteral("path"), value}});
        QVERIFY(url);
        m_harness->server().clearRequests();
        QVERIFY(remoteFS->sendSynchronousGet(*url));
        const auto requests = m_harness->server().requests(QStringLiteral("/api/v1/file/GetFileInfo"));
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().query.value(QStringLiteral("path")), value);
        QCOMPARE(requests.first().query.value(QStringLiteral("sessionId")), m_harness->token());
    }

    void booleanSender_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << 200 << QByteArray("true") << true;
        QTest::newRow("false") << 200 << QByteArray("false") << false;
        QTest::newRow("capital T") << 200 << QByteArray("True") << false;
        QTest::newRow("leading blank") << 200 << QByteArray(" true") << false;
        QTest::newRow("trailing newline") << 200 << QByteArray("true\n") << false;
        QTest::newRow("quoted") << 200 << QByteArray("\"true\"") << false;
        QTest::newRow("empty") << 200 << QByteArray() << false;
        QTest::newRow("error status, body decides") << 404 << QByteArray("true") << true;
        QTest::newRow("error page") << 500 << QByteArray("{\"ExceptionMessage\":\"boom\"}") << false;
    }

    void booleanSender()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, expected);
        m_harness->answer(QStringLiteral("/api/v1/file/DeleteFile"), status, body);
        QCOMPARE(m_harness->remoteFS()->deleteFile(QStringLiteral("/Share/none.txt")), expected);
    }

    void booleanSenderThrowsTransportErrors()
    {
        m_harness->drop(QStringLiteral("/api/v1/file/DeleteFile"));
        capturedLog()->clear();
        try {
            m_harness->remoteFS()->deleteFile(QStringLiteral("/Share/a.txt"));
            QFAIL("a dropped connection must throw");
        } catch (const RequestFailure& failure) {
            QCOMPARE(failure.kind(), RequestFailure::Kind::Network);
            QCOMPARE(failure.domainError().domain, RequestFailure::urlErrorDomain);
        }
        QVERIFY(capturedLog()->contains(QStringLiteral("Unexpected error ocurred: ")));
    }

    void synchronousGetReturnsErrorBodies()
    {
        // An error reply arrives as data; the record decoding above it then fails.
        const auto remoteFS = m_harness->remoteFS();
        const std::optional<QUrl> url = remoteFS->requestURL(QStringLiteral("/api/v1/file/GetFileInfo"),
                                                             {{QStringLiteral("path"), QStringLiteral("\\Share\\missing.txt")}});
        QVERIFY(url);
        const std::optional<QByteArray> body = remoteFS->sendSynchronousGet(*url);
        QVERIFY(body);
        QVERIFY(!body->isEmpty());
        QVERIFY(!remoteFS->getItemInfo(QStringLiteral("/Share/missing.txt")));
    }

    void failureMapping_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("notices");
        QTest::addColumn<QString>("authUrl");

        const QByteArray providerUnauthorized =
            R"({"ExceptionMessage":"IOProviderUnathorized","AuthenticationUrl":"https://login.example.com/a?b=c",)"
            R"("Detail":"Session is expired!"})";
        QTest::newRow("session expired") << 500 << QByteArray("Session is expired!") << QStringList{"sessionExpired"}
                                         << QString();
        QTest::newRow("expired and provider unauthorised")
            << 500 << providerUnauthorized << QStringList{"sessionExpired", "providerUnathorized"}
            << QStringLiteral("https://login.example.com/a?b=c");
        QTest::newRow("provider unauthorised without address")
            << 500 << QByteArray(R"({"ExceptionMessage":"IOProviderUnathorized"})") << QStringList() << QString();
        QTest::newRow("azure AD")
            << 500 << QByteArray(R"({"ExceptionMessage":"User is not authorized to perform this operation."})")
            << QStringList{"azureADAuthError"} << QString();
        QTest::newRow("other message") << 500 << QByteArray(R"({"ExceptionMessage":"Disk full"})") << QStringList()
                                       << QString();
        QTest::newRow("message not text") << 500 << QByteArray(R"({"ExceptionMessage":3})") << QStringList()
                                          << QString();
        QTest::newRow("expiry text with 404") << 404 << QByteArray("Session is expired!") << QStringList() << QString();
        QTest::newRow("azure text with 403")
            << 403 << QByteArray(R"({"ExceptionMessage":"User is not authorized to perform this operation."})")
            << QStringList() << QString();
        QTest::newRow("500 without body") << 500 << QByteArray() << QStringList() << QString();
        QTest::newRow("case differs") << 500 << QByteArray("session is expired!") << QStringList() << QString();
    }

    void failureMapping()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, notices);
        QFETCH(QString, authUrl);
        Preferences::set(std::nullopt, Preferences::Key::authUrlKey);
        NoticeRecorder recorder;
        BKHRemoteFS::checkResponseErrors(reply(status, body));
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), notices);
        if (notices.contains(QStringLiteral("azureADAuthError")))
            QCOMPARE(recorder.objects().first(), QStringLiteral("User is not authorized to perform this operation."));
        QCOMPARE(Preferences::authUrl().value_or(QString()), authUrl);
    }

    void requestTimeoutThrottle()
    {
        // The stamp starts at its first use, so the first time-out of a process posts nothing.
        NoticeRecorder recorder;
        const double start = m_now;
        const QList<std::pair<double, bool>> steps{{0, false}, {10, false}, {20, false}, {25, true},
                                                    {35, false}, {45.5, true}, {45.6, false}};
        for (const auto& [offset, posts] : steps) {
            m_now = start + offset;
            recorder.clear();
            BKHRemoteFS::checkResponseErrors(timeout());
            QVERIFY(recorder.settle());
            QCOMPARE(recorder.names(), posts ? QStringList{"requestTimeout"} : QStringList());
        }
    }

    void azureThrottleIsShared()
    {
        // The file API and the routed requests share one 20-second stamp.
        const QByteArray body = R"({"ExceptionMessage":"User is not authorized to perform this operation."})";
        NoticeRecorder recorder;
        const double start = m_now;
        BKHRemoteFS::checkResponseErrors(reply(500, body));
        m_now = start + 5;
        QVERIFY(APIClient::validate(reply(403, body)).has_value());
        m_now = start + 19;
        BKHRemoteFS::checkResponseErrors(reply(500, body));
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), QStringList{"azureADAuthError"});
        recorder.clear();
        m_now = start + 21;
        const std::optional<RequestFailure> failure = APIClient::validate(reply(403, body));
        QVERIFY(failure);
        QCOMPARE(failure->kind(), RequestFailure::Kind::ServerStatus);
        QCOMPARE(failure->status(), 403);
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), QStringList{"azureADAuthError"});
    }

    void routedRequestEncoding_data()
    {
        QTest::addColumn<int>("routeIndex");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QJsonObject>("json");

        const QByteArray base = "http://127.0.0.1:9/api/v1/";
        QTest::newRow("escaped path on GET")
            << 0 << QByteArray("GET") << base + "folder/GetChildren4?Path=Share%255C%255CDir&SessionID=T" << QJsonObject();
        QTest::newRow("upload link keeps one escape")
            << 1 << QByteArray("GET") << base + "file/GetUploadLink?Path=Share%5Ca%20b.bin&SessionID=T" << QJsonObject();
        QTest::newRow("speed test without session")
            << 2 << QByteArray("GET") << QByteArray("http://127.0.0.1:9/api/v2/server/GetSpeedTestFile?size=10")
            << QJsonObject();
        QTest::newRow("admin log under token")
            << 3 << QByteArray("GET") << base + "AdminUtils/WriteLogEntry?message=a%255C%255Cb%20c&token=T" << QJsonObject();
        QTest::newRow("copy file value order")
            << 4 << QByteArray("GET")
            << base + "file/CopyFile?SessionID=T&destinationPath=B%255C%255Cy&filePath=A%255C%255Cx" << QJsonObject();
        QTest::newRow("public link JSON")
            << 5 << QByteArray("POST") << base + "PublicLink/CreateShareLinkMapper"
            << QJsonObject{{"SessionID", "T"},        {"Path", "Share%5C%5Ca.txt"}, {"AllowDownload", "true"},
                           {"AllowEdit", "false"},    {"AllowUpload", "true"},      {"Password", "p&w"},
                           {"ExpiresAfterDays", "7"}, {"MaxNumberOfDownloads", "0"}};
        QTest::newRow("settings JSON keeps backslashes")
            << 6 << QByteArray("POST") << base + "PublicLink/GetSettingsMapper"
            << QJsonObject{{"SessionID", "T"}, {"Path", "Share\\Dir"}};
    }

    void routedRequestEncoding()
    {
        QFETCH(int, routeIndex);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, url);
        QFETCH(QJsonObject, json);
        const QList<APIRouter> routes{
            APIRouter::getChildren(QStringLiteral("T"), QStringLiteral("Share\\Dir")),
            APIRouter::getUploadLink(QStringLiteral("T"), QStringLiteral("Share\\a b.bin")),
            APIRouter::downloadTest(10),
            APIRouter::adminLog(QStringLiteral("T"), QStringLiteral("a\\b c")),
            APIRouter::copyFile(QStringLiteral("T"), QStringLiteral("B\\y"), QStringLiteral("A\\x")),
            APIRouter::createPublicLink(QStringLiteral("T"), QStringLiteral("Share\\a.txt"), true, false, true,
                                        QStringLiteral("p&w"), 7, 0),
            APIRouter::getSettingsMapper(QStringLiteral("T"), QStringLiteral("Share\\Dir")),
        };
        // A trailing slash on the server address gives no double slash.
        const std::optional<platform::HttpRequest> request =
            routes.at(routeIndex).asURLRequest(QStringLiteral("http://127.0.0.1:9/"));
        QVERIFY(request);
        QCOMPARE(request->method, method);
        QCOMPARE(request->url.toEncoded(), url);
        const auto header = [&request](const QByteArray& name) {
            for (const auto& [key, value] : request->headers)
                if (key == name)
                    return value;
            return QByteArray();
        };
        QCOMPARE(header("Accept"), QByteArray("application/json"));
        QCOMPARE(header("Content-Type"), QByteArray("application/json"));
        if (method == "POST") {
            QVERIFY(request->body.contains("\n    \"")); // pretty-printed
            QCOMPARE(QJsonDocument::fromJson(request->body).object(), json);
        } else {
            QVERIFY(request->body.isEmpty());
        }
    }

    void routeWithoutServerAddress()
    {
        Session::setServerURL(std::nullopt);
        QVERIFY(!APIRouter::getUploadLink(QStringLiteral("T"), QStringLiteral("x")).asURLRequest());
        std::optional<RequestFailure> failure;
        bool called = false;
        APIClient::performRequest<EmptyResponse>(
            APIRouter::adminLog(QStringLiteral("T"), QStringLiteral("m")),
            [&](const std::optional<EmptyResponse>&, const std::optional<RequestFailure>& error) {
                called = true;
                failure = error;
            });
        QTRY_VERIFY(called);
        QVERIFY(failure);
        QCOMPARE(failure->kind(), RequestFailure::Kind::InvalidRequest);
    }

    void officeTemporaryNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("temporary");
        QTest::addColumn<bool>("lockable");
        QTest::newRow("document") << "/Share/Report.docx" << false << true;
        QTest::newRow("owner file") << "/Share/~$Report.docx" << true << false;
        QTest::newRow("MACTF") << "/Share/a.MACTF" << true << false;
        QTest::newRow("mactf lower case") << "/Share/a.mactf" << false << false;
        QTest::newRow("PowerPoint save") << "/Share/deck.ppt.sb-1a2b.ppt" << true << false;
        QTest::newRow("tmp") << "/Share/Book1.xlsx.tmp" << true << false;
        QTest::newRow("Word temp") << "/Share/x.~WRD0001.doc" << true << false;
        QTest::newRow("Word lock") << "/Share/x.~WRL0001.doc" << true << false;
        QTest::newRow("upper-case extension") << "/Share/REPORT.DOCX" << false << false;
        QTest::newRow("pdf") << "/Share/a.pdf" << false << false;
        QTest::newRow("xls") << "/Share/a.xls" << false << true;
    }

    void officeTemporaryNames()
    {
        QFETCH(QString, path);
        QFETCH(bool, temporary);
        QFETCH(bool, lockable);
        QCOMPARE(ServerAPI::isOfficeTemporaryFile(path), temporary);
        QCOMPARE(m_harness->serverApi()->fileCanBeLocked(path), lockable);
    }

    void cacheDisabled()
    {
        BKHCache cache;
        cache.setObject(QStringLiteral("one"), QStringLiteral("a"));
        cache.setObject(std::any(), QStringLiteral("empty"));
        QCOMPARE(std::any_cast<QString>(cache.object(QStringLiteral("a"))), QStringLiteral("one"));
        QVERIFY(!cache.object(QStringLiteral("empty")).has_value());
        cache.setDisabled(true);
        QVERIFY(!cache.object(QStringLiteral("a")).has_value());
        cache.setObject(QStringLiteral("two"), QStringLiteral("b"));
        cache.removeObject(QStringLiteral("a"));
        cache.setDisabled(false);
        QCOMPARE(std::any_cast<QString>(cache.object(QStringLiteral("a"))), QStringLiteral("one"));
        QVERIFY(!cache.object(QStringLiteral("b")).has_value());
        cache.removeObject(QStringLiteral("a"));
        QVERIFY(!cache.object(QStringLiteral("a")).has_value());
    }

    void lockBookkeeping()
    {
        const auto api = m_harness->serverApi();
        api->putLockedFile(QStringLiteral("/Share/a.docx"));
        api->putOtherLockedFile(QStringLiteral("/Share/b.docx"));
        QVERIFY(api->fileIsOwnLocked(QStringLiteral("/Share/a.docx")));
        QVERIFY(!api->fileIsLockedByOther(QStringLiteral("/Share/a.docx")));
        QVERIFY(api->fileIsLockedByOther(QStringLiteral("/Share/b.docx")));
        api->bkhRemoteFS()->lockedFiles().setDisabled(true);
        api->removeLockedFile(QStringLiteral("/Share/a.docx"));
        api->bkhRemoteFS()->lockedFiles().setDisabled(false);
        QVERIFY(api->fileIsOwnLocked(QStringLiteral("/Share/a.docx")));
        api->removeLockedFile(QStringLiteral("/Share/a.docx"));
        QVERIFY(!api->fileIsOwnLocked(QStringLiteral("/Share/a.docx")));
    }
};

QTEST_GUILESS_MAIN(TestServerApiRequests)
#include "tst_serverapi_requests.moc"
