// The sign-in's decisions as tables: versions, the configuration gates and notices, the e-mail
// rule, the sign-in kind, the form body, the Login2 outcomes and the speed-test texts.
#include "common/BKHError.h"
#include "common/JsonDecode.h"
#include "common/Session.h"
#include "platform/core/SettingsStore.h"
#include "signin/ConfigurationChecks.h"
#include "signin/SignInRules.h"

#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

// Configurations, login replies and typed addresses are run through the sign-in rules, and the
// decisions and message texts are compared with tables. The ConfigurationChecks functions also
// write what they accept into the static Session and the settings store, so their tests look there
// right after the call. The SignInRules functions are checked by their return values alone.
// Because that state would carry over from one row to the next, initTestCase first redirects the
// configuration directory and init then clears the session and the stored setting before each row.
// Enum values travel through the tables as int and are cast at the comparison.
Q_DECLARE_METATYPE(SSOState)


class tst_SignInRules : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void versionWindow_data();
    void versionWindow();
    void gates_data();
    void gates();
    void notices_data();
    void notices();
    void sharesFromSingleDriveLetter();
    void resetClearsEarlierSignIn();
    void clientVersion_data();
    void clientVersion();
    void email_data();
    void email();
    void signInKind_data();
    void signInKind();
    void formFields();
    void addresses_data();
    void addresses();
    void loginReply_data();
    void loginReply();
    void loginDecision_data();
    void loginDecision();
    void viewerTypes();
    void speedTexts_data();
    void speedTexts();

private:
    // QTemporaryDir deletes its directory when it is destroyed, so as a member it lasts for the
    // whole run of the test class.
    QTemporaryDir m_config;
};

// Qt Test calls this once, ahead of the first init(), so the variable is in place before the tests
// touch the settings store. XDG_CONFIG_HOME is the base directory for a user's configuration files
// on Linux.
void tst_SignInRules::initTestCase()
{
    qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
}

// Qt Test calls this before every test function and again before every data row. Rows that expect
// an absent limit or the fallback version depend on it, since an earlier row may have stored one.
void tst_SignInRules::init()
{
    Session::resetForTesting();
    // onServerConfig writes this key and notices() reads it back. Removing it first means that the
    // value compared was written during the current row.
    platform::SettingsStore::standard().remove(QStringLiteral("AllowPasswordSaving"));
}

void tst_SignInRules::versionWindow_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("error"); // "" when inside the window
    // The text is taken from the error itself. Zeros will do as arguments only while this message
    // does not name the versions; if it started to, the comparison with the thrown error would
    // fail.
    const QString newer = BKHError::MapperClientNewer(Version(0, 0, 0, 0), Version(0, 0, 0, 0)).errorDescription();
    QTest::newRow("minimum") << "5.4.1.13" << "";
    QTest::newRow("patch below minimum, same build") << "5.4.1.2" << "";
    QTest::newRow("maximum") << "10.0.0.0" << "";
    QTest::newRow("patch above maximum") << "10.0.0.9" << "";
    // The third part decides here: 0 is below 1, and the 99 after it cannot make up for that.
    QTest::newRow("below") << "5.4.0.99" << newer;
    // One step in the third part is enough to leave the window, while the message shows only the
    // first two parts, "10.0".
    QTest::newRow("above names the server") << "10.0.1.0"
                                            << "Your server version 10.0 requires a client upgrade. Please upgrade your client.";
    QTest::newRow("well above") << "11.2.0.0"
                                << "Your server version 11.2 requires a client upgrade. Please upgrade your client.";
}

void tst_SignInRules::versionWindow()
{
    QFETCH(QString, version);
    QFETCH(QString, error);
    // This stays empty when nothing is thrown, so a single comparison covers both accepted and
    // refused versions. An exception of another type is not caught here and would fail the test.
    QString thrown;
    try {
        ConfigurationChecks::checkSupportedServerVersion(ConfigurationChecks::minimumServerVersion,
                                                         ConfigurationChecks::maximumServerVersion,
                                                         *Version::fromString(version));
    } catch (const BKHError& e) {
        thrown = e.errorDescription();
    }
    QCOMPARE(thrown, error);
    // An accepted version is stored in the session. A refused one is not, and the string then
    // falls back to 5.4.1.13. The "minimum" row cannot tell the two apart, but the other accepted
    // rows can.
    QCOMPARE(Session::serverVersionString(), error.isEmpty() ? version : QStringLiteral("5.4.1.13"));
}

