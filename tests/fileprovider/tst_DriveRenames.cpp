// Renames, unlinks and rmdir on a real mount against the test server: nothing leaves the server that
// the program did not remove, listings below a renamed folder are never empty, an unlinked file lives
// on through its open handles, and no rename or unlink waits for an upload. After each case the host's
// write-back queue has broken none of its invariants.
#include "DriveHarness.h"

#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace control = platform::fileprovider::DomainControl;

using mountview::entries;
using mountview::files;
using mountview::readAll;
using mountview::save;

namespace {

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

int removeError(const QString& path, bool folder)
{
    const int done = folder ? ::rmdir(encoded(path).constData()) : ::unlink(encoded(path).constData());
    return done == 0 ? 0 : errno;
}

} // namespace

class tst_DriveRenames : public QObject {
    Q_OBJECT

private slots:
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
    }

    void cleanup()
    {
        const QString broken = DriveHarness::endTest(m_drive, m_server, srv());
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
    }

    // A colleague's file arrives in a folder whose listing the mount holds as empty: the rmdir is the
    // mount's at once, but the server keeps the folder and the file (its listing is read before the
    // removal is sent), and the mount shows them again.
    void rmdirKeepsWhatTheMountDidNotShow()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/A/mine.txt"), "mine"));
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/A"))), QStringList{QStringLiteral("mine.txt")});
        QCOMPARE(removeError(m_drive->path(QStringLiteral("Docs/A/mine.txt")), false), 0);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/A/colleague.txt"), "theirs"));
        QCOMPARE(removeError(m_drive->path(QStringLiteral("Docs/A")), true), 0);
        QTRY_COMPARE_WITH_TIMEOUT(entries(m_drive->path(QStringLiteral("Docs/A"))),
                                  QStringList{QStringLiteral("colleague.txt")}, 20000);
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/A/colleague.txt")), QByteArray("theirs"));
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/A/mine.txt")));
        // Emptied for real, it goes.
        QCOMPARE(removeError(m_drive->path(QStringLiteral("Docs/A/colleague.txt")), false), 0);
        QCOMPARE(removeError(m_drive->path(QStringLiteral("Docs/A")), true), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs/A")), 20000);
    }

    // A folder renamed right after its sub-folder was listed, and while that listing is being
    // refreshed: the sub-folder's listing under the new path is never empty, and an `rm -r` of it
    // removes exactly what it unlinked, folder by folder.
    void folderRenamedDuringRefreshBelow_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("refreshing");
        for (const char* version : {"6.0.0.0", "7.0.0.0"}) {
            QTest::addRow("listed, %s", version) << QString::fromLatin1(version) << false;
            QTest::addRow("refresh running, %s", version) << QString::fromLatin1(version) << true;
        }
    }

    void folderRenamedDuringRefreshBelow()
    {
        QFETCH(QString, version);
        QFETCH(bool, refreshing);
        m_server->setServerVersion(version);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        const QStringList inB{QStringLiteral("C"), QStringLiteral("f1"), QStringLiteral("f2")};
        constexpr int tries = 3;
        for (int i = 0; i < tries; ++i) {
            const QString a = QStringLiteral("Docs/A%1").arg(i);
            QVERIFY(DriveHarness::writeFile(srv(), a + QStringLiteral("/B/f1"), "one"));
            QVERIFY(DriveHarness::writeFile(srv(), a + QStringLiteral("/B/f2"), "two"));
            QVERIFY(DriveHarness::writeFile(srv(), a + QStringLiteral("/B/C/g"), "three"));
        }
        DRIVE_START(*m_drive);
        for (int i = 0; i < tries; ++i) {
            const QString a = m_drive->path(QStringLiteral("Docs/A%1").arg(i));
            const QString renamed = m_drive->path(QStringLiteral("Docs/R%1").arg(i));
            QCOMPARE(entries(a + QStringLiteral("/B")), inB);
            std::thread refresh;
            int fault = -1;
            if (refreshing) {
                // Past the listing's lifetime, a slow refresh of B is under way when the rename comes.
                QTest::qWait(3300);
                TestServer::Fault slow;
                slow.endpoint = QStringLiteral("/api/v1/folder/GetChildren*");
                slow.delayMs = 1500;
                fault = m_server->addFault(slow);
                refresh = std::thread([b = a + QStringLiteral("/B")] { entries(b); });
                QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(fault) >= 1, 5000);
            }
            QCOMPARE(::rename(encoded(a).constData(), encoded(renamed).constData()), 0);
            const QStringList seen = entries(renamed + QStringLiteral("/B"));
            if (refresh.joinable())
                refresh.join();
            if (fault >= 0)
                m_server->removeFault(fault);
            QCOMPARE(seen, inB);
            // rm -r: the files it lists are unlinked, then each folder from the bottom up.
            for (const QString& folder : {renamed + QStringLiteral("/B/C"), renamed + QStringLiteral("/B")})
                for (const QString& name : entries(folder))
                    if (QFileInfo(folder + QLatin1Char('/') + name).isFile())
                        QCOMPARE(removeError(folder + QLatin1Char('/') + name, false), 0);
            QCOMPARE(removeError(renamed + QStringLiteral("/B/C"), true), 0);
            QCOMPARE(removeError(renamed + QStringLiteral("/B"), true), 0);
            QCOMPARE(removeError(renamed, true), 0);
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs/R%1").arg(i)), 20000);
        }
        QCOMPARE(files(srv() + QStringLiteral("/Docs")).keys(), QStringList{QStringLiteral("e.txt")});
    }

    // A folder renamed away and back while the drive refreshes what is in use: the listing read under
    // the new path before the folder left it is not taken for the folder's when it comes back, and a
    // file removed meanwhile does not show again.
    void folderRenamedBackAndForthListsWhatTheServerHas()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/D1/c.bin"), "cee"));
        DRIVE_START(*m_drive);
        const auto folder = [&](const char* name) { return m_drive->path(QStringLiteral("Docs/") + QLatin1String(name)); };
        const auto renameFolder = [&](const char* from, const char* to) {
            return ::rename(encoded(folder(from)).constData(), encoded(folder(to)).constData()) == 0
                   && QTest::qWaitFor([&] { return QFileInfo::exists(srv() + QStringLiteral("/Docs/") + QLatin1String(to)); }, 20000);
        };
        const auto signalInUse = [&] {
            const QDBusMessage reply = m_drive->call(QString::fromLatin1(control::methodSignalEnumerator),
                                                     {QString::fromLatin1(control::workingSetIdentifier)});
            return reply.type() == QDBusMessage::ReplyMessage;
        };
        QCOMPARE(entries(folder("D1")), QStringList{QStringLiteral("c.bin")});
        QVERIFY(renameFolder("D1", "D2"));
        QVERIFY(signalInUse());
        QVERIFY(renameFolder("D2", "D1"));
        QCOMPARE(removeError(folder("D1") + QStringLiteral("/c.bin"), false), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs/D1/c.bin")), 20000);
        QVERIFY(renameFolder("D1", "D2"));
        // Past the listing's lifetime: listed again.
        QTest::qWait(3500);
        QVERIFY(!QFileInfo::exists(folder("D2") + QStringLiteral("/c.bin")));
        QCOMPARE(entries(folder("D2")), QStringList());
        const int fd = ::open(encoded(folder("D2") + QStringLiteral("/c.bin")).constData(), O_RDWR | O_CREAT, 0644);
        QVERIFY2(fd >= 0, std::strerror(errno));
        QCOMPARE(::write(fd, "new", 3), ssize_t(3));
        QCOMPARE(::close(fd), 0);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/D2/c.bin")), QByteArray("new"), 20000);
    }

    // A folder renamed over one just emptied (`rm A/*; mv D A`), the emptied file's removal still on its
    // way: the moved folder's file shows under the name at once, and still does once that removal has
    // landed and the rename not yet.
    void folderRenamedOverAnEmptiedOne_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("madeAgain");
        QTest::newRow("the moved folder listed before") << true << false;
        QTest::newRow("the moved folder never listed") << false << false;
        QTest::newRow("a removed name made again in the moved folder") << true << true;
    }

    void folderRenamedOverAnEmptiedOne()
    {
        QFETCH(bool, listed);
        QFETCH(bool, madeAgain);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/A/in.bin"), "old"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/A/old.bin"), "old"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/D/in.bin"), "new"));
        DRIVE_START(*m_drive);
        const QString a = m_drive->path(QStringLiteral("Docs/A"));
        const QStringList both{QStringLiteral("in.bin"), QStringLiteral("old.bin")};
        const QStringList inA = madeAgain ? both : QStringList{QStringLiteral("in.bin")};
        QCOMPARE(entries(a), both);
        if (listed)
            QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/D"))), QStringList{QStringLiteral("in.bin")});
        TestServer::Fault removal;
        removal.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
        removal.delayMs = 1500;
        const int removals = m_server->addFault(removal);
        TestServer::Fault rename;
        rename.endpoint = QStringLiteral("/api/v1/folder/MoveDirectory");
        rename.delayMs = 3000;
        const int renames = m_server->addFault(rename);
        QCOMPARE(removeError(a + QStringLiteral("/in.bin"), false), 0);
        QCOMPARE(removeError(a + QStringLiteral("/old.bin"), false), 0);
        QCOMPARE(::rename(encoded(m_drive->path(QStringLiteral("Docs/D"))).constData(), encoded(a).constData()), 0);
        if (madeAgain)
            QCOMPARE(save(a + QStringLiteral("/old.bin"), "made"), 0);
        QCOMPARE(entries(a), inA);
        QCOMPARE(readAll(a + QStringLiteral("/in.bin")), QByteArray("new"));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs/A/in.bin"))
                                     && !QFileInfo::exists(srv() + QStringLiteral("/Docs/A/old.bin")),
                                 20000);
        // The rename waits its 3 s at the server (it may have arrived).
        QVERIFY(QFileInfo::exists(srv() + QStringLiteral("/Docs/D/in.bin")));
        QCOMPARE(entries(a), inA);
        QCOMPARE(readAll(a + QStringLiteral("/in.bin")), QByteArray("new"));
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/A/in.bin")), QByteArray("new"), 20000);
        if (madeAgain)
            QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/A/old.bin")), QByteArray("made"), 20000);
        m_server->removeFault(removals);
        m_server->removeFault(renames);
        QMap<QString, QByteArray> expected{{QStringLiteral("A/in.bin"), "new"}, {QStringLiteral("e.txt"), "original"}};
        if (madeAgain)
            expected.insert(QStringLiteral("A/old.bin"), "made");
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
        QCOMPARE(entries(a), inA);
    }

    // The same, the host killed while the emptied files' removals cannot reach the server: started again,
    // the moved folder's file shows under the name, and everything lands once they can.
    void folderRenamedOverAnEmptiedOneAcrossARestart()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/A/in.bin"), "old"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/D/in.bin"), "new"));
        DRIVE_START(*m_drive);
        const QString a = m_drive->path(QStringLiteral("Docs/A"));
        const QStringList inA{QStringLiteral("in.bin")};
        QCOMPARE(entries(a), inA);
        TestServer::Fault removal;
        removal.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
        removal.dropConnection = true;
        const int removals = m_server->addFault(removal);
        QCOMPARE(removeError(a + QStringLiteral("/in.bin"), false), 0);
        QCOMPARE(::rename(encoded(m_drive->path(QStringLiteral("Docs/D"))).constData(), encoded(a).constData()), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(removals) >= 1, 20000);
        QVERIFY(m_drive->killHost());
        DRIVE_START(*m_drive);
        QCOMPARE(entries(a), inA);
        QCOMPARE(readAll(a + QStringLiteral("/in.bin")), QByteArray("new"));
        m_server->removeFault(removals);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/A/in.bin")), QByteArray("new"), 30000);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")).keys(), (QStringList{QStringLiteral("A/in.bin"), QStringLiteral("e.txt")}));
        QCOMPARE(entries(a), inA);
    }

    // A renamed folder's listing, moved with it, is refreshed on the server once it is old: what the
    // drive read there a while ago for the folders in use does not stand for the server's folder.
    void renamedFolderRefreshedFromTheServer()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/D1/b.bin"), "bee"));
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/D1"))), QStringList{QStringLiteral("b.bin")});
        QCOMPARE(::rename(encoded(m_drive->path(QStringLiteral("Docs/D1"))).constData(),
                          encoded(m_drive->path(QStringLiteral("Docs/D2"))).constData()), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(srv() + QStringLiteral("/Docs/D2/b.bin")), 20000);
        const QDBusMessage reply = m_drive->call(QString::fromLatin1(control::methodSignalEnumerator),
                                                 {QString::fromLatin1(control::workingSetIdentifier)});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        // A colleague removes the file and adds another.
        QVERIFY(QFile::remove(srv() + QStringLiteral("/Docs/D2/b.bin")));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/D2/x.bin"), "theirs"));
        QTest::qWait(3500);   // past the listing's lifetime
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/D2"))), QStringList{QStringLiteral("x.bin")});
    }

    // A folder or a file renamed while the server has not made the rename yet (it holds it, has made it
    // but not answered, or makes it while the file is read, and a new file then takes the old name): a
    // file listed below the new name and not fetched reads whole at once, from where the server has it,
    // never mixed with the new file's bytes; a date set on a closed file there is kept and reaches the
    // server after the rename, with the file's bytes.
    void readsAndDatesBelowAWaitingRename_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("rename");   // what the server does with the rename
        QTest::newRow("folder held") << true << QStringLiteral("held");
        QTest::newRow("file held") << false << QStringLiteral("held");
        QTest::newRow("folder made, answer held") << true << QStringLiteral("made");
        QTest::newRow("folder made during the read") << true << QStringLiteral("during");
        QTest::newRow("file made during the read, its name taken") << false << QStringLiteral("taken");
    }

    void readsAndDatesBelowAWaitingRename()
    {
        QFETCH(bool, folder);
        QFETCH(QString, rename);
        const bool slowRead = rename == QStringLiteral("during") || rename == QStringLiteral("taken");
        const QByteArray big = mountview::patterned(4 * 1024 * 1024);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/A/B/big.bin"), big));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/A/B/dated.txt"), "dated"));
        // Read in ranges, one at a time: a slow read spans the rename.
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}, {"downloadBuffer", 1LL},
                                           {"downloadThreads", 1LL}});
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/A/B"))), (QStringList{QStringLiteral("big.bin"), QStringLiteral("dated.txt")}));
        const QString endpoint = folder ? QStringLiteral("/api/v1/folder/MoveDirectory") : QStringLiteral("/api/v1/file/MoveFile");
        TestServer::Fault move;
        move.endpoint = endpoint;
        move.times = 1;
        move.hang = !slowRead;
        move.afterHandling = rename == QStringLiteral("made");
        move.delayMs = slowRead ? 1500 : 0;
        m_server->addFault(move);
        if (slowRead) {
            TestServer::Fault slow;
            slow.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
            slow.delayMs = 600;
            m_server->addFault(slow);
        }
        const QString from = folder ? QStringLiteral("Docs/A") : QStringLiteral("Docs/A/B/big.bin");
        const QString to = folder ? QStringLiteral("Docs/A2") : QStringLiteral("Docs/A/B/big2.bin");
        QCOMPARE(::rename(encoded(m_drive->path(from)).constData(), encoded(m_drive->path(to)).constData()), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(endpoint).isEmpty(), 10000);
        // Its save goes up as soon as the rename is made.
        const QByteArray other(big.size(), 'n');
        if (rename == QStringLiteral("taken"))
            QCOMPARE(save(m_drive->path(from), other), 0);
        const QString bigAt = folder ? QStringLiteral("Docs/A2/B/big.bin") : to;
        const QString datedAt = folder ? QStringLiteral("Docs/A2/B/dated.txt") : to;
        QElapsedTimer took;
        took.start();
        QCOMPARE(readAll(m_drive->path(bigAt)), big);
        // Not after waiting for the rename the server holds (up to the request's time-out).
        if (!slowRead)
            QVERIFY2(took.elapsed() < 10000, qPrintable(QStringLiteral("the read took %1 ms").arg(took.elapsed())));
        if (slowRead) {
            // Begun where the server had it, and read again where the rename put it.
            const auto readAt = [&](const QString& path) {
                const auto reads = m_server->requests(QStringLiteral("/api/v1/file/ReadFile2"));
                return std::any_of(reads.cbegin(), reads.cend(), [&](const TestServer::RecordedRequest& r) {
                    return QString(r.query.value(QStringLiteral("path"))).replace(QLatin1Char('\\'), QLatin1Char('/')).endsWith(path);
                });
            };
            QVERIFY(readAt(QStringLiteral("Docs/A/B/big.bin")));
            QVERIFY(readAt(bigAt));
        }
        const timespec times[2] = {{0, UTIME_OMIT}, {1577836800, 0}};
        QVERIFY2(::utimensat(AT_FDCWD, encoded(m_drive->path(datedAt)).constData(), times, 0) == 0, std::strerror(errno));
        QCOMPARE(QFileInfo(m_drive->path(datedAt)).lastModified().toSecsSinceEpoch(), qint64(1577836800));
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(m_drive->pendingChanges().first, 0, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(srv() + QLatin1Char('/') + datedAt).lastModified().toSecsSinceEpoch(),
                                  qint64(1577836800), 20000);
        QCOMPARE(readAll(srv() + QLatin1Char('/') + bigAt), big);
        QCOMPARE(readAll(srv() + QLatin1Char('/') + datedAt), folder ? QByteArray("dated") : big);
        QCOMPARE(readAll(srv() + QLatin1Char('/') + from), rename == QStringLiteral("taken") ? other : QByteArray("<missing>"));
    }

    // A file unlinked while a program holds it open (new, or a server file being rewritten) stays
    // readable and writable through that handle until its close, as on a local disk; nothing of it
    // goes to the server.
    void unlinkedFileLivesOnThroughItsHandle_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("new file") << QStringLiteral("gone.txt");
        QTest::newRow("server file") << QStringLiteral("e.txt");
    }

    void unlinkedFileLivesOnThroughItsHandle()
    {
        QFETCH(QString, name);
        DRIVE_START(*m_drive);
        const QString path = m_drive->path(QStringLiteral("Docs/") + name);
        const int fd = ::open(encoded(path).constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        QVERIFY2(fd >= 0, strerror(errno));
        QCOMPARE(::pwrite(fd, "first bytes", 11, 0), ssize_t(11));
        QCOMPARE(::unlink(encoded(path).constData()), 0);
        QVERIFY(!QFileInfo::exists(path));
        // Past the kernel's attribute cache: the size comes from the host again.
        QTest::qWait(1500);
        char buffer[64] = {};
        QCOMPARE(::pread(fd, buffer, sizeof buffer, 0), ssize_t(11));
        QCOMPARE(QByteArray(buffer, 11), QByteArray("first bytes"));
        QCOMPARE(::pwrite(fd, " and more", 9, 11), ssize_t(9));
        QTest::qWait(1500);
        struct stat st {};
        QCOMPARE(::fstat(fd, &st), 0);
        QCOMPARE(qint64(st.st_size), qint64(20));
        QCOMPARE(::pread(fd, buffer, sizeof buffer, 0), ssize_t(20));
        QCOMPARE(QByteArray(buffer, 20), QByteArray("first bytes and more"));
        QCOMPARE(::close(fd), 0);
        QTest::qWait(2500); // past the quiet period: a save would have started
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/") + name));
        QCOMPARE(uploads(name), 0);
        QCOMPARE(QDir(m_drive->cacheDirectory() + QStringLiteral("/journal")).entryList(QDir::Files), QStringList());
    }

    // A save hangs in its upload: a rename, a move, a rename over another file and an unlink of the
    // file return at once (the upload stops and the save goes again where the file is now); the
    // server ends right, and no entry, record or staged copy stays behind.
    void changesDuringAHungUpload_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("endsAs");
        for (const char* version : {"6.0.0.0", "7.0.0.0"}) {
            QTest::addRow("rename, %s", version) << QString::fromLatin1(version) << "rename" << "e2.txt";
            QTest::addRow("move, %s", version) << QString::fromLatin1(version) << "move" << "Sub/e.txt";
            QTest::addRow("rename over, %s", version) << QString::fromLatin1(version) << "over" << "Sub/other.txt";
            QTest::addRow("unlink, %s", version) << QString::fromLatin1(version) << "unlink" << "";
        }
    }

    void changesDuringAHungUpload()
    {
        QFETCH(QString, version);
        QFETCH(QString, change);
        QFETCH(QString, endsAs);
        m_server->setServerVersion(version);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Sub/other.txt"), "other"));
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/Sub"))), QStringList{QStringLiteral("other.txt")});
        TestServer::Fault hang;
        hang.endpoint = uploadEndpoint();
        hang.hang = true;
        hang.times = 1;
        const int id = m_server->addFault(hang);
        const QString from = m_drive->path(QStringLiteral("Docs/e.txt"));
        QCOMPARE(save(from, "mine"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        QElapsedTimer took;
        took.start();
        const int done = change == QStringLiteral("unlink")
                             ? ::unlink(encoded(from).constData())
                             : ::rename(encoded(from).constData(), encoded(m_drive->path(QStringLiteral("Docs/") + endsAs)).constData());
        const qint64 elapsed = took.elapsed();
        // The hung request stays unanswered: one let go now would still land at the old path.
        m_server->removeFault(id);
        QCOMPARE(done, 0);
        QVERIFY2(elapsed < 1000, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QMap<QString, QByteArray> expected{{QStringLiteral("Sub/other.txt"), "other"}};
        if (!endsAs.isEmpty())
            expected.insert(endsAs, "mine");
        // A rename is sent once the host has stopped waiting for the hung request (up to a minute): sent
        // before, it would leave that request to make a file at the old name.
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 90000);
        QTRY_COMPARE_WITH_TIMEOUT(QDir(m_drive->cacheDirectory() + QStringLiteral("/journal")).entryList(QDir::Files),
                                  QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(QDir(m_drive->cacheDirectory() + QStringLiteral("/staging")).entryList(QDir::Files),
                                  QStringList(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path(QStringLiteral("Docs"))), expected, 10000);
    }

    // A file renamed and then moved while its upload runs slowly: the save lands once, where the
    // file is; the journal is empty after, and a stop and a start put nothing in "Unsent files".
    void renamedAndMovedDuringASlowUpload()
    {
        // At 7.0.0.0 nothing of an upload is in place before its end: a stopped one leaves the file as it was.
        m_server->setServerVersion(QStringLiteral("7.0.0.0"));
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Sub/other.txt"), "other"));
        DRIVE_START(*m_drive);
        TestServer::Fault slow;
        slow.endpoint = uploadEndpoint();
        slow.delayMs = 3000;
        // The server has done the request; its answer is slow. (One it has not received yet may still
        // land at the old path after the rename: the protocol cannot take it back.)
        slow.afterHandling = true;
        slow.times = 1;
        const int id = m_server->addFault(slow);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), "mine"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        QCOMPARE(::rename(encoded(m_drive->path(QStringLiteral("Docs/e.txt"))).constData(),
                          encoded(m_drive->path(QStringLiteral("Docs/e2.txt"))).constData()), 0);
        QCOMPARE(::rename(encoded(m_drive->path(QStringLiteral("Docs/e2.txt"))).constData(),
                          encoded(m_drive->path(QStringLiteral("Docs/Sub/e2.txt"))).constData()), 0);
        const QMap<QString, QByteArray> expected{{QStringLiteral("Sub/other.txt"), "other"}, {QStringLiteral("Sub/e2.txt"), "mine"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(QDir(m_drive->cacheDirectory() + QStringLiteral("/journal")).entryList(QDir::Files),
                                  QStringList(), 10000);
        m_drive->stop();
        DRIVE_START(*m_drive);
        QTest::qWait(1000);
        QCOMPARE(QDir(m_drive->unsentFolder()).entryList(QDir::Files), QStringList());
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/Sub/e2.txt"))), QByteArray("mine"));
    }

    // A file renamed over another whose save has just landed, whose save the server refused once and
    // waits to go again, or that was written and the host killed before anything went: with no
    // colleague anywhere, the server ends with the renamed file's bytes under the target's name, its
    // old name gone and no keep-both copy beside it.
    void renameOverASavedFile_data()
    {
        QTest::addColumn<QString>("before");
        QTest::newRow("save landed") << QStringLiteral("landed");
        QTest::newRow("save queued again") << QStringLiteral("refused");
        QTest::newRow("host killed after the rename") << QStringLiteral("kill");
    }

    void renameOverASavedFile()
    {
        QFETCH(QString, before);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/s.txt"), "source"));
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "300");
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/s.txt"))), QByteArray("source"));
        int refused = -1;
        if (before == QStringLiteral("refused")) {
            TestServer::Fault refuse;
            refuse.endpoint = uploadEndpoint();
            refuse.status = 500;
            refuse.times = 1;
            refused = m_server->addFault(refuse);
        }
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), "mine"), 0);
        if (before == QStringLiteral("landed"))
            QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("mine"), 20000);
        if (refused >= 0)
            QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(refused) >= 1, 20000);
        QCOMPARE(::rename(encoded(m_drive->path(QStringLiteral("Docs/s.txt"))).constData(),
                          encoded(m_drive->path(QStringLiteral("Docs/e.txt"))).constData()), 0);
        if (before == QStringLiteral("kill")) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
            DRIVE_START(*m_drive);
        }
        const QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "source"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
        QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path(QStringLiteral("Docs"))), expected, 10000);
        QVERIFY(!QDir(m_drive->unsentFolder()).exists() || QDir(m_drive->unsentFolder()).isEmpty());
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    /// The endpoint every upload of a file at the server's version goes through once.
    QString uploadEndpoint() const
    {
        return m_server->serverVersion().startsWith(QLatin1Char('7')) ? QStringLiteral("/api/v1/file/WriteFile*")
                                                                      : QStringLiteral("/api/v1/file/SetLength");
    }

    /// Uploads started for the file of that name, at either version.
    int uploads(const QString& name) const
    {
        int count = 0;
        for (const QString& endpoint : {QStringLiteral("/api/v1/file/SetLength"), QStringLiteral("/api/v1/file/WriteFile6Start"),
                                        QStringLiteral("/api/v1/file/WriteFile5Start")})
            for (const TestServer::RecordedRequest& request : m_server->requests(endpoint))
                if (request.query.value(QStringLiteral("path")).section(QLatin1Char('\\'), -1) == name)
                    ++count;
        return count;
    }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveRenames)
#include "tst_DriveRenames.moc"
