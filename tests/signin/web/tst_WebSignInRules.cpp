// What the address of a finished sign-in page means, and the addresses of the pages opened.
#include "signin/WebSignInRules.h"

#include <QTest>

using namespace WebSignInRules;

// Table-driven checks of the sign-in rules: Qt Test runs each "_data" slot first and then calls
// the slot of the same name once per row. The rows of pageOutcome() pair a loaded page and a typed
// server address with the steps they must yield, flattened to text by stepName(). The page address
// checks go the other way: the built addresses are taken apart again by serverReadsQuery() and
// compared with the values put in. The rows share no state, so each can run alone.
class tst_WebSignInRules : public QObject
{
    Q_OBJECT
private slots:
    void pageOutcome_data();
    void pageOutcome();
    void ssoPageName_data();
    void ssoPageName();
    void pageAddresses_data();
    void pageAddresses();
    void normalisedAddress_data();
    void normalisedAddress();
};

namespace {
// Has no trailing slash, since the rows append paths such as "/Account/..." directly. It has no
// port either, which makes the rows with port 8443 or plain http differ from it in one part only.
const QString server = QStringLiteral("https://files.example.com");

// Gives the names used in the "steps" column. There is no default case, so a compiler that checks
// enum switches can report a step added without a name here.
QString stepName(WebSignInRules::PageStep step)
{
    using WebSignInRules::PageStep;
    switch (step) {
    case PageStep::signedIn: return QStringLiteral("signedIn");
    case PageStep::reauthenticated: return QStringLiteral("reauthenticated");
    case PageStep::identityProviderRecorded: return QStringLiteral("identityProviderRecorded");
    case PageStep::deviceApprovalNeeded: return QStringLiteral("deviceApprovalNeeded");
    case PageStep::licensesExceeded: return QStringLiteral("licensesExceeded");
    case PageStep::mappedAccountTwoFactor: return QStringLiteral("mappedAccountTwoFactor");
    case PageStep::backToPasswordForm: return QStringLiteral("backToPasswordForm");
    case PageStep::twoFactorDone: return QStringLiteral("twoFactorDone");
    case PageStep::passwordSignInGoesOn: return QStringLiteral("passwordSignInGoesOn");
    case PageStep::routedTwoFactor: return QStringLiteral("routedTwoFactor");
    case PageStep::configurationWithSession: return QStringLiteral("configurationWithSession");
    case PageStep::cookieConfiguration: return QStringLiteral("cookieConfiguration");
    }
    return QString();
}
} // namespace

