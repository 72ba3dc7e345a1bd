// The login window against the test server over HTTP on 127.0.0.1, with the real keyring.
#include "LoginHarness.h"

#include "common/Utilities.h"
#include "platform/core/LoginItem.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/network/PlainHttpOrigin.h"
#include "signin/KeyChain.h"
#include "signin/NetworkReachability.h"

#include <QCheckBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTimer>
#include <QUrlQuery>

// Drives the login window from the server check to the hand-off of a finished sign-in, and
// compares what the window shows with the requests the server recorded and with what is left in
// Session, the settings stores and the keyring. A test makes a LoginHarness, sets how its server
// answers, opens the window, and usually lets connectTo() finish the server check before submit()
// sends the form. Alerts hold the sign-in up until answerAlert() closes them, and
// h.delegate.logins counts the hand-offs. Answers arrive through the event loop, so outcomes are
// waited for, and a server setting must be made before the step it is to affect.
Q_DECLARE_METATYPE(TestServer::LoginScenario)
Q_DECLARE_METATYPE(TwoFactorAuthSettings)

namespace {

// Form encoding may write a space as '+', which QUrlQuery leaves as a plus sign. A real plus
// arrives as %2B and is not touched by the replacement: "one+%2B+two" becomes "one%20%2B%20two",
// which decodes to "one + two".
QUrlQuery formOf(const TestServer::RecordedRequest& request)
{
    return QUrlQuery(QString::fromLatin1(request.body).replace(QLatin1Char('+'), QStringLiteral("%20")));
}

// The default decoding of QUrlQuery keeps some escapes, %25 among them, so "100%25sure" would not
// come back as "100%sure". A key that is not in the form gives an empty string.
QString decoded(const QUrlQuery& form, const QString& key)
{
    return form.queryItemValue(key, QUrl::FullyDecoded);
}

} // namespace

// Qt Test runs these slots in the order they are declared. A slot ending in _data supplies the
// rows for its namesake, and cleanup() runs after each test and each row rather than as a test.
class tst_LoginWindow : public QObject
{
    Q_OBJECT
private slots:
    void signInWithPassword();
    // No request ever waits on the window's thread.
    void cleanup() { QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0); }
    void windowStaysResponsiveWhileWaiting();
    void passwordReachesServerExactly_data();
    void passwordReachesServerExactly();
    void loginOutcomes_data();
    void loginOutcomes();
    void alertsKeepTheirOrder();
    void twoFactorHandOff_data();
    void twoFactorHandOff();
    void configurationRefused();
    void olderServerChain();
    void serverCheckFailures_data();
    void serverCheckFailures();
    void unreachableNetworkAsksToRetry();
    void plainHttpAsksFirst();
    void serverInvalidBeforeLogin();
    void emailRequired();
    void authorizationDiversion();
    void savedSignInRestores();
    void automaticSignInWaitsForServerCheck();
    void mapAtStartupSwitchesLoginItem();
};

