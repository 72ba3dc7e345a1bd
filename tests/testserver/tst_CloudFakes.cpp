// The cloud storage fakes behind the upload links: what each service accepts and what it refuses.

#include "ServerHarness.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

constexpr qsizetype kGraphUnit = 327680;

}  // namespace

class CloudFakesTest : public QObject
{
    Q_OBJECT

private slots:
    void uploadLinkFollowsProvider_data();
    void uploadLinkFollowsProvider();
    void uploadLinkRefusals();
    void azureFilesUpload();
    void azureFilesRefusals_data();
    void azureFilesRefusals();
    void dataLakeUpload();
    void dataLakeRefusals();
    void graphUpload();
    void graphRefusals();

private:
    /// The link GetUploadLink answers for `path`, sent as the routed request sends it.
    static QString uploadLink(ServerHarness& h, const QString& path);
    /// The link's path and query, for a client already connected to the server.
    static std::string local(const ServerHarness& h, const QString& link);
};

QString CloudFakesTest::uploadLink(ServerHarness& h, const QString& path)
{
    const auto result = h.client->Get(
        ServerHarness::target(QStringLiteral("/api/v1/file/GetUploadLink"), {{QStringLiteral("Path"), path}}, QString())
        + "&SessionID=test-token");
    return objectOf(result).value(QStringLiteral("Link")).toString();
}

std::string CloudFakesTest::local(const ServerHarness& h, const QString& link)
{
    return link.mid(h.server->baseUrl().toString().size()).toStdString();
}

void CloudFakesTest::uploadLinkFollowsProvider_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("prefix");
    QTest::newRow("files") << "AzureFileShare" << "/azurefiles/Share/Dir/a%20b.bin?";
    QTest::newRow("data lake") << "AzureDataLakeStorage" << "/datalake/Share/Dir/a%20b.bin?";
    QTest::newRow("onedrive") << "OneDrive" << "/graph/uploadSession/";
    QTest::newRow("sharepoint") << "SharePoint" << "/graph/uploadSession/";
}

void CloudFakesTest::uploadLinkFollowsProvider()
{
    QFETCH(QString, provider);
    QFETCH(QString, prefix);
    ServerHarness h;
    h.server->setFixture(QStringLiteral("\\Share"), QStringLiteral("ProviderType"), provider);
    const auto result = h.client->Get(ServerHarness::target(QStringLiteral("/api/v1/file/GetUploadLink"),
                                                            {{QStringLiteral("Path"), QStringLiteral("Share\\Dir\\a b.bin")},
                                                             {QStringLiteral("SessionID"), QStringLiteral("test-token")}},
                                                            QString()));
    QCOMPARE(statusOf(result), 200);
    const QJsonObject reply = objectOf(result);
    QVERIFY(reply.value(QStringLiteral("ExpiresOnUtc")).isString());
    const QString link = reply.value(QStringLiteral("Link")).toString();
    QVERIFY2(link.startsWith(h.server->baseUrl().toString() + prefix), qPrintable(link));
    // The client appends "&..." to every link: each one already carries a query.
    QVERIFY(link.contains(QLatin1Char('?')));
}

void CloudFakesTest::uploadLinkRefusals()
{
    ServerHarness h;
    QCOMPARE(uploadLink(h, QStringLiteral("Share\\a.bin")), QString());  // no cloud provider
    h.server->setFixture(QStringLiteral("Share"), QStringLiteral("ProviderType"), QStringLiteral("AzureBlobStorage"));
    QCOMPARE(uploadLink(h, QStringLiteral("Share\\a.bin")), QString());  // Blob is Azurite's, not ours
    const QString azurite = QStringLiteral("http://127.0.0.1:10000/devstoreaccount1/share/a.bin?sv=2024-05-04&sig=x");
    h.server->setUploadLink(QStringLiteral("\\Share"), azurite);
    QCOMPARE(uploadLink(h, QStringLiteral("Share\\a.bin")), azurite);
    QCOMPARE(uploadLink(h, QStringLiteral("\\Share\\Dir\\b.bin")), azurite);

    const auto expired = h.client->Get(ServerHarness::target(QStringLiteral("/api/v1/file/GetUploadLink"),
                                                             {{QStringLiteral("Path"), QStringLiteral("Share\\a.bin")}},
                                                             QStringLiteral("stale")));
    QCOMPARE(statusOf(expired), 500);
    QVERIFY(bodyOf(expired).contains("Session is expired!"));
}

