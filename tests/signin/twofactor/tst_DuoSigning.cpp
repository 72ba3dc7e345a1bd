// The canonical request and the signature, checked against values computed independently with the
// two-factor service's own canonicalisation.
#include "signin/twofactor/DuoSigning.h"

#include <QTest>
#include <QTimeZone>

using Params = DuoNormalizedParameters;
// The data tables keep their cells as QVariant, so a type used with addColumn() and QFETCH() has
// to be known to the meta-type system. The macro belongs outside the unnamed namespace below.
Q_DECLARE_METATYPE(DuoNormalizedParameters)
Q_DECLARE_METATYPE(HMACAlgorithm)

namespace {
// The date is part of the signed text, so changing it invalidates the three expected authorization
// values in canonicalRequest_data(). It is also the text that dateText() expects.
const QString date = QStringLiteral("Tue, 03 Jun 2025 14:05:09 +0000");
// Both keys go into the authorization header, so the expected values hold for this pair alone.
const QString ikey = QStringLiteral("DIWJ8X6AEYOR5OMC6TQ1");
const QString skey = QStringLiteral("Zh5eGmUq9zpfQnyUIu5OL9iWoMMv5ZNmk3zLJ4Ep");
} // namespace

// The tests follow the steps of signing a request: date text, parameter lists, the canonical text
// built from them, the header made from that text, and the HMAC by itself. When several fail
// together, the earliest step is the one to look at first.
class tst_DuoSigning : public QObject
{
    Q_OBJECT
private slots:
    // The text must keep its English day and month names whatever the default locale is, hence the
    // switch to German. It must also be in UTC: 16:05:09 at an offset of 7200 seconds is 14:05:09
    // +0000.
    void dateText()
    {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        const QDateTime moment(QDate(2025, 6, 3), QTime(16, 5, 9), QTimeZone(7200));
        QCOMPARE(duoDateString(moment), date);
        QLocale::setDefault(QLocale::c());
    }

    // Each row is one rule of the canonical parameter text: percent-encode keys and values, sort
    // by key and then by value, and join the pairs with "&".
    void canonicalParameters_data()
    {
        QTest::addColumn<Params>("params");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << Params{} << QString();
        // Upper case comes first because "B" is 0x42 and "a" is 0x61. A sort that ignores case or
        // follows a locale would give another order and so another signature.
        QTest::newRow("key order is by code unit") << Params{{"b", {"1"}}, {"a", {"2"}}, {"B", {"3"}}}
                                                   << QStringLiteral("B=3&a=2&b=1");
        // A key with several values is written once for each value, and the values are sorted
        // within the key.
        QTest::newRow("repeated key, values sorted") << Params{{"k", {"b", "a"}}} << QStringLiteral("k=a&k=b");
        QTest::newRow("prefix before longer key") << Params{{"aa", {"1"}}, {"a", {"2"}}, {"Z", {"3"}}}
                                                  << QStringLiteral("Z=3&a=2&aa=1");
        // Raw "{" and "é" sort after "b" and "z"; encoded, their "%" sorts before any letter.
        QTest::newRow("keys ordered after encoding") << Params{{"ab", {"2"}}, {"a{", {"1"}}}
                                                     << QStringLiteral("a%7B=1&ab=2");
        QTest::newRow("accented key ordered after encoding")
            << Params{{"xz", {"2"}}, {QStringLiteral("xé"), {"1"}}} << QStringLiteral("x%C3%A9=1&xz=2");
        // The order within one key follows the encoded text too: "a%7B" comes before "ab" because
        // "%" is 0x25 and "b" is 0x62.
        QTest::newRow("values ordered after encoding")
            << Params{{"k", {"ab", "a{", "xz", QStringLiteral("xé")}}}
            << QStringLiteral("k=a%7B&k=ab&k=x%C3%A9&k=xz");
        // A space becomes %20, not the "+" of HTML form encoding, and a real plus sign becomes
        // %2B, so the two cannot be confused.
        QTest::newRow("space, plus and slash") << Params{{"v", {"a b+c/d"}}} << QStringLiteral("v=a%20b%2Bc%2Fd");
        QTest::newRow("accented letter is encoded") << Params{{"username", {QStringLiteral("José")}}}
                                                    << QStringLiteral("username=Jos%C3%A9");
        // Characters outside ASCII are encoded byte by byte from their UTF-8 form, even where
        // Unicode counts them as letters. The key here is one character but three bytes, E5 90 8D.
        QTest::newRow("non-Latin letters and digits") << Params{{QStringLiteral("名"), {QStringLiteral("Ωٳ")}}}
                                                      << QStringLiteral("%E5%90%8D=%CE%A9%D9%B3");
        QTest::newRow("unreserved pass") << Params{{"k", {"Az09-._~"}}} << QStringLiteral("k=Az09-._~");
        // An empty value keeps its key and the equals sign; the pair is not dropped.
        QTest::newRow("empty value") << Params{{"k", {""}}} << QStringLiteral("k=");
    }
    void canonicalParameters()
    {
        QFETCH(Params, params);
        QFETCH(QString, expected);
        QCOMPARE(duoCanonicalParameters(params), expected);
    }