// Follows one complete sign-in and then looks at every place it leaves something: Session in
// memory, the store shared with the drive host, the form's own settings, the keyring and the
// server's log. A second window then reads the saved part back.
void tst_LoginWindow::signInWithPassword()
{
    LoginHarness h;
    QVERIFY(h.started);
    // Given in capitals on purpose: the notice and the stored list are both expected to say "exe".
    h.server->setBlockedFileTypes({QStringLiteral("EXE")});
    LoginViewController* login = h.openWindow();
    // Before a server check the window does not know the kind of sign-in, so it offers no login
    // button.
    QCOMPARE(login->ssoState(), SSOState::unknown);
    QVERIFY(!login->loginButton()->isVisible());

    QVERIFY(h.connectTo(login, h.address()));
    QCOMPARE(login->ssoState(), SSOState::regular);
    QVERIFY(login->loginButton()->isVisible() && !login->connectButton()->isVisible());
    // The checks further down on the saved name, address and password depend on this tick.
    login->rememberMeCheckBox()->click();
    // The extended configuration, asked for after the session is saved, names other shares than
    // the first one: the drive host must read these.
    TestServer::Fault extended;
    extended.endpoint = QStringLiteral("/api/v2/server/GetServerConfig3");
    extended.status = 200;
    extended.body = QJsonDocument(QJsonObject{{"MapperClientEnabled", true},
                                              {"ServerVersion", "7.0.0.0"},
                                              {"AllowPasswordSaving", true},
                                              {"blockedFileTypes", QJsonArray{"EXE"}},
                                              {"allowedFileTypes", QJsonArray{}},
                                              {"bkhShares", QJsonArray{QJsonObject{{"SharePath", "Extended"}}}},
                                              {"SSOEnabled", false},
                                              {"SLOEnabled", false},
                                              {"ApiValidateChecksumBeforeSave", false},
                                              {"ApiChecksumFailRetries", 2},
                                              {"ApiSaveFileFirstToMemoryLaterToDisk", false}})
                        .toJson(QJsonDocument::Compact);
    // The fault replaces the answer of this one endpoint; the others keep the server's usual
    // answers. It has to be in place before the form is submitted, as the sign-in asks for it on
    // the way.
    h.server->addFault(extended);
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    // The file-type notice comes first; the sign-in completes once it is closed.
    QCOMPARE(LoginHarness::answerAlert(login),
             QStringLiteral("\n\nThe administrator has blocked the following file types when using the mapped drive client: exe"));
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 10000);

    QCOMPARE(Session::token(), std::optional<QString>(QStringLiteral("test-token")));
    QCOMPARE(Session::serverURL(), std::optional<QString>(h.address()));
    QCOMPARE(Session::serverVersion()->description(), QStringLiteral("7.0.0.0"));
    QCOMPARE(Session::serverVersionString(), QStringLiteral("7.0.0.0"));
    QCOMPARE(Session::viewerFileTypes(), std::optional<QStringList>(QStringList{"", "pdf", "docx", "txt"}));
    QCOMPARE(Session::shares()->size(), 1);
    // The name "Extended" occurs only in the body built above, so finding it shows that the later
    // configuration replaced the shares of the first.
    QCOMPARE(Session::shares()->constFirst().sharePath, std::optional<QString>(QStringLiteral("Extended")));

    // The session the drive host reads.
    const platform::SettingsStore shared = platform::SettingsStore::appGroup();
    // Not the token: it stays in memory, and the drive host gets it over the bus.
    QVERIFY(!shared.contains(SharedKey::apiToken));
    {
        // The raw bytes are searched rather than single keys, so the token would be found under
        // whatever name it was written.
        QFile file(shared.filePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("test-token"));
    }
    QCOMPARE(shared.text(SharedKey::server), std::optional<QString>(h.address()));
    QCOMPARE(shared.text(SharedKey::serverVersion), std::optional<QString>(QStringLiteral("7.0.0.0")));
    QCOMPARE(shared.textList(SharedKey::blockedFileTypes), std::optional<QStringList>(QStringList{"exe"}));
    // An empty list is not the same as a missing key: the optional must hold a value, and that
    // value must be a list without entries.
    QCOMPARE(shared.textList(SharedKey::allowedFileTypes), std::optional<QStringList>(QStringList()));
    // The shares are kept as one encoded value, which is decoded here the way a reader of the
    // store would have to. The dereference needs the key to be there.
    const std::optional<QList<BKHShare>> sharedShares = BKHShare::decodeList(*shared.data(SharedKey::bkhShares));
    QVERIFY(sharedShares);
    QCOMPARE(sharedShares->size(), 1);
    QCOMPARE(sharedShares->constFirst().sharePath, std::optional<QString>(QStringLiteral("Extended")));
    QCOMPARE(shared.boolean(SharedKey::apiValidateChecksumBeforeSave), std::optional<bool>(false));
    QCOMPARE(shared.integer(SharedKey::apiChecksumFailRetries), std::optional<qint64>(2));
    QCOMPARE(shared.boolean(SharedKey::apiSaveFileFirstToMemoryLaterToDisk), std::optional<bool>(false));
    // The extended configuration above names neither limit. An unset limit must leave no key at
    // all, rather than a zero that could be read as a limit.
    QVERIFY(!shared.contains(SharedKey::mapDriveSizeLimit));
    QVERIFY(!shared.contains(SharedKey::serverFileSizeLimit));

    // The form and the password are remembered; the password only in the keyring.
    const platform::SettingsStore defaults = platform::SettingsStore::standard();
    QCOMPARE(defaults.text(QStringLiteral("unCID")), std::optional<QString>(LoginHarness::user));
    QCOMPARE(defaults.text(QStringLiteral("url")), std::optional<QString>(h.address()));
    // The keyring entry is found by user and server address together, so both must match what was
    // typed at the sign-in.
    QCOMPARE(KeyChain::load(LoginHarness::user, h.address()), std::optional<QByteArray>(LoginHarness::password.toUtf8()));
    for (const QString& file : {defaults.filePath(), shared.filePath()}) {
        QFile settings(file);
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QVERIFY(!settings.readAll().contains(LoginHarness::password.toUtf8()));
    }

    // The newer server: the extended configuration and the speed test, whose figure reaches the server's log.
    QVERIFY(!h.server->requests(QStringLiteral("/api/v2/server/GetServerConfig3")).isEmpty());
    // The speed test's log entry may reach the server after the sign-in has been counted, so it is
    // waited for separately.
    QTRY_VERIFY_WITH_TIMEOUT(!h.server->logEntries().isEmpty(), 10000);
    QVERIFY(h.server->logEntries().constFirst().startsWith(QStringLiteral("Speed: ")));
    QVERIFY(LoginHarness::isIdle(login));

    // A new window fills its form from the saved sign-in.
    h.window.reset();
    // The old pointer belonged to the window that was just reset, so the checks go on through the
    // new one.
    LoginViewController* again = h.openWindow();
    again->restoreSavedLogin();
    QCOMPARE(again->urlTextField()->text(), h.address());
    QCOMPARE(again->usernameTextField()->text(), LoginHarness::user);
    QCOMPARE(again->passwordTextField()->text(), LoginHarness::password);
    QVERIFY(again->rememberMeCheckBox()->isChecked());
    // Compared without waiting: the kind of sign-in has to be in place by the time
    // restoreSavedLogin() returns.
    QCOMPARE(again->ssoState(), SSOState::regular);
}

