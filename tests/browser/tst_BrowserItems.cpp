// The browser's item model: JSON form, identity and hash, the copy.

#include "browser/DLPItem.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>

namespace {

// All five optional fields hold a value, so tests may add to a date or reset the provider without
// checking first. The modification time has half a second, which a round trip has to keep.
DLPItemRef listedFile()
{
    DLPItemRef item = DLPItem::make();
    item->Name = QStringLiteral("Q1.xlsx");
    item->fullPath = QStringLiteral("/Sales\\Reports\\Q1.xlsx");
    item->Length = 1234;
    item->IsFile = true;
    item->dateModified = QDateTime(QDate(2024, 3, 1), QTime(10, 20, 30, 500), QTimeZone::utc());
    item->dateCreated = QDateTime(QDate(2023, 1, 2), QTime(3, 4, 5), QTimeZone::utc());
    item->wopiLink = QStringLiteral("https://office.example/edit?id=1");
    item->downloadDisabled = true;
    item->publicShareDisabled = true;
    item->coEditUrl = QUrl(QStringLiteral("ms-excel:ofe|u|https://sp.example/Q1.xlsx"));
    item->provider = QStringLiteral("SharePoint");
    return item;
}

} // namespace

class tst_BrowserItems : public QObject
{
    Q_OBJECT
private slots:
    void newItemEncodesInitialValues()
    {
        // A default item's path is "dav", not empty; copyTakesOnlyTheName relies on the same
        // initial value.
        const QJsonObject object = DLPItem().encode();
        QCOMPARE(object.value("Name").toString(), QString());
        QCOMPARE(object.value("fullPath").toString(), QStringLiteral("dav"));
        QCOMPARE(object.value("Length").toInteger(), 0);
        QVERIFY(object.value("child").isArray() && object.value("child").toArray().isEmpty());
        for (const char* key : {"IsFile", "downloadDisabled", "blocked", "root", "publicShareDisabled"}) {
            // isBool comes first because toBool also gives false for a missing key, which would
            // hide a flag that was never written.
            QVERIFY2(object.value(key).isBool() && !object.value(key).toBool(), key);
        }
        // Unset optional fields are left out of the object altogether, not written as null.
        for (const char* key : {"dateModified", "dateCreated", "wopiLink", "coEditUrl", "provider"})
            QVERIFY2(!object.contains(key), key);
    }

    void roundTripKeepsItemHashAndChildren()
    {
        DLPItemRef folder = DLPItem::make();
        folder->Name = QStringLiteral("Reports");
        folder->fullPath = QStringLiteral("/Sales\\Reports");
        folder->root = false;
        folder->dateModified = QDateTime(QDate(2024, 1, 1), QTime(0, 0), QTimeZone::utc());
        // Differs from its sibling in name and path, so children that came back in the wrong order
        // would not compare equal.
        DLPItemRef second = listedFile();
        second->Name = QStringLiteral("Q2.xlsx");
        second->fullPath = QStringLiteral("/Sales\\Reports\\Q2.xlsx");
        folder->child = {listedFile(), second};

        // Goes through real JSON text, so number and string formatting are tested along with the
        // object's structure.
        const QByteArray json = QJsonDocument(folder->encode()).toJson(QJsonDocument::Compact);
        QString error;
        const DLPItemRef decoded = DLPItem::decode(QJsonDocument::fromJson(json).object(), &error);
        QVERIFY2(decoded, qPrintable(error));
        // Equality looks at the path alone, so the hash comparison is what covers the other
        // fields. Neither takes in the children, which is why they are compared one by one below.
        QVERIFY(*decoded == *folder);
        QCOMPARE(decoded->hashValue(), folder->hashValue());
        QCOMPARE(decoded->child.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(*decoded->child.at(i) == *folder->child.at(i));
            QCOMPARE(decoded->child.at(i)->hashValue(), folder->child.at(i)->hashValue());
        }
        QCOMPARE(decoded->child.at(0)->coEditUrl, folder->child.at(0)->coEditUrl);
        QCOMPARE(decoded->child.at(0)->dateModified, folder->child.at(0)->dateModified);
    }

    // Dates travel as seconds since 2001-01-01 UTC, with fraction.
    void datesUseTheReferenceDate()
    {
        DLPItem item;
        item.dateCreated = QDateTime(QDate(2001, 1, 1), QTime(0, 1, 0, 250), QTimeZone::utc());
        // One minute and 250 ms after the reference date: 60 + 0.25 = 60.25.
        QCOMPARE(item.encode().value("dateCreated").toDouble(), 60.25);
    }

