#include "common/FileSystemInfo.h"
#include "common/JsonDecode.h"

#include <QLocale>
#include <QTest>

namespace {

template <class T>
std::optional<T> decode(const QByteArray& json)
{
    QString error;
    std::optional<T> result = JsonDecode::decodeDocument<T>(json, &error);
    if (!result && error.isEmpty())
        qWarning("decode failed without a reason");
    return result;
}

QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

} // namespace

class TestFileRecords : public QObject {
    Q_OBJECT

private slots:
    void listingEntryWithNameAndFolderFlagOnly();
    void fullEntryDecodes();
    void wrongTypesFailTheRecord_data();
    void wrongTypesFailTheRecord();
    void nullIsAbsent();
    void attributes_data();
    void attributes();
    void dateForms_data();
    void dateForms();
    void dateParsingIgnoresTheLocale();
    void folderListingFailsWithOneBadEntry();
    void requiredKeys_data();
    void requiredKeys();
    void emptyFolderRecord();
    void officeEditURL_data();
    void officeEditURL();
    void encodingLeavesEmptyFieldsOut();
};

void TestFileRecords::listingEntryWithNameAndFolderFlagOnly()
{
    const auto info = decode<FileSystemInfoEx>(R"({"Name":"Docs","IsFolder":true})");
    QVERIFY(info);
    QCOMPARE(info->name, QStringLiteral("Docs"));
    QCOMPARE(info->isFolder, true);
    QVERIFY(!info->ext && !info->exists && !info->length && !info->isFile && !info->attributes);
    QVERIFY(!info->creationTimeUtc && !info->lastWriteTimeUtc && !info->Locks && !info->xmlLocks);
    QVERIFY(!info->canCreateUploadSession && !info->providerType && !info->wopiEditUrl);
}

void TestFileRecords::fullEntryDecodes()
{
    const auto info = decode<FileSystemInfoEx>(R"({
        "Extension":".docx","Name":"Plan.docx","FullPathReal":"\\S\\Plan.docx","FullName":"S\\Plan.docx",
        "Attributes":11,"IsFolder":false,"XmlLocks":[{"value":"a"}],"XmlProperties":"<p/>",
        "OfficeFileOpenedDirectly":false,"Exists":true,"Length":9223372036854775808,"IsFile":true,
        "IsLocked":true,"DownloadDisabled":false,"WopiEditUrl":"https://w/e","PublicSharingDisabled":true,
        "ProviderType":"OneDrive","CreationTimeUtc":"2024-03-05T14:07:09.250000Z",
        "LastWriteTimeUtc":"2024-03-05T14:07:09Z","Locks":[],"CanCreateUploadSession":true,
        "Unknown":{"ignored":1}})");
    QVERIFY(info);
    QCOMPARE(info->ext, QStringLiteral(".docx"));
    QCOMPARE(info->fullPathReal, QStringLiteral("\\S\\Plan.docx"));
    QCOMPARE(info->attributes, FileAttributesD::ReadOnly);
    QCOMPARE(info->xmlLocks->size(), 1);
    QCOMPARE(info->xmlLocks->first().value, QStringLiteral("a"));
    QCOMPARE(info->length, quint64(1) << 63); // beyond the signed range
    QCOMPARE(info->creationTimeUtc, utc(2024, 3, 5, 14, 7, 9, 250));
    QCOMPARE(info->lastWriteTimeUtc, utc(2024, 3, 5, 14, 7, 9));
    QVERIFY(info->Locks && info->Locks->isEmpty());
    QCOMPARE(info->providerType, QStringLiteral("OneDrive"));
    QCOMPARE(info->canCreateUploadSession, true);
}

