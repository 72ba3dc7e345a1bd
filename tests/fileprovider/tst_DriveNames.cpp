// The drive's names follow the share's: one entry per name whatever its case, kept as created, through
// a real FUSE mount of a test server serving its folder as a Windows share does.
#include "DriveHarness.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// "path/" for folders, "path=contents" for files, sorted.
QStringList tree(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size() + 1);
        if (it.fileInfo().isDir()) {
            entries.append(relative + QLatin1Char('/'));
        } else {
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            entries.append(relative + QLatin1Char('=') + QString::fromUtf8(file.readAll()));
        }
    }
    entries.sort();
    return entries;
}

/// The folder's names in the order it lists them.
QStringList listed(const QString& dir)
{
    QStringList names;
    DIR* d = ::opendir(QFile::encodeName(dir).constData());
    if (!d)
        return names;
    while (const dirent* entry = ::readdir(d)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names.append(name);
    }
    ::closedir(d);
    return names;
}

QByteArray path8(const QString& dir, const char* name)
{
    return QFile::encodeName(dir + QLatin1Char('/') + QString::fromUtf8(name));
}

int errnoOf(int result)
{
    return result == 0 ? 0 : errno;
}

/// Opens with `flags`, writes `bytes` and closes; errno of the first step that failed.
int writeWith(const QString& dir, const char* name, int flags, const QByteArray& bytes)
{
    const int fd = ::open(path8(dir, name).constData(), flags, 0644);
    if (fd < 0)
        return errno;
    const int wrote = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    return wrote ? wrote : closed;
}

using Action = std::function<int(const QString& mounted)>;

/// Makes the share's folder hold `entries` ("folder/" or "path=contents").
bool fill(const QString& share, const QStringList& entries)
{
    if (!QDir().mkpath(share))
        return false;
    for (const QString& entry : entries) {
        const bool made = entry.endsWith(QLatin1Char('/'))
                              ? QDir().mkpath(share + QLatin1Char('/') + entry)
                              : DriveHarness::writeFile(share, entry.section(QLatin1Char('='), 0, 0),
                                                        entry.section(QLatin1Char('='), 1).toUtf8());
        if (!made)
            return false;
    }
    return true;
}

/// The server's file renames after the first `afterFirst`, each held until the next release.
TestServer::Fault heldRenames(int afterFirst, int times = -1)
{
    TestServer::Fault held;
    held.endpoint = QStringLiteral("/api/v1/file/MoveFile");
    held.afterFirst = afterFirst;
    held.times = times;
    held.hold = true;
    return held;
}

} // namespace

Q_DECLARE_METATYPE(Action)

