// The two-factor client against the fake two-factor service (which checks every signature) and the
// file server's relay, over HTTPS with the run's test CA.
#include "TwoFactorHarness.h"

#include "platform/core/network/HttpSession.h"
#include "signin/twofactor/BKHDuoAuth.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <future>

using namespace std::chrono_literals;

namespace {

// An empty skey selects the fake's own key, so signatures match by default; passing another text
// gives a client whose signatures the fake rejects.
std::shared_ptr<duo::Auth> directClient(TwoFactorFake& fake, const QString& skey = QString())
{
    return std::make_shared<duo::Auth>(fake.ikey(), skey.isEmpty() ? fake.skey() : skey, fake.host(),
                                       QStringLiteral("Brackenhold test agent"));
}

// Goes below the auth wrapper so that a test can choose the method, path and parameters itself and
// look at the unprocessed HTTP reply. get() blocks without running this thread's event loop, so
// the completion has to arrive on another thread or before duoAPICall returns. The promise is
// captured by reference and lives on this stack frame, which the wait keeps in place until a value
// is set.
platform::HttpResponse rawCall(duo::Client& client, const QString& method, const QString& path,
                               const DuoParameters& params)
{
    std::promise<platform::HttpResponse> promise;
    client.duoAPICall(method, path, params, [&promise](const platform::HttpResponse& reply) { promise.set_value(reply); });
    return promise.get_future().get();
}

// Turns one asynchronous client call into a blocking one: the caller's lambda receives the
// completion and starts the request with it. The completion shares ownership of the promise, so
// the promise lasts as long as any copy of the callback does. There is no time limit here; a
// completion that never runs blocks the test.
duo::JSONReply jsonCall(const std::function<void(duo::Auth::JSONCompletion)>& call)
{
    auto promise = std::make_shared<std::promise<duo::JSONReply>>();
    call([promise](const duo::JSONReply& reply) { promise->set_value(reply); });
    return promise->get_future().get();
}

// An empty result means the call threw no RequestFailure, which is how the tests below tell
// success from failure. Exceptions of other types pass through and fail the test.
QString failureText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const RequestFailure& failure) {
        return failure.localizedDescription();
    }
    return QString();
}

} // namespace

// Qt Test runs init() and cleanup() around each test function and each data row, so request
// counts, recorded delays and settings of the fake start afresh every time. Only the printed lines
// carry over from one row to the next.
class tst_DuoClient : public QObject
{
    Q_OBJECT
    std::unique_ptr<TwoFactorHarness> h;
    std::shared_ptr<RecordingClock> clock;

private slots:
    void init()
    {
        h = std::make_unique<TwoFactorHarness>();
        QVERIFY(h->isReady());
        clock = std::make_shared<RecordingClock>();
        // Has to be in place before a test provokes a 429; otherwise the pauses would not be
        // recorded in this clock.
        DuoBackoffClock::setSharedForTesting(clock);
    }
    void cleanup()
    {
        DuoBackoffClock::setSharedForTesting(nullptr);
        // The timeout belongs to the process-wide session, and transportFailures() shortens it to
        // 300 ms. Restoring it here also covers a test that returned early from a failed check.
        platform::HttpSession::shared().setDefaultTimeout(platform::HttpSession::standardTimeout);
        h.reset();
    }

    // The fake rebuilds the canonical request with the service's encoding: any signing fault is a 401.
    void signaturesAreAccepted_data()
    {
        QTest::addColumn<QString>("username");
        QString ascii;
        // Covers 0x20 to 0x7e, 95 characters, among them the &, =, % and + that would change the
        // meaning of a query or form if they were sent unescaped.
        for (char c = 0x20; c < 0x7f; ++c)
            ascii += QLatin1Char(c);
        QTest::newRow("plain") << "jdoe";
        QTest::newRow("accented") << QStringLiteral("José Müller");
        QTest::newRow("non-Latin") << QStringLiteral("山田太郎");
        QTest::newRow("space plus slash") << "a b+c/d";
        QTest::newRow("every printable ASCII character") << ascii;
    }
    void signaturesAreAccepted()
    {
        QFETCH(QString, username);
        BKHDuoAuth duoAuth(directClient(h->fake()));
        const PreAuthResponse response = duoAuth.preAuth(username);
        // The test adds no user to the fake, so the expected answer for each name is Enroll. What
        // the rows vary is only the encoding of the name.
        QCOMPARE(response.result, std::optional(PreAuthResult::Enroll));
        const auto requests = h->fake().requests();
        QCOMPARE(requests.size(), 1);
        QVERIFY(requests[0].signatureValid);
        // Comparing the decoded value as well as the signature shows that the name survived the
        // round trip, not just that both sides signed the same bytes.
        QCOMPARE(requests[0].params.value("username"), QStringList{username});
        QCOMPARE(requests[0].headers.value("user-agent"), QStringLiteral("Brackenhold test agent"));
        QCOMPARE(requests[0].headers.value("host"), h->fake().host());
    }