void TestFileRecords::wrongTypesFailTheRecord_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("string for a flag") << QByteArray(R"({"Name":"a","IsFile":"true"})");
    QTest::newRow("number for a flag") << QByteArray(R"({"Name":"a","Exists":1})");
    QTest::newRow("number for a text") << QByteArray(R"({"Name":5})");
    QTest::newRow("fraction for a length") << QByteArray(R"({"Name":"a","Length":2.5})");
    QTest::newRow("negative length") << QByteArray(R"({"Name":"a","Length":-1})");
    QTest::newRow("string length") << QByteArray(R"({"Name":"a","Length":"12"})");
    QTest::newRow("attributes as string") << QByteArray(R"({"Name":"a","Attributes":"11"})");
    QTest::newRow("attributes as fraction") << QByteArray(R"({"Name":"a","Attributes":1.5})");
    QTest::newRow("object for a lock list") << QByteArray(R"({"Name":"a","Locks":{"value":"x"}})");
    QTest::newRow("bad lock entry") << QByteArray(R"({"Name":"a","XmlLocks":[{"value":3}]})");
    QTest::newRow("date with a space for the T") << QByteArray(R"({"Name":"a","CreationTimeUtc":"2024-03-05 14:07:09Z"})");
    QTest::newRow("date as number") << QByteArray(R"({"Name":"a","LastWriteTimeUtc":0})");
    QTest::newRow("not an object") << QByteArray(R"(["Name"])");
}

void TestFileRecords::wrongTypesFailTheRecord()
{
    QFETCH(QByteArray, json);
    QVERIFY(!decode<FileSystemInfoEx>(json));
}

void TestFileRecords::nullIsAbsent()
{
    const auto info = decode<FileSystemInfoEx>(
        R"({"Name":null,"Length":null,"CreationTimeUtc":null,"Locks":null,"Attributes":null})");
    QVERIFY(info);
    QVERIFY(!info->name && !info->length && !info->creationTimeUtc && !info->Locks && !info->attributes);
}

void TestFileRecords::attributes_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("expected");
    QTest::newRow("archive") << QByteArray("0") << int(FileAttributesD::Archive);
    QTest::newRow("read-only") << QByteArray("11") << int(FileAttributesD::ReadOnly);
    QTest::newRow("temporary") << QByteArray("15") << int(FileAttributesD::Temporary);
    QTest::newRow("16 is normal") << QByteArray("16") << int(FileAttributesD::Normal);
    QTest::newRow("a Windows flag bit is normal") << QByteArray("32") << int(FileAttributesD::Normal);
    QTest::newRow("negative is normal") << QByteArray("-1") << int(FileAttributesD::Normal);
    QTest::newRow("whole-number double") << QByteArray("5.0") << int(FileAttributesD::Hidden);
}

void TestFileRecords::attributes()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, expected);
    const auto info = decode<FileSystemInfoEx>("{\"Attributes\":" + raw + "}");
    QVERIFY(info && info->attributes);
    QCOMPARE(int(*info->attributes), expected);
    QCOMPARE(info->encode().value(QStringLiteral("Attributes")).toInt(), expected);
}

void TestFileRecords::dateForms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected"); // invalid: no date

    QTest::newRow("six fraction digits, Z") << "2024-03-05T14:07:09.123456Z" << utc(2024, 3, 5, 14, 7, 9, 123);
    QTest::newRow("seven fraction digits") << "2024-03-05T14:07:09.1234567Z" << utc(2024, 3, 5, 14, 7, 9, 123);
    QTest::newRow("one fraction digit") << "2024-03-05T14:07:09.5Z" << utc(2024, 3, 5, 14, 7, 9, 500);
    QTest::newRow("offset +hhmm") << "2024-03-05T14:07:09.000000+0130" << utc(2024, 3, 5, 12, 37, 9);
    QTest::newRow("offset -hh:mm") << "2024-03-05T14:07:09.000000-05:00" << utc(2024, 3, 5, 19, 7, 9);
    QTest::newRow("GMT offset") << "2024-03-05T14:07:09.000000GMT+01:00" << utc(2024, 3, 5, 13, 7, 9);
    QTest::newRow("whole seconds, Z") << "2024-03-05T14:07:09Z" << utc(2024, 3, 5, 14, 7, 9);
    QTest::newRow("leap day") << "2024-02-29T00:00:00Z" << utc(2024, 2, 29, 0, 0, 0);

    QTest::newRow("space for T") << "2024-03-05 14:07:09Z" << QDateTime();
    QTest::newRow("whole seconds with an offset") << "2024-03-05T14:07:09+0000" << QDateTime();
    QTest::newRow("fraction without zone") << "2024-03-05T14:07:09.123" << QDateTime();
    QTest::newRow("no zone") << "2024-03-05T14:07:09" << QDateTime();
    QTest::newRow("month 13") << "2024-13-05T14:07:09Z" << QDateTime();
    QTest::newRow("not a leap year") << "2023-02-29T00:00:00Z" << QDateTime();
    QTest::newRow("hour 24") << "2024-03-05T24:00:00Z" << QDateTime();
    QTest::newRow("trailing newline") << "2024-03-05T14:07:09Z\n" << QDateTime();
    QTest::newRow("date only") << "2024-03-05" << QDateTime();
    QTest::newRow("empty") << "" << QDateTime();
}

