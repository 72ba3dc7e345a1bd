// What the drive holds is read without asking: a tree the drive has just written is read back (tar c,
// git status) without a request for its files, and a colleague's save shows once the attribute
// window has passed. Real mount, requests counted at the test server.
#include "DriveHarness.h"

#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace mountview;

// What a read of a file's state or contents asks the server.
const QStringList readEndpoints{QStringLiteral("/api/v1/file/GetFileInfo"), QStringLiteral("/api/v1/folder/GetDirectoryInfo"),
                                QStringLiteral("/api/v1/folder/GetChildren2"), QStringLiteral("/api/v1/folder/GetChildren4"),
                                QStringLiteral("/api/v1/file/ReadFile2")};

} // namespace

class tst_DriveKnownState : public QObject {
    Q_OBJECT

public:
    /// What the drive read of the folder from the server before.
    enum class ReadBefore { no, nothingNew, colleaguesFile };
    Q_ENUM(ReadBefore)
    /// A colleague's change in a folder the drive made.
    enum class Colleague { none, newFile, removal };
    Q_ENUM(Colleague)
    /// How a program wrote a file.
    enum class Writer { created, overwritten, appended, inPieces };
    Q_ENUM(Writer)

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        QDir().mkpath(srv() + QStringLiteral("/Docs"));
        m_server = std::make_unique<TestServer>(TestServer::Options{srv()});
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
        m_drive->setHostEnvironment(QStringLiteral("BKH_CHECK_WRITEBACK"), QStringLiteral("1"));
    }

    void cleanup()
    {
        m_drive.reset();
        m_server->stop();
        m_server.reset();
        QDir(srv()).removeRecursively();
    }

    // tar c and the first git status of a tree the drive has just written and sent: its files' state
    // is what the saves confirmed, their contents what was written.
    void treeJustWrittenIsReadWithoutAsking()
    {
        // Long enough for the saves of the tree to land and the programs to run on a busy machine.
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("30000"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        QVERIFY(QDir().mkpath(tree));
        QCOMPARE(DriveHarness::run(QStringLiteral("git"), {QStringLiteral("-C"), tree, QStringLiteral("init"), QStringLiteral("-q")}), 0);
        QMap<QString, QByteArray> written;
        for (int i = 0; i < 24; ++i) {
            const QString relative = QStringLiteral("d%1/f%2.txt").arg(i % 3).arg(i);
            written.insert(relative, "file " + QByteArray::number(i) + QByteArray(i * 37, 'x'));
            QVERIFY(DriveHarness::writeFile(tree, relative, written.value(relative)));
        }
        const QStringList git{QStringLiteral("-C"), tree, QStringLiteral("-c"), QStringLiteral("user.name=t"),
                              QStringLiteral("-c"), QStringLiteral("user.email=t@example.invalid")};
        QCOMPARE(DriveHarness::run(QStringLiteral("git"), git + QStringList{QStringLiteral("add"), QStringLiteral(".")}), 0);
        QCOMPARE(DriveHarness::run(QStringLiteral("git"), git + QStringList{QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("c")}), 0);
        // Every save on the server.
        QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/tree/d2/f23.txt")) == written.value(QStringLiteral("d2/f23.txt"))
                                        && journalEmpty(); },
                           30000));
        QTest::qWait(1500); // the kernel's own entries and attributes are gone: every look-up comes to the host

        m_server->clearRequests();
        QTemporaryDir out;
        QCOMPARE(DriveHarness::run(QStringLiteral("tar"), {QStringLiteral("cf"), out.filePath(QStringLiteral("t.tar")), QStringLiteral("-C"),
                                                           m_drive->path(QStringLiteral("Docs")), QStringLiteral("tree")}), 0);
        QVERIFY2(requestsTo(readEndpoints).isEmpty(), qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
        QCOMPARE(m_server->requests().size(), 0);
        QCOMPARE(DriveHarness::run(QStringLiteral("tar"), {QStringLiteral("xf"), out.filePath(QStringLiteral("t.tar")), QStringLiteral("-C"), out.path()}), 0);
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            QCOMPARE(readAll(out.filePath(QStringLiteral("tree/") + it.key())), it.value());

        // git status reads every file whose date the index does not match; writing the index back is a save.
        m_server->clearRequests();
        QByteArray status;
        QCOMPARE(DriveHarness::run(QStringLiteral("git"), {QStringLiteral("-C"), tree, QStringLiteral("status"), QStringLiteral("--porcelain")}, &status), 0);
        QCOMPARE(status, QByteArray());
        QVERIFY2(requestsTo(readEndpoints).isEmpty(), qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
    }

    // A colleague's save shows once the window has passed; within it a read takes what the drive knows.
    void colleagueSaveShowsAfterTheWindow()
    {
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("2000"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/shared.txt"), "first"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString file = m_drive->path(QStringLiteral("Docs/shared.txt"));
        QCOMPARE(readAll(file), QByteArray("first"));

        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/shared.txt"), "the colleague's save"));
        // A version is a date: the colleague's save lands in a later second than the first file.
        QFile saved(srv() + QStringLiteral("/Docs/shared.txt"));
        QVERIFY(saved.open(QIODevice::ReadWrite));
        QVERIFY(saved.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60), QFileDevice::FileModificationTime));
        saved.close();
        // The window, the kernel's own second, and what a busy machine adds.
        QVERIFY(eventually([&] { return readAll(file) == "the colleague's save"; }, 2000 + 1000 + 4000));
    }

    void writtenFileStaysInTheKernel_data()
    {
        QTest::addColumn<Writer>("writer");
        QTest::newRow("a new file") << Writer::created;
        QTest::newRow("a server file overwritten") << Writer::overwritten;
        QTest::newRow("a server file appended to") << Writer::appended;
        QTest::newRow("written in pieces") << Writer::inPieces;
    }

    // A file the drive wrote is still whole in the kernel's pages once its save landed: read back, it asks
    // the host for nothing (the kernel keeps only the whole pages a program wrote, and a landing save used to
    // drop them). A colleague's save afterwards still shows.
    void writtenFileStaysInTheKernel()
    {
        QFETCH(Writer, writer);
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("2000"));
        const QByteArray before = QByteArray(5000, 'b');
        if (writer == Writer::overwritten || writer == Writer::appended)
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/f.bin"), before));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString file = m_drive->path(QStringLiteral("Docs/f.bin"));
        const QByteArray path = QFile::encodeName(file);
        QByteArray written;
        for (int i = 0; written.size() < 9000; ++i)
            written += QByteArray::number(i) + ' ';
        const int flags = writer == Writer::appended ? O_WRONLY | O_APPEND : O_WRONLY | O_CREAT | O_TRUNC;
        const int fd = ::open(path.constData(), flags, 0644);
        QVERIFY(fd >= 0);
        const qsizetype piece = writer == Writer::inPieces ? 1000 : written.size();
        for (qsizetype at = 0; at < written.size(); at += piece)
            QCOMPARE(::write(fd, written.constData() + at, size_t(std::min(piece, written.size() - at))),
                     ssize_t(std::min(piece, written.size() - at)));
        QCOMPARE(::close(fd), 0);
        const QByteArray expected = writer == Writer::appended ? before + written : written;
        QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/f.bin")) == expected && journalEmpty(); }, 20000));
        QTest::qWait(500); // the landing's own notices to the kernel

        const int reader = ::open(path.constData(), O_RDONLY);
        QVERIFY(reader >= 0);
        const auto closeReader = qScopeGuard([reader] { ::close(reader); });
        const size_t length = size_t(expected.size());
        void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, reader, 0);
        QVERIFY(mapped != MAP_FAILED);
        const auto unmap = qScopeGuard([mapped, length] { ::munmap(mapped, length); });
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> resident((length + page - 1) / page);
        QCOMPARE(::mincore(mapped, length, resident.data()), 0);
        const auto held = std::count_if(resident.begin(), resident.end(), [](unsigned char in) { return in & 1; });
        QCOMPARE(qsizetype(held), qsizetype(resident.size()));
        QCOMPARE(QByteArray(static_cast<const char*>(mapped), qsizetype(length)), expected);

        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/f.bin"), "the colleague's save"));
        QFile saved(srv() + QStringLiteral("/Docs/f.bin"));
        QVERIFY(saved.open(QIODevice::ReadWrite));
        QVERIFY(saved.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60), QFileDevice::FileModificationTime));
        saved.close();
        QVERIFY(eventually([&] { return readAll(file) == "the colleague's save"; }, 2000 + 1000 + 4000));
    }

    // A program that opened the file before another rewrote it reads it meanwhile: the kernel's pages then
    // hold the older bytes where the writer left a page partial. Once the save lands, a new reader gets the
    // new bytes, not those pages.
    void readerBeforeTheWriterLeavesNoOldPages()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/f.txt"), QByteArray(5000, 'o')));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QByteArray path = QFile::encodeName(m_drive->path(QStringLiteral("Docs/f.txt")));
        const int reader = ::open(path.constData(), O_RDONLY);
        QVERIFY(reader >= 0);
        const auto closeReader = qScopeGuard([reader] { ::close(reader); });
        char buffer[4096];
        QCOMPARE(::pread(reader, buffer, sizeof buffer, 0), ssize_t(sizeof buffer));

        const int writer = ::open(path.constData(), O_WRONLY | O_TRUNC);
        QVERIFY(writer >= 0);
        QCOMPARE(::write(writer, QByteArray(100, 'n').constData(), 100), ssize_t(100));
        const ssize_t read = ::pread(reader, buffer, sizeof buffer, 0);
        QVERIFY(read >= 0);
        QCOMPARE(::close(writer), 0);
        QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/f.txt")) == QByteArray(100, 'n') && journalEmpty(); },
                           20000));
        QTest::qWait(500); // the landing's own notices to the kernel
        QCOMPARE(readAll(QFile::decodeName(path)), QByteArray(100, 'n'));
    }

    // A colleague replaces a folder (removes it, then makes one of its name) while the drive reads the
    // folder's changes (for a program, or ahead of it): what that read was for is gone, but the folder the
    // mount shows now lists at once, and is never taken for missing while a failure's retry window runs.
    void folderReplacedWhileItsChangesAreRead()
    {
        const QString pause = m_drive->pauseAt(QStringLiteral("listingChangesRead:Docs\\X"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/X/a.txt"), "a"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString folder = m_drive->path(QStringLiteral("Docs/X"));
        QCOMPARE(entries(folder), QStringList{QStringLiteral("a.txt")});
        QTest::qWait(3300);   // past the listings' lifetime
        // X's changes are read next, for the program or ahead of it.
        QVERIFY(QFile(pause).open(QIODevice::WriteOnly));
        int readError = -1;
        std::thread reading([&] { readError = listingError(folder); });
        const bool reached = eventually([&] { return QFileInfo::exists(pause + QStringLiteral(".reached")); }, 10000);
        const auto signal = [&] {
            return m_drive->call(QString::fromLatin1(platform::fileprovider::DomainControl::methodSignalEnumerator), {QStringLiteral("Docs")}).type() == QDBusMessage::ReplyMessage;
        };
        bool signalled = false;
        if (reached) {
            QVERIFY(QDir(srv() + QStringLiteral("/Docs/X")).removeRecursively());
            signalled = signal();
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/X/b.txt"), "b"));
            signalled = signal() && signalled;
        }
        QFile::remove(pause);
        reading.join();
        QVERIFY(reached);
        QVERIFY(signalled);
        QCOMPARE(entries(folder), QStringList{QStringLiteral("b.txt")});
        QCOMPARE(readAll(folder + QStringLiteral("/b.txt")), QByteArray("b"));
        // The read that was under way lists the folder that is there now.
        QCOMPARE(readError, 0);
    }

    // A colleague deletes a file the drive still knows: a program that makes a file of that name within
    // the window makes it.
    void colleaguesDeleteWithinTheWindow()
    {
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("30000"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/gone.txt"), "theirs"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/gone.txt"))), QByteArray("theirs"));
        QVERIFY(QFile::remove(srv() + QStringLiteral("/Docs/gone.txt")));
        QTest::qWait(1500);   // the kernel's own entries are gone: the look-ups come to the host
        const int fd = ::open(QFile::encodeName(m_drive->path(QStringLiteral("Docs/gone.txt"))).constData(), O_RDWR | O_CREAT, 0644);
        QVERIFY2(fd >= 0, strerror(errno));
        QCOMPARE(::write(fd, "ours", 4), ssize_t(4));
        QCOMPARE(::close(fd), 0);
        QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/gone.txt")) == "ours"; }, 20000));
    }

    void folderOpenTakesNoLargeBuffer_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("the share") << QStringLiteral("Docs");
        QTest::newRow("a folder listed from the server") << QStringLiteral("Docs/old");
        QTest::newRow("a folder the drive made") << QStringLiteral("Docs/new");
    }

    // A program walking the drive (git status, find, rm -rf) opens every folder, and the C library takes
    // a buffer of the folder's block size from its heap for each: no more than on a local disk.
    void folderOpenTakesNoLargeBuffer()
    {
        QFETCH(QString, folder);
        QVERIFY(QDir().mkpath(srv() + QStringLiteral("/Docs/old")));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/old/a.txt"), "old"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QVERIFY(QDir().mkpath(m_drive->path(QStringLiteral("Docs/new"))));
        const QByteArray path = QFile::encodeName(m_drive->path(folder));
        const struct mallinfo2 before = mallinfo2();
        DIR* const dir = ::opendir(path.constData());
        QVERIFY(dir);
        const struct mallinfo2 after = mallinfo2();
        ::closedir(dir);
        const qint64 taken = qint64(after.uordblks + after.hblkhd) - qint64(before.uordblks + before.hblkhd);
        // The C library's least buffer is 32 KiB, what a local disk's page-sized block gets.
        QVERIFY2(taken <= 64 * 1024, qPrintable(QString::number(taken)));
    }

    // Past its folder's listing's window, a look-up of a file only here, or of one whose save landed a
    // moment ago, answers without listing the folder again.
    void lookupsOfWhatTheDriveWroteDoNotList()
    {
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("2500"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString file = m_drive->path(QStringLiteral("Docs/new.txt"));
        const QByteArray path = QFile::encodeName(file);
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "mine", 4), ssize_t(4));
        QTest::qWait(3000); // the folder's listing is older than the window, the kernel's entry gone

        m_server->clearRequests();
        struct stat st {};
        QCOMPARE(::stat(path.constData(), &st), 0);
        QCOMPARE(st.st_size, off_t(4));
        QVERIFY2(requestsTo(readEndpoints).isEmpty(), qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));

        QCOMPARE(::close(fd), 0);
        QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/new.txt")) == "mine"
                                        && journalEmpty(); },
                           20000));
        QTest::qWait(1100); // the kernel's entry is gone; the save confirmed the file a moment ago
        m_server->clearRequests();
        QCOMPARE(readAll(file), QByteArray("mine"));
        QVERIFY2(requestsTo(readEndpoints).isEmpty(), qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
    }

    // A save of ours that lands while its folder's listing is read whole (a folder the drive made, read
    // again behind a program): the listing read before it does not take the file away.
    void ownSaveLandingWhileTheListingIsRead()
    {
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("2000"));
        const QString pause = m_drive->pauseAt(QStringLiteral("listingRead:Docs\\tree"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        QVERIFY(QDir().mkpath(tree));
        QVERIFY(DriveHarness::writeFile(tree, QStringLiteral("a.txt"), "mine"));
        QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/tree/a.txt")) == "mine" && journalEmpty(); }, 20000));
        QTest::qWait(2000 + 1100);   // the listing past the window, the kernel's entries gone
        QVERIFY(QFile(pause).open(QIODevice::WriteOnly));
        // Answered from the folder's own listing; the server's is read behind and held once read.
        QVERIFY(QFileInfo::exists(tree + QStringLiteral("/a.txt")));
        const bool reached = eventually([&] { return QFileInfo::exists(pause + QStringLiteral(".reached")); }, 10000);
        bool landed = false;
        if (reached) {
            landed = DriveHarness::writeFile(tree, QStringLiteral("b.txt"), "mine too")
                     && eventually([&] { return readAll(srv() + QStringLiteral("/Docs/tree/b.txt")) == "mine too" && journalEmpty(); },
                                   20000);
        }
        QFile::remove(pause);
        QVERIFY(reached);
        QVERIFY(landed);
        QTest::qWait(300);   // the read is in
        QCOMPARE(entries(tree), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
        QCOMPARE(readAll(tree + QStringLiteral("/b.txt")), QByteArray("mine too"));
    }

    // Past the window, a look-up or an open for reading in a folder the drive made, whose listing holds
    // only what the server confirmed of our own changes, answers from it while the server's listing is
    // read behind it: a program walking a tree it has just written does not wait folder by folder. A
    // colleague's file there shows once that read is in. A folder in it whose date moved on the server
    // (what we made in it) is no colleague's change. In a folder listed from the server, or where a read
    // found a colleague's change, the look-up waits for the read.
    void ownFolderAnswersWhileReadAgain_data()
    {
        QTest::addColumn<bool>("madeHere");
        QTest::addColumn<bool>("filledBelow");
        QTest::addColumn<ReadBefore>("readBefore");
        QTest::addColumn<bool>("answersAtOnce");
        QTest::addColumn<QString>("removed");   // what the program removes instead of reading a.txt
        QTest::newRow("a folder the drive made") << true << false << ReadBefore::no << true << QString();
        QTest::newRow("a folder the drive made, read again since") << true << false << ReadBefore::nothingNew << true << QString();
        QTest::newRow("a folder the drive made, a folder in it filled, read again since")
            << true << true << ReadBefore::nothingNew << true << QString();
        QTest::newRow("a folder the drive made, a colleague's file read since")
            << true << false << ReadBefore::colleaguesFile << false << QString();
        QTest::newRow("a folder listed from the server") << false << false << ReadBefore::no << false << QString();
        QTest::newRow("a folder the drive made: a file removed") << true << false << ReadBefore::no << true << QStringLiteral("a.txt");
        QTest::newRow("a folder listed from the server: a file removed") << false << false << ReadBefore::no << false << QStringLiteral("a.txt");
        QTest::newRow("a folder the drive made: an empty folder in it removed")
            << true << false << ReadBefore::no << true << QStringLiteral("empty");
    }

    void ownFolderAnswersWhileReadAgain()
    {
        QFETCH(bool, madeHere);
        QFETCH(bool, filledBelow);
        QFETCH(ReadBefore, readBefore);
        QFETCH(bool, answersAtOnce);
        QFETCH(QString, removed);
        const bool removing = !removed.isEmpty();
        const bool folderRemoved = removed == QStringLiteral("empty");
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("2000"));
        // A program that waits for the slow listing below waits for it whole.
        m_drive->setHostEnvironment(QStringLiteral("BKH_LISTING_WAIT_MS"), QStringLiteral("10000"));
        if (!madeHere)
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/tree/a.txt"), "mine"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        if (madeHere) {
            QVERIFY(QDir().mkpath(tree));
            QVERIFY(DriveHarness::writeFile(tree, QStringLiteral("a.txt"), "mine"));
            if (folderRemoved) {
                QVERIFY(QDir().mkpath(tree + QStringLiteral("/empty")));
                QVERIFY(eventually([&] { return QFileInfo(srv() + QStringLiteral("/Docs/tree/empty")).isDir(); }, 20000));
            }
            if (filledBelow) {
                QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub")));
                QVERIFY(eventually([&] { return QFileInfo(srv() + QStringLiteral("/Docs/tree/sub")).isDir(); }, 20000));
                QTest::qWait(1100);   // its date on the server moves past what its making told
                QVERIFY(DriveHarness::writeFile(tree, QStringLiteral("sub/s.txt"), "mine"));
            }
            QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/tree/a.txt")) == "mine"
                                            && (!filledBelow || readAll(srv() + QStringLiteral("/Docs/tree/sub/s.txt")) == "mine")
                                            && journalEmpty(); },
                               20000));
        } else {
            QCOMPARE(entries(tree), QStringList{QStringLiteral("a.txt")});
        }
        // The first read lists the folder whole, the next ones read its changes.
        const int reads = readBefore == ReadBefore::no ? 0 : readBefore == ReadBefore::nothingNew ? 1 : 2;
        for (int read = 1; read <= reads; ++read) {
            const bool colleagues = readBefore == ReadBefore::colleaguesFile && read == reads;
            if (colleagues)
                QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/tree/c.txt"), "colleague"));
            QTest::qWait(2000 + 1100);
            m_server->clearRequests();
            QVERIFY(QFileInfo::exists(tree + QStringLiteral("/a.txt")));
            QVERIFY(eventually([&] { return !requestsFor(QStringLiteral("\\Docs\\tree")).isEmpty(); }, 4000));
            if (colleagues)
                QVERIFY(eventually([&] { return QFileInfo::exists(tree + QStringLiteral("/c.txt")); }, 4000));
            QTest::qWait(300);   // the read is in
        }
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/tree/b.txt"), "colleague"));
        QTest::qWait(2000 + 1100);   // the listing and a.txt's confirmation past the window, the kernel's entries gone
        TestServer::Fault slow;
        slow.path = QStringLiteral("\\Docs\\tree");
        slow.delayMs = 3000;
        slow.times = 1;
        m_server->addFault(slow);
        // And the removed folder's own, which an rmdir reads to know it empty.
        slow.path = QStringLiteral("\\Docs\\tree\\empty");
        m_server->addFault(slow);
        m_server->clearRequests();

        // The look-up, then the open for reading and the read; or the look-up and the unlink (rm -rf).
        std::atomic<int> looked{-1};
        std::thread lookingUp([&] {
            if (removing) {
                const QByteArray path = QFile::encodeName(tree + QLatin1Char('/') + removed);
                looked = (folderRemoved ? ::rmdir(path.constData()) : ::unlink(path.constData())) == 0 ? 0 : errno;
                return;
            }
            char bytes[8] = {};
            const int fd = ::open(QFile::encodeName(tree + QStringLiteral("/a.txt")).constData(), O_RDONLY);
            const bool read = fd >= 0 && ::read(fd, bytes, sizeof bytes) == 4 && QByteArray(bytes) == "mine";
            looked = read ? 0 : fd < 0 ? errno : EIO;
            if (fd >= 0)
                ::close(fd);
        });
        const bool asked = eventually([&] { return !requestsFor(QStringLiteral("\\Docs\\tree")).isEmpty(); }, 4000);
        const bool answered = eventually([&] { return looked.load() >= 0; }, 1500);
        const bool colleagueShownMeanwhile = answered && QFileInfo::exists(tree + QStringLiteral("/b.txt"));
        lookingUp.join();
        QVERIFY(asked);
        QCOMPARE(answered, answersAtOnce);
        QCOMPARE(looked.load(), 0);
        QVERIFY(!colleagueShownMeanwhile);
        // The folder's listing told the state of a file whose contents are here: the open asked nothing of it.
        if (madeHere && !removing)
            QVERIFY2(requestsFor(QStringLiteral("tree\\a.txt")).isEmpty(), qPrintable(requestsFor(QStringLiteral("tree\\a.txt")).join(QLatin1Char('\n'))));
        QVERIFY(eventually([&] { return QFileInfo::exists(tree + QStringLiteral("/b.txt")); }, 4000));
        QCOMPARE(readAll(tree + QStringLiteral("/b.txt")), QByteArray("colleague"));
        if (removing) {
            QVERIFY(!QFileInfo::exists(tree + QLatin1Char('/') + removed));
            QVERIFY(eventually([&] { return !QFileInfo::exists(srv() + QStringLiteral("/Docs/tree/") + removed) && journalEmpty(); }, 20000));
            QCOMPARE(readAll(srv() + QStringLiteral("/Docs/tree/b.txt")), QByteArray("colleague"));
        }
    }

    // A program working in a tree the drive made, past the window, takes its folders as they are: their
    // listings are read once the programs on the mount pause (within another window), and only of the
    // folders it went into.
    void ownFoldersReadOnceProgramsPause()
    {
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("4000"));
        // Longer than the gaps between the look-ups below on a busy machine.
        m_drive->setHostEnvironment(QStringLiteral("BKH_PROGRAMS_PAUSE_MS"), QStringLiteral("1000"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        const QStringList folders{QStringLiteral("d0"), QStringLiteral("d1"), QStringLiteral("d2")};
        for (const QString& folder : folders)
            QVERIFY(DriveHarness::writeFile(tree, folder + QStringLiteral("/f.txt"), "mine"));
        QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/tree/d2/f.txt")) == "mine" && journalEmpty(); }, 20000));
        QTest::qWait(4000 + 1100);   // the listings and the saves' confirmations past the window, the kernel's entries gone
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/tree/d0/c.txt"), "colleague"));
        m_server->clearRequests();

        // For 1.5 s: look-ups in d0, each of a new name (the kernel keeps no answer for it), and now and
        // then a new file made there.
        QElapsedTimer working;
        working.start();
        bool readMeanwhile = false;
        QStringList saved;
        for (int i = 0; working.elapsed() < 1500; ++i) {
            QVERIFY(!QFileInfo::exists(tree + QStringLiteral("/d0/none") + QString::number(i)));
            if (i % 10 == 0) {
                const QString name = QStringLiteral("n%1.txt").arg(i);
                QVERIFY(DriveHarness::writeFile(tree, QStringLiteral("d0/") + name, "new"));
                saved.append(name);
            }
            readMeanwhile = readMeanwhile || !requestsFor(QStringLiteral("\\Docs\\tree\\d0")).isEmpty();
            QThread::msleep(10);
        }
        QVERIFY2(!readMeanwhile, qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
        QVERIFY(eventually([&] { return QDir(tree + QStringLiteral("/d0")).entryList(QDir::Files).contains(QStringLiteral("c.txt")); }, 6000));
        QCOMPARE(readAll(tree + QStringLiteral("/d0/c.txt")), QByteArray("colleague"));
        // What the program saved meanwhile stays shown, and reaches the server beside the colleague's file.
        for (const QString& name : std::as_const(saved))
            QCOMPARE(readAll(tree + QStringLiteral("/d0/") + name), QByteArray("new"));
        QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/tree/d0/") + saved.last()) == "new" && journalEmpty(); }, 20000));
        QCOMPARE(QDir(srv() + QStringLiteral("/Docs/tree/d0")).entryList(QDir::Files).size(), saved.size() + 2);
        for (const QString& folder : {QStringLiteral("d1"), QStringLiteral("d2")})
            QVERIFY2(requestsFor(QStringLiteral("\\Docs\\tree\\") + folder).isEmpty(),
                     qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
    }

    // A folder the drive made keeps the date it showed while the server's reads tell of our own changes
    // only (the server stamps its folders later, as it makes what we made in them): a program reading the
    // tree (tar c) must not see it move. A colleague's change in it shows the server's date.
    void ownFolderDateStays_data()
    {
        QTest::addColumn<Colleague>("colleague");
        QTest::newRow("our own changes only") << Colleague::none;
        QTest::newRow("a colleague's new file") << Colleague::newFile;
        QTest::newRow("a colleague's removal") << Colleague::removal;
    }

    void ownFolderDateStays()
    {
        QFETCH(Colleague, colleague);
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("2000"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        QVERIFY(QDir().mkpath(tree));
        QTest::qWait(1100);   // the server stamps the folder in a later second than its making here
        QVERIFY(DriveHarness::writeFile(tree, QStringLiteral("a.txt"), "mine"));
        QVERIFY(DriveHarness::writeFile(tree, QStringLiteral("r.txt"), "mine too"));
        QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub")));
        QTest::qWait(1100);
        QVERIFY(DriveHarness::writeFile(tree, QStringLiteral("sub/s.txt"), "below"));
        const QStringList paths{tree, tree + QStringLiteral("/sub"), tree + QStringLiteral("/a.txt"), tree + QStringLiteral("/sub/s.txt")};
        const auto shown = [&] {
            QStringList dates;
            for (const QString& path : paths) {
                struct stat st {};
                if (::stat(QFile::encodeName(path).constData(), &st) != 0)
                    return QStringList{path + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno))};
                dates.append(QStringLiteral("%1: %2.%3 %4.%5 %6").arg(path).arg(st.st_mtim.tv_sec).arg(st.st_mtim.tv_nsec)
                                 .arg(st.st_ctim.tv_sec).arg(st.st_ctim.tv_nsec).arg(S_ISDIR(st.st_mode) ? 0 : st.st_size));
            }
            return dates;
        };
        // As the program saw it after its last change, and once the server has all of it.
        const QStringList before = shown();
        QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/tree/sub/s.txt")) == "below"
                                        && readAll(srv() + QStringLiteral("/Docs/tree/r.txt")) == "mine too" && journalEmpty(); },
                           20000));
        QCOMPARE(shown(), before);
        // Every listing read again from the server past the window, those of the folders made here behind
        // the program; then the kernel's attributes gone. The colleague's change once the server's reads
        // have listed ours.
        for (int round = 0; round < 3; ++round) {
            if (round == 1 && colleague == Colleague::newFile)
                QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/tree/c.txt"), "colleague"));
            if (round == 1 && colleague == Colleague::removal)
                QVERIFY(QFile::remove(srv() + QStringLiteral("/Docs/tree/r.txt")));
            QTest::qWait(2000 + 1100);
            m_server->clearRequests();
            entries(m_drive->path(QStringLiteral("Docs")));
            entries(tree);
            entries(tree + QStringLiteral("/sub"));
            QVERIFY(eventually([&] { return !requestsFor(QStringLiteral("\\Docs\\tree\\sub")).isEmpty(); }, 4000));
            QTest::qWait(500);   // the reads are in
        }
        QTest::qWait(1100);
        const QStringList after = shown();
        if (colleague == Colleague::none) {
            QCOMPARE(after, before);
            // A change of ours in it moves its date at once, as on a local disk.
            QVERIFY(DriveHarness::writeFile(tree, QStringLiteral("late.txt"), "mine"));
            const QStringList changed = shown();
            QVERIFY2(changed.first() != before.first(), qPrintable(changed.first()));
            QCOMPARE(changed.mid(1), before.mid(1));
            return;
        }
        QCOMPARE(QFileInfo::exists(tree + QStringLiteral("/c.txt")), colleague == Colleague::newFile);
        QCOMPARE(QFileInfo::exists(tree + QStringLiteral("/r.txt")), colleague != Colleague::removal);
        // The folder shows the server's date; what is in it, as before.
        QVERIFY2(after.first() != before.first(), qPrintable(after.first()));
        QCOMPARE(after.mid(1), before.mid(1));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(tree).constData(), &st), 0);
        QCOMPARE(qint64(st.st_mtim.tv_sec), QFileInfo(srv() + QStringLiteral("/Docs/tree")).lastModified().toSecsSinceEpoch());
    }

    // A colleague removes a file of ours before any read of the folder from the server has listed it: the
    // next read past the window shows the removal; what else is in the folder stays.
    void colleagueRemovesOurUnlistedFile_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("made here") << QStringLiteral("made");
        QTest::newRow("renamed here") << QStringLiteral("renamed");
        QTest::newRow("saved here") << QStringLiteral("saved");
    }

    void colleagueRemovesOurUnlistedFile()
    {
        QFETCH(QString, how);
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("2000"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/old.txt"), "old"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/keep.txt"), "keep"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(entries(docs), (QStringList{QStringLiteral("keep.txt"), QStringLiteral("old.txt")}));
        QString ours = QStringLiteral("r.txt");
        if (how == QStringLiteral("made"))
            QVERIFY(DriveHarness::writeFile(docs, ours, "mine"));
        else if (how == QStringLiteral("renamed"))
            QVERIFY(QFile::rename(docs + QStringLiteral("/old.txt"), docs + QLatin1Char('/') + ours));
        else
            QVERIFY(DriveHarness::writeFile(docs, ours = QStringLiteral("old.txt"), "mine"));
        QVERIFY(DriveHarness::writeFile(docs, QStringLiteral("also.txt"), "also mine"));
        const QByteArray content = how == QStringLiteral("renamed") ? "old" : "mine";
        QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/") + ours) == content
                                        && QFileInfo::exists(srv() + QStringLiteral("/Docs/old.txt")) == (ours == QStringLiteral("old.txt") || how == QStringLiteral("made"))
                                        && readAll(srv() + QStringLiteral("/Docs/also.txt")) == "also mine" && journalEmpty(); },
                           20000));
        QVERIFY(QFile::remove(srv() + QStringLiteral("/Docs/") + ours));
        QStringList expected{QStringLiteral("also.txt"), QStringLiteral("keep.txt")};
        if (how == QStringLiteral("made"))
            expected.append(QStringLiteral("old.txt"));
        // Several reads past the window: the removal must show, and stay shown.
        for (int round = 0; round < 3; ++round) {
            QTest::qWait(2000 + 1100);
            entries(docs);
            QTest::qWait(500);   // a read behind the program is in
        }
        QCOMPARE(entries(docs), expected);
        QVERIFY(!QFileInfo::exists(docs + QLatin1Char('/') + ours));
        QCOMPARE(readAll(docs + QStringLiteral("/also.txt")), QByteArray("also mine"));
    }

    // Within the window the kernel keeps what the host told it: files stat'ed again past the kernel's
    // own second are not looked up again (the host counts its look-ups).
    void kernelKeepsEntriesWithinTheWindow_data()
    {
        QTest::addColumn<bool>("madeHere");
        QTest::newRow("files listed from the server") << false;
        // Past the window, answered from its own listing while that is read behind the programs.
        QTest::newRow("files in a folder the drive made") << true;
    }

    void kernelKeepsEntriesWithinTheWindow()
    {
        QFETCH(bool, madeHere);
        const int window = madeHere ? 4000 : 30000;
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QString::number(window));
        // The folder's read behind waits for the window's end: what the kernel keeps meanwhile is the question.
        m_drive->setHostEnvironment(QStringLiteral("BKH_PROGRAMS_PAUSE_MS"), QStringLiteral("60000"));
        constexpr int files = 20;
        const QString folder = madeHere ? QStringLiteral("Docs/made") : QStringLiteral("Docs");
        if (!madeHere)
            for (int i = 0; i < files; ++i)
                QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/k%1.txt").arg(i), "known"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        if (madeHere) {
            for (int i = 0; i < files; ++i)
                QVERIFY(DriveHarness::writeFile(m_drive->path(folder), QStringLiteral("k%1.txt").arg(i), "known"));
            QVERIFY(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/made/k19.txt")) == "known" && journalEmpty(); }, 20000));
            QTest::qWait(window + 1100);   // the saves' confirmations past the window, the kernel's entries gone
        }
        const auto statAll = [&] {
            for (int i = 0; i < files; ++i) {
                struct stat st {};
                if (::stat(QFile::encodeName(m_drive->path(folder + QStringLiteral("/k%1.txt").arg(i))).constData(), &st) != 0
                    || st.st_size != 5)
                    return false;
            }
            return true;
        };
        QVERIFY(statAll());
        QTest::qWait(1500);
        QVERIFY(statAll());
        m_drive->stop();
        const QRegularExpressionMatch counted =
            QRegularExpression(QStringLiteral("after (\\d+) look-ups")).match(m_drive->hostOutput());
        QVERIFY2(counted.hasMatch(), qPrintable(m_drive->hostOutput().right(2000)));
        // Each file once (and twice while it was made here), and the few folders on the way; with a
        // second's cache each file once more.
        const int once = madeHere ? 3 * files : files;
        QVERIFY2(counted.captured(1).toInt() < once + files / 2, qPrintable(counted.captured(0)));
    }

    // A program that waits for an old listing walks the tree below it next: the old listings of the
    // folders shown there are read meanwhile, and the program finds them read (no request while it waits).
    void oldListingsBelowAreReadAhead()
    {
        const QStringList folders{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        startWithOldTree(folders);
        // Cleared before the look-up below: under load its own read-ahead may list a folder before it returns.
        m_server->clearRequests();
        if (!treeIsOld())
            return;

        QCOMPARE(QDir(tree).entryList(QDir::Dirs | QDir::NoDotAndDotDot), folders);
        // Each folder below listed on the server, without the program opening it.
        const auto listedBelow = [&] {
            const QStringList asked = requestsTo(readEndpoints);
            for (const QString& folder : folders)
                if (!std::any_of(asked.cbegin(), asked.cend(), [&](const QString& request) {
                        return request.endsWith(QStringLiteral("\\Docs\\tree\\") + folder, Qt::CaseInsensitive);
                    }))
                    return false;
            return true;
        };
        QVERIFY2(eventually(listedBelow, 4000), qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
        m_server->clearRequests();
        for (const QString& folder : folders)
            QCOMPARE(QDir(tree + QLatin1Char('/') + folder).entryList(QDir::Files), QStringList{QStringLiteral("f.txt")});
        QVERIFY2(requestsTo(readEndpoints).isEmpty(), qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
    }

    // A program working on what an old folder holds (a look-up of a path into it, a listing of it) walks
    // the tree below it next: those old listings are read meanwhile. One making a new name beside them (cp -r
    // into a new folder) or opening the folder only to work from it (tar x -C, openat) reads none of them.
    void oldListingsReadAheadWhereTheProgramGoes_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("readAhead");
        QTest::newRow("a path into the old folder looked up") << QStringLiteral("into") << true;
        QTest::newRow("the share listed") << QStringLiteral("listed") << true;
        QTest::newRow("a new folder beside it") << QStringLiteral("beside") << false;
        QTest::newRow("the share opened, not listed") << QStringLiteral("opened") << false;
    }

    void oldListingsReadAheadWhereTheProgramGoes()
    {
        QFETCH(QString, how);
        QFETCH(bool, readAhead);
        const QStringList folders{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
        startWithOldTree(folders);
        // Not treeIsOld(): its look-up of the tree is a program going into it.
        if (QTest::currentTestFailed())
            return;
        m_server->clearRequests();

        const QString share = m_drive->path(QStringLiteral("Docs"));
        if (how == QStringLiteral("into")) {
            QVERIFY(QFileInfo(share + QStringLiteral("/tree/a/f.txt")).isFile());
        } else if (how == QStringLiteral("listed")) {
            QVERIFY(QDir(share).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).contains(QStringLiteral("tree")));
        } else if (how == QStringLiteral("beside")) {
            QVERIFY(QDir().mkdir(share + QStringLiteral("/new")));
            for (const QString& name : folders)
                QVERIFY(DriveHarness::writeFile(share + QStringLiteral("/new"), name + QStringLiteral(".txt"), "new"));
        } else {
            const int dir = ::open(QFile::encodeName(share).constData(), O_RDONLY | O_DIRECTORY);
            QVERIFY(dir >= 0);
            const auto closeDir = qScopeGuard([dir] { ::close(dir); });
            QCOMPARE(::mkdirat(dir, "new", 0755), 0);
            const int file = ::openat(dir, "new/a.txt", O_CREAT | O_WRONLY | O_TRUNC, 0644);
            QVERIFY(file >= 0);
            QCOMPARE(::write(file, "new", 3), ssize_t(3));
            QCOMPARE(::close(file), 0);
        }
        const auto readBelow = [&] {
            for (const QString& folder : folders)
                if (requestsFor(QStringLiteral("\\Docs\\tree\\") + folder).isEmpty())
                    return false;
            return true;
        };
        if (readAhead) {
            QVERIFY2(eventually(readBelow, 4000), qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
            return;
        }
        QTest::qWait(1500);
        QVERIFY2(requestsFor(QStringLiteral("\\Docs\\tree")).isEmpty(), qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
        for (const QString& folder : folders)
            QVERIFY2(requestsFor(QStringLiteral("\\Docs\\tree\\") + folder).isEmpty(),
                     qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
    }

    // A program asking for a listing while it is read ahead for it waits for that read: what it gets is
    // what the server holds now, not the old listing.
    void listingBeingReadAheadIsWaitedFor()
    {
        const QStringList folders{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        // Waited for longer than the slow read below takes.
        m_drive->setHostEnvironment(QStringLiteral("BKH_LISTING_WAIT_MS"), QStringLiteral("10000"));
        startWithOldTree(folders);
        if (!treeIsOld())
            return;
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/tree/a/new.txt"), "colleague"));
        TestServer::Fault slow;
        slow.path = QStringLiteral("\\Docs\\tree\\a");
        slow.delayMs = 3000;
        m_server->addFault(slow);
        // And the removed folder's own, which an rmdir reads to know it empty.
        slow.path = QStringLiteral("\\Docs\\tree\\empty");
        m_server->addFault(slow);
        m_server->clearRequests();

        QCOMPARE(QDir(tree).entryList(QDir::Dirs | QDir::NoDotAndDotDot), folders);
        QVERIFY(eventually([&] { return !requestsFor(QStringLiteral("\\Docs\\tree\\a")).isEmpty(); }, 2000));
        QCOMPARE(QDir(tree + QStringLiteral("/a")).entryList(QDir::Files), (QStringList{QStringLiteral("f.txt"), QStringLiteral("new.txt")}));
    }

    // A server that takes requests and answers none (hung, or a link gone silent): a program walking a tree
    // the mount holds waits for one old listing's refresh a bounded time, then for none while the server
    // stays silent. Once it answers, what the program changed is on the server and what the server held
    // back applies: a colleague's file added meanwhile shows (rm -rf did not see it: it stays).
    void hungServerLeavesTheTreeHeldUsable_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("rm -rf") << QStringLiteral("rm");
        QTest::newRow("ls -R") << QStringLiteral("ls");
        QTest::newRow("stat") << QStringLiteral("stat");
    }

    void hungServerLeavesTheTreeHeldUsable()
    {
        QFETCH(QString, program);
        m_drive->setHostEnvironment(QStringLiteral("BKH_LISTING_WAIT_MS"), QStringLiteral("1000"));
        // Enough folders that a bounded wait for each would outlast the limit below.
        QStringList folders;
        for (int i = 0; i < 16; ++i)
            folders.append(QStringLiteral("d%1").arg(i, 2, 10, QLatin1Char('0')));
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        startWithOldTree(folders);
        if (!treeIsOld())
            return;
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/tree/d00/colleague.txt"), "colleague"));
        holdEveryRequest();
        const auto answersAtTheEnd = qScopeGuard([this] { answerAgain(); });

        QStringList arguments;
        if (program == QStringLiteral("rm"))
            arguments = QStringList{QStringLiteral("-rf"), tree};
        else if (program == QStringLiteral("ls"))
            arguments = QStringList{QStringLiteral("-R"), tree};
        else
            for (const QString& folder : folders)
                arguments << tree + QLatin1Char('/') + folder + QStringLiteral("/f.txt");
        // Far below the request's time-out (30 s), which each old listing would wait for without the bound.
        QByteArray output;
        QCOMPARE(DriveHarness::run(program, arguments, &output, 10000), 0);
        if (program != QStringLiteral("rm"))
            QCOMPARE(output.count("f.txt"), folders.size());
        QVERIFY(m_server->requests().size() > 0);   // the server was asked, and held it

        answerAgain();
        const QString mounted = m_drive->path(QStringLiteral("Docs"));
        const QString onServer = srv() + QStringLiteral("/Docs");
        QVERIFY2(eventually([&] { return filesBelow(mounted) == filesBelow(onServer) && journalEmpty(); }, 30000),
                 qPrintable(filesBelow(mounted).join(QLatin1Char(' ')) + QStringLiteral(" on the mount, on the server: ")
                            + filesBelow(onServer).join(QLatin1Char(' '))));
        // The colleague's file was not shown when rm went through its folder: it stays, and the folders above it.
        if (program == QStringLiteral("rm"))
            QCOMPARE(filesBelow(onServer), (QStringList{QStringLiteral("tree"), QStringLiteral("tree/d00"), QStringLiteral("tree/d00/colleague.txt")}));
        QCOMPARE(readAll(tree + QStringLiteral("/d00/colleague.txt")), QByteArray("colleague"));
    }

    // A listing the server answers late (past the bound, well within the request's time-out) applies when
    // it comes: the program takes what the mount holds meanwhile, and the colleague's file shows after.
    void slowListingAppliesWhenItComes()
    {
        m_drive->setHostEnvironment(QStringLiteral("BKH_LISTING_WAIT_MS"), QStringLiteral("1500"));
        startWithOldTree({QStringLiteral("a")});
        if (!treeIsOld())
            return;
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/tree/a/colleague.txt"), "colleague"));
        TestServer::Fault slow;
        slow.path = QStringLiteral("\\Docs\\tree\\a");
        slow.delayMs = 3000;
        m_server->addFault(slow);

        const QString folder = m_drive->path(QStringLiteral("Docs/tree/a"));
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{QStringLiteral("f.txt")});
        QVERIFY(eventually([&] { return QDir(folder).entryList(QDir::Files) == QStringList{QStringLiteral("colleague.txt"), QStringLiteral("f.txt")}; },
                           15000));
        QCOMPARE(readAll(folder + QStringLiteral("/colleague.txt")), QByteArray("colleague"));
    }

    // A server that holds every request: reading files the drive holds copies of waits for the bound at
    // most, then not at all, and shows the copies; once the server answers, a colleague's save shows.
    void hungServerLeavesHeldCopiesReadable()
    {
        m_drive->setHostEnvironment(QStringLiteral("BKH_LISTING_WAIT_MS"), QStringLiteral("1000"));
        QStringList folders;
        for (int i = 0; i < 8; ++i)
            folders.append(QStringLiteral("d%1").arg(i));
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        QStringList files;
        for (const QString& folder : folders)
            files << tree + QLatin1Char('/') + folder + QStringLiteral("/f.txt");
        startWithOldTree(folders, [&] {
            for (const QString& file : files)
                QCOMPARE(readAll(file), QByteArray("x"));
        });
        if (!treeIsOld())
            return;
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/tree/d0/f.txt"), "colleague's save"));
        holdEveryRequest();
        const auto answersAtTheEnd = qScopeGuard([this] { answerAgain(); });

        // Far below the request's time-out (30 s), which the first look-up would wait for without the bound.
        QByteArray output;
        QCOMPARE(DriveHarness::run(QStringLiteral("cat"), files, &output, 10000), 0);
        QCOMPARE(output, QByteArray(folders.size(), 'x'));
        QVERIFY(!m_server->requests().isEmpty());   // the server was asked, and held it

        answerAgain();
        QVERIFY(eventually([&] { return readAll(files.constFirst()) == QByteArray("colleague's save"); }, 15000));
        for (const QString& file : files.mid(1))
            QCOMPARE(readAll(file), QByteArray("x"));
    }

    // The drive stops during a hang (the application's removal, an unmount from outside, SIGTERM) without
    // waiting for the requests the server holds; the changes made before it stay journaled and go up at
    // the next start.
    void stopDuringHangKeepsChanges_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("removal") << QStringLiteral("removal");
        QTest::newRow("fusermount -u") << QStringLiteral("fusermount");
        QTest::newRow("SIGTERM") << QStringLiteral("SIGTERM");
    }

    void stopDuringHangKeepsChanges()
    {
        QFETCH(QString, how);
        m_drive->setHostEnvironment(QStringLiteral("BKH_LISTING_WAIT_MS"), QStringLiteral("1000"));
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        startWithOldTree({QStringLiteral("a")}, [&] { QCOMPARE(readAll(tree + QStringLiteral("/a/f.txt")), QByteArray("x")); });
        if (!treeIsOld())
            return;
        holdEveryRequest();
        const auto answersAtTheEnd = qScopeGuard([this] { answerAgain(); });
        m_server->clearRequests();
        QVERIFY(QDir().mkdir(tree + QStringLiteral("/made")));
        QVERIFY(DriveHarness::writeFile(tree, QStringLiteral("made/n.txt"), "new"));
        QVERIFY(QFile::remove(tree + QStringLiteral("/a/f.txt")));
        // A program meets the hang; the changes' requests are held meanwhile.
        QVERIFY(eventually([&] { return !m_server->requests().isEmpty(); }, 10000));
        QByteArray output;
        QCOMPARE(DriveHarness::run(QStringLiteral("ls"), {tree}, &output, 10000), 0);

        QElapsedTimer stopping;
        stopping.start();
        if (how == QStringLiteral("fusermount"))
            QCOMPARE(DriveHarness::run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), m_drive->mountPoint()}), 0);
        else if (how == QStringLiteral("SIGTERM"))
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGTERM), 0);
        m_drive->stop();
        // Far below the save's wait at a stop (10 s) and a request's time-out (30 s).
        QVERIFY2(stopping.elapsed() < 8000, qPrintable(QString::number(stopping.elapsed())));
        QVERIFY(m_drive->hostOutput().contains(QStringLiteral("unmounted ")));
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/tree/made/n.txt")));

        answerAgain();
        DRIVE_START(*m_drive);
        QVERIFY2(eventually([&] { return readAll(srv() + QStringLiteral("/Docs/tree/made/n.txt")) == QByteArray("new")
                                         && !QFileInfo::exists(srv() + QStringLiteral("/Docs/tree/a/f.txt")) && journalEmpty(); },
                            30000),
                 qPrintable(filesBelow(srv() + QStringLiteral("/Docs")).join(QLatin1Char(' '))));
    }

    // Listings read ahead while our own changes in them wait for the server show those changes, not the
    // server's older state.
    void readAheadKeepsChangesNotYetSent()
    {
        const QStringList folders{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        startWithOldTree(folders, [&] {
            for (const QString& endpoint : {QStringLiteral("/api/v1/file/DeleteFile"), QStringLiteral("/api/v1/folder/CreateDirectory")}) {
                TestServer::Fault slow;
                slow.endpoint = endpoint;
                slow.delayMs = 20000;
                m_server->addFault(slow);
            }
            QVERIFY(QFile::remove(tree + QStringLiteral("/a/f.txt")));
            QVERIFY(QDir().mkdir(tree + QStringLiteral("/c/sub")));
        });
        if (!treeIsOld())
            return;
        QVERIFY(QFileInfo::exists(srv() + QStringLiteral("/Docs/tree/a/f.txt")));
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/tree/c/sub")));
        m_server->clearRequests();

        QCOMPARE(QDir(tree).entryList(QDir::Dirs | QDir::NoDotAndDotDot), folders);
        QVERIFY(eventually([&] { return !requestsFor(QStringLiteral("\\Docs\\tree\\a")).isEmpty()
                                        && !requestsFor(QStringLiteral("\\Docs\\tree\\c")).isEmpty(); }, 4000));
        QTest::qWait(300);
        QCOMPARE(QDir(tree + QStringLiteral("/a")).entryList(QDir::Files), QStringList());
        QCOMPARE(QDir(tree + QStringLiteral("/c")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{QStringLiteral("f.txt"), QStringLiteral("sub")}));
    }

    // With the server unreachable, a program listing an old folder gets what was known, and the folders
    // below it are not asked for: no request per folder while the server cannot answer.
    void noReadAheadWhileTheServerIsUnreachable()
    {
        const QStringList folders{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        startWithOldTree(folders);
        if (!treeIsOld())
            return;
        TestServer::Fault gone;
        gone.dropConnection = true;
        m_server->addFault(gone);
        m_server->clearRequests();

        QCOMPARE(QDir(tree).entryList(QDir::Dirs | QDir::NoDotAndDotDot), folders);
        QTest::qWait(1500);
        for (const QString& folder : folders)
            QVERIFY2(requestsFor(QStringLiteral("\\Docs\\tree\\") + folder).isEmpty(), qPrintable(requestsTo(readEndpoints).join(QLatin1Char('\n'))));
        for (const QString& folder : folders)
            QCOMPARE(QDir(tree + QLatin1Char('/') + folder).entryList(QDir::Files), QStringList{QStringLiteral("f.txt")});
    }

    // An unmount while listings are read ahead waits only for the reads under way: those still waiting
    // for a thread are left, not sent.
    void unmountSendsNoQueuedReads()
    {
        QStringList folders;
        for (int i = 0; i < 12; ++i)
            folders.append(QStringLiteral("d%1").arg(i, 2, 10, QLatin1Char('0')));
        startWithOldTree(folders);
        if (!treeIsOld())
            return;
        for (const QString& folder : folders) {
            TestServer::Fault slow;
            slow.path = QStringLiteral("\\Docs\\tree\\") + folder;
            slow.delayMs = 3000;
            m_server->addFault(slow);
        }
        m_server->clearRequests();
        const auto below = [&] {
            int asked = 0;
            for (const QString& folder : folders)
                asked += int(requestsFor(QStringLiteral("\\Docs\\tree\\") + folder).size());
            return asked;
        };
        QCOMPARE(QDir(m_drive->path(QStringLiteral("Docs/tree"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot), folders);
        QVERIFY(eventually([&] { return below() > 0; }, 2000));
        QTest::qWait(300);
        const int underWay = below();
        QVERIFY2(underWay < folders.size(), qPrintable(QString::number(underWay)));
        QElapsedTimer stopping;
        stopping.start();
        m_drive->stop();
        QVERIFY2(stopping.elapsed() < 10000, qPrintable(QString::number(stopping.elapsed())));
        QCOMPARE(below(), underWay);
    }

private:
    /// The server takes every request and answers none until answerAgain().
    void holdEveryRequest()
    {
        TestServer::Fault hung;
        hung.hold = true;
        m_server->addFault(hung);
    }

    void answerAgain()
    {
        m_server->clearFaults();
        m_server->releaseHangs();
    }

    /// No change waits to be sent: no record in the journal nor in its folders (the name changes' log empty).
    bool journalEmpty() const
    {
        QDirIterator records(m_drive->cacheDirectory() + QStringLiteral("/journal"), QDir::Files | QDir::Hidden,
                             QDirIterator::Subdirectories);
        while (records.hasNext())
            if (records.nextFileInfo().size() > 0)
                return false;
        return true;
    }

    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    /// A mount whose folders Docs/tree/<folder> (a file f.txt in each) were listed longer ago than the
    /// attribute window: a program walking the tree finds every listing old.
    void startWithOldTree(const QStringList& folders, const std::function<void()>& whileListed = {})
    {
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QStringLiteral("5000"));
        for (const QString& folder : folders)
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/tree/") + folder + QStringLiteral("/f.txt"), "x"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString tree = m_drive->path(QStringLiteral("Docs/tree"));
        for (const QString& folder : folders)
            QCOMPARE(QDir(tree + QLatin1Char('/') + folder).entryList(QDir::Files), QStringList{QStringLiteral("f.txt")});
        if (whileListed)
            whileListed();
        QTest::qWait(5000 + 1100);   // every listing is older than the window, the kernel's entries gone
    }

    /// startWithOldTree() neither failed nor skipped.
    bool treeIsOld() const
    {
        return !QTest::currentTestFailed() && QFileInfo::exists(m_drive->path(QStringLiteral("Docs/tree/")));
    }

    /// The files and folders below `root`, by their paths from it; none when it is not there.
    static QStringList filesBelow(const QString& root)
    {
        QStringList found;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(QDir(root).relativeFilePath(it.next()));
        found.sort();
        return found;
    }

    /// The read requests naming that server path.
    QStringList requestsFor(const QString& path) const
    {
        QStringList asked;
        for (const QString& request : requestsTo(readEndpoints))
            if (request.endsWith(path, Qt::CaseInsensitive))
                asked.append(request);
        return asked;
    }

    QStringList requestsTo(const QStringList& endpoints) const
    {
        QStringList asked;
        for (const TestServer::RecordedRequest& request : m_server->requests())
            if (endpoints.contains(request.path, Qt::CaseInsensitive))
                asked.append(request.path + QLatin1Char(' ') + request.query.value(QStringLiteral("path")));
        return asked;
    }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveKnownState)
#include "tst_DriveKnownState.moc"
