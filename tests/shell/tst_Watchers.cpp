// The folder and file watchers on inotify.
#include "transfers/DirectoryWatcher.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

namespace {

// Opening with WriteOnly truncates or creates the file, while ReadWrite overwrites from the start
// and keeps the existing entry. The file closes when the function returns, which produces the
// closed write some rows wait for. A failed QVERIFY here leaves only this helper; the calling test
// runs on, though marked as failed.
void write(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    QVERIFY(file.open(mode));
    file.write(bytes);
}

} // namespace

class tst_Watchers : public QObject
{
    Q_OBJECT

private slots:
    void folderEvents_data();
    void folderEvents();
    void stopAndMissingPath();
    void fileWatcherOnMainThread();
};

void tst_Watchers::folderEvents_data()
{
    QTest::addColumn<int>("events");
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("reported");
    const int entries = DirectoryWatcher::entries;
    // The flags combine as a bit mask, so this one reports entry changes as well as closed writes.
    const int saves = DirectoryWatcher::entries | DirectoryWatcher::closedWrites;
    QTest::newRow("entry created") << entries << "create" << true;
    QTest::newRow("entry renamed") << entries << "rename" << true;
    QTest::newRow("entry deleted") << entries << "delete" << true;
    QTest::newRow("rewritten in place: not an entry change") << entries << "rewrite" << false;
    QTest::newRow("rewritten in place: a closed write") << saves << "rewrite" << true;
    // Uses the wider mask, so silence here shows that subfolders are not watched, rather than that
    // closed writes were not asked for.
    QTest::newRow("inside a subfolder") << saves << "nested" << false;
}

void tst_Watchers::folderEvents()
{
    QFETCH(int, events);
    QFETCH(QString, change);
    QFETCH(bool, reported);
    QTemporaryDir folder;
    // The files exist before the watch starts, so that creating them does not count as a change.
    write(folder.filePath("doc.txt"), "one");
    QDir(folder.path()).mkdir("sub");
    write(folder.filePath("sub/inner.txt"), "one");

    // Atomic because the callback runs on a thread other than the one that reads these.
    std::atomic<int> calls{0};
    std::atomic<bool> onMainThread{false};
    DirectoryWatcher watcher;
    QVERIFY(watcher.watch(folder.path(), [&](DirectoryWatcher&) {
        // Set before the count goes up: once the test sees calls above 0, this flag already holds
        // a callback's answer.
        onMainThread = QThread::currentThread() == qApp->thread();
        ++calls;
    }, events));

    if (change == "create")
        write(folder.filePath("new.txt"), "x");
    else if (change == "rename")
        QVERIFY(QFile::rename(folder.filePath("doc.txt"), folder.filePath("doc2.txt")));
    else if (change == "delete")
        QVERIFY(QFile::remove(folder.filePath("doc.txt")));
    else if (change == "rewrite")
        write(folder.filePath("doc.txt"), "two", QIODevice::ReadWrite);
    else if (change == "nested")
        write(folder.filePath("sub/inner.txt"), "two", QIODevice::ReadWrite);

    if (reported) {
        QTRY_VERIFY(calls.load() > 0);
        QVERIFY(!onMainThread.load());
    } else {
        // Silence gives nothing to wait for, so the test allows a fixed time in which a wrong
        // report could arrive.
        QTest::qWait(300);
        QCOMPARE(calls.load(), 0);
    }
}

void tst_Watchers::stopAndMissingPath()
{
    QTemporaryDir folder;
    std::atomic<int> calls{0};
    DirectoryWatcher watcher(folder.path(), [&](DirectoryWatcher&) { ++calls; });
    QVERIFY(watcher.isWatching());
    watcher.stop();
    // Stopping a watcher that has already stopped must do no harm.
    watcher.stop();
    write(folder.filePath("after-stop.txt"), "x");
    QTest::qWait(200);
    QCOMPARE(calls.load(), 0);

    // A path that does not exist: no watch, no callback.
    DirectoryWatcher missing(folder.filePath("missing"), [&](DirectoryWatcher&) { ++calls; });
    QVERIFY(!missing.isWatching());
    QVERIFY(!missing.watch(folder.filePath("missing"), [&](DirectoryWatcher&) { ++calls; }));

    // A second watch replaces the first: only the new folder reports.
    QTemporaryDir second;
    QVERIFY(watcher.watch(folder.path(), [&](DirectoryWatcher&) { ++calls; }));
    // Adding 100 tells the two callbacks apart: a report from the replaced watch would add 1 and
    // spoil the exact 100 expected below.
    QVERIFY(watcher.watch(second.path(), [&](DirectoryWatcher&) { calls += 100; }));
    write(folder.filePath("old.txt"), "x");
    write(second.filePath("new.txt"), "x");
    QTRY_COMPARE(calls.load(), 100);

    // Stopping from inside the callback ends the watch without a deadlock.
    DirectoryWatcher self(folder.path(), [&](DirectoryWatcher& w) {
        ++calls;
        w.stop();
    });
    write(folder.filePath("stop-inside.txt"), "x");
    // 100 from before plus a single call: after stop() no further event of the same write may be
    // counted.
    QTRY_COMPARE(calls.load(), 101);
    QVERIFY(!self.isWatching());
}

void tst_Watchers::fileWatcherOnMainThread()
{
    QTemporaryDir folder;
    const QString path = folder.filePath("file.txt");
    write(path, "x");
    // Plain variables suffice, since this callback runs on the main thread while QTRY_VERIFY
    // processes events.
    int calls = 0;
    bool onMain = false;
    FileWatcher watcher(path, [&](FileWatcher&) {
        onMain = QThread::currentThread() == qApp->thread();
        ++calls;
    });
    QVERIFY(watcher.isWatching());
    // Changes only the permissions, so the report cannot come from written content.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
    QTRY_VERIFY(calls > 0);
    QVERIFY(onMain);
}

QTEST_GUILESS_MAIN(tst_Watchers)
#include "tst_Watchers.moc"