// All rows but the last two expect a refusal; an empty error text means that the configuration
// passes.
void tst_SignInRules::gates_data()
{
    QTest::addColumn<QByteArray>("json"); // a version 1 configuration; "" for none
    QTest::addColumn<QString>("error");
    // gates() turns empty bytes into a missing configuration without calling the decoder.
    QTest::newRow("no configuration") << QByteArray() << "Unknown error happened...";
    // An absent flag is treated like false: the server has to enable the client explicitly.
    QTest::newRow("client flag absent") << QByteArray("{}") << "The Mapper Client is disabled on the server side.";
    QTest::newRow("client disabled") << QByteArray(R"({"MapperClientEnabled":false})")
                                     << "The Mapper Client is disabled on the server side.";
    QTest::newRow("server too new") << QByteArray(R"({"MapperClientEnabled":true,"ServerVersion":"10.1"})")
                                    << "Your server version 10.1 requires a client upgrade. Please upgrade your client.";
    QTest::newRow("unreadable version is 1.0") << QByteArray(R"({"MapperClientEnabled":true,"ServerVersion":"abc"})")
                                               << BKHError::MapperClientNewer(Version(0, 0, 0, 0), Version(0, 0, 0, 0)).errorDescription();
    // Versions, not text: 10.0.0.1 is newer than 9.0.0.0, so a client 1.0.0.1 is older than 9.
    QTest::newRow("client older than minimum names the minimum")
        << QByteArray(R"({"MapperClientEnabled":true,"MapperClientMinSupportedVersion":"9.3.0.0"})")
        << "Your server version 9.3 requires a client upgrade. Please upgrade your client.";
    QTest::newRow("client 1.0.0.1 is not older than 1.0") << QByteArray(R"({"MapperClientEnabled":true,"MapperClientMinSupportedVersion":"1.0"})")
                                                          << "";
    // In a version 1 configuration an absent server version is not held against the window. A
    // version 2 configuration without one is refused, as the end of resetClearsEarlierSignIn
    // shows.
    QTest::newRow("passes without version") << QByteArray(R"({"MapperClientEnabled":true})") << "";
}

void tst_SignInRules::gates()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    const std::optional<BkhServerConfig> config =
        json.isEmpty() ? std::nullopt : JsonDecode::decodeDocument<BkhServerConfig>(json);
    const ConfigurationCheck check = ConfigurationChecks::validateServerConfig(config, true, true, SSOState::regular);
    QCOMPARE(check.error, error);
    // passed() must agree with the error text, so that callers may rely on either of them.
    QCOMPARE(check.passed(), error.isEmpty());
}

