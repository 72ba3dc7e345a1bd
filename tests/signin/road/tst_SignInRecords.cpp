// The sign-in records: JSON decoding (absent against wrong type), the conversion of the version 2
// configuration, and the Login2 reply text.
#include "common/BKHFileTypes.h"
#include "common/JsonDecode.h"
#include "signin/Login2.h"
#include "signin/ServerConfig.h"

#include <QTest>

// Raw JSON bytes and reply texts go through the sign-in record decoders, and the decoded fields
// are compared with tables of expected values. Each "_data" slot fills typed columns, and Qt Test
// runs the slot of the same name once per row, where QFETCH reads the columns by name. A row that
// is expected to fail ends its run right after the "decodes" or "parses" comparison, so its
// remaining columns are only fillers. The two slots without a table use fixed inputs, and no state
// passes from one slot to another.
class tst_SignInRecords : public QObject
{
    Q_OBJECT
private slots:
    void configV1_data();
    void configV1();
    void configV2_data();
    void configV2();
    void emptyConfigConverts();
    void twoFactorSettings_data();
    void twoFactorSettings();
    void supportedAuthsAndExchange();
    void fileTypes_data();
    void fileTypes();
    void login2_data();
    void login2();
};

// The rows tell three cases apart for an optional key: absent or null leaves the field empty, the
// right type fills it, and a wrong type fails the whole decode.
void tst_SignInRecords::configV1_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<QString>("version");     // "" when absent
    QTest::addColumn<double>("maxFileSize");  // -1 when absent

    QTest::newRow("empty object") << QByteArray("{}") << true << "" << -1.0;
    QTest::newRow("short version") << QByteArray(R"({"ServerVersion":"7.1"})") << true << "7.1.0.0" << -1.0;
    // The JSON type is right here, so the decode succeeds and the version falls back to 1.0.0.0.
    // The next row sends a number instead, which is a type error and fails the record.
    QTest::newRow("version text not a version") << QByteArray(R"({"ServerVersion":"abc"})") << true << "1.0.0.0" << -1.0;
    QTest::newRow("version as number fails") << QByteArray(R"({"ServerVersion":7})") << false << "" << -1.0;
    QTest::newRow("null is absent") << QByteArray(R"({"ServerVersion":null,"MaxFileSizeLimit":null})") << true << "" << -1.0;
    // JSON has a single number type, so 100 without a fraction must be accepted for a double
    // field.
    QTest::newRow("integer size is a double") << QByteArray(R"({"MaxFileSizeLimit":100})") << true << "" << 100.0;
    QTest::newRow("size as text fails") << QByteArray(R"({"MaxFileSizeLimit":"100"})") << false << "" << -1.0;
    QTest::newRow("flag as text fails") << QByteArray(R"({"MapperClientEnabled":"true"})") << false << "" << -1.0;
    QTest::newRow("unknown keys ignored") << QByteArray(R"({"Other":[1,2],"IsSuccess":true})") << true << "" << -1.0;
    // The text is valid JSON; the row fails because the top level is an array where the record
    // needs an object.
    QTest::newRow("not an object") << QByteArray("[]") << false << "" << -1.0;
}

void tst_SignInRecords::configV1()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QFETCH(QString, version);
    QFETCH(double, maxFileSize);
    const std::optional<BkhServerConfig> config = JsonDecode::decodeDocument<BkhServerConfig>(json);
    QCOMPARE(config.has_value(), decodes);
    if (!config)
        return;
    // The condition avoids dereferencing an empty optional. A null QString equals "" in QCOMPARE,
    // so an absent version matches the "" of the table.
    QCOMPARE(config->serverVersion ? config->serverVersion->description() : QString(), version);
    QCOMPARE(config->maxFileSizeLimit.value_or(-1.0), maxFileSize);
    // Encoding writes the same keys back.
    const std::optional<BkhServerConfig> again = BkhServerConfig::decode(config->encode());
    // QVERIFY leaves the slot when it fails, so the line below does not read an empty optional.
    QVERIFY(again);
    // The optionals are compared directly, without value_or: a limit that was absent must come
    // back absent and not as 0.
    QCOMPARE(again->maxFileSizeLimit, config->maxFileSizeLimit);
}

