#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"

#include <QDBusConnection>
#include <QFile>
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
    QVERIFY(!DistributedNotificationCenter::isTrustedExecutable(copy));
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
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("trusted");

    const QString prefix = DistributedNotificationCenter::trustedPrefix();
    QTest::newRow("beside us") << prefix + "/tests/platform/other" << true;
    QTest::newRow("elsewhere in our tree") << prefix + "/app/Brackenhold" << true;
    QTest::newRow("rebuilt while running") << prefix + "/app/Brackenhold (deleted)" << true;
    QTest::newRow("dbus-send") << QStringLiteral("/usr/bin/dbus-send") << false;
    QTest::newRow("sibling folder with our name as prefix") << prefix + "-evil/x" << false;
    QTest::newRow("climbing out") << prefix + "/../x" << false;
    QTest::newRow("the prefix itself") << prefix << false;
    QTest::newRow("relative") << QStringLiteral("tests/platform/other") << false;
    QTest::newRow("unknown") << QString() << false;
}

void tst_Notifications::trustedExecutable()
{
    QFETCH(QString, path);
    QFETCH(bool, trusted);
    // We run from a build tree: the prefix is its top, so this test lies two levels below.
    QVERIFY(QFile::exists(DistributedNotificationCenter::trustedPrefix() + "/CMakeCache.txt"));
    QCOMPARE(DistributedNotificationCenter::isTrustedExecutable(path), trusted);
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
