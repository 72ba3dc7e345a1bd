// The drive through a real FUSE mount when the server is slow, gone or answers strangely: errors
// that mean what they say, no mount-wide stall, and POSIX names.
#include "DriveHarness.h"

#include "common/BKHRemoteFS.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace mountview;

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

int errorOf(int result)
{
    return result == 0 ? 0 : errno;
}

int statError(const QString& path)
{
    struct stat st {};
    return errorOf(::lstat(encoded(path).constData(), &st));
}

QByteArray exceptionReply(const QString& message)
{
    return QJsonDocument(QJsonObject{{"Message", "An error has occurred."}, {"ExceptionMessage", message}})
        .toJson(QJsonDocument::Compact);
}

enum class Outage { serverSaysNotFound, serverGone, serverHung, errorStatus };

/// The errno of each call through the mount, for the cached and the uncached file.
struct Outcome {
    int openCached = -1;
    int openUncached = -1;
    int statCached = -1;
    int statUncached = -1;
    int readdir = -1;
    int unlinkCached = -1;
    int unlinkUncached = -1;
    QByteArray cachedContents;
};

} // namespace

Q_DECLARE_METATYPE(Outage)

class tst_DriveOutages : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        QDir(srv()).removeRecursively();
        QDir().mkpath(srv() + QStringLiteral("/Docs"));
        m_server = std::make_unique<TestServer>(TestServer::Options{srv()});
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
    }

    void cleanup()
    {
        m_drive.reset(); // unmounts on every path
        m_server->stop();
        m_server.reset();
    }

    void outageTable_data()
    {
        QTest::addColumn<Outage>("outage");
        QTest::addColumn<int>("openCached");
        QTest::addColumn<int>("openUncached");
        QTest::addColumn<int>("stat");
        QTest::addColumn<int>("unlink");
        // Only the server's own answer makes a file "not there"; a cached file opens without it.
        QTest::newRow("server says not found") << Outage::serverSaysNotFound << ENOENT << ENOENT << ENOENT << ENOENT;
        // An unlink is the mount's at once, and the server's when it answers.
        QTest::newRow("server gone") << Outage::serverGone << 0 << EIO << 0 << 0;
        QTest::newRow("server hung") << Outage::serverHung << 0 << ETIMEDOUT << 0 << 0;
        QTest::newRow("error status") << Outage::errorStatus << 0 << EIO << 0 << 0;
    }

    void outageTable()
    {
        QFETCH(Outage, outage);
        QFETCH(int, openCached);
        QFETCH(int, openUncached);
        QFETCH(int, stat);
        QFETCH(int, unlink);
        write("Docs/cached.txt", "cached");
        write("Docs/uncached.txt", "uncached");
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path("Docs")), (QStringList{"cached.txt", "uncached.txt"}));
        QByteArray read;
        QCOMPARE(openError(m_drive->path("Docs/cached.txt"), O_RDONLY, &read), 0);
        QCOMPARE(read, QByteArray("cached"));

        switch (outage) {
        case Outage::serverSaysNotFound:
            QVERIFY(QFile::remove(srv() + QStringLiteral("/Docs/cached.txt")));
            QVERIFY(QFile::remove(srv() + QStringLiteral("/Docs/uncached.txt")));
            break;
        case Outage::serverGone:
            m_server->stop();
            break;
        case Outage::serverHung: {
            TestServer::Fault fault;
            fault.hang = true;
            m_server->addFault(fault);
            break;
        }
        case Outage::errorStatus: {
            TestServer::Fault fault;
            fault.status = 500;
            fault.body = exceptionReply(QStringLiteral("The server is not feeling well."));
            m_server->addFault(fault);
            break;
        }
        }
        // Past the listing's lifetime and the kernel's caches, so that every call asks again.
        QThread::msleep(4500);

        // A hung server: all at once, so that it costs one wait, not one per call.
        Outcome outcome;
        const auto policy = outage == Outage::serverHung ? std::launch::async : std::launch::deferred;
        auto run = [policy](auto call) { return std::async(policy, call); };
        auto openCachedCall = run([&] { return openError(m_drive->path("Docs/cached.txt"), O_RDONLY, &outcome.cachedContents); });
        auto openUncachedCall = run([&] { return openError(m_drive->path("Docs/uncached.txt"), O_RDONLY); });
        auto statCachedCall = run([&] { return statError(m_drive->path("Docs/cached.txt")); });
        auto statUncachedCall = run([&] { return statError(m_drive->path("Docs/uncached.txt")); });
        auto readdirCall = run([&] { return listingError(m_drive->path("Docs")); });
        outcome.openCached = openCachedCall.get();
        outcome.openUncached = openUncachedCall.get();
        outcome.statCached = statCachedCall.get();
        outcome.statUncached = statUncachedCall.get();
        outcome.readdir = readdirCall.get();
        // What the mount knew stays listed while the server cannot be asked.
        QCOMPARE(entries(m_drive->path("Docs")), outage == Outage::serverSaysNotFound
                                                     ? QStringList()
                                                     : (QStringList{"cached.txt", "uncached.txt"}));
        // After the opens: an unlink that went through would take the file from them.
        auto unlinkCachedCall = run([&] { return errorOf(::unlink(encoded(m_drive->path("Docs/cached.txt")).constData())); });
        auto unlinkUncachedCall = run([&] { return errorOf(::unlink(encoded(m_drive->path("Docs/uncached.txt")).constData())); });
        outcome.unlinkCached = unlinkCachedCall.get();
        outcome.unlinkUncached = unlinkUncachedCall.get();

        QCOMPARE(outcome.openCached, openCached);
        if (openCached == 0)
            QCOMPARE(outcome.cachedContents, QByteArray("cached"));
        QCOMPARE(outcome.openUncached, openUncached);
        QCOMPARE(outcome.statCached, stat);
        QCOMPARE(outcome.statUncached, stat);
        QCOMPARE(outcome.readdir, 0);
        QCOMPARE(outcome.unlinkCached, unlink);
        QCOMPARE(outcome.unlinkUncached, unlink);
        QCOMPARE(entries(m_drive->path("Docs")), QStringList());
        if (outage == Outage::serverGone || outage == Outage::serverHung)
            return;
        // Once the server answers again, the unlinks reach it.
        m_server->clearFaults();
        if (outage == Outage::errorStatus)
            QVERIFY(eventually([&] { return !QFileInfo::exists(srv() + QStringLiteral("/Docs/uncached.txt")); }, 30000));
    }

    void refusedDeleteIsNotMissing()
    {
        write("Docs/kept.txt", "kept");
        m_drive->writeSession({{"Docs"}});
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "200");
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "800");
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path("Docs")), QStringList{"kept.txt"});
        TestServer::Fault fault;
        fault.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
        fault.status = 200;
        fault.body = "false";
        m_server->addFault(fault);
        // The unlink is the mount's at once; refused by the server 5 times, the file is shown again.
        QCOMPARE(errorOf(::unlink(encoded(m_drive->path("Docs/kept.txt")).constData())), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(QStringLiteral("/api/v1/file/DeleteFile")).size(), 5, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(entries(m_drive->path("Docs")), QStringList{"kept.txt"}, 10000);
        QVERIFY(QFile::exists(srv() + QStringLiteral("/Docs/kept.txt")));
    }

    void hungReadsDoNotStallTheMount()
    {
        const QByteArray big(256 * 1024, 'b');
        for (int i = 0; i < 10; ++i)
            write(QStringLiteral("Docs/Big/%1.bin").arg(i), big);
        write("Docs/Other/small.txt", "small");
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path("Docs/Big")).size(), 10);
        TestServer::Fault fault;
        fault.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
        fault.hang = true;
        for (int i = 0; i < 10; ++i) {
            fault.path = QStringLiteral("\\Docs\\Big\\%1.bin").arg(i);
            m_server->addFault(fault);
        }
        std::vector<std::unique_ptr<QProcess>> readers;
        auto stopReaders = qScopeGuard([&] {
            m_server->releaseHangs();
            for (const auto& reader : readers) {
                ::kill(pid_t(reader->processId()), SIGKILL);
                reader->waitForFinished(20000);
            }
        });
        for (int i = 0; i < 10; ++i) {
            readers.push_back(std::make_unique<QProcess>());
            readers.back()->start(QStringLiteral("cat"), {m_drive->path(QStringLiteral("Docs/Big/%1.bin").arg(i))});
        }
        // At least as many as one manager's connections (six) hang at the server.
        QVERIFY(eventually([&] { return m_server->requests(QStringLiteral("/api/v1/file/ReadFile2")).size() >= 6; }, 30000));

        // A generous bound: it guards against waiting behind the hung reads (a minute), not speed.
        QElapsedTimer took;
        took.start();
        QCOMPARE(entries(m_drive->path("Docs/Other")), QStringList{"small.txt"});
        QByteArray read;
        QCOMPARE(openError(m_drive->path("Docs/Other/small.txt"), O_RDONLY, &read), 0);
        QCOMPARE(read, QByteArray("small"));
        QVERIFY2(took.elapsed() < 10000, qPrintable(QStringLiteral("took %1 ms").arg(took.elapsed())));
    }

    void namesOverTheLimits()
    {
        write("Docs/Tree/sub/leaf.txt", "leaf");
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path("Docs");
        QCOMPARE(entries(docs), QStringList{"Tree"});
        m_server->clearRequests();

        // 255 bytes is a name; 256 is too long for every call that names it.
        const QString longest(255, QLatin1Char('n'));
        const QString tooLong(256, QLatin1Char('n'));
        QCOMPARE(statError(docs + QLatin1Char('/') + longest), ENOENT);
        const QString tooLongPath = docs + QLatin1Char('/') + tooLong;
        const QByteArray target = encoded(tooLongPath);
        const QByteArray existing = encoded(docs + QStringLiteral("/Tree"));
        const QList<std::pair<const char*, std::function<int()>>> calls{
            {"stat", [&] { return statError(tooLongPath); }},
            {"open O_CREAT", [&] { return openError(tooLongPath, O_CREAT | O_WRONLY); }},
            {"mkdir", [&] { return errorOf(::mkdir(target.constData(), 0755)); }},
            {"unlink", [&] { return errorOf(::unlink(target.constData())); }},
            {"rmdir", [&] { return errorOf(::rmdir(target.constData())); }},
            {"truncate", [&] { return errorOf(::truncate(target.constData(), 0)); }},
            {"chmod", [&] { return errorOf(::chmod(target.constData(), 0600)); }},
            {"chown", [&] { return errorOf(::chown(target.constData(), getuid(), getgid())); }},
            {"rename to", [&] { return errorOf(::rename(existing.constData(), target.constData())); }},
            {"rename from", [&] { return errorOf(::rename(target.constData(), existing.constData())); }},
            {"link", [&] { return errorOf(::link(existing.constData(), target.constData())); }},
            {"symlink", [&] { return errorOf(::symlink("Tree", target.constData())); }},
            {"mkfifo", [&] { return errorOf(::mkfifo(target.constData(), 0644)); }},
            {"mknod", [&] { return errorOf(::mknod(target.constData(), S_IFREG | 0644, 0)); }},
        };
        for (const auto& [name, call] : calls)
            QVERIFY2(call() == ENAMETOOLONG, name);

        // An identifier ("Docs\" and the name) of 230 characters is writable; 231 would be read-only,
        // so such an item is never made, and the server hears nothing of it.
        const QString fits = docs + QLatin1Char('/') + QString(225, QLatin1Char('f'));
        QCOMPARE(openError(fits, O_CREAT | O_WRONLY), 0);
        struct stat st {};
        QCOMPARE(::stat(encoded(fits).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0755));
        const int createsBefore = m_server->requests(QStringLiteral("/api/v1/file/CreateFile2")).size();
        QCOMPARE(openError(docs + QLatin1Char('/') + QString(226, QLatin1Char('f')), O_CREAT | O_WRONLY), ENAMETOOLONG);
        // The same for a file made here and not yet sent (still open, so not written back), renamed to a
        // name one longer; and for one on the server.
        const QString unsent = docs + QLatin1Char('/') + QString(225, QLatin1Char('g'));
        const int held = ::open(encoded(unsent).constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(held >= 0);
        QCOMPARE(errorOf(::rename(encoded(unsent).constData(),
                                  encoded(docs + QLatin1Char('/') + QString(226, QLatin1Char('g'))).constData())),
                 ENAMETOOLONG);
        QCOMPARE(::close(held), 0);
        QCOMPARE(errorOf(::rename(encoded(fits).constData(),
                                  encoded(docs + QLatin1Char('/') + QString(226, QLatin1Char('f'))).constData())),
                 ENAMETOOLONG);
        QCOMPARE(errorOf(::mkdir(encoded(docs + QLatin1Char('/') + QString(226, QLatin1Char('d'))).constData(), 0755)),
                 ENAMETOOLONG);
        // mkdir -p d…(127)/e…(127): the second level would be read-only.
        const QString deep = docs + QLatin1Char('/') + QString(127, QLatin1Char('d'));
        QCOMPARE(errorOf(::mkdir(encoded(deep).constData(), 0755)), 0);
        QCOMPARE(errorOf(::mkdir(encoded(deep + QLatin1Char('/') + QString(127, QLatin1Char('e'))).constData(), 0755)),
                 ENAMETOOLONG);
        QCOMPARE(m_server->requests(QStringLiteral("/api/v1/file/CreateFile2")).size(), createsBefore);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/") + QString(226, QLatin1Char('f'))));
        QCOMPARE(errorOf(::rmdir(encoded(deep).constData())), 0);

        // A folder renamed so that the file below it would pass 230 characters: refused, nothing moves.
        // "Docs\" + name + "\sub\leaf.txt" is 5 + 215 + 13 = 233.
        const QString deepName(215, QLatin1Char('t'));
        QCOMPARE(errorOf(::rename(existing.constData(), encoded(docs + QLatin1Char('/') + deepName).constData())),
                 ENAMETOOLONG);
        QVERIFY(QFile::exists(srv() + QStringLiteral("/Docs/Tree/sub/leaf.txt")));
        QVERIFY(m_server->requests(QStringLiteral("/api/v1/folder/MoveDirectory")).isEmpty());
        // One character less fits.
        const QString fitting(212, QLatin1Char('t'));
        QCOMPARE(errorOf(::rename(existing.constData(), encoded(docs + QLatin1Char('/') + fitting).constData())), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(srv() + QStringLiteral("/Docs/") + fitting + QStringLiteral("/sub/leaf.txt")), 10000);
    }

    void renamesAndLinksAsPosixHasThem()
    {
        write("Docs/Full/in.txt", "in");
        write("Docs/Other/x.txt", "x");
        write("Docs/file.txt", "f");
        QDir().mkpath(srv() + QStringLiteral("/Docs/Empty"));
        QDir().mkpath(srv() + QStringLiteral("/Docs/Target"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const auto at = [&](const char* relative) { return encoded(m_drive->path(QStringLiteral("Docs/") + relative)); };
        QCOMPARE(entries(m_drive->path("Docs")), (QStringList{"Empty", "Full", "Other", "Target", "file.txt"}));

        // A folder takes the place of an empty folder; one with entries stays (ENOTEMPTY); a file
        // and a folder never replace each other.
        QCOMPARE(errorOf(::rename(at("Empty"), at("Target"))), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs/Empty")), 10000);
        QVERIFY(QFileInfo(srv() + QStringLiteral("/Docs/Target")).isDir());
        QCOMPARE(errorOf(::rename(at("Full"), at("Other"))), ENOTEMPTY);
        QVERIFY(QFile::exists(srv() + QStringLiteral("/Docs/Full/in.txt")));
        QVERIFY(QFile::exists(srv() + QStringLiteral("/Docs/Other/x.txt")));
        QCOMPARE(errorOf(::rename(at("file.txt"), at("Target"))), EISDIR);
        QCOMPARE(errorOf(::rename(at("Target"), at("file.txt"))), ENOTDIR);

        // A renamed file keeps its inode number, also once the kernel has let go of the old entry.
        struct stat before {};
        QCOMPARE(::stat(at("file.txt"), &before), 0);
        QCOMPARE(errorOf(::rename(at("file.txt"), at("renamed.txt"))), 0);
        for (int look = 0; look < 2; ++look) {
            struct stat after {};
            QCOMPARE(::stat(at("renamed.txt"), &after), 0);
            QCOMPARE(after.st_ino, before.st_ino);
            QThread::msleep(2000);
        }

        // Unlinked while open: no links left, seen through the descriptor.
        const int fd = ::open(at("renamed.txt"), O_RDONLY);
        QVERIFY(fd >= 0);
        auto closeFile = qScopeGuard([fd] { ::close(fd); });
        QCOMPARE(errorOf(::unlink(at("renamed.txt"))), 0);
        struct stat unlinked {};
        QCOMPARE(::fstat(fd, &unlinked), 0);
        QCOMPARE(unlinked.st_nlink, nlink_t(0));
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }
    void write(const QString& relative, const QByteArray& bytes)
    {
        QVERIFY(DriveHarness::writeFile(srv(), relative, bytes));
    }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveOutages)
#include "tst_DriveOutages.moc"