void TestFileRecords::dateForms()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    const std::optional<QDateTime> date = BKHDateFormatter().date(text);
    if (!expected.isValid()) {
        QVERIFY2(!date, qPrintable(date ? date->toString(Qt::ISODateWithMs) : QString()));
        return;
    }
    QVERIFY(date);
    QCOMPARE(*date, expected);
    QCOMPARE(date->timeSpec(), Qt::UTC);
    QCOMPARE(BKHDateFormatter().date(BKHDateFormatter().string(*date)), date);
}

void TestFileRecords::dateParsingIgnoresTheLocale()
{
    const QLocale before;
    for (const char* name : {"ar_EG", "fa_IR", "th_TH", "de_DE"}) {
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
        QCOMPARE(BKHDateFormatter().date(QStringLiteral("2024-03-05T14:07:09.250000Z")),
                 utc(2024, 3, 5, 14, 7, 9, 250));
        QCOMPARE(BKHDateFormatter().string(utc(2024, 3, 5, 14, 7, 9, 250)),
                 QStringLiteral("2024-03-05T14:07:09.250000+0000"));
    }
    QLocale::setDefault(before);
}

void TestFileRecords::folderListingFailsWithOneBadEntry()
{
    const auto good = JsonDecode::decodeDocumentArray<FileSystemInfoEx>(R"([{"Name":"a"},{"Name":"b"}])");
    QVERIFY(good && good->size() == 2);
    QVERIFY(!JsonDecode::decodeDocumentArray<FileSystemInfoEx>(R"([{"Name":"a"},{"Name":"b","IsFile":"no"}])"));
    QVERIFY(!JsonDecode::decodeDocumentArray<FileSystemInfoEx>(R"([{"Name":"a"},null])"));
}

void TestFileRecords::requiredKeys_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");

    QTest::newRow("Ex2 complete") << "Ex2" << QByteArray(R"({"Name":"a","Exists":true,"Length":3,"IsFile":true})") << true;
    QTest::newRow("Ex2 without IsFile") << "Ex2" << QByteArray(R"({"Name":"a","Exists":true,"Length":3})") << false;
    QTest::newRow("Ex2 null Name") << "Ex2" << QByteArray(R"({"Name":null,"Exists":true,"Length":3,"IsFile":true})") << false;
    QTest::newRow("Ex2 negative Length") << "Ex2" << QByteArray(R"({"Name":"a","Exists":true,"Length":-3,"IsFile":true})") << false;
    QTest::newRow("Ex3 only Name") << "Ex3" << QByteArray(R"({"Name":"a"})") << true;
    QTest::newRow("Ex3 without Name") << "Ex3" << QByteArray(R"({"Extension":".docx"})") << false;
    QTest::newRow("Ex3 fraction Attributes") << "Ex3" << QByteArray(R"({"Name":"a","Attributes":0.5})") << false;
    QTest::newRow("Ex3 times stay text") << "Ex3" << QByteArray(R"({"Name":"a","CreationTimeUtc":"not a date"})") << true;
    QTest::newRow("Lock all false") << "Lock" << QByteArray(R"({"LocksCount":0,"LockedByMySessionId":false,"LockedByMySessionIdForCoEdit":false,"LockedByOtherSessionId":false,"OpenedDirectly":false})") << true;
    QTest::newRow("Lock without OpenedDirectly") << "Lock" << QByteArray(R"({"LocksCount":0,"LockedByMySessionId":false,"LockedByMySessionIdForCoEdit":false,"LockedByOtherSessionId":false})") << false;
    QTest::newRow("Lock string count") << "Lock" << QByteArray(R"({"LocksCount":"0","LockedByMySessionId":false,"LockedByMySessionIdForCoEdit":false,"LockedByOtherSessionId":false,"OpenedDirectly":false})") << false;
    QTest::newRow("LockInfo empty") << "LockInfo" << QByteArray("{}") << true;
    QTest::newRow("LockInfo capital Value ignored") << "LockInfo" << QByteArray(R"({"Value":3})") << true;
}

