#include "common/BKHShare.h"
#include "common/JsonDecode.h"
#include "common/SharingRecords.h"

#include <QJsonDocument>
#include <QTest>

class TestShareRecords : public QObject {
    Q_OBJECT

private slots:
    void shareWithOnlyPathHasEmptyFlags();
    void plainShareStartsWithThreeTrueFlags();
    void badValueFailsTheWholeList_data();
    void badValueFailsTheWholeList();
    void storageKeyIsMatchedExactly();
    void listRoundTripKeepsEmptyFieldsEmpty();
    void singleDriveLetterConfiguration();
    void settingsMapper_data();
    void settingsMapper();
    void publicShareLink();
};

void TestShareRecords::shareWithOnlyPathHasEmptyFlags()
{
    const auto shares = BKHShare::decodeList(R"([{"SharePath":"Projects"}])");
    QVERIFY(shares && shares->size() == 1);
    const BKHShare& share = shares->first();
    QCOMPARE(share.sharePath, QStringLiteral("Projects"));
    QVERIFY(!share.downloadEnabled && !share.mapperClientEnabled && !share.webClientEnabled);
    QVERIFY(!share.isStorageAPI && !share.stackedShares && !share.allowedPaths && !share.driveLetter);
}

void TestShareRecords::plainShareStartsWithThreeTrueFlags()
{
    BKHShare share;
    share.sharePath = QStringLiteral("Projects");
    const QJsonObject object = share.encode();
    QCOMPARE(object, (QJsonObject{{"SharePath", "Projects"},
                                  {"DownloadEnabled", true},
                                  {"MapperClientEnabled", true},
                                  {"WebClientEnabled", true}}));
}

void TestShareRecords::badValueFailsTheWholeList_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("string for a flag") << QByteArray(R"([{"SharePath":"a"},{"SharePath":"b","DownloadEnabled":"true"}])");
    QTest::newRow("object for a list") << QByteArray(R"([{"SharePath":"a","AllowedPaths":{"x":1}}])");
    QTest::newRow("number in a text list") << QByteArray(R"([{"SharePath":"a","AllowedPaths":["x",1]}])");
    QTest::newRow("bad stacked share") << QByteArray(R"([{"SharePath":"a","StackedShares":[{"ShareName":true}]}])");
    QTest::newRow("null element") << QByteArray(R"([{"SharePath":"a"},null])");
    QTest::newRow("not a list") << QByteArray(R"({"SharePath":"a"})");
    QTest::newRow("not JSON") << QByteArray("[{");
}

void TestShareRecords::badValueFailsTheWholeList()
{
    QFETCH(QByteArray, json);
    QString error;
    QVERIFY(!BKHShare::decodeList(json, &error));
    QVERIFY(!error.isEmpty());
}

void TestShareRecords::storageKeyIsMatchedExactly()
{
    const auto shares = BKHShare::decodeList(
        R"([{"SharePath":"a","IsStorageAPI":true},{"SharePath":"b","IsStorageApi":true}])");
    QVERIFY(shares);
    QVERIFY(!shares->at(0).isStorageAPI);
    QCOMPARE(shares->at(1).isStorageAPI, true);
}

void TestShareRecords::listRoundTripKeepsEmptyFieldsEmpty()
{
    BKHStackedShare stacked;
    stacked.shareName = QStringLiteral("Inner");
    stacked.isStorageAPI = true;
    BKHStackedShare bare;

    BKHShare outer;
    outer.sharePath = QStringLiteral("Outer");
    outer.driveLetter = QStringLiteral("P:");
    outer.allowedPaths = QStringList{QStringLiteral("\\a"), QString()};
    outer.downloadEnabled = false;
    outer.webClientEnabled = std::nullopt;
    outer.stackedShares = QList<BKHStackedShare>{stacked, bare};

    BKHShare empty;
    empty.downloadEnabled = empty.mapperClientEnabled = empty.webClientEnabled = std::nullopt;

    const QByteArray data = BKHShare::encodeList({outer, empty});
    QVERIFY(!data.contains("null"));
    QVERIFY(!data.contains('\n'));
    const auto back = BKHShare::decodeList(data);
    QVERIFY(back && back->size() == 2);
    const BKHShare& o = back->at(0);
    QCOMPARE(o.sharePath, outer.sharePath);
    QCOMPARE(o.driveLetter, outer.driveLetter);
    QCOMPARE(o.allowedPaths, outer.allowedPaths);
    QVERIFY(!o.rootDrive);
    QCOMPARE(o.downloadEnabled, false);
    QCOMPARE(o.mapperClientEnabled, true);
    QVERIFY(!o.webClientEnabled);
    QVERIFY(!o.isStorageAPI);
    QCOMPARE(o.stackedShares->size(), 2);
    QCOMPARE(o.stackedShares->at(0).shareName, QStringLiteral("Inner"));
    QCOMPARE(o.stackedShares->at(0).isStorageAPI, true);
    QVERIFY(!o.stackedShares->at(0).downloadEnabled);
    QCOMPARE(o.stackedShares->at(1).encode(), QJsonObject());
    QCOMPARE(back->at(1).encode(), QJsonObject());
}