// The rows leave out the client flag and the server version, because notices() adds both to each
// of them. A null QString in the notice column means that no notice is expected at all.
void tst_SignInRules::notices_data()
{
    QTest::addColumn<QByteArray>("json"); // a version 2 configuration, the client enabled
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("notice"); // null: no notice
    QTest::addColumn<double>("mapDriveBytes"); // -1: absent
    QTest::addColumn<double>("serverBytes");

    const QString pw = QStringLiteral("The administrator has prevented password saving");
    QTest::newRow("nothing to say") << QByteArray("{}") << 1 << QString() << -1.0 << -1.0;
    // Limits arrive in megabytes and are stored in bytes: 100 * 1024 * 1024 = 104857600. When both
    // are sent, only the map-drive limit is stored and announced, so the server limit of 50 stays
    // absent.
    QTest::newRow("both limits: only the map drive")
        << QByteArray(R"({"MapDriveClientFileSizeLimit":100,"MaxFileSizeLimit":50})") << 1
        << "The administrator has enabled a maximum Map Drive file size of 100.0MB" << 104857600.0 << -1.0;
    // The fraction is kept in the text and in the value: 2.5 * 1048576 = 2621440.
    QTest::newRow("server limit") << QByteArray(R"({"MaxFileSizeLimit":2.5})") << 1
                                  << "The administrator has enabled a maximum file size of 2.5MB" << -1.0 << 2621440.0;
    // Switching the reminders off silences only the size text. The limit of 2 MB is still stored
    // as 2097152, and the password notice still appears. That notice brings its own two line
    // breaks, which therefore open the text when nothing precedes it.
    QTest::newRow("reminders off keep the limit, drop its text")
        << QByteArray(R"({"MaxFileSizeLimit":2,"AllRemindersOnLoginDisabled":true,"AllowPasswordSaving":false})") << 1
        << "\n\n" + pw << -1.0 << 2097152.0;
    QTest::newRow("password saving refused") << QByteArray(R"({"AllowPasswordSaving":false})") << 1 << "\n\n" + pw
                                             << -1.0 << -1.0;
    // State 2 drops the notice, but the stored setting still becomes false, as the last check in
    // notices() confirms.
    QTest::newRow("password saving refused, sso says nothing") << QByteArray(R"({"AllowPasswordSaving":false})") << 2
                                                               << QString() << -1.0 << -1.0;
    // With both lists sent, only the allowed one is announced. Its entries are shown in small
    // letters, so "PDF" appears as "pdf".
    QTest::newRow("allowed wins over blocked") << QByteArray(R"({"allowedFileTypes":["PDF","docx"],"blockedFileTypes":["exe"]})")
                                               << 1 << "\n\nThe administrator has permitted only the following file types: pdf, docx"
                                               << -1.0 << -1.0;
    QTest::newRow("blocked") << QByteArray(R"({"blockedFileTypes":["exe","bat"]})") << 1
                             << "\n\nThe administrator has blocked the following file types when using the mapped drive client: exe, bat"
                             << -1.0 << -1.0;
    // The option removes the file type text altogether, and with nothing else to say there is no
    // notice.
    QTest::newRow("no message") << QByteArray(R"({"allowedFileTypes":["pdf"],"FileTypesMessageOption":"NoMessage"})") << 1
                                << QString() << -1.0 << -1.0;
    // The custom text replaces the whole standard sentence, including the list of types.
    QTest::newRow("custom message") << QByteArray(R"({"blockedFileTypes":["exe"],"FileTypesMessageOption":"CustomMessage","FileTypesCustomMessage":"Ask IT."})")
                                    << 1 << "\n\nAsk IT." << -1.0 << -1.0;
    // The custom option without a text of its own falls back to the standard sentence, so the user
    // still learns about the blocked types.
    QTest::newRow("custom message missing: standard text")
        << QByteArray(R"({"blockedFileTypes":["exe"],"FileTypesMessageOption":"CustomMessage"})") << 1
        << "\n\nThe administrator has blocked the following file types when using the mapped drive client: exe" << -1.0 << -1.0;
}

