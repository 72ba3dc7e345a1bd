#include "platform/core/UrlQuery.h"

#include <QTest>
#include <QUrlQuery>

using Pairs = QList<QPair<QString, QString>>;

class tst_UrlQuery : public QObject {
    Q_OBJECT

private slots:
    void percentEscape_data();
    void percentEscape();
    void formBody_data();
    void formBody();
    void formBodyRoundTrips();
};

void tst_UrlQuery::percentEscape_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");

    QTest::newRow("kept as they are") << "AZaz09-._~/?" << "AZaz09-._~/?";
    QTest::newRow("blank") << "a b" << "a%20b";
    QTest::newRow("backslash") << "\\share\\a" << "%5Cshare%5Ca";
    QTest::newRow("query delimiters") << "a=1&b+c#d" << "a%3D1%26b%2Bc%23d";
    QTest::newRow("percent") << "100%" << "100%25";
    QTest::newRow("other marks") << "!*'();:@$,[]" << "%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D";
    QTest::newRow("two-byte UTF-8") << "ä" << "%C3%A4";
    QTest::newRow("four-byte UTF-8") << "😀" << "%F0%9F%98%80";
    QTest::newRow("control") << QStringLiteral("a\nb") << "a%0Ab";
    QTest::newRow("empty") << "" << "";
}

void tst_UrlQuery::percentEscape()
{
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    QCOMPARE(platform::percentEscapeQuery(text), escaped);
}

void tst_UrlQuery::formBody_data()
{
    QTest::addColumn<Pairs>("pairs");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("plain") << Pairs{{"a", "1"}, {"b", "2"}} << QByteArray("a=1&b=2");
    QTest::newRow("blank and plus") << Pairs{{"q", "a b+c"}} << QByteArray("q=a+b%2Bc");
    QTest::newRow("delimiters in values") << Pairs{{"k&=", "v&=%"}} << QByteArray("k%26%3D=v%26%3D%25");
    QTest::newRow("kept marks") << Pairs{{"x", "*-._"}} << QByteArray("x=*-._");
    QTest::newRow("slash and tilde escaped") << Pairs{{"p", "/~?"}} << QByteArray("p=%2F%7E%3F");
    QTest::newRow("UTF-8") << Pairs{{"name", "ö"}} << QByteArray("name=%C3%B6");
    QTest::newRow("empty value") << Pairs{{"a", ""}} << QByteArray("a=");
    QTest::newRow("no pairs") << Pairs{} << QByteArray();
}

void tst_UrlQuery::formBody()
{
    QFETCH(Pairs, pairs);
    QFETCH(QByteArray, body);
    QCOMPARE(platform::formUrlEncode(pairs), body);
}

void tst_UrlQuery::formBodyRoundTrips()
{
    const Pairs pairs{{"password", "p@ss w+rd&x=1%"}, {"user", "Grüße\\domain"}};
    // A form decoder reads "+" as a blank before percent-decoding.
    QString body = QString::fromLatin1(platform::formUrlEncode(pairs));
    body.replace(u'+', QStringLiteral("%20"));
    const QUrlQuery query(body);
    QCOMPARE(query.queryItemValue("password", QUrl::FullyDecoded), pairs[0].second);
    QCOMPARE(query.queryItemValue("user", QUrl::FullyDecoded), pairs[1].second);
}

QTEST_GUILESS_MAIN(tst_UrlQuery)
#include "tst_UrlQuery.moc"
