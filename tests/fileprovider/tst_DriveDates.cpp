// A file's modification time on the drive is the one a program set or its last write gave it, before
// and after its save reaches the server, which gets it too: rsync, tar, cp -p and make work on the
// drive. Files built there run from there.
#include "DriveHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>

using mountview::eventually;
using mountview::files;
using mountview::readAll;

namespace {

/// The file's modification time in whole seconds, -1 when it cannot be read.
qint64 modifiedAt(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_mtim.tv_sec) : -1;
}

/// Sets the file's modification time (whole seconds).
bool setModified(const QString& path, qint64 at)
{
    const timespec times[2] = {{at, 0}, {at, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

/// The modification times of the files below `root` by relative path.
QMap<QString, qint64> timesBelow(const QString& root)
{
    QMap<QString, qint64> times;
    const QStringList names = files(root).keys();
    for (const QString& name : names)
        times.insert(name, modifiedAt(root + QLatin1Char('/') + name));
    return times;
}

/// A small tree with times in the past, as a backup's source holds.
QMap<QString, QByteArray> makeTree(const QString& root)
{
    const QMap<QString, QByteArray> tree{{"a.txt", "alpha"},
                                         {"b.bin", mountview::patterned(70000)},
                                         {"sub/c.txt", "charlie"},
                                         {"sub/deeper/d.txt", "delta, a little longer"},
                                         {"sub/empty.txt", ""}};
    qint64 at = 1600000000;
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        DriveHarness::writeFile(root, it.key(), it.value());
        setModified(root + QLatin1Char('/') + it.key(), at += 3607);
    }
    return tree;
}

} // namespace

class tst_DriveDates : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY(m_notices.listen()); }

    void init()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "original"));
    }

    void cleanup()
    {
        const QString broken = DriveHarness::endTest(m_drive, m_server, srv());
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
    }

    void touchOfClosedFile_data() { versions(); }
    // touch opens the file and sets the date through its handle: the save carries the date.
    void touchOfClosedFile()
    {
        QFETCH(QString, version);
        QVERIFY(prepare(version));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        QCOMPARE(DriveHarness::run("touch", {"-d", "2021-05-06 07:08:09 UTC", m_drive->path("Docs/e.txt")}), 0);
        const qint64 at = QDateTime(QDate(2021, 5, 6), QTime(7, 8, 9), Qt::UTC).toSecsSinceEpoch();
        QCOMPARE(modifiedAt(m_drive->path("Docs/e.txt")), at);
        QVERIFY(eventually([&] { return modifiedAt(srv() + "/Docs/e.txt") == at; }, 30000));
        QCOMPARE(readAll(srv() + "/Docs/e.txt"), QByteArray("original"));
        // Still so once the listing is read afresh from the server.
        QTest::qWait(3500);
        QCOMPARE(modifiedAt(m_drive->path("Docs/e.txt")), at);
    }

    void dateAloneOfClosedFile_data() { versions(); }
    // utimensat by name (rsync's second run, touch -h): the server's file gets the date alone.
    void dateAloneOfClosedFile()
    {
        QFETCH(QString, version);
        QVERIFY(prepare(version));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        m_server->clearRequests();
        QVERIFY(setModified(m_drive->path("Docs/e.txt"), 1620284889));
        QCOMPARE(modifiedAt(srv() + "/Docs/e.txt"), qint64(1620284889));
        QCOMPARE(modifiedAt(m_drive->path("Docs/e.txt")), qint64(1620284889));
        QVERIFY(uploads().isEmpty());
        QTest::qWait(3500);
        QCOMPARE(modifiedAt(m_drive->path("Docs/e.txt")), qint64(1620284889));
        QCOMPARE(readAll(srv() + "/Docs/e.txt"), QByteArray("original"));
    }

    // With the server gone, a file listed but never read gets a date (touch, or utimensat by name): the
    // mount shows it at once and past the listings' lifetime, and the server gets it once it answers
    // again, in the order of the changes (a rename made after it), also after a kill; set twice, it
    // sends the last date only; a save made after it carries the file's date and no date goes alone;
    // refused 5 times while the server answers, the mount shows the server's date again and tells.
    // Removed after its date, it goes from the server once the date is there, but a colleague's save
    // meanwhile stays, shown again.
    void dateOfAFileNeverReadOffline_data()
    {
        QTest::addColumn<bool>("touch");
        QTest::addColumn<QString>("then");   // "", "renamed", "set again", "written", "killed", "refused", "removed", ...
        QTest::newRow("touch") << true << QString();
        QTest::newRow("by name") << false << QString();
        for (const char* then : {"renamed", "set again", "written", "killed", "refused", "removed", "removed, a colleague saved"})
            QTest::addRow("by name, %s", then) << false << QString::fromLatin1(then);
    }

    void dateOfAFileNeverReadOffline()
    {
        QFETCH(bool, touch);
        QFETCH(QString, then);
        m_notices.withObjects.clear();
        QVERIFY(prepare(QStringLiteral("6.0.0.0")));
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "200");
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "800");
        DRIVE_START(*m_drive);
        const QString e = m_drive->path("Docs/e.txt");
        const qint64 original = modifiedAt(srv() + "/Docs/e.txt");
        QCOMPARE(modifiedAt(e), original);
        const int gone = DriveHarness::serverGone(*m_server);
        qint64 at = 1620284889;
        if (touch)
            QCOMPARE(DriveHarness::run("touch", {"-d", "@1620284889", e}), 0);
        else
            QVERIFY2(setModified(e, at), strerror(errno));
        QCOMPARE(modifiedAt(e), at);
        QTest::qWait(3500);
        QCOMPARE(modifiedAt(e), at);
        QString shown = e;
        QString onServer = srv() + "/Docs/e.txt";
        QByteArray contents = "original";
        if (then == QLatin1String("renamed")) {
            shown = m_drive->path("Docs/f.txt");
            onServer = srv() + "/Docs/f.txt";
            QVERIFY2(::rename(QFile::encodeName(e).constData(), QFile::encodeName(shown).constData()) == 0, strerror(errno));
        } else if (then == QLatin1String("set again")) {
            at += 3600;
            QVERIFY2(setModified(e, at), strerror(errno));
        } else if (then == QLatin1String("written")) {
            contents = "written offline";
            QCOMPARE(mountview::save(e, contents), 0);
            at = modifiedAt(e);
            QVERIFY(at >= QDateTime::currentSecsSinceEpoch() - 5);
        }
        if (then.startsWith(QLatin1String("removed"))) {
            if (then.contains(QLatin1String("colleague")))
                QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "a colleague's longer save"));
            QVERIFY2(::unlink(QFile::encodeName(e).constData()) == 0, strerror(errno));
            m_server->removeFault(gone);
            m_drive->signalWorkingSet();
            QTRY_COMPARE_WITH_TIMEOUT(m_drive->pendingChanges().first, 0, 30000);
            if (then.contains(QLatin1String("colleague"))) {
                QCOMPARE(readAll(srv() + "/Docs/e.txt"), QByteArray("a colleague's longer save"));
                QTRY_COMPARE_WITH_TIMEOUT(readAll(e), QByteArray("a colleague's longer save"), 10000);
            } else {
                QVERIFY(!QFileInfo::exists(srv() + "/Docs/e.txt"));
                QVERIFY(!QFileInfo::exists(e));
            }
            return;
        }
        QCOMPARE(modifiedAt(shown), at);
        QCOMPARE(modifiedAt(srv() + "/Docs/e.txt"), original);
        if (then == QLatin1String("killed")) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        const QString stamp = QStringLiteral("/api/v1/file/SetFileDateTimeStamp");
        if (then == QLatin1String("refused")) {
            TestServer::Fault refuse;
            refuse.endpoint = stamp;
            refuse.status = 500;
            refuse.body = R"({"Message":"An error has occurred.","ExceptionMessage":"Access to the path is denied."})";
            m_server->addFault(refuse);
        }
        m_server->removeFault(gone);
        if (then == QLatin1String("killed"))
            DRIVE_START(*m_drive);
        else
            m_drive->signalWorkingSet();
        if (then == QLatin1String("refused")) {
            QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(stamp).size(), 5, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(!m_notices.withObjects.filter(QStringLiteral("e.txt")).isEmpty(), 10000);
            at = original;
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_drive->pendingChanges().first, 0, 30000);
        QCOMPARE(modifiedAt(onServer), at);
        QCOMPARE(readAll(onServer), contents);
        QTRY_COMPARE_WITH_TIMEOUT(modifiedAt(shown), at, 10000);
        QTest::qWait(3500);
        QCOMPARE(modifiedAt(shown), at);
        QCOMPARE(readAll(shown), contents);
        // The date set alone went once, the last one; none when a save carried the file's date.
        const auto stamped = [&](qint64 date) {
            const QString text = QDateTime::fromSecsSinceEpoch(date, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
            int answered = 0;
            for (const auto& request : m_server->requests(stamp))
                answered += request.status == 200 && request.query.value(QStringLiteral("lastWriteTimeUtc")) == text ? 1 : 0;
            return answered;
        };
        const bool firstGoes = then.isEmpty() || then == QLatin1String("renamed") || then == QLatin1String("killed");
        QCOMPARE(stamped(1620284889), firstGoes ? 1 : 0);
        if (then == QLatin1String("set again"))
            QCOMPARE(stamped(at), 1);
        QCOMPARE(uploads().isEmpty(), then != QLatin1String("written"));
    }

    void rsyncTwice_data() { versions(); }
    // A backup's second run finds every file as the first left it.
    void rsyncTwice()
    {
        QFETCH(QString, version);
        QVERIFY(prepare(version));
        DRIVE_START(*m_drive);
        QTemporaryDir local;
        const QMap<QString, QByteArray> tree = makeTree(local.path());
        const QStringList arguments{"-a", "--stats", local.path() + "/", m_drive->path("Docs/backup/")};
        QByteArray output;
        QCOMPARE(DriveHarness::run("rsync", arguments, &output), 0);
        QVERIFY2(output.contains("Number of regular files transferred: 5"), output.constData());
        QVERIFY(eventually([&] { return files(srv() + "/Docs/backup") == tree; }, 60000));
        QVERIFY(eventually([&] { return timesBelow(srv() + "/Docs/backup") == timesBelow(local.path()); }, 30000));
        QCOMPARE(timesBelow(m_drive->path("Docs/backup")), timesBelow(local.path()));
        QTest::qWait(3500);   // the listings are read afresh from the server
        QCOMPARE(DriveHarness::run("rsync", arguments, &output), 0);
        QVERIFY2(output.contains("Number of regular files transferred: 0"), output.constData());
    }

    void tarAfterExtract_data() { versions(); }
    // A tree extracted into the drive archives cleanly once its saves landed, with the times it came with.
    void tarAfterExtract()
    {
        QFETCH(QString, version);
        QVERIFY(prepare(version));
        DRIVE_START(*m_drive);
        QTemporaryDir local;
        const QMap<QString, QByteArray> tree = makeTree(local.path() + "/tree");
        const QString archive = local.path() + "/tree.tar";
        QCOMPARE(DriveHarness::run("tar", {"-cf", archive, "-C", local.path(), "tree"}), 0);
        QCOMPARE(DriveHarness::run("tar", {"-xf", archive, "-C", m_drive->path("Docs")}), 0);
        QVERIFY(eventually([&] { return files(srv() + "/Docs/tree") == tree; }, 60000));
        QVERIFY(eventually([&] { return timesBelow(srv() + "/Docs/tree") == timesBelow(local.path() + "/tree"); }, 30000));
        QCOMPARE(timesBelow(m_drive->path("Docs/tree")), timesBelow(local.path() + "/tree"));
        QCOMPARE(DriveHarness::run("tar", {"-cf", local.path() + "/again.tar", "-C", m_drive->path("Docs"), "tree"}), 0);
    }

    void copyKeepingTimes_data() { versions(); }
    void copyKeepingTimes()
    {
        QFETCH(QString, version);
        QVERIFY(prepare(version));
        DRIVE_START(*m_drive);
        QTemporaryDir local;
        const QString source = local.path() + "/kept.txt";
        QVERIFY(DriveHarness::writeFile(local.path(), "kept.txt", "kept with its time"));
        QVERIFY(setModified(source, 1500000000));
        QCOMPARE(DriveHarness::run("cp", {"-p", source, m_drive->path("Docs/kept.txt")}), 0);
        QCOMPARE(modifiedAt(m_drive->path("Docs/kept.txt")), qint64(1500000000));
        QVERIFY(eventually([&] { return readAll(srv() + "/Docs/kept.txt") == "kept with its time"; }, 30000));
        QVERIFY(eventually([&] { return modifiedAt(srv() + "/Docs/kept.txt") == 1500000000; }, 10000));
        QTest::qWait(3500);
        QCOMPARE(modifiedAt(m_drive->path("Docs/kept.txt")), qint64(1500000000));
        // A later write gives it the time of that write, as on a local disk.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        QCOMPARE(mountview::save(m_drive->path("Docs/kept.txt"), "written again"), 0);
        QVERIFY(modifiedAt(m_drive->path("Docs/kept.txt")) >= before);
    }

    void dateOfAWaitingSave_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("kill");
        QTest::newRow("a new file") << QStringLiteral("Docs/new.txt") << false;
        QTest::newRow("a new file, the host killed after") << QStringLiteral("Docs/new.txt") << true;
        QTest::newRow("a server file written again") << QStringLiteral("Docs/e.txt") << false;
    }
    // rsync's and git clone's copies: a date set on a closed file whose save waits goes onto that save's copy in
    // place, with no copy of the file made for it; the server gets the bytes with that date, also after a kill.
    void dateOfAWaitingSave()
    {
        QFETCH(QString, name);
        QFETCH(bool, kill);
        QVERIFY(prepare(QStringLiteral("6.0.0.0")));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path("Docs/e.txt")), QByteArray("original"));
        const QByteArray bytes = "written, then dated";
        QCOMPARE(mountview::save(m_drive->path(name), bytes), 0);
        const auto copyOf = [&]() -> std::optional<ino_t> {
            const QString staging = m_drive->cacheDirectory() + QStringLiteral("/staging");
            for (const QFileInfo& file : QDir(staging).entryInfoList(QDir::Files)) {
                struct stat st {};
                if (readAll(file.filePath()) == bytes && ::stat(QFile::encodeName(file.filePath()).constData(), &st) == 0)
                    return st.st_ino;
            }
            return std::nullopt;
        };
        const std::optional<ino_t> before = copyOf();
        QVERIFY(before);
        QVERIFY(setModified(m_drive->path(name), 1500000000));
        QCOMPARE(modifiedAt(m_drive->path(name)), qint64(1500000000));
        QCOMPARE(copyOf(), before);
        if (kill) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
            DRIVE_START(*m_drive);
        }
        QVERIFY(eventually([&] { return readAll(srv() + QLatin1Char('/') + name) == bytes; }, 30000));
        QVERIFY(eventually([&] { return modifiedAt(srv() + QLatin1Char('/') + name) == 1500000000; }, 10000));
        QCOMPARE(modifiedAt(m_drive->path(name)), qint64(1500000000));
    }

    void compiledProgramRuns_data() { versions(); }
    void compiledProgramRuns()
    {
        QFETCH(QString, version);
        QVERIFY(prepare(version));
        DRIVE_START(*m_drive);
        QVERIFY(DriveHarness::writeFile(m_drive->mountPoint(), "Docs/hello.c",
                                        "#include <stdio.h>\nint main(void) { puts(\"built on the drive\"); return 7; }\n"));
        QCOMPARE(DriveHarness::run("cc", {"-o", m_drive->path("Docs/hello"), m_drive->path("Docs/hello.c")}), 0);
        QCOMPARE(QFileInfo(m_drive->path("Docs/hello")).permissions() & QFileDevice::ExeOwner, QFileDevice::ExeOwner);
        QByteArray output;
        QCOMPARE(DriveHarness::run(m_drive->path("Docs/hello"), {}, &output), 7);
        QCOMPARE(output, QByteArray("built on the drive\n"));
        // chmod is accepted and changes nothing.
        QCOMPARE(DriveHarness::run("chmod", {"600", m_drive->path("Docs/hello")}), 0);
        QVERIFY(eventually([&] { return QFileInfo(m_drive->path("Docs/e.txt")).exists(); }));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(m_drive->path("Docs/hello")).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0755));
    }

private:
    static void versions()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("6.0.0.0") << QStringLiteral("6.0.0.0");
        QTest::newRow("7.0.0.0") << QStringLiteral("7.0.0.0");
    }

    bool prepare(const QString& version)
    {
        TestServer::Options options{srv()};
        options.version = version;
        m_server = std::make_unique<TestServer>(options);
        if (!m_server->start())
            return false;
        m_drive = std::make_unique<DriveHarness>(*m_server);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        return true;
    }

    /// The requests that write a file's bytes.
    QList<TestServer::RecordedRequest> uploads() const
    {
        QList<TestServer::RecordedRequest> found;
        for (const TestServer::RecordedRequest& request : m_server->requests())
            if (request.path.contains("WriteFile", Qt::CaseInsensitive) || request.path.endsWith("SetLength", Qt::CaseInsensitive))
                found.append(request);
        return found;
    }

    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
    BusNoticeRecorder m_notices;
};

QTEST_GUILESS_MAIN(tst_DriveDates)
#include "tst_DriveDates.moc"