void tst_WebSignInRules::pageOutcome_data()
{
    // Values are streamed in column order and fetched by name, so a new column needs a value at
    // the same place in every row. Plain literals in the rows arrive as QString.
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("firstLoad");
    QTest::addColumn<QString>("steps");      // steps matched, in order
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("clearsFirstLoad");
    QTest::addColumn<QString>("federationHost");

    const QString s = server;
    QTest::newRow("signed in, and the handling goes on") << s + "/Account/LoginResponse.aspx?session=abc&username=alice" << s
                                                << false << "signedIn" << false << true << "";
    // The same path without "username" matches no step, yet it still ends the first load.
    QTest::newRow("sign-in response without user name") << s + "/Account/LoginResponse.aspx?session=abc" << s << false << "" << false
                                            << true << "";
    // Two steps can match one page. Their order in the text is the order in which they must be
    // reported.
    QTest::newRow("signed in, then the configuration with the session")
        << s + "/Account/LoginResponse.aspx?session=abc&username=alice&fqdn=corp&sAMAccountName=alice" << s << false
        << "signedIn,configurationWithSession" << false << true << "";
    QTest::newRow("re-authenticated") << s + "/Account/Reauthenticated?token=done" << s << true << "reauthenticated" << true
                                            << false << "";
    QTest::newRow("federation page of another site")
        << "https://adfs.example.com/adfs/ls/?wa=wsignin1.0&wtrealm=x" << s << false << "identityProviderRecorded" << false << true
        << "adfs.example.com";
    // Path, session and user name are those of a finished sign-in, but the host is not the
    // server's, so signedIn must not appear. The "?wa=wsignin1.0" text counts even inside the
    // value of "r", so the host is still recorded.
    QTest::newRow("another site cannot sign in with its session")
        << "https://adfs.example.com/Account/LoginResponse.aspx?session=evil&username=mallory&r=?wa=wsignin1.0" << s
        << false << "identityProviderRecorded" << false << true << "adfs.example.com";
    QTest::newRow("another site cannot finish a re-authentication")
        << "https://adfs.example.com/x?token=done" << s << false << "" << false << true << "";
    // On the server itself this query would match two steps, as the row with both configurations
    // shows. Here only the port differs, and nothing may match.
    QTest::newRow("another port is another site")
        << "https://files.example.com:8443/account/LoginMacSSO.aspx?session=a&fqdn=b&sAMAccountName=c" << s << false
        << "" << false << true << "";
    QTest::newRow("plain http is another site")
        << "http://files.example.com/account/LoginMacSSO.aspx?session=a&fqdn=b&sAMAccountName=c" << s << false << ""
        << false << true << "";
    // The error pages stop the handling and leave the first-load mark standing, unlike the rows
    // that match nothing.
    QTest::newRow("device approval") << s + "/Account/LoginError?error=true&message=DeviceApprovalRequired" << s
                                           << false << "deviceApprovalNeeded" << true << false << "";
    QTest::newRow("licences exceeded") << s + "/Account/LoginError?error=true&message=LicensesExceeded" << s << false << "licensesExceeded"
                                    << true << false << "";
    QTest::newRow("device approval from another site")
        << "https://idp.example.com/?error=true&message=DeviceApprovalRequired" << s << false << "" << false << true << "";
    QTest::newRow("mapped account, and the handling goes on") << s + "/account/LoginMappedSSO.aspx?sAMAccountName=alice" << s << false
                                            << "mappedAccountTwoFactor" << false << true << "";
    QTest::newRow("back to the password form") << s + "/Account/LoginMacSSO?clientVersion=1.0&clientOS=x" << s
                                                     << false << "backToPasswordForm" << true << false << "";
    // Same page as the row before, with firstLoad true: the step disappears, the handling goes on
    // and the mark is cleared.
    QTest::newRow("no way back to the password form after a diversion") << s + "/Account/LoginMacSSO?clientVersion=1.0&clientOS=x" << s << true
                                                 << "" << false << true << "";
    QTest::newRow("two-factor done") << s + "/account/LoginMacSSO.aspx?duo=done&sAMAccountName=alice" << s << false
                                           << "twoFactorDone" << true << false << "";
    // Together with the row above this shows that "duo=done" alone is not enough. Without the
    // account name the page counts as a plain LoginMacSSO.aspx page.
    QTest::newRow("duo=done without sAMAccountName takes the cookie road")
        << s + "/account/LoginMacSSO.aspx?duo=done" << s << false << "cookieConfiguration" << true << true << "";
    QTest::newRow("server check page") << s + "/api/v1/server/IsServerValid" << s << true << "passwordSignInGoesOn" << true << false << "";
    // The query also holds everything configurationWithSession needs. The "duoSession" value must
    // win and leave routedTwoFactor as the sole step.
    QTest::newRow("a two-factor session stops the handling")
        << s + "/account/LoginMacSSO.aspx?duoSession=d&fqdn=corp&sAMAccountName=alice&session=abc" << s << false << "routedTwoFactor"
        << true << true << "";
    // The first step does not end the handling, so the second is reached, and it is the second
    // that sets "stopped".
    QTest::newRow("configuration with the session and the cookie road both")
        << s + "/account/LoginMacSSO.aspx?session=abc&fqdn=corp&sAMAccountName=alice" << s << false << "configurationWithSession,cookieConfiguration" << true
        << true << "";
    QTest::newRow("cookie road") << s + "/account/LoginMacSSO.aspx" << s << false << "cookieConfiguration" << true << true << "";
    QTest::newRow("case counts: Account is not account") << s + "/Account/LoginMacSSO.aspx" << s << false << "" << false
                                                         << true << "";
    QTest::newRow("trailing slash typed still matches") << s + "/account/LoginMacSSO.aspx" << s + "/" << false << "cookieConfiguration"
                                                        << true << true << "";
    // The typed text is passed on raw, so blanks, capitals, port 443 and the final slash must all
    // be levelled out before the page is compared with it.
    QTest::newRow("spaces, capitals and the default port typed")
        << s + "/account/LoginMacSSO.aspx" << "  https://Files.Example.com:443/ " << false << "cookieConfiguration" << true << true << "";
    // With no usable server address no page can belong to the server, so the sign-in path is
    // ignored and just the federation marker is recognised.
    QTest::newRow("address that is no URL: only the federation host")
        << "https://adfs.example.com/Account/LoginResponse.aspx?session=a&username=b&r=?wa=wsignin1.0" << "not a url"
        << false << "identityProviderRecorded" << false << true << "adfs.example.com";
    QTest::newRow("identity provider page") << "https://adfs.example.com/adfs/ls/" << s << false << "" << false << true
                                            << "";
}

