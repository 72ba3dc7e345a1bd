// The pinning delegate with the chain of a real TLS handshake with the test server: the last
// certificate of a verified chain must be held by a ".der" file directly in the folder.
#include "common/NSURLSessionPinningDelegate.h"
#include "testserver/TestServer.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

using Disposition = AuthChallengeDisposition;
/// Bundle entries: name, and "root", "leaf", "root+1", "folder", "unreadable" or literal bytes.
using Files = QMap<QString, QString>;
// Test columns are stored by metatype, so the enum is declared as one. The map column needs no
// such line, because Qt handles maps of known types itself.
Q_DECLARE_METATYPE(AuthChallengeDisposition)

class tst_PinningDelegate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void challenge_data();
    void challenge();

private:
    URLAuthenticationChallenge serverTrustChallenge(const QString& host) const;
    bool put(const QString& folder, const QString& name, const QString& content) const;

    // Declared before the server, and so destroyed after it: the folder it serves from outlives
    // it.
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    // Leaf first, authority last. Filled once and then shared by the rows, which build their files
    // and challenges from it.
    QList<QSslCertificate> m_chain;
    QSslCertificate m_authority;
};

void tst_PinningDelegate::initTestCase()
{
    // value(0) gives a null certificate when the text holds none, which the next line reports;
    // first() on an empty list would not be allowed.
    m_authority = QSslCertificate::fromData(TestServer::caCertificatePem(), QSsl::Pem).value(0);
    QVERIFY(!m_authority.isNull());
    // The run's authority is trusted as a system one would be.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // This is a copy of the default configuration, so it must be set back, and before the socket
    // below is made, since a new socket takes the default at that time.
    configuration.addCaCertificate(m_authority);
    QSslConfiguration::setDefaultConfiguration(configuration);

    TestServer::Options options;
    options.root = m_root.path();
    options.https = true;
    m_server = std::make_unique<TestServer>(options);
    QVERIFY(m_server->start());
    QSslSocket socket;
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->port());
    // Waits up to 15 seconds without needing an event loop, and prints the socket's own error if
    // the handshake fails.
    QVERIFY2(socket.waitForEncrypted(15000), qPrintable(socket.errorString()));
    m_chain = socket.peerCertificateChain();
    QVERIFY(!m_chain.isEmpty());
    // The chain as verification builds it ends at the authority.
    if (m_chain.constLast() != m_authority)
        m_chain.append(m_authority);
    // With a single certificate "leaf" and "root" would write the same bytes, and the rows could
    // not tell them apart.
    QVERIFY(m_chain.size() >= 2);
}

// Builds a challenge that is complete and of the right type. The host is a parameter so that the
// real chain can be offered for a name it was not issued for.
URLAuthenticationChallenge tst_PinningDelegate::serverTrustChallenge(const QString& host) const
{
    return {QString::fromLatin1(URLAuthenticationChallenge::serverTrustMethod), ServerTrust{m_chain, host}};
}