    // Every printable ASCII character but the unreserved ones is encoded, as the service does.
    void printableAscii()
    {
        QString all;
        QString expected;
        // Runs over the 95 characters from the space (0x20) to the tilde (0x7e).
        for (char c = 0x20; c < 0x7f; ++c) {
            all += QLatin1Char(c);
            // Within this ASCII range isLetterOrNumber() matches just A-Z, a-z and 0-9. Over a
            // wider range it would also accept letters that have to be encoded.
            const bool unreserved = QChar(c).isLetterOrNumber() || QByteArray("-._~").contains(c);
            // In "%%1" the first percent sign stays as text and "%1" takes the number in base 16.
            // For "{" that gives "%7b", and toUpper() makes it "%7B".
            expected += unreserved ? QString(QLatin1Char(c)) : QStringLiteral("%%1").arg(int(c), 2, 16).toUpper();
        }
        // All characters go into a single value, so sorting cannot change their order.
        QCOMPARE(duoCanonicalParameters({{"p", {all}}}), QStringLiteral("p=") + expected);
    }

    // A single string becomes a list of one, and a list keeps the order it came in. Sorting is
    // left to duoCanonicalParameters(), which is why "b" still stands before "a" here.
    void normalisation()
    {
        const DuoParameters params{{"one", QStringLiteral("x")}, {"many", QStringList{"b", "a"}}};
        const Params normalized = duoNormalizeParameters(params);
        QCOMPARE(normalized.value("one"), QStringList{"x"});
        QCOMPARE(normalized.value("many"), (QStringList{"b", "a"}));
    }