    void wrongSecretIsRefused()
    {
        BKHDuoAuth duoAuth(directClient(h->fake(), QStringLiteral("not-the-secret")));
        // The reply carries no detail text, hence the bare "details: ." at the end. The printed
        // line leaves out the parentheses for the same reason; compare the "FAIL with detail" row
        // of parseJSONResponse_data().
        QCOMPARE(failureText([&] { duoAuth.ping(); }),
                 QStringLiteral("DUO server returned an error(40101): Invalid signature in request credentials with "
                                "details: ."));
        QCOMPARE(h->printed().last(), QStringLiteral("Received Invalid signature in request credentials"));
    }

    // GET carries its parameters in the query, POST in the body; only the exact "POST" is a POST.
    void requestShapes()
    {
        auto client = directClient(h->fake());
        QCOMPARE(rawCall(*client, "GET", "/auth/v2/check", {}).status, 200);
        QCOMPARE(rawCall(*client, "POST", "/auth/v2/enroll", {}).status, 200);
        // Methods are case-sensitive, so the listener refuses "post" before the fake sees it; what
        // matters is that it went as a query method (its signature is in the signing table).
        const auto lower = rawCall(*client, "post", "/auth/v2/preauth", {{"username", "jdoe"}});
        QCOMPARE(lower.url.query(), QStringLiteral("username=jdoe"));

        const auto requests = h->fake().requests();
        // Two, not three: the lower-case call is missing from the fake's record, so the checks
        // below index only the GET and the enroll POST.
        QCOMPARE(requests.size(), 2);
        for (const auto& request : requests)
            QVERIFY2(request.signatureValid, qPrintable(request.path));
        QVERIFY(requests[0].params.isEmpty());
        QVERIFY(!requests[0].headers.contains("content-type"));
        // A POST declares the form type even when it has no parameters, while the GET above must
        // not carry a content type at all.
        QCOMPARE(requests[1].headers.value("content-type"), QStringLiteral("application/x-www-form-urlencoded"));
        QVERIFY(requests[1].params.isEmpty());
    }

    // 429 answers: each resend waits the doubled value plus under a second, with the first Date and
    // Authorization; after six resends the seventh answer is passed on whatever it is.
    void rateLimitSchedule_data()
    {
        QTest::addColumn<int>("limited");
        QTest::addColumn<int>("sends");
        QTest::addColumn<bool>("answered");
        // The number of sends is 1 + min(limited, 6). Six 429 answers are used up by the first six
        // sends and the seventh succeeds; with seven, the last permitted send is itself refused,
        // so the call fails. Ten gives the same seven sends, which shows that the limit does not
        // depend on how long the service keeps refusing.
        QTest::newRow("one 429") << 1 << 2 << true;
        QTest::newRow("six 429") << 6 << 7 << true;
        QTest::newRow("seven 429") << 7 << 7 << false;
        QTest::newRow("ten 429") << 10 << 7 << false;
    }
    void rateLimitSchedule()
    {
        QFETCH(int, limited);
        QFETCH(int, sends);
        QFETCH(bool, answered);
        h->fake().setRateLimited(limited);
        BKHDuoAuth duoAuth(directClient(h->fake()));
        // RecordingClock resends at once, so the six-resend rows finish without waiting the 63
        // seconds or more (1+2+4+8+16+32) that they record.
        const QString failure = failureText([&] { duoAuth.ping(); });
        QCOMPARE(failure.isEmpty(), answered);
        if (!answered)
            QCOMPARE(failure, QStringLiteral("DUO server returned an error(42901): Too Many Requests with details: ."));

        const auto requests = h->fake().requests();
        QCOMPARE(requests.size(), sends);
        for (const auto& request : requests) {
            // The signature covers the date, so a resend must repeat both headers together; a new
            // Date beside the old Authorization would no longer match.
            QCOMPARE(request.headers.value("date"), requests[0].headers.value("date"));
            QCOMPARE(request.headers.value("authorization"), requests[0].headers.value("authorization"));
        }
        const auto delays = clock->delays();
        QCOMPARE(delays.size(), sends - 1);
        for (int i = 0; i < delays.size(); ++i) {
            // The shift doubles the floor for each resend: 1000 ms for i = 0, 2000 for i = 1, up
            // to 32000 for i = 5. The sixth delay must therefore lie between 32000 and 32999 ms,
            // the spare second leaving room for the random part.
            const auto floor = std::chrono::milliseconds(1000 << i);
            QVERIFY2(delays[i] >= floor && delays[i] < floor + 1000ms, qPrintable(QString::number(delays[i].count())));
        }
    }

