// The drive host's session token: handed over the session bus by our own programs only, kept in
// the host's memory, never in the shared settings.
#include "DriveHarness.h"

#include "common/Session.h"
#include "platform/core/SettingsStore.h"
#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace control = platform::fileprovider::DomainControl;

namespace {

using namespace mountview;

QByteArray settingsFile()
{
    QFile file(platform::SettingsStore::appGroup().filePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class tst_DriveSession : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        QDir().mkpath(m_root.path() + QStringLiteral("/srv/Docs"));
        QVERIFY(DriveHarness::writeFile(m_root.path() + QStringLiteral("/srv"), QStringLiteral("Docs/a.txt"), "served"));
        m_server = std::make_unique<TestServer>(TestServer::Options{m_root.path() + QStringLiteral("/srv")});
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
        m_drive->writeSession({{"Docs"}});
    }

    void cleanup()
    {
        m_drive.reset();
        m_server->stop();
        m_server.reset();
        QDir(m_root.path() + QStringLiteral("/srv")).removeRecursively();
    }

    // A settings file an earlier version wrote holds a token; the host drops it at start and
    // serves with the one handed over the bus.
    void oldSettingsLoseTheTokenAtStart()
    {
        QVERIFY(platform::SettingsStore::appGroup().set(SharedKey::apiToken, QStringLiteral("stale-token")));
        QVERIFY(settingsFile().contains("stale-token"));
        DRIVE_START(*m_drive);
        QVERIFY(!platform::SettingsStore::appGroup().contains(SharedKey::apiToken));
        QVERIFY(!settingsFile().contains("stale-token"));
        QVERIFY(platform::SettingsStore::appGroup().contains(SharedKey::bkhShares));
        QCOMPARE(readAll(m_drive->path("Docs/a.txt")), QByteArray("served"));
        QVERIFY(!settingsFile().contains(m_server->options().token.toUtf8()));
    }

    // A program that is not ours cannot hand the host a token (nor replace one); ours can, also
    // after the mount, and the next listing then has a session.
    void onlyOurProgramsHandTheTokenOver()
    {
        m_drive->setHandsTokenOver(false);
        DRIVE_START(*m_drive);
        QByteArray output;
        const int status = DriveHarness::run(
            QStringLiteral("dbus-send"),
            {QStringLiteral("--session"), QStringLiteral("--print-reply"), QStringLiteral("--dest=") + m_drive->busName(),
             QString::fromLatin1(control::objectPath),
             QString::fromLatin1(control::interfaceName) + QLatin1Char('.') + QString::fromLatin1(control::methodSetSessionToken),
             QStringLiteral("string:") + m_server->options().token},
            &output);
        QVERIFY2(status != 0, output.constData());
        QVERIFY(m_drive->hostOutput().contains(QStringLiteral("refused a control call")));
        QCOMPARE(readAll(m_drive->path("Docs/a.txt")), QByteArray("<missing>"));

        const QDBusMessage handed =
            m_drive->call(QString::fromLatin1(control::methodSetSessionToken), {m_server->options().token});
        QCOMPARE(handed.type(), QDBusMessage::ReplyMessage);
        QVERIFY(eventually([&] { return readAll(m_drive->path("Docs/a.txt")) == "served"; }, 10000));
        QVERIFY(!platform::SettingsStore::appGroup().contains(SharedKey::apiToken));
    }

private:
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveSession)
#include "tst_DriveSession.moc"