void CloudFakesTest::azureFilesUpload()
{
    ServerHarness h;
    h.server->setFixture(QStringLiteral("Share"), QStringLiteral("ProviderType"), QStringLiteral("AzureFileShare"));
    const QByteArray content = randomBytes(10'000'000);
    const std::string link = local(h, uploadLink(h, QStringLiteral("Share\\Dir\\big.bin")));

    const httplib::Headers create{{"x-ms-version", "2024-08-04"}, {"x-ms-type", "file"},
                                  {"x-ms-content-length", std::to_string(content.size())},
                                  {"x-ms-file-permission", "Inherit"}, {"x-ms-file-attributes", "None"}};
    QCOMPARE(statusOf(h.client->Put(link + "&resource=file", create, std::string(), "application/octet-stream")), 201);
    constexpr qsizetype kBlock = 4 * 1024 * 1024;
    for (qsizetype start = 0; start < content.size(); start += kBlock) {
        const QByteArray block = content.mid(start, kBlock);
        const httplib::Headers headers{{"x-ms-version", "2021-10-04"}, {"x-ms-write", "update"},
                                       {"x-ms-range", "bytes=" + std::to_string(start) + "-"
                                                          + std::to_string(start + block.size() - 1)}};
        const auto result = h.client->Put(link + "&comp=range", headers, block.constData(), size_t(block.size()),
                                          "application/octet-stream");
        QCOMPARE(statusOf(result), 201);
    }
    QVERIFY(h.readFile(QStringLiteral("Share/Dir/big.bin")) == content);
    QCOMPARE(h.server->requests().last().headers.value(QStringLiteral("x-ms-write")), QStringLiteral("update"));
}

void CloudFakesTest::azureFilesRefusals_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");

    QTest::newRow("create without length") << "create-no-length" << 400 << "MissingRequiredHeader";
    QTest::newRow("create without type") << "create-no-type" << 400 << "MissingRequiredHeader";
    QTest::newRow("range without x-ms-write") << "range-no-write" << 400 << "MissingRequiredHeader";
    QTest::newRow("range past the length") << "range-past-end" << 416 << "InvalidRange";
    QTest::newRow("inverted range") << "range-inverted" << 416 << "InvalidRange";
    QTest::newRow("body shorter than range") << "range-short-body" << 400 << "InvalidHeaderValue";
    QTest::newRow("range before create") << "range-no-file" << 404 << "ResourceNotFound";
    QTest::newRow("wrong signature") << "bad-signature" << 403 << "AuthenticationFailed";
    QTest::newRow("signature of another path") << "other-path" << 403 << "AuthenticationFailed";
}

void CloudFakesTest::azureFilesRefusals()
{
    QFETCH(QString, request);
    QFETCH(int, status);
    QFETCH(QString, code);
    ServerHarness h;
    h.server->setFixture(QStringLiteral("Share"), QStringLiteral("ProviderType"), QStringLiteral("AzureFileShare"));
    const std::string link = local(h, uploadLink(h, QStringLiteral("Share\\f.bin")));
    const httplib::Headers create{{"x-ms-type", "file"}, {"x-ms-content-length", "8"}};
    if (request != QLatin1String("range-no-file") && !request.startsWith(QLatin1String("create")))
        QCOMPARE(statusOf(h.client->Put(link + "&resource=file", create, std::string(), "application/octet-stream")), 201);

    const auto putRange = [&](const std::string& target, const std::string& range, const std::string& body, bool write = true) {
        httplib::Headers headers{{"x-ms-range", range}};
        if (write)
            headers.emplace("x-ms-write", "update");
        return h.client->Put(target + "&comp=range", headers, body, "application/octet-stream");
    };
    const httplib::Result result = [&]() -> httplib::Result {
        if (request == QLatin1String("create-no-length"))
            return h.client->Put(link + "&resource=file", httplib::Headers{{"x-ms-type", "file"}}, std::string(), "text/plain");
        if (request == QLatin1String("create-no-type"))
            return h.client->Put(link + "&resource=file", httplib::Headers{{"x-ms-content-length", "8"}}, std::string(),
                                 "text/plain");
        if (request == QLatin1String("range-no-write"))
            return putRange(link, "bytes=0-3", "abcd", false);
        if (request == QLatin1String("range-past-end"))
            return putRange(link, "bytes=6-9", "abcd");
        if (request == QLatin1String("range-inverted"))
            return putRange(link, "bytes=8-7", "");
        if (request == QLatin1String("range-short-body"))
            return putRange(link, "bytes=0-3", "abc");
        if (request == QLatin1String("bad-signature"))
            return putRange(link.substr(0, link.find("&sig=")) + "&sig=forged", "bytes=0-3", "abcd");
        if (request == QLatin1String("other-path")) {
            const std::string other = local(h, uploadLink(h, QStringLiteral("Share\\other.bin")));
            return putRange(link.substr(0, link.find('?')) + other.substr(other.find('?')), "bytes=0-3", "abcd");
        }
        return putRange(link, "bytes=0-3", "abcd");  // range-no-file
    }();
    QCOMPARE(statusOf(result), status);
    QCOMPARE(QString::fromStdString(result->get_header_value("x-ms-error-code")), code);
    QVERIFY(bodyOf(result).contains(code.toUtf8()));
}