void tst_SignInRecords::configV2_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<double>("mapDriveLimit"); // -1 when absent
    QTest::addColumn<bool>("convertedHasVersion");

    QTest::newRow("version text not a version survives") << QByteArray(R"({"ServerVersion":"abc"})") << true << -1.0 << false;
    // The version 2 record reads the map-drive limit from another key, so the 5 sent here is
    // passed over and the limit stays absent.
    QTest::newRow("old map-drive key ignored") << QByteArray(R"({"MaxMapDriveFileSizeLimit":5})") << true << -1.0 << true;
    QTest::newRow("new map-drive key") << QByteArray(R"({"MapDriveClientFileSizeLimit":5})") << true << 5.0 << true;
    QTest::newRow("shares of the wrong type") << QByteArray(R"({"bkhShares":{}})") << false << -1.0 << true;
    // Decoding is all or nothing through nested lists: one share with a number as its path rejects
    // the whole configuration instead of being dropped from the list.
    QTest::newRow("a bad share fails all") << QByteArray(R"({"bkhShares":[{"SharePath":1}]})") << false << -1.0 << true;
    QTest::newRow("file types not texts") << QByteArray(R"({"blockedFileTypes":[1]})") << false << -1.0 << true;
    // The retry count must be a whole number. 2.5 is refused, not cut to 2, whereas the size
    // limits are doubles.
    QTest::newRow("retries as fraction fails") << QByteArray(R"({"ApiChecksumFailRetries":2.5})") << false << -1.0 << true;
    QTest::newRow("settings flag as text fails")
        << QByteArray(R"({"TwoFactorAutSettings":{"Enabled":"yes"}})") << false << -1.0 << true;
}

void tst_SignInRecords::configV2()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QFETCH(double, mapDriveLimit);
    QFETCH(bool, convertedHasVersion);
    const std::optional<BkhServerConfig2> config = JsonDecode::decodeDocument<BkhServerConfig2>(json);
    QCOMPARE(config.has_value(), decodes);
    if (!config)
        return;
    QCOMPARE(config->maxMapDriveFileSizeLimit.value_or(-1.0), mapDriveLimit);
    const BkhServerConfig converted = config->toServerConfig();
    QCOMPARE(converted.serverVersion.has_value(), convertedHasVersion);
    QCOMPARE(converted.maxMapDriveFileSizeLimit, config->maxMapDriveFileSizeLimit);
    // No row sends a success flag, yet the conversion must set one. Comparing with an optional
    // that holds false tells a present false from an absent value.
    QCOMPARE(converted.isSuccess, std::optional<bool>(false));
}

void tst_SignInRecords::emptyConfigConverts()
{
    const std::optional<BkhServerConfig2> config = JsonDecode::decodeDocument<BkhServerConfig2>("{}");
    QVERIFY(config);
    QVERIFY(!config->bkhShares && !config->mapperClientEnabled && !config->serverVersion);
    const BkhServerConfig converted = config->toServerConfig();
    // The version is filled in by the conversion, as the decoded record itself had none two lines
    // earlier.
    QCOMPARE(converted.serverVersion->description(), QStringLiteral("1.0.0.0"));
    QCOMPARE(converted.isSuccess, std::optional<bool>(false));
    // An absent flag passes through the conversion as absent; it is not turned into false.
    QVERIFY(!converted.mapperClientEnabled);
    // Three keys start with a small letter; encoding keeps every key as the server spells it.
    BkhServerConfig2 full;
    full.blockedFileTypes = QStringList{QStringLiteral("exe")};
    full.maxMapDriveFileSizeLimit = 3;
    // Default settings are enough, because the checks below look only for the key and not for its
    // content.
    full.twoFactorAutSettings = TwoFactorAuthSettings();
    const QJsonObject encoded = full.encode();
    QVERIFY(encoded.contains(QStringLiteral("blockedFileTypes")));
    // The member and its key have different names: maxMapDriveFileSizeLimit is written as
    // MapDriveClientFileSizeLimit. Renaming one to match the other would break the exchange with
    // the server.
    QVERIFY(encoded.contains(QStringLiteral("MapDriveClientFileSizeLimit")));
    QVERIFY(encoded.contains(QStringLiteral("TwoFactorAutSettings")));
}

// These settings have plain fields instead of optionals, so an absent key becomes false or an
// empty text. A wrong type still fails the decode.
void tst_SignInRecords::twoFactorSettings_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("host");

    QTest::newRow("empty object takes defaults") << QByteArray("{}") << true << false << "";
    QTest::newRow("all keys") << QByteArray(R"({"Enabled":true,"Host":"api-1.example","IKey":"i","SKey":"s","AKey":"a"})")
                              << true << true << "api-1.example";
    QTest::newRow("enabled as text fails") << QByteArray(R"({"Enabled":"true"})") << false << false << "";
    QTest::newRow("host as number fails") << QByteArray(R"({"Host":1})") << false << false << "";
}

void tst_SignInRecords::twoFactorSettings()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QFETCH(bool, enabled);
    QFETCH(QString, host);
    const std::optional<TwoFactorAuthSettings> settings = JsonDecode::decodeDocument<TwoFactorAuthSettings>(json);
    QCOMPARE(settings.has_value(), decodes);
    if (!settings)
        return;
    QCOMPARE(settings->enabled, enabled);
    QCOMPARE(settings->host, host);
    // Five is the number of keys in the "all keys" row. The "{}" row must give five as well, so
    // encoding writes the default values out and does not skip them.
    QCOMPARE(settings->encode().size(), 5);
}