    void factorParameters_data()
    {
        QTest::addColumn<QString>("factor");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("passcode");
        // The key lists are alphabetical because they are compared in order with params.keys(). A
        // passcode row names no device, and the other factors send no passcode.
        QTest::newRow("push") << "push" << QStringList{"async", "device", "factor", "username"} << "DP1" << "";
        QTest::newRow("phone") << "phone" << QStringList{"async", "device", "factor", "username"} << "DP1" << "";
        QTest::newRow("sms") << "sms" << QStringList{"async", "device", "factor", "username"} << "DP1" << "";
        QTest::newRow("passcode") << "passcode" << QStringList{"async", "factor", "passcode", "username"} << ""
                                  << "123456";
    }
    void factorParameters()
    {
        QFETCH(QString, factor);
        QFETCH(QStringList, keys);
        QFETCH(QString, device);
        QFETCH(QString, passcode);
        // Must match the passcode column of the last row, which expects Allow. It is set for the
        // other rows too, where it is not sent.
        h->fake().setPasscode("jdoe", "123456");
        BKHDuoAuth duoAuth(directClient(h->fake()));
        // The completion delivers a response or an error, so both travel through one promise as a
        // pair. The wait below keeps this local alive until the completion has set it.
        std::promise<std::pair<std::optional<AuthResponse>, std::optional<RequestFailure>>> done;
        const auto completion = [&done](const std::optional<AuthResponse>& r, const std::optional<RequestFailure>& e) {
            done.set_value({r, e});
        };
        if (factor == "push")
            duoAuth.push("jdoe", device, completion);
        else if (factor == "phone")
            duoAuth.phone("jdoe", device, completion);
        else if (factor == "sms")
            duoAuth.sms("jdoe", device, completion);
        else
            duoAuth.passcode("jdoe", passcode, completion);
        const auto [response, error] = done.get_future().get();
        QVERIFY(!error);
        // Sending an sms does not sign the user in: it ends in Deny even though the call itself
        // succeeded without an error. The other three factors end in Allow.
        QCOMPARE(response->result, factor == "sms" ? AuthResult::Deny : AuthResult::Allow);

        const auto request = h->fake().requests().last();
        QVERIFY(request.signatureValid);
        QCOMPARE(request.params.keys(), keys);
        QCOMPARE(request.params.value("factor"), QStringList{factor});
        // With async at "0" the reply to this one request already holds the final result, so the
        // test needs no authStatus() call afterwards.
        QCOMPARE(request.params.value("async"), QStringList{"0"});
    }

    // The calls the sign-in does not make are sent as the Part lists them, signed or through the relay.
    void otherCalls_data()
    {
        QTest::addColumn<bool>("routed");
        QTest::newRow("direct") << false;
        QTest::newRow("routed") << true;
    }
    void otherCalls()
    {
        QFETCH(bool, routed);
        auto client = routed ? std::shared_ptr<duo::Auth>(std::make_shared<duo::SecureAuth>("", "", h->serverHost(), "a"))
                             : directClient(h->fake());
        // The same three-argument call is made with real values and then with an empty name and
        // zeros. The first must send username, valid_secs and bypass_codes, the second no
        // parameters at all, since unset values are left out instead of being sent as empty or 0.
        jsonCall([&](auto done) { client->enroll("jdoe", 3600, 10, done); });
        jsonCall([&](auto done) { client->enroll("", 0, 0, done); });
        const duo::JSONReply status = jsonCall([&](auto done) { client->enrollStatus("DU1", "code", done); });
        QCOMPARE(status.value.toObject().value("response").toString(), QStringLiteral("waiting"));
        jsonCall([&](auto done) { client->authStatus("tx-1", done); });

        const auto requests = h->fake().requests();
        QCOMPARE(requests.size(), 4);
        // The relay has its own path prefix for enroll and enroll_status. The auth_status check
        // further down does not use it, because that call keeps the /auth/v2/ path on both routes.
        const QString prefix = routed ? QStringLiteral("/api/v1/duo/") : QStringLiteral("/auth/v2/");
        QCOMPARE(requests[0].path, prefix + "enroll");
        QCOMPARE(requests[0].params.keys(), (QStringList{"bypass_codes", "username", "valid_secs"}));
        QCOMPARE(requests[0].params.value("valid_secs"), QStringList{"3600"});
        QVERIFY(requests[1].params.isEmpty());
        QCOMPARE(requests[2].path, prefix + "enroll_status");
        QCOMPARE(requests[2].params.keys(), (QStringList{"activation_code", "user_id"}));
        QCOMPARE(requests[3].path, QStringLiteral("/auth/v2/auth_status"));
        QCOMPARE(requests[3].method, QStringLiteral("GET"));
        QCOMPARE(requests[3].params.value("txid"), QStringList{"tx-1"});
        for (const auto& request : requests) {
            QCOMPARE(request.routed, routed);
            // The relayed requests are unsigned, so the fake must report no valid signature for
            // them; a true value on the routed row would mean the client had signed.
            QCOMPARE(request.signatureValid, !routed);
        }
    }