// A timer on the window's own thread serves as the probe. If a request blocked that thread, the
// timer could not fire and the count would stand still.
void tst_LoginWindow::windowStaysResponsiveWhileWaiting()
{
    LoginHarness h;
    TestServer::Fault slow;
    slow.endpoint = QStringLiteral("/api/v1/server/GetServerConfig");
    // The server check and the sign-in each get one slow answer, so both halves of the test have a
    // wait to look into. The pauses of 1000 ms below must stay shorter than this delay, or the
    // answer would be there before the checks.
    slow.delayMs = 1500;
    h.server->addFault(slow);
    slow.endpoint = QStringLiteral("/api/v1/user/Login2");
    h.server->addFault(slow);
    LoginViewController* login = h.openWindow();

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);
    login->urlTextField()->setText(h.address());
    login->connectButton()->click();
    // The slow answer is awaited on the worker: the window's loop goes on and shows the busy sign.
    QTRY_VERIFY(login->progressIndicator()->isVisible());
    QTest::qWait(1000);
    QVERIFY(login->pendingRequests() > 0);
    // At 20 ms a tick, 1000 ms gives about 50 ticks. Asking for 25 leaves room for a loaded
    // machine and still fails if the loop was held up for most of the wait.
    QVERIFY2(ticks >= 25, qPrintable(QString::number(ticks)));
    QVERIFY(!login->connectButton()->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(login->ssoState(), SSOState::regular, 10000);
    QVERIFY(LoginHarness::isIdle(login));

    ticks = 0;
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    QTest::qWait(1000);
    // The sign-in answer is held back for 1500 ms and only about 1000 have passed, so nothing can
    // have been handed on yet.
    QCOMPARE(h.delegate.logins, 0);
    QVERIFY(ticks >= 25);
    QVERIFY(login->progressIndicator()->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 10000);
}

// Each password holds characters that mean something in a form body or need more than one byte, so
// a missing or doubled escaping step changes it.
void tst_LoginWindow::passwordReachesServerExactly_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("percent") << QStringLiteral("100%sure");
    // Sent without escaping its percent sign, or decoded once too often, this would arrive as
    // "a&b".
    QTest::newRow("percent escape look-alike") << QStringLiteral("a%26b");
    // Unescaped, the ampersand would end the field: the password would arrive as "a=b", and a
    // field "c" with the value "d" would appear beside it.
    QTest::newRow("equals and ampersand") << QStringLiteral("a=b&c=d");
    // An unescaped plus would be read as a space, leaving three spaces between the words.
    QTest::newRow("plus and space") << QStringLiteral("one + two");
    // The characters have to travel as escaped UTF-8, for example "ä" as %C3%A4.
    QTest::newRow("non-ASCII") << QStringLiteral("pässwörd€");
}

void tst_LoginWindow::passwordReachesServerExactly()
{
    QFETCH(QString, password);
    LoginHarness h;
    // The server knows this user with exactly this password, so a mangled one already fails the
    // sign-in. The name carries a plus sign too, which puts the username field to the same test.
    h.server->addUser(QStringLiteral("bob+x@corp"), password);
    LoginViewController* login = h.openWindow();
    QVERIFY(h.connectTo(login, h.address()));
    LoginHarness::submit(login, QStringLiteral("bob+x@corp"), password);
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 10000);

    const QList<TestServer::RecordedRequest> posts = h.server->requests(QStringLiteral("/api/v1/user/Login2"));
    // One post only: a sign-in that first failed and was then repeated with another encoding would
    // show up as two.
    QCOMPARE(posts.size(), 1);
    QCOMPARE(posts.constFirst().headers.value(QStringLiteral("content-type")), QStringLiteral("application/x-www-form-urlencoded"));
    const QUrlQuery form = formOf(posts.constFirst());
    QCOMPARE(decoded(form, QStringLiteral("password")), password);
    QCOMPARE(decoded(form, QStringLiteral("username")), QStringLiteral("bob+x@corp"));
    QCOMPARE(decoded(form, QStringLiteral("version")), appVersionString());
    // The identifier is optional, so the field is compared only on a machine that has one.
    if (const std::optional<QString> device = deviceIdentifier())
        QCOMPARE(decoded(form, QStringLiteral("deviceIdentifier")), *device);
}

void tst_LoginWindow::loginOutcomes_data()
{
    // LoginScenario can be a column type because it is declared as a metatype at the top; Qt Test
    // stores and fetches the values of a row by their metatype.
    QTest::addColumn<TestServer::LoginScenario>("scenario");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("alert");   // the first alert, "" for none
    QTest::addColumn<bool>("signedIn");

    using S = TestServer::LoginScenario;
    // Shown for a wrong password and also for a failure of the web service, where the password
    // sent is the right one.
    const QString incorrect = QStringLiteral("Incorrect username or password!");
    const QString notProvisioned = QStringLiteral("The System Administrator has not provisioned your account for remote access "
                                                  "to any shares, please contact your internal IT Department.");
    QTest::newRow("bad password") << S::Normal << "wrong" << incorrect << false;
    QTest::newRow("home drive limit") << S::HomeDriveLimit << LoginHarness::password << notProvisioned << false;
    QTest::newRow("no shares") << S::NoShares << LoginHarness::password << notProvisioned << false;
    QTest::newRow("password expired") << S::PasswordExpired << LoginHarness::password << "Your password has expired." << false;
    QTest::newRow("web service failure") << S::WebServiceFailure << LoginHarness::password << incorrect << false;
    // The one row that goes on to a sign-in: a password about to expire only warns, while an
    // expired one stops.
    QTest::newRow("password days left") << S::PasswordDaysLeft << LoginHarness::password
                                        << "Your password will expire in 3 day(s)" << true;
}