void tst_SignInRules::notices()
{
    QFETCH(QByteArray, json);
    QFETCH(int, state);
    QFETCH(QString, notice);
    QFETCH(double, mapDriveBytes);
    QFETCH(double, serverBytes);
    QJsonObject object = JsonDecode::parse(json)->toObject();
    // The flag is set for every row, since a configuration without it would be refused before any
    // notice could be checked.
    object.insert(QStringLiteral("MapperClientEnabled"), true);
    // Without a version text the newer configuration converts to 1.0.0.0, below the window.
    object.insert(QStringLiteral("ServerVersion"), QStringLiteral("7.0.0.0"));
    // The changed object is decoded directly, as going through bytes again would add nothing.
    const std::optional<BkhServerConfig2> config = BkhServerConfig2::decode(object);
    QVERIFY(config);
    const ConfigurationCheck check = ConfigurationChecks::onServerConfig(config, true, SSOState(state));
    // A notice is information for later and must not stop the sign-in.
    QVERIFY(check.passed());
    QCOMPARE(check.postponeMsg.value_or(QString()), notice);
    // This check is needed next to the one above: QCOMPARE treats a null and an empty QString as
    // equal, so a present but empty notice would otherwise pass for none.
    QCOMPARE(check.postponeMsg.has_value(), !notice.isNull());
    QCOMPARE(Session::mapDriveSizeLimit().value_or(-1.0), mapDriveBytes);
    QCOMPARE(Session::serverFileSizeLimit().value_or(-1.0), serverBytes);
    // The password-saving default follows the server, true when it says nothing.
    QCOMPARE(platform::SettingsStore::standard().boolean(QStringLiteral("AllowPasswordSaving")),
             std::optional<bool>(config->allowPasswordSaving.value_or(true)));
}

// The configuration sends no "bkhShares", so the session's shares have to come from the single
// drive letter block. Share B is switched off for the client and is left out, which reduces three
// shares to two.
void tst_SignInRules::sharesFromSingleDriveLetter()
{
    const auto config = JsonDecode::decodeDocument<BkhServerConfig2>(
        R"({"MapperClientEnabled":true,"ServerVersion":"7.0","ApiChecksumFailRetries":5,"SSOEnabled":true,
            "SingleDriveLetterConfiguration":{"Shares":[{"ShareName":"A"},{"ShareName":"B","MapperClientEnabled":false},
            {"ShareName":"C","DownloadEnabled":false}]}})");
    QVERIFY(config);
    QVERIFY(ConfigurationChecks::onServerConfig(config, false, SSOState::regular).passed());
    const QList<BKHShare> shares = *Session::shares();
    QCOMPARE(shares.size(), 2);
    // The share's name in this block becomes its path in the session.
    QCOMPARE(*shares.at(0).sharePath, QStringLiteral("A"));
    // Share A does not mention the client flag but comes out with true, whereas its absent
    // download flag stays absent. An explicit false, as for share C, is carried over.
    QCOMPARE(shares.at(0).mapperClientEnabled, std::optional<bool>(true));
    QVERIFY(!shares.at(0).downloadEnabled);
    QCOMPARE(shares.at(1).downloadEnabled, std::optional<bool>(false));
    QCOMPARE(Session::checksumFailRetries(), 5);
    QVERIFY(Session::ssoEnabled());
}

// Two sign-ins run in one session without init() between them, so only resetSessionForSignIn can
// remove what the first one stored.
void tst_SignInRules::resetClearsEarlierSignIn()
{
    const auto first = JsonDecode::decodeDocument<BkhServerConfig2>(
        R"({"MapperClientEnabled":true,"ServerVersion":"7.0.0.0","MaxFileSizeLimit":4,"bkhShares":[{"SharePath":"S"}]})");
    QVERIFY(ConfigurationChecks::onServerConfig(first, true, SSOState::regular).passed());
    // Without this check the later ones would prove little, as the values might never have been
    // set.
    QVERIFY(Session::shares() && Session::serverVersion() && Session::serverFileSizeLimit());
    ConfigurationChecks::resetSessionForSignIn();
    // The second configuration sends no shares, version or limit, so it overwrites nothing, and
    // any value left from the first would show below.
    const auto second = JsonDecode::decodeDocument<BkhServerConfig>(R"({"MapperClientEnabled":true})");
    QVERIFY(ConfigurationChecks::validateServerConfig(second, true, true, SSOState::regular).passed());
    QVERIFY(!Session::shares());
    QVERIFY(!Session::serverVersion());
    QVERIFY(!Session::serverFileSizeLimit());
    // The version itself is absent, yet the string form still supplies 5.4.1.13.
    QCOMPARE(Session::serverVersionString(), QStringLiteral("5.4.1.13"));
    // A newer configuration without a version text is refused as 1.0.0.0.
    QVERIFY(!ConfigurationChecks::onServerConfig(BkhServerConfig2::decode(QJsonObject{{"MapperClientEnabled", true}}),
                                                 true, SSOState::regular).passed());
}