class tst_DriveNames : public QObject {
    Q_OBJECT

private slots:
    void cases_data()
    {
        QTest::addColumn<QStringList>("before");   // the share's folder on the server
        QTest::addColumn<Action>("action");        // on the mounted folder; the errno it ends with
        QTest::addColumn<int>("error");
        QTest::addColumn<QStringList>("after");    // the server's folder once the saves are up
        QTest::addColumn<QStringList>("shown");    // the mounted folder's names, sorted

        const QStringList colleague{QStringLiteral("Report.txt=colleague")};
        const QStringList reportOnly{QStringLiteral("Report.txt")};
        QTest::newRow("look-up in another case")
            << colleague << Action([](const QString& m) {
                   return mountview::readAll(m + QStringLiteral("/REPORT.TXT")) == "colleague" ? 0 : ENOENT;
               })
            << 0 << colleague << reportOnly;
        QTest::newRow("create of another case opens the file")
            << colleague << Action([](const QString& m) { return writeWith(m, "report.txt", O_WRONLY | O_CREAT | O_TRUNC, "mine"); })
            << 0 << QStringList{QStringLiteral("Report.txt=mine")} << reportOnly;
        QTest::newRow("exclusive create of another case")
            << QStringList{QStringLiteral("Excl.txt=colleague")}
            << Action([](const QString& m) { return writeWith(m, "EXCL.TXT", O_WRONLY | O_CREAT | O_EXCL, "mine"); })
            << EEXIST << QStringList{QStringLiteral("Excl.txt=colleague")} << QStringList{QStringLiteral("Excl.txt")};
        QTest::newRow("folder beside another case")
            << QStringList{QStringLiteral("Docs/")}
            << Action([](const QString& m) { return errnoOf(::mkdir(path8(m, "docs").constData(), 0755)); }) << EEXIST
            << QStringList{QStringLiteral("Docs/")} << QStringList{QStringLiteral("Docs")};
        QTest::newRow("file renamed onto another case of a file")
            << QStringList{QStringLiteral("Report.txt=colleague"), QStringLiteral("b.txt=b")}
            << Action([](const QString& m) {
                   return errnoOf(::rename(path8(m, "b.txt").constData(), path8(m, "REPORT.TXT").constData()));
               })
            << 0 << QStringList{QStringLiteral("Report.txt=b")} << reportOnly;
        QTest::newRow("folder renamed onto another case of an empty folder")
            << QStringList{QStringLiteral("Docs/"), QStringLiteral("New/"), QStringLiteral("New/n.txt=n")}
            << Action([](const QString& m) {
                   return errnoOf(::rename(path8(m, "New").constData(), path8(m, "DOCS").constData()));
               })
            << 0 << QStringList{QStringLiteral("DOCS/"), QStringLiteral("DOCS/n.txt=n")} << QStringList{QStringLiteral("DOCS")};
        const QStringList full{QStringLiteral("Docs/"), QStringLiteral("Docs/x.txt=x"), QStringLiteral("New/")};
        QTest::newRow("folder renamed onto another case of a full folder")
            << full << Action([](const QString& m) {
                   return errnoOf(::rename(path8(m, "New").constData(), path8(m, "DOCS").constData()));
               })
            << ENOTEMPTY << full << QStringList{QStringLiteral("Docs"), QStringLiteral("New")};
        QTest::newRow("case-only rename of a file")
            << QStringList{QStringLiteral("a.txt=a")} << Action([](const QString& m) {
                   // As a program that looked both names up first does it.
                   struct stat st;
                   ::stat(path8(m, "A.txt").constData(), &st);
                   return errnoOf(::rename(path8(m, "a.txt").constData(), path8(m, "A.txt").constData()));
               })
            << 0 << QStringList{QStringLiteral("A.txt=a")} << QStringList{QStringLiteral("A.txt")};
        QTest::newRow("case-only rename of a full folder")
            << QStringList{QStringLiteral("Docs/"), QStringLiteral("Docs/x.txt=x")} << Action([](const QString& m) {
                   struct stat st;
                   ::stat(path8(m, "DOCS").constData(), &st);
                   return errnoOf(::rename(path8(m, "Docs").constData(), path8(m, "DOCS").constData()));
               })
            << 0 << QStringList{QStringLiteral("DOCS/"), QStringLiteral("DOCS/x.txt=x")} << QStringList{QStringLiteral("DOCS")};
        // A new file, only here until its save goes up, unlinked or renamed by another spelling: its own
        // name goes well before the kernel's cache of it would end.
        for (const bool renamed : {false, true})
            QTest::addRow("%s in another case: the own name goes too", renamed ? "rename" : "unlink")
                << QStringList{} << Action([renamed](const QString& m) {
                       struct stat st;
                       if (const int error = writeWith(m, "B.Bin", O_WRONLY | O_CREAT | O_EXCL, "b"))
                           return error;
                       if (::stat(path8(m, "B.Bin").constData(), &st) != 0)
                           return errno;
                       if (const int error = errnoOf(renamed ? ::rename(path8(m, "b.bin").constData(), path8(m, "c.bin").constData())
                                                             : ::unlink(path8(m, "b.bin").constData())))
                           return error;
                       return mountview::eventually([&] { return ::stat(path8(m, "B.Bin").constData(), &st) != 0; }, 400)
                                  ? 0
                                  : EEXIST;
                   })
                << 0 << (renamed ? QStringList{QStringLiteral("c.bin=b")} : QStringList{})
                << (renamed ? QStringList{QStringLiteral("c.bin")} : QStringList{});
        // The kernel keeps a file's name under each spelling of its folder it reached it by: unlinked
        // through one, the file must not be opened, and written to nowhere, through another.
        QTest::newRow("file unlinked through another case of its folder, then made again")
            << QStringList{QStringLiteral("Docs/"), QStringLiteral("Docs/r.txt=old")} << Action([](const QString& m) {
                   struct stat st;
                   if (::stat(path8(m, "Docs/r.txt").constData(), &st) != 0 || ::stat(path8(m, "DOCS").constData(), &st) != 0)
                       return errno;
                   if (const int error = errnoOf(::unlink(path8(m, "DOCS/r.txt").constData())))
                       return error;
                   QThread::msleep(200);
                   return writeWith(m, "Docs/r.txt", O_WRONLY | O_CREAT | O_TRUNC, "new");
               })
            << 0 << QStringList{QStringLiteral("Docs/"), QStringLiteral("Docs/r.txt=new")} << QStringList{QStringLiteral("Docs")};
        // The name given to a rename over another case must not follow the file when it moves on.
        QTest::newRow("renamed over another case, then on: the name given is free")
            << QStringList{QStringLiteral("B.Bin=b"), QStringLiteral("D=d")} << Action([](const QString& m) {
                   if (const int error = errnoOf(::rename(path8(m, "D").constData(), path8(m, "b.bin").constData())))
                       return error;
                   // The kernel takes in what it is told about names once the rename has returned; it keeps
                   // them a second otherwise.
                   QThread::msleep(200);
                   if (const int error = errnoOf(::rename(path8(m, "B.Bin").constData(), path8(m, "a.bin").constData())))
                       return error;
                   return writeWith(m, "b.bin", O_WRONLY | O_CREAT | O_TRUNC, "new");
               })
            << 0 << QStringList{QStringLiteral("a.bin=d"), QStringLiteral("b.bin=new")}
            << QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin")};
        // B.Bin waits on the server for A.bin's save to go up; the new file keeps the case it was given.
        QTest::newRow("new file over a renamed-away entry in another case")
            << QStringList{QStringLiteral("A.bin=a"), QStringLiteral("B.Bin=b")} << Action([](const QString& m) {
                   if (const int error = errnoOf(::rename(path8(m, "B.Bin").constData(), path8(m, "A.bin").constData())))
                       return error;
                   return writeWith(m, "b.bin", O_WRONLY | O_CREAT | O_EXCL, "new");
               })
            << 0 << QStringList{QStringLiteral("A.bin=b"), QStringLiteral("b.bin=new")}
            << QStringList{QStringLiteral("A.bin"), QStringLiteral("b.bin")};
        QTest::newRow("folder made over a renamed-away file in another case")
            << QStringList{QStringLiteral("A.bin=a"), QStringLiteral("D=d")} << Action([](const QString& m) {
                   if (const int error = errnoOf(::rename(path8(m, "D").constData(), path8(m, "A.bin").constData())))
                       return error;
                   return errnoOf(::mkdir(path8(m, "d").constData(), 0755));
               })
            << 0 << QStringList{QStringLiteral("A.bin=d"), QStringLiteral("d/")}
            << QStringList{QStringLiteral("A.bin"), QStringLiteral("d")};
        QTest::newRow("a missing name made in another case is found at once")
            << QStringList{} << Action([](const QString& m) {
                   struct stat st;
                   if (::stat(path8(m, "notes.txt").constData(), &st) == 0)
                       return EEXIST;
                   if (const int error = writeWith(m, "Notes.txt", O_WRONLY | O_CREAT | O_EXCL, "n"))
                       return error;
                   return errnoOf(::stat(path8(m, "notes.txt").constData(), &st));
               })
            << 0 << QStringList{QStringLiteral("Notes.txt=n")} << QStringList{QStringLiteral("Notes.txt")};
    }