void tst_LoginWindow::loginOutcomes()
{
    QFETCH(TestServer::LoginScenario, scenario);
    QFETCH(QString, password);
    QFETCH(QString, alert);
    QFETCH(bool, signedIn);
    LoginHarness h;
    h.server->setLoginScenario(scenario);
    LoginViewController* login = h.openWindow();
    QVERIFY(h.connectTo(login, h.address()));
    LoginHarness::submit(login, LoginHarness::user, password);
    // The alert has to be answered before the hand-off is waited for, since even the warning that
    // lets the sign-in go on holds it up until it is closed.
    QCOMPARE(LoginHarness::answerAlert(login), alert);
    if (signedIn) {
        QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 10000);
    } else {
        // The form is given back, nothing was handed on.
        QVERIFY(LoginHarness::isIdle(login));
        QVERIFY(login->loginButton()->isEnabled());
        QVERIFY(!login->passwordTextField()->isReadOnly());
        QCOMPARE(h.delegate.logins, 0);
        // Earlier tests in this class have signed in, so this check also depends on no session
        // outliving its harness.
        QVERIFY(!Session::token());
        QVERIFY(!platform::SettingsStore::appGroup().contains(SharedKey::apiToken));
    }
}

// Two alerts fall due in one sign-in here. Reading them one after the other, with the hand-off
// counter checked in between, shows that the second neither replaces the first nor is skipped.
void tst_LoginWindow::alertsKeepTheirOrder()
{
    LoginHarness h;
    h.server->setLoginScenario(TestServer::LoginScenario::PasswordDaysLeft);
    h.server->setServerConfigField(QStringLiteral("MaxFileSizeLimit"), 100);
    LoginViewController* login = h.openWindow();
    QVERIFY(h.connectTo(login, h.address()));
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    // The expiry warning is raised first; the notices wait for it, and the hand-off for them.
    QCOMPARE(LoginHarness::answerAlert(login), QStringLiteral("Your password will expire in 3 day(s)"));
    QCOMPARE(h.delegate.logins, 0);
    QCOMPARE(LoginHarness::answerAlert(login), QStringLiteral("The administrator has enabled a maximum file size of 100.0MB"));
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 10000);
    // The configured 100 is in megabytes and the session keeps bytes: 100 * 1024 * 1024 =
    // 104857600.
    QCOMPARE(Session::serverFileSizeLimit(), std::optional<double>(104857600.0));
}

void tst_LoginWindow::twoFactorHandOff_data()
{
    QTest::addColumn<bool>("askedByLogin2");
    QTest::newRow("Login2 asks for it") << true;
    QTest::newRow("the configuration enables it") << false;
}

// A second factor can be demanded in two ways, by the answer to Login2 or by the configuration
// read after it. Both must end in the same signal with the same settings, and neither may count as
// a finished sign-in.
void tst_LoginWindow::twoFactorHandOff()
{
    QFETCH(bool, askedByLogin2);
    LoginHarness h;
    const QJsonObject settings{{"Enabled", true}, {"Host", "api-1.example.com"}, {"IKey", "ik"}, {"SKey", "sk"}, {"AKey", "ak"}};
    h.server->setTwoFactorAuthSettings(settings);
    if (askedByLogin2)
        h.server->setLoginScenario(TestServer::LoginScenario::TwoFactorRequired);
    LoginViewController* login = h.openWindow();
    // A spy records only what is emitted after it is made, so it is attached before the sign-in
    // starts.
    QSignalSpy duo(login, &LoginViewController::duoAuthRequested);
    QVERIFY(h.connectTo(login, h.address()));
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    QTRY_COMPARE_WITH_TIMEOUT(duo.size(), 1, 10000);
    // The settings travel as a signal argument held in a QVariant, which is why their type is
    // declared as a metatype at the top.
    const auto handed = duo.takeFirst().constFirst().value<TwoFactorAuthSettings>();
    // Encoding the received value again and comparing whole objects covers all five fields at
    // once, including any that got lost in decoding.
    QCOMPARE(handed.encode(), settings);
    // The sign-in stops halfway, so the window has to keep the account it was for, while the
    // session still has no token.
    QVERIFY(login->loginInfo);
    QCOMPARE(login->loginInfo->sAMAccountName, QStringLiteral("CORP\\alice"));
    QCOMPARE(h.delegate.logins, 0);
    QVERIFY(!Session::token());
    // The settings road reads neither the viewer types nor the newer configuration.
    QCOMPARE(h.server->requests(QStringLiteral("/api/v2/server/GetServerConfig2")).isEmpty(), askedByLogin2);
    // When Login2 asks, the settings are fetched once from their own endpoint. When the
    // configuration enables the second factor, it has brought them along, and that endpoint is not
    // called.
    QCOMPARE(h.server->requests(QStringLiteral("/api/v1/server/GetTwoFactorAuthSettings")).size(), askedByLogin2 ? 1 : 0);
}