void tst_SignInRules::clientVersion_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("minimum");
    QTest::addColumn<bool>("outdated");
    // Compared as text, "10" would sort before "9" and this client would wrongly count as old.
    QTest::newRow("10 is newer than 9") << "10.0.0.1" << "9.0.0.0" << false;
    // The opposite trap: as text "7.2" sorts after "7.10", but as numbers 2 is less than 10.
    QTest::newRow("7.2 is older than 7.10") << "7.2.0.5" << "7.10.0.0" << true;
    // Only a client strictly below the minimum is outdated.
    QTest::newRow("equal") << "1.0.0.1" << "1.0.0.1" << false;
    // A minimum that cannot be read as a version does not lock the client out.
    QTest::newRow("minimum not a version") << "1.0.0.1" << "latest" << false;
}

void tst_SignInRules::clientVersion()
{
    QFETCH(QString, app);
    QFETCH(QString, minimum);
    QFETCH(bool, outdated);
    QCOMPARE(SignInRules::isClientOutdated(app, minimum), outdated);
}

void tst_SignInRules::email_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "jdoe@corp.example.com" << true;
    QTest::newRow("capitals and symbols") << "J.Doe+files@Example.COM" << true;
    QTest::newRow("no at") << "CORP\\jdoe" << false;
    QTest::newRow("two ats") << "a@b@c" << false;
    // The rule does not trim its input, so a single leading space makes the name invalid.
    QTest::newRow("leading space") << " jdoe@example.com" << false;
    QTest::newRow("label starts with hyphen") << "jdoe@-example.com" << false;
    QTest::newRow("no domain") << "jdoe@" << false;
}

void tst_SignInRules::email()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(SignInRules::isValidEmail(name), valid);
}

// The state column holds SSOState values as int. Which one is chosen depends on the offered
// methods and, for the custom provider, on the version as well.
void tst_SignInRules::signInKind_data()
{
    QTest::addColumn<QByteArray>("auths");
    QTest::addColumn<QString>("shortVersion");
    QTest::addColumn<int>("state");
    QTest::newRow("nothing") << QByteArray("{}") << "1.0.0" << 1;
    // A method that is merely enabled leaves the regular result of 1. Only enabled and required
    // together give 2, as the rows that follow show for both methods.
    QTest::newRow("saml enabled, not required") << QByteArray(R"({"SAMLEnabled":true})") << "1.0.0" << 1;
    QTest::newRow("saml required") << QByteArray(R"({"SAMLEnabled":true,"SAMLRequired":true})") << "1.0.0" << 2;
    QTest::newRow("adfs required") << QByteArray(R"({"ADFSEnabled":true,"ADFSRequired":true})") << "1.0.0" << 2;
    // Required without enabled has no effect.
    QTest::newRow("adfs required, not enabled") << QByteArray(R"({"ADFSRequired":true})") << "1.0.0" << 1;
    // The custom provider counts from 7.0.0 on, so 6.9.9 is the near miss and the next row sits
    // exactly on the boundary.
    QTest::newRow("custom provider before 7.0.0") << QByteArray(R"({"UseCustomLoginProvider":true})") << "6.9.9" << 1;
    QTest::newRow("custom provider at 7.0.0") << QByteArray(R"({"UseCustomLoginProvider":true})") << "7.0.0" << 3;
    // This row checks two things: 10.0.0 counts as later than 7.0.0, which a text comparison would
    // deny, and the custom provider goes before a required SAML sign-in, giving 3 and not 2.
    QTest::newRow("custom provider at 10.0.0 (a version, not text)")
        << QByteArray(R"({"UseCustomLoginProvider":true,"SAMLEnabled":true,"SAMLRequired":true})") << "10.0.0" << 3;
}

