#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"
#include "platform/core/OwnExecutables.h"

#include <QDBusConnection>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <unistd.h>

using platform::DistributedNotificationCenter;
using platform::NotificationCenter;

namespace {

// Notice names of this run only, so parallel runs on one bus do not hear each other.
QString noticeName(const char* base)
{
    return QStringLiteral("com.brackenhold.test.%1.p%2").arg(QLatin1String(base)).arg(::getpid());
}

// Removes the observer also when a failed check leaves the test early, so no handler
// outlives the variables it writes to.
template<typename Center>
struct Observation {
    Center& center;
    int token;
    Observation(Center& c, const QString& name, platform::NoticeObservers::Handler handler)
        : center(c), token(c.observe(name, std::move(handler)))
    {
    }
    ~Observation() { center.removeObserver(token); }
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
};

// A notice poster that stays on the bus until closeWriteChannel(), so the receiver can
// look it up.
std::unique_ptr<QProcess> startPoster(const QString& program, const QString& name,
                                      const QString& object)
{
    auto process = std::make_unique<QProcess>();
    process->start(program, {"post-notice", name, object});
    if (!process->waitForStarted())
        return nullptr;
    while (!process->canReadLine()) {
        if (!process->waitForReadyRead(60000))
            return nullptr;
    }
    if (process->readLine().trimmed() != "posted")
        return nullptr;
    return process;
}

void stopPoster(QProcess& process)
{
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
}

} // namespace

class tst_Notifications : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void noticeFromAnotherOfOurProcessesArrives();
    void noticesFromOtherProgramsAreIgnored();
    void ownNoticesArriveAndObserversCanBeRemoved();
    void trustedExecutable_data();
    void trustedExecutable();
    void ourProgramsAreFoundWhereTheyAreInstalled();
    void localNoticesArriveOnTheMainThread();
    void observerRemovedDuringDeliveryIsNotCalled();
};

void tst_Notifications::initTestCase()
{
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run the tests inside dbus-run-session");
}

void tst_Notifications::noticeFromAnotherOfOurProcessesArrives()
{
    auto& center = DistributedNotificationCenter::instance();
    QStringList received;
    QList<bool> onMain;
    Observation arrives(center, noticeName("arrives"), [&](const QString& object) {
        received << object;
        onMain << platform::isMainThread();
    });
    Observation other(center, noticeName("other"),
                      [&](const QString& object) { received << "wrong " + object; });

    auto poster = startPoster(QStringLiteral(BKH_PLATFORM_TEST_HELPER), noticeName("arrives"),
                              QStringLiteral("from the helper"));
    QVERIFY(poster);
    QTRY_COMPARE_WITH_TIMEOUT(received, QStringList{"from the helper"}, 30000);
    QCOMPARE(onMain, QList<bool>{true});
    stopPoster(*poster);
}

void tst_Notifications::noticesFromOtherProgramsAreIgnored()
{
    const QString name = noticeName("foreign");
    QStringList received;
    Observation observation(DistributedNotificationCenter::instance(), name,
                            [&](const QString& object) { received << object; });

    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    QVERIFY2(!dbusSend.isEmpty(), "dbus-send is missing");
    QProcess send;
    send.start(dbusSend, {"--session", "--type=signal", DistributedNotificationCenter::dbusPath,
                          QStringLiteral("%1.%2").arg(DistributedNotificationCenter::dbusInterface,
                                                      DistributedNotificationCenter::dbusMember),
                          "string:" + name, "string:from dbus-send"});
    QVERIFY(send.waitForFinished(60000));
    QCOMPARE(send.exitCode(), 0);

    // The very same program, copied outside our tree, stays connected while it is looked
    // up, so it is refused for where it lies and not because it has gone.
    QTemporaryDir elsewhere(QDir::tempPath() + QStringLiteral("/foreign-XXXXXX"));
    QVERIFY(elsewhere.isValid());
    const QString copy = elsewhere.filePath(QStringLiteral("poster"));
    QVERIFY(QFile::copy(QStringLiteral(BKH_PLATFORM_TEST_HELPER), copy));
    QVERIFY(!platform::OwnExecutables::contains(copy));
    auto foreign = startPoster(copy, name, QStringLiteral("from a copy elsewhere"));
    QVERIFY(foreign);

    // Our own poster's notice reaches us after the bus handed over the two before it, and
    // senders are looked up in the order their notices came.
    auto ours = startPoster(QStringLiteral(BKH_PLATFORM_TEST_HELPER), name, QStringLiteral("ours"));
    QVERIFY(ours);
    QTRY_VERIFY_WITH_TIMEOUT(received.contains(QStringLiteral("ours")), 30000);
    QCOMPARE(received, QStringList{"ours"});

    stopPoster(*foreign);
    stopPoster(*ours);
}

void tst_Notifications::ownNoticesArriveAndObserversCanBeRemoved()
{
    const QString name = noticeName("self");
    auto& center = DistributedNotificationCenter::instance();
    QStringList first;
    QStringList second;
    const int firstToken = center.observe(name, [&](const QString& object) { first << object; });
    Observation secondObservation(center, name, [&](const QString& object) { second << object; });

    const auto guardFirst = qScopeGuard([&] { center.removeObserver(firstToken); });
    QVERIFY(center.post(name, QStringLiteral("one")));
    QTRY_COMPARE_WITH_TIMEOUT(second, QStringList{"one"}, 30000);
    QCOMPARE(first, QStringList{"one"});

    center.removeObserver(firstToken);
    QVERIFY(center.post(name));
    QTRY_COMPARE_WITH_TIMEOUT(second, (QStringList{"one", QString()}), 30000);
    QCOMPARE(first, QStringList{"one"});
}

