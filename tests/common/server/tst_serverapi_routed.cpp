// The routed requests against the test server: replies decode into their records, refusals fail
// with their status and raise their notices, and the speed test.

#include "ServerApiHarness.h"

#include "common/APIClient.h"
#include "common/JsonDecode.h"
#include "common/Session.h"
#include "common/SharingRecords.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"

#include <QTest>

namespace {

// The upload-link reply as the direct uploader reads it.
struct UploadLink {
    QString link;
    QString expiresOnUtc;

    static std::optional<UploadLink> decode(const QJsonValue& value, QString* error)
    {
        JsonReader reader(value, QStringLiteral("UploadLink"));
        UploadLink result{reader.requiredText(QStringLiteral("Link")), reader.requiredText(QStringLiteral("ExpiresOnUtc"))};
        if (!reader.finish(error))
            return std::nullopt;
        return result;
    }
};

template <class T>
struct Outcome {
    bool done = false;
    bool onMainThread = false;
    std::optional<T> value;
    std::optional<RequestFailure> error;
};

template <class T>
std::shared_ptr<Outcome<T>> perform(const APIRouter& route)
{
    auto outcome = std::make_shared<Outcome<T>>();
    APIClient::performRequest<T>(route, [outcome](const std::optional<T>& value, const std::optional<RequestFailure>& error) {
        outcome->done = true;
        outcome->onMainThread = platform::isMainThread();
        outcome->value = value;
        outcome->error = error;
    });
    return outcome;
}

} // namespace