void tst_SignInRules::signInKind()
{
    QFETCH(QByteArray, auths);
    QFETCH(QString, shortVersion);
    QFETCH(int, state);
    QCOMPARE(int(SignInRules::chooseSSOState(*JsonDecode::decodeDocument<BKHSupportedAuths>(auths), shortVersion)),
             state);
}

// The fields are checked first as values and then as an encoded body, so a fault in cleaning a
// value can be told from a fault in escaping it.
void tst_SignInRules::formFields()
{
    const auto fields = SignInRules::loginFormFields(QStringLiteral("ｊｄｏｅ"), QStringLiteral("p&+%"), QStringLiteral("1.0.0.1"),
                                                     QStringLiteral("Linux6.1"), QStringLiteral("Jo\u2019s Laptop"),
                                                     QStringLiteral("ab+/cd"));
    QCOMPARE(fields.size(), 6);
    // The user name was given in full-width letters and is folded to plain ASCII ones.
    QCOMPARE(fields.at(0).second, QStringLiteral("jdoe"));
    // The password must stay exactly as typed, since any cleaning would change the secret.
    QCOMPARE(fields.at(1).second, QStringLiteral("p&+%"));
    // In the device name the curly apostrophe is removed and the space becomes an underscore.
    QCOMPARE(fields.at(4).second, QStringLiteral("Jos_Laptop"));
    // Decoded as a server decodes a form, every value comes back exactly.
    const QUrlQuery decoded(QString::fromLatin1(SignInRules::loginFormBody(fields)).replace(QLatin1Char('+'), QStringLiteral("%20")));
    // QUrlQuery does not read "+" as a space, although form decoding does, hence the replacement
    // above. A plus left unescaped in "p&+%" would return as a space here, and a bare "&" would
    // cut the value off after "p".
    QCOMPARE(decoded.queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded), QStringLiteral("p&+%"));
    QCOMPARE(decoded.queryItemValue(QStringLiteral("deviceIdentifier"), QUrl::FullyDecoded), QStringLiteral("ab+/cd"));
    // Without a device identifier its field is left out, not sent empty, so five fields remain.
    QCOMPARE(SignInRules::loginFormFields({}, {}, {}, {}, {}, std::nullopt).size(), 5);
    // An empty device name is replaced by a fixed one, so the server still receives a name.
    QCOMPARE(SignInRules::loginFormFields({}, {}, {}, {}, {}, std::nullopt).at(4).second, QStringLiteral("BKHClient"));
}

// The second column has two uses: it is the expected result of withScheme and then the input for
// serverURL.
void tst_SignInRules::addresses_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("afterConnect");
    QTest::addColumn<bool>("formsURL");
    QTest::addColumn<bool>("refused");
    QTest::newRow("no scheme") << "files.example.com" << "https://files.example.com" << true << false;
    // Plain http is refused for a remote host only. The two loopback rows below keep the same
    // scheme and are let through.
    QTest::newRow("plain http to a remote host") << "http://files.example.com" << "http://files.example.com" << true << true;
    QTest::newRow("plain http to loopback") << "http://127.0.0.1:8080" << "http://127.0.0.1:8080" << true << false;
    QTest::newRow("plain http to localhost") << "http://localhost:8080" << "http://localhost:8080" << true << false;
    QTest::newRow("leading space defeats the prefix") << " https://files.example.com"
                                                      << "https:// https://files.example.com" << false << false;
    // withScheme leaves the tab in place, but serverURL still gets an address from the text.
    QTest::newRow("trailing tab trimmed") << "https://files.example.com\t" << "https://files.example.com\t" << true << false;
}

void tst_SignInRules::addresses()
{
    QFETCH(QString, typed);
    QFETCH(QString, afterConnect);
    QFETCH(bool, formsURL);
    QFETCH(bool, refused);
    QCOMPARE(SignInRules::withScheme(typed), afterConnect);
    const std::optional<QUrl> url = SignInRules::serverURL(afterConnect);
    QCOMPARE(url.has_value(), formsURL);
    if (url)
        QCOMPARE(SignInRules::insecureAddressRefusal(*url).has_value(), refused);
}