void tst_LoginWindow::configurationRefused()
{
    LoginHarness h;
    h.server->setServerConfigField(QStringLiteral("MapperClientEnabled"), false);
    LoginViewController* login = h.openWindow();
    // The first configuration does not judge the flag: the check passes and the sign-in refuses.
    QVERIFY(h.connectTo(login, h.address()));
    // The refusal comes after the server check has passed, at the configuration read during the
    // sign-in, so the form has to be submitted to see it.
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    QCOMPARE(LoginHarness::answerAlert(login), QStringLiteral("The Mapper Client is disabled on the server side."));
    QVERIFY(LoginHarness::isIdle(login));
    QCOMPARE(h.delegate.logins, 0);

    // Too new a server.
    h.server->setServerConfigField(QStringLiteral("MapperClientEnabled"), true);
    // The same window is used again with another reason to refuse. The flag is switched back on
    // first, or its alert would come up instead of this one.
    h.server->setServerVersion(QStringLiteral("10.1.0.0"));
    login->loginButton()->click();
    QCOMPARE(LoginHarness::answerAlert(login),
             QStringLiteral("Your server version 10.1 requires a client upgrade. Please upgrade your client."));
    QVERIFY(LoginHarness::isIdle(login));
}

void tst_LoginWindow::olderServerChain()
{
    LoginHarness h;
    // With this answer from GetServerConfig2 the sign-in must still succeed, taking the file types
    // from the two v1 endpoints checked below.
    h.server->setServerConfig2SessionExpired(true);
    h.server->setServerVersion(QStringLiteral("6.0.0.0"));
    h.server->setBlockedFileTypes({QStringLiteral("BAT")});
    h.server->setAllowedFileTypes({QStringLiteral("PDF")});
    // A file-type notice is still expected below, in spite of this option.
    h.server->setServerConfigField(QStringLiteral("FileTypesMessageOption"), QStringLiteral("NoMessage"));
    LoginViewController* login = h.openWindow();
    QVERIFY(h.connectTo(login, h.address()));
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    // The allowed list wins the notice.
    QCOMPARE(LoginHarness::answerAlert(login),
             QStringLiteral("\n\nThe administrator has permitted only the following file types: pdf"));
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 10000);
    // Both lists reach the session in lower case, even though the notice spoke only of the
    // permitted types.
    QCOMPARE(Session::blockedFileTypes(), std::optional<QStringList>(QStringList{"bat"}));
    QCOMPARE(Session::allowedFileTypes(), std::optional<QStringList>(QStringList{"pdf"}));
    for (const QString& endpoint : {QStringLiteral("/api/v1/server/GetBlockedFileTypes"),
                                    QStringLiteral("/api/v1/server/GetAllowedFileTypes")}) {
        const auto requests = h.server->requests(endpoint);
        QCOMPARE(requests.size(), 1);
        // These requests must carry no query parameters at all.
        QVERIFY(requests.constFirst().query.isEmpty());
    }
    // 6.0.0.0 is not above 6.4.0.0: no extended configuration, no speed test.
    QVERIFY(h.server->requests(QStringLiteral("/api/v2/server/GetServerConfig3")).isEmpty());
    QVERIFY(h.server->logEntries().isEmpty());
}

// The first column is the text the server answers with. A plain true is the only accepted answer,
// so a quoted "true", a string rather than a boolean, is refused like false.
void tst_LoginWindow::serverCheckFailures_data()
{
    QTest::addColumn<QString>("isServerValid");
    QTest::addColumn<bool>("serverUp");
    QTest::newRow("server not valid") << "false" << true;
    QTest::newRow("server says neither") << "\"true\"" << true;
    // The answer itself would be accepted here, so this row can fail only because there is no
    // connection.
    QTest::newRow("nothing listens") << "true" << false;
}

void tst_LoginWindow::serverCheckFailures()
{
    QFETCH(QString, isServerValid);
    QFETCH(bool, serverUp);
    LoginHarness h;
    h.server->setServerValid(isServerValid);
    // Taken while the server is still running, so that the address names the port it was listening
    // on.
    const QString address = h.address();
    if (!serverUp)
        h.server->stop();
    LoginViewController* login = h.openWindow();
    login->urlTextField()->setText(address);
    login->connectButton()->click();
    // One text for all three causes: the user is not told whether the server said no, answered
    // strangely or was not there.
    QCOMPARE(LoginHarness::answerAlert(login), QStringLiteral("Incorrect BKH server name."));
    QVERIFY(LoginHarness::isIdle(login));
    QCOMPARE(login->ssoState(), SSOState::unknown);
    QVERIFY(!login->urlTextField()->isReadOnly());
}