    void decoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        // Holds every required key but Length and child, which each row supplies. In the raw
        // string the doubled backslash is a JSON escape, so the path decodes to /S\a.
        const QByteArray base = R"("Name":"a","fullPath":"/S\\a","IsFile":true,"downloadDisabled":false,"blocked":false,"root":false,"publicShareDisabled":false)";
        auto with = [&base](const char* rest) { return "{" + base + "," + QByteArray(rest) + "}"; };
        QTest::newRow("complete") << with(R"("Length":5,"child":[])") << true;
        // The child list is required even for a file, and null does not stand in for an empty one.
        QTest::newRow("no child key") << with(R"("Length":5)") << false;
        QTest::newRow("child null") << with(R"("Length":5,"child":null)") << false;
        QTest::newRow("length -1") << with(R"("Length":-1,"child":[])") << false;
        QTest::newRow("length 1.5") << with(R"("Length":1.5,"child":[])") << false;
        QTest::newRow("length as text") << with(R"("Length":"5","child":[])") << false;
        // 2^64 - 2048, the largest double below 2^64: a length may exceed the signed 64-bit range.
        QTest::newRow("length largest") << with(R"("Length":18446744073709549568,"child":[])") << true;
        QTest::newRow("extra key") << with(R"("Length":5,"child":[],"Extra":{"x":1})") << true;
        // For an optional field null counts as absent, while a value of the wrong type fails the
        // whole item.
        QTest::newRow("wopi null") << with(R"("Length":5,"child":[],"wopiLink":null)") << true;
        QTest::newRow("wopi number") << with(R"("Length":5,"child":[],"wopiLink":3)") << false;
        QTest::newRow("date as text") << with(R"("Length":5,"child":[],"dateModified":"2024")") << false;
        QTest::newRow("coEdit not an address") << with(R"("Length":5,"child":[],"coEditUrl":"::nope")") << false;
        // One child that cannot be decoded fails its parent too; it is not skipped.
        QTest::newRow("bad grandchild") << with(R"("Length":5,"child":[{"Name":"b"}])") << false;
        // Written out in full because the shared base already holds every flag; this one lacks
        // downloadDisabled.
        QTest::newRow("flag missing")
            << QByteArray(R"({"Name":"a","fullPath":"x","Length":0,"IsFile":false,"child":[],"blocked":false,"root":false,"publicShareDisabled":false})")
            << false;
        QTest::newRow("not an object") << QByteArray("[1]") << false;
    }

    void decoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        const QJsonDocument document = QJsonDocument::fromJson(json);
        // An array is passed on as it is, so that decode itself has to refuse a value that is not
        // an object.
        const QJsonValue value = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        const DLPItemRef item = DLPItem::decode(value);
        QCOMPARE(bool(item), decodes);
        // Of the rows with this key only "wopi null" decodes, so this checks that null leaves the
        // field unset.
        if (item && json.contains("wopiLink"))
            QVERIFY(!item->wopiLink);
    }

    void copyTakesOnlyTheName()
    {
        const DLPItemRef copy = listedFile()->copy();
        QCOMPARE(copy->Name, QStringLiteral("Q1.xlsx"));
        // With the path back at its initial value, the copy does not equal the item it came from.
        QCOMPARE(copy->fullPath, QStringLiteral("dav"));
        QVERIFY(!copy->IsFile);
        QVERIFY(!copy->dateModified && !copy->dateCreated && !copy->coEditUrl);
        QVERIFY(!copy->downloadDisabled && !copy->publicShareDisabled);
    }

    // Equality is the path; the hash covers the fields, and a folder's modification date is not one.
    void identityAndHash_data()
    {
        QTest::addColumn<bool>("isFile");
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("equal");
        QTest::addColumn<bool>("sameHash");
        // Equal items may hash differently, as when only the length changes, so a differing hash
        // does not prove that two items are different.
        QTest::newRow("file length") << true << "Length" << true << false;
        QTest::newRow("file path") << true << "fullPath" << false << false;
        QTest::newRow("file modified") << true << "dateModified" << true << false;
        QTest::newRow("folder modified") << false << "dateModified" << true << true;
        QTest::newRow("folder created") << false << "dateCreated" << true << false;
        QTest::newRow("folder children") << false << "child" << true << true;
        QTest::newRow("restricted") << false << "downloadDisabled" << true << false;
        QTest::newRow("provider") << true << "provider" << true << false;
        // The same é spelled as e plus a combining accent: the paths compare equal, yet the hashes
        // differ.
        QTest::newRow("decomposed path") << true << "nfd" << true << false;
    }

    void identityAndHash()
    {
        QFETCH(bool, isFile);
        QFETCH(QString, change);
        QFETCH(bool, equal);
        QFETCH(bool, sameHash);
        DLPItemRef a = listedFile();
        a->IsFile = isFile;
        a->fullPath = QStringLiteral("/Sales\\Caf\u00e9");
        // Encoding and decoding gives a separate item with the same fields, so any difference
        // found below comes from the one change made to it.
        DLPItemRef b = DLPItem::decode(a->encode());
        QVERIFY(b);
        // A change name without a line here would leave both items alike, so a new row needs its
        // own line.
        if (change == "Length") b->Length += 1;
        if (change == "fullPath") b->fullPath += QStringLiteral("2");
        if (change == "dateModified") b->dateModified = b->dateModified->addSecs(60);
        if (change == "dateCreated") b->dateCreated = b->dateCreated->addSecs(60);
        if (change == "child") b->child.append(DLPItem::make());
        if (change == "downloadDisabled") b->downloadDisabled = !b->downloadDisabled;
        if (change == "provider") b->provider.reset();
        if (change == "nfd") b->fullPath = QStringLiteral("/Sales\\Cafe\u0301");
        QCOMPARE(*a == *b, equal);
        QCOMPARE(a->hashValue() == b->hashValue(), sameHash);
    }
};

// Runs with a core application only, so the tests need no display.
QTEST_GUILESS_MAIN(tst_BrowserItems)
#include "tst_BrowserItems.moc"
