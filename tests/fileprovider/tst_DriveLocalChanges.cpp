// Removals on a real mount against the test server apply to the mount at once and reach the server
// in the background, in order, also after an outage or a kill; what a colleague added meanwhile stays.
#include "DriveHarness.h"
#include "platform/fileprovider/RecordLog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using mountview::entries;
using mountview::files;
using mountview::readAll;
using mountview::save;

namespace {

int removeError(const QString& path, bool folder)
{
    const QByteArray encoded = QFile::encodeName(path);
    return (folder ? ::rmdir(encoded.constData()) : ::unlink(encoded.constData())) == 0 ? 0 : errno;
}

} // namespace

class tst_DriveLocalChanges : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "original"));
        for (int i = 0; i < 5; ++i)
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Tree/Sub/f%1.txt").arg(i), "leaf"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Tree/top.txt"), "top"));
        TestServer::Options options{srv()};
        options.version = QStringLiteral("6.0.0.0");
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "200");
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "800");
    }

    void cleanup()
    {
        const QString broken = DriveHarness::endTest(m_drive, m_server, srv());
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
    }

    // rm -r of a tree while every delete hangs on the server: it returns at once, the mount shows the
    // tree gone, and the server loses it once it answers, with one request per file and folder.
    void removalsDoNotWaitForTheServer()
    {
        DRIVE_START(*m_drive);
        const QString tree = m_drive->path(QStringLiteral("Docs/Tree"));
        QCOMPARE(entries(tree + QStringLiteral("/Sub")).size(), 5);
        TestServer::Fault hang;
        hang.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
        hang.hang = true;
        const int hung = m_server->addFault(hang);
        hang.endpoint = QStringLiteral("/api/v1/folder/DeleteDirectory");
        const int hungFolders = m_server->addFault(hang);
        QElapsedTimer took;
        took.start();
        QCOMPARE(DriveHarness::run(QStringLiteral("rm"), {QStringLiteral("-r"), tree}), 0);
        QVERIFY2(took.elapsed() < 5000, qPrintable(QStringLiteral("rm -r took %1 ms").arg(took.elapsed())));
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))), QStringList{QStringLiteral("e.txt")});
        QVERIFY(QFileInfo::exists(srv() + QStringLiteral("/Docs/Tree/Sub/f0.txt")));
        // The host tells how many changes wait, and since when.
        const qint64 madeBefore = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(pendingChanges().first, 8);
        QVERIFY(pendingChanges().second > madeBefore - 10000 && pendingChanges().second <= madeBefore);
        m_server->removeFault(hung);
        m_server->removeFault(hungFolders);
        m_server->releaseHangs();
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Tree")), 30000);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")).keys(), QStringList{QStringLiteral("e.txt")});
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))), QStringList{QStringLiteral("e.txt")});
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges(), (std::pair<int, qint64>(0, 0)), 10000);
        // Six files and two folders, each removed once, the folders after what they held.
        QStringList removedFiles;
        QDateTime lastFileRemoved;
        for (const auto& request : m_server->requests(QStringLiteral("/api/v1/file/DeleteFile")))
            if (request.status == 200 && request.query.value(QStringLiteral("path")).endsWith(QStringLiteral(".txt"))) {
                removedFiles.append(request.query.value(QStringLiteral("path")));
                lastFileRemoved = std::max(lastFileRemoved, request.time);
            }
        // The extension's delete of a file sends DeleteDirectory after its DeleteFile as well: the folders'
        // own requests are the ones that must come last.
        for (const auto& request : m_server->requests(QStringLiteral("/api/v1/folder/DeleteDirectory")))
            if (request.status == 200 && !request.query.value(QStringLiteral("path")).endsWith(QStringLiteral(".txt")))
                QVERIFY(request.time >= lastFileRemoved);
        QCOMPARE(removedFiles.size(), 6);
        QCOMPARE(answered(QStringLiteral("/api/v1/folder/DeleteDirectory"), QStringLiteral("Docs\\Tree\\Sub")), 1);
        QCOMPARE(answered(QStringLiteral("/api/v1/folder/DeleteDirectory"), QStringLiteral("Docs\\Tree")), 1);
    }

    // As git checkout: a file removed, others written, and the file made again, the server answering
    // all along. The removal waits for the program to pause, so it is taken back: the server's file is
    // overwritten by the one save, and no delete goes.
    void removalWaitsWhileTheProgramGoesOn()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(readAll(docs + QStringLiteral("/e.txt")), QByteArray("original"));
        QVERIFY(QFile::remove(docs + QStringLiteral("/e.txt")));
        for (int i = 0; i < 8; ++i) {
            QVERIFY(DriveHarness::writeFile(docs, QStringLiteral("w%1.txt").arg(i), "other"));
            QTest::qWait(50);
        }
        QVERIFY(DriveHarness::writeFile(docs, QStringLiteral("e.txt"), "made again"));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")) == "made again"
                                     && QFileInfo::exists(srv() + QStringLiteral("/Docs/w7.txt")) && pendingChanges().first == 0,
                                 30000);
        QCOMPARE(answered(QStringLiteral("/api/v1/file/DeleteFile"), QStringLiteral("Docs\\e.txt")), 0);
    }

    // A scratch folder made and removed while the program goes on, as an unpacker's or a build's: the
    // folder waits for the program to pause as a removal does, so it is taken back with its removal and
    // neither reaches the server.
    void folderMadeWaitsWhileTheProgramGoesOn()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(readAll(docs + QStringLiteral("/e.txt")), QByteArray("original"));
        QVERIFY(QDir().mkdir(docs + QStringLiteral("/scratch")));
        for (int i = 0; i < 8; ++i) {
            QVERIFY(DriveHarness::writeFile(docs, QStringLiteral("w%1.txt").arg(i), "other"));
            QTest::qWait(30);
        }
        QCOMPARE(removeError(docs + QStringLiteral("/scratch"), true), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(srv() + QStringLiteral("/Docs/w7.txt")) && pendingChanges().first == 0, 30000);
        QVERIFY(m_server->requests(QStringLiteral("/api/v1/folder/CreateDirectory")).isEmpty());
        QVERIFY(m_server->requests(QStringLiteral("/api/v1/folder/DeleteDirectory")).isEmpty());
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/scratch")));
    }

    // With the server gone: files and folders already listed are removed on the mount, a file of the
    // same name made again overwrites the server's (no delete), and all of it lands once the server
    // answers again. The host is killed in the middle: nothing is lost, also when the kill tore a write
    // after the last change's record (bytes after it that are no whole record).
    void removalsOfflineSurviveAKill_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::addColumn<QByteArray>("torn");
        QTest::newRow("running") << false << QByteArray();
        QTest::newRow("killed and started again") << true << QByteArray();
        QTest::newRow("killed in a write") << true << QByteArray("\x40\x00\x00\x00\x12\x34\x56\x78", 8) + QByteArray("P\x10" "0000000000000099{\"kind\":\"remove");
    }

    void removalsOfflineSurviveAKill()
    {
        QFETCH(bool, kill);
        QFETCH(QByteArray, torn);
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/Tree/Sub"))).size(), 5);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("original"));
        const int gone = serverGone();
        QCOMPARE(DriveHarness::run(QStringLiteral("rm"), {QStringLiteral("-r"), m_drive->path(QStringLiteral("Docs/Tree/Sub"))}), 0);
        QCOMPARE(removeError(m_drive->path(QStringLiteral("Docs/e.txt")), false), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), "made again"), 0);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/Tree"))), QStringList{QStringLiteral("top.txt")});
        if (kill) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        if (!torn.isEmpty()) {
            QFile log(m_drive->cacheDirectory() + QStringLiteral("/journal/names/changes.log"));
            QVERIFY(log.size() > 0);
            QVERIFY(log.open(QIODevice::Append));
            QCOMPARE(log.write(torn), torn.size());
        }
        QCOMPARE(files(srv() + QStringLiteral("/Docs")).size(), 7);
        m_server->removeFault(gone);
        if (kill)
            DRIVE_START(*m_drive);
        else
            retryNow();
        const QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "made again"},
                                                 {QStringLiteral("Tree/top.txt"), "top"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Tree/Sub")), 30000);
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), expected);
        // The file made again overwrote the server's: it was never deleted there.
        for (const auto& request : m_server->requests(QStringLiteral("/api/v1/file/DeleteFile")))
            QVERIFY(request.status == 0 || !request.query.value(QStringLiteral("path")).endsWith(QStringLiteral("e.txt")));
    }

    // Name changes an earlier version left queued, one record file per change, go to the server after an
    // update, and their files go; an unreadable one is dropped as before.
    void namesQueuedByAnEarlierVersionGoToTheServer()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("original"));
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/Tree"))).size(), 2);
        const int gone = serverGone();
        QCOMPARE(DriveHarness::run(QStringLiteral("mv"), {m_drive->path(QStringLiteral("Docs/e.txt")), m_drive->path(QStringLiteral("Docs/moved.txt"))}), 0);
        QCOMPARE(removeError(m_drive->path(QStringLiteral("Docs/Tree/top.txt")), false), 0);
        QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        // The journal as an earlier version left it: the same records, each in a file named by its serial.
        const QString journal = m_drive->cacheDirectory() + QStringLiteral("/journal/names");
        std::map<QByteArray, QByteArray> records;
        QVERIFY(fp::RecordLog(journal, QStringLiteral("changes.log")).load(&records));
        QCOMPARE(records.size(), size_t(2));
        QVERIFY(QFile::remove(journal + QStringLiteral("/changes.log")));
        records.emplace(QByteArray("0000000000000099"), QByteArray("{\"kind\":\"remo"));
        for (const auto& [serial, record] : records) {
            QFile file(journal + QLatin1Char('/') + QString::fromLatin1(serial) + QStringLiteral(".json"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(record), record.size());
        }
        m_server->removeFault(gone);
        DRIVE_START(*m_drive);
        QMap<QString, QByteArray> expected{{QStringLiteral("moved.txt"), "original"}};
        for (int i = 0; i < 5; ++i)
            expected.insert(QStringLiteral("Tree/Sub/f%1.txt").arg(i), "leaf");
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QCOMPARE(QDir(journal).entryList({QStringLiteral("*.json")}, QDir::Files), QStringList());
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), expected);
    }

    // A save waiting for the server counts as a change that waits, since it was closed, also after a
    // kill: the host's count and its oldest time cover saves as well as names.
    void waitingSavesAreCountedSinceTheirClose()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))).value(QStringLiteral("e.txt")), QByteArray("original"));
        const int gone = serverGone();
        const qint64 before = QDateTime::currentMSecsSinceEpoch() - 1000;   // the file's date has whole seconds
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), "changed offline"), 0);
        // The kernel hands the close to the host a moment after close() returns.
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 1, 10000);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY2(pendingChanges().second >= before && pendingChanges().second <= after,
                 qPrintable(QString::number(pendingChanges().second - before)));
        QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        DRIVE_START(*m_drive);
        QCOMPARE(pendingChanges().first, 1);
        QVERIFY2(pendingChanges().second >= before && pendingChanges().second <= after,
                 qPrintable(QString::number(pendingChanges().second - before)));
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("changed offline"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges(), (std::pair<int, qint64>(0, 0)), 10000);
    }

    // A new file created, renamed and deleted, with the host killed after one of the steps and started
    // again (the server reachable or gone meanwhile): the server ends as the mount was after that step,
    // and what cancelled out never reached it. `landed`: the create reached the server before the rename,
    // which then waits in the journal beside the delete.
    void createRenameDeleteKilledAtEachStep_data()
    {
        QTest::addColumn<int>("steps");
        QTest::addColumn<bool>("offline");
        QTest::addColumn<bool>("landed");
        for (const bool landed : {false, true})
            for (const bool offline : {false, true})
                for (int steps = landed ? 2 : 1; steps <= 3; ++steps)
                    QTest::addRow("%s, %s, killed after step %d", landed ? "created on the server" : "created here",
                                  offline ? "offline" : "online", steps)
                        << steps << offline << landed;
    }

    void createRenameDeleteKilledAtEachStep()
    {
        QFETCH(int, steps);
        QFETCH(bool, offline);
        QFETCH(bool, landed);
        DRIVE_START(*m_drive);
        const QString a = m_drive->path(QStringLiteral("Docs/a.txt"));
        const QString b = m_drive->path(QStringLiteral("Docs/b.txt"));
        QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "original"}, {QStringLiteral("Tree/top.txt"), "top"}};
        for (int i = 0; i < 5; ++i)
            expected.insert(QStringLiteral("Tree/Sub/f%1.txt").arg(i), "leaf");
        // Listed and read before the server goes: what the drive holds stays readable.
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), expected);
        if (landed) {
            QCOMPARE(save(a, "made here"), 0);
            QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/a.txt")), QByteArray("made here"), 20000);
            QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        }
        const int gone = offline ? serverGone() : -1;
        if (!landed)
            QCOMPARE(save(a, "made here"), 0);
        expected.insert(QStringLiteral("a.txt"), "made here");
        if (steps >= 2) {
            QCOMPARE(::rename(QFile::encodeName(a).constData(), QFile::encodeName(b).constData()), 0);
            expected.insert(QStringLiteral("b.txt"), expected.take(QStringLiteral("a.txt")));
        }
        if (steps >= 3) {
            QCOMPARE(removeError(b, false), 0);
            expected.remove(QStringLiteral("b.txt"));
        }
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), expected);
        QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        if (gone >= 0)
            m_server->removeFault(gone);
        DRIVE_START(*m_drive);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), expected);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        // A file made and renamed before it went up went up under its last name only; one made and deleted
        // before it went up, not at all. One made, renamed and deleted while the server was gone: only its
        // delete went, under the name the server had.
        if (steps >= 2 && offline && !landed)
            for (const auto& request : m_server->requests())
                QVERIFY2(request.status == 0
                             || (!request.query.value(QStringLiteral("path")).endsWith(QStringLiteral("a.txt"))
                                 && (steps == 2 || !request.query.value(QStringLiteral("path")).endsWith(QStringLiteral("b.txt")))),
                         qPrintable(request.path));
        if (offline && landed && steps == 2)
            QCOMPARE(answered(QStringLiteral("/api/v1/file/MoveFile")), 1);
        if (offline && landed && steps == 3) {
            // A rename tried while the server dropped connections may have been made there: it goes, and
            // the delete follows it. One never tried is taken back, and the delete goes under the old name.
            const int moved = answered(QStringLiteral("/api/v1/file/MoveFile"));
            QVERIFY(moved <= 1);
            QCOMPARE(answered(QStringLiteral("/api/v1/file/DeleteFile"), QStringLiteral("Docs\\a.txt")), moved ? 0 : 1);
            QCOMPARE(answered(QStringLiteral("/api/v1/file/DeleteFile"), QStringLiteral("Docs\\b.txt")), moved ? 1 : 0);
        }
    }

    // A folder removed while the server was gone, to which a colleague added a file meanwhile: the
    // server keeps the folder and the colleague's file (and nothing of ours), the mount shows them again.
    void colleaguesFileInARemovedFolderStays()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/Tree/Sub"))).size(), 5);
        const int gone = serverGone();
        QCOMPARE(DriveHarness::run(QStringLiteral("rm"), {QStringLiteral("-r"), m_drive->path(QStringLiteral("Docs/Tree/Sub"))}), 0);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Tree/Sub/colleague.txt"), "theirs"));
        m_server->removeFault(gone);
        retryNow();
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Tree/Sub/f4.txt")), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(entries(m_drive->path(QStringLiteral("Docs/Tree/Sub"))),
                                  QStringList{QStringLiteral("colleague.txt")}, 30000);
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/Tree/Sub/colleague.txt")), QByteArray("theirs"));
        QCOMPARE(answered(QStringLiteral("/api/v1/folder/DeleteDirectory"), QStringLiteral("Docs\\Tree\\Sub")), 0);
    }

    // Files made offline whose name a colleague took meanwhile, or whose folder a colleague deleted:
    // nothing we wrote is lost (beside the colleague's under the keep-both name, or in "Unsent files").
    void colleagueTakesOurNameOrFolderOffline()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/Tree/Sub"))).size(), 5);
        const int gone = serverGone();
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/n.txt")), "ours"), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/Tree/Sub/new.txt")), "ours too"), 0);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/n.txt"), "theirs"));
        QVERIFY(QDir(srv() + QStringLiteral("/Docs/Tree/Sub")).removeRecursively());
        m_server->removeFault(gone);
        retryNow();
        QTRY_VERIFY_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")).values().contains("ours"), 30000);
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/n.txt")), QByteArray("theirs"));
        QTRY_VERIFY_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")).values().contains("ours too")
                                     || files(m_drive->unsentFolder()).values().contains("ours too"),
                                 30000);
    }

    // A delete the server refuses the same way 5 times while it answers: the file comes back on the
    // mount (the server still has it) and nothing else waits behind it for ever.
    void refusedRemovalComesBack()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("original"));
        refuseDeletes(-1);
        QCOMPARE(removeError(m_drive->path(QStringLiteral("Docs/e.txt")), false), 0);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))), QStringList{QStringLiteral("Tree")});
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(QStringLiteral("/api/v1/file/DeleteFile")).size(), 5, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(entries(m_drive->path(QStringLiteral("Docs"))),
                                  (QStringList{QStringLiteral("Tree"), QStringLiteral("e.txt")}), 20000);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("original"));
        QTest::qWait(1500);
        QCOMPARE(m_server->requests(QStringLiteral("/api/v1/file/DeleteFile")).size(), 5);
    }

    // While a refused delete waits out its back-off, a new folder renamed onto its name is not held until
    // the next try (nor does it bring that try forward): it takes the name at once; the delete goes in its
    // turn, and the folder after it.
    void folderAtTheNameOfARefusedRemoval()
    {
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "3000");
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "3000");
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("original"));
        refuseDeletes(1);
        const QString deletes = QStringLiteral("/api/v1/file/DeleteFile");
        QCOMPARE(removeError(m_drive->path(QStringLiteral("Docs/e.txt")), false), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(deletes).size(), 1, 10000);
        QCOMPARE(::mkdir(QFile::encodeName(m_drive->path(QStringLiteral("Docs/X"))).constData(), 0755), 0);
        QCOMPARE(::rename(QFile::encodeName(m_drive->path(QStringLiteral("Docs/X"))).constData(),
                          QFile::encodeName(m_drive->path(QStringLiteral("Docs/e.txt"))).constData())
                         == 0
                     ? 0
                     : errno,
                 0);
        QCOMPARE(m_server->requests(deletes).size(), 1);
        QVERIFY(QFileInfo(m_drive->path(QStringLiteral("Docs/e.txt"))).isDir());
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 20000);
        QCOMPARE(m_server->requests(deletes).size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(srv() + QStringLiteral("/Docs/e.txt")).isDir(), 10000);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/X")));
        QVERIFY(QFileInfo(m_drive->path(QStringLiteral("Docs/e.txt"))).isDir());
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    int serverGone() { return DriveHarness::serverGone(*m_server); }

    std::pair<int, qint64> pendingChanges() const { return m_drive->pendingChanges(); }

    /// The server refuses the next `times` deletes (-1: all) as a file it does not let us delete.
    void refuseDeletes(int times)
    {
        TestServer::Fault refuse;
        refuse.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
        refuse.status = 500;
        refuse.body = R"({"Message":"An error has occurred.","ExceptionMessage":"Access to the path is denied."})";
        refuse.times = times;
        m_server->addFault(refuse);
    }

    int answered(const QString& endpoint, const QString& path = {}) const
    {
        return DriveHarness::answered(*m_server, endpoint, path);
    }

    void retryNow() { m_drive->signalWorkingSet(); }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveLocalChanges)
#include "tst_DriveLocalChanges.moc"