// These rows cover the first reading of a raw reply. It sorts out refusals and special cases, and
// Continue means that the record goes on to further checks.
void tst_SignInRules::loginReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    using Kind = SignInRules::LoginReplyOutcome::Kind;
    const QString incorrect = QStringLiteral("Incorrect username or password!");
    // One piece is too few for a Login2 record, which needs three.
    QTest::newRow("not a record") << "\"x\"" << int(Kind::Invalid) << "Unknown error happened...";
    // This error text refuses the sign-in although the reply carries a token. The match depends on
    // case: the next row sends the same words in small letters and goes on.
    QTest::newRow("home drive limit even with a token") << "\"t|;|f|;|a|;||;|Home drive limit login\"" << int(Kind::Refused)
        << "The System Administrator has not provisioned your account for remote access to any shares, please contact your internal IT Department.";
    QTest::newRow("home drive limit in other case") << "\"t|;|f|;|a|;||;|home drive limit login\"" << int(Kind::Continue) << "";
    // The server's own wording, including what follows the colon, is replaced by one general
    // message.
    QTest::newRow("bad password") << "\"|;||;||;||;|Unable to login: bad\"" << int(Kind::Refused) << incorrect;
    // The device text counts only when the token is empty; with a token, as in the next row, the
    // sign-in continues.
    QTest::newRow("device with empty token") << "\"|;|f|;|a|;|Device is not authorized|;|\"" << int(Kind::DeviceNotAuthorized) << "";
    QTest::newRow("device with a token goes on") << "\"t|;|f|;|a|;|Device is not authorized|;|\"" << int(Kind::Continue) << "";
    // This text refuses the sign-in even with a token, and it stands in the password result here,
    // not in the error field.
    QTest::newRow("web service anywhere") << "\"t|;|f|;|a|;|Unable to login to web service|;|\"" << int(Kind::Refused) << incorrect;
    QTest::newRow("two factor") << "\"|;|f|;|a|;||;|secureDuoRequired\"" << int(Kind::TwoFactorRequired) << "";
    QTest::newRow("normal") << "\"t|;|f|;|a\"" << int(Kind::Continue) << "";
}

void tst_SignInRules::loginReply()
{
    QFETCH(QString, reply);
    QFETCH(int, kind);
    QFETCH(QString, message);
    const SignInRules::LoginReplyOutcome outcome = SignInRules::readLoginReply(reply);
    QCOMPARE(int(outcome.kind), kind);
    QCOMPARE(outcome.message, message);
}

// Each row lists the fields in the order token, fqdn, account, password result and error message,
// followed by the two-factor setting of the configuration.
void tst_SignInRules::loginDecision_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<bool>("twoFactor");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    using Kind = SignInRules::LoginDecision::Kind;
    QTest::newRow("done") << QStringList{"t", "f", "a", "", ""} << false << int(Kind::Done) << "";
    // The same record as above no longer ends the sign-in once the configuration enables
    // two-factor.
    QTest::newRow("two factor enabled") << QStringList{"t", "f", "a", "", ""} << true << int(Kind::TwoFactor) << "";
    // A count of remaining days is only a reminder, so the sign-in finishes. Another password
    // result, as in the next row, refuses it even though a token is present.
    QTest::newRow("days left goes on") << QStringList{"t", "f", "a", "Password days left: 3", ""} << false << int(Kind::Done) << "";
    QTest::newRow("expired password shows its notice") << QStringList{"t", "f", "a", "Password expired", ""} << false
                                                       << int(Kind::Refused) << "Password expired";
    // With an empty token the password notice is shown in preference to the general failure text
    // of the last row.
    QTest::newRow("empty token and a notice") << QStringList{"", "f", "a", "Change your password", ""} << false
                                              << int(Kind::Refused) << "Change your password";
    // The account text "correctcredentials" together with an error that starts with "Unable to
    // login" gives the message about missing shares, not the raw error text.
    QTest::newRow("no shares") << QStringList{"", "f", "correctcredentials", "", "Unable to login now"} << false << int(Kind::Refused)
        << "The System Administrator has not provisioned your account for remote access to any shares, please contact your internal IT Department.";
    // An error text without such a special meaning is passed on to the user unchanged.
    QTest::newRow("server's error text") << QStringList{"", "", "", "", "Account locked"} << false << int(Kind::Refused)
                                         << "Account locked";
    // With no token and no text to explain it, a general message is used, so the refusal is never
    // blank.
    QTest::newRow("empty token") << QStringList{"", "f", "a", "", ""} << false << int(Kind::Refused)
                                 << "Login failed with specified credentials.";
}