void CloudFakesTest::dataLakeUpload()
{
    ServerHarness h;
    h.server->setFixture(QStringLiteral("Share"), QStringLiteral("ProviderType"), QStringLiteral("AzureDataLakeStorage"));
    const QByteArray content = randomBytes(25'000'000);
    // The service makes missing parent folders with the file.
    const std::string link = local(h, uploadLink(h, QStringLiteral("Share\\New\\lake.bin")));
    const httplib::Headers version{{"x-ms-version", "2024-08-04"}};
    QCOMPARE(statusOf(h.client->Put(link + "&resource=file", version, std::string(), "application/octet-stream")), 201);
    constexpr qsizetype kBlock = 10 * 1024 * 1024;
    for (qsizetype start = 0; start < content.size(); start += kBlock) {
        const QByteArray block = content.mid(start, kBlock);
        const auto result = h.client->Patch(link + "&action=append&position=" + std::to_string(start) + "&flush=true",
                                            version, block.constData(), size_t(block.size()), "application/octet-stream");
        QVERIFY(statusOf(result) >= 200 && statusOf(result) < 300);
    }
    QVERIFY(h.readFile(QStringLiteral("Share/New/lake.bin")) == content);
}

void CloudFakesTest::dataLakeRefusals()
{
    ServerHarness h;
    h.server->setFixture(QStringLiteral("Share"), QStringLiteral("ProviderType"), QStringLiteral("AzureDataLakeStorage"));
    const std::string link = local(h, uploadLink(h, QStringLiteral("Share\\lake.bin")));
    const auto patch = [&](const std::string& query, const std::string& body) {
        return h.client->Patch(link + query, body, "application/octet-stream");
    };
    const auto errorCode = [](const httplib::Result& result) {
        return objectOf(result).value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString();
    };

    const auto beforeCreate = patch("&action=append&position=0", "abc");
    QCOMPARE(statusOf(beforeCreate), 404);
    QCOMPARE(errorCode(beforeCreate), QStringLiteral("PathNotFound"));
    QCOMPARE(statusOf(h.client->Put(link + "&resource=file", std::string(), "application/octet-stream")), 201);

    const auto wrongStart = patch("&action=append&position=1", "abc");
    QCOMPARE(statusOf(wrongStart), 400);
    QCOMPARE(errorCode(wrongStart), QStringLiteral("InvalidFlushPosition"));
    QCOMPARE(statusOf(patch("&action=append&position=0", "abc")), 202);
    QCOMPARE(statusOf(patch("&action=append&position=0", "abc")), 400);  // the same append again
    QCOMPARE(statusOf(patch("&action=append&position=3", "defg")), 202);
    QCOMPARE(statusOf(patch("&action=flush&position=3", "")), 400);     // flush short of the appended data
    QCOMPARE(statusOf(patch("&action=flush&position=7", "")), 200);
    QCOMPARE(h.readFile(QStringLiteral("Share/lake.bin")), QByteArray("abcdefg"));
    QCOMPARE(statusOf(patch("&action=append&position=7&flush=true", "h")), 200);
    QCOMPARE(h.readFile(QStringLiteral("Share/lake.bin")), QByteArray("abcdefgh"));
    QCOMPARE(statusOf(patch("&action=append&position=x", "h")), 400);
}