void TestFileRecords::requiredKeys()
{
    QFETCH(QString, record);
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    bool result = false;
    if (record == QLatin1String("Ex2"))
        result = bool(decode<FileSystemInfoEx2>(json));
    else if (record == QLatin1String("Ex3"))
        result = bool(decode<FileSystemInfoEx3>(json));
    else if (record == QLatin1String("Lock"))
        result = bool(decode<LockFile4Response>(json));
    else
        result = bool(decode<LockInfo>(json));
    QCOMPARE(result, decodes);
}

void TestFileRecords::emptyFolderRecord()
{
    const FileSystemInfoEx3 empty;
    QCOMPARE(empty.Name, QString());
    QCOMPARE(empty.Extension, QString());
    QCOMPARE(empty.Length, 0u);
    QCOMPARE(empty.Attributes, 0);
    QCOMPARE(empty.IsLocked, false);
    QVERIFY(!empty.WebUrl && !empty.ProviderType && !empty.WopiEditUrl && !empty.Locks);
    QVERIFY(!empty.officeEditURL());
}

void TestFileRecords::officeEditURL_data()
{
    QTest::addColumn<QString>("extension"); // "-" for none
    QTest::addColumn<QString>("webUrl");    // "-" for none
    QTest::addColumn<QString>("expected");  // "" for no address

    QTest::newRow("docx with _layouts") << ".docx" << "https://t.sharepoint.com/sites/a/_layouts/15/Doc.aspx?x=1"
                                        << "ms-word:ofe%7Cu%7Chttps://t.sharepoint.com/sites/a/Documents/Plan%20A.docx";
    QTest::newRow("xlsx unchanged address") << ".xlsx" << "https://h/x y%.xlsx#f"
                                            << "ms-excel:ofe%7Cu%7Chttps://h/x%20y%25.xlsx%23f";
    QTest::newRow("ppt") << ".ppt" << "https://h/p" << "ms-powerpoint:ofe%7Cu%7Chttps://h/p";
    QTest::newRow("non-ASCII as UTF-8") << ".doc" << QString::fromUtf8("https://h/\u00e4") << "ms-word:ofe%7Cu%7Chttps://h/%C3%A4";
    QTest::newRow("capital extension") << ".DOCX" << "https://h/p" << "";
    QTest::newRow("other extension") << ".pdf" << "https://h/p" << "";
    QTest::newRow("no extension") << "-" << "https://h/p" << "";
    QTest::newRow("no web address") << ".docx" << "-" << "";
}

void TestFileRecords::officeEditURL()
{
    QFETCH(QString, extension);
    QFETCH(QString, webUrl);
    QFETCH(QString, expected);
    FileSystemInfoEx3 item;
    item.Name = QStringLiteral("Plan A.docx");
    item.Extension = extension == QLatin1String("-") ? std::nullopt : std::optional<QString>(extension);
    item.WebUrl = webUrl == QLatin1String("-") ? std::nullopt : std::optional<QString>(webUrl);
    const std::optional<QUrl> url = item.officeEditURL();
    if (expected.isEmpty()) {
        QVERIFY(!url);
        return;
    }
    QVERIFY(url);
    QCOMPARE(QString::fromLatin1(url->toEncoded()), expected);
}

void TestFileRecords::encodingLeavesEmptyFieldsOut()
{
    FileSystemInfoEx info;
    info.name = QStringLiteral("a");
    info.length = 7;
    info.creationTimeUtc = utc(2024, 3, 5, 14, 7, 9, 250);
    const QJsonObject object = info.encode();
    QCOMPARE(object.keys(), (QStringList{"CreationTimeUtc", "Length", "Name"}));
    const auto back = FileSystemInfoEx::decode(object);
    QVERIFY(back);
    QCOMPARE(back->creationTimeUtc, info.creationTimeUtc);
    QCOMPARE(back->length, info.length);
}

QTEST_GUILESS_MAIN(TestFileRecords)
#include "tst_FileRecords.moc"