void tst_LoginWindow::unreachableNetworkAsksToRetry()
{
    LoginHarness h;
    // The same refused answer as in serverCheckFailures(). With the network marked as unreachable,
    // it must lead to an offer to retry instead of the alert about the server name.
    h.server->setServerValid(QStringLiteral("false"));
    setNetworkReachable(false);
    LoginViewController* login = h.openWindow();
    login->urlTextField()->setText(h.address());
    login->connectButton()->click();
    // No alert at once: after five seconds the question, whose second button retries.
    QTest::qWait(1000);
    QVERIFY(!login->currentAlert());
    // The form is not held locked during the delay: the window is idle while the question is still
    // to come.
    QVERIFY(LoginHarness::isIdle(login));
    // One second has passed already, so the five-second delay ends well within these eight.
    QTRY_VERIFY_WITH_TIMEOUT(login->currentAlert(), 8000);
    QCOMPARE(login->currentAlert()->informativeText(),
             QStringLiteral("Unable to connect to Brackenhold, the Network or Server is unavailable.\nDo you want to retry?"));
    QCOMPARE(login->currentAlert()->buttons().size(), 2);
    // The server and the network are both put right before the question is answered, because the
    // answer starts a new check straight away.
    h.server->setServerValid(QStringLiteral("true"));
    setNetworkReachable(true);
    QCOMPARE(LoginHarness::answerAlert(login).isEmpty(), false);
    QTRY_COMPARE_WITH_TIMEOUT(login->ssoState(), SSOState::regular, 10000);
}

void tst_LoginWindow::plainHttpAsksFirst()
{
    LoginHarness h;
    // 0.0.0.0 is no loopback address to the checks, yet reaches the test server on 127.0.0.1.
    const QString remote = QStringLiteral("http://0.0.0.0:%1").arg(h.server->baseUrl().port());
    // One window first refuses and then accepts; a later one shows how long the consent lasts. The
    // consent is tied to scheme, host and port together, and it changes with a sign-in rather than
    // with a click alone.
    LoginViewController* login = h.openWindow();

    // Cancel: nothing is sent and the form is given back.
    login->urlTextField()->setText(remote);
    login->connectButton()->click();
    QVERIFY(QTest::qWaitFor([&] { return login->currentAlert() != nullptr; }, 10000));
    QCOMPARE(login->currentAlert()->text(), QStringLiteral("Connect without encryption?"));
    QCOMPARE(login->currentAlert()->icon(), QMessageBox::Warning);
    // Cancel is the default, so pressing Enter without reading does not agree to an unencrypted
    // connection.
    QCOMPARE(login->currentAlert()->defaultButton()->text(), QStringLiteral("Cancel"));
    const QString warning = LoginHarness::answerAlert(login, QStringLiteral("Cancel"));
    // The warning has to name the address it is about, so that the user can see which server the
    // consent is for.
    QVERIFY2(warning.contains(remote) && warning.contains(QStringLiteral("unencrypted")), qPrintable(warning));
    QVERIFY(LoginHarness::isIdle(login));
    QVERIFY(login->connectButton()->isEnabled() && !login->urlTextField()->isReadOnly());
    QCOMPARE(login->ssoState(), SSOState::unknown);
    // This address does reach the test server, so an empty list proves that nothing was sent, not
    // that it went elsewhere.
    QVERIFY(h.server->requests().isEmpty());
    QVERIFY(!platform::confirmedPlainHttpOrigin());

    // Connect Anyway: that origin is used for the whole sign-in and kept with it.
    login->connectButton()->click();
    QVERIFY(!LoginHarness::answerAlert(login, QStringLiteral("Connect Anyway")).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(login->ssoState(), SSOState::regular, 10000);
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 10000);
    QCOMPARE(Session::serverURL(), std::optional<QString>(remote));
    QCOMPARE(platform::confirmedPlainHttpOrigin(), std::optional<QUrl>(QUrl(remote)));

    // A later window connects to it without asking again.
    login = h.openWindow();
    QVERIFY(h.connectTo(login, remote));
    // The kept consent is what makes the difference: the same address raised the warning in the
    // first window.
    QVERIFY(!login->currentAlert());
    QCOMPARE(login->ssoState(), SSOState::regular);

    // Another port of the same host is another server: it asks, and Cancel sends nothing.
    const int before = int(h.server->requests().size());
    // Nothing needs to listen on this port, because the question comes before any connection is
    // tried.
    login->urlTextField()->setText(QStringLiteral("http://0.0.0.0:%1").arg(h.server->baseUrl().port() + 1));
    login->connectButton()->click();
    QVERIFY(!LoginHarness::answerAlert(login, QStringLiteral("Cancel")).isEmpty());
    QVERIFY(LoginHarness::isIdle(login));
    QCOMPARE(int(h.server->requests().size()), before);

    // Signing in to another server withdraws the consent; loopback needs none.
    QVERIFY(h.connectTo(login, h.address()));
    QVERIFY(!login->currentAlert());
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    // The delegate counts over the whole life of the harness, so the second sign-in brings it to
    // 2.
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 2, 10000);
    QVERIFY(!platform::confirmedPlainHttpOrigin());
}

