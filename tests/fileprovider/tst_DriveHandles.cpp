// A file open for writing on a real mount follows the file when its folder is renamed under it: the
// close through that handle journals the save under the file's new path, and the server gets it there
// byte for byte, also after a kill, whatever the folder's name was when the handle was opened. A handle
// opened as the file's waiting save begins is a save of its own, never taken for sent with that one.
#include "DriveHarness.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using mountview::files;
using mountview::readAll;

namespace {

int renameError(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    return ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
}

// Every upload of a file goes through it once.
const QString upload = QStringLiteral("/api/v1/file/SetLength");

} // namespace

class tst_DriveHandles : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        QDir(srv()).removeRecursively();
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/A/f.txt"), "old"));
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

    // A file (there before, or new) is opened in folder A and written; another program renames A to A2;
    // the handle writes on and closes. The save is A2's file, on the mount at once and on the server once,
    // byte for byte, with the server reachable, gone meanwhile, or holding the upload while the host is
    // killed after the close.
    void closeAfterTheFolderIsRenamed_data()
    {
        QTest::addColumn<bool>("newFile");
        QTest::addColumn<QString>("mode");   // "reachable", "offline", "killed"
        for (const bool newFile : {false, true})
            for (const char* mode : {"reachable", "offline", "killed"})
                QTest::addRow("%s, %s", newFile ? "new file" : "file there before", mode) << newFile << QString::fromLatin1(mode);
    }

    void closeAfterTheFolderIsRenamed()
    {
        QFETCH(bool, newFile);
        QFETCH(QString, mode);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(readAll(docs + QStringLiteral("/A/f.txt")), QByteArray("old"));
        const QString name = newFile ? QStringLiteral("n.txt") : QStringLiteral("f.txt");
        QMap<QString, QByteArray> expected{{QStringLiteral("A2/f.txt"), "old"}};
        int fault = -1;
        if (mode == QLatin1String("offline")) {
            fault = DriveHarness::serverGone(*m_server);
        } else if (mode == QLatin1String("killed")) {
            TestServer::Fault hang;
            hang.endpoint = upload;
            hang.hang = true;
            fault = m_server->addFault(hang);
        }
        const int fd = ::open(QFile::encodeName(docs + QStringLiteral("/A/") + name).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        QVERIFY(writeAll(fd, "written in A, "));
        QCOMPARE(renameError(docs + QStringLiteral("/A"), docs + QStringLiteral("/A2")), 0);
        QVERIFY(writeAll(fd, "closed in A2"));
        QCOMPARE(::close(fd), 0);
        expected.insert(QStringLiteral("A2/") + name, "written in A, closed in A2");
        QCOMPARE(files(docs), expected);
        if (mode == QLatin1String("killed")) {
            QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(fault) >= 1, 10000);
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        if (fault >= 0) {
            m_server->removeFault(fault);
            m_server->releaseHangs();
        }
        if (mode == QLatin1String("killed"))
            DRIVE_START(*m_drive);
        else
            m_drive->signalWorkingSet();
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(m_drive->pendingChanges().first, 0, 10000);
        QCOMPARE(files(docs), expected);
        QVERIFY(!QFileInfo::exists(m_drive->unsentFolder()) || files(m_drive->unsentFolder()).isEmpty());
    }

    // Files written through handles opened in a folder are closed while another program renames the folder
    // the whole time, each close landing at any moment of a rename: every one is journaled and saved where
    // the folder ends, byte for byte, also after a kill once the program is done.
    void closesWhileTheFolderIsRenamedAgainAndAgain()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(readAll(docs + QStringLiteral("/A/f.txt")), QByteArray("old"));
        // Opened and written first; closed while another program renames their folder, again and again.
        QMap<QString, QByteArray> written{{QStringLiteral("f.txt"), "old"}};
        QList<int> open;
        for (int i = 0; i < 150; ++i) {
            const QString file = QStringLiteral("c%1.txt").arg(i);
            const QByteArray bytes = QByteArray("close number ") + QByteArray::number(i);
            const int fd = ::open(QFile::encodeName(docs + QStringLiteral("/A/") + file).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            QVERIFY(writeAll(fd, bytes));
            open.append(fd);
            written.insert(file, bytes);
        }
        std::atomic<bool> stop{false};
        std::atomic<int> renames{0};
        // A new name each time: the folder's earlier names are not taken again meanwhile.
        std::thread renamer([&] {
            QString at = QStringLiteral("A");
            while (!stop.load()) {
                const QString next = QStringLiteral("A%1").arg(renames.load() + 1);
                if (renameError(docs + QLatin1Char('/') + at, docs + QLatin1Char('/') + next) != 0)
                    break;
                at = next;
                renames.fetch_add(1);
            }
        });
        QStringList failed;
        for (int i = 0; i < open.size(); ++i) {
            if (::close(open.at(i)) != 0)
                failed.append(QStringLiteral("close %1: %2").arg(i).arg(errno));
            // A close at another moment of the renames each time.
            ::usleep(useconds_t(200 + 97 * (i % 13)));
        }
        stop.store(true);
        renamer.join();
        QVERIFY2(failed.isEmpty(), qPrintable(failed.mid(0, 10).join(QLatin1String(", "))));
        QVERIFY2(renames.load() > 20, qPrintable(QStringLiteral("%1 renames").arg(renames.load())));
        const QString at = QStringLiteral("A%1").arg(renames.load());
        QMap<QString, QByteArray> expected;
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            expected.insert(at + QLatin1Char('/') + it.key(), it.value());
        QCOMPARE(files(docs), expected);
        // Whatever was not on the server yet comes back from the journal.
        QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        DRIVE_START(*m_drive);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(m_drive->pendingChanges().first, 0, 10000);
        QCOMPARE(files(docs), expected);
        QVERIFY(!QFileInfo::exists(m_drive->unsentFolder()) || files(m_drive->unsentFolder()).isEmpty());
    }

    // A program opens a file for writing just as its waiting save starts (the host holds the save there),
    // writes it whole and closes it once that save is on the server: the close is a save of its own. The
    // mount reads the program's bytes, also after a rename of the folder, and the server gets them.
    void writtenAsItsSaveStarts_data()
    {
        QTest::addColumn<bool>("newFile");
        QTest::addColumn<bool>("folderRenamed");
        QTest::newRow("new file") << true << false;
        QTest::newRow("file there before") << false << false;
        QTest::newRow("new file, its folder renamed") << true << true;
    }

    void writtenAsItsSaveStarts()
    {
        QFETCH(bool, newFile);
        QFETCH(bool, folderRenamed);
        const QString pause = m_drive->pauseAt(QStringLiteral("saveStarting"));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(readAll(docs + QStringLiteral("/A/f.txt")), QByteArray("old"));
        const QString name = newFile ? QStringLiteral("n.txt") : QStringLiteral("f.txt");
        const QByteArray first = "the first save";
        const QByteArray second = mountview::patterned(200000);
        QVERIFY(QFile(pause).open(QIODevice::WriteOnly));
        QCOMPARE(mountview::save(docs + QStringLiteral("/A/") + name, first), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pause + QStringLiteral(".reached")), 20000);
        const int fd = ::open(QFile::encodeName(docs + QStringLiteral("/A/") + name).constData(), O_WRONLY | O_TRUNC);
        QVERIFY(fd >= 0);
        QVERIFY(writeAll(fd, second));
        QFile::remove(pause);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/A/") + name), first, 20000);
        QCOMPARE(::close(fd), 0);
        const QString folder = folderRenamed ? QStringLiteral("A2") : QStringLiteral("A");
        if (folderRenamed)
            QCOMPARE(renameError(docs + QStringLiteral("/A"), docs + QStringLiteral("/A2")), 0);
        QMap<QString, QByteArray> expected{{folder + QStringLiteral("/f.txt"), "old"}};
        expected.insert(folder + QLatin1Char('/') + name, second);
        QCOMPARE(files(docs), expected);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(m_drive->pendingChanges().first, 0, 10000);
        QCOMPARE(files(docs), expected);
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveHandles)
#include "tst_DriveHandles.moc"
