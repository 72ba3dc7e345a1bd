// Plain http to a server the user confirmed: that exact origin passes the session's check and the
// browser-address check, here and in another process that reads the shared settings; every other
// plain http address off loopback is refused.

#include "common/BrowserAddress.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/network/HttpSession.h"
#include "platform/core/network/PlainHttpOrigin.h"
#include "testserver/TestServer.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class tst_PlainHttpOrigin : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;

    // 0.0.0.0 is no loopback address to the checks, yet Linux connects it to the local host: a
    // server off loopback that the test server (on 127.0.0.1) can still answer for.
    QString remote(const QString& path = QString()) const
    {
        return QStringLiteral("http://0.0.0.0:%1%2").arg(m_server->baseUrl().port()).arg(path);
    }

    static QString probe(const QString& url)
    {
        QProcess process;
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bkh_plain_http_probe"), {url});
        if (!process.waitForFinished(60000) || process.exitCode() != 0)
            return QStringLiteral("probe failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return QString::fromLatin1(process.readAllStandardOutput()).trimmed();
    }

    static QString sendHere(const QString& url)
    {
        const platform::HttpResponse reply =
            platform::HttpSession::shared().send(platform::HttpRequest("GET", QUrl(url)));
        return reply.error == platform::HttpError::InvalidRequest ? QStringLiteral("refused")
                                                                   : QString::number(reply.status);
    }

private slots:
    void initTestCase()
    {
        qputenv("HOME", m_home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", QDir(m_home.path()).filePath(QStringLiteral(".config")).toUtf8());
        TestServer::Options options;
        options.root = m_root.path();
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());
    }

    void cleanupTestCase()
    {
        platform::setConfirmedPlainHttpOrigin(std::nullopt);
        m_server->stop();
    }

    void checks_data()
    {
        QTest::addColumn<QString>("confirmed");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("nothing confirmed") << "" << "http://files.example.com/a" << false;
        QTest::newRow("confirmed origin, other path") << "http://files.example.com:8080"
                                                     << "http://files.example.com:8080/Share/a.txt?x=1" << true;
        QTest::newRow("host in other case") << "http://files.example.com:8080" << "http://FILES.example.com:8080/" << true;
        QTest::newRow("default port written or not") << "http://files.example.com" << "http://files.example.com:80/a"
                                                     << true;
        QTest::newRow("other port") << "http://files.example.com:8080" << "http://files.example.com:8081/" << false;
        QTest::newRow("other host") << "http://files.example.com" << "http://evil.example.com/" << false;
        QTest::newRow("sub-domain of the host") << "http://example.com" << "http://files.example.com/" << false;
        QTest::newRow("loopback needs no consent") << "" << "http://127.0.0.1:8080/" << true;
    }
    void checks()
    {
        QFETCH(QString, confirmed);
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        platform::setConfirmedPlainHttpOrigin(confirmed.isEmpty() ? std::nullopt : std::optional(QUrl(confirmed)));
        QCOMPARE(platform::isPlainHttpAllowed(QUrl(url)), allowed);
        QCOMPARE(mayOpenInBrowser(QUrl(url)), allowed);
        // https is never held to the consent.
        QUrl secure(url);
        secure.setScheme(QStringLiteral("https"));
        QVERIFY(mayOpenInBrowser(secure));
    }

    // The consent reaches the session of this process and of another one through the shared
    // settings only; another origin on the same host stays refused.
    void sessionsFollowTheSharedSettings()
    {
        platform::setConfirmedPlainHttpOrigin(std::nullopt);
        const QString valid = remote(QStringLiteral("/api/v1/server/IsServerValid"));
        QCOMPARE(sendHere(valid), QStringLiteral("refused"));
        QCOMPARE(probe(valid), QStringLiteral("refused"));

        // Written the way the application writes it, read by the other process on its own.
        platform::SettingsStore(QString::fromLatin1(platform::SettingsStore::appGroupSuiteName))
            .set(QString::fromLatin1(platform::plainHttpOriginKey), remote());
        QCOMPARE(sendHere(valid), QStringLiteral("200"));
        QCOMPARE(probe(valid), QStringLiteral("200"));
        const QString otherPort = QStringLiteral("http://0.0.0.0:%1/").arg(m_server->baseUrl().port() + 1);
        QCOMPARE(sendHere(otherPort), QStringLiteral("refused"));
        QCOMPARE(probe(otherPort), QStringLiteral("refused"));

        platform::setConfirmedPlainHttpOrigin(std::nullopt);
        QCOMPARE(probe(valid), QStringLiteral("refused"));
    }
};

QTEST_GUILESS_MAIN(tst_PlainHttpOrigin)
#include "tst_PlainHttpOrigin.moc"
