// The cached contents on their own: a dropped file's copy is freed once drops pause, and a copy put at
// its path meanwhile stays.
#include "platform/fileprovider/ContentCacheBudget.h"
#include "platform/fileprovider/ContentStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using fp::ContentStore;

namespace {

void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Reads a file's copy through the store. "(none)" stands for a failed open, so that a missing copy
// is not mistaken for an empty one.
QByteArray contents(ContentStore& store, const QString& identifier)
{
    int fd = -1;
    bool keepCache = false;
    if (store.open(identifier, {}, &fd, &keepCache) != 0)
        return "(none)";
    QFile file;
    // The QFile takes over the descriptor and closes it on return, so no open descriptor from here
    // outlives the call.
    file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    return file.readAll();
}

} // namespace

// Uses the store and its budget directly, without a mount or a server. Work the store puts off is
// collected in a list and run by the test, so the order of events does not depend on timing.
class tst_ContentStore : public QObject {
    Q_OBJECT

private slots:
    // `after` names what happens between the drop and the delayed job, `left` what reading the
    // file must give once the job has run.
    void droppedCopyFreedUnlessReplaced_data()
    {
        QTest::addColumn<QString>("after");
        QTest::addColumn<QByteArray>("left");
        QTest::newRow("nothing") << QStringLiteral("nothing") << QByteArray("(none)");
        QTest::newRow("a save's copy placed") << QStringLiteral("place") << QByteArray("new");
        QTest::newRow("a fetch ended") << QStringLiteral("fetch") << QByteArray("new");
        QTest::newRow("another file renamed there") << QStringLiteral("move") << QByteArray("new");
    }

    void droppedCopyFreedUnlessReplaced()
    {
        QFETCH(QString, after);
        QFETCH(QByteArray, left);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("contents"));
        QVERIFY(QDir().mkpath(folder));
        ContentStore store(folder, 1 << 20);
        store.setChecking(true);
        QList<std::function<void()>> jobs;
        // Keeps the jobs instead of running them, which holds the gap between the drop and the
        // freeing open for as long as the test needs.
        store.setLater([&](std::function<void()> job) { jobs.append(std::move(job)); });
        const QString file = QStringLiteral("Docs\\a.txt");
        const QString staged = dir.filePath(QStringLiteral("staged"));
        write(staged, "old");
        QVERIFY(store.place(file, staged, "v1", false));
        QCOMPARE(contents(store, file), QByteArray("old"));

        store.drop(file);
        QCOMPARE(contents(store, file), QByteArray("(none)"));
        // The drop hides the copy at once, but the rest of the work is left to exactly one job.
        QCOMPARE(jobs.size(), 1);
        if (after == QStringLiteral("place")) {
            write(staged, "new");
            QVERIFY(store.place(file, staged, "v2", false));
        } else if (after == QStringLiteral("fetch")) {
            std::shared_ptr<fp::ContentFetch> fetch;
            QCOMPARE(store.startFetch(file, "v2", 3, &fetch), 0);
            write(fetch->path(), "new");
            store.endFetch(fetch, "v2", 0);
        } else if (after == QStringLiteral("move")) {
            const QString other = QStringLiteral("Docs\\b.txt");
            write(staged, "new");
            QVERIFY(store.place(other, staged, "v2", false));
            // Here the new copy reaches the dropped file's path by a rename, without place() or a
            // fetch for that path.
            store.moveTree(other, file);
        }
        // The store has to be consistent while the job is still waiting, not only after it.
        QCOMPARE(store.check(), QString());
        // Run only now, when a new copy may be at the path: a job that went by the path alone
        // would delete "new".
        for (const auto& job : std::as_const(jobs))
            job();
        QCOMPARE(contents(store, file), left);
        QCOMPARE(store.check(), QString());
        // Nothing else stays in the folder: the dropped copy's blocks are freed.
        const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        QCOMPARE(files.size(), left == "(none)" ? 0 : 1);
    }

    // A file opened again goes after those opened since; the budget's order stays whole.
    // Every file the drive touches takes its lock: those no one holds go, those held stay the one lock.
    void fileLocksLetGoWhenNotHeld()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ContentStore store(dir.path(), 1 << 20);
        const auto held = store.fileLock(QStringLiteral("Docs\\held.txt"));
        for (int i = 0; i < 10000; ++i)
            store.fileLock(QStringLiteral("Docs\\f%1.txt").arg(i));
        // Each of the 10000 locks is let go at once because its result is not kept, so the store
        // may hold on to no more than 1024 of them.
        QVERIFY2(store.fileLocksKept() <= 1024, qPrintable(QString::number(store.fileLocksKept())));
        // Two users of one file must get the same lock, or they would not exclude each other.
        QCOMPARE(store.fileLock(QStringLiteral("Docs\\held.txt")), held);
    }

    void leastRecentlyUsedGoesFirst_data()
    {
        // The budget is 25 and four files of 10 make 40, so two must go: 30 is still too much, 20
        // fits. Using "a" again turns the order into b, c, d, a, and "b" and "c" go. The unknown
        // "x" changes nothing.
        QTest::addColumn<QStringList>("used");
        QTest::addColumn<QStringList>("dropped");
        QTest::newRow("none used again") << QStringList{} << QStringList{"a", "b"};
        QTest::newRow("the oldest used") << QStringList{"a"} << QStringList{"b", "c"};
        QTest::newRow("the oldest used twice") << QStringList{"a", "a"} << QStringList{"b", "c"};
        QTest::newRow("the newest used") << QStringList{"d"} << QStringList{"a", "b"};
        QTest::newRow("used in reverse") << QStringList{"d", "c", "b", "a"} << QStringList{"d", "c"};
        QTest::newRow("an unknown file used") << QStringList{"x", "b"} << QStringList{"a", "c"};
    }

    void leastRecentlyUsedGoesFirst()
    {
        QFETCH(QStringList, used);
        QFETCH(QStringList, dropped);
        fp::ContentCacheBudget budget(25);
        for (const QString& name : {"a", "b", "c", "d"})
            budget.add(name, 10);
        for (const QString& name : std::as_const(used))
            budget.touch(name);
        QCOMPARE(budget.takeOverflow([](const QString&) { return false; }), dropped);
        QCOMPARE(budget.total(), quint64(20));
        // What is left goes in the same order.
        budget.add(QStringLiteral("e"), 20);
        // The remaining 20 and the new 20 make 40 again. The two older files go, which leaves 20,
        // and "e" stays as the newest.
        const QStringList left = budget.takeOverflow([](const QString&) { return false; });
        QCOMPARE(left.size(), 2);
        QVERIFY(!left.contains(QStringLiteral("e")));
    }
};

QTEST_GUILESS_MAIN(tst_ContentStore)
#include "tst_ContentStore.moc"
