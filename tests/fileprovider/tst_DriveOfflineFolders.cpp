// Folders made on a real mount against the test server: shown at once, filled at once, and made on the
// server in the background before what is in them, also after an outage or a kill; what a colleague did
// meanwhile loses nothing of ours.
#include "DriveHarness.h"

#include "common/BKHRemoteFS.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <utility>

using mountview::entries;
using mountview::files;
using mountview::readAll;
using mountview::save;

namespace {

int makeFolder(const QString& path)
{
    return ::mkdir(QFile::encodeName(path).constData(), 0755) == 0 ? 0 : errno;
}

const QString createFolder = QStringLiteral("/api/v1/folder/CreateDirectory");
// Every upload of a file at the server's version goes through it once.
const QString upload = QStringLiteral("/api/v1/file/SetLength");

} // namespace

class tst_DriveOfflineFolders : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_notices.listen()); }

    void init()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "original"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Old/o.txt"), "old"));
        TestServer::Options options{srv()};
        options.version = QStringLiteral("6.0.0.0");
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "200");
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "800");
        m_notices.names.clear();
        m_notices.withObjects.clear();
    }

    void cleanup()
    {
        const QString broken = DriveHarness::endTest(m_drive, m_server, srv());
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
    }

    // With the server gone: folders made (one in another) and files written in them, all shown at once;
    // once the server answers again (or the host, killed meanwhile, starts again) the server's tree is the
    // mount's, each folder made once before what is in it and each file sent once.
    void folderMadeAndFilledOffline_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::newRow("running") << false;
        QTest::newRow("killed and started again") << true;
    }

    void folderMadeAndFilledOffline()
    {
        QFETCH(bool, kill);
        DRIVE_START(*m_drive);
        QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "original"}, {QStringLiteral("Old/o.txt"), "old"}};
        // Listed and read before the server goes: what the drive holds stays readable.
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), expected);
        const int gone = serverGone();
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New"))), 0);
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New/Sub"))), 0);
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New/Empty"))), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/New/a.txt")), "a"), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/New/Sub/b.txt")), "b"), 0);
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New/Sub"))), EEXIST);
        expected.insert(QStringLiteral("New/a.txt"), "a");
        expected.insert(QStringLiteral("New/Sub/b.txt"), "b");
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), expected);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/New"))),
                 (QStringList{QStringLiteral("Empty"), QStringLiteral("Sub"), QStringLiteral("a.txt")}));
        QVERIFY(QFileInfo(m_drive->path(QStringLiteral("Docs/New/Empty"))).isDir());
        // Three folders and two saves wait.
        QCOMPARE(pendingChanges().first, 5);
        // Listed again after the attribute window: still there.
        QTest::qWait(3500);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/New"))).size(), 3);
        if (kill) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/New")));
        m_server->removeFault(gone);
        if (kill)
            DRIVE_START(*m_drive);
        else
            retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(srv() + QStringLiteral("/Docs/New/Empty")).isDir(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), expected);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/New"))),
                 (QStringList{QStringLiteral("Empty"), QStringLiteral("Sub"), QStringLiteral("a.txt")}));
        // Once each, the folder before what is in it.
        const QDateTime made = answeredAt(createFolder, QStringLiteral("Docs"), QStringLiteral("New"));
        const QDateTime sub = answeredAt(createFolder, QStringLiteral("Docs\\New"), QStringLiteral("Sub"));
        QVERIFY(made.isValid() && sub.isValid());
        QVERIFY(answeredAt(createFolder, QStringLiteral("Docs\\New"), QStringLiteral("Empty")) >= made);
        QVERIFY(sub >= made);
        QVERIFY(answeredAt(upload, QStringLiteral("Docs\\New\\a.txt")) >= made);
        QVERIFY(answeredAt(upload, QStringLiteral("Docs\\New\\Sub\\b.txt")) >= sub);
        QCOMPARE(answered(createFolder), 3);
        QCOMPARE(answered(upload), 2);
    }

    // While the server holds a folder's create, the save of a file written in it waits: it goes once the
    // folder is there, never before.
    void saveWaitsForItsFolder()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))).size(), 2);
        const int hung = holdFolderCreates();
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New"))), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/New/a.txt")), "a"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(createFolder).size(), 1, 10000);
        // Past the save's quiet period and a retry or two.
        QTest::qWait(3000);
        for (const auto& request : m_server->requests())
            QVERIFY2(!request.query.value(QStringLiteral("path")).contains(QStringLiteral("a.txt")), qPrintable(request.path));
        m_server->removeFault(hung);
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/New/a.txt")), QByteArray("a"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QCOMPARE(answered(upload), 1);
    }

    // Folders made (one in another) and files saved in them before the server has the folders, the host
    // killed and started again: each folder is made on the server before the saves in it, each request
    // once, nothing refused for a folder the server lacks, nothing set aside or told.
    void savesWaitForTheirFoldersAfterAKill_data()
    {
        // In Docs: "gone"/"back" the server; "hold" the folders' makings (made, the answer held) or "cut"
        // them (dropped unmade); "hung N" waits for N makings held; "let" lets them through; "kill"
        // ends the host (its held requests answered to no one), "start" starts one; "respell" signs in
        // again with the server's address spelled another way (the same server); "wait" lets the saves'
        // quiet period and a few back-offs go by.
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("steps");
        const auto steps = [](const QString& text) { return text.split(QStringLiteral("; ")); };
        const QString filled = QStringLiteral("mkdir New; mkdir New/Sub; write New/a; write New/Sub/b; wait; ");
        for (const QString& version : {QStringLiteral("6.0.0.0"), QStringLiteral("7.0.0.0")}) {
            const QByteArray at = version.toLatin1();
            QTest::addRow("%s made offline, started offline", at.constData())
                << version << steps(QStringLiteral("gone; ") + filled + QStringLiteral("kill; start; wait; back"));
            QTest::addRow("%s made offline, started online", at.constData())
                << version << steps(QStringLiteral("gone; ") + filled + QStringLiteral("kill; back; start"));
            QTest::addRow("%s making answered to no one", at.constData())
                << version << steps(QStringLiteral("hold; mkdir New; hung 1; mkdir New/Sub; write New/a; write New/Sub/b; wait; kill; let; start"));
            QTest::addRow("%s making answered to no one, started offline", at.constData())
                << version << steps(QStringLiteral("hold; mkdir New; hung 1; mkdir New/Sub; write New/a; write New/Sub/b; wait; kill; let; gone; start; wait; back"));
            QTest::addRow("%s making cut", at.constData())
                << version << steps(QStringLiteral("cut; ") + filled + QStringLiteral("kill; let; start"));
            QTest::addRow("%s making cut, written after the start", at.constData())
                << version << steps(QStringLiteral("cut; mkdir New; mkdir New/Sub; wait; kill; start; write New/a; write New/Sub/b; wait; let"));
            QTest::addRow("%s making cut, renamed after the start", at.constData())
                << version << steps(QStringLiteral("cut; ") + filled + QStringLiteral("kill; start; mv New New2; write New2/c; write New2/Sub/d; wait; let"));
            QTest::addRow("%s making cut, renamed and made again after the start", at.constData())
                << version << steps(QStringLiteral("cut; ") + filled + QStringLiteral("kill; start; mv New New2; mkdir New; write New/c; wait; let"));
            QTest::addRow("%s making cut, renamed and made again after the start, killed again", at.constData())
                << version << steps(QStringLiteral("cut; ") + filled + QStringLiteral("kill; start; mv New New2; mkdir New; write New/c; wait; kill; start; wait; let"));
            QTest::addRow("%s made offline, the server's address spelled otherwise at the start", at.constData())
                << version << steps(QStringLiteral("gone; ") + filled + QStringLiteral("kill; respell; back; start"));
            QTest::addRow("%s renamed before the kill", at.constData())
                << version << steps(QStringLiteral("gone; ") + filled + QStringLiteral("mv New New2; mkdir New; write New/c; wait; kill; start; wait; back"));
        }
    }

    void savesWaitForTheirFoldersAfterAKill()
    {
        QFETCH(QString, version);
        QFETCH(QStringList, steps);
        m_server->setServerVersion(version);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(entries(docs).size(), 2);
        int gone = -1;
        int making = -1;
        for (const QString& step : steps) {
            const QStringList words = step.split(QLatin1Char(' '));
            if (words[0] == QStringLiteral("gone")) {
                gone = serverGone();
            } else if (words[0] == QStringLiteral("back")) {
                m_server->removeFault(std::exchange(gone, -1));
                retryNow();
            } else if (words[0] == QStringLiteral("hold") || words[0] == QStringLiteral("cut")) {
                TestServer::Fault fault;
                fault.endpoint = createFolder;
                fault.hang = words[0] == QStringLiteral("hold");
                fault.afterHandling = fault.hang;
                fault.dropConnection = !fault.hang;
                making = m_server->addFault(fault);
            } else if (words[0] == QStringLiteral("hung")) {
                QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(making) >= words[1].toInt(), 20000);
            } else if (words[0] == QStringLiteral("kill")) {
                QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
                QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
                m_server->releaseHangs();
            } else if (words[0] == QStringLiteral("let")) {
                m_server->removeFault(std::exchange(making, -1));
                retryNow();
            } else if (words[0] == QStringLiteral("start")) {
                DRIVE_START(*m_drive);
            } else if (words[0] == QStringLiteral("respell")) {
                const QString address = m_server->baseUrl().toString().replace(QStringLiteral("http:"), QStringLiteral("HTTP:"))
                                        + QLatin1Char('/');
                m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}, {"server", address}});
            } else if (words[0] == QStringLiteral("wait")) {
                QTest::qWait(2500);
            } else if (words[0] == QStringLiteral("mkdir")) {
                QCOMPARE(makeFolder(docs + QLatin1Char('/') + words[1]), 0);
            } else if (words[0] == QStringLiteral("write")) {
                QCOMPARE(save(docs + QLatin1Char('/') + words[1], words[1].toUtf8()), 0);
            } else if (words[0] == QStringLiteral("mv")) {
                QCOMPARE(moved(words[1], words[2]), 0);
            } else {
                QFAIL(qPrintable(step));
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        const qsizetype written = steps.filter(QRegularExpression(QStringLiteral("^write "))).size();
        const mountview::Tree server = mountview::tree(srv() + QStringLiteral("/Docs"));
        QCOMPARE(server.files.size(), 2 + written);
        QTRY_VERIFY2_WITH_TIMEOUT(mountview::differences(mountview::tree(docs), server).isEmpty(),
                                  qPrintable(mountview::differences(mountview::tree(docs), server)), 10000);
        // One upload each: none was refused for want of its folder and tried again.
        QStringList uploads;
        for (const QString& endpoint : {upload, QStringLiteral("/api/v1/file/WriteFile6Start"), QStringLiteral("/api/v1/file/WriteFile5Start")})
            for (const auto& request : m_server->requests(endpoint))
                uploads.append(request.query.value(QStringLiteral("path")));
        QVERIFY2(uploads.size() == written, qPrintable(uploads.join(QStringLiteral(", "))));
        QVERIFY2(m_notices.names.isEmpty(), qPrintable(m_notices.names.join(QLatin1Char(','))));
        QVERIFY(QDir(m_drive->unsentFolder()).entryList(QDir::Files).isEmpty());
    }

    // A folder made and filled while the server holds its create, then renamed: the mount shows it under
    // its new name at once, with what it holds, also past the attribute window (nothing to ask the server
    // yet); the server ends with it there only, also when the host is killed before it has it.
    void folderMadeThenRenamedBeforeTheServerHasIt_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::newRow("host running") << false;
        QTest::newRow("killed and started again") << true;
    }

    void folderMadeThenRenamedBeforeTheServerHasIt()
    {
        QFETCH(bool, kill);
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))).size(), 2);
        const int hung = holdFolderCreates();
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New"))), 0);
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New/Sub"))), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/New/a.txt")), "a"), 0);
        QCOMPARE(::rename(QFile::encodeName(m_drive->path(QStringLiteral("Docs/New"))).constData(),
                          QFile::encodeName(m_drive->path(QStringLiteral("Docs/Renamed"))).constData()),
                 0);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))),
                 (QStringList{QStringLiteral("Old"), QStringLiteral("Renamed"), QStringLiteral("e.txt")}));
        QTest::qWait(3500);
        const QStringList inside{QStringLiteral("Sub"), QStringLiteral("a.txt")};
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/Renamed"))), inside);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/Renamed/a.txt"))), QByteArray("a"));
        if (kill) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        m_server->removeFault(hung);
        m_server->releaseHangs();
        if (kill)
            DRIVE_START(*m_drive);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/Renamed/a.txt")), QByteArray("a"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/New")));
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path(QStringLiteral("Docs"))), files(srv() + QStringLiteral("/Docs")), 10000);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))),
                 (QStringList{QStringLiteral("Old"), QStringLiteral("Renamed"), QStringLiteral("e.txt")}));
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/Renamed"))), inside);
        QVERIFY(QFileInfo(srv() + QStringLiteral("/Docs/Renamed/Sub")).isDir());
    }

    // A folder made while the server holds creates, a server file moved into it, and the host killed: the
    // new host cannot reach the folder on the server, so cannot make it yet. What went into the folder and
    // was removed there, or went out again, goes to the server from where it was: never into the folder
    // taken back, which the server never had.
    void folderTakenBackAfterAMoveIntoIt_data()
    {
        QTest::addColumn<QStringList>("steps");   // in Docs; "kill" restarts the host
        QTest::addColumn<QStringList>("expected");   // the server's Docs, each file's bytes as e.txt's
        QTest::addColumn<int>("moves");
        QTest::addColumn<int>("deletes");
        const QStringList in{QStringLiteral("mkdir New"), QStringLiteral("mv e.txt New/e.txt")};
        const auto steps = [&](const QStringList& before, const QStringList& after) {
            return in + before + QStringList{QStringLiteral("kill")} + after;
        };
        const QString old = QStringLiteral("Old/o.txt");
        QTest::newRow("removed") << steps({}, {QStringLiteral("rm New/e.txt"), QStringLiteral("rmdir New")})
                                 << QStringList{old} << 0 << 1;
        QTest::newRow("renamed inside, removed")
            << steps({QStringLiteral("mv New/e.txt New/f.txt")}, {QStringLiteral("rm New/f.txt"), QStringLiteral("rmdir New")})
            << QStringList{old} << 0 << 1;
        QTest::newRow("renamed inside after the kill, removed")
            << steps({}, {QStringLiteral("mv New/e.txt New/f.txt"), QStringLiteral("rm New/f.txt"), QStringLiteral("rmdir New")})
            << QStringList{old} << 0 << 1;
        QTest::newRow("a folder made beside it")
            << steps({QStringLiteral("mkdir New/Sub")},
                     {QStringLiteral("rm New/e.txt"), QStringLiteral("rmdir New/Sub"), QStringLiteral("rmdir New")})
            << QStringList{old} << 0 << 1;
        QTest::newRow("removed before the kill")
            << steps({QStringLiteral("rm New/e.txt")}, {QStringLiteral("rmdir New")}) << QStringList{old} << 0 << 1;
        QTest::newRow("moved out again")
            << steps({}, {QStringLiteral("mv New/e.txt g.txt"), QStringLiteral("rmdir New")})
            << QStringList{QStringLiteral("g.txt"), old} << 1 << 0;
        // (Renamed and moved at once: the name first, then the folder.)
        QTest::newRow("moved out into another new folder")
            << steps({QStringLiteral("mkdir Two"), QStringLiteral("mv New/e.txt Two/g.txt")}, {QStringLiteral("rmdir New")})
            << QStringList{old, QStringLiteral("Two/g.txt")} << 2 << 0;
        // The folder the server may have made is renamed there (by another request; its removal deletes it as a
        // file first). The file's move into it is not sent: its removal takes the move's place, where the server
        // has the file.
        QTest::newRow("the folder renamed, then removed")
            << steps({}, {QStringLiteral("mv New New2"), QStringLiteral("rm New2/e.txt"), QStringLiteral("rmdir New2")})
            << QStringList{old} << 0 << 2;
    }

    void folderTakenBackAfterAMoveIntoIt()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expected);
        QFETCH(int, moves);
        QFETCH(int, deletes);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(entries(docs).size(), 2);
        const int hung = holdFolderCreates();
        int gone = 0;
        for (const QString& step : steps) {
            const QStringList words = step.split(QLatin1Char(' '));
            const QByteArray first = QFile::encodeName(docs + QLatin1Char('/') + words.value(1));
            const QByteArray second = QFile::encodeName(docs + QLatin1Char('/') + words.value(2));
            if (words[0] == QStringLiteral("kill")) {
                QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(createFolder).isEmpty(), 10000);
                QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
                QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
                m_server->removeFault(hung);
                m_server->releaseHangs();
                TestServer::Fault unreachable;
                unreachable.path = QStringLiteral("Docs/New");
                unreachable.dropConnection = true;
                gone = m_server->addFault(unreachable);
                DRIVE_START(*m_drive);
                continue;
            }
            const int result = words[0] == QStringLiteral("mkdir") ? ::mkdir(first.constData(), 0755)
                               : words[0] == QStringLiteral("mv")  ? ::rename(first.constData(), second.constData())
                               : words[0] == QStringLiteral("rm")  ? ::unlink(first.constData())
                                                                   : ::rmdir(first.constData());
            QVERIFY2(result == 0, qPrintable(step + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno))));
        }
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QMap<QString, QByteArray> server;
        for (const QString& name : expected)
            server.insert(name, name == QStringLiteral("Old/o.txt") ? "old" : "original");
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), server);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/New")));
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), server, 10000);
        // Nothing refused, nothing sent twice.
        QCOMPARE(answered(QStringLiteral("/api/v1/file/MoveFile")), moves);
        QCOMPARE(answered(QStringLiteral("/api/v1/file/DeleteFile")), deletes);
        QVERIFY2(m_notices.names.isEmpty(), qPrintable(m_notices.names.join(QLatin1Char(','))));
    }

    // A folder of ours with new files in it, renamed and then removed with them (as `rm -r` does) around a
    // kill of the host and an outage: nothing of it stays on the server, whatever the requests of its
    // making, its renaming and the files' uploads had reached when the host died or the server went.
    void folderWithNewFilesRemovedAroundAKill_data()
    {
        // In Docs: "hold"/"drop" the server's answers to folder makings, uploads (their last step), blocks,
        // folder renames or removals ("hold" lets the request work, then hangs its answer); "hung N" waits
        // for N unanswered requests; "release" lets them answer; "kill" restarts the host, its hung requests
        // answered to no one; "gone"/"back" the server; "settle" waits until nothing is pending; "slow" delays a
        // folder's listing, which "ls&" reads beside the steps after it; "rm -r" removes what the folder lists.
        QTest::addColumn<QStringList>("steps");
        const auto steps = [](const QString& text) { return text.split(QStringLiteral("; ")); };
        const QString made = QStringLiteral("mkdir New; settle; ");
        const QString filled = QStringLiteral("write New/a; write New/b; ");
        const QString removed = QStringLiteral("rm New2/a; rm New2/b; rmdir New2");
        QTest::newRow("landed") << steps(made + filled + QStringLiteral("mv New New2; settle; ") + removed);
        QTest::newRow("uploads hung") << steps(made + QStringLiteral("hold uploads; ") + filled + QStringLiteral("mv New New2; hung 2; ") + removed);
        QTest::newRow("renamed while blocks hang")
            << steps(made + QStringLiteral("hold blocks; ") + filled + QStringLiteral("hung 2; mv New New2; release; ") + removed);
        QTest::newRow("rewritten, removed while blocks hang")
            << steps(made + filled + QStringLiteral("mv New New2; settle; hold blocks; write New2/a; write New2/b; hung 2; rm New2/a; ")
                     + QStringLiteral("rm New2/b; release; rmdir New2"));
        QTest::newRow("making hung, killed")
            << steps(QStringLiteral("hold folders; mkdir New; hung 1; kill; ") + filled + QStringLiteral("mv New New2; ") + removed);
        QTest::newRow("a file moved in, making cut, killed")
            << steps(QStringLiteral("write c; settle; drop folders; mkdir New; mv c New/r; kill; ") + filled
                     + QStringLiteral("mv New New2; rm New2/r; ") + removed);
        QTest::newRow("killed while uploads hang")
            << steps(made + QStringLiteral("hold uploads; ") + filled + QStringLiteral("hung 2; kill; mv New New2; ") + removed);
        QTest::newRow("killed while the rename hangs, uploads hung")
            << steps(made + QStringLiteral("hold uploads; ") + filled + QStringLiteral("hung 2; hold renames; mv New New2; hung 3; kill; ") + removed);
        QTest::newRow("killed while removals hang")
            << steps(made + filled + QStringLiteral("mv New New2; settle; hold removals; ") + removed + QStringLiteral("; hung 1; kill"));
        QTest::newRow("removed offline while uploads hang")
            << steps(made + QStringLiteral("hold uploads; ") + filled + QStringLiteral("mv New New2; hung 2; gone; ") + removed
                     + QStringLiteral("; back"));
        QTest::newRow("rm -r after a kill") << steps(made + QStringLiteral("kill; ") + filled + QStringLiteral("mv New New2; rm -r New2"));
        QTest::newRow("rm -r after a kill, uploads hung")
            << steps(made + QStringLiteral("kill; hold uploads; ") + filled + QStringLiteral("mv New New2; hung 2; rm -r New2"));
        QTest::newRow("rm -r offline after a kill")
            << steps(made + QStringLiteral("kill; ls New; gone; ") + filled + QStringLiteral("mv New New2; rm -r New2; back"));
        QTest::newRow("rm -r while its listing is read, after a kill")
            << steps(made + QStringLiteral("kill; slow New; ls& New; ") + filled + QStringLiteral("mv New New2; rm -r New2"));
        QTest::newRow("made offline, killed")
            << steps(QStringLiteral("gone; mkdir New; ") + filled + QStringLiteral("kill; back; mv New New2; ") + removed);
    }

    void folderWithNewFilesRemovedAroundAKill()
    {
        QFETCH(QStringList, steps);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(entries(docs).size(), 2);
        QList<int> faults;
        int gone = -1;
        std::vector<std::thread> readers;
        const auto joinReaders = qScopeGuard([&] {
            for (std::thread& reader : readers)
                reader.join();
        });
        const auto release = [&] {
            for (const int fault : std::exchange(faults, {}))
                m_server->removeFault(fault);
            m_server->releaseHangs();
        };
        for (const QString& step : steps) {
            const QStringList words = step.split(QLatin1Char(' '));
            const QByteArray first = QFile::encodeName(docs + QLatin1Char('/') + words.value(1));
            const QByteArray second = QFile::encodeName(docs + QLatin1Char('/') + words.value(2));
            if (words[0] == QStringLiteral("kill")) {
                QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
                QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
                // What the dead host's hung requests did stays on the server, answered to no one.
                release();
                DRIVE_START(*m_drive);
            } else if (words[0] == QStringLiteral("hold") || words[0] == QStringLiteral("drop")) {
                const QStringList endpoints = words[1] == QStringLiteral("folders") ? QStringList{createFolder}
                                              : words[1] == QStringLiteral("renames")
                                                  ? QStringList{QStringLiteral("/api/v1/folder/MoveDirectory")}
                                              : words[1] == QStringLiteral("removals")
                                                  ? QStringList{QStringLiteral("/api/v1/file/DeleteFile"), QStringLiteral("/api/v1/folder/DeleteDirectory")}
                                              : words[1] == QStringLiteral("blocks") ? QStringList{QStringLiteral("/api/v1/file/WriteFile3")}
                                                                                      : QStringList{upload};
                for (const QString& endpoint : endpoints) {
                    TestServer::Fault hang;
                    hang.endpoint = endpoint;
                    hang.hang = words[0] == QStringLiteral("hold");
                    hang.dropConnection = !hang.hang;
                    hang.afterHandling = hang.hang;
                    faults.append(m_server->addFault(hang));
                }
            } else if (words[0] == QStringLiteral("hung")) {
                const auto unanswered = [&] {
                    int count = 0;
                    for (const auto& request : m_server->requests())
                        count += request.status == 0 ? 1 : 0;
                    return count;
                };
                QTRY_VERIFY_WITH_TIMEOUT(unanswered() >= words[1].toInt(), 20000);
            } else if (words[0] == QStringLiteral("settle")) {
                QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 20000);
            } else if (words[0] == QStringLiteral("slow")) {
                for (const QString& endpoint : {QStringLiteral("/api/v1/folder/GetChildren2"), QStringLiteral("/api/v1/folder/GetChildren4"),
                                                QStringLiteral("/api/v1/folder/GetDirectoryInfo")}) {
                    TestServer::Fault slow;
                    slow.endpoint = endpoint;
                    slow.path = QStringLiteral("Docs/") + words[1];
                    slow.delayMs = 1500;
                    faults.append(m_server->addFault(slow));
                }
            } else if (words[0] == QStringLiteral("ls&")) {
                readers.emplace_back([path = docs + QLatin1Char('/') + words[1]] { entries(path); });
                QTest::qWait(300);
            } else if (words[0] == QStringLiteral("ls")) {
                entries(docs + QLatin1Char('/') + words[1]);
            } else if (words[0] == QStringLiteral("rm") && words[1] == QStringLiteral("-r")) {
                // As rm -r does it: what the folder lists, then the folder.
                const QString folder = docs + QLatin1Char('/') + words[2];
                const QStringList listed = entries(folder);
                QCOMPARE(listed, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
                for (const QString& name : listed)
                    QCOMPARE(::unlink(QFile::encodeName(folder + QLatin1Char('/') + name).constData()), 0);
                QCOMPARE(::rmdir(QFile::encodeName(folder).constData()), 0);
            } else if (words[0] == QStringLiteral("release")) {
                release();
            } else if (words[0] == QStringLiteral("gone")) {
                gone = serverGone();
            } else if (words[0] == QStringLiteral("back")) {
                m_server->removeFault(gone);
                gone = -1;
                retryNow();
            } else {
                const int result = words[0] == QStringLiteral("mkdir")   ? ::mkdir(first.constData(), 0755)
                                   : words[0] == QStringLiteral("write") ? save(docs + QLatin1Char('/') + words[1], "new " + words[1].toUtf8())
                                   : words[0] == QStringLiteral("mv")    ? ::rename(first.constData(), second.constData())
                                   : words[0] == QStringLiteral("rm")    ? ::unlink(first.constData())
                                                                         : ::rmdir(first.constData());
                QVERIFY2(result == 0, qPrintable(step + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno))));
            }
        }
        release();
        if (gone >= 0)
            m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        const QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "original"}, {QStringLiteral("Old/o.txt"), "old"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 10000);
        QCOMPARE(QDir(srv() + QStringLiteral("/Docs")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{QStringLiteral("e.txt"), QStringLiteral("Old")}));
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 10000);
        QVERIFY2(m_notices.names.isEmpty(), qPrintable(m_notices.names.join(QLatin1Char(','))));
    }

    // With the server gone, a server file is moved into a folder made offline, the folder above renamed (so
    // the move cannot be taken further), the file moved out or removed, and the new folder removed: the
    // move still goes through the folder on the server, so the folder is made there and removed after it.
    // Once the server is back (or the host, killed meanwhile, starts again) the server's tree is the mount's,
    // nothing refused.
    void folderMadeOfflineThatAMoveWentThrough_data()
    {
        QTest::addColumn<QString>("last");   // what leaves Old2/New/e.txt
        QTest::addColumn<bool>("kill");
        for (const bool kill : {false, true}) {
            QTest::addRow("moved out%s", kill ? ", killed" : "") << QStringLiteral("mv") << kill;
            QTest::addRow("removed%s", kill ? ", killed" : "") << QStringLiteral("rm") << kill;
        }
    }

    void folderMadeOfflineThatAMoveWentThrough()
    {
        QFETCH(QString, last);
        QFETCH(bool, kill);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(files(docs).size(), 2);
        const int gone = serverGone();
        QCOMPARE(makeFolder(docs + QStringLiteral("/Old/New")), 0);
        QCOMPARE(moved(QStringLiteral("e.txt"), QStringLiteral("Old/New/e.txt")), 0);
        QCOMPARE(moved(QStringLiteral("Old"), QStringLiteral("Old2")), 0);
        QMap<QString, QByteArray> expected{{QStringLiteral("Old2/o.txt"), "old"}};
        if (last == QStringLiteral("mv")) {
            QCOMPARE(moved(QStringLiteral("Old2/New/e.txt"), QStringLiteral("g.txt")), 0);
            expected.insert(QStringLiteral("g.txt"), "original");
        } else {
            QCOMPARE(::unlink(inDocs(QStringLiteral("Old2/New/e.txt")).constData()) == 0 ? 0 : errno, 0);
        }
        QCOMPARE(removedFolder(QStringLiteral("Old2/New")), 0);
        QCOMPARE(files(docs), expected);
        allSentOnceBack(gone, kill);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Old2/New")));
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 10000);
        QVERIFY2(m_notices.names.isEmpty(), qPrintable(m_notices.names.join(QLatin1Char(','))));
    }

    // A file read whole while the end of its fetch is still on its way (a busy host), then the server gone
    // and the file opened again, in place or after its folder's rename: it opens, with what was read.
    void readAgainWhileItsFetchEnds_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("in place") << QStringLiteral("Old");
        QTest::newRow("its folder renamed") << QStringLiteral("Old2");
    }

    void readAgainWhileItsFetchEnds()
    {
        QFETCH(QString, folder);
        const QString pause = m_drive->pauseAt(QStringLiteral("fetchEnding"));
        DRIVE_START(*m_drive);
        QCOMPARE(mountview::entries(m_drive->path(QStringLiteral("Docs/Old"))), QStringList{QStringLiteral("o.txt")});
        QVERIFY(QFile(pause).open(QIODevice::WriteOnly));
        const auto released = qScopeGuard([&] { QFile::remove(pause); });
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/Old/o.txt"))), QByteArray("old"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pause + QStringLiteral(".reached")), 10000);
        const int gone = serverGone();
        if (folder != QStringLiteral("Old"))
            QCOMPARE(moved(QStringLiteral("Old"), folder), 0);
        const QString file = m_drive->path(QStringLiteral("Docs/") + folder + QStringLiteral("/o.txt"));
        // The fetch ends a moment after the open: it waits for that end, not fails.
        std::thread ending([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            QFile::remove(pause);
        });
        const QByteArray read = readAll(file);
        ending.join();
        QCOMPARE(read, QByteArray("old"));
        QCOMPARE(readAll(file), QByteArray("old"));
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/") + folder + QStringLiteral("/o.txt")),
                                  QByteArray("old"), 10000);
        QVERIFY2(m_notices.names.isEmpty(), qPrintable(m_notices.names.join(QLatin1Char(','))));
    }

    // With the server gone, in a server folder renamed (Old1), a folder made, a folder made in it, the server
    // folder renamed again (Old2, so the inner folder's rename is not made under its new name), the inner
    // folder renamed, then both removed as rm -r does. The inner folder's rename gives way to its removal,
    // which still goes through the outer folder on the server: the outer one is made and removed there too,
    // never left behind by the inner one's making. Once the server is back its tree is the mount's.
    void folderMadeOfflineInAFolderMadeOfflineRemoved()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(files(docs).size(), 2);
        const int gone = serverGone();
        QCOMPARE(moved(QStringLiteral("Old"), QStringLiteral("Old1")), 0);
        QCOMPARE(makeFolder(docs + QStringLiteral("/Old1/New")), 0);
        QCOMPARE(makeFolder(docs + QStringLiteral("/Old1/New/Sub")), 0);
        QCOMPARE(moved(QStringLiteral("Old1"), QStringLiteral("Old2")), 0);
        QCOMPARE(moved(QStringLiteral("Old2/New/Sub"), QStringLiteral("Old2/New/Sub2")), 0);
        QCOMPARE(removedFolder(QStringLiteral("Old2/New/Sub2")), 0);
        QCOMPARE(removedFolder(QStringLiteral("Old2/New")), 0);
        const QMap<QString, QByteArray> expected{{QStringLiteral("Old2/o.txt"), "old"}, {QStringLiteral("e.txt"), "original"}};
        QCOMPARE(files(docs), expected);
        allSentOnceBack(gone, false);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Old2/New")));
        QTRY_COMPARE_WITH_TIMEOUT(entries(docs + QStringLiteral("/Old2")), QStringList{QStringLiteral("o.txt")}, 10000);
        QVERIFY2(m_notices.names.isEmpty(), qPrintable(m_notices.names.join(QLatin1Char(','))));
    }

    // A folder made and removed (with a file written in it) once the host found the server gone: the
    // server hears nothing of it, and nothing of it waits.
    void folderMadeAndRemovedOfflineMakesNoRequest()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))).size(), 2);
        const int gone = serverGone();
        // The first folder's create, unanswered, may have been made: it goes up once the server is back.
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/First"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(createFolder).isEmpty(), 10000);
        QTest::qWait(1000); // the host sees the connection close (its network layer tries once more)
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/Gone"))), 0);
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/Gone/Sub"))), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/Gone/Sub/g.txt")), "g"), 0);
        QCOMPARE(DriveHarness::run(QStringLiteral("rm"), {QStringLiteral("-r"), m_drive->path(QStringLiteral("Docs/Gone"))}), 0);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))),
                 (QStringList{QStringLiteral("First"), QStringLiteral("Old"), QStringLiteral("e.txt")}));
        QCOMPARE(pendingChanges().first, 1);
        m_server->removeFault(gone);
        retryNow();
        // A folder made after it goes up: what came before it has had its turn.
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/Kept"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(srv() + QStringLiteral("/Docs/Kept")).isDir(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(srv() + QStringLiteral("/Docs/First")).isDir(), 10000);
        // (Tries the server dropped unanswered during the outage did nothing there.)
        for (const auto& request : m_server->requests())
            QVERIFY2(request.status == 0 || !request.query.value(QStringLiteral("path")).contains(QStringLiteral("Gone"))
                         && !request.query.value(QStringLiteral("name")).contains(QStringLiteral("Gone")),
                     qPrintable(request.path));
    }

    // The server made a folder but its answer was lost, and the server went; the folder is then removed.
    // Once the server is back, the folder is gone from it too.
    void folderRemovedAfterItsMakingsAnswerWasLost()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))).size(), 2);
        TestServer::Fault lost;
        lost.endpoint = createFolder;
        lost.afterHandling = true;
        lost.dropConnection = true;
        const int lostId = m_server->addFault(lost);
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(lostId) >= 1, 10000);
        QVERIFY(QFileInfo(srv() + QStringLiteral("/Docs/New")).isDir());
        const int gone = serverGone();
        m_server->removeFault(lostId);
        QTest::qWait(1000); // the host sees the connection close (its network layer tries once more)
        QCOMPARE(::rmdir(QFile::encodeName(m_drive->path(QStringLiteral("Docs/New"))).constData()) == 0 ? 0 : errno, 0);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))), (QStringList{QStringLiteral("Old"), QStringLiteral("e.txt")}));
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/New")));
        QTest::qWait(1500);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))), (QStringList{QStringLiteral("Old"), QStringLiteral("e.txt")}));
    }

    // A folder of the name we made offline, made by a colleague meanwhile, is the same folder on a share:
    // ours merges into it, their files stay, ours go up beside them (a name both wrote under keep-both).
    void colleagueMakesAFolderOfOurNameOffline()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))).size(), 2);
        const int gone = serverGone();
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New"))), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/New/a.txt")), "ours"), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/New/same.txt")), "ours too"), 0);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/New/same.txt"), "theirs"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/New/c.txt"), "theirs too"));
        m_server->removeFault(gone);
        retryNow();
        // Read once every upload has ended: one that has only begun leaves a file of its size.
        QTRY_VERIFY_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs/New")).size() == 4 && pendingChanges().first == 0, 30000);
        const QMap<QString, QByteArray> onServer = files(srv() + QStringLiteral("/Docs/New"));
        QCOMPARE(onServer.value(QStringLiteral("a.txt")), QByteArray("ours"));
        QCOMPARE(onServer.value(QStringLiteral("same.txt")), QByteArray("theirs"));
        QCOMPARE(onServer.value(QStringLiteral("c.txt")), QByteArray("theirs too"));
        QVERIFY(onServer.values().contains("ours too"));
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path(QStringLiteral("Docs/New"))), onServer, 10000);
    }

    // A colleague makes the folder we made offline under another case of its name: the share has one
    // folder, theirs, and ours is it. The mount shows it once, under the server's name, with what both put
    // in it, and a program working in ours goes on there.
    void colleagueMakesOurFolderInAnotherCaseOffline()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))).size(), 2);
        const int gone = serverGone();
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New"))), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/New/a.txt")), "ours"), 0);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/new/c.txt"), "theirs"));
        char before[PATH_MAX];
        QVERIFY(::getcwd(before, sizeof before));
        QCOMPARE(::chdir(QFile::encodeName(m_drive->path(QStringLiteral("Docs/New"))).constData()), 0);
        const auto back = qScopeGuard([&] { QCOMPARE(::chdir(before), 0); });
        m_server->removeFault(gone);
        retryNow();
        const QMap<QString, QByteArray> both{{QStringLiteral("a.txt"), "ours"}, {QStringLiteral("c.txt"), "theirs"}};
        QTRY_VERIFY_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs/new")) == both && pendingChanges().first == 0, 30000);
        QStringList onServer = QDir(srv() + QStringLiteral("/Docs")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        onServer.sort();
        QCOMPARE(onServer, (QStringList{QStringLiteral("Old"), QStringLiteral("new")}));
        QTRY_COMPARE_WITH_TIMEOUT(entries(m_drive->path(QStringLiteral("Docs"))),
                                  (QStringList{QStringLiteral("Old"), QStringLiteral("e.txt"), QStringLiteral("new")}), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path(QStringLiteral("Docs/new"))), both, 10000);
        QCOMPARE(save(QStringLiteral("here.txt"), "made in it"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/new/here.txt")), QByteArray("made in it"), 30000);
    }

    // A colleague deletes the folder we filled offline (a folder of ours made in it too), and may put a
    // file of its name there: nothing we wrote is lost: it reaches the server (which makes a folder's
    // missing parents) or "Unsent files", and the mount ends as the server.
    void colleagueDeletesTheFolderWeFilledOffline_data()
    {
        QTest::addColumn<bool>("fileOfItsName");
        QTest::newRow("deleted") << false;
        QTest::newRow("deleted, a file of its name made") << true;
    }

    void colleagueDeletesTheFolderWeFilledOffline()
    {
        QFETCH(bool, fileOfItsName);
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/Old"))), QStringList{QStringLiteral("o.txt")});
        const int gone = serverGone();
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/Old/New"))), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/Old/New/n.txt")), "ours"), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/Old/x.txt")), "ours too"), 0);
        QVERIFY(QDir(srv() + QStringLiteral("/Docs/Old")).removeRecursively());
        if (fileOfItsName)
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Old"), "theirs"));
        m_server->removeFault(gone);
        retryNow();
        const auto kept = [&](const QByteArray& bytes) {
            return files(srv() + QStringLiteral("/Docs")).values().contains(bytes)
                   || files(m_drive->unsentFolder()).values().contains(bytes);
        };
        QTRY_VERIFY_WITH_TIMEOUT(kept("ours") && kept("ours too"), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 20000);
        if (fileOfItsName) {
            QCOMPARE(readAll(srv() + QStringLiteral("/Docs/Old")), QByteArray("theirs"));
            // The folder the server would not make is told of.
            QTRY_VERIFY_WITH_TIMEOUT(!m_notices.withObjects.filter(QStringLiteral("New")).isEmpty(), 10000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path(QStringLiteral("Docs"))), files(srv() + QStringLiteral("/Docs")), 20000);
    }

    // A program working in a folder made offline keeps its working directory when the folder reaches
    // the server (the kernel's entry of it is not taken back).
    void workingInAFolderWhileItIsMade()
    {
        DRIVE_START(*m_drive);
        const QString folder = m_drive->path(QStringLiteral("Docs/New"));
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))).size(), 2);
        const int gone = serverGone();
        QCOMPARE(makeFolder(folder), 0);
        char before[PATH_MAX];
        QVERIFY(::getcwd(before, sizeof before));
        QCOMPARE(::chdir(QFile::encodeName(folder).constData()), 0);
        const auto back = qScopeGuard([&] { QCOMPARE(::chdir(before), 0); });
        m_server->removeFault(gone);
        retryNow();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(srv() + QStringLiteral("/Docs/New")).isDir(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QTest::qWait(500);
        char now[PATH_MAX];
        QVERIFY2(::getcwd(now, sizeof now), strerror(errno));
        QCOMPARE(QString::fromLocal8Bit(now), folder);
        QCOMPARE(save(QStringLiteral("here.txt"), "made in it"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/New/here.txt")), QByteArray("made in it"), 30000);
    }

    // A file deleted offline goes from the server only as the user had it: a colleague's save made
    // meanwhile stays, shows again and is told of; one nobody changed goes, also just after our own save.
    // The same for one renamed over another, whose name goes once the other has its bytes: also after a
    // kill in between, when the other is deleted too before that, or its folder (which a colleague's save
    // there keeps, told of), or when a folder is made at its name before that (made at once, offline too,
    // and on the server after that name's removal), or a file in another case of it while the save is on
    // its way (made at once; a colleague's file there stays and shows, ours goes up beside it).
    void deletedOfflineAfterAColleaguesSave_data()
    {
        QTest::addColumn<bool>("oursFirst");
        QTest::addColumn<bool>("colleague");
        QTest::addColumn<QString>("how");
        const QString unlinked = QStringLiteral("unlinked");
        const QString renamed = QStringLiteral("renamed over another");
        const QString killed = QStringLiteral("renamed over another, host killed");
        const QString madeAgain = QStringLiteral("renamed over another, a folder made at its name");
        const QString bothGone = QStringLiteral("renamed over another, which is deleted");
        QTest::newRow("as it was") << false << false << unlinked;
        QTest::newRow("a colleague's save") << false << true << unlinked;
        QTest::newRow("our save, then deleted") << true << false << unlinked;
        QTest::newRow("our save, then a colleague's") << true << true << unlinked;
        QTest::newRow("renamed over another") << false << false << renamed;
        QTest::newRow("renamed over another, a colleague's save") << false << true << renamed;
        QTest::newRow("our save, renamed over another, a colleague's") << true << true << renamed;
        QTest::newRow("renamed over another, killed, a colleague's save") << false << true << killed;
        QTest::newRow("renamed over another, which is deleted, a colleague's save") << false << true << bothGone;
        QTest::newRow("renamed over another, a folder made at its name") << false << false << madeAgain;
        QTest::newRow("renamed over another, a colleague's save, a folder made at its name") << false << true << madeAgain;
        const QString otherCase = QStringLiteral("renamed over another, a file made at its name in another case");
        QTest::newRow("renamed over another, a file made at its name in another case") << false << false << otherCase;
        QTest::newRow("renamed over another, a colleague's save, a file made at its name in another case")
            << false << true << otherCase;
        QTest::newRow("renamed over another, a folder made at its name, killed, a colleague's save")
            << false << true << madeAgain + QStringLiteral(", host killed");
        // Set aside unsent at the restart: the old name goes instead, only as the mount had it.
        const QString openAtKill = QStringLiteral("renamed over another, a file made at its name open at a kill, host killed");
        QTest::newRow("renamed over another, a file made at its name open at a kill") << false << false << openAtKill;
        QTest::newRow("renamed over another, a file made at its name open at a kill, a colleague's save")
            << false << true << openAtKill;
        // A version is its date and its size: a save in the same second is no longer taken for it.
        QTest::newRow("a colleague's save in the same second") << false << true << unlinked + QStringLiteral(", the same second");
        QTest::newRow("renamed over another, a colleague's save in the same second")
            << false << true << renamed + QStringLiteral(", the same second");
        // Its try journaled its mark before the server could be asked: the old name goes only as the mount
        // had it or as a try of ours left it, also after a kill.
        // The save that removes the old name is held until the folder's removal has gone.
        const QString folderGone = QStringLiteral("renamed over another, its folder removed");
        QTest::newRow("renamed over another, its folder removed") << false << false << folderGone;
        QTest::newRow("renamed over another, its folder removed, a colleague's save") << false << true << folderGone;
        const QString tried = QStringLiteral("tried offline, renamed over another, host killed");
        QTest::newRow("tried offline, renamed over another, killed") << false << false << tried;
        QTest::newRow("tried offline, renamed over another, killed, a colleague's save") << false << true << tried;
    }

    void deletedOfflineAfterAColleaguesSave()
    {
        QFETCH(bool, oursFirst);
        QFETCH(bool, colleague);
        QFETCH(QString, how);
        const bool renamed = how.contains(QStringLiteral("renamed over another"));
        const bool sameSecond = how.endsWith(QStringLiteral("the same second"));
        const bool triedOffline = how.startsWith(QStringLiteral("tried offline"));
        const bool killed = how.endsWith(QStringLiteral("killed"));
        const bool madeAgain = how.contains(QStringLiteral("a folder made at its name"));
        const bool otherCase = how.endsWith(QStringLiteral("another case"));
        const bool bothGone = how.endsWith(QStringLiteral("deleted"));
        const bool openAtKill = how.contains(QStringLiteral("open at a kill"));
        const bool folderGone = how.endsWith(QStringLiteral("its folder removed"));
        const QString other = m_drive->path(QStringLiteral("Docs/e.txt"));
        DRIVE_START(*m_drive);
        const QString file = m_drive->path(QStringLiteral("Docs/Old/o.txt"));
        const QString onServer = srv() + QStringLiteral("/Docs/Old/o.txt");
        QCOMPARE(readAll(file), QByteArray("old"));
        if (oursFirst) {
            QCOMPARE(save(file, "ours, longer"), 0);
            QTRY_COMPARE_WITH_TIMEOUT(readAll(onServer), QByteArray("ours, longer"), 30000);
            QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        }
        const QByteArray moved = oursFirst ? QByteArray("ours, longer") : triedOffline ? QByteArray("tried offline") : QByteArray("old");
        const int gone = serverGone();
        if (triedOffline) {
            QCOMPARE(save(file, moved), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\Old\\o.txt could not reach")),
                                     20000);
        }
        if (renamed)
            QCOMPARE(::rename(QFile::encodeName(file).constData(), QFile::encodeName(other).constData()), 0);
        if (folderGone)
            QCOMPARE(::rmdir(QFile::encodeName(m_drive->path(QStringLiteral("Docs/Old"))).constData()), 0);
        if (bothGone)
            QCOMPARE(::unlink(QFile::encodeName(other).constData()), 0);
        else if (!renamed)
            QCOMPARE(::unlink(QFile::encodeName(file).constData()), 0);
        if (madeAgain) {
            QElapsedTimer made;
            made.start();
            QCOMPARE(makeFolder(file), 0);
            QVERIFY2(made.elapsed() < 1000, qPrintable(QString::number(made.elapsed())));
            QVERIFY(QFileInfo(file).isDir());
        }
        int neverClosed = -1;
        if (openAtKill) {
            neverClosed = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            QVERIFY2(neverClosed >= 0, strerror(errno));
            QCOMPARE(::write(neverClosed, "never closed", 12), ssize_t(12));
        }
        if (killed) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        if (neverClosed >= 0)
            ::close(neverClosed);
        if (colleague) {
            struct stat shown {};
            QCOMPARE(::stat(QFile::encodeName(onServer).constData(), &shown), 0);
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Old/o.txt"), "the colleague's save"));
            // Dated apart from what the mount saw, or with its very date.
            const timespec at = sameSecond ? shown.st_mtim : timespec{::time(nullptr) + 3600, 0};
            const timespec dated[2] = {at, at};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(onServer).constData(), dated, 0), 0);
        }
        // The renamed file's save is held by the server while the file is made.
        TestServer::Fault hang;
        hang.endpoint = upload;
        hang.hang = true;
        const int held = otherCase || folderGone ? m_server->addFault(hang) : -1;
        m_server->removeFault(gone);
        if (killed)
            DRIVE_START(*m_drive);
        else
            retryNow();
        if (otherCase) {
            QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(held) > 0, 30000);
            const QString made = m_drive->path(QStringLiteral("Docs/Old/O.txt"));
            // Made as new at once: a colleague's file there (of the name, whatever its case) is found when
            // the removal is sent, and stays.
            const int fd = ::open(QFile::encodeName(made).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            QCOMPARE(fd < 0 ? errno : 0, 0);
            QCOMPARE(::write(fd, "new", 3), ssize_t(3));
            QCOMPARE(::close(fd), 0);
            m_server->removeFault(held);
            m_server->releaseHangs();
            retryNow();
        }
        if (folderGone) {
            QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 1, 30000);
            m_server->removeFault(held);
            m_server->releaseHangs();
        }
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        if (bothGone)
            QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/e.txt")));
        else if (renamed)
            QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), moved, 30000);
        if (colleague) {
            QCOMPARE(readAll(onServer), QByteArray("the colleague's save"));
            if (otherCase)
                QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs/Old")).values().count("new"), 1, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!m_notices.withObjects.filter(QStringLiteral("o.txt")).isEmpty(), 10000);
            QTRY_COMPARE_WITH_TIMEOUT(readAll(file), QByteArray("the colleague's save"), 20000);
        } else if (otherCase) {
            QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs/Old")),
                                      (QMap<QString, QByteArray>{{QStringLiteral("O.txt"), "new"}}), 30000);
        } else if (madeAgain) {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(onServer).isDir(), 30000);
            QVERIFY(QFileInfo(file).isDir());
        } else {
            QVERIFY(!QFileInfo::exists(onServer));
            QVERIFY(!QFileInfo::exists(file));
        }
        if (folderGone && !colleague)
            QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Old")));
        if (openAtKill)
            QTRY_VERIFY_WITH_TIMEOUT(files(m_drive->unsentFolder()).values().contains("never closed"), 10000);
    }

    // A folder the server refuses the same way 5 times while it answers: it goes from the mount with a
    // notice, and the file written in it is never dropped (on the server or in "Unsent files").
    void refusedFolderGoesAndItsFilesAreKept_data()
    {
        QTest::addColumn<QByteArray>("refusal");
        QTest::newRow("access denied") << QByteArray(R"({"Message":"An error has occurred.","ExceptionMessage":"Access to the path is denied."})");
        QTest::newRow("path too long")
            << QJsonDocument(QJsonObject{{"Message", "An error has occurred."}, {"ExceptionMessage", BKHRemoteFS::maxPathText()}})
                   .toJson(QJsonDocument::Compact);
    }

    void refusedFolderGoesAndItsFilesAreKept()
    {
        QFETCH(QByteArray, refusal);
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs"))).size(), 2);
        TestServer::Fault refuse;
        refuse.endpoint = createFolder;
        refuse.status = 500;
        refuse.body = refusal;
        m_server->addFault(refuse);
        QCOMPARE(makeFolder(m_drive->path(QStringLiteral("Docs/New"))), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/New/a.txt")), "ours"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(createFolder).size(), 5, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!entries(m_drive->path(QStringLiteral("Docs"))).contains(QStringLiteral("New")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_notices.withObjects.filter(QStringLiteral("New")).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")).values().contains("ours")
                                     || files(m_drive->unsentFolder()).values().contains("ours"),
                                 60000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 20000);
        QTest::qWait(1500);
        QCOMPARE(m_server->requests(createFolder).size(), 5);
    }

    // A file the drive read before the server went is written over or appended to offline: the open needs
    // no answer, the mount shows the save at once, and it goes up once the server answers, sent once.
    void savedOverAKnownFileOffline_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("written over") << int(O_TRUNC) << QByteArray("changed offline") << QByteArray("changed offline");
        QTest::newRow("appended to") << int(O_APPEND) << QByteArray(" and more") << QByteArray("original and more");
    }

    void savedOverAKnownFileOffline()
    {
        QFETCH(int, flags);
        QFETCH(QByteArray, written);
        QFETCH(QByteArray, expected);
        DRIVE_START(*m_drive);
        const QString file = m_drive->path(QStringLiteral("Docs/e.txt"));
        QCOMPARE(readAll(file), QByteArray("original"));
        const int gone = serverGone();
        QCOMPARE(save(file, written, flags), 0);
        QCOMPARE(readAll(file), expected);
        QVERIFY(QFileInfo(file).isWritable());
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("original"));
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QCOMPARE(readAll(file), expected);
        QCOMPARE(answered(upload), 1);
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    int serverGone() { return DriveHarness::serverGone(*m_server); }

    /// The server back after `gone` (with `kill`, the host killed first and started again): every change is
    /// sent. Checked with QTest: the caller returns on a failure.
    void allSentOnceBack(int gone, bool kill)
    {
        if (kill) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        m_server->removeFault(gone);
        if (kill)
            DRIVE_START(*m_drive);
        else
            retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
    }

    /// A path in the mount's Docs, and rename(2) and rmdir(2) there: 0 or the errno.
    QByteArray inDocs(const QString& relative) const { return QFile::encodeName(m_drive->path(QStringLiteral("Docs/") + relative)); }
    int moved(const QString& from, const QString& to) const
    {
        return ::rename(inDocs(from).constData(), inDocs(to).constData()) == 0 ? 0 : errno;
    }
    int removedFolder(const QString& relative) const { return ::rmdir(inDocs(relative).constData()) == 0 ? 0 : errno; }

    /// The server holds every folder's create unanswered until the fault goes and releaseHangs(): its id.
    int holdFolderCreates()
    {
        TestServer::Fault hang;
        hang.endpoint = createFolder;
        hang.hang = true;
        return m_server->addFault(hang);
    }

    std::pair<int, qint64> pendingChanges() const { return m_drive->pendingChanges(); }

    int answered(const QString& endpoint) const { return DriveHarness::answered(*m_server, endpoint); }

    /// When the server answered the one request to `endpoint` for `path` (and `name`); invalid unless
    /// there was exactly one.
    QDateTime answeredAt(const QString& endpoint, const QString& path, const QString& name = {}) const
    {
        QList<QDateTime> times;
        for (const auto& request : m_server->requests(endpoint))
            if (request.status == 200 && request.query.value(QStringLiteral("path")) == path
                && (name.isEmpty() || request.query.value(QStringLiteral("name")) == name))
                times.append(request.time);
        return times.size() == 1 ? times.first() : QDateTime();
    }

    void retryNow() { m_drive->signalWorkingSet(); }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
    BusNoticeRecorder m_notices;
};

QTEST_GUILESS_MAIN(tst_DriveOfflineFolders)
#include "tst_DriveOfflineFolders.moc"