void tst_Notifications::trustedExecutable_data()
{
    QTest::addColumn<QString>("self");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("trusted");

    // Installed, seen from each of our programs: the prefix is wherever they lie together.
    const QString prefix = QStringLiteral("/stage/usr");
    const QStringList selves = {prefix + "/bin/Brackenhold", prefix + "/libexec/BKHFileProvider",
                                prefix + "/libexec/BKHLauncher"};
    for (const QString& self : selves) {
        const QString from = QFileInfo(self).fileName();
        for (const QString& ours : selves)
            QTest::addRow("%s trusts %s", qPrintable(from), qPrintable(QFileInfo(ours).fileName())) << self << ours << true;
    }
    const QString app = selves[0];
    QTest::newRow("replaced by an upgrade while running") << app << prefix + "/bin/Brackenhold (deleted)" << true;
    QTest::newRow("another program deleted") << app << prefix + "/bin/dbus-send (deleted)" << false;
    QTest::newRow("a program beside ours in the shared bin") << app << prefix + "/bin/dbus-send" << false;
    QTest::newRow("dbus-send") << app << QStringLiteral("/usr/bin/dbus-send") << false;
    QTest::newRow("our name in the other folder") << app << prefix + "/bin/BKHLauncher" << false;
    QTest::newRow("our name in another prefix") << app << QStringLiteral("/usr/local/bin/Brackenhold") << false;
    QTest::newRow("not a clean path") << app << prefix + "/bin/../bin/Brackenhold" << false;
    QTest::newRow("relative") << app << QStringLiteral("usr/bin/Brackenhold") << false;
    QTest::newRow("unknown") << app << QString() << false;
    QTest::newRow("a program of ours in a folder of its own") << QStringLiteral("/opt/x/Brackenhold")
                                                              << QStringLiteral("/opt/x/BKHLauncher") << false;

    // In the build tree: the programs the build makes, test helpers included, and nothing else.
    const QString helper = QFileInfo(QStringLiteral(BKH_PLATFORM_TEST_HELPER)).canonicalFilePath();
    const QString build = QFileInfo(qEnvironmentVariable("BKH_BUILD_DIR")).canonicalFilePath();
    QTest::newRow("build: a test helper") << QString() << helper << true;
    QTest::newRow("build: the drive host") << QString() << build + "/fileprovider/BKHFileProvider" << true;
    QTest::newRow("build: rebuilt while running") << QString() << helper + " (deleted)" << true;
    QTest::newRow("build: not a program of the build") << QString() << build + "/tests/platform/other" << false;
    QTest::newRow("build: a copy beside a helper") << QString() << helper + "-copy" << false;
}

void tst_Notifications::trustedExecutable()
{
    QFETCH(QString, self);
    QFETCH(QString, path);
    QFETCH(bool, trusted);
    QCOMPARE(platform::OwnExecutables::contains(path, self), trusted);
}

void tst_Notifications::ourProgramsAreFoundWhereTheyAreInstalled()
{
    using platform::OwnExecutables::find;
    QCOMPARE(find("Brackenhold", "/p/libexec/BKHLauncher"), QStringLiteral("/p/bin/Brackenhold"));
    QCOMPARE(find("BKHFileProvider", "/p/bin/Brackenhold"), QStringLiteral("/p/libexec/BKHFileProvider"));
    QCOMPARE(find("BKHLauncher", "/p/bin/Brackenhold"), QStringLiteral("/p/libexec/BKHLauncher"));
    QCOMPARE(find("dbus-send", "/p/bin/Brackenhold"), QString());
    // In the build tree each lies in its own folder.
    const QString build = QFileInfo(qEnvironmentVariable("BKH_BUILD_DIR")).canonicalFilePath();
    QCOMPARE(find("BKHFileProvider"), build + "/fileprovider/BKHFileProvider");
    QCOMPARE(find("Brackenhold"), build + "/shell/Brackenhold");
    QCOMPARE(find("BKHLauncher"), build + "/shell/BKHLauncher");
}

void tst_Notifications::localNoticesArriveOnTheMainThread()
{
    auto& center = NotificationCenter::defaultCenter();
    QStringList received;
    bool allOnMain = true;
    Observation observation(center, QStringLiteral("noOfficeOnline"), [&](const QString& object) {
        received << object;
        allOnMain = allOnMain && platform::isMainThread();
    });

    center.post(QStringLiteral("noOfficeOnline"), QStringLiteral("main"));
    QCOMPARE(received, QStringList{"main"}); // delivered at once on the main thread

    QThread* worker = QThread::create([&] {
        for (int i = 0; i < 3; ++i)
            center.post(QStringLiteral("noOfficeOnline"), QString::number(i));
    });
    worker->start();
    QVERIFY(worker->wait(60000));
    delete worker;
    QTRY_COMPARE_WITH_TIMEOUT(received, (QStringList{"main", "0", "1", "2"}), 30000);
    QVERIFY(allOnMain);
}

void tst_Notifications::observerRemovedDuringDeliveryIsNotCalled()
{
    auto& center = NotificationCenter::defaultCenter();
    int later = 0;
    int laterToken = 0;
    Observation first(center, QStringLiteral("removal"),
                      [&](const QString&) { center.removeObserver(laterToken); });
    laterToken = center.observe(QStringLiteral("removal"), [&](const QString&) { ++later; });
    const auto guardLater = qScopeGuard([&] { center.removeObserver(laterToken); });
    center.post(QStringLiteral("removal"));
    QCOMPARE(later, 0);
}

QTEST_GUILESS_MAIN(tst_Notifications)
#include "tst_Notifications.moc"