void CloudFakesTest::graphUpload()
{
    ServerHarness h;
    h.server->setFixture(QStringLiteral("Share"), QStringLiteral("ProviderType"), QStringLiteral("OneDrive"));
    for (const int expected : {201, 200}) {  // a new file, then the same file replaced
        const QByteArray content = randomBytes(40'000'000);
        const std::string link = local(h, uploadLink(h, QStringLiteral("Share\\Dir\\one.bin")));
        constexpr qsizetype kBlock = 100 * kGraphUnit;
        for (qsizetype start = 0; start < content.size(); start += kBlock) {
            const QByteArray block = content.mid(start, kBlock);
            const qsizetype end = start + block.size() - 1;
            const httplib::Headers range{{"Content-Range", QStringLiteral("bytes %1-%2/%3").arg(start).arg(end).arg(content.size()).toStdString()}};
            const auto result = h.client->Put(link, range, block.constData(), size_t(block.size()), "application/octet-stream");
            if (end + 1 < content.size()) {
                QCOMPARE(statusOf(result), 202);
                QCOMPARE(objectOf(result).value(QStringLiteral("nextExpectedRanges")).toArray().at(0).toString(),
                         QStringLiteral("%1-%2").arg(end + 1).arg(content.size() - 1));
                QVERIFY(!QFileInfo::exists(h.rootPath + QStringLiteral("/Share/Dir/one.bin")) || expected == 200);
            } else {
                QCOMPARE(statusOf(result), expected);
                QCOMPARE(objectOf(result).value(QStringLiteral("size")).toInteger(), qint64(content.size()));
            }
        }
        QVERIFY(h.readFile(QStringLiteral("Share/Dir/one.bin")) == content);
        // The session ends with the last range.
        QCOMPARE(statusOf(h.client->Put(link, httplib::Headers{{"Content-Range", "bytes 0-0/1"}}, std::string("x"),
                                        "application/octet-stream")),
                 404);
    }
}

void CloudFakesTest::graphRefusals()
{
    ServerHarness h;
    h.server->setFixture(QStringLiteral("Share"), QStringLiteral("ProviderType"), QStringLiteral("SharePoint"));
    const std::string link = local(h, uploadLink(h, QStringLiteral("Share\\sp.bin")));
    const qsizetype total = 3 * kGraphUnit + 5;
    const QByteArray content = randomBytes(total);
    const auto put = [&](qsizetype start, qsizetype end) {
        const QByteArray body = content.mid(start, end - start + 1);
        const httplib::Headers range{{"Content-Range", QStringLiteral("bytes %1-%2/%3").arg(start).arg(end).arg(total).toStdString()}};
        return statusOf(h.client->Put(link, range, body.constData(), size_t(body.size()), "application/octet-stream"));
    };

    QCOMPARE(put(0, kGraphUnit - 2), 400);                   // not a multiple of 320 KiB and not the last
    QCOMPARE(put(0, kGraphUnit - 1), 202);
    QCOMPARE(put(0, kGraphUnit - 1), 416);                   // sent twice
    QCOMPARE(put(kGraphUnit / 2, 2 * kGraphUnit - 1), 416);  // overlaps
    QCOMPARE(put(2 * kGraphUnit, 3 * kGraphUnit - 1), 400);  // leaves a gap
    QCOMPARE(put(kGraphUnit, 3 * kGraphUnit - 1), 202);
    QCOMPARE(put(3 * kGraphUnit, total), 400);               // past the end
    QCOMPARE(statusOf(h.client->Put(link, httplib::Headers{{"Content-Range", "bytes 0-4/6"}}, std::string("abcde"),
                                    "application/octet-stream")),
             400);                                           // another total
    QCOMPARE(statusOf(h.client->Put(link, std::string("x"), "application/octet-stream")), 400);  // no Content-Range
    QCOMPARE(put(3 * kGraphUnit, total - 1), 201);
    QVERIFY(h.readFile(QStringLiteral("Share/sp.bin")) == content);
}

QTEST_GUILESS_MAIN(CloudFakesTest)
#include "tst_CloudFakes.moc"
