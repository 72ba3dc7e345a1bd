#include "transfers/CloudUploadRequests.h"

#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

const QString uploadLink = QStringLiteral("https://store.example/share/dir/a.bin?sv=2024&sig=ab%2Fc%2Bd%3D");

QByteArray headerList(const platform::HttpRequest& request)
{
    QByteArrayList names;
    for (const auto& [name, value] : request.headers)
        names << name + ": " + value;
    return names.join('|');
}

} // namespace

class TestCloudUploadRequests : public QObject
{
    Q_OBJECT

private slots:
    void blockRequests_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<quint64>("start");
        QTest::addColumn<int>("length");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("headers");

        QTest::newRow("files last range")
            << "AzureFileShare" << quint64(8388608) << 1611392 << quint64(10000000) << QByteArray("PUT")
            << uploadLink + "&comp=range"
            << QByteArray("Content-Type: application/octet-stream|x-ms-version: 2021-10-04|x-ms-write: update|"
                          "x-ms-range: bytes=8388608-9999999");
        QTest::newRow("data lake append")
            << "AzureDataLakeStorage" << quint64(31457280) << 8542720 << quint64(40000000)
            << QByteArray("PATCH") << uploadLink + "&action=append&position=31457280&flush=true"
            << QByteArray("Content-Type: application/octet-stream|x-ms-version: 2024-08-04");
        QTest::newRow("blob block")
            << "AzureBlobStorage" << quint64(0) << 10 << quint64(10) << QByteArray("PUT")
            << uploadLink + "&comp=block&blockid=BLOCKID"
            << QByteArray("Content-Type: application/octet-stream|x-ms-version: 2024-05-04");
        QTest::newRow("onedrive second range")
            << "OneDrive" << quint64(32768000) << 7232000 << quint64(40000000) << QByteArray("PUT") << uploadLink
            << QByteArray("Content-Type: application/octet-stream|Content-Range: bytes 32768000-39999999/40000000");
        QTest::newRow("sharepoint whole file")
            << "SharePoint" << quint64(0) << 10000000 << quint64(10000000) << QByteArray("PUT") << uploadLink
            << QByteArray("Content-Type: application/octet-stream|Content-Range: bytes 0-9999999/10000000");
    }

    void blockRequests()
    {
        QFETCH(QString, provider);
        QFETCH(quint64, start);
        QFETCH(int, length);
        QFETCH(quint64, total);
        QFETCH(QByteArray, method);
        QFETCH(QString, url);
        QFETCH(QByteArray, headers);

        const QByteArray data(length, 'x');
        const auto request = cloudBlockRequest(provider, uploadLink, start, data, QStringLiteral("BLOCKID"), total);
        QVERIFY(request);
        QCOMPARE(request->method, method);
        // The signature keeps its escapes: the suffix is appended to the uploadLink as plain text.
        QCOMPARE(QString::fromLatin1(request->url.toEncoded()), url);
        QCOMPARE(headerList(*request), headers);
        QCOMPARE(request->body.size(), length);
    }

    void createRequests()
    {
        const auto files = cloudCreateRequest(QStringLiteral("AzureFileShare"), uploadLink, 40000000);
        QVERIFY(files);
        QCOMPARE(files->method, QByteArray("PUT"));
        QCOMPARE(QString::fromLatin1(files->url.toEncoded()), uploadLink + "&resource=file");
        QCOMPARE(headerList(*files),
                 QByteArray("x-ms-version: 2024-08-04|x-ms-type: file|x-ms-content-length: 40000000|"
                            "x-ms-file-permission: Inherit|x-ms-file-attributes: None"));
        QVERIFY(files->body.isEmpty());

        const auto lake = cloudCreateRequest(QStringLiteral("AzureDataLakeStorage"), uploadLink, 5);
        QVERIFY(lake);
        QCOMPARE(QString::fromLatin1(lake->url.toEncoded()), uploadLink + "&resource=file");
        QCOMPARE(headerList(*lake), QByteArray("x-ms-version: 2024-08-04"));

        for (const QString provider : {"AzureBlobStorage", "OneDrive", "SharePoint", "Local", ""})
            QVERIFY2(!cloudCreateRequest(provider, uploadLink, 5), qPrintable(provider));
    }

    void commitListsEveryBlockInOrder()
    {
        const auto commit = cloudCommitRequest(uploadLink, {QStringLiteral("A"), QStringLiteral("B")});
        QCOMPARE(commit.method, QByteArray("PUT"));
        QCOMPARE(QString::fromLatin1(commit.url.toEncoded()), uploadLink + "&comp=blocklist");
        QCOMPARE(headerList(commit), QByteArray("x-ms-version: 2024-05-04"));
        QCOMPARE(commit.body, QByteArray("<BlockList><Latest>A</Latest><Latest>B</Latest></BlockList>"));
    }

    void providersAreExactTexts_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<quint64>("blockSize");
        QTest::addColumn<bool>("sends");
        QTest::newRow("files") << "AzureFileShare" << quint64(4194304) << true;
        QTest::newRow("blob") << "AzureBlobStorage" << quint64(4194304) << true;
        QTest::newRow("lake") << "AzureDataLakeStorage" << quint64(10485760) << true;
        QTest::newRow("onedrive") << "OneDrive" << quint64(32768000) << true;
        QTest::newRow("sharepoint") << "SharePoint" << quint64(32768000) << true;
        QTest::newRow("lower case") << "onedrive" << quint64(777) << false;
        QTest::newRow("local") << "Local" << quint64(777) << false;
        QTest::newRow("empty") << "" << quint64(777) << false;
    }

    void providersAreExactTexts()
    {
        QFETCH(QString, provider);
        QFETCH(quint64, blockSize);
        QFETCH(bool, sends);
        QCOMPARE(CloudProvider::blockSize(provider, 777), blockSize);
        QCOMPARE(CloudProvider::isUploadProvider(provider), sends);
        QCOMPARE(cloudBlockRequest(provider, uploadLink, 0, "abc", "id", 3).has_value(), sends);
    }

    void emptyBlockIsNeverSent()
    {
        // A range that ends before it starts is refused by every service.
        for (const QString& provider : CloudProvider::names())
            QVERIFY(!cloudBlockRequest(provider, uploadLink, 8388608, QByteArray(), "id", 8388608));
    }

    void blockAnswers()
    {
        QVERIFY(cloudBlockAccepted("AzureBlobStorage", 201));
        QVERIFY(!cloudBlockAccepted("AzureBlobStorage", 200));
        QVERIFY(!cloudBlockAccepted("AzureBlobStorage", 202));
        QVERIFY(cloudBlockAccepted("AzureFileShare", 200));
        QVERIFY(cloudBlockAccepted("AzureFileShare", 202));
        QVERIFY(cloudBlockAccepted("OneDrive", 202));
        QVERIFY(!cloudBlockAccepted("AzureDataLakeStorage", 416));
        QVERIFY(!cloudBlockAccepted("SharePoint", 0));
    }

    void blockIdsAreUniformAndUrlSafe()
    {
        const QRegularExpression lettersAndDigits(QStringLiteral("^[A-Za-z0-9]{64}$"));
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString id = makeCloudBlockId();
            QVERIFY2(lettersAndDigits.match(id).hasMatch(), qPrintable(id));
            const QByteArray digits = QByteArray::fromBase64(id.toLatin1());
            QCOMPARE(digits.size(), 48);
            QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{48}$")).match(QString::fromLatin1(digits)).hasMatch());
            seen.insert(id);
        }
        QCOMPARE(seen.size(), 200);
    }

    void quotesAreRemovedFromTheLink()
    {
        QCOMPARE(cleanUploadLink("\"" + uploadLink + "\""), uploadLink);
        const auto request = cloudBlockRequest("AzureFileShare", cleanUploadLink("\"" + uploadLink + "\""), 0, "a", "id", 1);
        QCOMPARE(QString::fromLatin1(request->url.toEncoded()), uploadLink + "&comp=range");
    }
};

QTEST_GUILESS_MAIN(TestCloudUploadRequests)
#include "tst_CloudUploadRequests.moc"
