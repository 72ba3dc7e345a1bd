// The drive's per-file trouble as desktop notifications, checked on the session bus against a
// notification server of this test's own: a save kept beside a changed file (both names), a save
// moved to "Unsent files" (its name and why), the drive that could not start; gathered when
// several come at once, each with an action that opens its folder, and nothing without a server.
#include "ShellTestSupport.h"

#include "common/DriveNotice.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/Notifications.h"
#include "platform/fileprovider/WriteBackQueue.h"
#include "shell/DesktopNotifications.h"
#include "shell/StatusBarController.h"
#include "tests/support/RecordingWorkspace.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

/// A notification server as a desktop runs one, recording each Notify call.
class StandInNotificationServer : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // The part of a Notify call the tests compare. The replaced id, icon, hints and timeout are
    // dropped on arrival.
    struct Call {
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
    };
    QList<Call> calls;

    // ExportScriptableSlots puts only Notify on the bus, not start(), stop() or click(). The
    // object is registered before the name, so whoever sees the name owned can already call it.
    // False when another process owns the name, as on a session bus with a desktop's own server.
    bool start()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportScriptableSlots)
               && bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }
    // The reverse of start(): the name goes first, so no caller reaches it by name with the object
    // missing. The tests run this from a scope guard, because a failing check returns early and a
    // name left behind would make the next start() fail.
    void stop()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
    /// The user clicks notification `id`.
    void click(uint id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                         QStringLiteral("org.freedesktop.Notifications"),
                                                         QStringLiteral("ActionInvoked"));
        // The id and the action key, in the order the notification specification gives them.
        // "default" is the key the tests expect in the actions list.
        signal << id << QStringLiteral("default");
        QDBusConnection::sessionBus().send(signal);
    }

public slots:
    // Q_SCRIPTABLE is what exports the slot. The parameter types make up the D-Bus signature
    // susssasa{sv}i, so even the unnamed ones have to stay as they are or a caller's message no
    // longer matches.
    Q_SCRIPTABLE uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
                             const QStringList& actions, const QVariantMap&, int)
    {
        calls.append({appName, summary, body, actions});
        // The id is the count after appending: the first call gets 1, which is why click(1) means
        // calls.first(). It is never 0, and each test's new server counts from 1 again.
        return uint(calls.size());
    }
};

namespace {

// A failed QVERIFY here leaves only this helper: the test is marked as failed but its body runs
// on.
void postNotice(const DriveNotice& notice)
{
    QVERIFY(platform::DistributedNotificationCenter::instance().post(QString::fromLatin1(DriveNotice::name), notice.encode()));
}

// `identifier` is the path in the drive with backslashes, such as Docs\Plans\report.docx, while
// `keptName` is a bare file name in the same folder.
DriveNotice keptBoth(const QString& identifier, const QString& keptName)
{
    DriveNotice notice;
    notice.kind = DriveNotice::Kind::keptBoth;
    notice.identifier = identifier;
    notice.keptName = keptName;
    return notice;
}

} // namespace