void tst_WebSignInRules::pageOutcome()
{
    QFETCH(QString, page);
    QFETCH(QString, address);
    QFETCH(bool, firstLoad);
    QFETCH(QString, steps);
    QFETCH(bool, stopped);
    QFETCH(bool, clearsFirstLoad);
    QFETCH(QString, federationHost);

    // The page is parsed here, while the address stays text as typed, so the rule's own handling
    // of that text is tested too.
    const PageOutcome outcome = WebSignInRules::pageOutcome(QUrl(page), address, firstLoad);
    QStringList matched;
    for (const WebSignInRules::PageStep step : outcome.steps)
        matched.append(stepName(step));
    // An empty list joins to an empty string, which is how rows with "" expect no step. The steps
    // are compared first because a failed QCOMPARE leaves the function, and their names tell the
    // most.
    QCOMPARE(matched.join(QLatin1Char(',')), steps);
    QCOMPARE(outcome.stopped, stopped);
    QCOMPARE(outcome.clearsFirstLoad, clearsFirstLoad);
    QCOMPARE(outcome.federationHost, federationHost);
}

void tst_WebSignInRules::ssoPageName_data()
{
    // Bodies are wrapped in QByteArray in the rows because a bare literal would be streamed as
    // QString and not fit this column.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("hasBody");
    QTest::addColumn<QString>("name");
    QTest::newRow("quoted 5.2.9.9") << QByteArray("\"5.2.9.9\"") << true << "LoginMobileSSO";
    QTest::newRow("bare 5.3 reads as 5.3.0.0") << QByteArray("5.3") << true << "LoginMacSSO";
    QTest::newRow("bare 5.2") << QByteArray("5.2") << true << "LoginMobileSSO";
    QTest::newRow("quoted 7.0") << QByteArray("\"7.0.0.0\"") << true << "LoginMacSSO";
    QTest::newRow("not a version") << QByteArray("<html>") << true << "LoginMacSSO";
    // The byte 0xff never occurs in UTF-8, so the readable "5.2" before it must not be used as a
    // version.
    QTest::newRow("not UTF-8") << QByteArray("5.2\xff") << true << "LoginMacSSO";
    QTest::newRow("no body") << QByteArray() << false << "LoginMacSSO";
}

void tst_WebSignInRules::ssoPageName()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, hasBody);
    QFETCH(QString, name);
    // A separate flag tells an absent body from an empty one; absence is passed as nullopt.
    QCOMPARE(WebSignInRules::ssoPageName(hasBody ? std::optional(body) : std::nullopt), name);
}

namespace {

/// The page's query values as a server reads them: items split at "&", key and value at the
/// first "=", "+" read as a blank, then percent-decoded as UTF-8.
QList<QPair<QString, QString>> serverReadsQuery(const QString& page)
{
    QList<QPair<QString, QString>> items;
    const qsizetype mark = page.indexOf(u'?');
    if (mark < 0)
        return items;
    // Splitting comes before decoding, so an escaped "%26" stays inside its value and does not
    // start a new item.
    for (const QString& item : page.mid(mark + 1).split(u'&')) {
        const qsizetype equals = item.indexOf(u'=');
        const auto decode = [](QString text) {
            // The plus signs are replaced first, because decoding turns "%2B" into a real plus
            // that must survive: "a+b%2Bc" becomes "a b+c".
            return QUrl::fromPercentEncoding(text.replace(u'+', u' ').toUtf8());
        };
        // Without "=" the index is -1: left(-1) returns the whole item as the key, and the value
        // is set to empty.
        items.append({decode(item.left(equals)), decode(equals < 0 ? QString() : item.mid(equals + 1))});
    }
    return items;
}

using Query = QList<QPair<QString, QString>>;

} // namespace