void tst_SignInRules::loginDecision()
{
    QFETCH(QStringList, fields);
    QFETCH(bool, twoFactor);
    QFETCH(int, kind);
    QFETCH(QString, message);
    // The constructor takes only the first three fields; the password result and the error message
    // have to be set afterwards.
    Login2 record(fields.at(0), fields.at(1), fields.at(2));
    record.passwordResult = fields.at(3);
    record.errorMessage = fields.at(4);
    // Everything in the configuration except the two-factor settings stays at its default, so no
    // other setting can influence the decision.
    BkhServerConfig config;
    TwoFactorAuthSettings settings;
    settings.enabled = twoFactor;
    config.twoFactorAutSettings = settings;
    const SignInRules::LoginDecision decision = SignInRules::decideLogin(record, config);
    QCOMPARE(int(decision.kind), kind);
    QCOMPARE(decision.message, message);
}

void tst_SignInRules::viewerTypes()
{
    // The outer quotes are cut and the rest is split at the dots. The leading dot leaves an empty
    // first entry, which callers have to expect.
    QCOMPARE(*SignInRules::viewerFileTypes(QStringLiteral("\".pdf.docx\"")), (QStringList{"", "pdf", "docx"}));
    // Two quotes with nothing between them give a list with one empty entry, not an empty list.
    QCOMPARE(*SignInRules::viewerFileTypes(QStringLiteral("\"\"")), QStringList{QString()});
    // A single character is too short to lose both its ends, so there is no result at all.
    QVERIFY(!SignInRules::viewerFileTypes(QStringLiteral("\"")));
}

void tst_SignInRules::speedTexts_data()
{
    QTest::addColumn<double>("speed");
    QTest::addColumn<QString>("shown"); // "" when no warning
    // The limit is applied to the measured value before rounding: 9.999 is below 10 and gives a
    // warning, although the text then shows "10.00".
    QTest::newRow("just below rounds up") << 9.999 << "10.00";
    // Exactly 10 is fast enough, so the limit itself is not warned about.
    QTest::newRow("exactly ten") << 10.0 << "";
    // A failed measurement counts as a speed of zero and gives the usual warning, not an error of
    // its own.
    QTest::newRow("failed measurement") << 0.0 << "0.00";
    QTest::newRow("fast") << 120.5 << "";
}

void tst_SignInRules::speedTexts()
{
    QFETCH(double, speed);
    QFETCH(QString, shown);
    const std::optional<QString> warning = SignInRules::speedTestWarning(speed);
    QCOMPARE(warning.has_value(), !shown.isEmpty());
    // The text is compared only when there is one, because an empty optional must not be
    // dereferenced.
    if (warning)
        QCOMPARE(*warning, QStringLiteral("Your connection to the Brackenhold server is insufficient for proper Mapper Client "
                                          "operation.\nMeasured internet speed to the server is ")
                     + shown + QStringLiteral(" Mb/s.\nPlease review your internet connection or contact your administrator "
                                              "for assistance.\nYou may attempt to use the Web Client in a browser as an alternative."));
    // The log line is checked for fast and slow results alike, as it does not depend on a warning.
    QVERIFY(SignInRules::speedLogMessage(speed).startsWith(QStringLiteral("Speed: ")));
}

// QTemporaryDir and the settings need no window system, so a QCoreApplication is enough for this
// program too.
QTEST_GUILESS_MAIN(tst_SignInRules)
#include "tst_SignInRules.moc"