class TestServerApiRouted : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerApiHarness> m_harness;
    double m_now = 700000000.0;
    TestServer& server() { return m_harness->server(); }
    QString token() const { return Session::routedSessionId().value_or(QString()); }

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
        m_harness->writeFile(QStringLiteral("Share/Dir/a.txt"), "a");
    }

    void cleanupTestCase()
    {
        m_harness.reset();
        platform::setClockForTesting({});
        QCOMPARE(logLinesContaining({QStringLiteral("test-token"), QStringLiteral("other-token")}), QStringList());
    }

    void settingsMapperDecodes()
    {
        server().setSettingsMapper(QJsonObject{{"PublicSharingPasswordIsRequired", true}, {"PublicSharingAllowDownload", true},
                                               {"PublicSharingAllowUpload", false}, {"PublicSharingAllowFolderSharing", true},
                                               {"PublicSharingAllowEdit", false}, {"PublicSharingLinkExpiresAfterDays", 14},
                                               {"PublicSharingMaxNumberOfDownloads", 3}});
        const auto outcome = perform<SettingsMapperResponse>(APIRouter::getSettingsMapper(token(), QStringLiteral("Share\\Dir")));
        QTRY_VERIFY(outcome->done);
        QVERIFY(outcome->onMainThread);
        QVERIFY2(outcome->value, outcome->error ? outcome->error->what() : "");
        QVERIFY(outcome->value->publicSharingPasswordIsRequired);
        QCOMPARE(outcome->value->publicSharingLinkExpiresAfterDays, 14);
        QCOMPARE(outcome->value->publicSharingMaxNumberOfDownloads, 3);
        const auto request = server().requests(QStringLiteral("/api/v1/PublicLink/GetSettingsMapper")).first();
        QCOMPARE(request.method, QStringLiteral("POST"));
        QCOMPARE(request.headers.value(QStringLiteral("content-type")), QStringLiteral("application/json"));
        QCOMPARE(request.headers.value(QStringLiteral("accept")), QStringLiteral("application/json"));
    }

    void publicLinkDecodes()
    {
        const auto outcome = perform<PublicShareLink>(APIRouter::createPublicLink(
            token(), QStringLiteral("Share\\Dir\\a.txt"), true, false, true, QStringLiteral("secret pw"), 7, 0));
        QTRY_VERIFY(outcome->done);
        QVERIFY2(outcome->value, outcome->error ? outcome->error->what() : "");
        QVERIFY(outcome->value->shareLink.startsWith(server().baseUrl().toString() + QStringLiteral("/public/")));
    }

    void uploadLinkDecodes()
    {
        server().setFixture(QStringLiteral("\\Share"), QStringLiteral("ProviderType"), QStringLiteral("AzureFileShare"));
        const auto outcome = perform<UploadLink>(APIRouter::getUploadLink(token(), QStringLiteral("Share\\Dir\\a.txt")));
        QTRY_VERIFY(outcome->done);
        QVERIFY2(outcome->value, outcome->error ? outcome->error->what() : "");
        QVERIFY(QUrl(outcome->value->link).isValid());
        QVERIFY(!outcome->value->expiresOnUtc.isEmpty());
        const auto request = server().requests(QStringLiteral("/api/v1/file/GetUploadLink")).first();
        QCOMPARE(request.query.value(QStringLiteral("Path")), QStringLiteral("Share\\Dir\\a.txt"));
        QCOMPARE(request.query.value(QStringLiteral("SessionID")), token());
        QCOMPARE(logLinesContaining({outcome->value->link}), QStringList());
    }

    void adminLogCarriesEscapedMessage()
    {
        const auto outcome = perform<EmptyResponse>(APIRouter::adminLog(token(), QStringLiteral("speed a\\b 12.5 Mbps")));
        QTRY_VERIFY(outcome->done);
        QVERIFY2(outcome->value, outcome->error ? outcome->error->what() : "");
        // One URL-decoding at the server leaves "%5C%5C" where the backslash was.
        QCOMPARE(server().logEntries(), QStringList{"speed a%5C%5Cb 12.5 Mbps"});
        QVERIFY(!server().requests(QStringLiteral("/api/v1/AdminUtils/WriteLogEntry")).first().query.contains(
            QStringLiteral("SessionID")));
    }

    void refusalsFailWithTheirStatus_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("notices");
        const QByteArray azure = "{\"ExceptionMessage\":\"User is not authorized to perform this operation.\"}";
        QTest::newRow("403 azure AD") << 403 << azure << QStringList{"azureADAuthError"};
        QTest::newRow("500 provider") << 500
                                      << QByteArray("{\"ExceptionMessage\":\"IOProviderUnathorized\",\"AuthenticationUrl\":\"https://idp.example.com/\"}")
                                      << QStringList{"providerUnathorized"};
        QTest::newRow("provider without address") << 500 << QByteArray("{\"ExceptionMessage\":\"IOProviderUnathorized\"}")
                                                  << QStringList();
        QTest::newRow("expiry is not mapped here") << 500 << QByteArray("Session is expired!") << QStringList();
        QTest::newRow("404 page") << 404 << QByteArray("<html/>") << QStringList();
    }

    void refusalsFailWithTheirStatus()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, notices);
        m_harness->answer(QStringLiteral("/api/v1/PublicLink/GetSettingsMapper"), status, body);
        NoticeRecorder recorder;
        const auto outcome = perform<SettingsMapperResponse>(APIRouter::getSettingsMapper(token(), QStringLiteral("Share")));
        QTRY_VERIFY(outcome->done);
        QVERIFY(!outcome->value);
        QVERIFY(outcome->error);
        QCOMPARE(outcome->error->kind(), RequestFailure::Kind::ServerStatus);
        QCOMPARE(outcome->error->status(), status);
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), notices);
    }

    void azureNoticeThrottledAcrossRefusals()
    {
        m_harness->answer(QStringLiteral("/api/v1/PublicLink/GetSettingsMapper"), 403,
                          "{\"ExceptionMessage\":\"User is not authorized to perform this operation.\"}");
        NoticeRecorder recorder;
        for (int i = 0; i < 2; ++i) {
            m_now += 10;
            const auto outcome = perform<SettingsMapperResponse>(APIRouter::getSettingsMapper(token(), QStringLiteral("Share")));
            QTRY_VERIFY(outcome->done);
            QCOMPARE(outcome->error->kind(), RequestFailure::Kind::ServerStatus);
        }
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), QStringList{"azureADAuthError"});
    }

    void undecodableReplyIsADecodingFailure()
    {
        m_harness->answer(QStringLiteral("/api/v1/PublicLink/GetSettingsMapper"), 200,
                          "{\"PublicSharingAllowDownload\":true}");
        const auto outcome = perform<SettingsMapperResponse>(APIRouter::getSettingsMapper(token(), QStringLiteral("Share")));
        QTRY_VERIFY(outcome->done);
        QVERIFY(outcome->error);
        QCOMPARE(outcome->error->kind(), RequestFailure::Kind::Decoding);
    }

    void speedTest_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<int>("kind");
        QTest::newRow("measured") << 0 << false << -1;
        QTest::newRow("error page is an error") << 500 << false << int(RequestFailure::Kind::ServerStatus);
        QTest::newRow("dropped connection") << 0 << true << int(RequestFailure::Kind::Network);
    }

    void speedTest()
    {
        QFETCH(int, status);
        QFETCH(bool, drop);
        QFETCH(int, kind);
        if (status || drop) {
            TestServer::Fault fault;
            fault.endpoint = QStringLiteral("/api/v2/server/GetSpeedTestFile");
            fault.status = status;
            fault.body = "<html>maintenance</html>";
            fault.dropConnection = drop;
            server().addFault(fault);
        }
        bool done = false;
        double speed = -1;
        std::optional<RequestFailure> error;
        APIClient::downloadSpeedTest([&](double measured, const std::optional<RequestFailure>& failure) {
            done = true;
            speed = measured;
            error = failure;
        });
        QTRY_VERIFY(done);
        QCOMPARE(server().requests(QStringLiteral("/api/v2/server/GetSpeedTestFile")).first().query.value(QStringLiteral("size")),
                 QStringLiteral("10"));
        if (kind < 0) {
            QVERIFY(!error);
            QVERIFY(speed > 0);
        } else {
            QVERIFY(error);
            QCOMPARE(int(error->kind()), kind);
            QCOMPARE(speed, 0.0);
        }
    }
};

QTEST_GUILESS_MAIN(TestServerApiRouted)
#include "tst_serverapi_routed.moc"