void TestShareRecords::singleDriveLetterConfiguration()
{
    const auto none = JsonDecode::decodeDocument<SingleDriveLetterConfiguration>("{}");
    QVERIFY(none && !none->Shares);
    const auto some = JsonDecode::decodeDocument<SingleDriveLetterConfiguration>(
        R"({"Shares":[{"ShareName":"S","DownloadEnabled":false}]})");
    QVERIFY(some && some->Shares && some->Shares->size() == 1);
    QCOMPARE(some->Shares->first().downloadEnabled, false);
    QVERIFY(!JsonDecode::decodeDocument<SingleDriveLetterConfiguration>(R"({"Shares":{}})"));
    QCOMPARE(some->encode(), QJsonDocument::fromJson(R"({"Shares":[{"ShareName":"S","DownloadEnabled":false}]})").object());
}

void TestShareRecords::settingsMapper_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    const QByteArray complete = R"({"PublicSharingPasswordIsRequired":true,"PublicSharingAllowDownload":true,
        "PublicSharingAllowUpload":false,"PublicSharingAllowFolderSharing":true,"PublicSharingAllowEdit":false,
        "PublicSharingLinkExpiresAfterDays":30,"PublicSharingMaxNumberOfDownloads":-1})";
    QTest::newRow("complete") << complete << true;
    QTest::newRow("missing key") << QByteArray(complete).replace("\"PublicSharingAllowEdit\":false,", "") << false;
    QTest::newRow("string flag") << QByteArray(complete).replace("\"PublicSharingAllowUpload\":false", "\"PublicSharingAllowUpload\":\"false\"") << false;
    QTest::newRow("fraction days") << QByteArray(complete).replace(":30", ":30.5") << false;
    QTest::newRow("null days") << QByteArray(complete).replace(":30", ":null") << false;
}

void TestShareRecords::settingsMapper()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    const auto settings = JsonDecode::decodeDocument<SettingsMapperResponse>(json);
    QCOMPARE(bool(settings), decodes);
    if (!settings)
        return;
    QCOMPARE(settings->publicSharingPasswordIsRequired, true);
    QCOMPARE(settings->publicSharingAllowUpload, false);
    QCOMPARE(settings->publicSharingAllowFolderSharing, true);
    QCOMPARE(settings->publicSharingLinkExpiresAfterDays, 30);
    QCOMPARE(settings->publicSharingMaxNumberOfDownloads, -1);
    QCOMPARE(SettingsMapperResponse::decode(settings->encode())->encode(), settings->encode());
}

void TestShareRecords::publicShareLink()
{
    const auto link = JsonDecode::decodeDocument<PublicShareLink>(R"({"ShareLink":"https://h/p/abc","Other":1})");
    QVERIFY(link);
    QCOMPARE(link->shareLink, QStringLiteral("https://h/p/abc"));
    QCOMPARE(link->encode(), (QJsonObject{{"ShareLink", "https://h/p/abc"}}));
    QVERIFY(!JsonDecode::decodeDocument<PublicShareLink>("{}"));
    QVERIFY(!JsonDecode::decodeDocument<PublicShareLink>(R"({"ShareLink":5})"));
}

QTEST_GUILESS_MAIN(TestShareRecords)
#include "tst_ShareRecords.moc"