    void cases()
    {
        QFETCH(QStringList, before);
        QFETCH(Action, action);
        QFETCH(int, error);
        QFETCH(QStringList, after);
        QFETCH(QStringList, shown);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString share = root.path() + QStringLiteral("/Share");
        QVERIFY(fill(share, before));
        TestServer::Options options{root.path()};
        options.version = QStringLiteral("6.0.0.0");
        TestServer server(options);
        QVERIFY(server.start());
        DriveHarness drive(server);
        drive.writeSession({{"Share"}});
        DRIVE_START(drive);
        const QString m = drive.path(QStringLiteral("Share"));
        QVERIFY(mountview::listingError(m) == 0);

        QCOMPARE(action(m), error);
        QVERIFY2(mountview::eventually([&] { return tree(share) == after; }, 15000), qPrintable(tree(share).join(QLatin1Char(' '))));
        QVERIFY(mountview::eventually([&] { return mountview::entries(m) == shown; }));
    }

    // A share on a case-sensitive disk may hold two names that differ only in case: both are shown, each
    // reached by its own name, and another spelling reaches the first listed.
    void twoNamesOfOneShareName()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString share = root.path() + QStringLiteral("/Share");
        QVERIFY(DriveHarness::writeFile(share, QStringLiteral("Report.txt"), "colleague"));
        QVERIFY(DriveHarness::writeFile(share, QStringLiteral("report.txt"), "mine"));
        TestServer server(TestServer::Options{root.path()});
        QVERIFY(server.start());
        DriveHarness drive(server);
        drive.writeSession({{"Share"}});
        DRIVE_START(drive);
        const QString m = drive.path(QStringLiteral("Share"));
        const QStringList names = listed(m);
        QCOMPARE(QStringList(names).count(), 2);
        QVERIFY(names.contains(QStringLiteral("Report.txt")) && names.contains(QStringLiteral("report.txt")));
        QCOMPARE(mountview::readAll(m + QStringLiteral("/Report.txt")), QByteArray("colleague"));
        QCOMPARE(mountview::readAll(m + QStringLiteral("/report.txt")), QByteArray("mine"));
        QCOMPARE(mountview::readAll(m + QStringLiteral("/REPORT.TXT")),
                 names.first() == QLatin1String("Report.txt") ? QByteArray("colleague") : QByteArray("mine"));
    }

    // A file renamed twice, the second time to another case of its name: once the first rename is on the
    // server and the second not yet, the name the first gave it still reaches the file.
    void nameInAnotherCaseWhileItsRenamesLand()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString share = root.path() + QStringLiteral("/Share");
        QVERIFY(fill(share, {QStringLiteral("D=d")}));
        TestServer::Options options{root.path()};
        options.version = QStringLiteral("6.0.0.0");
        TestServer server(options);
        QVERIFY(server.start());
        server.addFault(heldRenames(1));
        DriveHarness drive(server);
        drive.writeSession({{"Share"}});
        DRIVE_START(drive);
        const QString m = drive.path(QStringLiteral("Share"));
        QCOMPARE(mountview::entries(m), QStringList{QStringLiteral("D")});

        QCOMPARE(errnoOf(::rename(path8(m, "D").constData(), path8(m, "a.bin").constData())), 0);
        struct stat st;
        QCOMPARE(::stat(path8(m, "A.bin").constData(), &st), 0);
        QCOMPARE(errnoOf(::rename(path8(m, "a.bin").constData(), path8(m, "A.bin").constData())), 0);
        QVERIFY2(mountview::eventually([&] { return tree(share) == QStringList{QStringLiteral("a.bin=d")}; }, 15000),
                 qPrintable(tree(share).join(QLatin1Char(' '))));

        QCOMPARE(errnoOf(::stat(path8(m, "a.bin").constData(), &st)), 0);
        QCOMPARE(writeWith(m, "a.bin", O_WRONLY | O_CREAT | O_TRUNC, "mine"), 0);
        QCOMPARE(mountview::entries(m), QStringList{QStringLiteral("A.bin")});
        server.releaseHangs();
        QVERIFY2(mountview::eventually([&] { return tree(share) == QStringList{QStringLiteral("A.bin=mine")}; }, 15000),
                 qPrintable(tree(share).join(QLatin1Char(' '))));
        QCOMPARE(mountview::entries(m), QStringList{QStringLiteral("A.bin")});
    }

    // A file renamed to another case of its name and then away, a folder made at the name: the first
    // rename's landing lists the server's file there, which must not take the new folder's place.
    void folderMadeWhereARenamedFileWas()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString share = root.path() + QStringLiteral("/Share");
        QVERIFY(fill(share, {QStringLiteral("A.BIN=a"), QStringLiteral("D=d")}));
        TestServer::Options options{root.path()};
        options.version = QStringLiteral("6.0.0.0");
        TestServer server(options);
        QVERIFY(server.start());
        // Each rename waits for its own release.
        server.addFault(heldRenames(1));
        const int firstHeld = server.addFault(heldRenames(0, 1));
        DriveHarness drive(server);
        drive.writeSession({{"Share"}});
        DRIVE_START(drive);
        const QString m = drive.path(QStringLiteral("Share"));
        QCOMPARE(mountview::entries(m), (QStringList{QStringLiteral("A.BIN"), QStringLiteral("D")}));
        struct stat st;
        QCOMPARE(::stat(path8(m, "a.bin").constData(), &st), 0);
        QCOMPARE(errnoOf(::rename(path8(m, "A.BIN").constData(), path8(m, "a.bin").constData())), 0);
        QCOMPARE(writeWith(m, "A.BIN", O_WRONLY | O_CREAT | O_TRUNC, "mine"), 0);
        QCOMPARE(::stat(path8(m, "A.bin").constData(), &st), 0);
        QCOMPARE(errnoOf(::rename(path8(m, "A.bin").constData(), path8(m, "D").constData())), 0);
        QCOMPARE(errnoOf(::mkdir(path8(m, "a.bin").constData(), 0755)), 0);
        QCOMPARE(mountview::save(m + QStringLiteral("/A.bin/in.bin"), "in"), 0);

        QVERIFY(mountview::eventually([&] { return server.faultHits(firstHeld) == 1; }, 15000));
        server.releaseHangs();
        QVERIFY2(mountview::eventually([&] { return tree(share).contains(QStringLiteral("a.bin=a")); }, 15000),
                 qPrintable(tree(share).join(QLatin1Char(' '))));
        QCOMPARE(mountview::entries(m), (QStringList{QStringLiteral("D"), QStringLiteral("a.bin")}));
        QCOMPARE(mountview::readAll(m + QStringLiteral("/A.BIN/in.bin")), QByteArray("in"));

        server.releaseHangs();
        const QStringList after{QStringLiteral("D=mine"), QStringLiteral("a.bin/"), QStringLiteral("a.bin/in.bin=in")};
        QVERIFY2(mountview::eventually([&] { return tree(share) == after; }, 15000), qPrintable(tree(share).join(QLatin1Char(' '))));
        QCOMPARE(mountview::entries(m), (QStringList{QStringLiteral("D"), QStringLiteral("a.bin")}));
        QCOMPARE(mountview::readAll(m + QStringLiteral("/A.BIN/in.bin")), QByteArray("in"));
    }

    // A colleague's file that came after the folder was listed, saved over from the mount in another
    // case: the save is kept beside it, and the colleague's bytes stay.
    void colleaguesFileInAnotherCaseIsKept()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString share = root.path() + QStringLiteral("/Share");
        QVERIFY(QDir().mkpath(share));
        TestServer::Options options{root.path()};
        options.version = QStringLiteral("6.0.0.0");
        TestServer server(options);
        QVERIFY(server.start());
        DriveHarness drive(server);
        drive.writeSession({{"Share"}});
        DRIVE_START(drive);
        const QString m = drive.path(QStringLiteral("Share"));
        QCOMPARE(mountview::entries(m), QStringList());
        QVERIFY(DriveHarness::writeFile(share, QStringLiteral("Report.txt"), "colleague"));
        QCOMPARE(writeWith(m, "report.txt", O_WRONLY | O_CREAT | O_TRUNC, "mine"), 0);
        const QRegularExpression kept(QStringLiteral("^report \\d{8} \\d{6}\\.txt=mine$"));
        QVERIFY2(mountview::eventually(
                     [&] {
                         const QStringList files = tree(share);
                         return files.size() == 2 && files.contains(QStringLiteral("Report.txt=colleague"))
                                && kept.match(files.last()).hasMatch();
                     },
                     20000),
                 qPrintable(tree(share).join(QLatin1Char(' '))));
    }
};

QTEST_GUILESS_MAIN(tst_DriveNames)
#include "tst_DriveNames.moc"