// The server is checked again at the sign-in itself. One that was valid when the window connected
// but is not any more must never be sent the name and password.
void tst_LoginWindow::serverInvalidBeforeLogin()
{
    LoginHarness h;
    LoginViewController* login = h.openWindow();
    QVERIFY(h.connectTo(login, h.address()));
    // Changed only after connectTo(), whose own check needs the valid answer.
    h.server->setServerValid(QStringLiteral("false"));
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    QCOMPARE(LoginHarness::answerAlert(login), QStringLiteral("Incorrect BKH server name."));
    QVERIFY(LoginHarness::isIdle(login));
    QVERIFY(login->loginButton()->isEnabled());
    QVERIFY(h.server->requests(QStringLiteral("/api/v1/user/Login2")).isEmpty());
}

void tst_LoginWindow::emailRequired()
{
    LoginHarness h;
    h.server->setRequiresEmailAsUsername(QStringLiteral("true"));
    LoginViewController* login = h.openWindow();
    QVERIFY(h.connectTo(login, h.address()));
    // The rule is shown to the user as soon as the check has answered, before anything is typed.
    QCOMPARE(login->usernameTextField()->placeholderText(), QStringLiteral("Enter Email Address"));
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    QCOMPARE(LoginHarness::answerAlert(login), QStringLiteral("Please enter valid email"));
    QVERIFY(h.server->requests(QStringLiteral("/api/v1/user/Login2")).isEmpty());
    // The same name without a password breaks both rules, and the text about credentials wins: the
    // empty field is judged before the form of the address.
    LoginHarness::submit(login, LoginHarness::user, QString());
    QCOMPARE(LoginHarness::answerAlert(login), QStringLiteral("Please enter valid credentials"));
}

void tst_LoginWindow::authorizationDiversion()
{
    LoginHarness h;
    LoginViewController* login = h.openWindow();
    // The web sign-in page is not opened here. The test only looks at the address the window
    // passes on with this signal.
    QSignalSpy web(login, &LoginViewController::webSignInRequested);

    // Diverted while checking: the web sign-in page of the server takes over.
    h.server->divertToAuthorization(QStringLiteral("/api/v2/server/RequiresEmailAsUsername"));
    login->urlTextField()->setText(h.address());
    login->connectButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(web.size(), 1, 10000);
    // Taking the entry out empties the spy, so the second wait for a size of 1 below can be met
    // only by a new signal.
    const QString page = web.takeFirst().constFirst().toString();
    // On this road the window builds the address itself, from the server typed in and the client's
    // own version. Further parameters may follow, hence the comparison of the start only.
    QVERIFY(page.startsWith(h.address() + QStringLiteral("/Account/LoginMacSSO?clientVersion=") + appVersionString()));
    QVERIFY(login->firstLoad);

    // Diverted at sign-in: the authorisation page on the other port is handed on, nothing more is sent.
    const QUrl authorize = h.server->divertToAuthorization(QStringLiteral("/api/v1/user/Login2"));
    // Makes sure the two pages really differ in origin; otherwise passing on the wrong one could
    // go unnoticed.
    QVERIFY(authorize.port() != h.server->port());
    // The first diversion left the window in the middle of a web sign-in. It is put back by hand
    // to the state in which a password can be submitted.
    login->setSSOState(SSOState::regular);
    login->setConnectingState(false);
    QTRY_VERIFY(login->loginButton()->isEnabled());
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    QTRY_COMPARE_WITH_TIMEOUT(web.size(), 1, 10000);
    QCOMPARE(web.takeFirst().constFirst().toString(), authorize.toString());
    // Something that must not happen cannot be waited for, so a stray request is given a moment to
    // arrive before its absence is checked.
    QTest::qWait(100);
    QVERIFY(h.server->requests(QStringLiteral("/api/v2/server/GetServerConfig2")).isEmpty());
    QCOMPARE(h.delegate.logins, 0);
}