    // The relay gets the same calls unsigned: no Authorization, no Date, the session only where it belongs.
    void routedCalls()
    {
        BKHDuoAuth routed(h->serverHost(), h->fake().twoFactorSession());
        routed.ping();
        routed.preAuth("jdoe");
        BKHDuoAuth withoutSession(h->serverHost(), QString());
        // The refusal is expected, but the request still reaches the fake and is counted as the
        // third one below.
        QVERIFY(!failureText([&] { withoutSession.preAuth("jdoe"); }).isEmpty());

        const auto requests = h->fake().requests();
        QCOMPARE(requests.size(), 3);
        for (const auto& request : requests) {
            QVERIFY(request.routed);
            QVERIFY(!request.headers.contains("authorization"));
            QVERIFY(!request.headers.contains("date"));
        }
        QCOMPARE(requests[0].method, QStringLiteral("GET"));
        QCOMPARE(requests[0].path, QStringLiteral("/api/v1/duo/ping"));
        // This client was given a session, yet ping must not send it. preauth does send it as
        // sessionId, and without a session the key is absent, not empty.
        QVERIFY(requests[0].params.isEmpty());
        QCOMPARE(requests[1].path, QStringLiteral("/api/v1/duo/preauth"));
        QCOMPARE(requests[1].params.keys(), (QStringList{"sessionId", "username"}));
        QCOMPARE(requests[2].params.keys(), QStringList{"username"});
    }

    void logo()
    {
        auto client = directClient(h->fake());
        // The logo reply is binary, so it arrives in the optional image member. A refusal is JSON
        // instead: image stays unset and the error object is in value, which the second half
        // checks with a wrong key.
        const duo::JSONReply image = jsonCall([&](auto done) { client->logo(done); });
        QVERIFY(image.image);
        QVERIFY(image.image->startsWith("\x89PNG"));
        auto wrongKey = directClient(h->fake(), "wrong");
        const duo::JSONReply refused = jsonCall([&](auto done) { wrongKey->logo(done); });
        QVERIFY(!refused.image);
        QCOMPARE(refused.value.toObject().value("stat").toString(), QStringLiteral("FAIL"));
    }

    // A call with no reply ends with an error, within the wait of the blocking calls.
    void transportFailures()
    {
        // Applies to every request on the shared session from here on, including the later parts
        // of this test; cleanup() puts the standard value back.
        platform::HttpSession::shared().setDefaultTimeout(300ms);
        h->fake().setHanging(1);
        BKHDuoAuth hanging(directClient(h->fake()));
        QCOMPARE(failureText([&] { hanging.ping(); }), QStringLiteral("The request timed out."));
        QVERIFY(h->printed().last().startsWith("Error making request: "));

        // Port 1 of the local host is expected to have no listener. Only the presence of an error
        // is checked, since the wording of a connection failure varies by platform.
        BKHDuoAuth nobody(std::make_shared<duo::Auth>("i", "s", "127.0.0.1:1", "agent"));
        QVERIFY(!failureText([&] { nobody.check(); }).isEmpty());

        // A resend that never comes: the wait gives up at its limit.
        clock->holding = true;
        h->fake().setRateLimited(1);
        BKHDuoAuth held(directClient(h->fake()));
        held.setReplyWaitLimitForTesting(300ms);
        QCOMPARE(failureText([&] { held.ping(); }), QStringLiteral("The request timed out."));
    }