bool tst_PinningDelegate::put(const QString& folder, const QString& name, const QString& content) const
{
    const QString path = folder + u'/' + name;
    // The name may contain a folder, as in "certs/pinned.der", so the parent is made first.
    QDir().mkpath(QFileInfo(path).path());
    if (content == QLatin1String("folder"))
        return QDir().mkpath(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (content == QLatin1String("root"))
        file.write(m_chain.constLast().toDer());
    else if (content == QLatin1String("leaf"))
        file.write(m_chain.constFirst().toDer());
    else if (content == QLatin1String("root+1"))
        file.write(m_chain.constLast().toDer() + '\n');
    else
        file.write(content.toUtf8());
    file.close();
    // The word itself was written as the content, so even a process that may ignore permissions
    // finds bytes that differ from the authority's.
    if (content == QLatin1String("unreadable"))
        file.setPermissions(QFileDevice::Permissions());
    return true;
}

void tst_PinningDelegate::challenge_data()
{
    QTest::addColumn<Files>("files");
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("withTrust");
    QTest::addColumn<QString>("host");
    QTest::addColumn<Disposition>("expected");
    const QString trust = QString::fromLatin1(URLAuthenticationChallenge::serverTrustMethod);
    const QString local = QStringLiteral("127.0.0.1");
    // The leaf in "a.der" is no match but does no harm; one matching file is enough.
    QTest::newRow("pinned root") << Files{{"a.der", "leaf"}, {"pinned.der", "root"}} << trust << true << local
                                 << Disposition::useCredential;
    // Passed over, whether it cannot be opened or only as the owner could.
    QTest::newRow("unreadable entries first") << Files{{"0.der", "folder"}, {"1.der", "unreadable"}, {"z.der", "root"}}
                                              << trust << true << local << Disposition::useCredential;
    // Holding the leaf does not help, as only the last certificate of the chain counts.
    QTest::newRow("no file holds the root") << Files{{"leaf.der", "leaf"}, {"other.der", "junk"}} << trust << true
                                            << local << Disposition::cancelAuthenticationChallenge;
    QTest::newRow("empty folder") << Files{} << trust << true << local << Disposition::cancelAuthenticationChallenge;
    QTest::newRow("bytes must match exactly") << Files{{"pinned.der", "root+1"}} << trust << true << local
                                              << Disposition::cancelAuthenticationChallenge;
    // The three files hold the right bytes, so only their names can cause the refusal: the suffix
    // must be exactly ".der", in lower case.
    QTest::newRow("another type") << Files{{"pinned.pem", "root"}, {"pinned.DER", "root"}, {"pinned.der.bak", "root"}}
                                  << trust << true << local << Disposition::cancelAuthenticationChallenge;
    QTest::newRow("only in a subfolder") << Files{{"certs/pinned.der", "root"}} << trust << true << local
                                         << Disposition::cancelAuthenticationChallenge;
    // The authority is pinned here too; the refusal comes from the host name alone.
    QTest::newRow("chain not good for the host") << Files{{"pinned.der", "root"}} << trust << true
                                                 << QStringLiteral("files.example.com")
                                                 << Disposition::cancelAuthenticationChallenge;
    QTest::newRow("not a server-trust challenge") << Files{{"pinned.der", "root"}}
                                                  << QStringLiteral("NSURLAuthenticationMethodHTTPBasic") << true << local
                                                  << Disposition::cancelAuthenticationChallenge;
    QTest::newRow("no server trust") << Files{{"pinned.der", "root"}} << trust << false << local
                                     << Disposition::cancelAuthenticationChallenge;
}

void tst_PinningDelegate::challenge()
{
    QFETCH(Files, files);
    QFETCH(QString, method);
    QFETCH(bool, withTrust);
    QFETCH(QString, host);
    QFETCH(Disposition, expected);
    QTemporaryDir bundle;
    for (auto file = files.cbegin(); file != files.cend(); ++file)
        QVERIFY(put(bundle.path(), file.key(), file.value()));

    // Starts from a good challenge and then changes the method or drops the trust, so a row
    // differs from a good one in a single respect.
    URLAuthenticationChallenge challenge = serverTrustChallenge(host);
    challenge.authenticationMethod = method;
    if (!withTrust)
        challenge.serverTrust.reset();
    // Empty until the handler runs. A handler that is never called, or is called only after the
    // function returns, therefore fails the comparison below.
    std::optional<Disposition> disposition;
    std::optional<URLCredential> credential;
    NSURLSessionPinningDelegate(bundle.path())
        .didReceiveChallenge(challenge, [&](Disposition given, const std::optional<URLCredential>& made) {
            disposition = given;
            credential = made;
        });
    QCOMPARE(disposition, std::optional<Disposition>(expected));
    // A credential must come with acceptance and must be absent from a refusal.
    QCOMPARE(credential.has_value(), expected == Disposition::useCredential);
    if (credential) {
        QCOMPARE(credential->trust.certificateChain, m_chain);
        QCOMPARE(credential->trust.hostName, host);
    }
}

QTEST_GUILESS_MAIN(tst_PinningDelegate)
#include "tst_PinningDelegate.moc"