// Goes through the sources a form can be filled from: the configuration file first, then the saved
// settings together with the keyring. The same window is used throughout, so fields are cleared
// wherever an old value could pass for a new one.
void tst_LoginWindow::savedSignInRestores()
{
    LoginHarness h;
    // The pre-fill file, when nothing was saved.
    QFile file(QDir(h.home.path()).filePath(QStringLiteral("Documents/config.xml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // In this file 1 and 0 stand for a ticked and an empty box. It has no element for a password,
    // so that field must stay empty.
    file.write("<?xml version=\"1.0\"?>\n<loginConfig><url>https://files.example.com</url><rememberMe>1</rememberMe>"
               "<mapAtStartup>0</mapAtStartup><username>jdoe</username></loginConfig>");
    file.close();
    LoginViewController* login = h.openWindow();
    login->restoreSavedLogin();
    QCOMPARE(login->urlTextField()->text(), QStringLiteral("https://files.example.com"));
    QCOMPARE(login->usernameTextField()->text(), QStringLiteral("jdoe"));
    QVERIFY(login->rememberMeCheckBox()->isChecked());
    QVERIFY(!login->mapAtStartupCheckBox()->isChecked());
    QVERIFY(login->passwordTextField()->text().isEmpty());

    // A file with an external entity is not expanded, and a half file changes nothing.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // If the entity were expanded, the content of a local file would end up in the address field.
    file.write("<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
               "<loginConfig><url>&x;</url><rememberMe>0</rememberMe><mapAtStartup>0</mapAtStartup>"
               "<username>u</username></loginConfig>");
    file.close();
    // The field still holds the address from the first file. Emptied here, it shows whether the
    // load wrote anything into it.
    login->urlTextField()->clear();
    login->loadConfigFile();
    QVERIFY(login->urlTextField()->text().isEmpty());

    // A saved name without remember-me: the name stays out, the keyring's password comes in.
    platform::SettingsStore defaults = platform::SettingsStore::standard();
    defaults.set({{QStringLiteral("url"), h.address()},
                  {QStringLiteral("unCID"), QStringLiteral("carol")},
                  {QStringLiteral("rememberMe"), false},
                  {QStringLiteral("AllowPasswordSaving"), true}});
    // The keyring belongs to the system rather than to this window, so a failed save is caught
    // here and not mistaken for a failed restore.
    QVERIFY(KeyChain::save(QStringLiteral("carol"), h.address(), "pw of carol").ok());
    login->restoreSavedLogin();
    QVERIFY(login->usernameTextField()->text().isEmpty());
    QCOMPARE(login->passwordTextField()->text(), QStringLiteral("pw of carol"));
    // Password saving not allowed: the keyring is not read.
    defaults.remove(QStringLiteral("AllowPasswordSaving"));
    // Without clearing, the password from the previous restore would still be there and hide
    // whether the keyring was read.
    login->passwordTextField()->clear();
    login->restoreSavedLogin();
    QVERIFY(login->passwordTextField()->text().isEmpty());
    // Removes the entry again so that it does not stay behind in the keyring; the load that
    // follows confirms that it is gone.
    QVERIFY(KeyChain::remove(QStringLiteral("carol"), h.address()).ok());
    QVERIFY(!KeyChain::load(QStringLiteral("carol"), h.address()));

    // Either way the remember-me box goes, it forgets the name.
    login->rememberMeCheckBox()->click();
    QVERIFY(!defaults.contains(QStringLiteral("unCID")));
}

// Two windows open on the same saved settings, which differ only in the logged-off mark. The first
// must stop at the filled form, and the second must go through to the hand-off.
void tst_LoginWindow::automaticSignInWaitsForServerCheck()
{
    LoginHarness h;
    platform::SettingsStore defaults = platform::SettingsStore::standard();
    defaults.set({{QStringLiteral("url"), h.address()},
                  {QStringLiteral("unCID"), LoginHarness::user},
                  {QStringLiteral("rememberMe"), true},
                  {QStringLiteral("mapAtStartup"), true},
                  {QStringLiteral("previouslyLoggedOffKey"), true},
                  {QStringLiteral("AllowPasswordSaving"), true}});
    QVERIFY(KeyChain::save(LoginHarness::user, h.address(), LoginHarness::password.toUtf8()).ok());

    // Logged off by hand before: the form is filled, nobody signs in.
    LoginViewController* login = h.openWindow(true);
    // Nothing is typed or clicked in this test: a window opened this way restores the form and
    // checks the server by itself.
    QTRY_COMPARE_WITH_TIMEOUT(login->ssoState(), SSOState::regular, 10000);
    QVERIFY(LoginHarness::isIdle(login));
    // The server check is over and the window is idle, so an automatic sign-in would have started
    // by now.
    QCOMPARE(h.delegate.logins, 0);
    QCOMPARE(login->passwordTextField()->text(), LoginHarness::password);

    // Otherwise the saved sign-in runs once the server check has answered.
    defaults.set(QStringLiteral("previouslyLoggedOffKey"), false);
    // The first window is taken down before the next opens, so the sign-in counted below can only
    // be the second one's.
    h.window.reset();
    h.openWindow(true);
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 10000);
    const auto posts = h.server->requests(QStringLiteral("/api/v1/user/Login2"));
    // Both windows talked to the same server, so a single post also proves that the first one
    // never sent the password.
    QCOMPARE(posts.size(), 1);
    QVERIFY(!h.server->requests(QStringLiteral("/api/v1/server/GetSupportedAuths")).isEmpty());
    QVERIFY(KeyChain::remove(LoginHarness::user, h.address()).ok());
}

// The login item is a file, and its presence is the switch: one click on the box creates it and
// the next removes it. The setting is written along with it, so the two must agree after each
// click.
void tst_LoginWindow::mapAtStartupSwitchesLoginItem()
{
    LoginHarness h;
    LoginViewController* login = h.openWindow();
    login->mapAtStartupCheckBox()->click();
    // Checked right after the click without waiting, so the file has to be written before the
    // click returns.
    QVERIFY(QFile::exists(platform::loginItemPath()));
    QCOMPARE(platform::SettingsStore::standard().boolean(QStringLiteral("mapAtStartup")), std::optional<bool>(true));
    QFile entry(platform::loginItemPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    QVERIFY(entry.readAll().contains("BKHLauncher"));
    login->mapAtStartupCheckBox()->click();
    QVERIFY(!QFile::exists(platform::loginItemPath()));
    // Switching off stores an explicit false. The key is not removed, so a deliberate "no" can be
    // told from a choice never made.
    QCOMPARE(platform::SettingsStore::standard().boolean(QStringLiteral("mapAtStartup")), std::optional<bool>(false));
}

QTEST_MAIN(tst_LoginWindow)
#include "tst_LoginWindow.moc"