void tst_SignInRecords::supportedAuthsAndExchange()
{
    const auto auths = JsonDecode::decodeDocument<BKHSupportedAuths>(R"({"SAMLEnabled":true,"ADFSRequired":false})");
    QVERIFY(auths);
    QCOMPARE(auths->samlEnabled, std::optional<bool>(true));
    // Enabled and required are separate keys; sending the first must not fill the second.
    QVERIFY(!auths->samlRequired);
    // The number 1 is not accepted in place of true.
    QVERIFY(!JsonDecode::decodeDocument<BKHSupportedAuths>(R"({"SAMLRequired":1})"));
    const auto exchange = JsonDecode::decodeDocument<SessionExchangeResponse>(R"({"SessionId":"s","SessionIdHash":"h"})");
    QVERIFY(exchange);
    QCOMPARE(*exchange->sessionId, QStringLiteral("s"));
    QCOMPARE(*exchange->sessionIdHash, QStringLiteral("h"));
}

void tst_SignInRecords::fileTypes_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    QTest::addColumn<QStringList>("list");
    // Decoding keeps the case of the entries: "EXE" is not lowered at this stage.
    QTest::newRow("list") << QByteArray(R"({"list":["EXE","bat"]})") << true << QStringList{"EXE", "bat"};
    QTest::newRow("absent") << QByteArray("{}") << true << QStringList();
    QTest::newRow("wrong type") << QByteArray(R"({"list":"exe"})") << false << QStringList();
}

void tst_SignInRecords::fileTypes()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QFETCH(QStringList, list);
    const std::optional<BKHFileTypes> types = JsonDecode::decodeDocument<BKHFileTypes>(json);
    QCOMPARE(types.has_value(), decodes);
    if (types)
        QCOMPARE(types->list.value_or(QStringList()), list);
}

// A reply is one text whose first and last characters are cut off and whose rest is split at
// "|;|". At least three pieces are needed; a missing fourth or fifth gives an empty field.
void tst_SignInRecords::login2_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("parses");
    QTest::addColumn<QStringList>("fields"); // token, fqdn, account, passwordResult, errorMessage

    // The four backslashes in the C++ literal are two in the reply, and the account ends up with
    // one: CORP\jdoe.
    QTest::newRow("domain account unescaped")
        << QStringLiteral("\"tok|;|corp|;|CORP\\\\jdoe\"") << true
        << QStringList{"tok", "corp", "CORP\\jdoe", "", ""};
    // Neighbouring separators yield empty pieces that keep their position, so "correctcredentials"
    // still lands in the third field, the account.
    QTest::newRow("five pieces")
        << QStringLiteral("\"|;||;|correctcredentials|;||;|Unable to login\"") << true
        << QStringList{"", "", "correctcredentials", "", "Unable to login"};
    QTest::newRow("sixth piece ignored") << QStringLiteral("\"a|;|b|;|c|;|d|;|e|;|f\"") << true
                                         << QStringList{"a", "b", "c", "d", "e"};
    // The first and last characters are cut without checking that they are quotes. Here that
    // removes "a" and "c", leaving "|;|b|;|", so only the second field has text.
    QTest::newRow("outer characters dropped whatever they are") << QStringLiteral("a|;|b|;|c") << true
                                                                << QStringList{"", "b", "", "", ""};
    // The reply holds two backslashes after t, f and p, and four inside the account. Only the
    // account is reduced, from four to two; the others keep both of theirs.
    QTest::newRow("only backslash pairs of the account") << QStringLiteral("\"t\\\\|;|f\\\\|;|a\\\\\\\\b|;|p\\\\\"")
                                                         << true << QStringList{"t\\\\", "f\\\\", "a\\\\b", "p\\\\", ""};
    QTest::newRow("two pieces") << QStringLiteral("\"a|;|b\"") << false << QStringList();
    QTest::newRow("empty") << QString() << false << QStringList();
    // A single character cannot be both the first and the last one to cut, so the text is refused
    // like an empty one.
    QTest::newRow("one character") << QStringLiteral("\"") << false << QStringList();
}

void tst_SignInRecords::login2()
{
    QFETCH(QString, reply);
    QFETCH(bool, parses);
    QFETCH(QStringList, fields);
    const std::optional<Login2> record = Login2::fromReplyText(reply);
    QCOMPARE(record.has_value(), parses);
    if (!record)
        return;
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between macro arguments.
    QCOMPARE((QStringList{record->token, record->fqdn, record->sAMAccountName, record->passwordResult,
                          record->errorMessage}),
             fields);
    // The three-argument constructor leaves the password result and the error message empty, hence
    // the blank values in the expected text.
    QCOMPARE(Login2(QStringLiteral("t"), QStringLiteral("f"), QStringLiteral("a")).description(),
             QStringLiteral("{token: t fqdn: f sAMAccountName: a passwordResult:  errorMessage: }"));
}

QTEST_GUILESS_MAIN(tst_SignInRecords)
#include "tst_SignInRecords.moc"