class tst_DesktopNotifications : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Both variables are set before init() first removes the unsent folder and before a
        // controller is built, so that paths taken from them lie in the temporary home.
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral(".local/share"))));
        // Set for the whole process: folders the controller opens are recorded in m_workspace
        // instead of appearing on the desktop.
        platform::Workspace::setShared(m_workspace);
        platform::Logger::instance().addDestination(m_log);
        platform::Logger::instance().setMinimumLevel(platform::LogLevel::Info);
    }

    void init()
    {
        m_workspace->clear();
        m_log->clear();
        // A file left by an earlier test would make the menu entry visible from the start and its
        // count wrong.
        QDir(fp::WriteBackQueue::unsentFolder()).removeRecursively();
    }

    // One save kept beside a changed file: both names, the folder in the drive, no write alert.
    void oneSaveKeptBoth()
    {
        // Locals go in reverse order: the controller first, then the guard that stops the server,
        // then the server. The controller thus never outlives the server it talks to.
        StandInNotificationServer server;
        QVERIFY(server.start());
        const auto stop = qScopeGuard([&] { server.stop(); });
        StatusBarController controller([](StatusBarController&) { return nullptr; });
        // Milliseconds. Short enough for the notification to arrive well within the default wait
        // of QTRY_COMPARE.
        controller.desktopNotifications()->setGatheringTime(200);
        postNotice(keptBoth(QStringLiteral("Docs\\Plans\\report.docx"), QStringLiteral("report (conflict 2026-12-13).docx")));
        QTRY_COMPARE(server.calls.size(), 1);
        QCOMPARE(server.calls.first().appName, QStringLiteral("Brackenhold"));
        QCOMPARE(server.calls.first().summary, QStringLiteral("Saved beside a changed file"));
        QCOMPARE(server.calls.first().body, QStringLiteral("“report.docx” changed on the server while you worked on it. Your save "
                                                           "was kept beside it as “report (conflict 2026-12-13).docx”."));
        // Actions come as a flat list of pairs, a key followed by its label.
        QCOMPARE(server.calls.first().actions, (QStringList{"default", "Open Folder"}));
        QVERIFY(!QApplication::activeModalWidget());
        server.click(1);
        // The identifier loses its last part and its backslashes become slashes:
        // Docs\Plans\report.docx opens /Docs/Plans below the mount path.
        QTRY_COMPARE(m_workspace->urls(), QList<QUrl>{QUrl::fromLocalFile(cloudStorageMountPath() + QStringLiteral("/Docs/Plans"))});
        // A click on somebody else's notification opens nothing of ours.
        server.click(7);
        // That nothing happens cannot be polled for, so the signal gets a fixed time to arrive
        // before the count is checked again.
        QTest::qWait(200);
        QCOMPARE(m_workspace->urls().size(), 1);
    }

    // Many files with the same cause at once: one notification that lists them.
    void manyAtOnceAreOne()
    {
        StandInNotificationServer server;
        QVERIFY(server.start());
        const auto stop = qScopeGuard([&] { server.stop(); });
        StatusBarController controller([](StatusBarController&) { return nullptr; });
        // Long enough for all seven notices posted in the loop to fall into one gathering period.
        controller.desktopNotifications()->setGatheringTime(500);
        for (int n = 1; n <= 7; ++n)
            postNotice(keptBoth(QStringLiteral("Docs\\f%1.txt").arg(n), QStringLiteral("f%1 (2).txt").arg(n)));
        QTRY_COMPARE(server.calls.size(), 1);
        // Longer than the 500 ms of gathering, so a second notification for late notices would
        // have shown by now.
        QTest::qWait(700);
        QCOMPARE(server.calls.size(), 1);
        QCOMPARE(server.calls.first().summary, QStringLiteral("7 saves were kept beside changed files"));
        // Five files are named and the rest counted: 7 - 5 gives "and 2 more".
        QCOMPARE(server.calls.first().body, QStringLiteral("“f1.txt” kept as “f1 (2).txt”\n“f2.txt” kept as “f2 (2).txt”\n"
                                                           "“f3.txt” kept as “f3 (2).txt”\n“f4.txt” kept as “f4 (2).txt”\n"
                                                           "“f5.txt” kept as “f5 (2).txt”\nand 2 more"));
    }

    // A save moved to "Unsent files": its name and why; the menu then offers the folder.
    void unsentSaveAndTheMenuEntry()
    {
        StandInNotificationServer server;
        QVERIFY(server.start());
        const auto stop = qScopeGuard([&] { server.stop(); });
        StatusBarController controller([](StatusBarController&) { return nullptr; });
        controller.desktopNotifications()->setGatheringTime(200);
        QVERIFY(!controller.unsentMenuItem()->isVisible());

        const QString folder = fp::WriteBackQueue::unsentFolder();
        QVERIFY(QDir().mkpath(folder));
        // A real file, not just a name in the notice: the menu entry is expected to count 1 while
        // it exists and to hide once it is removed.
        QFile kept(folder + QStringLiteral("/e.txt"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.close();
        DriveNotice notice;
        notice.kind = DriveNotice::Kind::unsent;
        notice.identifier = QStringLiteral("Docs\\e.txt");
        notice.why = QStringLiteral("could not be saved on the server (status 500)");
        notice.keptFile = kept.fileName();
        postNotice(notice);
        QTRY_COMPARE(server.calls.size(), 1);
        QCOMPARE(server.calls.first().summary, QStringLiteral("A save could not be sent"));
        QCOMPARE(server.calls.first().body,
                 QStringLiteral("“e.txt”: could not be saved on the server (status 500). Your copy was moved to Unsent files."));
        // Checked without waiting: the menu has to be up to date by the time the notification has
        // gone out.
        QVERIFY(controller.unsentMenuItem()->isVisible());
        QCOMPARE(controller.unsentMenuItem()->text(), QStringLiteral("Unsent Files (1)…"));
        server.click(1);
        // The click leads to the unsent folder, where the copy now is, and not to Docs in the
        // drive as for a save kept beside.
        QTRY_COMPARE(m_workspace->urls(), QList<QUrl>{QUrl::fromLocalFile(folder)});
        controller.unsentMenuItem()->trigger();
        // The same folder a second time, so the number of URLs tells the menu's opening from the
        // click's.
        QTRY_COMPARE(m_workspace->urls().size(), 2);
        QCOMPARE(m_workspace->urls().last(), QUrl::fromLocalFile(folder));

        QVERIFY(QFile::remove(kept.fileName()));
        // The entry is brought up to date by this call; the test does not expect it to notice the
        // removal by itself.
        controller.updateFileProvider();
        QVERIFY(!controller.unsentMenuItem()->isVisible());
    }

    // The drive that could not start: the alert, and a notification that opens the drive's folder.
    void driveThatCannotStart()
    {
        StandInNotificationServer server;
        QVERIFY(server.start());
        const auto stop = qScopeGuard([&] { server.stop(); });
        StatusBarController controller([](StatusBarController&) { return nullptr; });
        controller.desktopNotifications()->setGatheringTime(200);
        AlertSeen seen;
        // Arranged before the failure is reported, so the answer is ready when the alert comes up.
        answerNextAlert(QStringLiteral("OK"), &seen);
        controller.reportDriveFailure(QStringLiteral("the drive host did not appear on the bus"));
        QTRY_COMPARE(seen.text, QStringLiteral("The Brackenhold drive could not start: the drive host did not appear on the bus."));
        QTRY_COMPARE(server.calls.size(), 1);
        QCOMPARE(server.calls.first().summary, QStringLiteral("The Brackenhold drive could not start"));
        // The alert puts title and reason into one sentence. Here the title is the summary, and
        // the body is the reason with a full stop added.
        QCOMPARE(server.calls.first().body, QStringLiteral("the drive host did not appear on the bus."));
        server.click(1);
        // The parent of the mount path, not the mount itself.
        QTRY_COMPARE(m_workspace->urls(), QList<QUrl>{QUrl::fromLocalFile(QFileInfo(cloudStorageMountPath()).path())});
    }

    // No notification server: nothing shows, the log says why.
    void withoutAServerNothingShows()
    {
        // No server is started, so this holds only while nobody else owns the notification name on
        // the session bus.
        StatusBarController controller([](StatusBarController&) { return nullptr; });
        controller.desktopNotifications()->setGatheringTime(100);
        postNotice(keptBoth(QStringLiteral("Docs\\a.txt"), QStringLiteral("a (2).txt")));
        // The log line quotes the summary that would have been shown. It gets 10 seconds instead
        // of the default 5.
        QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("no desktop notification for \"Saved beside a changed file\"")),
                                 10000);
        QVERIFY(!QApplication::activeModalWidget());
    }

private:
    QTemporaryDir m_home;
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();
    std::shared_ptr<platform::MemoryLogDestination> m_log = std::make_shared<platform::MemoryLogDestination>();
};

// A full QApplication is needed: the controller has menu actions and the tests look for modal
// widgets.
QTEST_MAIN(tst_DesktopNotifications)
#include "tst_DesktopNotifications.moc"
