// The drive's content cache limit, sign-out and the working set, through a real FUSE mount of
// BKHFileProvider against the test server.
#include "DriveHarness.h"

#include "platform/fileprovider/DomainControl.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QtTest>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace control = platform::fileprovider::DomainControl;

namespace {

constexpr qint64 mebibyte = 1024 * 1024;

QByteArray patterned(qint64 size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251 + seed * 13) & 0xff);
    return bytes;
}

/// The bytes of every file below `dir`.
qint64 bytesIn(const QString& dir)
{
    qint64 total = 0;
    QDirIterator files(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        total += files.fileInfo().size();
    }
    return total;
}

QByteArray readAll(const QString& file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<cannot open>");
}

/// The names in a folder of the mount, sorted.
QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class tst_DriveCache : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        QDir().mkpath(srv() + QStringLiteral("/Docs"));
        TestServer::Options options;
        options.root = srv();
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
    }

    void cleanup()
    {
        m_drive.reset(); // unmounts on every path
        m_server->stop();
        m_server.reset();
        QDir(srv()).removeRecursively();
        qunsetenv("BKH_USAGE_CLOCK_FILE");
    }

    void cacheKeepsToItsLimit()
    {
        constexpr qint64 limit = 64 * mebibyte;
        constexpr qint64 fileSize = 8 * mebibyte;
        constexpr int fileCount = 25; // 200 MiB
        for (int i = 0; i < fileCount; ++i)
            write(QStringLiteral("Docs/f%1.bin").arg(i, 2, 10, QLatin1Char('0')), patterned(fileSize, i));
        write("Docs/open.bin", patterned(fileSize, 100));
        write("Docs/big.bin", patterned(72 * mebibyte, 101));
        write("Docs/e.txt", "old");
        m_drive->writeSession({{"Docs"}}, {{"fileProviderCacheLimitMB", 64LL}});
        DRIVE_START(*m_drive);
        const QString contents = m_drive->cacheDirectory() + QStringLiteral("/contents");

        // A file open all along, and a save the server refused, waiting to be written back.
        QFile held(m_drive->path("Docs/open.bin"));
        QVERIFY(held.open(QIODevice::ReadOnly));
        QCOMPARE(held.read(16), patterned(fileSize, 100).left(16));
        TestServer::Fault refused;
        refused.endpoint = QStringLiteral("/api/v1/file/WriteFile*");
        refused.status = 500;
        const int refusal = m_server->addFault(refused);
        QFile save(m_drive->path("Docs/e.txt"));
        QVERIFY(save.open(QIODevice::WriteOnly | QIODevice::Truncate));
        save.write("pending");
        save.close();
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("old"));

        for (int i = 0; i < fileCount; ++i) {
            const QString name = QStringLiteral("Docs/f%1.bin").arg(i, 2, 10, QLatin1Char('0'));
            QVERIFY2(readAll(m_drive->path(name)) == patterned(fileSize, i), qPrintable(name));
            const qint64 cached = bytesIn(contents);
            QVERIFY2(cached <= limit + fileSize, qPrintable(QStringLiteral("%1 bytes cached after %2").arg(cached).arg(name)));
        }

        // The open file stayed: opened again, nothing is fetched. The refused save is still shown.
        m_server->clearRequests();
        QCOMPARE(readAll(m_drive->path("Docs/open.bin")), patterned(fileSize, 100));
        QCOMPARE(held.readAll(), patterned(fileSize, 100).mid(16));
        // (The refused save's retries may read its base; only the open file counts here.)
        const auto reads = m_server->requests(QStringLiteral("/api/v1/file/ReadFile2"));
        QVERIFY(std::none_of(reads.begin(), reads.end(), [](const TestServer::RecordedRequest& read) {
            return read.query.value(QStringLiteral("path")).contains(QStringLiteral("open.bin"));
        }));
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("pending"));

        // The first file read was evicted: fetched again, whole.
        QCOMPARE(readAll(m_drive->path("Docs/f00.bin")), patterned(fileSize, 0));
        QVERIFY(!m_server->requests(QStringLiteral("/api/v1/file/ReadFile2")).isEmpty());
        QVERIFY(bytesIn(contents) <= limit + fileSize);

        // A file larger than the whole limit is still read, and goes once closed.
        QFile big(m_drive->path("Docs/big.bin"));
        QVERIFY(big.open(QIODevice::ReadOnly));
        QVERIFY(big.readAll() == patterned(72 * mebibyte, 101));
        QVERIFY(bytesIn(contents) > limit);
        big.close();
        QTRY_VERIFY_WITH_TIMEOUT(bytesIn(contents) <= limit, 5000);

        // The refused save is written back once the server takes it.
        m_server->removeFault(refusal);
        const QDBusMessage reply = m_drive->call(QString::fromLatin1(control::methodSignalEnumerator),
                                                 {QString::fromLatin1(control::workingSetIdentifier)});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("pending"), 20000);
    }

    void signOutDeletesTheCacheAndKeepsUnsentChanges()
    {
        write("Docs/a.bin", patterned(mebibyte, 1));
        write("Docs/e.txt", "old");
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString cache = m_drive->cacheDirectory();
        // Someone else's files beside and inside the host's cache folder.
        QVERIFY(DriveHarness::writeFile(cache + QStringLiteral("/.."), QStringLiteral("other.txt"), "mine"));
        QVERIFY(DriveHarness::writeFile(cache, QStringLiteral("kept/x.txt"), "mine too"));

        QCOMPARE(readAll(m_drive->path("Docs/a.bin")), patterned(mebibyte, 1));
        QVERIFY(bytesIn(cache + QStringLiteral("/contents")) >= mebibyte);
        TestServer::Fault refused;
        refused.endpoint = QStringLiteral("/api/v1/file/WriteFile*");
        refused.status = 500;
        m_server->addFault(refused);
        QFile save(m_drive->path("Docs/e.txt"));
        QVERIFY(save.open(QIODevice::WriteOnly | QIODevice::Truncate));
        save.write("unsent");
        save.close();

        m_drive->stop(); // RemoveAllDomains, as at sign-out
        QVERIFY(!QFileInfo::exists(cache + QStringLiteral("/contents")));
        QVERIFY(!QFileInfo::exists(cache + QStringLiteral("/tmp")));
        QStringList staged;
        QDirIterator copies(cache + QStringLiteral("/staging"), QDir::Files, QDirIterator::Subdirectories);
        while (copies.hasNext()) {
            const QString copy = copies.next();
            // A try's bytes and the base beside a save belong to it: kept with it for the next start.
            if (!copy.contains(QStringLiteral(".try-")) && !copy.endsWith(QStringLiteral(".base")))
                staged.append(QString::fromUtf8(readAll(copy)));
        }
        QCOMPARE(staged, QStringList{QStringLiteral("unsent")});
        QCOMPARE(readAll(cache + QStringLiteral("/../other.txt")), QByteArray("mine"));
        QCOMPARE(readAll(cache + QStringLiteral("/kept/x.txt")), QByteArray("mine too"));
    }

    void workingSetListsOnlyFoldersInUse()
    {
        constexpr int folderCount = 100;
        for (int i = 0; i < folderCount; ++i)
            write(QStringLiteral("Docs/d%1/x.txt").arg(i, 3, 10, QLatin1Char('0')), QByteArray::number(i));
        QVERIFY(shiftUsageClock("0"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);

        for (int i = 0; i < folderCount; ++i)
            QCOMPARE(entries(m_drive->path(QStringLiteral("Docs/d%1").arg(i, 3, 10, QLatin1Char('0')))),
                     QStringList{"x.txt"});
        // Two stay in use: one listed by a process that keeps it open, one holding an open file.
        DIR* listing = ::opendir(QFile::encodeName(m_drive->path("Docs/d007")).constData());
        QVERIFY(listing);
        const int file = ::open(QFile::encodeName(m_drive->path("Docs/d042/x.txt")).constData(), O_RDONLY);
        QVERIFY(file >= 0);

        QCOMPARE(signalledFolders().size(), folderCount);

        // Five minutes and more later, without waiting for them. A close reaches the host on its own
        // time and is a last use at the clock it finds: each try moves the clock past the ones seen.
        int seconds = 0;
        const auto later = [&] { return shiftUsageClock(QByteArray::number(seconds += 301)); };
        QTRY_COMPARE_WITH_TIMEOUT((later(), signalledFolders()), (QSet<QString>{"d007", "d042"}), 5000);

        // A folder let go lists again as before, and is in use from then on.
        QCOMPARE(entries(m_drive->path("Docs/d013")), QStringList{"x.txt"});
        QCOMPARE(readAll(m_drive->path("Docs/d013/x.txt")), QByteArray("13"));
        QCOMPARE(signalledFolders(), (QSet<QString>{"d007", "d013", "d042"}));

        ::closedir(listing);
        ::close(file);
        QTRY_VERIFY_WITH_TIMEOUT((later(), signalledFolders().isEmpty()), 5000);
    }

    // With the server gone, a folder shown before and idle for long is not let go: it could not be
    // listed again, and a file made in it would fail until the server answers.
    void idleFolderIsKeptWhileTheServerIsGone()
    {
        write("Docs/kept/x.txt", "x");
        QVERIFY(shiftUsageClock("0"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path("Docs/kept")), QStringList{"x.txt"});
        const int gone = DriveHarness::serverGone(*m_server);
        // A folder made elsewhere meanwhile: its try finds the server gone.
        QVERIFY(QDir().mkdir(m_drive->path("Docs/made")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(QStringLiteral("/api/v1/folder/CreateDirectory")).isEmpty(), 10000);
        QTest::qWait(1000);
        QVERIFY(shiftUsageClock("301"));
        m_drive->signalWorkingSet();
        QCOMPARE(mountview::save(m_drive->path("Docs/kept/new.txt"), "new"), 0);
        QCOMPARE(entries(m_drive->path("Docs/kept")), (QStringList{"new.txt", "x.txt"}));
        m_server->removeFault(gone);
        m_drive->signalWorkingSet();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/kept/new.txt")), QByteArray("new"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(srv() + QStringLiteral("/Docs/made")).isDir(), 30000);
    }

    // A folder a program works in keeps its place in the kernel when the listing above it is let go.
    void idleListingAboveAWorkingDirectory()
    {
        write("Docs/A/x.txt", "x");
        QVERIFY(shiftUsageClock("0"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString folder = m_drive->path("Docs/A");
        QCOMPARE(entries(folder), QStringList{"x.txt"});
        char before[PATH_MAX];
        QVERIFY(::getcwd(before, sizeof before));
        QCOMPARE(::chdir(QFile::encodeName(folder).constData()), 0);
        const auto back = qScopeGuard([&] { QCOMPARE(::chdir(before), 0); });
        for (const QByteArray later : {"301", "700"}) {
            QVERIFY(shiftUsageClock(later));
            m_drive->signalWorkingSet();
            QTest::qWait(200);
        }
        char now[PATH_MAX];
        QVERIFY2(::getcwd(now, sizeof now), strerror(errno));
        QCOMPARE(QString::fromLocal8Bit(now), folder);
        QCOMPARE(readAll(QStringLiteral("x.txt")), QByteArray("x"));
    }

    // A folder made here whose make reached the server while its rename waits (refused for now) shows
    // a file the server has moved into it; once idle for long its listing, which the server cannot be
    // asked for under that name yet, is kept with that file.
    void idleMadeFolderKeepsWhatWasMovedIntoIt()
    {
        write("Docs/f.txt", "moved");
        QVERIFY(shiftUsageClock("0"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path("Docs");
        QCOMPARE(entries(docs), QStringList{"f.txt"});
        TestServer::Fault slowMake;
        slowMake.endpoint = QStringLiteral("/api/v1/folder/CreateDirectory");
        slowMake.delayMs = 4000;
        m_server->addFault(slowMake);
        TestServer::Fault refusedRename;
        refusedRename.endpoint = QStringLiteral("/api/v1/folder/MoveDirectory");
        refusedRename.status = 500;
        const int refused = m_server->addFault(refusedRename);
        QVERIFY(QDir().mkdir(docs + QStringLiteral("/D")));
        // Renamed while its make is on the way: the server gets the folder, then its rename.
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(QStringLiteral("/api/v1/folder/CreateDirectory")).isEmpty(), 10000);
        QCOMPARE(::rename(QFile::encodeName(docs + QStringLiteral("/f.txt")).constData(),
                          QFile::encodeName(docs + QStringLiteral("/D/r.txt")).constData()),
                 0);
        QCOMPARE(::rename(QFile::encodeName(docs + QStringLiteral("/D")).constData(),
                          QFile::encodeName(docs + QStringLiteral("/E")).constData()),
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/D/r.txt")), QByteArray("moved"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(refused) >= 1, 20000);
        QCOMPARE(entries(docs + QStringLiteral("/E")), QStringList{"r.txt"});
        // Twice: the listing's close may reach the host after the first step.
        for (const QByteArray later : {"301", "700"}) {
            QVERIFY(shiftUsageClock(later));
            m_drive->signalWorkingSet();
            QTest::qWait(200);
        }
        QCOMPARE(entries(docs + QStringLiteral("/E")), QStringList{"r.txt"});
        QCOMPARE(readAll(docs + QStringLiteral("/E/r.txt")), QByteArray("moved"));
        m_server->removeFault(refused);
        m_drive->signalWorkingSet();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/E/r.txt")), QByteArray("moved"), 30000);
        QCOMPARE(entries(docs + QStringLiteral("/E")), QStringList{"r.txt"});
    }

    void renamedFolderLeavesTheWorkingSet()
    {
        write("Docs/old/x.txt", "x");
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path("Docs/old")), QStringList{"x.txt"});
        QCOMPARE(signalledFolders(), QSet<QString>{"old"});
        QCOMPARE(::rename(QFile::encodeName(m_drive->path("Docs/old")).constData(),
                          QFile::encodeName(m_drive->path("Docs/new")).constData()),
                 0);
        QCOMPARE(entries(m_drive->path("Docs/new")), QStringList{"x.txt"});
        QCOMPARE(signalledFolders(), QSet<QString>{"new"});
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    /// The host started next judges folders' use by a clock `seconds` ahead, moved on by later calls.
    bool shiftUsageClock(const QByteArray& seconds)
    {
        qputenv("BKH_USAGE_CLOCK_FILE", QFile::encodeName(m_root.path() + QStringLiteral("/clock")));
        return DriveHarness::writeFile(m_root.path(), QStringLiteral("clock"), seconds);
    }
    void write(const QString& relative, const QByteArray& bytes)
    {
        QVERIFY(DriveHarness::writeFile(srv(), relative, bytes));
    }

    /// Signals the working set; the names of the folders below Docs it listed at the server.
    QSet<QString> signalledFolders()
    {
        m_server->clearRequests();
        const QDBusMessage reply = m_drive->call(QString::fromLatin1(control::methodSignalEnumerator),
                                                 {QString::fromLatin1(control::workingSetIdentifier)});
        if (reply.type() != QDBusMessage::ReplyMessage)
            return {QStringLiteral("<signal failed: ") + reply.errorMessage() + QLatin1Char('>')};
        QSet<QString> folders;
        for (const auto& request : m_server->requests()) {
            if (!request.path.startsWith(QStringLiteral("/api/v1/folder/GetChildren")))
                continue;
            // "dav\Docs\d007" or "\Docs\d007", as the server version asks.
            const QString path = request.query.value(QStringLiteral("path"));
            const qsizetype at = path.indexOf(QStringLiteral("Docs\\"));
            if (at >= 0)
                folders.insert(path.mid(at + 5));
        }
        return folders;
    }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveCache)
#include "tst_DriveCache.moc"
