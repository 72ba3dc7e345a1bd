// A save knows which server version it started from and which traces on the server are its own: a
// colleague's save is never overwritten, not even one of our size made while ours waited or the host
// was down; a try cut short half-way in place is finished, never left mixed. An outage is not a
// refusal: saves made while the server cannot be reached wait and go up once it answers.
#include "DriveHarness.h"

#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace control = platform::fileprovider::DomainControl;

/// How a try of an upload is cut short.
enum class CutShort { refused, serverGone, hostKilled };
Q_DECLARE_METATYPE(CutShort)
/// What happens before the next try: on the server, or a program's rename over the file; or the save
/// ends without one: the file deleted (and the host killed before that removal reached the server),
/// refused until given up, renamed over another file, refused for its size, or left out of the queue at a
/// restart (its journal record open for writing, or its copy gone).
enum class Meanwhile {
    nothing,
    nameTaken,
    colleaguesFileRemoved,
    renamedOver,
    deleted,
    deletedAndKilled,
    givenUp,
    renamedOnto,
    refusedForSize,
    setAsideAtRestart,
    copyLostAtRestart
};
Q_DECLARE_METATYPE(Meanwhile)

using mountview::files;
using mountview::readAll;
using mountview::save;

class tst_DriveSaveVersions : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(DriveHarness::writeFile(srv(), "Docs/e.txt", "original"));
    }

    void cleanup()
    {
        const QString broken = DriveHarness::endTest(m_drive, m_server, srv());
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
    }

    // At 7.0.0.0 our upload waits out the server's pause before its end; a colleague saves meanwhile.
    // Our end is refused, and the next try must not take the colleague's version for our base.
    void colleagueSavesDuringOurPause()
    {
        QVERIFY(prepare("7.0.0.0"));
        DRIVE_START(*m_drive);
        QCOMPARE(save(m_drive->path("Docs/e.txt"), "my save"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests("/api/v1/file/WriteFile5Start").isEmpty(), 20000);
        QTest::qWait(1000);
        colleagueSaves("Docs/e.txt", "colleague's save", 1600003600);
        QVERIFY(keptBeside("colleague's save", "my save"));
    }

    // Our save finds a colleague's on the server and goes up beside it while the program has the file
    // open and writes it again, before or after that save landed: what it wrote after the save was taken
    // goes up beside it too, and reads back until then.
    void writtenAgainWhileKeptBeside_data()
    {
        QTest::addColumn<bool>("afterItLanded");
        QTest::newRow("written while it is sent") << false;
        QTest::newRow("written after it landed") << true;
    }

    void writtenAgainWhileKeptBeside()
    {
        QFETCH(bool, afterItLanded);
        QVERIFY(prepare("6.0.0.0"));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        QCOMPARE(save(m_drive->path("Docs/e.txt"), "my first save"), 0);
        // Meanwhile the program opens the file again.
        colleagueSavesWhileItIsChecked(3000);
        const int fd = ::open(QFile::encodeName(m_drive->path("Docs/e.txt")).constData(), O_RDWR);
        QVERIFY(fd >= 0);
        const QByteArray more = " and more";
        if (!afterItLanded)
            QCOMPARE(::pwrite(fd, more.constData(), size_t(more.size()), 13), ssize_t(more.size()));
        QTRY_VERIFY_WITH_TIMEOUT(files(srv() + "/Docs").values().contains("my first save"), 20000);
        if (afterItLanded) {
            QTest::qWait(500);
            QCOMPARE(::pwrite(fd, more.constData(), size_t(more.size()), 13), ssize_t(more.size()));
        }
        QByteArray read(64, '\0');
        const ssize_t got = ::pread(fd, read.data(), size_t(read.size()), 0);
        QCOMPARE(read.left(int(got)), QByteArray("my first save and more"));
        QCOMPARE(::close(fd), 0);
        QVERIFY(keptBeside("colleague's save", "my first save and more", 3));
        QVERIFY(files(srv() + "/Docs").values().contains("my first save"));
    }

    // A colleague's save of our size, made while ours backs off after a refusal or while the host is
    // down after a kill, is a colleague's: the server keeps it, ours goes beside it.
    void colleaguesSameSizeSaveIsKept_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("hostDown");
        for (const char* version : {"6.0.0.0", "7.0.0.0"}) {
            QTest::addRow("during our back-off, %s", version) << QString::fromLatin1(version) << false;
            QTest::addRow("while the host is down, %s", version) << QString::fromLatin1(version) << true;
        }
    }

    void colleaguesSameSizeSaveIsKept()
    {
        QFETCH(QString, version);
        QFETCH(bool, hostDown);
        // The back-off keeps its default: the colleague saves while ours waits.
        QVERIFY(prepare(version, hostDown));
        DRIVE_START(*m_drive);
        QList<int> faults;
        if (hostDown) {
            TestServer::Fault hang;
            hang.endpoint = version.startsWith('7') ? "/api/v1/file/WriteFile5Start" : "/api/v1/file/SetLength";
            hang.hang = true;
            faults.append(m_server->addFault(hang));
        } else {
            faults = mountview::refuseEveryWrite(*m_server);
        }
        QCOMPARE(save(m_drive->path("Docs/e.txt"), "my save!"), 0);
        const auto hits = [&] {
            int sum = 0;
            for (const int id : faults)
                sum += m_server->faultHits(id);
            return sum;
        };
        QTRY_VERIFY_WITH_TIMEOUT(hits() >= 1, 20000);
        if (hostDown) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        // Of our size and dated now, as a colleague's save in these moments is.
        QTest::qWait(1100);
        QVERIFY(DriveHarness::writeFile(srv(), "Docs/e.txt", "collea's"));
        for (const int id : faults)
            m_server->removeFault(id);
        m_server->releaseHangs();
        if (hostDown)
            DRIVE_START(*m_drive);
        else
            retryNow();
        QVERIFY(keptBeside("collea's", "my save!"));
    }

    // At 6.0.0.0 a new file's first try made it on the server and was then refused: its version was
    // never read here. A colleague saves over that name before our next try, which must not write over
    // theirs; without a colleague, the next try finishes over what the first left, with no copy beside.
    void newFileRefusedAtFirst_data()
    {
        QTest::addColumn<bool>("colleague");
        QTest::newRow("a colleague saves meanwhile") << true;
        QTest::newRow("nobody else") << false;
    }

    void newFileRefusedAtFirst()
    {
        QFETCH(bool, colleague);
        QVERIFY(prepare("6.0.0.0"));
        DRIVE_START(*m_drive);
        TestServer::Fault refused;
        refused.status = 500;
        refused.endpoint = "/api/v1/file/WriteFile*";
        const int fault = m_server->addFault(refused);
        const QByteArray mine = mountview::patterned(3 * 4096 + 100);
        QCOMPARE(save(m_drive->path("Docs/n.bin"), mine), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(fault) >= 1, 20000);
        QTest::qWait(500);
        QVERIFY(QFileInfo::exists(srv() + "/Docs/n.bin"));
        if (colleague) {
            QTest::qWait(1100);
            colleagueSaves("Docs/n.bin", "the colleague's n", 1600003600);
        }
        m_server->removeFault(fault);
        retryNow();
        QTRY_VERIFY_WITH_TIMEOUT(files(srv() + "/Docs").values().contains(mine), 30000);
        QTest::qWait(1500);
        const QMap<QString, QByteArray> onServer = files(srv() + "/Docs");
        if (colleague) {
            QCOMPARE(onServer.value("n.bin"), QByteArray("the colleague's n"));
            QVERIFY2(QRegularExpression(R"(^n \d{8} \d{6}( \d+)?\.bin$)").match(onServer.key(mine)).hasMatch(),
                     qPrintable(onServer.keys().join(", ")));
        }
        QCOMPARE(onServer.size(), colleague ? 3 : 2);
    }

    // At 6.0.0.0 a new file's first try makes it on the server (its length) and is refused, then the file
    // is renamed over another and a new file is made at its name, which takes that entry of ours over. A
    // colleague saves at the name before the new file's save goes: theirs stays, ours goes up beside it;
    // without one, ours goes over what the try made.
    void newFileOverWhatOurTryMade_data()
    {
        QTest::addColumn<bool>("colleague");
        QTest::newRow("a colleague saves meanwhile") << true;
        QTest::newRow("nobody else") << false;
    }

    void newFileOverWhatOurTryMade()
    {
        QFETCH(bool, colleague);
        int refused = 0;
        startWithNewFileRefused(1, &refused);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readAll(srv() + "/Docs/n.bin"), QByteArray(10, '\0'));
        QCOMPARE(::rename(QFile::encodeName(m_drive->path("Docs/n.bin")).constData(),
                          QFile::encodeName(m_drive->path("Docs/t.txt")).constData()),
                 0);
        QCOMPARE(save(m_drive->path("Docs/n.bin"), "my second n"), 0);
        if (colleague)
            colleagueSaves("Docs/n.bin", "the colleague's n", 1600003600);
        retryNow();
        const bool landed = mountview::eventually([&] { return files(srv() + "/Docs").values().contains("my second n"); }, 30000);
        QTest::qWait(1500);
        const QMap<QString, QByteArray> onServer = files(srv() + "/Docs");
        QVERIFY2(landed, qPrintable(QStringList(onServer.keys()).join(", ")));
        QCOMPARE(onServer.value("t.txt"), QByteArray("my first n"));
        if (colleague) {
            QCOMPARE(onServer.value("n.bin"), QByteArray("the colleague's n"));
            QVERIFY2(QRegularExpression(R"(^n \d{8} \d{6}( \d+)?\.bin$)").match(onServer.key("my second n")).hasMatch(),
                     qPrintable(QStringList(onServer.keys()).join(", ")));
        } else {
            QCOMPARE(onServer.value("n.bin"), QByteArray("my second n"));
        }
        QCOMPARE(onServer.size(), colleague ? 4 : 3);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path("Docs")), onServer, 10000);
    }

    void newFileTriesWithTheirBaseUnread_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("the host runs on") << false;
        QTest::newRow("the host killed and started again") << true;
    }

    // At 6.0.0.0 a new file's first try makes it on the server (its length, zeros) and is refused; the next
    // save's try sets another length and is refused too, the bytes of what the first left unread meanwhile.
    // The server's file, zeros of the second try's length, is all ours: the save goes over it, not beside it,
    // also after a restart.
    void newFileTriesWithTheirBaseUnread()
    {
        QFETCH(bool, restart);
        int lengths = 0;
        // The second save is taken while the first try waits for its refusal: the next try is of it, never
        // the first made again (which would set the length anew).
        startWithNewFileRefused(-1, &lengths, 4000);
        if (QTest::currentTestFailed())
            return;
        TestServer::Fault unread;
        unread.endpoint = "/api/v1/file/ReadFile*";
        unread.path = "Docs/n.bin";
        unread.status = 500;
        const int reads = m_server->addFault(unread);
        QCOMPARE(save(m_drive->path("Docs/n.bin"), "my second n, longer"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(readAll(srv() + "/Docs/n.bin") == QByteArray(19, '\0'), 30000);
        if (restart) {
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().count(QStringLiteral("write-back of Docs\\n.bin failed")) >= 2, 20000);
            QVERIFY(m_drive->killHost());
        }
        m_server->removeFault(reads);
        m_server->removeFault(lengths);
        if (restart)
            DRIVE_START(*m_drive);
        retryNow();
        const bool landed = mountview::eventually([&] { return readAll(srv() + "/Docs/n.bin") == "my second n, longer"; }, 30000);
        QTest::qWait(1500);
        const QMap<QString, QByteArray> onServer = files(srv() + "/Docs");
        QVERIFY2(landed, qPrintable(QStringList(onServer.keys()).join(", ")));
        QCOMPARE(onServer.keys(), (QStringList{"e.txt", "n.bin", "t.txt"}));
        QCOMPARE(onServer.value("t.txt"), QByteArray("the target"));
        QCOMPARE(files(m_drive->path("Docs")), onServer);
    }

    // At 6.0.0.0 the blocks go in place: a try that wrote one block before the server went away
    // leaves a file part ours, part old. The server comes back: it ends with our whole bytes.
    void serverGoneDuringAnInPlaceSave()
    {
        const QByteArray before = mountview::patterned(4 << 20);
        QByteArray mine = before;
        std::reverse(mine.begin(), mine.end());
        QVERIFY(DriveHarness::writeFile(srv(), "Docs/big.bin", before));
        QVERIFY(prepare("6.0.0.0"));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/big.bin")), before);
        TestServer::Fault afterFirstBlock;
        afterFirstBlock.endpoint = "/api/v1/file/WriteFile3";
        afterFirstBlock.afterFirst = 1;
        afterFirstBlock.dropConnection = true;
        const int blocks = m_server->addFault(afterFirstBlock);
        QCOMPARE(save(m_drive->path("Docs/big.bin"), mine), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(blocks) >= 1, 20000);
        const int gone = serverGone();
        QTest::qWait(3000);
        m_server->removeFault(gone);
        m_server->removeFault(blocks);
        QVERIFY(readAll(srv() + "/Docs/big.bin") != before);   // the try left a mix there
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + "/Docs/big.bin"), mine, 30000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + "/Docs").keys(), (QStringList{"big.bin", "e.txt"}));
        QCOMPARE(readAll(m_drive->path("Docs/big.bin")), mine);
    }

    // At 6.0.0.0 two tries refused after setting the length, the first shorter than the file and the
    // second longer, leave the old bytes cut short and zeros after them: still ours, finished over.
    void shorterThenLongerRefusedTries()
    {
        const QByteArray before = mountview::patterned(12288);
        int id = 0;
        startWithRefusedBlocks(before, 2, &id);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(save(m_drive->path("Docs/big.bin"), QByteArray(5000, 'a')), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        const QByteArray mine(9000, 'b');
        QCOMPARE(save(m_drive->path("Docs/big.bin"), mine), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 2, 20000);
        QCOMPARE(readAll(srv() + "/Docs/big.bin"), before.left(5000) + QByteArray(4000, '\0'));
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + "/Docs/big.bin"), mine, 30000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + "/Docs").keys(), (QStringList{"big.bin", "e.txt"}));
    }

    // A try cut short in place, the file renamed over another offline and the host killed: a new file made
    // at the old name after the restart, before the other's save has removed it, goes over what that try
    // left there (ours, known by its bytes), not beside it as if it were a colleague's, and takes that
    // try's kept bytes with it.
    void newFileOverATryCutShortAfterAKill()
    {
        const QByteArray before = mountview::patterned(12288);
        int id = 0;
        startWithRefusedBlocks(before, 1, &id);
        if (QTest::currentTestFailed())
            return;
        const QByteArray mine(5000, 'a');
        QCOMPARE(save(m_drive->path("Docs/big.bin"), mine), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        const int gone = serverGone();
        QCOMPARE(readAll(srv() + "/Docs/big.bin"), before.left(5000));
        QCOMPARE(::rename(QFile::encodeName(m_drive->path("Docs/big.bin")).constData(),
                          QFile::encodeName(m_drive->path("Docs/e.txt")).constData()), 0);
        QVERIFY(m_drive->killHost());
        // The save that removes the old name is held while the new file is made there.
        TestServer::Fault hang;
        hang.endpoint = "/api/v1/file/SetLength";
        hang.path = "Docs/e.txt";
        hang.hang = true;
        const int held = m_server->addFault(hang);
        m_server->removeFault(gone);
        DRIVE_START(*m_drive);
        QCOMPARE(save(m_drive->path("Docs/big.bin"), "made again"), 0);
        m_server->removeFault(held);
        m_server->releaseHangs();
        retryNow();
        const QMap<QString, QByteArray> expected{{"big.bin", "made again"}, {"e.txt", mine}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + "/Docs"), expected, 30000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + "/Docs"), expected);
        QCOMPARE(files(m_drive->path("Docs")), expected);
        // The cut-short try's bytes kept here went with the save that took them, not at the next start.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(m_drive->cacheDirectory() + "/staging").entryList({"*.try-*"}, QDir::Files),
                                  QStringList(), 10000);
    }

    // A try refused after setting the length leaves the old bytes and zeros at c.bin; the file is renamed to
    // a.bin, a new c.bin made and a.bin renamed over it. The server gets the first rename: what
    // the try left goes with it to a.bin, still ours. A new a.bin made before the rename's answer comes
    // goes over it, not beside it; with none made, the save of c.bin removes it.
    void triesLeftFollowARenameOnTheServer_data()
    {
        QTest::addColumn<bool>("madeAgain");
        QTest::newRow("a new file made at the name") << true;
        QTest::newRow("nothing made at the name") << false;
    }

    void triesLeftFollowARenameOnTheServer()
    {
        QFETCH(bool, madeAgain);
        const QByteArray before = "a colleague's c.bin";
        QVERIFY(DriveHarness::writeFile(srv(), "Docs/c.bin", before));
        QVERIFY(prepare("6.0.0.0", false));
        DRIVE_START(*m_drive);
        const auto path = [&](const char* name) { return QFile::encodeName(m_drive->path(QStringLiteral("Docs/") + QLatin1String(name))); };
        QCOMPARE(readAll(m_drive->path("Docs/c.bin")), before);
        TestServer::Fault refused;
        refused.endpoint = "/api/v1/file/WriteFile3";
        refused.status = 500;
        refused.times = 1;
        const int id = m_server->addFault(refused);
        const QByteArray mine = mountview::patterned(5000);
        QCOMPARE(save(m_drive->path("Docs/c.bin"), mine), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\c.bin failed")), 20000);
        QCOMPARE(readAll(srv() + "/Docs/c.bin"), before + QByteArray(mine.size() - before.size(), '\0'));
        // The rename's first look at the server comes late: the mount's changes below are all made by then.
        TestServer::Fault lateLook;
        lateLook.endpoint = "/api/v1/file/GetFileInfo";
        lateLook.path = "Docs/c.bin";
        lateLook.delayMs = 1000;
        lateLook.times = 1;
        m_server->addFault(lateLook);
        // The rename lands on the server; its answer comes late.
        TestServer::Fault lateAnswer;
        lateAnswer.endpoint = "/api/v1/file/MoveFile";
        lateAnswer.afterHandling = true;
        lateAnswer.delayMs = 2000;
        lateAnswer.times = 1;
        m_server->addFault(lateAnswer);
        QCOMPARE(::rename(path("c.bin").constData(), path("a.bin").constData()), 0);
        QCOMPARE(save(m_drive->path("Docs/c.bin"), "made in its place"), 0);
        QCOMPARE(::rename(path("a.bin").constData(), path("c.bin").constData()), 0);
        // A writer holds the save of c.bin back until the rename is on the server.
        const int held = ::open(path("c.bin").constData(), O_RDWR);
        QVERIFY(held >= 0);
        QTRY_VERIFY_WITH_TIMEOUT(files(srv() + "/Docs").contains("a.bin"), 20000);
        QMap<QString, QByteArray> expected{{"c.bin", mine}, {"e.txt", "original"}};
        if (madeAgain) {
            QCOMPARE(save(m_drive->path("Docs/a.bin"), "a new a.bin"), 0);
            expected.insert("a.bin", "a new a.bin");
        }
        QCOMPARE(::close(held), 0);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + "/Docs"), expected, 30000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + "/Docs"), expected);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path("Docs")), expected, 10000);
    }

    // A file made over a name renamed away, then renamed over in turn: its upload lands, but the server
    // cannot be asked what it holds just after, so the upload is known by its mark only. The file's next
    // save goes over it, not beside it as if it were a colleague's.
    void nextSaveAfterALandingNotReadBack()
    {
        for (const char* name : {"a.bin", "c.bin", "d.bin"}) {
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/") + QLatin1String(name), name));
            const utimbuf old{1600000000, 1600000000};
            QCOMPARE(::utime(QFile::encodeName(srv() + QStringLiteral("/Docs/") + QLatin1String(name)).constData(), &old), 0);
        }
        QVERIFY(prepare("6.0.0.0"));
        DRIVE_START(*m_drive);
        const auto path = [&](const char* name) { return QFile::encodeName(m_drive->path(QStringLiteral("Docs/") + QLatin1String(name))); };
        for (const char* name : {"a.bin", "c.bin", "d.bin"})
            QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/") + QLatin1String(name))), QByteArray(name));
        const int stamped = lateStampAnswer("Docs/c.bin");
        QCOMPARE(::rename(path("c.bin").constData(), path("d.bin").constData()), 0);
        QCOMPARE(save(m_drive->path("Docs/c.bin"), "new c"), 0);
        QCOMPARE(::rename(path("a.bin").constData(), path("c.bin").constData()), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(stamped) >= 1, 20000);
        QList<int> gone;
        for (const char* lookUp : {"/api/v1/file/GetFileInfo", "/api/v1/folder/GetDirectoryInfo"}) {
            TestServer::Fault dropped;
            dropped.endpoint = QString::fromLatin1(lookUp);
            dropped.path = "Docs/c.bin";
            dropped.dropConnection = true;
            gone.append(m_server->addFault(dropped));
        }
        QTest::qWait(2500);   // the upload's end came; its read-back did not reach the server
        for (const int id : gone)
            m_server->removeFault(id);
        QCOMPARE(readAll(srv() + "/Docs/c.bin"), QByteArray("a.bin"));
        QCOMPARE(save(m_drive->path("Docs/c.bin"), "the second save"), 0);
        const QMap<QString, QByteArray> expected{{"c.bin", "the second save"}, {"d.bin", "c.bin"}, {"e.txt", "original"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + "/Docs"), expected, 20000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + "/Docs"), expected);
    }

    // Our upload lands, then the server goes before the date we stamp on it and its read-back reach it,
    // and the file is saved again: the server's file is still known as ours, by its bytes, and the
    // next save goes over it, not beside it.
    void landedWithoutItsDate()
    {
        QVERIFY(prepare("6.0.0.0"));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        const int stamped = slowStamp(500);
        const QByteArray first = "my first save";
        QVERIFY(saveDated("Docs/e.txt", first));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(stamped) >= 1, 20000);
        const int gone = serverGone();
        QTest::qWait(2500);
        QCOMPARE(readAll(srv() + "/Docs/e.txt"), first);
        QVERIFY(QFileInfo(srv() + "/Docs/e.txt").lastModified().toSecsSinceEpoch() != 1500000000);
        // Saved again while the server is gone: over the version the file was last known at.
        QCOMPARE(save(m_drive->path("Docs/e.txt"), "the second save"), 0);
        QTest::qWait(1000);
        m_server->removeFault(gone);
        retryNow();
        const QMap<QString, QByteArray> expected{{"e.txt", "the second save"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + "/Docs"), expected, 20000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + "/Docs"), expected);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("the second save"));
    }

    // Our upload lands, its date too, but the answer to that date comes late: meanwhile the program saves
    // the file again and a colleague saves it on the server. What the server holds after our upload is
    // not ours: the second save goes up beside the colleague's, never over it.
    void colleagueSavesBeforeOurReadBack_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QByteArray>("colleagues");
        // "my first save" is 13 bytes.
        QTest::newRow("of our size, 6.0.0.0") << QStringLiteral("6.0.0.0") << QByteArray("a colleague's");
        QTest::newRow("of another size, 6.0.0.0") << QStringLiteral("6.0.0.0") << QByteArray("colleague's save");
        QTest::newRow("of our size, 7.0.0.0") << QStringLiteral("7.0.0.0") << QByteArray("a colleague's");
    }

    void colleagueSavesBeforeOurReadBack()
    {
        QFETCH(QString, version);
        QFETCH(QByteArray, colleagues);
        QVERIFY(prepare(version));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        const int stamped = lateStampAnswer("Docs/e.txt");
        QCOMPARE(save(m_drive->path("Docs/e.txt"), "my first save"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(stamped) >= 1, 20000);
        QTest::qWait(200);
        QCOMPARE(readAll(srv() + "/Docs/e.txt"), QByteArray("my first save"));
        QCOMPARE(save(m_drive->path("Docs/e.txt"), "my second save"), 0);
        colleagueSaves("Docs/e.txt", colleagues, 1600003600);
        QVERIFY(keptBeside(colleagues, "my second save"));
    }

    // At 7.0.0.0 the connection of our upload's end is cut once the server has taken it: the network layer
    // sends that end again, and the server refuses it. No refusal of the save: no notice, no second upload,
    // and the server and the mount keep our save.
    void endCutOnceTheServerTookIt()
    {
        QVERIFY(prepare("7.0.0.0"));
        BusNoticeRecorder notices;
        QVERIFY(notices.listen());
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        TestServer::Fault cut;
        cut.endpoint = "/api/v1/file/WriteFile5End";
        cut.path = "Docs/e.txt";
        cut.afterHandling = true;
        cut.dropConnection = true;
        cut.times = 1;
        const int id = m_server->addFault(cut);
        QCOMPARE(save(m_drive->path("Docs/e.txt"), "my save"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(m_drive->pendingChanges().first, 0, 20000);
        QTest::qWait(2000);
        QCOMPARE(readAll(srv() + "/Docs/e.txt"), QByteArray("my save"));
        QCOMPARE(m_server->requests("/api/v1/file/WriteFile5Start").size(), 1);
        QCOMPARE(notices.names, QStringList());
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("my save"));
    }

    // Our upload's commit lands, its answer comes late, and a colleague saves meanwhile, before our date is
    // stamped: the colleague's file keeps its own date (ours would pass it for our upload's result), and
    // the mount shows it. (At 7.0.0.0 a colleague's save of our size in that moment cannot be
    // told from our commit: the commit tells no date.)
    void colleagueSavesBeforeOurDate_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QByteArray>("colleagues");
        // "my first save" is 13 bytes.
        QTest::newRow("of our size, 6.0.0.0") << QStringLiteral("6.0.0.0") << QByteArray("a colleague's");
        QTest::newRow("of another size, 6.0.0.0") << QStringLiteral("6.0.0.0") << QByteArray("colleague's save");
        QTest::newRow("of another size, 7.0.0.0") << QStringLiteral("7.0.0.0") << QByteArray("colleague's save");
    }

    void colleagueSavesBeforeOurDate()
    {
        QFETCH(QString, version);
        QFETCH(QByteArray, colleagues);
        QVERIFY(prepare(version));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        TestServer::Fault commit;
        commit.endpoint = version == "6.0.0.0" ? "/api/v1/file/WriteFile3" : "/api/v1/file/WriteFile5End";
        commit.path = "Docs/e.txt";
        commit.afterHandling = true;
        commit.delayMs = 1500;
        commit.times = 1;
        const int committed = m_server->addFault(commit);
        QCOMPARE(save(m_drive->path("Docs/e.txt"), "my first save"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(committed) >= 1, 20000);
        QTest::qWait(200);
        QCOMPARE(readAll(srv() + "/Docs/e.txt"), QByteArray("my first save"));
        colleagueSaves("Docs/e.txt", colleagues, 1600003600);
        QTRY_COMPARE_WITH_TIMEOUT(m_drive->pendingChanges().first, 0, 20000);
        QTest::qWait(500);
        QCOMPARE(readAll(srv() + "/Docs/e.txt"), colleagues);
        QCOMPARE(QFileInfo(srv() + "/Docs/e.txt").lastModified().toSecsSinceEpoch(), qint64(1600003600));
        // The mount shows the colleague's save, not ours as if it were the server's.
        QTRY_COMPARE_WITH_TIMEOUT(readAll(m_drive->path("Docs/e.txt")), colleagues, 10000);
    }

    // A file renamed, or another renamed over it, while its save ends: the rename waits for that save,
    // and what is written there next goes up over the version the save left, not over the one shown
    // before it (which would take our own save for a colleague's and keep the new bytes beside it).
    void renamedWhileItsSaveEnds_data()
    {
        QTest::addColumn<bool>("overIt");
        QTest::newRow("another renamed over it") << true;
        QTest::newRow("renamed itself") << false;
    }

    void renamedWhileItsSaveEnds()
    {
        QFETCH(bool, overIt);
        QVERIFY(prepare("6.0.0.0"));
        QVERIFY(DriveHarness::writeFile(srv(), "Docs/s.txt", "the source"));
        QVERIFY(DriveHarness::writeFile(srv(), "Docs/t.txt", "the target"));
        // The listing read at the start is all the mount knows of the server's entries: no refresh mends
        // what the rename leaves there.
        m_drive->setHostEnvironment("BKH_ATTRIBUTE_WINDOW_MS", "60000");
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        QCOMPARE(readAll(m_drive->path("Docs/s.txt")), QByteArray("the source"));
        // The save lands (its date stamped a while after its bytes), and its read-back waits: the rename
        // comes when nothing of the save can be stopped any more.
        const int stamping = slowStamp(0);
        QVERIFY(saveDated("Docs/e.txt", "my save"));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(stamping) >= 1, 20000);
        TestServer::Fault readBack;
        readBack.endpoint = "/api/v1/file/GetFileInfo";
        readBack.path = "Docs/e.txt";
        readBack.hang = true;
        const int held = m_server->addFault(readBack);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(held) >= 1, 20000);
        // The renamed file's move waits on the server until it is written again.
        TestServer::Fault move;
        move.endpoint = "/api/v1/file/MoveFile";
        move.hang = true;
        const int moving = m_server->addFault(move);
        const QString from = overIt ? "Docs/s.txt" : "Docs/e.txt";
        const QString to = overIt ? "Docs/e.txt" : "Docs/f.txt";
        std::atomic<int> renamed{-1};
        std::thread renaming([&] {
            renamed = ::rename(QFile::encodeName(m_drive->path(from)).constData(),
                               QFile::encodeName(m_drive->path(to)).constData())
                          == 0
                ? 0
                : errno;
        });
        QTest::qWait(500);
        m_server->removeFault(held);
        m_server->releaseHangs();
        renaming.join();
        QCOMPARE(renamed.load(), 0);
        QMap<QString, QByteArray> expected;
        if (overIt) {
            // Renamed over another in turn, and made again: the new file takes the server's entry over as
            // our save left it.
            QCOMPARE(::rename(QFile::encodeName(m_drive->path("Docs/e.txt")).constData(),
                              QFile::encodeName(m_drive->path("Docs/t.txt")).constData()),
                     0);
            QCOMPARE(save(m_drive->path("Docs/e.txt"), "made again"), 0);
            expected = {{"e.txt", "made again"}, {"t.txt", "the source"}};
        } else {
            QCOMPARE(save(m_drive->path("Docs/f.txt"), "saved again"), 0);
            expected = {{"f.txt", "saved again"}, {"s.txt", "the source"}, {"t.txt", "the target"}};
        }
        QTest::qWait(1500);
        m_server->removeFault(moving);
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + "/Docs"), expected, 20000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + "/Docs"), expected);
        QCOMPARE(files(m_drive->path("Docs")), expected);
    }

    // 20 saves made while the server cannot be reached for longer than 5 tries' back-off: none goes to
    // "Unsent files", working-set signals do not hurry them, and each goes up once the server answers.
    void savesOutlastAnOutage()
    {
        QMap<QString, QByteArray> saved;
        for (int i = 0; i < 20; ++i)
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/f%1.txt").arg(i), "before"));
        QVERIFY(prepare("6.0.0.0"));
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "200");
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "800");
        DRIVE_START(*m_drive);
        // Opened before the server goes (an open asks it); written and closed while it is gone.
        QList<int> fds;
        for (int i = 0; i < 20; ++i) {
            QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/f%1.txt").arg(i))), QByteArray("before"));
            fds.append(::open(QFile::encodeName(m_drive->path(QStringLiteral("Docs/f%1.txt").arg(i))).constData(), O_WRONLY));
            QVERIFY(fds.last() >= 0);
        }
        const int gone = serverGone();
        for (int i = 0; i < 20; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            saved.insert(name, "saved during the outage " + QByteArray::number(i));
            QCOMPARE(::pwrite(fds.at(i), saved.value(name).constData(), size_t(saved.value(name).size()), 0),
                     ssize_t(saved.value(name).size()));
            QCOMPARE(::close(fds.at(i)), 0);
        }
        // 200 + 400 + 800 + 800 + 800 ms are five tries; the outage lasts twice that.
        for (int i = 0; i < 12; ++i) {
            QTest::qWait(500);
            retryNow();
        }
        QVERIFY2(QDir(m_drive->unsentFolder()).isEmpty(), qPrintable(QDir(m_drive->unsentFolder()).entryList().join(", ")));
        for (auto it = saved.constBegin(); it != saved.constEnd(); ++it)
            QCOMPARE(readAll(m_drive->path("Docs/" + it.key())), it.value());
        m_server->removeFault(gone);
        saved.insert("e.txt", "original");
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + "/Docs"), saved, 30000);
        QTest::qWait(1500);
        for (int i = 0; i < 20; ++i) {
            int uploads = 0;
            for (const TestServer::RecordedRequest& request : m_server->requests("/api/v1/file/SetLength"))
                uploads += request.status == 200 && request.query.value("path").endsWith(QStringLiteral("\\f%1.txt").arg(i)) ? 1 : 0;
            QCOMPARE(uploads, 1);
        }
        QVERIFY(!QDir(m_drive->unsentFolder()).exists() || QDir(m_drive->unsentFolder()).isEmpty());
    }

    // A file renamed over another leaves its old name's server entry to be removed; a new file made
    // under that name writes over the entry as it was, or as a try of ours left it (the old file's
    // save refused half-way at 6.0.0.0, after its length was set): not over a colleague's save of it
    // made while ours waited, which stays, ours beside it.
    void newFileOverARemovedName_data()
    {
        QTest::addColumn<bool>("colleague");
        QTest::newRow("a colleague saves it meanwhile") << true;
        QTest::newRow("an earlier try of ours wrote there") << false;
    }

    void newFileOverARemovedName()
    {
        QFETCH(bool, colleague);
        QVERIFY(DriveHarness::writeFile(srv(), "Docs/t.txt", "target"));
        QVERIFY(prepare("6.0.0.0"));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        QCOMPARE(readAll(m_drive->path("Docs/t.txt")), QByteArray("target"));
        QByteArray renamed = "original";
        if (!colleague) {
            TestServer::Fault block;
            block.endpoint = "/api/v1/file/WriteFile3";
            block.status = 500;
            block.times = 1;
            const int id = m_server->addFault(block);
            renamed = "an earlier save of e, longer";
            QCOMPARE(save(m_drive->path("Docs/e.txt"), renamed), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(srv() + "/Docs/e.txt").size(), qint64(renamed.size()), 10000);
        }
        const QList<int> refused = mountview::refuseEveryWrite(*m_server);
        QCOMPARE(::rename(QFile::encodeName(m_drive->path("Docs/e.txt")).constData(),
                          QFile::encodeName(m_drive->path("Docs/t.txt")).constData()),
                 0);
        QCOMPARE(save(m_drive->path("Docs/e.txt"), "my new e"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\e.txt failed")), 20000);
        if (colleague)
            colleagueSaves("Docs/e.txt", "colleague's e", 1600003600);
        for (const int id : refused)
            m_server->removeFault(id);
        retryNow();
        const bool landed = mountview::eventually([&] { return files(srv() + "/Docs").values().contains("my new e"); }, 30000);
        QTest::qWait(1500);
        const QMap<QString, QByteArray> onServer = files(srv() + "/Docs");
        QVERIFY2(landed && onServer.size() == (colleague ? 3 : 2), qPrintable(QStringList(onServer.keys()).join(", ")));
        QCOMPARE(onServer.value("t.txt"), renamed);
        if (colleague) {
            QCOMPARE(onServer.value("e.txt"), QByteArray("colleague's e"));
            QVERIFY(QRegularExpression(R"(^e \d{8} \d{6}( \d+)?\.txt$)").match(onServer.key("my new e")).hasMatch());
        } else {
            QCOMPARE(onServer.value("e.txt"), QByteArray("my new e"));
        }
    }

    // A new file whose uploads cannot reach the server (their connections dropped while look-ups are
    // answered) for longer than 5 tries' back-off is not taken for refused: it waits, and goes up once
    // the uploads get through.
    void newFileOutlastsAnUploadOutage()
    {
        QVERIFY(prepare("6.0.0.0"));
        DRIVE_START(*m_drive);
        TestServer::Fault dropped;
        dropped.endpoint = "/api/v1/file/SetLength";
        dropped.dropConnection = true;
        const int id = m_server->addFault(dropped);
        QCOMPARE(save(m_drive->path("Docs/n.txt"), "made during the outage"), 0);
        // 300 + 600 + 1000 + 1000 + 1000 ms are five tries; the outage lasts twice that.
        for (int i = 0; i < 16; ++i) {
            QTest::qWait(500);
            retryNow();
        }
        QVERIFY(m_server->faultHits(id) >= 5);
        QVERIFY2(!QDir(m_drive->unsentFolder()).exists() || QDir(m_drive->unsentFolder()).isEmpty(),
                 qPrintable(QDir(m_drive->unsentFolder()).entryList().join(", ")));
        m_server->removeFault(id);
        const QMap<QString, QByteArray> expected{{"e.txt", "original"}, {"n.txt", "made during the outage"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + "/Docs"), expected, 30000);
        QVERIFY(!QDir(m_drive->unsentFolder()).exists() || QDir(m_drive->unsentFolder()).isEmpty());
    }

    // A new file's try made it on the server at its length, then its bytes failed and the look after them
    // got no answer (as when the server goes): the file of zeros there is that try's, finished by the next
    // one, not a colleague's to keep ours beside (and show the zeros on the mount).
    void newFileCutShortAfterItsLength()
    {
        QVERIFY(prepare("6.0.0.0"));
        DRIVE_START(*m_drive);
        TestServer::Fault refused;
        refused.endpoint = "/api/v1/file/WriteFile*";
        refused.path = "Docs/n.txt";
        refused.status = 500;
        const int id = m_server->addFault(refused);
        TestServer::Fault unanswered;
        unanswered.endpoint = "/api/v1/file/GetFileInfo";
        unanswered.path = "Docs/n.txt";
        unanswered.dropConnection = true;
        unanswered.afterFirst = 1;
        const int lookedAt = m_server->addFault(unanswered);
        QCOMPARE(save(m_drive->path("Docs/n.txt"), "made as the server went"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1 && m_server->faultHits(lookedAt) >= 1, 20000);
        m_server->removeFault(id);
        m_server->removeFault(lookedAt);
        retryNow();
        const QMap<QString, QByteArray> expected{{"e.txt", "original"}, {"n.txt", "made as the server went"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + "/Docs"), expected, 20000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + "/Docs"), expected);
        QCOMPARE(files(m_drive->path("Docs")), expected);
    }

    // At 6.0.0.0 a try cut short in place leaves part of our bytes in the file, which is then deleted or
    // renamed over another (the save then goes to the other name): the server's file goes once its bytes
    // show it is ours. The server gone while they are read is no colleague's change: asked again, never kept.
    // Or a new file is made at the name and still open when the host is killed: it goes aside, and the
    // server's file, what the try left, still goes.
    void goneAfterATryCutShort_data()
    {
        QTest::addColumn<bool>("renamedOver");
        QTest::addColumn<bool>("serverGoneAtTheCheck");
        QTest::addColumn<bool>("madeAgainOpenAtAKill");
        QTest::newRow("renamed over another") << true << false << false;
        QTest::newRow("renamed over another, the server gone while its bytes are read") << true << true << false;
        QTest::newRow("renamed over another, made again and open at a kill") << true << false << true;
        QTest::newRow("deleted") << false << false << false;
        QTest::newRow("deleted, the server gone while its bytes are read") << false << true << false;
        QTest::newRow("deleted, made again and open at a kill") << false << false << true;
    }

    void goneAfterATryCutShort()
    {
        QFETCH(bool, renamedOver);
        QFETCH(bool, serverGoneAtTheCheck);
        QFETCH(bool, madeAgainOpenAtAKill);
        QVERIFY(DriveHarness::writeFile(srv(), "Docs/t.txt", "the target"));
        QVERIFY(prepare("6.0.0.0"));
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "4000");
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        refuseTheSecondBlockOnce();
        const QByteArray mine = mountview::patterned(5 << 20);
        QCOMPARE(save(m_drive->path("Docs/e.txt"), mine), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\e.txt failed")), 20000);
        QCOMPARE(QFileInfo(srv() + "/Docs/e.txt").size(), mine.size());   // the try's length, part of its bytes
        // Its block dated the file as it landed: a second after the save's own (else the date alone tells the
        // try ours, and its bytes are not read).
        QFile cut(srv() + "/Docs/e.txt");
        QVERIFY(cut.open(QIODevice::ReadWrite));
        QVERIFY(cut.setFileTime(QFileInfo(m_drive->path("Docs/e.txt")).lastModified().addSecs(3),
                                QFileDevice::FileModificationTime));
        cut.close();
        int gone = -1;
        if (serverGoneAtTheCheck) {
            TestServer::Fault read;
            read.endpoint = "/api/v1/file/ReadFile2";
            read.path = "Docs/e.txt";
            read.dropConnection = true;
            gone = m_server->addFault(read);
        }
        const QByteArray e = QFile::encodeName(m_drive->path("Docs/e.txt"));
        if (renamedOver)
            QCOMPARE(::rename(e.constData(), QFile::encodeName(m_drive->path("Docs/t.txt")).constData()), 0);
        else
            QCOMPARE(::unlink(e.constData()), 0);
        if (gone >= 0) {
            QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(gone) >= 1, 20000);
            QTest::qWait(500);
            m_server->removeFault(gone);
        }
        if (madeAgainOpenAtAKill) {
            const int fd = ::open(e.constData(), O_RDWR | O_CREAT, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, "made again", 10), ssize_t(10));
            QVERIFY(m_drive->killHost());
            ::close(fd);
            DRIVE_START(*m_drive);
            QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->unsentFolder()).values(), QList<QByteArray>{"made again"}, 10000);
        }
        const QMap<QString, QByteArray> expected{{"t.txt", renamedOver ? mine : QByteArray("the target")}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + "/Docs"), expected, 30000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + "/Docs"), expected);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path("Docs")), expected, 10000);
        // The try's bytes kept for that judgement went with it.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(m_drive->cacheDirectory() + "/staging").entryList({"*.try-*"}, QDir::Files),
                                  QStringList(), 10000);
    }

    // A save whose try was cut short in place is told ours by reading the server's bytes. A server that drops
    // that read, try after try, while it answers everything else, is an outage: the save waits and goes up
    // once the read comes through, never to "Unsent files" for it.
    void cutShortWhileItsReadsAreDropped()
    {
        QVERIFY(prepare("6.0.0.0"));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        refuseTheSecondBlockOnce();
        TestServer::Fault read;
        read.endpoint = "/api/v1/file/ReadFile2";
        read.path = "Docs/e.txt";
        read.dropConnection = true;
        const int dropped = m_server->addFault(read);
        const QByteArray mine = mountview::patterned(5 << 20);
        QCOMPARE(save(m_drive->path("Docs/e.txt"), mine), 0);
        // 300 + 600 + 1000 + 1000 + 1000 ms are five tries.
        const auto unsent = [this] { return QDir(m_drive->unsentFolder()).entryList(QDir::Files); };
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(dropped) >= 7 || !unsent().isEmpty(), 30000);
        QVERIFY2(unsent().isEmpty(), qPrintable(unsent().join(", ")));
        m_server->removeFault(dropped);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + "/Docs/e.txt"), mine, 30000);
        QVERIFY(unsent().isEmpty());
        QCOMPARE(files(srv() + "/Docs").size(), 1);
    }

    // Our save goes up beside a colleague's, and its try is cut short after its second block went: refused,
    // the server gone, the host killed. At 6.0.0.0 the blocks go in place, so the try left part of our copy
    // under its keep-both name; the next try goes there again and finishes it: one copy beside theirs, whole,
    // never a damaged one beside it. A file someone else put at that name meanwhile stays theirs; our copy
    // takes another name. When the colleague's file is gone by the next try, the save goes to its own name
    // and what the cut-short try left goes. A file renamed over ours meanwhile goes there in its place.
    void keptBesideAfterATryCutShort_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<CutShort>("cut");
        QTest::addColumn<Meanwhile>("meanwhile");
        for (const char* version : {"6.0.0.0", "7.0.0.0"}) {
            const QString at = QString::fromLatin1(version);
            QTest::addRow("a block refused, %s", version) << at << CutShort::refused << Meanwhile::nothing;
            QTest::addRow("the server gone, %s", version) << at << CutShort::serverGone << Meanwhile::nothing;
            QTest::addRow("the host killed, %s", version) << at << CutShort::hostKilled << Meanwhile::nothing;
        }
        QTest::addRow("a block refused, its name taken meanwhile, 6.0.0.0")
            << QStringLiteral("6.0.0.0") << CutShort::refused << Meanwhile::nameTaken;
        QTest::addRow("a block refused, the colleague's file removed meanwhile, 6.0.0.0")
            << QStringLiteral("6.0.0.0") << CutShort::refused << Meanwhile::colleaguesFileRemoved;
        QTest::addRow("a block refused, a file renamed over it meanwhile, 6.0.0.0")
            << QStringLiteral("6.0.0.0") << CutShort::refused << Meanwhile::renamedOver;
        QTest::addRow("a block refused, the file deleted, 6.0.0.0")
            << QStringLiteral("6.0.0.0") << CutShort::refused << Meanwhile::deleted;
        QTest::addRow("a block refused, the file deleted, the host killed, 6.0.0.0")
            << QStringLiteral("6.0.0.0") << CutShort::refused << Meanwhile::deletedAndKilled;
        QTest::addRow("every try refused, given up, 6.0.0.0")
            << QStringLiteral("6.0.0.0") << CutShort::refused << Meanwhile::givenUp;
        QTest::addRow("a block refused, the file renamed over another, 6.0.0.0")
            << QStringLiteral("6.0.0.0") << CutShort::refused << Meanwhile::renamedOnto;
        QTest::addRow("a block refused, the file then refused for its size, 6.0.0.0")
            << QStringLiteral("6.0.0.0") << CutShort::refused << Meanwhile::refusedForSize;
        QTest::addRow("a block refused, its record open for writing at a restart, 6.0.0.0")
            << QStringLiteral("6.0.0.0") << CutShort::refused << Meanwhile::setAsideAtRestart;
        QTest::addRow("a block refused, its copy gone at a restart, 6.0.0.0")
            << QStringLiteral("6.0.0.0") << CutShort::refused << Meanwhile::copyLostAtRestart;
    }

    void keptBesideAfterATryCutShort()
    {
        QFETCH(QString, version);
        QFETCH(CutShort, cut);
        QFETCH(Meanwhile, meanwhile);
        const bool saveEnds = meanwhile == Meanwhile::deleted || meanwhile == Meanwhile::deletedAndKilled
                              || meanwhile == Meanwhile::givenUp || meanwhile == Meanwhile::renamedOnto
                              || meanwhile == Meanwhile::refusedForSize || meanwhile == Meanwhile::setAsideAtRestart
                              || meanwhile == Meanwhile::copyLostAtRestart;
        if (meanwhile == Meanwhile::renamedOnto)
            QVERIFY(DriveHarness::writeFile(srv(), "Docs/t.txt", "the target"));
        QVERIFY(prepare(version));
        if (meanwhile == Meanwhile::refusedForSize)
            m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}, {"mapDriveSizeLimit", double(sizeLimit)}});
        if (meanwhile != Meanwhile::nothing && meanwhile != Meanwhile::givenUp)
            m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "4000");
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        const QByteArray mine = mountview::patterned(5 << 20);
        QCOMPARE(save(m_drive->path("Docs/e.txt"), mine), 0);
        colleagueSavesWhileItIsChecked(2000);
        // Three blocks of 2 MiB: the second one does not land.
        TestServer::Fault block;
        block.endpoint = version.startsWith('7') ? "/api/v1/file/WriteFile5" : "/api/v1/file/WriteFile3";
        block.startIndex = 2 << 20;
        block.status = cut == CutShort::refused ? 500 : 0;
        block.dropConnection = cut == CutShort::serverGone;
        block.hang = cut == CutShort::hostKilled;
        block.times = meanwhile == Meanwhile::givenUp ? -1 : 1;
        const int fault = m_server->addFault(block);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(fault) >= 1, 30000);
        int gone = -1;
        if (cut == CutShort::serverGone)
            gone = serverGone();
        if (cut == CutShort::hostKilled) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        QString taken;
        if (meanwhile == Meanwhile::nothing) {
            QTest::qWait(2000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\e.txt failed")), 20000);
            QStringList names = files(srv() + "/Docs").keys();
            names.removeAll("e.txt");
            names.removeAll("t.txt");
            QCOMPARE(names.size(), 1);
            taken = names.at(0);
            if (meanwhile == Meanwhile::nameTaken)
                colleagueSaves("Docs/" + taken, "someone else's file of that name", 1600007200);
            else if (meanwhile == Meanwhile::colleaguesFileRemoved)
                QVERIFY(QFile::remove(srv() + "/Docs/e.txt"));
        }
        if (saveEnds) {
            endSaveBeside(meanwhile, taken, mine);
            return;
        }
        QByteArray kept = mine;
        if (meanwhile == Meanwhile::renamedOver) {
            kept = "the file renamed over it";
            QCOMPARE(save(m_drive->path("Docs/s.txt"), kept), 0);
            QCOMPARE(::rename(QFile::encodeName(m_drive->path("Docs/s.txt")).constData(),
                              QFile::encodeName(m_drive->path("Docs/e.txt")).constData()),
                     0);
        }
        if (gone >= 0)
            m_server->removeFault(gone);
        m_server->releaseHangs();
        if (cut == CutShort::hostKilled)
            DRIVE_START(*m_drive);
        if (meanwhile == Meanwhile::colleaguesFileRemoved) {
            const QMap<QString, QByteArray> expected{{"e.txt", mine}};
            const bool landed = mountview::eventually([&] { return files(srv() + "/Docs") == expected; }, 30000);
            QTest::qWait(1500);
            QVERIFY2(landed && files(srv() + "/Docs") == expected, qPrintable(files(srv() + "/Docs").keys().join(", ")));
            return;
        }
        QVERIFY(keptBeside("colleague's save", kept, meanwhile == Meanwhile::nameTaken ? 3 : 2));
        if (meanwhile == Meanwhile::renamedOver)
            QVERIFY(files(srv() + "/Docs").contains(taken));
        if (meanwhile == Meanwhile::nameTaken)
            QCOMPARE(readAll(srv() + "/Docs/" + taken), QByteArray("someone else's file of that name"));
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    /// The save whose try left part of our copy at `taken` ends without another try there: what that try
    /// left goes from the server and the mount, and the colleague's file stays.
    void endSaveBeside(Meanwhile meanwhile, const QString& taken, const QByteArray& mine)
    {
        const QByteArray e = QFile::encodeName(m_drive->path("Docs/e.txt"));
        QMap<QString, QByteArray> expected{{"e.txt", "colleague's save"}};
        if (meanwhile == Meanwhile::deleted || meanwhile == Meanwhile::deletedAndKilled) {
            int removal = -1;
            if (meanwhile == Meanwhile::deletedAndKilled) {
                TestServer::Fault dropped;
                dropped.endpoint = "/api/v1/file/DeleteFile";
                dropped.path = "Docs/" + taken;
                dropped.dropConnection = true;
                removal = m_server->addFault(dropped);
            }
            QCOMPARE(::unlink(e.constData()), 0);
            if (removal >= 0) {
                QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(removal) >= 1, 20000);
                QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
                QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
                m_server->removeFault(removal);
                DRIVE_START(*m_drive);
            }
        } else if (meanwhile == Meanwhile::renamedOnto) {
            QCOMPARE(::rename(e.constData(), QFile::encodeName(m_drive->path("Docs/t.txt")).constData()), 0);
        } else if (meanwhile == Meanwhile::refusedForSize) {
            const int fd = ::open(e.constData(), O_WRONLY);
            QVERIFY(fd >= 0);
            const int written = ::pwrite(fd, "x", 1, sizeLimit) < 0 ? errno : 0;
            ::close(fd);
            QCOMPARE(written, EFBIG);
        } else if (meanwhile == Meanwhile::setAsideAtRestart || meanwhile == Meanwhile::copyLostAtRestart) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
            const QString record = journalRecordOf("Docs\\e.txt");
            QVERIFY(!record.isEmpty());
            if (meanwhile == Meanwhile::setAsideAtRestart) {
                // As a kill leaves a copy being written: it goes to "Unsent files", never up.
                QJsonObject json = QJsonDocument::fromJson(readAll(record)).object();
                json.insert("open", true);
                QVERIFY(DriveHarness::writeFile(QFileInfo(record).path(), QFileInfo(record).fileName(),
                                                QJsonDocument(json).toJson(QJsonDocument::Compact)));
            } else {
                QVERIFY(QFile::remove(m_drive->cacheDirectory() + "/staging/" + QFileInfo(record).completeBaseName()));
            }
            DRIVE_START(*m_drive);
        }
        const bool cleared = mountview::eventually([&] { return !files(srv() + "/Docs").contains(taken); }, 30000);
        QTest::qWait(1500);
        const QMap<QString, QByteArray> onServer = files(srv() + "/Docs");
        QVERIFY2(cleared, qPrintable(QStringList(onServer.keys()).join(", ")));
        // Whether the user's delete or rename takes the colleague's e.txt with it is not this test's matter.
        if (meanwhile != Meanwhile::givenUp && !onServer.contains("e.txt"))
            expected.remove("e.txt");
        if (meanwhile == Meanwhile::renamedOnto)
            expected.insert("t.txt", mine);
        QCOMPARE(onServer, expected);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path("Docs")), onServer, 10000);
        if (meanwhile == Meanwhile::givenUp || meanwhile == Meanwhile::setAsideAtRestart)
            QCOMPARE(readAll(m_drive->unsentFolder() + "/e.txt"), mine);
    }

    /// The journal record of the save of `identifier` (a server path), empty when there is none.
    QString journalRecordOf(const QString& identifier) const
    {
        const QDir journal(m_drive->cacheDirectory() + "/journal");
        for (const QString& name : journal.entryList({"*.json"}, QDir::Files)) {
            const QJsonObject json = QJsonDocument::fromJson(readAll(journal.filePath(name))).object();
            if (json.value("identifier").toString() == identifier && !json.value("left").toBool())
                return journal.filePath(name);
        }
        return {};
    }

    /// The next 6.0.0.0 save of more than 2 MiB is cut short in place: its first block lands, the second is refused.
    void refuseTheSecondBlockOnce()
    {
        TestServer::Fault block;
        block.endpoint = "/api/v1/file/WriteFile3";
        block.startIndex = 2 << 20;
        block.status = 500;
        block.times = 1;
        m_server->addFault(block);
    }

    bool prepare(const QString& version, bool shortBackOff = true)
    {
        TestServer::Options options{srv()};
        options.version = version;
        m_server = std::make_unique<TestServer>(options);
        if (!m_server->start())
            return false;
        m_drive = std::make_unique<DriveHarness>(*m_server);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        if (shortBackOff) {
            m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "300");
            m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "1000");
        }
        return true;
    }

    /// t.txt on a 6.0.0.0 server, read through the mount, and a new n.bin ("my first n") saved, its first
    /// try refused after setting its length (the next `times` lengths set there refused): *refused is that
    /// fault's id. With `replyDelayMs`, each refusal comes that long after the length is set, and this
    /// returns once it is set.
    void startWithNewFileRefused(int times, int* refused, int replyDelayMs = 0)
    {
        QVERIFY(DriveHarness::writeFile(srv(), "Docs/t.txt", "the target"));
        QVERIFY(prepare("6.0.0.0", false));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/t.txt")), QByteArray("the target"));
        TestServer::Fault lengths;
        lengths.endpoint = "/api/v1/file/SetLength";
        lengths.path = "Docs/n.bin";
        lengths.status = 500;
        lengths.afterHandling = true;
        lengths.times = times;
        lengths.delayMs = replyDelayMs;
        *refused = m_server->addFault(lengths);
        QCOMPARE(save(m_drive->path("Docs/n.bin"), "my first n"), 0);
        if (replyDelayMs > 0)
            QTRY_VERIFY_WITH_TIMEOUT(readAll(srv() + "/Docs/n.bin") == QByteArray(10, '\0'), 20000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\n.bin failed")), 20000);
    }

    /// big.bin (`before`) on a 6.0.0.0 server, read through the mount, and the next `times` blocks written
    /// refused: *refused is that fault's id.
    void startWithRefusedBlocks(const QByteArray& before, int times, int* refused)
    {
        QVERIFY(DriveHarness::writeFile(srv(), "Docs/big.bin", before));
        QVERIFY(prepare("6.0.0.0"));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/big.bin")), before);
        TestServer::Fault blocks;
        blocks.endpoint = "/api/v1/file/WriteFile3";
        blocks.status = 500;
        blocks.times = times;
        *refused = m_server->addFault(blocks);
    }

    /// Every request's connection is dropped unanswered, as a server gone away: the fault's id.
    int serverGone()
    {
        TestServer::Fault gone;
        gone.dropConnection = true;
        return m_server->addFault(gone);
    }

    /// The next date stamped on e.txt comes 1.5 s late, answered with `status` (0: as the server does).
    int slowStamp(int status)
    {
        TestServer::Fault stamp;
        stamp.endpoint = "/api/v1/file/SetFileDateTimeStamp";
        stamp.path = "Docs/e.txt";
        stamp.status = status;
        stamp.delayMs = 1500;
        stamp.times = 1;
        return m_server->addFault(stamp);
    }

    /// The next date stamped on `relative` lands at once, its answer 1.5 s later.
    int lateStampAnswer(const QString& relative)
    {
        TestServer::Fault stamp;
        stamp.endpoint = "/api/v1/file/SetFileDateTimeStamp";
        stamp.path = relative;
        stamp.afterHandling = true;
        stamp.delayMs = 1500;
        stamp.times = 1;
        return m_server->addFault(stamp);
    }

    /// Saved through the mount, dated apart from when the server writes it: only the stamp of our upload
    /// makes the server's date agree with it.
    bool saveDated(const QString& relative, const QByteArray& bytes)
    {
        const int fd = ::open(QFile::encodeName(m_drive->path(relative)).constData(), O_WRONLY | O_TRUNC);
        if (fd < 0)
            return false;
        const timespec dated[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
        const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size())
                             && ::futimens(fd, dated) == 0;
        return ::close(fd) == 0 && written;
    }

    void colleagueSaves(const QString& relative, const QByteArray& bytes, time_t date)
    {
        QVERIFY(DriveHarness::writeFile(srv(), relative, bytes));
        const utimbuf times{date, date};
        QCOMPARE(::utime(QFile::encodeName(srv() + QLatin1Char('/') + relative).constData(), &times), 0);
    }

    /// The save's look at the server's e.txt answers `delayMs` late: a colleague saves it meanwhile.
    void colleagueSavesWhileItIsChecked(int delayMs)
    {
        TestServer::Fault slow;
        slow.endpoint = "/api/v1/file/GetFileInfo";
        slow.path = "Docs/e.txt";
        slow.delayMs = delayMs;
        slow.times = 1;
        const int checked = m_server->addFault(slow);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(checked) >= 1, 20000);
        colleagueSaves("Docs/e.txt", "colleague's save", 1600003600);
    }

    /// The server keeps the colleague's e.txt and our save beside it under the keep-both name, and the
    /// mount shows them (`filesThere` in all).
    bool keptBeside(const QByteArray& colleagues, const QByteArray& ours, int filesThere = 2)
    {
        const bool landed = mountview::eventually([&] { return files(srv() + "/Docs").values().contains(ours); }, 30000);
        QTest::qWait(1500);
        const QMap<QString, QByteArray> onServer = files(srv() + "/Docs");
        const QString kept = onServer.key(ours);
        const bool ok = landed && onServer.size() == filesThere && onServer.value("e.txt") == colleagues
                        && QRegularExpression(R"(^e \d{8} \d{6}( \d+)?\.txt$)").match(kept).hasMatch()
                        && mountview::eventually([&] { return files(m_drive->path("Docs")) == onServer; }, 10000);
        if (!ok)
            for (auto it = onServer.cbegin(); it != onServer.cend(); ++it)
                qWarning() << "server:" << it.key() << it.value().size() << it.value().left(40);
        return ok;
    }

    void retryNow()
    {
        m_drive->call(QString::fromLatin1(control::methodSignalEnumerator), {QString::fromLatin1(control::workingSetIdentifier)});
    }

    /// A drive's size limit above the 5 MiB saves.
    static constexpr qint64 sizeLimit = 6 << 20;

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveSaveVersions)
#include "tst_DriveSaveVersions.moc"
