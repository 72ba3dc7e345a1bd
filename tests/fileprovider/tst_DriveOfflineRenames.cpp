// Renames and moves on a real mount against the test server apply to the mount at once and reach the
// server in the background, once, also after an outage; while they wait, the listings keep the new
// names; one the server refuses (a colleague took the name) leaves the item under its old name, told,
// with nothing the user wrote lost.
#include "DriveHarness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using mountview::entries;
using mountview::files;
using mountview::readAll;
using mountview::save;

namespace {

int renameError(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
}

/// The files below `root` as they are once `from` (a path relative to it) is renamed to `to`.
QMap<QString, QByteArray> renamedIn(const QMap<QString, QByteArray>& tree, const QString& from, const QString& to)
{
    QMap<QString, QByteArray> moved;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        QString path = it.key();
        if (path == from || path.startsWith(from + QLatin1Char('/')))
            path = to + path.mid(from.size());
        moved.insert(path, it.value());
    }
    return moved;
}

} // namespace

class tst_DriveOfflineRenames : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_notices.listen()); }

    void init()
    {
        QVERIFY(m_root.isValid());
        m_notices.names.clear();
        m_notices.withObjects.clear();
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "original"));
        for (int i = 0; i < 3; ++i)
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

    // With the server gone, a file or a folder is renamed or moved at once; the mount shows it under its
    // new path (its contents too), also past the listings' lifetime, and the server gets it once it
    // answers again, with the requests the extension makes for it (a move and a rename are two).
    void renamesOfflineReachTheServerOnce_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("requests");
        const QString file = QStringLiteral("/api/v1/file/MoveFile");
        const QString folder = QStringLiteral("/api/v1/folder/MoveDirectory");
        QTest::newRow("file renamed") << "e.txt" << "n.txt" << file << 1;
        QTest::newRow("file moved") << "e.txt" << "Tree/e.txt" << file << 1;
        QTest::newRow("file moved and renamed") << "Tree/top.txt" << "up.txt" << file << 2;
        QTest::newRow("folder renamed") << "Tree" << "Bush" << folder << 1;
    }

    void renamesOfflineReachTheServerOnce()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, endpoint);
        QFETCH(int, requests);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        // Listed and read before the server goes.
        const QMap<QString, QByteArray> before = files(docs);
        QCOMPARE(before.size(), 5);
        const QMap<QString, QByteArray> expected = renamedIn(before, from, to);
        const int gone = serverGone();
        QElapsedTimer took;
        took.start();
        QCOMPARE(renameError(docs + QLatin1Char('/') + from, docs + QLatin1Char('/') + to), 0);
        QVERIFY2(took.elapsed() < 5000, qPrintable(QStringLiteral("the rename took %1 ms").arg(took.elapsed())));
        QCOMPARE(files(docs), expected);
        QCOMPARE(pendingChanges().first, 1);
        // Past the listings' lifetime: a refresh that cannot reach the server brings nothing back.
        QTest::qWait(3500);
        QCOMPARE(files(docs), expected);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), before);
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QCOMPARE(files(docs), expected);
        QCOMPARE(answered(endpoint), requests);
    }

    // The server answers but every rename hangs: for longer than the listings' lifetime the mount lists
    // the new names in both folders, never the old ones, and lists and reads below a renamed folder; a
    // new file saved in the folder just before waits for the folder's rename. Once the renames go
    // through, each was sent once, and the new file went up under the folder's new path.
    void listingsKeepTheNewNamesWhileTheRenamesWait()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> before = files(docs);
        QCOMPARE(save(docs + QStringLiteral("/Tree/Sub/new.txt"), "new"), 0);
        before.insert(QStringLiteral("Tree/Sub/new.txt"), "new");
        TestServer::Fault hang;
        hang.endpoint = QStringLiteral("/api/v1/file/MoveFile");
        hang.hang = true;
        const int hungFiles = m_server->addFault(hang);
        hang.endpoint = QStringLiteral("/api/v1/folder/MoveDirectory");
        const int hungFolders = m_server->addFault(hang);
        QCOMPARE(renameError(docs + QStringLiteral("/e.txt"), docs + QStringLiteral("/Tree/Sub/moved.txt")), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/Tree"), docs + QStringLiteral("/Bush")), 0);
        const QMap<QString, QByteArray> expected =
            renamedIn(renamedIn(before, QStringLiteral("e.txt"), QStringLiteral("Tree/Sub/moved.txt")), QStringLiteral("Tree"),
                      QStringLiteral("Bush"));
        for (int round = 0; round < 2; ++round) {
            QCOMPARE(entries(docs), QStringList{QStringLiteral("Bush")});
            QCOMPARE(entries(docs + QStringLiteral("/Bush/Sub")),
                     (QStringList{QStringLiteral("f0.txt"), QStringLiteral("f1.txt"), QStringLiteral("f2.txt"),
                                  QStringLiteral("moved.txt"), QStringLiteral("new.txt")}));
            QCOMPARE(files(docs), expected);
            QTest::qWait(3500);
        }
        m_server->removeFault(hungFiles);
        m_server->removeFault(hungFolders);
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QCOMPARE(files(docs), expected);
        // The file's move and rename are two requests of the extension's.
        QCOMPARE(answered(QStringLiteral("/api/v1/file/MoveFile")), 2);
        QCOMPARE(answered(QStringLiteral("/api/v1/folder/MoveDirectory")), 1);
    }

    // The host is killed while the server holds a folder's rename; after the restart the renamed folder
    // and a folder below it list their entries (never empty), while the rename is held again and once it
    // has landed, and the server ends with every file once under the new name, as the mount reads it.
    void killedWhileAFolderRenameIsSent()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        const QMap<QString, QByteArray> before = files(docs);
        const int hung = holdFolderRenames();
        QCOMPARE(renameError(docs + QStringLiteral("/Tree"), docs + QStringLiteral("/Bush")), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(hung) >= 1, 10000);
        QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        DRIVE_START(*m_drive);
        const QStringList top{QStringLiteral("Sub"), QStringLiteral("top.txt")};
        const QStringList sub{QStringLiteral("f0.txt"), QStringLiteral("f1.txt"), QStringLiteral("f2.txt")};
        const QMap<QString, QByteArray> expected = renamedIn(before, QStringLiteral("Tree"), QStringLiteral("Bush"));
        QCOMPARE(entries(docs + QStringLiteral("/Bush")), top);
        QCOMPARE(entries(docs + QStringLiteral("/Bush/Sub")), sub);
        QCOMPARE(entries(docs), (QStringList{QStringLiteral("Bush"), QStringLiteral("e.txt")}));
        m_server->removeFault(hung);
        m_server->releaseHangs();
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
        QCOMPARE(entries(docs + QStringLiteral("/Bush")), top);
        QCOMPARE(entries(docs + QStringLiteral("/Bush/Sub")), sub);
        QCOMPARE(files(docs), expected);
    }

    // A colleague takes the name our rename waits for while the server is gone, and we save into what we
    // renamed (over the file, or a new file in the folder): the server refuses the rename 5 times, the
    // item stays under its old name with our save in it, the colleague's stays too, and the user is told.
    void colleagueTakesTheNameOurRenameWaitsFor_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("saved");   // below `from`, as the server keeps it
        QTest::addColumn<QString>("theirs");  // the colleague's file, at or below `to`
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("file") << "e.txt" << "n.txt" << "e.txt" << "n.txt" << "/api/v1/file/MoveFile";
        QTest::newRow("folder") << "Tree" << "Bush" << "Tree/new.txt" << "Bush/x.txt" << "/api/v1/folder/MoveDirectory";
    }

    void colleagueTakesTheNameOurRenameWaitsFor()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, saved);
        QFETCH(QString, theirs);
        QFETCH(QString, endpoint);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        const int gone = serverGone();
        QCOMPARE(renameError(docs + QLatin1Char('/') + from, docs + QLatin1Char('/') + to), 0);
        // Saved under the new name while the rename waits.
        const QString savedNow = to + saved.mid(from.size());
        QCOMPARE(save(docs + QLatin1Char('/') + savedNow, "ours, edited"), 0);
        QCOMPARE(readAll(docs + QLatin1Char('/') + savedNow), QByteArray("ours, edited"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/") + theirs, "theirs"));
        expected.insert(saved, "ours, edited");
        expected.insert(theirs, "theirs");
        m_server->removeFault(gone);
        // Signalled again and again meanwhile (as the application does): a refusal still waits out its
        // back-off, or 5 refusals would go by in a moment.
        for (int i = 0; i < 40 && m_server->requests(endpoint).size() < 5; ++i) {
            retryNow();
            QTest::qWait(50);
        }
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        const auto refused = m_server->requests(endpoint);
        QCOMPARE(refused.size(), 5);
        for (int i = 1; i < refused.size(); ++i)
            QVERIFY2(refused.at(i - 1).time.msecsTo(refused.at(i).time) >= 150,
                     qPrintable(QStringLiteral("try %1 came %2 ms after the one before").arg(i + 1).arg(refused.at(i - 1).time.msecsTo(refused.at(i).time))));
        QTRY_VERIFY_WITH_TIMEOUT(!m_notices.withObjects.filter(QStringLiteral("could not be renamed")).isEmpty(), 5000);
    }

    // While our rename waits out its back-off after a refusal (a colleague took the name), a program
    // renaming a new file onto the name it frees is not held until the next try: the new file takes the
    // name at once, and the rename still waits its turn. It goes once the name is free again, and the
    // new file after it.
    void renameOntoTheNameARefusedRenameFrees()
    {
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "3000");
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "3000");
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(files(docs).size(), 5);
        const QString move = QStringLiteral("/api/v1/file/MoveFile");
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/n.txt"), "theirs"));
        QCOMPARE(renameError(docs + QStringLiteral("/e.txt"), docs + QStringLiteral("/n.txt")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(move).size(), 1, 10000);
        QCOMPARE(save(docs + QStringLiteral("/x.txt"), "x"), 0);
        QElapsedTimer took;
        took.start();
        QCOMPARE(renameError(docs + QStringLiteral("/x.txt"), docs + QStringLiteral("/e.txt")), 0);
        QVERIFY2(m_server->requests(move).size() == 1,
                 qPrintable(QStringLiteral("the rename was tried again meanwhile; the program waited %1 ms").arg(took.elapsed())));
        QCOMPARE(readAll(docs + QStringLiteral("/e.txt")), QByteArray("x"));
        QVERIFY(::unlink(QFile::encodeName(srv() + QStringLiteral("/Docs/n.txt")).constData()) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 20000);
        QCOMPARE(m_server->requests(move).size(), 2);
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/n.txt")), QByteArray("original"));
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("x"), 20000);
        QCOMPARE(readAll(docs + QStringLiteral("/e.txt")), QByteArray("x"));
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/x.txt")));
    }

    // The server renamed a folder but its answer was lost, and the server went; the folder is then
    // removed under its new name. Once the server is back, the folder is gone from it under both names.
    void folderRemovedAfterItsRenamesAnswerWasLost()
    {
        QVERIFY(QDir().mkpath(srv() + QStringLiteral("/Docs/Empty")));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QVERIFY(QFileInfo(docs + QStringLiteral("/Empty")).isDir());
        QCOMPARE(QDir(docs + QStringLiteral("/Empty")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        TestServer::Fault lost;
        lost.endpoint = QStringLiteral("/api/v1/folder/MoveDirectory");
        lost.afterHandling = true;
        lost.dropConnection = true;
        lost.times = 1;
        const int lostId = m_server->addFault(lost);
        QCOMPARE(renameError(docs + QStringLiteral("/Empty"), docs + QStringLiteral("/Gone")), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(srv() + QStringLiteral("/Docs/Gone")).isDir(), 10000);
        const int gone = serverGone();
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(lostId) >= 1, 10000);
        QCOMPARE(::rmdir(QFile::encodeName(docs + QStringLiteral("/Gone")).constData()) == 0 ? 0 : errno, 0);
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Empty")));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Gone")), 10000);
        QVERIFY(!QFileInfo::exists(docs + QStringLiteral("/Gone")));
    }

    // With the server gone, a folder in a folder is renamed, then that folder, then the one above twice
    // with the first one renamed again in between, and the middle folder is removed as rm -r does: once
    // the server is back it has the top folder under its last name, empty, and nothing of the others.
    void folderRemovedAfterRenamesAboveAndBelowItOffline()
    {
        QVERIFY(QDir().mkpath(srv() + QStringLiteral("/Docs/A/b/x")));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        // Listed before the server goes: an rmdir offline answers from the folder's known listing.
        QCOMPARE(entries(docs + QStringLiteral("/A/b/x")), QStringList());
        const int gone = serverGone();
        QCOMPARE(renameError(docs + QStringLiteral("/A/b/x"), docs + QStringLiteral("/A/b/y")), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/A/b"), docs + QStringLiteral("/A/c")), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/A"), docs + QStringLiteral("/Z")), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/Z/c/y"), docs + QStringLiteral("/Z/c/w")), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/Z"), docs + QStringLiteral("/Q")), 0);
        QCOMPARE(::rmdir(QFile::encodeName(docs + QStringLiteral("/Q/c/w")).constData()) == 0 ? 0 : errno, 0);
        QCOMPARE(::rmdir(QFile::encodeName(docs + QStringLiteral("/Q/c")).constData()) == 0 ? 0 : errno, 0);
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(srv() + QStringLiteral("/Docs/Q")).isDir(), 10000);
        QCOMPARE(entries(srv() + QStringLiteral("/Docs/Q")), QStringList());
        for (const char* gonePath : {"/Docs/A", "/Docs/Z"})
            QVERIFY2(!QFileInfo::exists(srv() + QLatin1String(gonePath)), gonePath);
        QCOMPARE(entries(docs + QStringLiteral("/Q")), QStringList());
    }

    // With the server gone, a file is renamed, its folder renamed, and the file renamed back to its old
    // name. Once the server is back and has the file's rename (the folder's is held), the mount still
    // shows the file under its old name; in the end the server has it there too.
    void renamedBackAfterItsFolderWasRenamedOffline()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Tree/Sub/c.bin"), "c's bytes"));
        DRIVE_START(*m_drive);
        const QString tree = m_drive->path(QStringLiteral("Docs/Tree"));
        QCOMPARE(files(tree + QStringLiteral("/Sub")).size(), 4);
        const QMap<QString, QByteArray> before = files(srv() + QStringLiteral("/Docs"));
        const int gone = serverGone();
        QCOMPARE(renameError(tree + QStringLiteral("/Sub/c.bin"), tree + QStringLiteral("/Sub/d.bin")), 0);
        QCOMPARE(renameError(tree + QStringLiteral("/Sub"), tree + QStringLiteral("/Moved")), 0);
        QCOMPARE(renameError(tree + QStringLiteral("/Moved/d.bin"), tree + QStringLiteral("/Moved/c.bin")), 0);
        const int hold = holdFolderRenames();
        m_server->removeFault(gone);
        retryNow();
        // The folder's rename is sent once the file's has landed.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(hold) >= 1, 20000);
        QVERIFY(QFileInfo::exists(srv() + QStringLiteral("/Docs/Tree/Sub/d.bin")));
        QCOMPARE(entries(tree + QStringLiteral("/Moved")).join(QLatin1Char(',')), QStringLiteral("c.bin,f0.txt,f1.txt,f2.txt"));
        QCOMPARE(readAll(tree + QStringLiteral("/Moved/c.bin")), QByteArray("c's bytes"));
        landsAfterTheServerIsBack(false, hold, renamedIn(before, QStringLiteral("Tree/Sub"), QStringLiteral("Tree/Moved")));
    }

    void newFileAtANameRenamedOverAnotherOffline_data()
    {
        QTest::addColumn<bool>("folderRenamed");
        QTest::newRow("in its folder") << false;
        QTest::newRow("folder renamed after") << true;
    }

    // With the server gone, a file is renamed away, a saved file is renamed onto its name and from there
    // over a third file, and a new file is made at the name (its folder renamed after, in one row). Once
    // the server is back, the new file stays on the mount while the renames land, and a file renamed over
    // it replaces it; nothing goes aside.
    void newFileAtANameRenamedOverAnotherOffline()
    {
        QFETCH(bool, folderRenamed);
        for (int i = 0; i < 3; ++i)
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Tree/Sub/f%1.txt").arg(i), QByteArray::number(i)));
        DRIVE_START(*m_drive);
        QString sub = m_drive->path(QStringLiteral("Docs/Tree/Sub"));
        QCOMPARE(files(sub).size(), 3);
        const int gone = serverGone();
        QCOMPARE(save(sub + QStringLiteral("/f0.txt"), "zero"), 0);
        QCOMPARE(renameError(sub + QStringLiteral("/f1.txt"), sub + QStringLiteral("/g.txt")), 0);
        QCOMPARE(renameError(sub + QStringLiteral("/f0.txt"), sub + QStringLiteral("/f1.txt")), 0);
        QCOMPARE(renameError(sub + QStringLiteral("/f1.txt"), sub + QStringLiteral("/f2.txt")), 0);
        QCOMPARE(save(sub + QStringLiteral("/f1.txt"), "new"), 0);
        if (folderRenamed) {
            QCOMPARE(renameError(sub, m_drive->path(QStringLiteral("Docs/Tree/Moved"))), 0);
            sub = m_drive->path(QStringLiteral("Docs/Tree/Moved"));
        }
        // The save over the third file, which removes the server's entry the new file stands over, is held
        // once the renames have landed.
        const QString onServer = QStringLiteral("Docs/Tree/") + (folderRenamed ? QStringLiteral("Moved") : QStringLiteral("Sub"));
        TestServer::Fault held;
        held.endpoint = QStringLiteral("/api/v1/file/WriteFile*");
        held.path = onServer + QStringLiteral("/f2.txt");
        held.hold = true;
        const int hold = m_server->addFault(held);
        m_server->removeFault(gone);
        retryNow();
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(hold) >= 1, 20000);
        const QMap<QString, QByteArray> landed{{QStringLiteral("f1.txt"), "new"}, {QStringLiteral("f2.txt"), "zero"},
                                               {QStringLiteral("g.txt"), "1"}};
        QCOMPARE(files(sub), landed);
        m_server->removeFault(hold);
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QCOMPARE(files(sub), landed);
        QCOMPARE(renameError(sub + QStringLiteral("/g.txt"), sub + QStringLiteral("/f1.txt")), 0);
        const QMap<QString, QByteArray> expected{{QStringLiteral("f1.txt"), "1"}, {QStringLiteral("f2.txt"), "zero"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QLatin1Char('/') + onServer), expected, 30000);
        QCOMPARE(files(sub), expected);
        QVERIFY(!QFileInfo::exists(m_drive->unsentFolder()) || files(m_drive->unsentFolder()).isEmpty());
    }

    // With the server gone, the files of a folder are renamed over each other and onto a new name, and the
    // one left is removed: the folder is empty and goes too; once the server is back it has none of it.
    void folderEmptiedByRenamesOverEachOtherOffline()
    {
        DRIVE_START(*m_drive);
        const QString sub = m_drive->path(QStringLiteral("Docs/Tree/Sub"));
        // Read before the server goes: a file renamed over another takes its bytes along.
        QCOMPARE(files(sub).size(), 3);
        const int gone = serverGone();
        QCOMPARE(renameError(sub + QStringLiteral("/f1.txt"), sub + QStringLiteral("/f0.txt")), 0);
        QCOMPARE(renameError(sub + QStringLiteral("/f0.txt"), sub + QStringLiteral("/new.txt")), 0);
        QCOMPARE(renameError(sub + QStringLiteral("/f2.txt"), sub + QStringLiteral("/new.txt")), 0);
        QCOMPARE(entries(sub), QStringList{QStringLiteral("new.txt")});
        QCOMPARE(::unlink(QFile::encodeName(sub + QStringLiteral("/new.txt")).constData()) == 0 ? 0 : errno, 0);
        QCOMPARE(entries(sub).join(QLatin1Char(',')), QString());
        QCOMPARE(::rmdir(QFile::encodeName(sub).constData()) == 0 ? 0 : errno, 0);
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Tree/Sub")));
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path(QStringLiteral("Docs"))), files(srv() + QStringLiteral("/Docs")), 10000);
    }

    // With the server gone, one file is renamed onto a free name, another over it, and that one onto the
    // first one's old name: the mount shows one file where there were two, holding the second's bytes,
    // and nothing under the name between; the server ends the same.
    void renamedOverEachOtherAndBackOffline()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Tree/Sub/f1.txt"), "second"));
        DRIVE_START(*m_drive);
        const QString sub = m_drive->path(QStringLiteral("Docs/Tree/Sub"));
        QCOMPARE(files(sub).size(), 3);
        const int gone = serverGone();
        QCOMPARE(renameError(sub + QStringLiteral("/f0.txt"), sub + QStringLiteral("/b.txt")), 0);
        QCOMPARE(renameError(sub + QStringLiteral("/f1.txt"), sub + QStringLiteral("/b.txt")), 0);
        QCOMPARE(renameError(sub + QStringLiteral("/b.txt"), sub + QStringLiteral("/f0.txt")), 0);
        const QMap<QString, QByteArray> expected{{QStringLiteral("f0.txt"), "second"}, {QStringLiteral("f2.txt"), "leaf"}};
        QCOMPARE(entries(sub), expected.keys());
        QCOMPARE(files(sub), expected);
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs/Tree/Sub")), expected, 10000);
        QCOMPARE(files(sub), expected);
    }

    // With the server gone, a file is renamed away, a second onto its name and from there over a third,
    // and a fourth onto the name again: the fourth writes over what the second rename brings there
    // instead of waiting behind the save that was to remove it. Once the server is back, everything
    // lands, nothing kept back or set aside.
    void renamedOntoANameAWaitingRenameFillsOffline()
    {
        const QStringList names{QStringLiteral("zero"), QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")};
        for (int i = 0; i < names.size(); ++i)
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Tree/Sub/f%1.txt").arg(i), names.at(i).toUtf8()));
        DRIVE_START(*m_drive);
        const QString sub = m_drive->path(QStringLiteral("Docs/Tree/Sub"));
        QCOMPARE(files(sub).size(), 4);
        const int gone = serverGone();
        QCOMPARE(renameError(sub + QStringLiteral("/f0.txt"), sub + QStringLiteral("/d.txt")), 0);
        QCOMPARE(renameError(sub + QStringLiteral("/f1.txt"), sub + QStringLiteral("/f0.txt")), 0);
        QCOMPARE(renameError(sub + QStringLiteral("/f0.txt"), sub + QStringLiteral("/f2.txt")), 0);
        QCOMPARE(renameError(sub + QStringLiteral("/f3.txt"), sub + QStringLiteral("/f0.txt")), 0);
        const QMap<QString, QByteArray> expected{{QStringLiteral("d.txt"), "zero"},
                                                 {QStringLiteral("f0.txt"), "three"},
                                                 {QStringLiteral("f2.txt"), "one"}};
        QCOMPARE(files(sub), expected);
        QMap<QString, QByteArray> docs{{QStringLiteral("e.txt"), "original"}, {QStringLiteral("Tree/top.txt"), "top"}};
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            docs.insert(QStringLiteral("Tree/Sub/") + it.key(), it.value());
        landsAfterTheServerIsBack(false, gone, docs);
        QCOMPARE(m_notices.names.size(), 0);
    }

    // With the server gone, a folder is renamed behind a change that cannot be sent; a folder below it
    // that was never listed is then opened: the answer comes at once, not after the request time-out.
    void folderNeverListedBelowARenameOffline()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Other/Inner/y.txt"), "y"));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(entries(docs + QStringLiteral("/Other")), QStringList{QStringLiteral("Inner")});
        const int gone = serverGone();
        QVERIFY(QDir().mkdir(docs + QStringLiteral("/Other/New")));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->requests(QStringLiteral("/api/v1/folder/CreateDirectory")).size() >= 1, 10000);
        QCOMPARE(renameError(docs + QStringLiteral("/Other"), docs + QStringLiteral("/Moved")), 0);
        QElapsedTimer took;
        took.start();
        QDir(docs + QStringLiteral("/Moved/Inner")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QVERIFY2(took.elapsed() < 5000, qPrintable(QStringLiteral("the listing took %1 ms").arg(took.elapsed())));
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QVERIFY(QFileInfo(srv() + QStringLiteral("/Docs/Moved/New")).isDir());
        // Once a failed listing is old enough to be asked again.
        QTRY_COMPARE_WITH_TIMEOUT(readAll(docs + QStringLiteral("/Moved/Inner/y.txt")), QByteArray("y"), 10000);
    }

    // With the server gone, a file or a folder is removed, its folder renamed, and the name the removal
    // freed taken again by a new item, under the folder's new path or the old one (a folder made there
    // again; the new file renamed on there), with the host killed after the calls or not. Once the server is back it ends as the mount:
    // the removed item gone, the new one there, nothing in "Unsent files".
    void nameFreedBeforeItsFolderWasRenamedOffline_data()
    {
        QTest::addColumn<QString>("removed");
        QTest::addColumn<QString>("made");   // a file, or a folder (a file written in it)
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("killed");
        QTest::addColumn<QString>("renamedTo");   // where the new file goes next, if anywhere
        QTest::newRow("file, new file under the new path, killed") << "Tree/top.txt" << "Bush/top.txt" << false << true << "";
        QTest::newRow("file, new file under the old path") << "Tree/top.txt" << "Tree/top.txt" << false << false << "";
        QTest::newRow("file, new file under the old path, killed") << "Tree/top.txt" << "Tree/top.txt" << false << true << "";
        QTest::newRow("file, new file under the old path, renamed")
            << "Tree/top.txt" << "Tree/top.txt" << false << false << "Tree/moved.txt";
        QTest::newRow("folder, new folder under the old path") << "Tree/Sub" << "Tree/Sub" << true << false << "";
    }

    void nameFreedBeforeItsFolderWasRenamedOffline()
    {
        QFETCH(QString, removed);
        QFETCH(QString, made);
        QFETCH(bool, folder);
        QFETCH(bool, killed);
        QFETCH(QString, renamedTo);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        QCOMPARE(expected.size(), 5);
        expected.removeIf([&](const auto& entry) { return entry.key() == removed || entry.key().startsWith(removed + QLatin1Char('/')); });
        expected = renamedIn(expected, QStringLiteral("Tree"), QStringLiteral("Bush"));
        const QString madeFile = folder ? made + QStringLiteral("/n.txt") : made;
        expected.insert(renamedTo.isEmpty() ? madeFile : renamedTo, "new");
        const int gone = serverGone();
        const QString at = docs + QLatin1Char('/');
        if (folder) {
            for (const QString& name : entries(at + removed))
                QCOMPARE(::unlink(QFile::encodeName(at + removed + QLatin1Char('/') + name).constData()) == 0 ? 0 : errno, 0);
            QCOMPARE(::rmdir(QFile::encodeName(at + removed).constData()) == 0 ? 0 : errno, 0);
        } else {
            QCOMPARE(::unlink(QFile::encodeName(at + removed).constData()) == 0 ? 0 : errno, 0);
        }
        QCOMPARE(renameError(at + QStringLiteral("Tree"), at + QStringLiteral("Bush")), 0);
        if (made.startsWith(QStringLiteral("Tree/")))
            QVERIFY(QDir().mkdir(at + QStringLiteral("Tree")));
        if (folder)
            QVERIFY(QDir().mkdir(at + made));
        QCOMPARE(save(at + madeFile, "new"), 0);
        if (!renamedTo.isEmpty())
            QCOMPARE(renameError(at + madeFile, at + renamedTo), 0);
        QCOMPARE(files(docs), expected);
        landsAfterTheServerIsBack(killed, gone, expected);
    }

    // An item the server has is renamed onto the name a queued rename of another item frees (a file moved
    // and renamed onto a file's, a folder onto a folder's), with the server gone (the host killed
    // after the calls or not) or holding that rename: the rename returns at once, and the server ends as
    // the mount, each rename made once, the second after the first.
    void renameOntoTheNameAQueuedRenameFrees_data()
    {
        QTest::addColumn<QString>("first");   // renamed to `first` + ".old"
        QTest::addColumn<QString>("second");  // renamed onto `first`
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("mode");
        for (const char* mode : {"offline", "killed offline", "server holding it"}) {
            QTest::addRow("file, %s", mode) << "e.txt" << "Tree/top.txt" << "/api/v1/file/MoveFile" << mode;
            QTest::addRow("folder, %s", mode) << "Tree" << "Box" << "/api/v1/folder/MoveDirectory" << mode;
        }
    }

    void renameOntoTheNameAQueuedRenameFrees()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, endpoint);
        QFETCH(QString, mode);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Box/x.txt"), "box"));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        QCOMPARE(expected.size(), 6);
        const QString away = first + QStringLiteral(".old");
        expected = renamedIn(renamedIn(expected, first, away), second, first);
        int fault = -1;
        if (mode == QLatin1String("server holding it")) {
            TestServer::Fault hang;
            hang.endpoint = endpoint;
            hang.hang = true;
            fault = m_server->addFault(hang);
        } else {
            fault = serverGone();
        }
        const QString at = docs + QLatin1Char('/');
        QCOMPARE(renameError(at + first, at + away), 0);
        if (mode == QLatin1String("server holding it"))
            QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(fault) >= 1, 10000);
        QElapsedTimer took;
        took.start();
        QCOMPARE(renameError(at + second, at + first), 0);
        QVERIFY2(took.elapsed() < 2000, qPrintable(QStringLiteral("the rename took %1 ms").arg(took.elapsed())));
        QCOMPARE(files(docs), expected);
        QCOMPARE(pendingChanges().first, 2);
        landsAfterTheServerIsBack(mode == QLatin1String("killed offline"), fault, expected);
        if (QTest::currentTestFailed())
            return;
        // The first rename once, and every request of the second after it.
        const QString firstPath = QStringLiteral("Docs\\") + first;
        QList<QDateTime> freed;
        QList<QDateTime> taking;
        for (const auto& request : m_server->requests(endpoint))
            if (request.status == 200)
                (request.query.value(QStringLiteral("sourcePath")) == firstPath ? freed : taking).append(request.time);
        QCOMPARE(freed.size(), 1);
        QVERIFY(!taking.isEmpty());
        for (const QDateTime& time : taking)
            QVERIFY(time >= freed.first());
    }

    // With the server gone, a file is moved out of a folder, the folder renamed, and the moved file
    // removed: once the server is back, the file is gone from it under every name, as on the mount.
    void fileMovedOutOfARenamedFolderThenRemovedOffline()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        expected.remove(QStringLiteral("Tree/top.txt"));
        expected = renamedIn(expected, QStringLiteral("Tree"), QStringLiteral("Bush"));
        const int gone = serverGone();
        QCOMPARE(renameError(docs + QStringLiteral("/Tree/top.txt"), docs + QStringLiteral("/up.txt")), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/Tree"), docs + QStringLiteral("/Bush")), 0);
        QCOMPARE(::unlink(QFile::encodeName(docs + QStringLiteral("/up.txt")).constData()) == 0 ? 0 : errno, 0);
        QCOMPARE(files(docs), expected);
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 10000);
    }

    // With the server gone, a folder's only file is renamed over a file outside it, the folder renamed,
    // and then removed: once the server is back, the folder is gone from it under both names, and the
    // file outside holds the renamed file's bytes.
    void folderRemovedAfterItsFileWasRenamedOutOverAnotherOffline()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Box/x.txt"), "x"));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        expected.remove(QStringLiteral("Box/x.txt"));
        expected.insert(QStringLiteral("e.txt"), "x");
        const int gone = serverGone();
        QCOMPARE(renameError(docs + QStringLiteral("/Box/x.txt"), docs + QStringLiteral("/e.txt")), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/Box"), docs + QStringLiteral("/Crate")), 0);
        QCOMPARE(::rmdir(QFile::encodeName(docs + QStringLiteral("/Crate")).constData()) == 0 ? 0 : errno, 0);
        QCOMPARE(files(docs), expected);
        m_server->removeFault(gone);
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 10000);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Box")));
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Crate")));
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 10000);
    }

    // With the server gone, a file is moved and renamed into a folder made then, and removed there (itself,
    // or a file it was renamed over), also once the folder above was renamed; the folder, empty now, is
    // removed too. Once the server is back (the host killed first, or not) it has neither file nor the
    // folder, and nothing is set aside.
    void fileMovedIntoANewFolderThenRemovedOffline_data()
    {
        QTest::addColumn<bool>("overAnother");
        QTest::addColumn<bool>("folderRenamed");
        QTest::addColumn<bool>("killed");
        QTest::newRow("renamed over another") << true << false << false;
        QTest::newRow("renamed over another, killed") << true << false << true;
        QTest::newRow("removed below a folder renamed") << false << true << false;
        QTest::newRow("renamed over another below a folder renamed, killed") << true << true << true;
    }

    void fileMovedIntoANewFolderThenRemovedOffline()
    {
        QFETCH(bool, overAnother);
        QFETCH(bool, folderRenamed);
        QFETCH(bool, killed);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        expected.remove(QStringLiteral("e.txt"));
        if (overAnother)
            expected.remove(QStringLiteral("Tree/top.txt"));
        const QString folder = folderRenamed ? QStringLiteral("Bush") : QStringLiteral("Tree");
        if (folderRenamed)
            expected = renamedIn(expected, QStringLiteral("Tree"), folder);
        const int gone = serverGone();
        QVERIFY(QDir().mkdir(docs + QStringLiteral("/Tree/New")));
        QCOMPARE(renameError(docs + QStringLiteral("/e.txt"), docs + QStringLiteral("/Tree/New/n.txt")), 0);
        if (folderRenamed)
            QCOMPARE(renameError(docs + QStringLiteral("/Tree"), docs + QStringLiteral("/Bush")), 0);
        const QString base = docs + QLatin1Char('/') + folder;
        QString removed = base + QStringLiteral("/New/n.txt");
        if (overAnother) {
            QCOMPARE(renameError(removed, base + QStringLiteral("/top.txt")), 0);
            removed = base + QStringLiteral("/top.txt");
        }
        QCOMPARE(::unlink(QFile::encodeName(removed).constData()) == 0 ? 0 : errno, 0);
        QCOMPARE(::rmdir(QFile::encodeName(base + QStringLiteral("/New")).constData()) == 0 ? 0 : errno, 0);
        QCOMPARE(files(docs), expected);
        landsAfterTheServerIsBack(killed, gone, expected);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/") + folder + QStringLiteral("/New")));
        QVERIFY(m_notices.withObjects.filter(QStringLiteral("could not be renamed")).isEmpty());
    }

    // With the server gone, a file is saved and renamed onto a name a colleague takes meanwhile, and its
    // folder is renamed after it. Once the server is back it refuses the file's rename 5 times: the file
    // stays under its old name where the mount shows its folder now, our save in it, and the folder
    // renamed back with the file saved again keeps every save.
    void refusedRenameBelowAFolderRenamedAfterIt()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        const int gone = serverGone();
        QCOMPARE(save(docs + QStringLiteral("/Tree/top.txt"), "ours"), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/Tree/top.txt"), docs + QStringLiteral("/Tree/n.txt")), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/Tree"), docs + QStringLiteral("/Bush")), 0);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Tree/n.txt"), "theirs"));
        m_server->removeFault(gone);
        retryNow();
        QTRY_VERIFY_WITH_TIMEOUT(!m_notices.withObjects.filter(QStringLiteral("could not be renamed")).isEmpty(), 30000);
        expected = renamedIn(expected, QStringLiteral("Tree"), QStringLiteral("Bush"));
        expected.insert(QStringLiteral("Bush/top.txt"), "ours");
        expected.insert(QStringLiteral("Bush/n.txt"), "theirs");
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 20000);
        QCOMPARE(save(docs + QStringLiteral("/Bush/top.txt"), "ours again"), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/Bush"), docs + QStringLiteral("/Tree")), 0);
        expected = renamedIn(expected, QStringLiteral("Bush"), QStringLiteral("Tree"));
        expected.insert(QStringLiteral("Tree/top.txt"), "ours again");
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 20000);
        QCOMPARE(files(docs), expected);
        QCOMPARE(files(m_drive->unsentFolder()).size(), 0);
    }

    // With the server gone, a file or a folder is moved and moved back to the name it left, as a local
    // disk lets it: the move is taken back, and once the server is back nothing is sent for it.
    void movedBackOffline_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("file") << "e.txt" << "Tree/e.txt" << "/api/v1/file/MoveFile";
        QTest::newRow("folder") << "Tree" << "Bush" << "/api/v1/folder/MoveDirectory";
    }

    void movedBackOffline()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, endpoint);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        const QMap<QString, QByteArray> before = files(docs);
        const int gone = serverGone();
        QCOMPARE(renameError(docs + QLatin1Char('/') + from, docs + QLatin1Char('/') + to), 0);
        QCOMPARE(files(docs), renamedIn(before, from, to));
        QCOMPARE(renameError(docs + QLatin1Char('/') + to, docs + QLatin1Char('/') + from), 0);
        QCOMPARE(files(docs), before);
        QCOMPARE(pendingChanges().first, 0);
        m_server->removeFault(gone);
        retryNow();
        QTest::qWait(1500);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), before);
        QCOMPARE(files(docs), before);
        QCOMPARE(m_server->requests(endpoint).size(), 0);
    }

    // A folder renamed back and forth without pause by one program while another makes files in it, the
    // server answering: nothing the programs did not delete is deleted on the server (a name the folder
    // left is not removed there when the folder comes back to it), and the server ends as the mount.
    void folderRenamedBackAndForthWhileFilled()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        const QMap<QString, QByteArray> before = files(docs);
        QCOMPARE(before.size(), 5);
        std::thread renamer = renameBackAndForth(docs);
        // Made where the folder is at that moment, or not at all.
        QMap<QString, QByteArray> made;
        for (int i = 0; i < 100; ++i) {
            const QString name = QStringLiteral("c%1.txt").arg(i);
            const QByteArray bytes = QByteArray("made ") + QByteArray::number(i);
            for (const QString& folder : {QStringLiteral("Tree"), QStringLiteral("Bush")})
                if (save(docs + QLatin1Char('/') + folder + QLatin1Char('/') + name, bytes) == 0) {
                    made.insert(name, bytes);
                    break;
                }
        }
        renamer.join();
        QVERIFY(!made.isEmpty());
        const QString at = QFileInfo(docs + QStringLiteral("/Tree")).isDir() ? QStringLiteral("Tree") : QStringLiteral("Bush");
        QMap<QString, QByteArray> expected = renamedIn(before, QStringLiteral("Tree"), at);
        for (auto it = made.cbegin(); it != made.cend(); ++it)
            expected.insert(at + QLatin1Char('/') + it.key(), it.value());
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QCOMPARE(m_server->requests(QStringLiteral("/api/v1/folder/DeleteDirectory")).size(), 0);
        QCOMPARE(m_server->requests(QStringLiteral("/api/v1/file/DeleteFile")).size(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 20000);
        QCOMPARE(files(docs), expected);
    }

    // A program whose working folder is renamed back and forth makes files through its open folder as
    // on a local disk: every create succeeds, and the server ends with what the mount shows. With each
    // create reading the listing, and the server slow, listings read the folder while the server has it
    // at the other name, its renames there and back not all answered.
    void filesMadeThroughAFolderRenamedBackAndForth_data()
    {
        QTest::addColumn<int>("slowMs");
        QTest::newRow("server as it comes") << 0;
        QTest::newRow("listings read each time, server slow") << 20;
    }

    void filesMadeThroughAFolderRenamedBackAndForth()
    {
        QFETCH(int, slowMs);
        if (slowMs) {
            m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("0"));
            TestServer::Fault listing;
            listing.endpoint = QStringLiteral("/api/v1/folder/GetChildren*");
            listing.delayMs = slowMs;
            m_server->addFault(listing);
            TestServer::Fault renamed;
            renamed.endpoint = QStringLiteral("/api/v1/folder/MoveDirectory");
            renamed.afterHandling = true;
            renamed.delayMs = slowMs;
            m_server->addFault(renamed);
        }
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        const QMap<QString, QByteArray> before = files(docs);
        const int dir = ::open(QFile::encodeName(docs + QStringLiteral("/Tree")).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(dir >= 0);
        std::thread renamer = renameBackAndForth(docs);
        QMap<QString, QByteArray> made;
        QStringList failed;
        for (int i = 0; i < 100; ++i) {
            const QString name = QStringLiteral("c%1.txt").arg(i);
            const QByteArray bytes = QByteArray("made ") + QByteArray::number(i);
            const int fd = ::openat(dir, QFile::encodeName(name).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0) {
                failed << name + QStringLiteral(": ") + QString::fromLocal8Bit(::strerror(errno));
                continue;
            }
            const bool whole = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
            if (::close(fd) == 0 && whole)
                made.insert(name, bytes);
            else
                failed << name + QStringLiteral(": written short");
        }
        renamer.join();
        ::close(dir);
        QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("%1 of 100 failed, first: %2").arg(failed.size()).arg(failed.value(0))));
        const QString at = QFileInfo(docs + QStringLiteral("/Tree")).isDir() ? QStringLiteral("Tree") : QStringLiteral("Bush");
        QMap<QString, QByteArray> expected = renamedIn(before, QStringLiteral("Tree"), at);
        for (auto it = made.cbegin(); it != made.cend(); ++it)
            expected.insert(at + QLatin1Char('/') + it.key(), it.value());
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 20000);
        QCOMPARE(files(docs), expected);
    }

    // A file made in a folder that a rename moves while the create is under way (the host holds it
    // there) is shown, read and saved under the folder's new path, while the rename waits for the server
    // and past the listings' lifetime; nothing of it stays under the old path.
    void fileMadeWhileItsFolderIsRenamed()
    {
        const QString pause = m_drive->pauseAt(QStringLiteral("createOpened"));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        const QMap<QString, QByteArray> before = files(docs);
        const int hung = holdFolderRenames();
        QVERIFY(QFile(pause).open(QIODevice::WriteOnly));
        int made = -1;
        std::thread creator([&] {
            made = ::open(QFile::encodeName(docs + QStringLiteral("/Tree/new.txt")).constData(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        });
        const bool reached = QTest::qWaitFor([&] { return QFile::exists(pause + QStringLiteral(".reached")); }, 10000);
        const int renamed = reached ? renameError(docs + QStringLiteral("/Tree"), docs + QStringLiteral("/Bush")) : -1;
        QFile::remove(pause);
        creator.join();
        QVERIFY(reached);
        QCOMPARE(renamed, 0);
        QVERIFY(made >= 0);
        QCOMPARE(::write(made, "made", 4), ssize_t(4));
        QCOMPARE(::close(made), 0);
        QMap<QString, QByteArray> expected = renamedIn(before, QStringLiteral("Tree"), QStringLiteral("Bush"));
        expected.insert(QStringLiteral("Bush/new.txt"), "made");
        for (int round = 0; round < 2; ++round) {
            QCOMPARE(files(docs), expected);
            QTest::qWait(3500);
        }
        m_server->removeFault(hung);
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        // A folder made again at the old path holds nothing.
        QVERIFY(QDir().mkdir(docs + QStringLiteral("/Tree")));
        QCOMPARE(entries(docs + QStringLiteral("/Tree")), QStringList());
        QCOMPARE(files(docs), expected);
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    int serverGone() { return DriveHarness::serverGone(*m_server); }

    /// The server holds every folder's rename until its hangs are released; the fault's id.
    int holdFolderRenames()
    {
        TestServer::Fault hang;
        hang.endpoint = QStringLiteral("/api/v1/folder/MoveDirectory");
        hang.hang = true;
        return m_server->addFault(hang);
    }

    /// Renames Docs/Tree to Docs/Bush and back, 200 times without pause, beside the test.
    static std::thread renameBackAndForth(const QString& docs)
    {
        return std::thread([docs] {
            const QByteArray tree = QFile::encodeName(docs + QStringLiteral("/Tree"));
            const QByteArray bush = QFile::encodeName(docs + QStringLiteral("/Bush"));
            for (int i = 0; i < 200; ++i) {
                const bool atTree = ::access(tree.constData(), F_OK) == 0;
                ::rename(atTree ? tree.constData() : bush.constData(), atTree ? bush.constData() : tree.constData());
            }
        });
    }

    std::pair<int, qint64> pendingChanges() const { return m_drive->pendingChanges(); }
    // The host killed first, when `killed`; then the server back: every change lands, and the server's
    // Docs and the mount's end as `expected`, nothing set aside.
    void landsAfterTheServerIsBack(bool killed, int fault, const QMap<QString, QByteArray>& expected)
    {
        if (killed) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        m_server->removeFault(fault);
        m_server->releaseHangs();
        if (killed)
            DRIVE_START(*m_drive);
        else
            retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path(QStringLiteral("Docs"))), expected, 10000);
        QVERIFY(!QFileInfo::exists(m_drive->unsentFolder()) || files(m_drive->unsentFolder()).isEmpty());
    }

    int answered(const QString& endpoint) const { return DriveHarness::answered(*m_server, endpoint); }

    void retryNow() { m_drive->signalWorkingSet(); }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
    BusNoticeRecorder m_notices;
};

QTEST_GUILESS_MAIN(tst_DriveOfflineRenames)
#include "tst_DriveOfflineRenames.moc"
