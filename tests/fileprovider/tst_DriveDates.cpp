// A file's modification time on the drive is the one a program set or its last write gave it, before
// and after its save reaches the server, which gets it too: rsync, tar, cp -p and make work on the
// drive. Files built there run from there.
#include "DriveHarness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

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
    void init()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "original"));
    }

    void cleanup()
    {
        if (QTest::currentTestFailed() && m_drive)
            qDebug().noquote() << m_drive->hostOutput().right(4000);
        m_drive.reset();
        if (m_server)
            m_server->stop();
        m_server.reset();
        QDir(srv()).removeRecursively();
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
};

QTEST_GUILESS_MAIN(tst_DriveDates)
#include "tst_DriveDates.moc"
