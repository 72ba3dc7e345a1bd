// The desktop's opener run as a process of ours: a stand-in opener (a small script) shows what the
// caller hears for each way it can end, and that the window's thread never waits for it.
#include "platform/core/Log.h"
#include "platform/gui/DesktopWorkspace.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <optional>

class tst_DesktopWorkspace : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void reportsHowTheOpenerEnded_data();
    void reportsHowTheOpenerEnded();
    void aLongLivedOpenerKeepsRunning();
    void refusesWhatIsNoAddress();
    void theLogKeepsNoQueryValues();

private:
    QString writeOpener(const QString& name, const QString& body);

    QTemporaryDir m_dir;
    std::shared_ptr<platform::MemoryLogDestination> m_log = std::make_shared<platform::MemoryLogDestination>();
};

void tst_DesktopWorkspace::initTestCase()
{
    QVERIFY(m_dir.isValid());
    platform::Logger::instance().addDestination(m_log);
}

QString tst_DesktopWorkspace::writeOpener(const QString& name, const QString& body)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    // The opener notes the arguments it was given, one a line.
    file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" + body.toUtf8() + "\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

void tst_DesktopWorkspace::reportsHowTheOpenerEnded_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QString>("logged");
    // xdg-open on a desktop without any program for the address.
    QTest::newRow("fails at once") << "echo 'xdg-open: no method available for opening' >&2; exit 3" << false
                                   << "(exit 3): xdg-open: no method available for opening";
    QTest::newRow("fails after a while") << "sleep 0.3; exit 4" << false << "(exit 4)";
    QTest::newRow("hands over and ends") << "exit 0" << true << "";
    QTest::newRow("dies of a signal") << "kill -9 $$" << false << "could not open";
    // xdg-open may stay for the life of the program it started.
    QTest::newRow("still runs when the wait is over") << "sleep 5" << true << "";
    QTest::newRow("no such program") << QString() << false << "could not start";
}

void tst_DesktopWorkspace::reportsHowTheOpenerEnded()
{
    QFETCH(QString, body);
    QFETCH(bool, opened);
    QFETCH(QString, logged);
    const QString opener = body.isNull() ? m_dir.filePath(QStringLiteral("missing")) : writeOpener(QTest::currentDataTag(), body);
    QVERIFY(!opener.isEmpty());
    platform::DesktopWorkspace workspace(opener, 1500);
    m_log->clear();
    const QUrl address = QUrl::fromLocalFile(QStringLiteral("/home/user/CloudStorage/Brackenhold drive"));
    std::optional<bool> heard;
    int reports = 0;
    workspace.openUrl(address, [&](bool result) {
        heard = result;
        ++reports;
    });
    // Never inside the call: the window's thread goes on at once.
    QVERIFY(!heard);
    QTRY_VERIFY_WITH_TIMEOUT(heard.has_value(), 10000);
    QCOMPARE(*heard, opened);
    if (!body.isNull()) {
        QFile args(opener + QStringLiteral(".args"));
        QVERIFY(args.open(QIODevice::ReadOnly));
        QCOMPARE(args.readAll(), address.toString(QUrl::FullyEncoded).toUtf8() + '\n');
    }
    if (!logged.isEmpty())
        QVERIFY2(m_log->contains(logged), qPrintable(m_log->lines().join(u'\n')));
    QTest::qWait(300);
    QCOMPARE(reports, 1);
}

// The opener's program is the user's now: reporting success does not end it.
void tst_DesktopWorkspace::aLongLivedOpenerKeepsRunning()
{
    const QString opener = writeOpener(QStringLiteral("stays"), QStringLiteral("echo $$ > \"$0.pid\"; exec sleep 10"));
    {
        platform::DesktopWorkspace workspace(opener, 300);
        std::optional<bool> heard;
        workspace.openUrl(QUrl(QStringLiteral("https://www.brackenhold.com/support")), [&](bool result) { heard = result; });
        QTRY_VERIFY_WITH_TIMEOUT(heard.has_value(), 10000);
        QVERIFY(*heard);
    }
    QFile pidFile(opener + QStringLiteral(".pid"));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const qint64 pid = pidFile.readAll().trimmed().toLongLong();
    QVERIFY(pid > 0);
    QTest::qWait(300);
    QVERIFY(QFile::exists(QStringLiteral("/proc/%1").arg(pid)));
    ::kill(pid_t(pid), SIGTERM);
}

void tst_DesktopWorkspace::refusesWhatIsNoAddress()
{
    const QString opener = writeOpener(QStringLiteral("never"), QStringLiteral("exit 0"));
    platform::DesktopWorkspace workspace(opener, 300);
    std::optional<bool> heard;
    workspace.openUrl(QUrl(QStringLiteral("no address")), [&](bool result) { heard = result; });
    QVERIFY(!heard);
    QTRY_VERIFY(heard.has_value());
    QVERIFY(!*heard);
    QVERIFY(!QFile::exists(opener + QStringLiteral(".args")));
    QVERIFY(!workspace.openUrl(QUrl()));
}

// A web editor's address carries its access token in the query; the opener's complaint repeats it.
void tst_DesktopWorkspace::theLogKeepsNoQueryValues()
{
    const QString opener = writeOpener(QStringLiteral("complains"),
                                       QStringLiteral("echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3"));
    platform::DesktopWorkspace workspace(opener, 1500);
    m_log->clear();
    std::optional<bool> heard;
    const QUrl address(QStringLiteral("https://office.example.com/edit?access_token=s3cret&x=1"));
    workspace.openUrl(address, [&](bool result) { heard = result; });
    QTRY_VERIFY_WITH_TIMEOUT(heard.has_value(), 10000);
    QVERIFY(!*heard);
    const QString log = m_log->lines().join(u'\n');
    QVERIFY2(log.contains(QStringLiteral("no method available for opening '%1'").arg(platform::logSafeUrl(address))),
             qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("s3cret")), qPrintable(log));
}

QTEST_MAIN(tst_DesktopWorkspace)
#include "tst_DesktopWorkspace.moc"
