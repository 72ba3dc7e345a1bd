// A host killed while the server cannot be reached, started again on the same cache while it still cannot:
// the tree the drive listed before is shown and usable, and once the server answers every change made
// meanwhile reaches it once.
#include "DriveHarness.h"

#include "platform/fileprovider/KeptState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using mountview::entries;
using mountview::readAll;
using mountview::save;

namespace {

const QStringList changeEndpoints{
    QStringLiteral("/api/v1/folder/CreateDirectory"), QStringLiteral("/api/v1/folder/MoveDirectory"),
    QStringLiteral("/api/v1/folder/DeleteDirectory"), QStringLiteral("/api/v1/file/MoveFile"),
    QStringLiteral("/api/v1/file/DeleteFile"),        QStringLiteral("/api/v1/file/SetLength"),
};

} // namespace

class tst_DriveOfflineRestart : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "original"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Old/o.txt"), "old"));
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

    // The tree listed and read, the server gone, the host killed and started again: one program's call
    // (its result checked on the mount at once; or made before the kill, journaled), then the server back. The server's tree is then the
    // mount's, and each change went up once. Made before the kill, the changes' journal goes over what the
    // host kept as it stood before them (`keptLags`: a kill within the moment it waits before writing) or
    // after them: the mount shows the same either way, and reads the files it read before.
    void changedAfterAnOfflineRestart_data()
    {
        QTest::addColumn<QString>("step");   // calls separated by "; "
        QTest::addColumn<bool>("beforeKill");   // made offline before the kill, the restart only lists
        QTest::addColumn<bool>("keptLags");
        QTest::addColumn<QStringList>("shown");   // Docs and Docs/<folder> as listed offline after the step
        QTest::addColumn<QStringList>("read");   // "path=contents" read offline after the restart
        QTest::addColumn<QStringList>("sentOnce");
        const auto api = [](const char* endpoint) { return QStringLiteral("/api/v1/") + QLatin1String(endpoint); };
        const QStringList removals{api("file/DeleteFile"), api("folder/DeleteDirectory")};
        QTest::newRow("ls") << "ls" << false << false << QStringList{"Old", "Old/o.txt", "e.txt"} << QStringList{} << QStringList{};
        QTest::newRow("cat") << "cat e.txt" << false << false << QStringList{"Old", "Old/o.txt", "e.txt"} << QStringList{}
                             << QStringList{};
        QTest::newRow("create and write") << "write n.txt" << false << false << QStringList{"Old", "Old/o.txt", "e.txt", "n.txt"}
                                          << QStringList{} << QStringList{api("file/SetLength")};
        QTest::newRow("write over") << "write e.txt" << false << false << QStringList{"Old", "Old/o.txt", "e.txt"} << QStringList{}
                                    << QStringList{api("file/SetLength")};
        QTest::newRow("mkdir") << "mkdir New" << false << false << QStringList{"New", "Old", "Old/o.txt", "e.txt"} << QStringList{}
                               << QStringList{api("folder/CreateDirectory")};
        QTest::newRow("mv file") << "mv e.txt Old/e2.txt" << false << false << QStringList{"Old", "Old/e2.txt", "Old/o.txt"}
                                 << QStringList{} << QStringList{api("file/MoveFile")};
        QTest::newRow("mv folder") << "mv Old Older" << false << false << QStringList{"Older", "Older/o.txt", "e.txt"}
                                   << QStringList{} << QStringList{api("folder/MoveDirectory")};
        QTest::newRow("rm") << "rm e.txt" << false << false << QStringList{"Old", "Old/o.txt"} << QStringList{} << removals;
        QTest::newRow("rm -r") << "rm -r Old" << false << false << QStringList{"e.txt"} << QStringList{} << removals;
        for (const bool lags : {false, true}) {
            const QString killed = lags ? QStringLiteral(", killed before it was kept") : QStringLiteral(", killed");
            const auto row = [&](const char* name) { return (QLatin1String(name) + killed).toUtf8(); };
            QTest::newRow(row("create and write").constData()) << "write n.txt" << true << lags
                                                   << QStringList{"Old", "Old/o.txt", "e.txt", "n.txt"}
                                                   << QStringList{"e.txt=original", "n.txt=new n.txt"}
                                                   << QStringList{api("file/SetLength")};
            QTest::newRow(row("mv folder").constData()) << "mv Old Older" << true << lags << QStringList{"Older", "Older/o.txt", "e.txt"}
                                            << QStringList{"Older/o.txt=old"} << QStringList{api("folder/MoveDirectory")};
            QTest::newRow(row("mv file").constData()) << "mv e.txt Old/e2.txt" << true << lags << QStringList{"Old", "Old/e2.txt", "Old/o.txt"}
                                          << QStringList{"Old/e2.txt=original"} << QStringList{api("file/MoveFile")};
            QTest::newRow(row("rename file").constData()) << "mv e.txt f.txt" << true << lags << QStringList{"Old", "Old/o.txt", "f.txt"}
                                              << QStringList{"f.txt=original"} << QStringList{api("file/MoveFile")};
            QTest::newRow(row("mv folder, then a file into it").constData())
                << "mv Old Older; mv e.txt Older/e.txt" << true << lags << QStringList{"Older", "Older/e.txt", "Older/o.txt"}
                << QStringList{"Older/e.txt=original", "Older/o.txt=old"}
                << QStringList{api("folder/MoveDirectory"), api("file/MoveFile")};
            QTest::newRow(row("mv folder, then mkdir of its old name").constData())
                << "mv Old Tmp; mkdir Old" << true << lags << QStringList{"Old", "Tmp", "Tmp/o.txt", "e.txt"}
                << QStringList{"Tmp/o.txt=old"} << QStringList{api("folder/MoveDirectory"), api("folder/CreateDirectory")};
            QTest::newRow(row("mkdir").constData()) << "mkdir New" << true << lags << QStringList{"New", "Old", "Old/o.txt", "e.txt"}
                                        << QStringList{"Old/o.txt=old"} << QStringList{api("folder/CreateDirectory")};
            QTest::newRow(row("mkdir and write in it").constData())
                << "mkdir New; write New/n.txt" << true << lags << QStringList{"New", "New/n.txt", "Old", "Old/o.txt", "e.txt"}
                << QStringList{"New/n.txt=new New/n.txt"} << QStringList{api("folder/CreateDirectory"), api("file/SetLength")};
            QTest::newRow(row("rm").constData()) << "rm e.txt" << true << lags << QStringList{"Old", "Old/o.txt"} << QStringList{"Old/o.txt=old"}
                                     << removals;
            QTest::newRow(row("rm -r").constData()) << "rm -r Old" << true << lags << QStringList{"e.txt"} << QStringList{"e.txt=original"}
                                        << removals;
        }
    }

    void changedAfterAnOfflineRestart()
    {
        QFETCH(QString, step);
        QFETCH(bool, beforeKill);
        QFETCH(bool, keptLags);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, read);
        QFETCH(QStringList, sentOnce);
        const QStringList steps = step.split(QStringLiteral("; "));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        const mountview::Tree before = mountview::tree(docs);
        QCOMPARE(before.files.value(QStringLiteral("e.txt")), QByteArray("original"));
        QCOMPARE(before.files.value(QStringLiteral("Old/o.txt")), QByteArray("old"));
        // The host keeps what it listed and read a moment later.
        QTRY_VERIFY_WITH_TIMEOUT(keptAll(), 10000);
        const int gone = DriveHarness::serverGone(*m_server);
        const QString keptPath = m_drive->cacheDirectory() + QStringLiteral("/kept-listings");
        const QByteArray keptBefore = readAll(keptPath);
        if (beforeKill) {
            // Made offline and journaled.
            for (const QString& call : steps)
                QCOMPARE(made(docs, call), 0);
            // What it moves away leaves the kept listings a moment later.
            if (!keptLags && step.startsWith(QStringLiteral("mv ")))
                QTRY_VERIFY_WITH_TIMEOUT(!keptNames().contains(step.section(QLatin1Char(' '), 1, 1)), 10000);
        }
        QVERIFY(m_drive->killHost());
        // Killed before the host wrote what it kept after the changes.
        if (keptLags) {
            QFile kept(keptPath);
            QVERIFY(kept.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(kept.write(keptBefore), keptBefore.size());
        }
        DRIVE_START(*m_drive);

        for (const QString& call : beforeKill ? QStringList{QStringLiteral("ls")} : steps) {
            const int result = made(docs, call);
            QVERIFY2(result == 0, qPrintable(call + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(result))));
        }

        // What the mount shows offline: the listed tree with the change in it, the sizes as listed.
        QStringList seen;
        for (const QString& name : entries(docs)) {
            seen.append(name);
            if (QFileInfo(docs + QLatin1Char('/') + name).isDir())
                for (const QString& inner : entries(docs + QLatin1Char('/') + name))
                    seen.append(name + QLatin1Char('/') + inner);
        }
        QCOMPARE(seen, shown);
        if (shown.contains(QStringLiteral("Old/o.txt")))
            QCOMPARE(QFileInfo(docs + QStringLiteral("/Old/o.txt")).size(), 3);
        for (const QString& file : read)
            QCOMPARE(readAll(docs + QLatin1Char('/') + file.section(QLatin1Char('='), 0, 0)), file.section(QLatin1Char('='), 1).toUtf8());

        m_server->removeFault(gone);
        m_drive->signalWorkingSet();
        QTRY_COMPARE_WITH_TIMEOUT(m_drive->pendingChanges().first, 0, 30000);
        QString different;
        QTRY_VERIFY2_WITH_TIMEOUT(
            (different = mountview::differences(mountview::tree(docs), mountview::tree(srv() + QStringLiteral("/Docs")))).isEmpty(),
            qPrintable(different), 10000);
        for (const QString& call : steps)
            if (call.startsWith(QStringLiteral("write ")))
                QCOMPARE(readAll(srv() + QStringLiteral("/Docs/") + call.mid(6)), "new " + call.mid(6).toUtf8());
        if (sentOnce.isEmpty())
            QCOMPARE(mountview::tree(docs).files, before.files);
        // One change may take several requests (a file's removal sends DeleteDirectory after its DeleteFile),
        // never the same one twice.
        QStringList sent;
        for (const QString& endpoint : changeEndpoints)
            for (const auto& request : m_server->requests(endpoint))
                if (request.status == 200) {
                    QStringList query;
                    for (auto it = request.query.constBegin(); it != request.query.constEnd(); ++it)
                        query.append(it.key() + QLatin1Char('=') + it.value());
                    sent.append(endpoint + QLatin1Char('?') + query.join(QLatin1Char('&')));
                }
        QVERIFY2(QSet<QString>(sent.cbegin(), sent.cend()).size() == sent.size(), qPrintable(sent.join(QStringLiteral(", "))));
        for (const QString& endpoint : changeEndpoints)
            QVERIFY2((DriveHarness::answered(*m_server, endpoint) > 0) == sentOnce.contains(endpoint),
                     qPrintable(endpoint + QStringLiteral(" in ") + sent.join(QStringLiteral(", "))));
    }

    // Started again with the server there: what a colleague changed while the host was down shows at once,
    // not what the host kept.
    void colleaguesChangesShowAfterARestart()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(mountview::tree(docs).files.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(keptAll(), 10000);
        QVERIFY(m_drive->killHost());
        QVERIFY(QFile::remove(srv() + QStringLiteral("/Docs/e.txt")));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/c.txt"), "colleague's"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Old/o.txt"), "changed by a colleague"));
        DRIVE_START(*m_drive);
        QCOMPARE(entries(docs), (QStringList{QStringLiteral("Old"), QStringLiteral("c.txt")}));
        QCOMPARE(readAll(docs + QStringLiteral("/c.txt")), QByteArray("colleague's"));
        QCOMPARE(readAll(docs + QStringLiteral("/Old/o.txt")), QByteArray("changed by a colleague"));
        QCOMPARE(m_drive->pendingChanges().first, 0);
    }

    // The folders let go while idle are kept all the same: a start while the server cannot be reached
    // lists them and reads what they hold.
    void idleFoldersKeptForAnOfflineStart()
    {
        const QString clock = m_root.path() + QStringLiteral("/clock");
        QVERIFY(DriveHarness::writeFile(m_root.path(), QStringLiteral("clock"), "0"));
        m_drive->setHostEnvironment(QStringLiteral("BKH_USAGE_CLOCK_FILE"), clock);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(mountview::tree(docs).files.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(keptAll(), 10000);
        // Five minutes and more later, without waiting for them.
        QVERIFY(DriveHarness::writeFile(m_root.path(), QStringLiteral("clock"), "301"));
        m_drive->signalWorkingSet();
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("let go of ")), 10000);
        const quint64 written = keptInode();
        QTRY_VERIFY_WITH_TIMEOUT(keptInode() != written, 10000);
        const int gone = DriveHarness::serverGone(*m_server);
        QVERIFY(m_drive->killHost());
        DRIVE_START(*m_drive);
        QCOMPARE(entries(docs), (QStringList{QStringLiteral("Old"), QStringLiteral("e.txt")}));
        QCOMPARE(entries(docs + QStringLiteral("/Old")), QStringList{QStringLiteral("o.txt")});
        QCOMPARE(readAll(docs + QStringLiteral("/Old/o.txt")), QByteArray("old"));
        m_server->removeFault(gone);
    }

    // What the drive kept for one user is not shown to another signed in on the same cache; the same user
    // with the server's address spelled another way is the same session.
    void keptForItsSessionOnly_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("respelled");
        QTest::addColumn<bool>("shown");
        QTest::newRow("another user") << "bob@example.com" << false << false;
        QTest::newRow("the address spelled otherwise") << "ann@example.com" << true << true;
    }

    void keptForItsSessionOnly()
    {
        QFETCH(QString, user);
        QFETCH(bool, respelled);
        QFETCH(bool, shown);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(mountview::tree(docs).files.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(keptAll(), 10000);
        const int gone = DriveHarness::serverGone(*m_server);
        QVERIFY(m_drive->killHost());
        QVariantMap session{{QStringLiteral("userName"), user}};
        if (respelled)
            session.insert(QStringLiteral("server"),
                           m_server->baseUrl().toString().replace(QStringLiteral("http:"), QStringLiteral("HTTP:"))
                               + QStringLiteral("/"));
        m_drive->writeSession({{"Docs"}}, session);
        DRIVE_START(*m_drive);
        if (shown) {
            QCOMPARE(entries(docs), (QStringList{QStringLiteral("Old"), QStringLiteral("e.txt")}));
            QCOMPARE(readAll(docs + QStringLiteral("/e.txt")), QByteArray("original"));
        } else {
            QCOMPARE(mountview::listingError(docs), EIO);
            QCOMPARE(mountview::openError(docs + QStringLiteral("/e.txt"), O_RDONLY), EIO);
        }
        m_server->removeFault(gone);
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    /// A program's call in the mount's Docs: 0 or its errno (EIO for a read that does not give the file's bytes).
    static int made(const QString& docs, const QString& step)
    {
        const QStringList words = step.split(QLatin1Char(' '));
        const auto at = [&](int word) { return QFile::encodeName(docs + QLatin1Char('/') + words.value(word)); };
        if (words[0] == QStringLiteral("cat"))
            return readAll(docs + QStringLiteral("/e.txt")) == "original" ? 0 : EIO;
        if (words[0] == QStringLiteral("write"))
            return save(docs + QLatin1Char('/') + words[1], "new " + words[1].toUtf8());
        if (words[0] == QStringLiteral("mkdir"))
            return mountview::errnoOf(::mkdir(at(1).constData(), 0755));
        if (words[0] == QStringLiteral("mv"))
            return mountview::errnoOf(::rename(at(1).constData(), at(2).constData()));
        if (words[0] == QStringLiteral("rm") && words[1] == QStringLiteral("-r")) {
            const QString folder = docs + QLatin1Char('/') + words[2];
            for (const QString& name : entries(folder))
                if (const int failed = mountview::errnoOf(::unlink(QFile::encodeName(folder + QLatin1Char('/') + name).constData())))
                    return failed;
            return mountview::errnoOf(::rmdir(QFile::encodeName(folder).constData()));
        }
        if (words[0] == QStringLiteral("rm"))
            return mountview::errnoOf(::unlink(at(1).constData()));
        return 0;
    }

    /// The kept state's file: another once it is written again.
    quint64 keptInode() const
    {
        struct stat st {};
        return ::stat(QFile::encodeName(m_drive->cacheDirectory() + QStringLiteral("/kept-listings")).constData(), &st) == 0
                   ? quint64(st.st_ino)
                   : 0;
    }

    /// The names of the entries the host kept.
    QStringList keptNames() const
    {
        QStringList names;
        if (const auto kept = fp::KeptState(m_drive->cacheDirectory() + QStringLiteral("/kept-listings"), {}).read())
            for (const auto& [folder, items] : kept->listings)
                for (const fp::ItemPtr& item : items)
                    names.append(item->filename());
        return names;
    }

    /// The host's kept state holds both folders' entries and both files' contents.
    bool keptAll() const
    {
        const auto kept = fp::KeptState(m_drive->cacheDirectory() + QStringLiteral("/kept-listings"), {}).read();
        const QStringList names = keptNames();
        return kept && names.contains(QStringLiteral("e.txt")) && names.contains(QStringLiteral("o.txt")) && kept->contents.size() == 2;
    }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveOfflineRestart)
#include "tst_DriveOfflineRestart.moc"
