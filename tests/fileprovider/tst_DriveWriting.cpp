// The drive's write side through a real FUSE mount: what the shell does shows on the server (saves in
// the background, so the checks wait for it), and a save the server refuses is kept and written back
// later.
#include "DriveHarness.h"

#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace control = platform::fileprovider::DomainControl;

namespace {

/// "path" for folders with a trailing "/", "path=contents" for files, sorted.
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

int shell(const QString& script)
{
    return DriveHarness::run(QStringLiteral("sh"), {QStringLiteral("-c"), script});
}

} // namespace

class tst_DriveWriting : public QObject {
    Q_OBJECT

private slots:
    // The size notice's drive starts first: its notices are held for the first 10 seconds after the
    // extension starts, which the other tests spend.
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(m_notices.listen());
        QVERIFY(DriveHarness::writeFile(m_root.path() + QStringLiteral("/limited"), QStringLiteral("Docs/e.txt"), "old"));
        TestServer::Options options;
        options.root = m_root.path() + QStringLiteral("/limited");
        options.version = QStringLiteral("6.0.0.0");
        m_limitedServer = std::make_unique<TestServer>(options);
        QVERIFY(m_limitedServer->start());
        m_limitedDrive = std::make_unique<DriveHarness>(*m_limitedServer);
        m_limitedDrive->writeSession({{"Docs"}}, {{"mapDriveSizeLimit", 100.0}});
        DRIVE_START(*m_limitedDrive);
        m_limitedSince.start();
        // Refused within the quiet period: no notice.
        QCOMPARE(overLimitCopy(QStringLiteral("Docs/early.bin")), EFBIG);
    }

    void cleanupTestCase()
    {
        m_limitedDrive.reset();
        if (m_limitedServer)
            m_limitedServer->stop();
    }

    void init()
    {
        QVERIFY(m_root.isValid());
        QDir().mkpath(srv() + QStringLiteral("/Docs/Full"));
        write("Docs/Full/x.txt", "inner");
        write("Docs/e.txt", "old\n");
        TestServer::Options options{srv()};
        // The block writer without WriteFile5's fixed pause before the close keeps the tests quick.
        options.version = QStringLiteral("6.0.0.0");
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
    }

    void cleanup()
    {
        m_drive.reset();
        m_server->stop();
        m_server.reset();
        QDir(srv()).removeRecursively();
    }

    void shellOperationsShowOnTheServer()
    {
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QString m = m_drive->path("Docs");
        struct Step {
            QString script;
            int status;
            QStringList server;
        };
        const QList<Step> steps = {
            {"mkdir M/New", 0, {"Full/", "Full/x.txt=inner", "New/", "e.txt=old\n"}},
            {"touch M/t.txt", 0, {"Full/", "Full/x.txt=inner", "New/", "e.txt=old\n", "t.txt="}},
            {"printf hello > M/New/h.txt", 0,
             {"Full/", "Full/x.txt=inner", "New/", "New/h.txt=hello", "e.txt=old\n", "t.txt="}},
            {"echo edited >> M/e.txt", 0,
             {"Full/", "Full/x.txt=inner", "New/", "New/h.txt=hello", "e.txt=old\nedited\n", "t.txt="}},
            // An editor's save: a temporary file renamed over the file.
            {"printf v2 > M/New/.h.txt.swp && mv M/New/.h.txt.swp M/New/h.txt", 0,
             {"Full/", "Full/x.txt=inner", "New/", "New/h.txt=v2", "e.txt=old\nedited\n", "t.txt="}},
            {"mv M/t.txt M/t2.txt", 0,
             {"Full/", "Full/x.txt=inner", "New/", "New/h.txt=v2", "e.txt=old\nedited\n", "t2.txt="}},
            {"mv M/t2.txt M/New/", 0,
             {"Full/", "Full/x.txt=inner", "New/", "New/h.txt=v2", "New/t2.txt=", "e.txt=old\nedited\n"}},
            {"mv M/New M/Renamed", 0,
             {"Full/", "Full/x.txt=inner", "Renamed/", "Renamed/h.txt=v2", "Renamed/t2.txt=", "e.txt=old\nedited\n"}},
            {"cat M/Renamed/h.txt | grep -q v2", 0,
             {"Full/", "Full/x.txt=inner", "Renamed/", "Renamed/h.txt=v2", "Renamed/t2.txt=", "e.txt=old\nedited\n"}},
            {"rm M/e.txt", 0, {"Full/", "Full/x.txt=inner", "Renamed/", "Renamed/h.txt=v2", "Renamed/t2.txt="}},
            {"rmdir M/Full", 1, {"Full/", "Full/x.txt=inner", "Renamed/", "Renamed/h.txt=v2", "Renamed/t2.txt="}},
            {"rm M/Full/x.txt && rmdir M/Full", 0, {"Renamed/", "Renamed/h.txt=v2", "Renamed/t2.txt="}},
            {"truncate -s 1 M/Renamed/h.txt", 0, {"Renamed/", "Renamed/h.txt=v", "Renamed/t2.txt="}},
        };
        for (const Step& step : steps) {
            QString script = step.script;
            script.replace(QStringLiteral("M/"), QLatin1Char('\'') + m + QStringLiteral("'/"));
            QCOMPARE(shell(script) == 0 ? 0 : 1, step.status);
            QTRY_COMPARE_WITH_TIMEOUT(tree(srv() + QStringLiteral("/Docs")), step.server, 20000);
        }
        // The mount agrees with the server.
        QCOMPARE(QDir(m).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
                 QStringList{"Renamed"});
    }

    void refusals()
    {
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QByteArray root = QFile::encodeName(m_drive->mountPoint());
        QCOMPARE(::mkdir((root + "/New").constData(), 0755) == 0 ? 0 : errno, EACCES);
        const QByteArray slashy = QFile::encodeName(m_drive->path("Docs/a\\b.txt"));
        const int fd = ::open(slashy.constData(), O_WRONLY | O_CREAT, 0644);
        QCOMPARE(fd < 0 ? errno : 0, EINVAL);
        // Folders never change parent.
        QVERIFY(QDir().mkdir(m_drive->path("Docs/Moving")));
        QCOMPARE(::rename(QFile::encodeName(m_drive->path("Docs/Moving")).constData(),
                          QFile::encodeName(m_drive->path("Docs/Full/Moving")).constData()) == 0 ? 0 : errno,
                 EACCES);
    }

    // The POSIX calls the drive serves and their error codes; the rows marked "differs" are where
    // the drive departs from a local file system on purpose (the README's drive section).
    void posixSubset()
    {
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const auto p = [&](const char* relative) { return QFile::encodeName(m_drive->path(QString::fromUtf8(relative))); };
        const auto result = [](int returned) { return returned < 0 ? errno : 0; };
        const auto openClose = [&](const char* relative, int flags) {
            const int fd = ::open(p(relative).constData(), flags, 0644);
            if (fd < 0)
                return errno;
            return ::close(fd) == 0 ? 0 : errno;
        };
        const timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
        const QDir top(m_drive->mountPoint());
        const struct {
            const char* what;
            std::function<int()> call;
            int expected;
        } cases[] = {
            {"open a missing file", [&] { return openClose("Docs/none.txt", O_RDONLY); }, ENOENT},
            {"create a file", [&] { return openClose("Docs/new.txt", O_WRONLY | O_CREAT | O_EXCL); }, 0},
            {"create exclusively over a file", [&] { return openClose("Docs/e.txt", O_WRONLY | O_CREAT | O_EXCL); }, EEXIST},
            {"open a folder for writing", [&] { return openClose("Docs/Full", O_WRONLY); }, EISDIR},
            {"create in a missing folder", [&] { return openClose("Docs/None/a.txt", O_WRONLY | O_CREAT); }, ENOENT},
            {"mkdir", [&] { return result(::mkdir(p("Docs/Made").constData(), 0755)); }, 0},
            {"mkdir over a folder", [&] { return result(::mkdir(p("Docs/Full").constData(), 0755)); }, EEXIST},
            {"rmdir a file", [&] { return result(::rmdir(p("Docs/e.txt").constData())); }, ENOTDIR},
            {"rmdir a folder with contents", [&] { return result(::rmdir(p("Docs/Full").constData())); }, ENOTEMPTY},
            {"rmdir an empty folder", [&] { return result(::rmdir(p("Docs/Made").constData())); }, 0},
            {"unlink a folder", [&] { return result(::unlink(p("Docs/Full").constData())); }, EISDIR},
            {"unlink a missing file", [&] { return result(::unlink(p("Docs/none.txt").constData())); }, ENOENT},
            {"unlink", [&] { return result(::unlink(p("Docs/new.txt").constData())); }, 0},
            {"rename a missing file", [&] { return result(::rename(p("Docs/none.txt").constData(), p("Docs/n.txt").constData())); }, ENOENT},
            {"rename a file over a folder", [&] { return result(::rename(p("Docs/e.txt").constData(), p("Docs/Full").constData())); }, EISDIR},
            {"rename a folder over a file", [&] { return result(::rename(p("Docs/Full").constData(), p("Docs/e.txt").constData())); }, ENOTDIR},
            {"rename without replacing",
             [&] {
                 QFile::copy(m_drive->path("Docs/e.txt"), m_drive->path("Docs/f.txt"));
                 return result(::renameat2(AT_FDCWD, p("Docs/f.txt").constData(), AT_FDCWD, p("Docs/e.txt").constData(),
                                           RENAME_NOREPLACE));
             },
             EEXIST},
            {"rename", [&] { return result(::rename(p("Docs/f.txt").constData(), p("Docs/g.txt").constData())); }, 0},
            {"truncate", [&] { return result(::truncate(p("Docs/g.txt").constData(), 2)); }, 0},
            {"truncate a folder", [&] { return result(::truncate(p("Docs/Full").constData(), 0)); }, EISDIR},
            {"utimens", [&] { return result(::utimensat(AT_FDCWD, p("Docs/g.txt").constData(), when, 0)); }, 0},
            {"utimens of a missing file", [&] { return result(::utimensat(AT_FDCWD, p("Docs/none.txt").constData(), when, 0)); }, ENOENT},
            {"differs: chmod succeeds and changes nothing", [&] { return result(::chmod(p("Docs/g.txt").constData(), 0600)); }, 0},
            {"differs: mkdir at the top", [&] { return result(::mkdir(QFile::encodeName(top.filePath("New")).constData(), 0755)); }, EACCES},
            {"rename a folder", [&] { return result(::rename(p("Docs/Full").constData(), p("Docs/Made2").constData())); }, 0},
            {"mkdir another", [&] { return result(::mkdir(p("Docs/Other").constData(), 0755)); }, 0},
            {"differs: a folder moved to another folder",
             [&] { return result(::rename(p("Docs/Made2").constData(), p("Docs/Other/Made2").constData())); }, EACCES},
            {"differs: a name with a backslash", [&] { return openClose("Docs/a\\b.txt", O_WRONLY | O_CREAT); }, EINVAL},
        };
        for (const auto& c : cases) {
            const int got = c.call();
            QVERIFY2(got == c.expected, qPrintable(QStringLiteral("%1: %2").arg(QString::fromUtf8(c.what), QString::fromUtf8(strerror(got)))));
        }

        // What succeeded shows on the server.
        QTRY_COMPARE_WITH_TIMEOUT(tree(srv() + QStringLiteral("/Docs")),
                                  QStringList({"Made2/", "Made2/x.txt=inner", "Other/", "e.txt=old\n", "g.txt=ol"}), 20000);
        // The date set reaches the server with the file.
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(srv() + QStringLiteral("/Docs/g.txt")).lastModified().toSecsSinceEpoch(), 1700000000, 20000);
    }

    // A file renamed while it is open for writing: what is written after the rename reaches the server
    // under the new name when the file closes.
    void renameWhileOpen()
    {
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const int fd = ::open(QFile::encodeName(m_drive->path("Docs/e.txt")).constData(), O_WRONLY | O_TRUNC);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "before ", 7), ssize_t(7));
        QCOMPARE(::rename(QFile::encodeName(m_drive->path("Docs/e.txt")).constData(),
                          QFile::encodeName(m_drive->path("Docs/r.txt")).constData()),
                 0);
        QCOMPARE(::write(fd, "after", 5), ssize_t(5));
        QCOMPARE(::close(fd), 0);
        QTRY_COMPARE_WITH_TIMEOUT(tree(srv() + QStringLiteral("/Docs")),
                                  QStringList({"Full/", "Full/x.txt=inner", "r.txt=before after"}), 20000);
    }

    // A second handle writes while the first handle's close is uploading: the server ends with the
    // last bytes written, never a mix, and every close succeeds (a copy shortened under the upload
    // used to fail the first close).
    void writeDuringUpload_data()
    {
        QTest::addColumn<bool>("truncateFirst");
        QTest::addColumn<QByteArray>("second");
        QTest::newRow("overwrites") << false << QByteArray("second save, longer");
        QTest::newRow("truncates and shortens") << true << QByteArray("2nd");
    }

    void writeDuringUpload()
    {
        QFETCH(bool, truncateFirst);
        QFETCH(QByteArray, second);
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        const QByteArray file = QFile::encodeName(m_drive->path("Docs/e.txt"));
        const int first = ::open(file.constData(), O_WRONLY | O_TRUNC);
        QVERIFY(first >= 0);
        const QByteArray firstSave(64 * 1024, 'a');
        QCOMPARE(::write(first, firstSave.constData(), size_t(firstSave.size())), ssize_t(firstSave.size()));

        // The block writer sets the length before it reads and sends the blocks.
        TestServer::Fault slow;
        slow.endpoint = QStringLiteral("/api/v1/file/SetLength");
        slow.delayMs = 1500;
        slow.times = 1;
        const int id = m_server->addFault(slow);
        std::atomic<int> firstClose{-1};
        std::thread closing([&] { firstClose = ::close(first) == 0 ? 0 : errno; });
        // A failed check returns early: the close still ends first.
        const auto joined = qScopeGuard([&] {
            if (closing.joinable())
                closing.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 10000);
        // The upload of the first save is in flight: it starts once the file's last writer is gone.
        const int other = ::open(file.constData(), O_WRONLY);
        QVERIFY(other >= 0);
        if (truncateFirst)
            QCOMPARE(::ftruncate(other, 0), 0);
        QCOMPARE(::pwrite(other, second.constData(), size_t(second.size()), 0), ssize_t(second.size()));
        const int otherClose = ::close(other) == 0 ? 0 : errno;
        if (closing.joinable())
            closing.join();
        QCOMPARE(firstClose.load(), 0);
        QCOMPARE(otherClose, 0);
        const QByteArray expected = truncateFirst ? second : second + firstSave.mid(second.size());
        const auto onServer = [&] {
            QFile file(srv() + QStringLiteral("/Docs/e.txt"));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QTRY_COMPARE_WITH_TIMEOUT(onServer(), expected, 20000);
    }

    // New files in a folder of thousands cost their look-ups what they cost in an empty one: the host
    // keeps each folder's entries in place, and says at unmount how many entries it copied.
    void lookUpsDoNotGrowWithTheFolder()
    {
        for (int i = 0; i < 2000; ++i)
            write(QStringLiteral("Docs/Big/s%1.txt").arg(i), "s");
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QTemporaryDir local;
        for (int i = 0; i < 300; ++i)
            QVERIFY(DriveHarness::writeFile(local.path(), QStringLiteral("New/n%1.txt").arg(i), "n"));
        QCOMPARE(shell(QStringLiteral("cp %1/New/* %2").arg(local.path(), m_drive->path("Docs/Big"))), 0);
        QCOMPARE(QDir(m_drive->path("Docs/Big")).entryList(QDir::Files).size(), 2300);
        m_drive->stop();
        const QString log = m_drive->hostOutput();
        const QRegularExpressionMatch counts =
            QRegularExpression(QStringLiteral("after (\\d+) look-ups; (\\d+) listing entries copied")).match(log);
        QVERIFY2(counts.hasMatch(), qPrintable(log.right(2000)));
        const qint64 lookups = counts.captured(1).toLongLong();
        const qint64 copied = counts.captured(2).toLongLong();
        // The folder is filled once and listed once; a look-up that copied the folder would cost
        // 300 x 2,000 entries.
        QVERIFY2(lookups >= 300, qPrintable(QString::number(lookups)));
        QVERIFY2(copied < 3 * 2300 + 10 * 300, qPrintable(QString::number(copied)));
    }

    // At 7.0.0.0 each upload waits 4 s before its end: saves waiting it out leave their place to
    // others, so many small saves go up together, not eight at a time.
    void smallSavesAt7StartTogether()
    {
        m_server->setServerVersion(QStringLiteral("7.0.0.0"));
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QTemporaryDir local;
        for (int i = 0; i < 40; ++i)
            QVERIFY(DriveHarness::writeFile(local.path(), QStringLiteral("Many/m%1.txt").arg(i), QByteArray::number(i)));
        QCOMPARE(DriveHarness::run(QStringLiteral("cp"), {QStringLiteral("-r"), local.path() + QStringLiteral("/Many"),
                                                           m_drive->path("Docs")}),
                 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(QStringLiteral("/api/v1/file/WriteFile5End")).size(), 40, 90000);
        const auto starts = m_server->requests(QStringLiteral("/api/v1/file/WriteFile5Start"));
        const auto ends = m_server->requests(QStringLiteral("/api/v1/file/WriteFile5End"));
        QCOMPARE(starts.size(), 40);
        QDateTime lastStart = starts.first().time;
        QDateTime firstEnd = ends.first().time;
        for (const auto& start : starts)
            lastStart = std::max(lastStart, start.time);
        for (const auto& end : ends)
            firstEnd = std::min(firstEnd, end.time);
        QVERIFY2(lastStart < firstEnd, qPrintable(lastStart.toString(Qt::ISODateWithMs) + QStringLiteral(" / ")
                                                  + firstEnd.toString(Qt::ISODateWithMs)));
    }

    // Large blocks reach the host one way and small ones another: every byte lands where it was
    // written whichever way each block came, and a file written between them keeps its own.
    void largeAndSmallWritesInTurn()
    {
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        QByteArray expected;
        const int fd = ::open(QFile::encodeName(m_drive->path("Docs/mixed.bin")).constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        auto guard = qScopeGuard([fd] { ::close(fd); });
        const QList<qsizetype> sizes{1024 * 1024, 7, 256 * 1024, 1, 40 * 1024, 31 * 1024, 300 * 1024, 3, 512 * 1024};
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            QByteArray block(sizes[i], '\0');
            for (qsizetype j = 0; j < block.size(); ++j)
                block[j] = char('a' + (i * 7 + j / 512) % 26);
            QCOMPARE(::write(fd, block.constData(), size_t(block.size())), ssize_t(block.size()));
            expected += block;
            if (i == 3)
                QVERIFY(DriveHarness::writeFile(m_drive->path("Docs"), QStringLiteral("between.txt"), "between"));
        }
        // Written again across the seam of the first two blocks.
        QCOMPARE(::pwrite(fd, "XYZ", 3, 1024 * 1024 - 1), ssize_t(3));
        expected.replace(1024 * 1024 - 1, 3, "XYZ");
        guard.dismiss();
        QCOMPARE(::close(fd), 0);
        QFile mounted(m_drive->path("Docs/mixed.bin"));
        QVERIFY(mounted.open(QIODevice::ReadOnly));
        QVERIFY(mounted.readAll() == expected);
        // The server may show the file's full size before its last block is written.
        const auto served = [this] {
            QFile file(srv() + QStringLiteral("/Docs/mixed.bin"));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(served() == expected, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(tree(srv() + QStringLiteral("/Docs")).filter(QStringLiteral("between")),
                                  QStringList{QStringLiteral("between.txt=between")}, 20000);
    }

    void refusedSaveIsKeptAndWrittenBackLater()
    {
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        TestServer::Fault fault;
        fault.endpoint = QStringLiteral("/api/v1/file/WriteFile*");
        fault.status = 500;
        fault.body = "{\"Message\":\"disk full\"}";
        const int id = m_server->addFault(fault);

        const QString file = m_drive->path("Docs/e.txt");
        QFile save(file);
        QVERIFY(save.open(QIODevice::WriteOnly | QIODevice::Truncate));
        save.write("new contents");
        save.close();
        const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_APPEND);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "!", 1), ssize_t(1));
        // The close is local; the refusal comes later, from the write-back.
        QCOMPARE(::close(fd) == 0 ? 0 : errno, 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);

        // The mount shows the save; the server still has the old contents.
        QFile shown(file);
        QVERIFY(shown.open(QIODevice::ReadOnly));
        QCOMPARE(shown.readAll(), QByteArray("new contents!"));
        shown.close();
        QVERIFY(!tree(srv() + QStringLiteral("/Docs")).contains(QStringLiteral("e.txt=new contents!")));

        // Once the server takes it again, the next working-set signal writes it back.
        m_server->removeFault(id);
        const QDBusMessage reply = m_drive->call(QString::fromLatin1(control::methodSignalEnumerator),
                                                 {QString::fromLatin1(control::workingSetIdentifier)});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QTRY_COMPARE_WITH_TIMEOUT(tree(srv() + QStringLiteral("/Docs")),
                                  (QStringList{"Full/", "Full/x.txt=inner", "e.txt=new contents!"}), 20000);
    }

    void overSizeLimitFails()
    {
        m_drive->writeSession({{"Docs"}}, {{"mapDriveSizeLimit", 100.0}});
        DRIVE_START(*m_drive);
        const int fd = ::open(QFile::encodeName(m_drive->path("Docs/big.bin")).constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        // Up to the limit is fine; the write that passes it fails, and the file's save with it.
        const QByteArray bytes(100, 'x');
        QCOMPARE(::write(fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        QCOMPARE(::write(fd, "y", 1) < 0 ? errno : 0, EFBIG);
        ::close(fd);
        // Beside it, a file within the limit: once it is on the server, a wrongly queued save of the
        // refused one would have gone too.
        QVERIFY(DriveHarness::writeFile(m_drive->path("Docs"), QStringLiteral("small.txt"), "small"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(srv() + QStringLiteral("/Docs/small.txt")), 20000);
        QVERIFY(!QFile::exists(srv() + QStringLiteral("/Docs/big.bin")));
        QVERIFY(!QFile::exists(m_drive->path("Docs/big.bin")));
    }

    // The kernel sends a write that ends a page it does not hold whole as two requests: here the second
    // passes the size limit, so write() returns the first's count and sets no errno. A save that
    // returned such a short count is a failed one (the next write tells why), never a success.
    void shortWriteFailsTheSave()
    {
        m_drive->writeSession({{"Docs"}}, {{"mapDriveSizeLimit", 8192.0}});
        DRIVE_START(*m_drive);
        const QString path = m_drive->path("Docs/short.bin");
        QCOMPARE(mountview::save(path, QByteArray(5000, 'a')), 0);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND);
        QVERIFY(fd >= 0);
        const QByteArray more(4000, 'b');
        errno = 0;
        const ssize_t wrote = ::write(fd, more.constData(), size_t(more.size()));
        // A kernel that sends it as one request fails it whole.
        QVERIFY2((wrote == 8192 - 5000 && errno == 0) || (wrote < 0 && errno == EFBIG), qPrintable(QString::number(wrote)));
        ::close(fd);
        errno = 0;
        QCOMPARE(mountview::save(m_drive->path("Docs/other.bin"), QByteArray(5000, 'a')), 0);
        errno = 0;
        QCOMPARE(mountview::save(m_drive->path("Docs/other.bin"), more, O_APPEND), EFBIG);
    }

    void unmountWritesBackFirst()
    {
        m_drive->writeSession({{"Docs"}});
        DRIVE_START(*m_drive);
        TestServer::Fault fault;
        fault.endpoint = QStringLiteral("/api/v1/file/WriteFile*");
        fault.status = 500;
        const int id = m_server->addFault(fault);
        const int fd = ::open(QFile::encodeName(m_drive->path("Docs/e.txt")).constData(), O_WRONLY | O_TRUNC);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "kept", 4), ssize_t(4));
        QCOMPARE(::close(fd) == 0 ? 0 : errno, 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        m_server->removeFault(id);
        m_drive->stop();
        QCOMPARE(tree(srv() + QStringLiteral("/Docs")), (QStringList{"Full/", "Full/x.txt=inner", "e.txt=kept"}));
    }

    // Kept last: by now the limited drive's quiet period is over (whatever is left of it is waited out).
    void overSizeLimitNotice()
    {
        if (!m_limitedDrive)
            QSKIP("the limited drive did not start");
        const qint64 quietMs = 10000 + 200;
        if (m_limitedSince.elapsed() < quietMs)
            QTest::qWait(int(quietMs - m_limitedSince.elapsed()));
        QCOMPARE(overLimitCopy(QStringLiteral("Docs/big.bin")), EFBIG);
        // One notice: the early refusal's was held (only this drive has a size limit).
        const QString sizeNotice = QStringLiteral("com.brackenhold.fp.size.error");
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.names.filter(sizeNotice), QStringList{sizeNotice}, 5000);
        QVERIFY(!QFile::exists(m_root.path() + QStringLiteral("/limited/Docs/big.bin")));
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }
    void write(const QString& relative, const QByteArray& bytes)
    {
        QVERIFY(DriveHarness::writeFile(srv(), relative, bytes));
    }

    /// cp's way into the limited drive: the error that ends it, 0 when none.
    int overLimitCopy(const QString& relative)
    {
        const int fd = ::open(QFile::encodeName(m_limitedDrive->path(relative)).constData(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return errno;
        const QByteArray bytes(200, 'x');
        if (::write(fd, bytes.constData(), size_t(bytes.size())) != ssize_t(bytes.size())) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        return ::close(fd) == 0 ? 0 : errno;
    }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
    std::unique_ptr<TestServer> m_limitedServer;
    std::unique_ptr<DriveHarness> m_limitedDrive;
    QElapsedTimer m_limitedSince;
    BusNoticeRecorder m_notices;
};

QTEST_GUILESS_MAIN(tst_DriveWriting)
#include "tst_DriveWriting.moc"
