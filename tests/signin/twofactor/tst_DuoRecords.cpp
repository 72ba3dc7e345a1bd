// Reading the two-factor answers: required and optional keys, enumeration fallbacks, the clock.
#include "common/JsonDecode.h"
#include "signin/twofactor/DuoRecords.h"

#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>

namespace {

// One device object as raw JSON text, spliced into a larger document by the "auth with two
// devices" row. It has to stay valid JSON by itself, without a trailing comma.
const QByteArray device = "{\"capabilities\":[\"push\",\"sms\"],\"device\":\"DP1\",\"display_name\":\"Phone 1\","
                          "\"name\":\"phone1\",\"number\":\"XXX-1\",\"type\":\"phone\"}";

// Gives an empty optional when the document is refused. enrollPortalKeyIsExact() dereferences the
// result at once, so its JSON has to decode.
std::optional<PreAuthResponse> preAuth(const QByteArray& json)
{
    return JsonDecode::decodeDocument<PreAuthResponse>(json);
}

} // namespace

class tst_DuoRecords : public QObject
{
    Q_OBJECT
private slots:
    // Absent values are flattened so that they fit plain columns: an empty "result" stands for a
    // missing result, and -1 devices for a missing list. An empty array would give 0 instead.
    void preAuthResponse_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QString>("result");
        QTest::addColumn<int>("devices");
        QTest::newRow("allow without devices") << QByteArray(R"({"result":"allow","status_msg":"ok"})") << true
                                               << "allow" << -1;
        // The same device appears twice and the expected count is 2, so entries with equal ids are
        // not merged.
        QTest::newRow("auth with two devices")
            << QByteArray(R"({"result":"auth","status_msg":"ok","devices":[)" + device + "," + device + "]}") << true
            << "auth" << 2;
        // Unknown text falls back to enroll, while a missing result stays empty and a result of
        // the wrong JSON type refuses the whole document. The next two rows hold those other
        // cases.
        QTest::newRow("unknown result is enroll") << QByteArray(R"({"result":"waiting","status_msg":"x"})") << true
                                                  << "enroll" << -1;
        QTest::newRow("no result") << QByteArray(R"({"status_msg":"x"})") << true << "" << -1;
        QTest::newRow("result not text fails") << QByteArray(R"({"result":1,"status_msg":"x"})") << false << "" << -1;
        QTest::newRow("status_msg missing fails") << QByteArray(R"({"result":"allow"})") << false << "" << -1;
        // One bad entry in the list refuses the whole response; the entry is not dropped. It also
        // lacks "type" and "display_name", but deviceFields() shows that a device decodes without
        // them.
        QTest::newRow("device without number fails")
            << QByteArray(R"({"status_msg":"x","devices":[{"capabilities":[],"device":"d","name":"n"}]})") << false
            << "" << -1;
        QTest::newRow("device without name fails")
            << QByteArray(R"({"status_msg":"x","devices":[{"capabilities":[],"device":"d","number":"1"}]})") << false
            << "" << -1;
    }
    void preAuthResponse()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        QFETCH(QString, result);
        QFETCH(int, devices);
        const auto response = preAuth(json);
        QCOMPARE(response.has_value(), decodes);
        // Rows that must fail end here, since the checks below dereference the response.
        if (!response)
            return;
        QCOMPARE(response->result ? toText(*response->result) : QString(), result);
        QCOMPARE(response->devices ? int(response->devices->size()) : -1, devices);
    }

    // This key is camel case although its neighbours, such as status_msg, use underscores. The
    // underscore spelling is ignored like an unknown key: the response still decodes, and the
    // field stays empty.
    void enrollPortalKeyIsExact()
    {
        QCOMPARE(preAuth("{\"status_msg\":\"x\",\"enrollPortalUrl\":\"https:\\/\\/e\"}")->enrollPortalUrl, QString("https://e"));
        QVERIFY(!preAuth("{\"status_msg\":\"x\",\"enroll_portal_url\":\"https:\\/\\/e\"}")->enrollPortalUrl);
    }

    // The first two columns hold JSON fragments, not plain values, so "type" carries its own
    // quotes. An empty "type" leaves the key out of the object.
    void deviceFields_data()
    {
        QTest::addColumn<QByteArray>("capabilities");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QList<AuthDeviceCapability>>("expected");
        QTest::addColumn<QString>("expectedType");
        using C = AuthDeviceCapability;
        QTest::newRow("all known") << QByteArray(R"(["auto","push","sms","phone","mobile_otp"])") << R"("token")"
                                   << QList<C>{C::Auto, C::Push, C::SMS, C::Phone, C::MobileOTP} << "token";
        // The unknown "fingerprint" becomes Auto in its own place, so two entries in give two
        // entries out. The unknown type "landline" falls back to phone.
        QTest::newRow("unknown capability is auto") << QByteArray(R"(["sms","fingerprint"])") << R"("landline")"
                                                    << QList<C>{C::SMS, C::Auto} << "phone";
        QTest::newRow("no type") << QByteArray("[]") << QString() << QList<C>{} << QString();
    }
    void deviceFields()
    {
        QFETCH(QByteArray, capabilities);
        QFETCH(QString, type);
        QFETCH(QList<AuthDeviceCapability>, expected);
        QFETCH(QString, expectedType);
        // The object is left open here, so that the optional type can be added before the closing
        // brace.
        QByteArray json = R"({"capabilities":)" + capabilities + R"(,"device":"d","name":"n","number":"1")";
        if (!type.isEmpty())
            json += R"(,"type":)" + type.toUtf8();
        json += "}";
        const auto decoded = JsonDecode::decodeDocument<AuthDevice>(json);
        QVERIFY(decoded);
        QCOMPARE(decoded->capabilities, expected);
        QCOMPARE(decoded->type ? toText(*decoded->type) : QString(), expectedType);
    }

    // Stricter than the pre-authentication answer: the result is required, and unknown text such
    // as "waiting" becomes Deny, so an unrecognised answer does not read as permission.
    void authResponse()
    {
        const auto allow = JsonDecode::decodeDocument<AuthResponse>(
            R"({"result":"allow","status":"allow","status_msg":"Success"})");
        QVERIFY(allow);
        QCOMPARE(allow->result, AuthResult::Allow);
        const auto other = JsonDecode::decodeDocument<AuthResponse>(R"({"result":"waiting","status":"s","status_msg":"m"})");
        QCOMPARE(other->result, AuthResult::Deny);
        QVERIFY(!JsonDecode::decodeDocument<AuthResponse>(R"({"status":"s","status_msg":"m"})"));

        // Written and read back: the three keys survive, the device token does not travel.
        AuthResponse written = *allow;
        // Without a token set here, the last check would hold even if encode() wrote the token
        // out.
        written.trustedDeviceToken = QStringLiteral("tdt");
        const auto reread = AuthResponse::decode(written.encode());
        QCOMPARE(reread->result, AuthResult::Allow);
        QCOMPARE(reread->statusMsg, QStringLiteral("Success"));
        QVERIFY(!reread->trustedDeviceToken);
    }

    // The number counts seconds from midnight UTC on 1 January 2001, not from 1970, and fractions
    // count down to the millisecond: 1.5 gives 00:00:01.500. The same number as quoted text is
    // refused.
    void timeCountsFrom2001()
    {
        const auto zero = JsonDecode::decodeDocument<TimeResponse>(R"({"time":0})");
        QCOMPARE(zero->time, QDateTime(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc()));
        const auto fraction = JsonDecode::decodeDocument<TimeResponse>(R"({"time":1.5})");
        QCOMPARE(fraction->time, QDateTime(QDate(2001, 1, 1), QTime(0, 0, 1, 500), QTimeZone::utc()));
        QVERIFY(!JsonDecode::decodeDocument<TimeResponse>(R"({"time":"0"})"));
    }

    // The answer proper sits under "response", beside "stat". An envelope without "response" is
    // refused, even when its stat is "OK".
    void wholeRoutedReply()
    {
        const auto reply = JsonDecode::decodeDocument<PreAuthResponseR>(
            R"({"stat":"OK","response":{"result":"deny","status_msg":"Locked out"}})");
        QVERIFY(reply);
        QCOMPARE(reply->response.result, std::optional(PreAuthResult::Deny));
        QVERIFY(!JsonDecode::decodeDocument<PreAuthResponseR>(R"({"stat":"OK"})"));
    }
};

QTEST_GUILESS_MAIN(tst_DuoRecords)
#include "tst_DuoRecords.moc"