    // The canonical text is five parts joined by line feeds: date, method, host, path and
    // parameters. The authorization column is the header for the same request, signed with the
    // keys above.
    void canonicalRequest_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("path");
        QTest::addColumn<Params>("params");
        QTest::addColumn<QString>("canonical");
        QTest::addColumn<QString>("authorization");
        // With no parameters the fifth part is empty, but the line feed before it stays. Dropping
        // it would change the signature.
        QTest::newRow("GET without parameters ends in a line feed")
            << "GET" << "api-x.example.com" << "/auth/v2/check" << Params{}
            << date + "\nGET\napi-x.example.com\n/auth/v2/check\n"
            << "Basic RElXSjhYNkFFWU9SNU9NQzZUUTE6OWY1ZjlkNTNmNTQzYjg0MzEzYzIwOTU5M2QzMWU1MmZlOTc0MjAxNg==";
        QTest::newRow("accented user name")
            << "POST" << "api-x.example.com" << "/auth/v2/preauth" << Params{{"username", {QStringLiteral("José")}}}
            << date + "\nPOST\napi-x.example.com\n/auth/v2/preauth\nusername=Jos%C3%A9"
            << "Basic RElXSjhYNkFFWU9SNU9NQzZUUTE6NGUxZjdhMDgwMTQ3Y2MxMGQwZTk3ZmJhODA5NjdjZjRmZTYxNGUwNw==";
        // The method is raised to upper case and the host lowered, while the path is kept as
        // given. "factor" moves ahead of "passcode" by the key order.
        QTest::newRow("lower-case method, upper-case host")
            << "post" << "API-X.Example.com" << "/auth/v2/auth"
            << Params{{"passcode", {"a b+c/d"}}, {"factor", {"passcode"}}}
            << date + "\nPOST\napi-x.example.com\n/auth/v2/auth\nfactor=passcode&passcode=a%20b%2Bc%2Fd"
            << "Basic RElXSjhYNkFFWU9SNU9NQzZUUTE6ZjgzMDhhN2E0NGRmNmY2ZDg2NmEzOTMxYmU3NmFmYjFjNzc2M2ViYg==";
    }
    void canonicalRequest()
    {
        QFETCH(QString, method);
        QFETCH(QString, host);
        QFETCH(QString, path);
        QFETCH(Params, params);
        QFETCH(QString, canonical);
        QFETCH(QString, authorization);
        // The readable text is compared first, so a mistake in it shows up as text and not merely
        // as a different signature in the next check.
        QCOMPARE(duoCanonicalRequest(date, method, host, path, params), canonical);
        QCOMPARE(duoAuthorizationHeader(ikey, skey, method, host, path, params, date), authorization);
    }

    // Repeated keys, a value with "=", a key and value in other scripts: the encoded key ("%E4...")
    // sorts before the Latin ones.
    void serviceExample()
    {
        // The key and value are spelled as UTF-8 bytes. Where a string breaks off in the middle of
        // a character, the compiler joins the pieces before fromUtf8() reads them.
        const Params params{
            {QString::fromUtf8("\xe4\x9a\x9a\xe2\xa1\xbb\xe3\x97\x90\xe8\xbb\xb3\xe6\x9c\xa7\xe5\x80\xaa\xe0\xa0\x90\xed"
                               "\x82\x91\xc3\x88\xec\x85\xb0"),
             {QString::fromUtf8("\xe0\xbd\x85\xe1\xa9\xb6\xe3\x90\x9a\xe6\x95\x8c\xec\x88\xbf\xe9\xac\x89\xea\xaf\xa2"
                                "\xe8\x8d\x83\xe1\xac\xa7\xe6\x83\x90")}},
            {"foo", {"bar"}},
            {"baz", {"qux", "quux=quuux", "foobar=foobar", "barbaz=barbaz"}}};
        // The date is passed through as given, "-0000" included, and the path keeps its mixed
        // case. The four "baz" values come out sorted, with "quux" before "qux" because "u" is
        // below "x", and the "=" inside a value becomes %3D.
        QCOMPARE(duoCanonicalRequest("Tue, 21 Aug 2012 17:29:18 -0000", "PoSt", "foO.BAr52.cOm", "/Foo/BaR2/qux",
                                     params),
                 QStringLiteral("Tue, 21 Aug 2012 17:29:18 -0000\nPOST\nfoo.bar52.com\n/Foo/BaR2/qux\n"
                                "%E4%9A%9A%E2%A1%BB%E3%97%90%E8%BB%B3%E6%9C%A7%E5%80%AA%E0%A0%90%ED%82%91%C3%88%EC"
                                "%85%B0=%E0%BD%85%E1%A9%B6%E3%90%9A%E6%95%8C%EC%88%BF%E9%AC%89%EA%AF%A2%E8%8D%83%E1"
                                "%AC%A7%E6%83%90&"
                                "baz=barbaz%3Dbarbaz&baz=foobar%3Dfoobar&baz=quux%3Dquuux&baz=qux&foo=bar"));
    }

    // The digest is expected as lower-case hex, two digits for each byte: 32 digits for MD5, 40
    // for SHA-1 and 128 for SHA-512.
    void hashAlgorithms_data()
    {
        QTest::addColumn<HMACAlgorithm>("algorithm");
        QTest::addColumn<QString>("hex");
        QTest::newRow("MD5") << HMACAlgorithm::md5 << "80070713463e7749b90c2dc24911e275";
        QTest::newRow("SHA-1") << HMACAlgorithm::sha1 << "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9";
        QTest::newRow("SHA-224") << HMACAlgorithm::sha224
                                 << "88ff8b54675d39b8f72322e65ff945c52d96379988ada25639747e69";
        QTest::newRow("SHA-256") << HMACAlgorithm::sha256
                                 << "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8";
        QTest::newRow("SHA-384") << HMACAlgorithm::sha384
                                 << "d7f4727e2c0b39ae0f1e40cc96f60242d5b7801841cea6fc592c5d3e1ae50700582a96cf35e1e554"
                                    "995fe4e03381c237";
        QTest::newRow("SHA-512") << HMACAlgorithm::sha512
                                 << "b42af09057bac1e2d41708e48a902e09b5ff7f12ab428a4fe86653c73dd248fb82f948a549f7b791"
                                    "a5b41915ee4d1ec3935357e4e2317250d0372afa2ebeeb3a";
    }
    void hashAlgorithms()
    {
        QFETCH(HMACAlgorithm, algorithm);
        QFETCH(QString, hex);
        // The key comes before the message. Swapping the two would still give a digest of the
        // right length, but another one.
        QCOMPARE(duoHMACHex(algorithm, "key", "The quick brown fox jumps over the lazy dog"), hex);
    }
};

// The tests need no window or display, so a plain QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_DuoSigning)
#include "tst_DuoSigning.moc"
