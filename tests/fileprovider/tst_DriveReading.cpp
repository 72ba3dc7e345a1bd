// The drive's read side through a real FUSE mount of BKHFileProvider against the test server.
#include "DriveHarness.h"

#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace control = platform::fileprovider::DomainControl;

namespace {

using namespace mountview;

// Gives the permission bits of a path, masked to 07777 so the file type is dropped. A failed stat
// gives mode_t(-1), which no masked value can equal, so a comparison with, say, 0755 fails instead
// of passing by chance.
mode_t permissions(const QString& file)
{
    struct stat st {};
    return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

} // namespace

// Each test puts files straight into the server's folder, writes a session, mounts with
// DRIVE_START and then looks at the mount through system calls or outside programs such as cat.
// What the drive asked for is checked in the requests the server recorded, and failures are staged
// with faults. Faults and external changes are set on a running mount where the test is about how
// the drive reacts to them.
class tst_DriveReading : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this before every test function and again for each data row, so each starts with
    // a new server and harness. Only m_root is shared between them.
    void init()
    {
        QVERIFY(m_root.isValid());
        QDir().mkpath(m_root.path() + QStringLiteral("/srv/Docs"));
        m_server = std::make_unique<TestServer>(TestServer::Options{m_root.path() + QStringLiteral("/srv")});
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
    }

    // The drive goes first, while the server it was built on still runs. Removing srv empties the
    // share for the next test; folders beside it, such as those of the standalone run, stay until
    // m_root is destroyed.
    void cleanup()
    {
        m_drive.reset(); // unmounts on every path
        m_server->stop();
        m_server.reset();
        QDir(m_root.path() + QStringLiteral("/srv")).removeRecursively();
    }

    // One mount covers the plain, blocked, oversized and restricted cases, so their names can be
    // checked side by side in the same listings.
    void rootSharesAndDecoratedNames()
    {
        write("Docs/report.txt", "r");
        write("Docs/tool.exe", "MZ");
        // 2000 bytes are over the mapDriveSizeLimit of 1000 set in the session below, so this file
        // is listed under the "exceeded" name, while the few bytes of report.txt keep theirs.
        write("Docs/big.bin", patterned(2000));
        write("Docs/Sub/Deeper/leaf.txt", "leaf");
        QDir().mkpath(m_root.path() + QStringLiteral("/srv/Team"));
        // The share name is given percent-encoded and shows decoded: "Secret%20Stuff" becomes
        // "Secret Stuff". The false beside it is what turns that share into a restricted
        // placeholder.
        m_drive->writeSession({{"Docs"}, {"Secret%20Stuff", false}, {"Team"}},
                              {{"blockedFileTypes", QStringList{".exe"}}, {"mapDriveSizeLimit", 1000.0}});
        const QDateTime beforeMount = QDateTime::currentDateTimeUtc();
        DRIVE_START(*m_drive);
        // The root is dated when the drive was mounted, not at the epoch.
        const QDateTime rootDate = QFileInfo(m_drive->mountPoint()).lastModified().toUTC();
        // The lower bound is a second looser than the time taken before the mount: if that was
        // 12:00:00.700, a root dated 12:00:00.000 still passes, but one dated at the epoch does
        // not.
        QVERIFY2(rootDate >= beforeMount.addMSecs(-1000) && rootDate <= QDateTime::currentDateTimeUtc(),
                 qPrintable(rootDate.toString(Qt::ISODateWithMs)));

        QCOMPARE(entries(m_drive->mountPoint()),
                 (QStringList{"Docs", "Secret Stuff [restricted].bkh", "Team"}));
        // The expected order goes by character code, not by locale: "S" (0x53) comes before "["
        // (0x5B), and that before "r" (0x72).
        QCOMPARE(entries(m_drive->path("Docs")),
                 (QStringList{"Sub", "[blocked file type][tool.exe].txt", "[exceeded max map drive file size][big.bin]",
                              "report.txt"}));
        QCOMPARE(entries(m_drive->path("Docs/Sub/Deeper")), QStringList{"leaf.txt"});

        // Modes follow the capabilities; the root takes no new items.
        QCOMPARE(permissions(m_drive->mountPoint()), mode_t(0555));
        QCOMPARE(permissions(m_drive->path("Docs")), mode_t(0755));
        QCOMPARE(permissions(m_drive->path("Docs/report.txt")), mode_t(0755));
        const QString oversized = m_drive->path("Docs/[exceeded max map drive file size][big.bin]");
        // A listed placeholder stands for nothing at the server: empty, and it does not open.
        QCOMPARE(QFileInfo(oversized).size(), 0);
        QCOMPARE(openError(oversized, O_RDONLY), ENOENT);
        // errno is read only when mkdir fails. A mkdir that went through gives 0 and so fails the
        // comparison, whatever an earlier call left in errno.
        QCOMPARE(::mkdir(QFile::encodeName(m_drive->path("New")).constData(), 0755) == 0 ? 0 : errno, EACCES);

        // The restricted placeholder opens as an empty file.
        QFile placeholder(m_drive->path("Secret Stuff [restricted].bkh"));
        // The open needs its own check: readAll on a file that did not open returns an empty array
        // too, and the comparison after it would then pass without anything having been read.
        QVERIFY(placeholder.open(QIODevice::ReadOnly));
        QCOMPARE(placeholder.readAll(), QByteArray());
    }

