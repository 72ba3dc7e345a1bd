// The drive's saves never lose work: one upload per save, never over a colleague's newer file, never
// stuck, never sent half-written or broken, and what cannot be sent ends in "Unsent files" with a
// notice. Each case runs on a real mount against the test server; at its end the host's write-back
// queue has broken none of its invariants.
#include "DriveHarness.h"

#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace control = platform::fileprovider::DomainControl;
using mountview::files;
using mountview::readAll;
using mountview::save;

namespace {

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

int shell(const QString& script)
{
    return DriveHarness::run(QStringLiteral("sh"), {QStringLiteral("-c"), script});
}

/// Watches the files below a server folder from a thread of its own and remembers each it saw empty.
class EmptyWatch {
public:
    explicit EmptyWatch(QString folder)
        : m_folder(std::move(folder))
        , m_thread([this] { run(); })
    {
    }
    ~EmptyWatch()
    {
        m_stop = true;
        m_thread.join();
    }
    QStringList seenEmpty() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void run()
    {
        while (!m_stop) {
            QDirIterator it(m_folder, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                struct stat st {};
                if (::stat(encoded(path).constData(), &st) == 0 && st.st_size == 0) {
                    std::lock_guard lock(m_mutex);
                    if (!m_seen.contains(path))
                        m_seen.append(path.mid(m_folder.size() + 1));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    const QString m_folder;
    mutable std::mutex m_mutex;
    QStringList m_seen;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// A keep-both copy of "e.txt": "e MMddyyyy HHmmss.txt".
bool isKeptCopyOfE(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^e \\d{8} \\d{6}\\.txt$"));
    return pattern.match(name).hasMatch();
}

} // namespace

class tst_DriveIntegrity : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_notices.listen()); }

    void init()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "original"));
        TestServer::Options options{srv()};
        options.version = QStringLiteral("6.0.0.0");
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        m_notices.names.clear();
        m_notices.withObjects.clear();
    }

    void cleanup()
    {
        const QString broken = DriveHarness::endTest(m_drive, m_server, srv());
        if (!m_smallCache.isEmpty()) {
            if (DriveHarness::run(QStringLiteral("umount"), {m_smallCache}) != 0)
                DriveHarness::run(QStringLiteral("umount"), {QStringLiteral("-l"), m_smallCache});
            m_smallCache.clear();
        }
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
    }

    // A colleague saved the file on the server after ours was opened (the file open on the mount) or
    // after our save failed once (waiting in the queue): the server keeps the colleague's bytes, ours
    // go up beside them under the keep-both name, and the mount shows both.
    void colleaguesSaveIsKept_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("waiting");
        for (const char* version : {"6.0.0.0", "7.0.0.0"}) {
            QTest::addRow("file open on the mount, %s", version) << QString::fromLatin1(version) << false;
            QTest::addRow("save waiting in the queue, %s", version) << QString::fromLatin1(version) << true;
        }
    }

    void colleaguesSaveIsKept()
    {
        QFETCH(QString, version);
        QFETCH(bool, waiting);
        useVersion(version);
        DRIVE_START(*m_drive);
        const QString mounted = m_drive->path(QStringLiteral("Docs/e.txt"));
        if (waiting) {
            const QList<int> ids = refusedSave("my save");
            if (QTest::currentTestFailed())
                return;
            colleagueSaves(QStringLiteral("Docs/e.txt"), "colleague's save");
            for (const int id : ids)
                m_server->removeFault(id);
            retryNow();
        } else {
            const int fd = ::open(encoded(mounted).constData(), O_RDWR);
            QVERIFY(fd >= 0);
            char first[8];
            QCOMPARE(::read(fd, first, sizeof first), ssize_t(8));
            colleagueSaves(QStringLiteral("Docs/e.txt"), "colleague's save");
            QCOMPARE(::pwrite(fd, "my save", 7, 0), ssize_t(7));
            QCOMPARE(::ftruncate(fd, 7), 0);
            QCOMPARE(::close(fd), 0);
        }
        // The legacy protocol writes in place: the copy is whole once its bytes are there.
        QTRY_VERIFY_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")).values().contains("my save"), 30000);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")).size(), 2);
        const QMap<QString, QByteArray> onServer = files(srv() + QStringLiteral("/Docs"));
        QCOMPARE(onServer.value(QStringLiteral("e.txt")), QByteArray("colleague's save"));
        const QString kept = onServer.firstKey() == QStringLiteral("e.txt") ? onServer.lastKey() : onServer.firstKey();
        QVERIFY2(isKeptCopyOfE(kept), qPrintable(kept));
        QCOMPARE(onServer.value(kept), QByteArray("my save"));
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path(QStringLiteral("Docs"))), onServer, 10000);
    }

    // The shell's ">" closes a duplicate of the descriptor before it writes: each new file still goes
    // up once, with its contents, and at 7.0.0.0 (whose upload shows the file only whole) the server
    // never shows it empty. At 6.0.0.0 the one upload writes in place: its length comes before its
    // block, so a look in between may find the file empty.
    void shellRedirectUploadsOnce_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("6.0.0.0") << QStringLiteral("6.0.0.0");
        QTest::newRow("7.0.0.0") << QStringLiteral("7.0.0.0");
    }

    void shellRedirectUploadsOnce()
    {
        QFETCH(QString, version);
        useVersion(version);
        DRIVE_START(*m_drive);
        EmptyWatch watch(srv() + QStringLiteral("/Docs"));
        QCOMPARE(shell(QStringLiteral("cd '%1' && for i in 1 2 3 4 5 6; do echo text$i > f$i.txt; done")
                           .arg(m_drive->path(QStringLiteral("Docs")))),
                 0);
        QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "original"}};
        for (int i = 1; i <= 6; ++i)
            expected.insert(QStringLiteral("f%1.txt").arg(i), QStringLiteral("text%1\n").arg(i).toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 60000);
        QTest::qWait(2500); // a second upload would come after another quiet period
        QCOMPARE(uploads(QStringLiteral("f")), 6);
        if (version == QStringLiteral("7.0.0.0"))
            QCOMPARE(watch.seenEmpty(), QStringList());
    }

    // The saves that waited for the writing go once it pauses, not at their bound 10 s after their close.
    void savesGoOnceTheWritingPauses()
    {
        DRIVE_START(*m_drive);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/first.txt")), "first"), 0);
        int written = 0;
        // Past the quiet second the first save waits for: it then waits for the writing.
        while (clock.elapsed() < 2500) {
            QCOMPARE(save(m_drive->path(QStringLiteral("Docs/w%1.txt").arg(written)), "w"), 0);
            ++written;
            QThread::msleep(20);
        }
        while (clock.elapsed() < 9000 && uploads(QStringLiteral("first")) == 0)
            QTest::qWait(20);
        QVERIFY2(uploads(QStringLiteral("first")) > 0 && clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")).size(), written + 2, 30000);
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/first.txt")), QByteArray("first"));
    }

    // While files are written one after another (a copy of a folder), no save starts: uploads beside
    // the copy would slow every file of it. Each save still starts within 10 s of its first close, and
    // the rest go once the writing pauses.
    void savesWaitWhileTheDriveIsWritten()
    {
        DRIVE_START(*m_drive);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/first.txt")), "first"), 0);
        qint64 firstUp = -1;
        int written = 0;
        while (clock.elapsed() < 12500) {
            QCOMPARE(save(m_drive->path(QStringLiteral("Docs/w%1.txt").arg(written)), "w"), 0);
            ++written;
            if (clock.elapsed() < 3000)
                QCOMPARE(uploads(QStringLiteral("w")) + uploads(QStringLiteral("first")), 0);
            if (firstUp < 0 && uploads(QStringLiteral("first")) > 0)
                firstUp = clock.elapsed();
            // Well inside the pause the saves wait for, even on a busy machine.
            QThread::msleep(20);
        }
        QVERIFY2(firstUp >= 9000 && firstUp <= 12000, qPrintable(QString::number(firstUp)));
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")).size(), written + 2, 30000);
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/first.txt")), QByteArray("first"));
    }

    // A ">" save of a file on the server, the host killed while it uploads: the server file is never
    // empty, and the next host sends the save over it with no keep-both copy. (At 6.0.0.0 the killed try
    // set the length in place: the file is known as ours by its bytes, which needs the version it was
    // read in; a file never read here would go up beside it, as a colleague's same-size save would.)
    void redirectSaveKilledMidUpload()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("original"));
        EmptyWatch watch(srv() + QStringLiteral("/Docs"));
        TestServer::Fault hang;
        hang.endpoint = uploadEndpoint();
        hang.afterHandling = true;
        hang.hang = true;
        const int id = m_server->addFault(hang);
        QCOMPARE(shell(QStringLiteral("echo 'my text' > '%1'").arg(m_drive->path(QStringLiteral("Docs/e.txt")))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        killHost();
        m_server->removeFault(id);
        m_server->releaseHangs();
        DRIVE_START(*m_drive);
        const QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "my text\n"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
        QCOMPARE(watch.seenEmpty(), QStringList());
    }

    // A length refused once while the block is taken: the save is not done, and the next try (in the
    // same host, or in the next one after a stop) leaves the new bytes, never "D" over "original".
    void refusedLengthIsNoSave_data()
    {
        QTest::addColumn<QByteArray>("saved");
        QTest::addColumn<bool>("restart");
        QTest::newRow("one byte over eight") << QByteArray("D") << false;
        QTest::newRow("one byte over eight, host restarted") << QByteArray("D") << true;
        QTest::newRow("emptied") << QByteArray() << false;
    }

    void refusedLengthIsNoSave()
    {
        QFETCH(QByteArray, saved);
        QFETCH(bool, restart);
        DRIVE_START(*m_drive);
        TestServer::Fault refused;
        refused.endpoint = QStringLiteral("/api/v1/file/SetLength");
        refused.status = 500;
        refused.body = "{\"Message\":\"refused\"}";
        refused.times = 1;
        const int id = m_server->addFault(refused);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), saved), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        QVERIFY(!m_drive->hostOutput().contains(QStringLiteral("written back Docs\\e.txt")));
        if (restart) {
            m_drive->stop();
            DRIVE_START(*m_drive);
        } else {
            m_drive->call(QString::fromLatin1(control::methodSignalEnumerator),
                          {QString::fromLatin1(control::workingSetIdentifier)});
        }
        const QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), saved}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QCOMPARE(mountview::readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), saved);
    }

    // At a kill, a journaled save reopened and half-written, and new files never closed (one dated by
    // path while open, as tar does before its close): the closed save reaches the server; the
    // half-written copies go to "Unsent files", never to the server.
    // Files opened for writing and left unchanged (a journaled save, a server file) go nowhere.
    void filesOpenAtAKillAreKeptNotSent()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/u.txt"), "untouched"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/w.txt"), "before"));
        DRIVE_START(*m_drive);
        const QList<int> ids = refusedSave("closed save");
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/w.txt")), "w closed"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\w.txt failed")), 20000);
        const int reopened = ::open(encoded(m_drive->path(QStringLiteral("Docs/e.txt"))).constData(), O_WRONLY);
        QVERIFY(reopened >= 0);
        QCOMPARE(::pwrite(reopened, "HALF", 4, 0), ssize_t(4));
        const int fresh = ::open(encoded(m_drive->path(QStringLiteral("Docs/n.txt"))).constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fresh >= 0);
        QCOMPARE(::write(fresh, "never closed", 12), ssize_t(12));
        const QByteArray datedPath = encoded(m_drive->path(QStringLiteral("Docs/t.txt")));
        const int dated = ::open(datedPath.constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(dated >= 0);
        QCOMPARE(::write(dated, "dated, never closed", 19), ssize_t(19));
        const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, datedPath.constData(), times, 0), 0);
        QList<int> unchanged;
        for (const char* name : {"Docs/w.txt", "Docs/u.txt"}) {
            unchanged.append(::open(encoded(m_drive->path(QString::fromLatin1(name))).constData(), O_RDWR));
            QVERIFY(unchanged.last() >= 0);
        }
        killHost();
        ::close(reopened);
        ::close(fresh);
        ::close(dated);
        for (const int fd : unchanged)
            ::close(fd);
        for (const int id : ids)
            m_server->removeFault(id);
        m_notices.names.clear();
        DRIVE_START(*m_drive);
        const QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "closed save"},
                                                 {QStringLiteral("u.txt"), "untouched"},
                                                 {QStringLiteral("w.txt"), "w closed"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(sorted(files(m_drive->unsentFolder()).values()),
                                  sorted({QByteArray("HALFed save"), QByteArray("never closed"),
                                          QByteArray("dated, never closed")}),
                                  10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.names.count(QStringLiteral("com.brackenhold.fp.error")), 3, 10000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
    }

    // An append cut short by a kill (the kernel had sent part of its bytes, then the close failed): after
    // the restart the mount shows the last closed save, at its size, the part written goes to "Unsent
    // files" with a notice, and the program's next append is read back whole, on the mount and the server.
    void appendCutShortByAKill()
    {
        DRIVE_START(*m_drive);
        const QString mounted = m_drive->path(QStringLiteral("Docs/e.txt"));
        const QByteArray closed = mountview::patterned(18980);
        // Still journaled when the append begins: the append writes into a copy of its own.
        const QList<int> ids = refusedSave(closed);
        if (QTest::currentTestFailed())
            return;
        const int fd = ::open(encoded(mounted).constData(), O_WRONLY | O_APPEND);
        QVERIFY(fd >= 0);
        const QByteArray part(1500, 'p');
        QCOMPARE(::write(fd, part.constData(), size_t(part.size())), ssize_t(part.size()));
        killHost();
        QVERIFY(::close(fd) != 0);
        for (const int id : ids)
            m_server->removeFault(id);
        m_notices.names.clear();
        DRIVE_START(*m_drive);
        QCOMPARE(QFileInfo(mounted).size(), qint64(closed.size()));
        QCOMPARE(readAll(mounted), closed);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->unsentFolder()).values(), QList<QByteArray>{closed + part}, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.names.count(QStringLiteral("com.brackenhold.fp.error")), 1, 10000);
        const QByteArray appended(3000, 'a');
        QCOMPARE(save(mounted, appended, O_APPEND), 0);
        QCOMPARE(QFileInfo(mounted).size(), qint64(closed.size() + appended.size()));
        QCOMPARE(readAll(mounted), closed + appended);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), closed + appended, 30000);
        QCOMPARE(readAll(mounted), closed + appended);
    }

    // A file renamed over another, then a new file made under its old name and still open at a kill:
    // the new file goes to "Unsent files", and the old name goes from the server as the rename said,
    // the renamed file's bytes under the other name. The file renamed is the server's, or one that
    // renames the server refuses until the end brought there before a restart (the server's f.txt, its
    // e.txt renamed to g.txt), where the server's listing still has its e.txt; also in a folder renamed
    // after them, where the mount, started again, must not show the new file's name taken by f.txt.
    void newFileOverARenamedAwayNameOpenAtAKill_data()
    {
        QTest::addColumn<bool>("renamesWait");
        QTest::addColumn<QString>("folder");
        QTest::newRow("a server file") << false << QStringLiteral("Docs");
        QTest::newRow("a file a waiting rename brought, the drive started again") << true << QStringLiteral("Docs");
        QTest::newRow("the same in a folder renamed after it") << true << QStringLiteral("Docs/Sub");
    }

    void newFileOverARenamedAwayNameOpenAtAKill()
    {
        QFETCH(bool, renamesWait);
        QFETCH(QString, folder);
        for (const auto& [name, bytes] : {std::pair{"e.txt", "original"}, {"f.txt", "other"}, {"t.txt", "target"}})
            QVERIFY(DriveHarness::writeFile(srv(), folder + QLatin1Char('/') + QLatin1String(name), bytes));
        DRIVE_START(*m_drive);
        QString work = m_drive->path(folder);
        const auto at = [&](const char* name) { return encoded(work + QLatin1Char('/') + QLatin1String(name)); };
        QCOMPARE(readAll(work + QStringLiteral("/e.txt")), QByteArray("original"));
        QCOMPARE(readAll(work + QStringLiteral("/f.txt")), QByteArray("other"));
        QCOMPARE(readAll(work + QStringLiteral("/t.txt")), QByteArray("target"));
        QMap<QString, QByteArray> expected{{QStringLiteral("f.txt"), "other"}, {QStringLiteral("t.txt"), "original"}};
        // The rename's save waits: the server refuses uploads until the kill.
        QList<int> ids = mountview::refuseEveryWrite(*m_server);
        int renames = 0;
        if (renamesWait) {
            TestServer::Fault refused;
            refused.endpoint = QStringLiteral("/api/v1/file/MoveFile");
            refused.status = 500;
            renames = m_server->addFault(refused);
            QCOMPARE(::rename(at("e.txt").constData(), at("g.txt").constData()), 0);
            QCOMPARE(::rename(at("f.txt").constData(), at("e.txt").constData()), 0);
            if (folder != QStringLiteral("Docs")) {
                folder = QStringLiteral("Docs/Sub2");
                QCOMPARE(::rename(encoded(work).constData(), encoded(m_drive->path(folder)).constData()), 0);
                work = m_drive->path(folder);
            }
            killHost();
            DRIVE_START(*m_drive);
            expected = {{QStringLiteral("g.txt"), "original"}, {QStringLiteral("t.txt"), "other"}};
        }
        QCOMPARE(::rename(at("e.txt").constData(), at("t.txt").constData()), 0);
        const int fresh = ::open(at("e.txt").constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fresh >= 0);
        QCOMPARE(::write(fresh, "never closed", 12), ssize_t(12));
        killHost();
        ::close(fresh);
        for (const int id : ids)
            m_server->removeFault(id);
        m_notices.names.clear();
        DRIVE_START(*m_drive);
        if (renamesWait) {
            QCOMPARE(files(work), expected);
            m_server->removeFault(renames);
        }
        const QString server = srv() + QLatin1Char('/') + folder;
        QTRY_COMPARE_WITH_TIMEOUT(files(server), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->unsentFolder()).values(), QList<QByteArray>{"never closed"}, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(files(work), expected, 10000);
        QTest::qWait(1500);
        QCOMPARE(files(server), expected);
    }

    // A folder renamed while a file below it uploads (slowly, or hung until the rename cancels it):
    // the save lands under the new path, and a later save there goes up too.
    void folderRenamedDuringUpload_data()
    {
        QTest::addColumn<bool>("hung");
        QTest::newRow("slow upload") << false;
        QTest::newRow("hung upload") << true;
    }

    void folderRenamedDuringUpload()
    {
        QFETCH(bool, hung);
        DRIVE_START(*m_drive);
        TestServer::Fault slow;
        slow.endpoint = uploadEndpoint();
        slow.hang = hung;
        slow.delayMs = hung ? 0 : 4000;
        slow.times = 1;
        const int id = m_server->addFault(slow);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(shell(QStringLiteral("cd '%1' && mkdir e && echo v1 > e/z").arg(docs)), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        QCOMPARE(shell(QStringLiteral("cd '%1' && mv e f && sleep 6 && echo v2 > f/z").arg(docs)), 0);
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/f/z")), QByteArray("v2\n"), 30000);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/e")));
    }

    // The host's cache on a 4 MiB disk: a 5 MiB save fails with ENOSPC (not EIO) and nothing of the
    // broken copy reaches the server, which never shows the file emptied.
    void fullCacheDiskFailsTheWrite()
    {
        if (!mountSmallCache())
            return;
        DRIVE_START(*m_drive);
        EmptyWatch watch(srv() + QStringLiteral("/Docs"));
        const QString mounted = m_drive->path(QStringLiteral("Docs/e.txt"));
        const int fd = ::open(encoded(mounted).constData(), O_WRONLY | O_TRUNC);
        QVERIFY2(fd >= 0, strerror(errno));
        const QByteArray block(64 * 1024, 'x');
        int failure = 0;
        qint64 written = 0;
        while (written < 5 * 1024 * 1024 && !failure) {
            const ssize_t done = ::write(fd, block.constData(), size_t(block.size()));
            if (done < 0)
                failure = errno;
            else
                written += done;
        }
        const int closed = ::close(fd) == 0 ? 0 : errno;
        QVERIFY2((failure == ENOSPC && (closed == 0 || closed == ENOSPC)) || (failure == 0 && closed == ENOSPC),
                 qPrintable(QStringLiteral("write: %1 after %2 bytes, close: %3").arg(failure).arg(written).arg(closed)));
        QTest::qWait(3000); // past the quiet period: a save would have started
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("original"));
        QCOMPARE(uploads(QStringLiteral("e")), 0);
        QCOMPARE(watch.seenEmpty(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(readAll(mounted), QByteArray("original"), 5000);
    }

    // A 2.5 MiB file closes on a 4 MiB cache disk but its snapshot cannot fit: told once, it waits
    // without a busy loop, and goes up once there is room.
    void saveWithoutRoomForItsSnapshotWaits()
    {
        if (!mountSmallCache())
            return;
        DRIVE_START(*m_drive);
        const QByteArray big(2560 * 1024, 'b');
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/big.bin")), big), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("could not take a snapshot")), 10000);
        QTest::qWait(4000);
        const int attempts = int(m_drive->hostOutput().count(QStringLiteral("write-back of Docs\\big.bin could not take a snapshot")));
        QVERIFY2(attempts >= 1 && attempts <= 2, qPrintable(QString::number(attempts)));
        QCOMPARE(writeNoticesAbout(QStringLiteral("big.bin")), 1);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/big.bin")));
        QCOMPARE(DriveHarness::run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,size=16m"), m_smallCache}), 0);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/big.bin")), big, 30000);
        QCOMPARE(writeNoticesAbout(QStringLiteral("big.bin")), 1);
    }

    // A name the server refuses (its answer for a name a Windows share cannot hold): the save stops
    // after at most 5 tries and goes to "Unsent files" with a notice, also when that folder is on
    // another disk than the drive's cache (a copy, not a rename).
    void refusedNameGoesToUnsent_data()
    {
        QTest::addColumn<bool>("cacheOnAnotherDisk");
        QTest::newRow("same disk") << false;
        QTest::newRow("cache on another disk") << true;
    }

    void refusedNameGoesToUnsent()
    {
        QFETCH(bool, cacheOnAnotherDisk);
        QTemporaryDir otherDisk(QStringLiteral("/dev/shm/bkh-cache-XXXXXX"));
        if (cacheOnAnotherDisk) {
            struct stat home {}, other {};
            if (!otherDisk.isValid() || ::stat(QFile::encodeName(m_drive->home()).constData(), &home) != 0
                || ::stat(QFile::encodeName(otherDisk.path()).constData(), &other) != 0 || home.st_dev == other.st_dev)
                QSKIP("no folder on another disk than HOME here");
            m_drive->setCacheHome(otherDisk.path());
        }
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "200");
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "800");
        DRIVE_START(*m_drive);
        TestServer::Fault refuse;
        refuse.endpoint = QStringLiteral("/api/v1/file/*");
        refuse.path = QStringLiteral("\\Docs\\refused.txt");
        refuse.status = 500;
        refuse.body = "{\"Message\":\"An error has occurred.\",\"ExceptionMessage\":\"The filename, directory name, or "
                      "volume label syntax is incorrect. : '\\\\Docs\\\\refused.txt'\",\"ExceptionType\":\"System.Exception\"}";
        m_server->addFault(refuse);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/refused.txt")), "refused name"), 0);
        const QString unsent = m_drive->unsentFolder() + QStringLiteral("/refused.txt");
        // Signalled again and again meanwhile (as the application does): each refusal still waits out its
        // back-off, or 5 refusals would go by in a moment.
        QElapsedTimer signalled;
        signalled.start();
        while (!QFileInfo::exists(unsent) && signalled.elapsed() < 20000) {
            retryNow();
            QTest::qWait(50);
        }
        QTRY_COMPARE_WITH_TIMEOUT(readAll(unsent), QByteArray("refused name"), 10000);
        // Each try ends at its first refused request.
        QList<QDateTime> tries;
        QStringList asked;
        for (const TestServer::RecordedRequest& request : m_server->requests()) {
            asked.append(request.path + QLatin1Char(' ') + request.query.value(QStringLiteral("path")) + QLatin1Char(' ')
                         + QString::number(request.status));
            if (request.status == 500 && request.query.value(QStringLiteral("path")).endsWith(QStringLiteral("refused.txt")))
                tries.append(request.time);
        }
        QVERIFY2(tries.size() >= 2, qPrintable(asked.join(QLatin1Char('\n'))));
        for (int i = 1; i < tries.size(); ++i)
            QVERIFY2(tries.at(i - 1).msecsTo(tries.at(i)) >= 150,
                     qPrintable(QStringLiteral("try %1 came %2 ms after the one before").arg(i + 1).arg(tries.at(i - 1).msecsTo(tries.at(i)))));
        QTRY_COMPARE_WITH_TIMEOUT(writeNoticesAbout(QStringLiteral("refused.txt")), 1, 5000);
        const QString uploadsSoFar = QString::number(uploads(QStringLiteral("refused")));
        QVERIFY2(uploads(QStringLiteral("refused")) <= 5, qPrintable(uploadsSoFar));
        retryNow();
        QTest::qWait(2000);
        QCOMPARE(QString::number(uploads(QStringLiteral("refused"))), uploadsSoFar);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/refused.txt")));
        QCOMPARE(QDir(m_drive->cacheDirectory() + QStringLiteral("/staging/unsent")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
    }

    // A save given up just before a kill is parked beside the staged copies until its move to "Unsent
    // files"; the next start finishes that move and tells the user.
    void parkedSaveMovedAtStart()
    {
        QVERIFY(DriveHarness::writeFile(m_drive->cacheDirectory() + QStringLiteral("/staging/unsent/Ab12Cd"),
                                        QStringLiteral("parked.txt"), "given up before the kill"));
        DRIVE_START(*m_drive);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(m_drive->unsentFolder() + QStringLiteral("/parked.txt")),
                                  QByteArray("given up before the kill"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(writeNoticesAbout(QStringLiteral("parked.txt")), 1, 5000);
        QVERIFY(!QFileInfo::exists(m_drive->cacheDirectory() + QStringLiteral("/staging/unsent/Ab12Cd")));
    }

    // Names a Windows share cannot hold are refused at create and rename with EINVAL, before anything
    // is staged or asked of the server.
    void windowsIllegalNamesRefused_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"dot.", "space ", "a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b", "tab\tname", "CON",
                                 "com1.txt", "LPT9", "nul.tar.gz", "Aux", "COM¹", "com².txt", "LPT³", "lpt¹.tar.gz"})
            QTest::newRow(name) << QString::fromUtf8(name);
    }

    void windowsIllegalNamesRefused()
    {
        QFETCH(QString, name);
        DRIVE_START(*m_drive);
        const QByteArray target = encoded(m_drive->path(QStringLiteral("Docs/") + name));
        const int fd = ::open(target.constData(), O_WRONLY | O_CREAT, 0644);
        const int createError = fd < 0 ? errno : 0;
        if (fd >= 0)
            ::close(fd);
        QCOMPARE(createError, EINVAL);
        QCOMPARE(::mkdir(target.constData(), 0755) == 0 ? 0 : errno, EINVAL);
        QCOMPARE(::rename(encoded(m_drive->path(QStringLiteral("Docs/e.txt"))).constData(), target.constData()) == 0 ? 0 : errno,
                 EINVAL);
        QCOMPARE(QDir(m_drive->cacheDirectory() + QStringLiteral("/staging")).entryList(QDir::Files), QStringList());
        QCOMPARE(QDir(m_drive->cacheDirectory() + QStringLiteral("/journal")).entryList(QDir::Files), QStringList());
        QCOMPARE(files(srv() + QStringLiteral("/Docs")).keys(), QStringList{"e.txt"});
        for (const TestServer::RecordedRequest& request : m_server->requests())
            QVERIFY2(!request.query.value(QStringLiteral("path")).contains(name)
                         && !request.query.value(QStringLiteral("newPath")).contains(name),
                     qPrintable(request.path));
    }

    // The session's server written otherwise (a trailing "/", the scheme and host in capitals) is the
    // same server: the pending save of the same user is sent at the next start, not kept unsent.
    void sameServerSpelledOtherwise_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("next");
        QTest::newRow("trailing slash") << QString() << QStringLiteral("http://127.0.0.1:%1/");
        QTest::newRow("trailing slash before") << QStringLiteral("http://127.0.0.1:%1/") << QString();
        QTest::newRow("scheme in capitals") << QString() << QStringLiteral("HTTP://127.0.0.1:%1/");
    }

    void sameServerSpelledOtherwise()
    {
        QFETCH(QString, first);
        QFETCH(QString, next);
        const auto session = [this](const QString& server) {
            QVariantMap settings{{QStringLiteral("userName"), QStringLiteral("ann@example.com")}};
            if (!server.isEmpty())
                settings.insert(QStringLiteral("server"), server.arg(m_server->port()));
            m_drive->writeSession({{"Docs"}}, settings);
        };
        session(first);
        DRIVE_START(*m_drive);
        stopWithAPendingSave();
        if (QTest::currentTestFailed())
            return;
        session(next);
        DRIVE_START(*m_drive);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("pending"), 30000);
        QCOMPARE(files(m_drive->unsentFolder()), (QMap<QString, QByteArray>()));
    }

    // A journal record damaged while the host was stopped: at the next start its copy goes to
    // "Unsent files" as an unreadable save, and the user is told.
    void damagedJournalRecordIsKept()
    {
        DRIVE_START(*m_drive);
        const QString record = pendingRecord();
        if (record.isEmpty())
            return;
        QVERIFY(DriveHarness::writeFile(journalFolder(), record, "{\"identifier\": \x01\x02 garbage"));
        forgetNotices();
        DRIVE_START(*m_drive);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->unsentFolder()).size(), 1, 10000);
        const QMap<QString, QByteArray> unsent = files(m_drive->unsentFolder());
        QVERIFY2(unsent.firstKey().startsWith(QStringLiteral("Unreadable save")), qPrintable(unsent.firstKey()));
        QCOMPARE(unsent.first(), QByteArray("pending"));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.names.count(QStringLiteral("com.brackenhold.fp.error")), 1, 10000);
        QCOMPARE(writeNoticesAbout(QStringLiteral("Unreadable save")), 1);
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("original"));
    }

    // Two journal records of one file, each with its copy: at the next start one is queued and goes up,
    // the other goes to "Unsent files" and the user is told; neither is dropped.
    void twoJournalRecordsOfOneFile()
    {
        DRIVE_START(*m_drive);
        const QString record = pendingRecord();
        if (record.isEmpty())
            return;
        const QString twin = QStringLiteral("0").repeated(64);
        QVERIFY(QFile::copy(journalFolder() + QLatin1Char('/') + record, journalFolder() + QLatin1Char('/') + twin + QStringLiteral(".json")));
        QVERIFY(DriveHarness::writeFile(m_drive->cacheDirectory() + QStringLiteral("/staging"), twin, "other"));
        forgetNotices();
        DRIVE_START(*m_drive);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->unsentFolder()).size(), 1, 10000);
        const QByteArray unsent = files(m_drive->unsentFolder()).first();
        QVERIFY2(unsent == "pending" || unsent == "other", unsent.constData());
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")),
                                  QByteArray(unsent == "pending" ? "other" : "pending"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(writeNoticesAbout(QStringLiteral("same name")), 1, 10000);
    }

    // New files' journal records are frames in one log, no file each: closed (then written again or
    // renamed) before a kill, the file reaches the server after the restart with its last bytes under its
    // last name, and once; one still open at the kill goes to "Unsent files". The log is empty after.
    void newFilesRecordsInTheLogOutliveAKill_data()
    {
        QTest::addColumn<QString>("made");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<QByteArray>("again");
        QTest::addColumn<QString>("renamedTo");
        const QString made = QStringLiteral("n.txt");
        QTest::addRow("closed") << made << true << QByteArray() << QString();
        QTest::addRow("closed, written again") << made << true << QByteArray("again") << QString();
        QTest::addRow("closed, renamed") << made << true << QByteArray() << QStringLiteral("m.txt");
        QTest::addRow("open at the kill") << made << false << QByteArray() << QString();
        // The record's text is written by hand: a name beyond ASCII, astral plane too.
        QTest::addRow("closed, a name beyond ASCII")
            << QStringLiteral("Gr\u00fc\u00dfe \u00ab'n'\u00bb \u2713 \U0001F600.txt") << true << QByteArray() << QString();
    }

    void newFilesRecordsInTheLogOutliveAKill()
    {
        QFETCH(QString, made);
        QFETCH(bool, closed);
        QFETCH(QByteArray, again);
        QFETCH(QString, renamedTo);
        DRIVE_START(*m_drive);
        const QList<int> ids = mountview::refuseEveryWrite(*m_server);
        const QString mounted = m_drive->path(QStringLiteral("Docs/") + made);
        int fd = ::open(encoded(mounted).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "first", 5), ssize_t(5));
        QString name = made;
        if (closed) {
            QCOMPARE(::close(std::exchange(fd, -1)), 0);
            if (!again.isEmpty())
                QCOMPARE(save(mounted, again), 0);
            if (!renamedTo.isEmpty()) {
                QCOMPARE(::rename(encoded(mounted).constData(), encoded(m_drive->path(QStringLiteral("Docs/") + renamedTo)).constData()), 0);
                name = renamedTo;
            }
        }
        QCOMPARE(QDir(journalFolder()).entryList({QStringLiteral("*.json")}, QDir::Files), QStringList());
        const QString log = journalFolder() + QStringLiteral("/new/files.log");
        QVERIFY(QFileInfo(log).size() > 0);
        killHost();
        if (fd >= 0)
            ::close(fd);
        for (const int id : ids)
            m_server->removeFault(id);
        const int refused = uploads(name.chopped(4));
        m_notices.names.clear();
        DRIVE_START(*m_drive);
        QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "original"}};
        if (closed)
            expected.insert(name, again.isEmpty() ? QByteArray("first") : again);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->unsentFolder()).values(),
                                  closed ? QList<QByteArray>() : QList<QByteArray>{"first"}, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(log).size(), qint64(0), 20000);
        QCOMPARE(uploads(name.chopped(4)) - refused, closed ? 1 : 0);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
    }

    // A new file's record left as a file of its own (as an earlier version wrote them) is replayed, and goes
    // once the log takes its key: nothing of it comes back after the save has landed.
    void newFilesRecordFileGoesWhenTheLogTakesItsKey()
    {
        DRIVE_START(*m_drive);
        const QList<int> ids = mountview::refuseEveryWrite(*m_server);
        const QString mounted = m_drive->path(QStringLiteral("Docs/n.txt"));
        QCOMPARE(save(mounted, "first", O_CREAT | O_EXCL), 0);
        killHost();
        const QString logPath = journalFolder() + QStringLiteral("/new/files.log");
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadWrite));
        const QByteArray frames = log.readAll();
        // The last frame ends the file with its record, its key (a staged copy's name) before it.
        const qsizetype at = frames.lastIndexOf("{\"identifier\"");
        QVERIFY(at >= 64);
        const QString key = QString::fromLatin1(frames.mid(at - 64, 64));
        QVERIFY(QFileInfo::exists(m_drive->cacheDirectory() + QStringLiteral("/staging/") + key));
        QVERIFY(DriveHarness::writeFile(journalFolder(), key + QStringLiteral(".json"), frames.mid(at)));
        QVERIFY(log.resize(0));
        log.close();
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(mounted), QByteArray("first"));
        QCOMPARE(save(mounted, "again"), 0);
        for (const int id : ids)
            m_server->removeFault(id);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/n.txt")), QByteArray("again"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(logPath).size(), qint64(0), 20000);
        QCOMPARE(QDir(journalFolder()).entryList({QStringLiteral("*.json")}, QDir::Files), QStringList());
    }

    // A folder renamed onto an empty one lists its entries at once, not the replaced folder's listing.
    void folderRenamedOntoEmptyFolder()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/a/x.txt"), "x"));
        QVERIFY(QDir().mkpath(srv() + QStringLiteral("/Docs/b")));
        DRIVE_START(*m_drive);
        QCOMPARE(mountview::entries(m_drive->path(QStringLiteral("Docs/a"))), QStringList{"x.txt"});
        QCOMPARE(mountview::entries(m_drive->path(QStringLiteral("Docs/b"))), QStringList());
        QCOMPARE(::rename(encoded(m_drive->path(QStringLiteral("Docs/a"))).constData(),
                          encoded(m_drive->path(QStringLiteral("Docs/b"))).constData()),
                 0);
        QCOMPARE(mountview::entries(m_drive->path(QStringLiteral("Docs/b"))), QStringList{"x.txt"});
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/b/x.txt"))), QByteArray("x"));
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")).keys(), (QStringList{"b/x.txt", "e.txt"}), 10000);
    }

    // A host started again within a second of a kill, the dead mount's root fresh in the kernel's
    // cache: it mounts in place of the dead mount, not on top of it.
    void restartRightAfterAKill()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(mountview::entries(m_drive->path(QStringLiteral("Docs"))), QStringList{"e.txt"});
        QVERIFY(QFileInfo(m_drive->mountPoint()).isDir());
        killHost();
        DRIVE_START(*m_drive);
        QCOMPARE(mountview::entries(m_drive->path(QStringLiteral("Docs"))), QStringList{"e.txt"});
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("original"));
        QFile mounts(QStringLiteral("/proc/self/mounts"));
        QVERIFY(mounts.open(QIODevice::ReadOnly));
        QCOMPARE(mounts.readAll().count(" " + encoded(m_drive->mountPoint()) + " "), qsizetype(1));
    }

    // The cache disk fills up after the bytes went in. A journal record already there (an open with
    // O_TRUNC writes one) is written over in place, so the close is journaled and the save goes; with
    // none yet (an open without O_TRUNC journals at its first write, here on the full disk) the record
    // cannot be written: close() fails with ENOSPC, as a local disk's would, and nothing is sent.
    void journalWriteFailureFailsClose_data()
    {
        QTest::addColumn<bool>("truncate");
        QTest::addRow("record there") << true;
        QTest::addRow("no record yet") << false;
    }

    void journalWriteFailureFailsClose()
    {
        QFETCH(bool, truncate);
        if (!mountSmallCache())
            return;
        DRIVE_START(*m_drive);
        const QString mounted = m_drive->path(QStringLiteral("Docs/e.txt"));
        const int fd = ::open(encoded(mounted).constData(), O_WRONLY | (truncate ? O_TRUNC : 0));
        QVERIFY2(fd >= 0, strerror(errno));
        if (truncate)
            QCOMPARE(::write(fd, "changed", 7), ssize_t(7));
        const QString filler = m_smallCache + QStringLiteral("/filler");
        const int fill = ::open(encoded(filler).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(fill >= 0);
        const QByteArray block(4096, 'f');
        while (::write(fill, block.constData(), size_t(block.size())) > 0) {
        }
        ::close(fill);
        // Within the copy's own page: the bytes go in on the full disk.
        if (!truncate)
            QCOMPARE(::write(fd, "changed", 7), ssize_t(7));
        const int closed = ::close(fd) == 0 ? 0 : errno;
        QFile::remove(filler);
        if (truncate) {
            QCOMPARE(closed, 0);
            QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("changed"), 15000);
            return;
        }
        QCOMPARE(closed, ENOSPC);
        QTest::qWait(3000); // past the quiet period: a save would have started
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("original"));
        QCOMPARE(uploads(QStringLiteral("e")), 0);
        // With room again the next save goes as usual.
        QCOMPARE(save(mounted, "again"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("again"), 15000);
    }

    // A file opened for writing while its folder is renamed: the copy made for the writer follows the
    // folder, so every save goes up under the folder's new name and nothing under the old one.
    void openForWritingWhileItsFolderIsRenamed()
    {
        const QByteArray big = mountview::patterned(8 * 1024 * 1024);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/A/B/big.bin"), big));
        DRIVE_START(*m_drive);
        QString folder = QStringLiteral("A");
        QString other = QStringLiteral("A2");
        for (int round = 0; round < 8; ++round) {
            const QByteArray file = encoded(m_drive->path(QStringLiteral("Docs/%1/B/big.bin").arg(folder)));
            QCOMPARE(readAll(QString::fromUtf8(file)).size(), big.size()); // cached: opening it copies 8 MiB
            std::atomic<int> renamed{-1};
            std::thread mover([&] {
                renamed = ::rename(encoded(m_drive->path(QStringLiteral("Docs/") + folder)).constData(),
                                   encoded(m_drive->path(QStringLiteral("Docs/") + other)).constData()) == 0 ? 0 : errno;
            });
            const int fd = ::open(file.constData(), O_WRONLY);
            const int opened = fd < 0 ? errno : 0;
            mover.join();
            QCOMPARE(opened, 0);
            QCOMPARE(renamed.load(), 0);
            const QByteArray mark = QByteArrayLiteral("round %1").replace("%1", QByteArray::number(round));
            QCOMPARE(::pwrite(fd, mark.constData(), size_t(mark.size()), 0), ssize_t(mark.size()));
            QCOMPARE(::close(fd), 0);
            std::swap(folder, other);
            const QString server = srv() + QStringLiteral("/Docs/%1/B/big.bin").arg(folder);
            QTRY_VERIFY_WITH_TIMEOUT(readAll(server).startsWith(mark), 20000);
            QVERIFY2(!QFileInfo::exists(srv() + QStringLiteral("/Docs/") + other), qPrintable(other));
        }
        // Saves' records and name changes' (the log in "names") alike; the spent ones are freed too.
        const auto namesLogged = [&] {
            const QFileInfoList logs = QDir(m_drive->cacheDirectory() + QStringLiteral("/journal/names")).entryInfoList(QDir::Files);
            return std::any_of(logs.cbegin(), logs.cend(), [](const QFileInfo& log) { return log.size() > 0; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(QDir(m_drive->cacheDirectory() + QStringLiteral("/journal")).entryList(QDir::Files).isEmpty()
                                     && !namesLogged()
                                     && QDir(m_drive->cacheDirectory() + QStringLiteral("/journal.spent")).isEmpty(),
                                 20000);
        QCOMPARE(QDir(m_drive->unsentFolder()).entryList(QDir::Files), QStringList());
    }

    // kill -9 of the host while programs rename folders in one folder onto the names of files renamed over
    // others (each waits for the server to delete the file of that name first, and the server holds the
    // deletes) and the host's
    // invalidation thread waits in the kernel for that folder's lock: the host exits, the mount is cleared
    // by fusermount3 -u, and a new host mounts there.
    void killedHostExitsWhileItsFolderIsBusy()
    {
        for (int i = 0; i < 4; ++i) {
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Busy/f%1.txt").arg(i), "x"));
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Busy/a%1.txt").arg(i), "a"));
            QVERIFY(QDir().mkpath(srv() + QStringLiteral("/Docs/Busy/S%1").arg(i)));
        }
        DRIVE_START(*m_drive);
        const QString busy = m_drive->path(QStringLiteral("Docs/Busy"));
        QTRY_COMPARE_WITH_TIMEOUT(mountview::entries(busy).size(), 12, 10000);
        TestServer::Fault hang;
        hang.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
        hang.hang = true;
        const int fault = m_server->addFault(hang);
        std::vector<std::unique_ptr<QProcess>> removers;
        for (int i = 0; i < 4; ++i) {
            const QString name = busy + QStringLiteral("/a%1.txt").arg(i);
            QCOMPARE(::rename(QFile::encodeName(name).constData(),
                              QFile::encodeName(busy + QStringLiteral("/f%1.txt").arg(i)).constData()),
                     0);
            removers.push_back(std::make_unique<QProcess>());
            removers.back()->start(QStringLiteral("mv"), {QStringLiteral("-T"), busy + QStringLiteral("/S%1").arg(i), name});
        }
        QTRY_VERIFY_WITH_TIMEOUT(m_server->requests(QStringLiteral("/api/v1/file/DeleteFile")).size() >= 4, 10000);
        // A colleague's file in that folder: its listing's refresh tells the kernel of the new name.
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Busy/new.txt"), "y"));
        m_drive->call(QString::fromLatin1(control::methodSignalEnumerator),
                      {QString::fromLatin1(control::workingSetIdentifier)}, 3000);
        const qint64 host = m_drive->hostPid();
        QVERIFY(waitsInTheKernel(host));
        QCOMPARE(::kill(pid_t(host), SIGKILL), 0);
        const bool exited = QTest::qWaitFor([&] { return m_drive->hostPid() == 0; }, 15000);
        if (!exited)
            // Unstuck by hand, as the user had to, so that the test machine goes on.
            DriveHarness::run(QStringLiteral("umount"), {QStringLiteral("-f"), m_drive->mountPoint()});
        for (const auto& remover : removers)
            remover->waitForFinished(20000);
        m_server->removeFault(fault);
        m_server->releaseHangs();
        if (!exited) qDebug().noquote() << m_drive->hostOutput().left(3000);
        QVERIFY2(exited, "the killed host did not exit");
        if (DriveHarness::isMounted(m_drive->mountPoint()))
            QCOMPARE(DriveHarness::run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), m_drive->mountPoint()}), 0);
        DRIVE_START(*m_drive);
        QTRY_VERIFY_WITH_TIMEOUT(mountview::entries(busy).contains(QStringLiteral("new.txt")), 10000);
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    void useVersion(const QString& version)
    {
        m_server->setServerVersion(version);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
    }

    /// The endpoint every upload of a file at the server's version goes through once.
    QString uploadEndpoint() const
    {
        return m_server->serverVersion().startsWith(QLatin1Char('7')) ? QStringLiteral("/api/v1/file/WriteFile6Start")
                                                                      : QStringLiteral("/api/v1/file/SetLength");
    }

    /// Uploads started for files whose name starts with `stem`, at either version.
    int uploads(const QString& stem) const
    {
        int count = 0;
        for (const QString& endpoint : {QStringLiteral("/api/v1/file/SetLength"), QStringLiteral("/api/v1/file/WriteFile6Start"),
                                        QStringLiteral("/api/v1/file/WriteFile5Start")})
            for (const TestServer::RecordedRequest& request : m_server->requests(endpoint))
                if (request.query.value(QStringLiteral("path")).section(QLatin1Char('\\'), -1).startsWith(stem))
                    ++count;
        return count;
    }

    /// A colleague's save straight into the server's folder, dated apart from anything of ours.
    void colleagueSaves(const QString& relative, const QByteArray& bytes)
    {
        QVERIFY(DriveHarness::writeFile(srv(), relative, bytes));
        static time_t date = 1600000000;
        date += 3600;
        const utimbuf times{date, date};
        QCOMPARE(::utime(encoded(srv() + QLatin1Char('/') + relative).constData(), &times), 0);
    }

    /// The host stopped while the server refused a save of e.txt ("pending"); writes are taken again.
    void stopWithAPendingSave()
    {
        const QList<int> ids = refusedSave("pending");
        m_drive->stop();
        for (const int id : ids)
            m_server->removeFault(id);
    }

    QString journalFolder() const { return m_drive->cacheDirectory() + QStringLiteral("/journal"); }

    /// The journal's one record, of a save of e.txt pending when the host stopped; empty when there is none.
    QString pendingRecord()
    {
        stopWithAPendingSave();
        if (QTest::currentTestFailed())
            return {};
        const QStringList records = QDir(journalFolder()).entryList({QStringLiteral("*.json")}, QDir::Files);
        if (records.size() != 1) {
            QTest::qFail(qPrintable(QStringLiteral("%1 journal records").arg(records.size())), __FILE__, __LINE__);
            return {};
        }
        return records.first();
    }

    /// The first host may have told of its refused save before it stopped: only the next one's notices count.
    void forgetNotices()
    {
        QTest::qWait(300);
        m_notices.names.clear();
        m_notices.withObjects.clear();
    }

    /// A save of e.txt the server refused once: its faults, to be removed.
    QList<int> refusedSave(const QByteArray& bytes)
    {
        const QList<int> ids = mountview::refuseEveryWrite(*m_server);
        [&] {
            QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), bytes), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\e.txt failed")), 20000);
        }();
        return ids;
    }

    /// What waits for its next try is tried now.
    void retryNow()
    {
        m_drive->call(QString::fromLatin1(control::methodSignalEnumerator), {QString::fromLatin1(control::workingSetIdentifier)});
    }

    /// True once a thread of the process sleeps uninterruptibly (state D), as one waiting for a folder's
    /// lock in the kernel does.
    static bool waitsInTheKernel(qint64 pid)
    {
        return QTest::qWaitFor(
            [pid] {
                const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
                for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
                    QFile stat(tasks.filePath(task) + QStringLiteral("/stat"));
                    if (!stat.open(QIODevice::ReadOnly))
                        continue;
                    const QByteArray line = stat.readAll();
                    const int state = line.lastIndexOf(')') + 2;
                    if (state > 1 && state < line.size() && line.at(state) == 'D')
                        return true;
                }
                return false;
            },
            10000);
    }

    void killHost()
    {
        QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
    }

    static QList<QByteArray> sorted(QList<QByteArray> list)
    {
        std::sort(list.begin(), list.end());
        return list;
    }

    /// The host's cache folders on a 4 MiB tmpfs from the next start; false (skipped or failed) when
    /// it cannot be mounted.
    bool mountSmallCache()
    {
        const QString folder = m_root.path() + QStringLiteral("/smallcache");
        QDir().mkpath(folder);
        if (DriveHarness::run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                         QStringLiteral("size=4m"), QStringLiteral("tmpfs"), folder})
            != 0) {
            if (DriveHarness::inCI())
                QTest::qFail("cannot mount a 4 MiB tmpfs", __FILE__, __LINE__);
            else
                QTest::qSkip("cannot mount a tmpfs here", __FILE__, __LINE__);
            return false;
        }
        m_smallCache = folder;
        m_drive->setCacheHome(folder);
        return true;
    }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
    BusNoticeRecorder m_notices;
    QString m_smallCache;

    /// The write notices (alert A1) naming `text`; each also comes as a desktop notice, not counted here.
    int writeNoticesAbout(const QString& text) const
    {
        return int(m_notices.withObjects.filter(QStringLiteral("com.brackenhold.fp.error: ")).filter(text).size());
    }
};

QTEST_GUILESS_MAIN(tst_DriveIntegrity)
#include "tst_DriveIntegrity.moc"
