#include "common/Version.h"

#include <QJsonDocument>
#include <QTest>

class TestVersion : public QObject {
    Q_OBJECT

private slots:
    void parsing_data();
    void parsing();
    void negativePartsBecomeZero();
    void ordering_data();
    void ordering();
    void equalityIgnoresPatchWhileOrderingDoesNot();
    void decoding_data();
    void decoding();
    void encodingUsesNamedParts();
};

void TestVersion::parsing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // "" for no value

    QTest::newRow("four parts") << "6.4.0.115" << "6.4.0.115";
    QTest::newRow("quoted") << "\"6.4.0.115\"" << "6.4.0.115";
    QTest::newRow("plus sign") << "+6.4.0.115" << "6.4.0.115";
    QTest::newRow("two parts padded") << "6.4" << "6.4.0.0";
    QTest::newRow("one part padded") << "6" << "6.0.0.0";
    QTest::newRow("fifth part ignored") << "5.4.1.13.2" << "5.4.1.13";
    QTest::newRow("garbage after the fourth part ignored") << "5.4.1.13.x" << "5.4.1.13";
    QTest::newRow("negatives clamp") << "-3.-1.2.7" << "0.0.2.7";
    QTest::newRow("leading zeros") << "06.004.0.0" << "6.4.0.0";
    QTest::newRow("quotes inside removed when both ends quoted") << "\"6.\"4\"" << "6.4.0.0";
    QTest::newRow("no numeric compare by text") << "10.0.0.0" << "10.0.0.0";
    QTest::newRow("largest part") << "9223372036854775807" << "9223372036854775807.0.0.0";

    QTest::newRow("empty") << "" << "";
    QTest::newRow("letters") << "abc" << "";
    QTest::newRow("letter part") << "6.x" << "";
    QTest::newRow("empty middle part") << "6..4" << "";
    QTest::newRow("leading space") << " 6.4" << "";
    QTest::newRow("trailing space") << "6.4 " << "";
    QTest::newRow("lone quote") << "\"" << "";
    QTest::newRow("only quotes") << "\"\"" << "";
    QTest::newRow("quote in front only") << "\"6.4.0.115" << "";
    QTest::newRow("sign without digits") << "+.4" << "";
    QTest::newRow("double sign") << "--6" << "";
    QTest::newRow("overflow") << "9223372036854775808" << "";
    QTest::newRow("trailing dot leaves an empty part") << "6.4." << "";
    QTest::newRow("non-ASCII digits") << QString::fromUtf8("\u0666.4") << "";
}

void TestVersion::parsing()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const std::optional<Version> version = Version::fromString(text);
    if (expected.isEmpty()) {
        QVERIFY2(!version, qPrintable(version ? version->description() : QString()));
    } else {
        QVERIFY(version);
        QCOMPARE(version->description(), expected);
    }
}

void TestVersion::negativePartsBecomeZero()
{
    const Version v(-1, 5, -2, 9);
    QCOMPARE(v.major(), 0);
    QCOMPARE(v.minor(), 5);
    QCOMPARE(v.build(), 0);
    QCOMPARE(v.patch(), 9);
    QCOMPARE(v.description(), QStringLiteral("0.5.0.9"));
}

void TestVersion::ordering_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("less");   // a < b
    QTest::addColumn<bool>("equal");  // a == b

    QTest::newRow("patch only differs") << "5.4.1.0" << "5.4.1.13" << true << true;
    QTest::newRow("patch decides the order") << "6.4.0.0" << "6.4.0.115" << true << true;
    QTest::newRow("minor before build") << "6.3.1.0" << "6.4.0.0" << true << false;
    QTest::newRow("numeric, not text") << "9.9.9.9" << "10.0.0.0" << true << false;
    QTest::newRow("build") << "7.0.1.0" << "7.0.2.0" << true << false;
    QTest::newRow("identical") << "7.1.0.3" << "7.1.0.3" << false << true;
    QTest::newRow("greater") << "7.1.0.0" << "7.0.9.9" << false << false;
}

void TestVersion::ordering()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, less);
    QFETCH(bool, equal);
    const Version va = *Version::fromString(a);
    const Version vb = *Version::fromString(b);
    QCOMPARE(va < vb, less);
    QCOMPARE(vb > va, less);
    QCOMPARE(va >= vb, !less);
    QCOMPARE(vb <= va, !less);
    QCOMPARE(va == vb, equal);
    QCOMPARE(va != vb, !equal);
}

void TestVersion::equalityIgnoresPatchWhileOrderingDoesNot()
{
    const Version a(5, 4, 1, 13);
    const Version b(5, 4, 1, 0);
    QVERIFY(a == b);
    QVERIFY(a > b);
    QVERIFY(a >= b);
    QVERIFY(!(a <= b));
    QVERIFY(b < a);
}

void TestVersion::decoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("string") << QByteArray(R"({"v":"7.1"})") << true << "7.1.0.0";
    QTest::newRow("unparsable string falls back") << QByteArray(R"({"v":"abc"})") << true << "1.0.0.0";
    QTest::newRow("number fails") << QByteArray(R"({"v":7})") << false << "";
    QTest::newRow("null fails") << QByteArray(R"({"v":null})") << false << "";
    QTest::newRow("object fails") << QByteArray(R"({"v":{"major":7}})") << false << "";
}

void TestVersion::decoding()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QFETCH(QString, expected);
    const QJsonValue value = QJsonDocument::fromJson(json).object().value(QStringLiteral("v"));
    QString error;
    const std::optional<Version> version = Version::decode(value, &error);
    QCOMPARE(bool(version), decodes);
    if (version)
        QCOMPARE(version->description(), expected);
    else
        QVERIFY(!error.isEmpty());
}

void TestVersion::encodingUsesNamedParts()
{
    const QJsonObject object = Version(6, 4, 0, 115).encode();
    QCOMPARE(object.value(QStringLiteral("major")).toInteger(), 6);
    QCOMPARE(object.value(QStringLiteral("minor")).toInteger(), 4);
    QCOMPARE(object.value(QStringLiteral("build")).toInteger(), 0);
    QCOMPARE(object.value(QStringLiteral("patch")).toInteger(), 115);
    QCOMPARE(object.size(), 4);
}

QTEST_GUILESS_MAIN(TestVersion)
#include "tst_Version.moc"