void tst_WebSignInRules::pageAddresses_data()
{
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QString>("os");
    QTest::addColumn<QString>("computer");
    QTest::newRow("plain") << "ID" << "Linux 6.1" << "";
    QTest::newRow("base64 id") << "aB+/cd==" << "Linux 6.1 (x86_64)" << QString::fromUtf8("Ann\u2019s PC");
    // Each value holds characters that would end it, split it or start a fragment if they were
    // left unescaped.
    QTest::newRow("separators") << "a&b=c+d e" << "OS?x=1&y#2" << "host&name=1";
    QTest::newRow("non-ASCII") << QString::fromUtf8("Gerät-ä") << QString::fromUtf8("Linux 6.1 \u65e5\u672c") << QString::fromUtf8("Björn’s Mac");
}

// Every value reaches the server as given ("+" is not a blank, "&" and "=" do not split it).
void tst_WebSignInRules::pageAddresses()
{
    QFETCH(QString, deviceId);
    QFETCH(QString, os);
    QFETCH(QString, computer);
    // Holds both a plus and a blank, so the version is tested for escaping in every row as well.
    const QString version = QStringLiteral("7.1.0+build 5");
    const QString name = clientName(computer);

    const QString sso = ssoPage(server, "LoginMacSSO", version, deviceId, os, computer);
    QVERIFY(sso.startsWith(server + "/Account/LoginMacSSO?clientVersion="));
    // The extra parentheses keep the commas inside the braces from being read as further macro
    // arguments. Comparing whole lists also fixes the order of the keys and rules out extra ones.
    QCOMPARE(serverReadsQuery(sso),
             (Query{{"clientVersion", version}, {"clientIdentifier", deviceId}, {"clientOS", os}, {"clientName", name}}));
    const QString microsoft = microsoftPage(server, version, deviceId, os, computer);
    QVERIFY(microsoft.startsWith(server + "/Account/Login?clientType=Mac&"));
    QCOMPARE(serverReadsQuery(microsoft), (Query{{"clientType", "Mac"}, {"clientVersion", version}, {"clientIdentifier", deviceId},
                                                 {"clientOS", os}, {"clientName", name}}));
    const QString diversion = diversionPage(server, version, deviceId, os);
    QVERIFY(diversion.startsWith(server + "/Account/LoginMacSSO?clientVersion="));
    // The diversion address carries no "clientName", unlike the other two.
    QCOMPARE(serverReadsQuery(diversion), (Query{{"clientVersion", version}, {"clientIdentifier", deviceId}, {"clientOS", os}}));
    // Each forms a strict address that the web view loads unchanged.
    for (const QString& page : {sso, microsoft, diversion}) {
        const QUrl url(page, QUrl::StrictMode);
        QVERIFY2(url.isValid(), qPrintable(page));
        // A character left raw would come back percent-encoded here and differ from the text that
        // was built.
        QCOMPARE(url.toString(QUrl::FullyEncoded), page);
    }
}

void tst_WebSignInRules::normalisedAddress_data()
{
    // An empty expected address stands for a refused input, because the test turns nullopt into an
    // empty string.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("address");
    QTest::newRow("as typed") << "https://files.example.com" << "https://files.example.com";
    QTest::newRow("trailing slashes") << " https://files.example.com// " << "https://files.example.com";
    QTest::newRow("default port") << "HTTPS://FILES.example.com:443" << "https://files.example.com";
    // A port other than the scheme's default and the path are kept; just the final slash goes.
    QTest::newRow("own port and path") << "http://127.0.0.1:8080/bkh/" << "http://127.0.0.1:8080/bkh";
    QTest::newRow("no scheme") << "files.example.com" << "";
    QTest::newRow("another scheme") << "ftp://files.example.com" << "";
    QTest::newRow("empty") << "" << "";
}

void tst_WebSignInRules::normalisedAddress()
{
    QFETCH(QString, typed);
    QFETCH(QString, address);
    const std::optional<QUrl> url = WebSignInRules::normalisedAddress(typed);
    QCOMPARE(url ? url->toString() : QString(), address);
}

// Creates no application object, so the rules under test must work without one. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(tst_WebSignInRules)
#include "tst_WebSignInRules.moc"