    // The listing is made up through a fault, because a folder on disk could not hold entries
    // called "a/b.txt", "." or "..". Of the eight names served, three may show: the plain one, the
    // one of exactly 255 bytes and the one with a control character.
    void unsafeServerNamesAreLeftOut()
    {
        // The folder exists on disk so that the real listing of Docs leads to it; only its own
        // listing is replaced.
        QDir().mkpath(m_root.path() + QStringLiteral("/srv/Docs/Odd"));
        QJsonArray listing;
        // "\" would name another server path (a\b is the file b in the folder a); names over
        // 255 bytes no program could name.
        const QString longest(255, QLatin1Char('l'));
        const QString tooLong(300, QLatin1Char('l'));
        for (const QString& name : {QStringLiteral("fine.txt"), QStringLiteral("a/b.txt"), QStringLiteral(".."),
                                    QStringLiteral("."), QStringLiteral("nul\u0001ok.txt"), QStringLiteral("a\\b.txt"),
                                    longest, tooLong}) {
            listing.append(QJsonObject{{"Name", name}, {"IsFile", true}, {"Exists", true},
                                       {"Length", 1}, {"LastWriteTimeUtc", "2024-03-05T14:07:09.000000+0000"},
                                       {"CreationTimeUtc", "2024-03-05T14:07:09.000000+0000"}});
        }
        TestServer::Fault fault;
        fault.endpoint = QStringLiteral("/api/v1/folder/GetChildren*");
        fault.path = QStringLiteral("\\Docs\\Odd");
        // With status 200 the fault stands in for an ordinary successful answer, so the drive
        // parses the body as a listing instead of handling an error.
        fault.status = 200;
        fault.body = QJsonDocument(listing).toJson(QJsonDocument::Compact);
        m_server->addFault(fault);
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path("Docs/Odd")), (QStringList{"fine.txt", longest, QStringLiteral("nul\u0001ok.txt")}));
    }

    void largeFolderPages()
    {
        const QString many = m_root.path() + QStringLiteral("/srv/Docs/Many");
        QDir().mkpath(many);
        // Padding to four digits makes name order equal number order, so f0000 and f4000 must be
        // the first and last entries. The unnamed QFile creates an empty file and closes it at the
        // end of the statement.
        for (int i = 0; i < 4001; ++i)
            QFile(many + QStringLiteral("/f%1.txt").arg(i, 4, 10, QLatin1Char('0'))).open(QIODevice::WriteOnly);
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QStringList names = entries(m_drive->path("Docs/Many"));
        QCOMPARE(names.size(), 4001);
        QCOMPARE(names.first(), QStringLiteral("f0000.txt"));
        QCOMPARE(names.last(), QStringLiteral("f4000.txt"));
    }

    void catGivesTheServersBytes_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("ranges");
        QTest::newRow("empty") << 0LL << 0;
        QTest::newRow("one byte") << 1LL << 1;
        // 2.5 * 1048576 is 2621440 bytes: two full ranges of 1048576 and a last one of 524288,
        // hence three requests. The cast matters, as the value's type has to match the column's
        // qint64.
        QTest::newRow("three ranges") << qint64(2.5 * 1048576) << 3;
    }

    void catGivesTheServersBytes()
    {
        QFETCH(qint64, size);
        QFETCH(int, ranges);
        const QByteArray bytes = patterned(size);
        write("Docs/file.bin", bytes);
        // A downloadBuffer of 1 gives ranges of 1048576 bytes, the count checked below. The checks
        // do not depend on the order in which the requests arrive.
        m_drive->writeSession({{"Docs"}}, {{"downloadBuffer", 1LL}, {"downloadThreads", 2LL}});
        DRIVE_START(*m_drive);

        QByteArray output;
        QCOMPARE(DriveHarness::run(QStringLiteral("cat"), {m_drive->path("Docs/file.bin")}, &output), 0);
        QCOMPARE(output.size(), bytes.size());
        QVERIFY(output == bytes);
        const auto reads = m_server->requests(QStringLiteral("/api/v1/file/ReadFile2"));
        QCOMPARE(reads.size(), ranges);
        for (const auto& read : reads) {
            // The count is the full range size in every request, also for the one-byte file and
            // for a last range that holds less.
            QCOMPARE(read.query.value(QStringLiteral("count")), QStringLiteral("1048576"));
            QCOMPARE(read.query.value(QStringLiteral("lockFile")), QStringLiteral("false"));
        }

        // Read again from the content cache: no range is asked for.
        m_server->clearRequests();
        QCOMPARE(DriveHarness::run(QStringLiteral("cat"), {m_drive->path("Docs/file.bin")}, &output), 0);
        QVERIFY(output == bytes);
        QCOMPARE(m_server->requests(QStringLiteral("/api/v1/file/ReadFile2")).size(), 0);
        QVERIFY(filesIn(m_drive->cacheDirectory() + QStringLiteral("/tmp")).isEmpty());
    }

    void changedFileIsFetchedAgain()
    {
        write("Docs/a.txt", "first");
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QByteArray output;
        QCOMPARE(DriveHarness::run(QStringLiteral("cat"), {m_drive->path("Docs/a.txt")}, &output), 0);
        QCOMPARE(output, QByteArray("first"));
        write("Docs/a.txt", "second version");
        QFile changed(m_root.path() + QStringLiteral("/srv/Docs/a.txt"));
        QVERIFY(changed.open(QIODevice::ReadWrite));
        // The date is moved 60 seconds ahead so that it surely differs from the first version's,
        // even if both writes fell within one tick of the file system's clock. setFileTime needs
        // the file open, and ReadWrite opens it without truncating.
        QVERIFY(changed.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60), QFileDevice::FileModificationTime));
        changed.close();
        QVERIFY(eventually([&] {
            return DriveHarness::run(QStringLiteral("cat"), {m_drive->path("Docs/a.txt")}, &output) == 0
                   && output == QByteArray("second version");
        }));
    }

    // Goes through three states of a folder: refreshed by the signal, kept as it was while the
    // server fails, and never listed before the failure. Only the last has nothing to fall back
    // on.
    void workingSetSignal()
    {
        write("Docs/a.txt", "a");
        write("Docs/b.txt", "b");
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QCOMPARE(entries(m_drive->path("Docs")), (QStringList{"a.txt", "b.txt"}));

        write("Docs/c.txt", "c");
        QVERIFY(QFile::remove(m_root.path() + QStringLiteral("/srv/Docs/a.txt")));
        QDBusMessage reply = m_drive->call(QString::fromLatin1(control::methodSignalEnumerator),
                                           {QString::fromLatin1(control::workingSetIdentifier)});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        // Compared at once, without waiting: the reply to the signal must come only after the
        // refresh is done.
        QCOMPARE(entries(m_drive->path("Docs")), (QStringList{"b.txt", "c.txt"}));

        // A failing listing during the signal changes nothing.
        TestServer::Fault fault;
        fault.endpoint = QStringLiteral("/api/v1/folder/GetChildren*");
        fault.path = QStringLiteral("\\Docs");
        fault.status = 500;
        fault.body = "{\"Message\":\"An error has occurred.\"}";
        const int id = m_server->addFault(fault);
        QVERIFY(QFile::remove(m_root.path() + QStringLiteral("/srv/Docs/b.txt")));
        m_drive->call(QString::fromLatin1(control::methodSignalEnumerator), {QString::fromLatin1(control::workingSetIdentifier)});
        QVERIFY(m_server->faultHits(id) >= 1);
        // b.txt is already gone from the server's disk, but the failed refresh must not have
        // dropped the item, so its identifier still resolves to a URL below the mount.
        reply = m_drive->call(QString::fromLatin1(control::methodUserVisibleURL), {QStringLiteral("Docs\\b.txt")});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QCOMPARE(reply.arguments().value(0).toString(), QUrl::fromLocalFile(m_drive->path("Docs/b.txt")).toString());
        // A reader of the folder while the server fails gets what was known, never an empty folder.
        QThread::msleep(3500);
        // The pause before this lets the known listing grow old, so the drive has to turn to the
        // failing server again. The error is checked apart from the names.
        QCOMPARE(listingError(m_drive->path("Docs")), 0);
        QCOMPARE(entries(m_drive->path("Docs")), (QStringList{"b.txt", "c.txt"}));
        m_server->removeFault(id);
        QVERIFY(eventually([&] { return entries(m_drive->path("Docs")) == QStringList{"c.txt"}; }, 10000));

        // A folder whose first listing fails is an error too.
        QDir().mkpath(m_root.path() + QStringLiteral("/srv/Docs/Fresh"));
        m_drive->call(QString::fromLatin1(control::methodSignalEnumerator), {QString::fromLatin1(control::workingSetIdentifier)});
        QVERIFY(eventually([&] { return entries(m_drive->path("Docs")).contains(QStringLiteral("Fresh")); }));
        fault.path = QStringLiteral("\\Docs\\Fresh");
        // Only the path of the fault has changed, so Docs lists normally and Fresh is found, while
        // its own first listing gets the 500.
        m_server->addFault(fault);
        QCOMPARE(listingError(m_drive->path("Docs/Fresh")), EIO);
    }

    void controlCallsOnlyFromOurExecutables()
    {
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        bool mounted = false;
        const QDBusMessage state = m_drive->call(QString::fromLatin1(control::methodDomainState));
        QCOMPARE(state.type(), QDBusMessage::ReplyMessage);
        mounted = state.arguments().value(0).toBool();
        QVERIFY(mounted);
        QCOMPARE(state.arguments().value(2).toString(), m_drive->mountPoint());
        // dbus-send lies outside our prefix.
        QByteArray output;
        QProcess sender;
        // dbus-send prints error replies on its error channel; merged, they are part of what
        // readAll returns below.
        sender.setProcessChannelMode(QProcess::MergedChannels);
        sender.start(QStringLiteral("dbus-send"),
                     {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                      QStringLiteral("--dest=") + state.service(), QString::fromLatin1(control::objectPath),
                      QString::fromLatin1(control::interfaceName) + QStringLiteral(".RemoveAllDomains")});
        QVERIFY(sender.waitForFinished(10000));
        QVERIFY(sender.readAll().contains(control::errorAccessDenied));
        // The refused call would have removed the domain, so the mount still being there shows it
        // had no effect beyond the error reply.
        QVERIFY(DriveHarness::isMounted(m_drive->mountPoint()));
    }

    void officeFileLockedByAnotherSession()
    {
        write("Docs/report.docx", "word");
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString file = m_drive->path("Docs/report.docx");
        QCOMPARE(permissions(file), mode_t(0755));

        // The lock is taken with the other token, so to the drive's session it belongs to someone
        // else. It must stop writing but not reading, which the cat below checks.
        m_server->lockAs(QStringLiteral("\\Docs\\report.docx"), m_server->options().otherToken);
        // Every open looks the item up with its lock state first.
        QCOMPARE(openError(file, O_WRONLY), EACCES);
        QVERIFY(eventually([&] { return permissions(file) == mode_t(0555); }));
        const auto queries = m_server->requests(QStringLiteral("/api/v1/file/IsLocked2"));
        QVERIFY(!queries.isEmpty());
        QCOMPARE(queries.last().query.value(QStringLiteral("path")), QStringLiteral("\\Docs\\report.docx"));
        QByteArray output;
        QCOMPARE(DriveHarness::run(QStringLiteral("cat"), {file}, &output), 0);
        QCOMPARE(output, QByteArray("word"));

        m_server->clearLocks();
        // The read-only open comes first because an open is what makes the drive ask for the lock
        // state again; the write bits return after it.
        QCOMPARE(openError(file, O_RDONLY), 0);
        QVERIFY(eventually([&] { return permissions(file) == mode_t(0755); }));
        QVERIFY(openError(file, O_WRONLY) != EACCES);
    }

    void failedFetchLeavesNothing()
    {
        // Far from its end once its first range is in: a fetch nearly done is finished for nobody.
        write("Docs/big.bin", patterned(12 * 1048576));
        write("Docs/ok.txt", "fine");
        // With ranges of 1 MiB the 12 MiB file needs twelve of them.
        m_drive->writeSession({{"Docs"}}, {{"downloadBuffer", 1LL}});
        DRIVE_START(*m_drive);
        TestServer::Fault fault;
        fault.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
        fault.path = QStringLiteral("\\Docs\\big.bin");
        fault.status = 500;
        const int failing = m_server->addFault(fault);
        QVERIFY(DriveHarness::run(QStringLiteral("cat"), {m_drive->path("Docs/big.bin")}) != 0);
        QVERIFY(filesIn(m_drive->cacheDirectory() + QStringLiteral("/contents")).isEmpty());
        m_server->removeFault(failing);

        // A reader that goes away mid-fetch cancels it; the host goes on serving.
        fault.status = 0;
        fault.hang = true;
        m_server->addFault(fault);
        const qsizetype readsBefore = m_server->requests(QStringLiteral("/api/v1/file/ReadFile2")).size();
        QProcess reader;
        reader.start(QStringLiteral("cat"), {m_drive->path("Docs/big.bin")});
        QVERIFY(reader.waitForStarted());
        // The reader's own fetch has started: the failed one's request does not count.
        QVERIFY(eventually([&] { return m_server->requests(QStringLiteral("/api/v1/file/ReadFile2")).size() > readsBefore; }));
        // Shows that the fetch does have a file in the content cache by now; without this, the
        // wait for an empty folder after the kill would prove nothing.
        QVERIFY(!filesIn(m_drive->cacheDirectory() + QStringLiteral("/contents")).isEmpty());
        ::kill(pid_t(reader.processId()), SIGKILL);
        QVERIFY(reader.waitForFinished(20000));
        // The fetch's file in the content cache goes with it, before the held request would end.
        QVERIFY(eventually([&] { return filesIn(m_drive->cacheDirectory() + QStringLiteral("/contents")).isEmpty(); }, 10000));
        // The held request is let go only after the folder was seen empty, so its ending cannot be
        // what cleaned up.
        m_server->releaseHangs();
        QByteArray output;
        QCOMPARE(DriveHarness::run(QStringLiteral("cat"), {m_drive->path("Docs/ok.txt")}, &output), 0);
        QCOMPARE(output, QByteArray("fine"));
    }

    void standaloneRunEndsOnSigterm()
    {
        write("Docs/a.txt", "standalone");
        const QString mount = m_root.path() + QStringLiteral("/standalone-mount");
        QDir().mkpath(mount);
        QProcess host;
        host.setProcessChannelMode(QProcess::MergedChannels);
        // What a kill would leave: the host's temporary and settings folders, and its cache.
        const QString temporary = m_root.path() + QStringLiteral("/standalone-tmp");
        const QString config = m_root.path() + QStringLiteral("/standalone-config");
        const QString cache = m_root.path() + QStringLiteral("/standalone-cache");
        QVERIFY(QDir().mkpath(temporary) && QDir().mkpath(config));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("BKH_TOKEN"), m_server->options().token);
        environment.insert(QStringLiteral("TMPDIR"), temporary);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        host.setProcessEnvironment(environment);
        host.start(DriveHarness::hostExecutable(), {QStringLiteral("--mount"), mount, QStringLiteral("--server"),
                                                    m_server->baseUrl().toString(), QStringLiteral("--share"),
                                                    QStringLiteral("Docs"), QStringLiteral("--cache"), cache});
        const bool mounted = eventually([&] { return DriveHarness::isMounted(mount); }, 10000);
        // Runs on every way out, including the returns inside QSKIP, QFAIL and failed checks. It
        // unmounts before killing the host, since a mount whose host is gone would stay behind as
        // a dead entry; -z detaches it even while in use.
        auto unmount = qScopeGuard([&] {
            if (DriveHarness::isMounted(mount))
                DriveHarness::run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), mount});
            host.kill();
            host.waitForFinished();
        });
        if (!mounted) {
            // Skipping is allowed only outside CI and where mounting is unavailable. Otherwise a
            // missing mount is a failure, reported with the host's own output.
            if (!DriveHarness::inCI() && DriveHarness::mountUnavailable())
                QSKIP("no FUSE mount here");
            QFAIL(host.readAll().constData());
        }
        QByteArray output;
        QCOMPARE(DriveHarness::run(QStringLiteral("cat"), {mount + QStringLiteral("/Docs/a.txt")}, &output), 0);
        QCOMPARE(output, QByteArray("standalone"));
        // The session lives in the host's memory: no folder of its own, no settings file, and the
        // token in no file of its cache.
        QCOMPARE(QDir(temporary).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(QDir(config).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        // Looked at while the host still runs, so nothing it might tidy away at its end can hide a
        // stored token.
        for (const QByteArray& bytes : mountview::files(cache))
            QVERIFY(!bytes.contains(m_server->options().token.toUtf8()));
        ::kill(pid_t(host.processId()), SIGTERM);
        QVERIFY(host.waitForFinished(20000));
        QCOMPARE(host.exitCode(), 0);
        // The guard has not run yet, so the host itself must have unmounted.
        QVERIFY(!DriveHarness::isMounted(mount));
    }

private:
    // Writes into the server's folder directly, not through the mount. A failed QVERIFY here
    // returns from this helper only: the test is marked as failed, but its function goes on with
    // the next line.
    void write(const QString& relative, const QByteArray& bytes)
    {
        QVERIFY(DriveHarness::writeFile(m_root.path() + QStringLiteral("/srv"), relative, bytes));
    }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    // Declared last so that it is destroyed first, before the server and the temporary folder,
    // should cleanup not have reset it.
    std::unique_ptr<DriveHarness> m_drive;
};

// Runs the tests with a QCoreApplication, so there is an event loop but no need for a display.
QTEST_GUILESS_MAIN(tst_DriveReading)
#include "tst_DriveReading.moc"