    void parseJSONResponse_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QByteArray>("value");
        // An empty line column means that nothing may be printed. Expected values have their keys
        // in alphabetical order because QJsonObject sorts them, which is why "response" comes
        // before "stat" although the body has them the other way round.
        QTest::newRow("OK reply") << QByteArray(R"({"stat":"OK","response":{}})") << QString()
                                  << QByteArray(R"({"response":{},"stat":"OK"})");
        QTest::newRow("no stat") << QByteArray("{}") << "Received bad response: {}" << QByteArray("{}");
        QTest::newRow("empty body") << QByteArray() << "Error serializing JSON: no data" << QByteArray("{}");
        // Only the start of the message is given, as the rest is the JSON parser's own error text;
        // the check uses startsWith().
        QTest::newRow("not JSON") << QByteArray("<html>") << "Error serializing JSON: " << QByteArray("{}");
        QTest::newRow("FAIL") << QByteArray(R"({"stat":"FAIL","code":40002,"message":"Invalid"})") << "Received Invalid"
                              << QByteArray(R"({"code":40002,"message":"Invalid","stat":"FAIL"})");
        QTest::newRow("FAIL with detail")
            << QByteArray(R"({"stat":"FAIL","message":"Invalid","message_detail":"username"})")
            << "Received Invalid (username)"
            << QByteArray(R"({"message":"Invalid","message_detail":"username","stat":"FAIL"})");
    }
    void parseJSONResponse()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, line);
        QFETCH(QByteArray, value);
        // The printed list spans the whole process, so the size is taken first and mid(before)
        // then yields just the lines of this one parse.
        const qsizetype before = h->printed().size();
        const QJsonValue parsed = duo::Client::parseJSONResponse(body);
        // toObject() turns anything that is not an object into an empty one, so an unparsable body
        // shows up as {} here.
        QCOMPARE(QJsonDocument(parsed.toObject()).toJson(QJsonDocument::Compact), value);
        const QStringList printed = h->printed().mid(before);
        if (line.isEmpty()) {
            QVERIFY(printed.isEmpty());
        } else {
            QCOMPARE(printed.size(), 1);
            QVERIFY2(printed[0].startsWith(line), qPrintable(printed[0]));
        }
    }

    // What the wrapper makes of replies without a usable "response".
    void unwrapping_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        // A time of 0 is a valid value and must not be confused with a missing one. The next two
        // rows separate a missing field from one of the wrong type: "0" in quotes is refused, not
        // converted.
        QTest::newRow("time") << QByteArray(R"({"stat":"OK","response":{"time":0}})") << QString();
        QTest::newRow("no time") << QByteArray(R"({"stat":"OK","response":{}})")
                                 << "The data couldn't be read because it isn't in the correct format. TimeResponse: \"time\" is missing";
        QTest::newRow("time as text") << QByteArray(R"({"stat":"OK","response":{"time":"0"}})")
                                      << "The data couldn't be read because it isn't in the correct format. TimeResponse: \"time\": "
                                         "expected a number";
        // The service's own error takes precedence over the missing "response": the text is built
        // from code, message and message_detail.
        QTest::newRow("FAIL without response")
            << QByteArray(R"({"stat":"FAIL","code":40002,"message":"Invalid","message_detail":"username"})")
            << "DUO server returned an error(40002): Invalid with details: username.";
        QTest::newRow("not JSON") << QByteArray("oops")
                                  << "Responsed message from DUO could not be parsed. Message: the reply is not JSON.";
        // A "response" that is not an object is reported in the same way as one that is absent.
        QTest::newRow("response is a text") << QByteArray(R"({"stat":"OK","response":"waiting"})")
                                            << "Responsed message from DUO could not be parsed. Message: the reply "
                                               "has no \"response\".";
    }
    void unwrapping()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        platform::HttpResponse reply;
        // No server takes part: the reply is built by hand and goes through jsonReply() and
        // unwrap(), the path from raw body to typed result. The status stays at 200, so the
        // differences between rows come from the body alone.
        reply.status = 200;
        reply.body = body;
        const QString text = failureText([&] { BKHDuoAuth::unwrap<TimeResponse>(duo::Client::jsonReply(reply)); });
        QCOMPARE(text, error);
    }

    // Keys, sessions and passcodes of all the calls above never reached a printed or logged line.
    void cleanupTestCase()
    {
        // Qt Test does not call init() before this function, and cleanup() has already released
        // the last harness, so it needs one of its own.
        TwoFactorHarness last;
        // Returns the lines of every earlier test as well, because the list outlives each harness.
        // That is why this check belongs at the end of the run.
        QStringList lines = last.printed();
        for (const QString& secret : {last.fake().skey(), last.fake().twoFactorSession(), QStringLiteral("123456")}) {
            for (const QString& line : lines)
                QVERIFY2(!line.contains(secret), qPrintable(line));
        }
    }
};

// Runs with a QCoreApplication only, so the tests need no display.
QTEST_GUILESS_MAIN(tst_DuoClient)
#include "tst_DuoClient.moc"
