// A small repository cloned into a real mount and checked out at its other commit, with the server
// reachable and with the server stopped part-way: the programs never wait for it, and once it answers
// the server's tree is the mount's, byte for byte, with one request per change that did not cancel
// out (counted at the test server).
#include "DriveHarness.h"

#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using mountview::differences;
using mountview::Tree;
using mountview::tree;

namespace {

/// A server path as the requests give it ("Docs\clone\a"), relative to the share's folder `below`.
QString below(const QString& serverPath, const QString& folder)
{
    QString path = serverPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path == folder ? QString() : path.startsWith(folder + QLatin1Char('/')) ? path.mid(folder.size() + 1) : QStringLiteral("<outside>") + path;
}

const QString createFolder = QStringLiteral("/api/v1/folder/CreateDirectory");
const QString removeFolder = QStringLiteral("/api/v1/folder/DeleteDirectory");
const QString moveFolder = QStringLiteral("/api/v1/folder/MoveDirectory");
const QString removeFile = QStringLiteral("/api/v1/file/DeleteFile");
const QString moveFile = QStringLiteral("/api/v1/file/MoveFile");
// Every upload of a file at 6.0.0.0 sets its length once.
const QString upload = QStringLiteral("/api/v1/file/SetLength");

} // namespace

class tst_DriveClone : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // A few dozen files in a few folders, two commits: the second moves, removes, changes and adds
        // files and a folder, so that checking out the first one removes a folder again.
        QVERIFY(m_repository.isValid());
        const QString work = m_repository.filePath(QStringLiteral("work"));
        QVERIFY(git({QStringLiteral("init"), QStringLiteral("-q"), work}));
        for (const QString& folder : {QStringLiteral("src"), QStringLiteral("src/core"), QStringLiteral("doc"), QStringLiteral("tests/unit")})
            for (int i = 0; i < 8; ++i)
                QVERIFY(DriveHarness::writeFile(work, QStringLiteral("%1/f%2.txt").arg(folder).arg(i),
                                                QStringLiteral("%1 %2\n").arg(folder).arg(i).toUtf8().repeated(i * 40 + 1)));
        QVERIFY(DriveHarness::writeFile(work, QStringLiteral("README"), "a repository\n"));
        QVERIFY(commit(work, QStringLiteral("one")));
        QVERIFY(git({QStringLiteral("-C"), work, QStringLiteral("mv"), QStringLiteral("src/f1.txt"), QStringLiteral("doc/moved.txt")}));
        QVERIFY(git({QStringLiteral("-C"), work, QStringLiteral("rm"), QStringLiteral("-q"), QStringLiteral("tests/unit/f2.txt")}));
        QVERIFY(DriveHarness::writeFile(work, QStringLiteral("src/core/f3.txt"), "changed\n"));
        for (int i = 0; i < 4; ++i)
            QVERIFY(DriveHarness::writeFile(work, QStringLiteral("added/deeper/n%1.txt").arg(i), QByteArray(i * 100 + 5, char('a' + i))));
        QVERIFY(commit(work, QStringLiteral("two")));
        m_url = QStringLiteral("file://") + work;
    }

    void init()
    {
        QVERIFY(m_root.isValid());
        QDir().mkpath(srv() + QStringLiteral("/Docs"));
        TestServer::Options options{srv()};
        options.version = QStringLiteral("6.0.0.0");
        // The same port when the server starts again.
        options.port = DriveHarness::freePort();
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
        m_drive->writeSession({{"Docs"}});
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "200");
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "800");
    }

    void cleanup()
    {
        const QString broken = DriveHarness::endTest(m_drive, m_server, srv());
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
    }

    void cloneAndCheckout_data()
    {
        QTest::addColumn<bool>("stopped");
        QTest::newRow("server reachable") << false;
        QTest::newRow("server stopped part-way") << true;
    }

    void cloneAndCheckout()
    {
        QFETCH(bool, stopped);
        DRIVE_START(*m_drive);
        QCOMPARE(mountview::entries(m_drive->path(QStringLiteral("Docs"))), QStringList());
        const QString clone = m_drive->path(QStringLiteral("Docs/clone"));
        QProcess cloning;
        cloning.start(QStringLiteral("git"), {QStringLiteral("clone"), QStringLiteral("-q"), m_url, clone});
        QVERIFY(cloning.waitForStarted());
        int outage = -1;
        if (stopped) {
            // Once the clone's first folders are on the server: new requests go unanswered (as through a
            // proxy that lost the server), and the server then stops.
            QVERIFY(mountview::eventually([&] { return QFileInfo(srv() + QStringLiteral("/Docs/clone/.git")).isDir(); }, 20000));
            TestServer::Fault gone;
            gone.dropConnection = true;
            outage = m_server->addFault(gone);
            QTest::qWait(300); // what was in flight is answered
            m_server->stop();
            QVERIFY(pendingChanges() > 0);
        }
        QVERIFY(cloning.state() == QProcess::NotRunning || cloning.waitForFinished(60000));
        QVERIFY2(cloning.exitStatus() == QProcess::NormalExit && cloning.exitCode() == 0, cloning.readAllStandardError().constData());
        QVERIFY(git({QStringLiteral("-C"), clone, QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("HEAD~1")}));
        QByteArray status;
        QCOMPARE(DriveHarness::run(QStringLiteral("git"), {QStringLiteral("-C"), clone, QStringLiteral("status"), QStringLiteral("--porcelain")}, &status), 0);
        QCOMPARE(status, QByteArray());
        QVERIFY(git({QStringLiteral("-C"), clone, QStringLiteral("fsck"), QStringLiteral("--no-progress")}));
        QVERIFY(!QFileInfo::exists(clone + QStringLiteral("/added")));
        const Tree mount = tree(clone);
        QVERIFY(mount.files.contains(QStringLiteral("src/f1.txt")));
        qsizetype restarted = -1;
        if (stopped) {
            QVERIFY(pendingChanges() > 0);
            QTest::qWait(2000); // the host tries, and backs off
            QCOMPARE(differences(tree(clone), mount), QString());
            restarted = m_server->requests().size();
            QVERIFY(m_server->start());
            m_server->removeFault(outage);
            retryNow();
        }
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges(), 0, 60000);
        QCOMPARE(differences(tree(clone), mount), QString());
        const QString differ = differences(tree(srv() + QStringLiteral("/Docs/clone")), mount);
        QVERIFY2(differ.isEmpty(), qPrintable(differ));
        QVERIFY2(requestsAccountFor(mount, restarted), qPrintable(m_why));
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    static bool git(const QStringList& arguments)
    {
        QByteArray output;
        const int code = DriveHarness::run(QStringLiteral("git"), arguments, &output, 120000);
        if (code != 0)
            qWarning().noquote() << "git" << arguments.join(QLatin1Char(' ')) << "ended" << code << output;
        return code == 0;
    }

    static bool commit(const QString& work, const QString& message)
    {
        const QStringList identity{QStringLiteral("-C"), work, QStringLiteral("-c"), QStringLiteral("user.name=t"),
                                   QStringLiteral("-c"), QStringLiteral("user.email=t@example.invalid")};
        return git(identity + QStringList{QStringLiteral("add"), QStringLiteral("-A")})
               && git(identity + QStringList{QStringLiteral("commit"), QStringLiteral("-qm"), message});
    }

    int pendingChanges() const { return m_drive->pendingChanges().first; }

    void retryNow() { m_drive->signalWorkingSet(); }

    /// Replays the changing requests the server answered below the clone, in order: each one changes
    /// what the server holds (a folder made where there was none, a removal or a rename of what is
    /// there: nothing of a change that cancelled out), none is refused, and they end at `mount`'s
    /// names; every folder is made once, and every file git wrote once is uploaded once (following the
    /// renames of what went up under a temporary name). From the request `restarted` on (the server
    /// back after the outage) every change made offline has cancelled out into the mount's state: only
    /// what the mount holds is made or uploaded, each once.
    bool requestsAccountFor(const Tree& mount, qsizetype restarted)
    {
        const QString folder = QStringLiteral("Docs/clone");
        QSet<QString> folders;
        QMap<QString, int> uploads; // a file on the server: the uploads that made what it holds
        QStringList wrong;
        int answered = 0;
        int dropped = 0;
        qsizetype index = -1;
        QSet<QString> sentSinceRestart;
        QSet<QString> cutShort;
        const QSet<QString> changing{createFolder, removeFolder, moveFolder, removeFile, moveFile, upload};
        for (const TestServer::RecordedRequest& request : m_server->requests()) {
            ++index;
            if (request.status == 0) {
                // A change whose last request (the look-up of what it made) went unanswered goes again.
                const QString path = below(request.query.value(QStringLiteral("path")), folder);
                if (folders.contains(path) || uploads.contains(path))
                    cutShort.insert(path);
                dropped += changing.contains(request.path) ? 1 : 0;
                continue;
            }
            if (!changing.contains(request.path))
                continue;
            const QString path = request.path == createFolder
                                     ? below(request.query.value(QStringLiteral("path")) + QLatin1Char('\\')
                                                 + request.query.value(QStringLiteral("name")),
                                             folder)
                                 : request.path == moveFile || request.path == moveFolder
                                     ? below(request.query.value(QStringLiteral("sourcePath")), folder)
                                     : below(request.query.value(QStringLiteral("path")), folder);
            const QString target = below(request.query.value(QStringLiteral("destPath")), folder);
            const QString what = request.path.section(QLatin1Char('/'), -1) + QLatin1Char(' ') + path;
            ++answered;
            if (request.status != 200) {
                wrong.append(what + QStringLiteral(" refused: %1").arg(request.status));
                continue;
            }
            if (path.isEmpty() && request.path == createFolder)
                continue; // the clone's own folder
            if (restarted >= 0 && index >= restarted && (request.path == createFolder || request.path == upload)) {
                if (!(request.path == createFolder ? mount.folders.contains(path) : mount.files.contains(path)))
                    wrong.append(what + QStringLiteral(": made offline and gone again, sent after the outage"));
                if (sentSinceRestart.contains(what))
                    wrong.append(what + QStringLiteral(": sent twice after the outage"));
                sentSinceRestart.insert(what);
            }
            if (request.path == createFolder) {
                if (folders.contains(path) && !cutShort.remove(path))
                    wrong.append(what + QStringLiteral(": made again"));
                folders.insert(path);
            } else if (request.path == upload) {
                uploads[path] += cutShort.remove(path) ? 0 : 1;
            } else if (request.path == removeFile) {
                // The extension removes a folder with deleteFile, then deleteDirectory.
                if (folders.contains(path))
                    continue;
                if (!uploads.remove(path))
                    wrong.append(what + QStringLiteral(": not on the server"));
            } else if (request.path == moveFile) {
                if (!uploads.contains(path))
                    wrong.append(what + QStringLiteral(": not on the server"));
                uploads.insert(target, uploads.take(path));
            } else {
                const bool moved = request.path == moveFolder;
                if (!folders.contains(path))
                    wrong.append(what + QStringLiteral(": not on the server"));
                for (const QString& name : QSet<QString>(folders))
                    if (name == path || name.startsWith(path + QLatin1Char('/'))) {
                        folders.remove(name);
                        if (moved)
                            folders.insert(target + name.mid(path.size()));
                    }
                for (const QString& name : QStringList(uploads.keys()))
                    if (name.startsWith(path + QLatin1Char('/'))) {
                        const int count = uploads.take(name);
                        if (moved)
                            uploads.insert(target + name.mid(path.size()), count);
                    }
            }
        }
        if (folders != mount.folders)
            wrong.append(QStringLiteral("the folders made and removed do not end at the mount's"));
        if (QSet<QString>(uploads.keyBegin(), uploads.keyEnd()) != QSet<QString>(mount.files.keyBegin(), mount.files.keyEnd()))
            wrong.append(QStringLiteral("the files uploaded, renamed and removed do not end at the mount's"));
        // What git writes more than once: its own records, and what the checkout changes.
        static const QRegularExpression rewritten(QStringLiteral("^\\.git/(?!objects/|hooks/|description$|info/exclude$)|^src/core/f3\\.txt$"));
        for (auto it = uploads.cbegin(); it != uploads.cend(); ++it)
            if (it.value() != 1 && !rewritten.match(it.key()).hasMatch())
                wrong.append(QStringLiteral("%1 uploaded %2 times").arg(it.key()).arg(it.value()));
        qInfo("%d changing requests answered, %d dropped; %lld folders and %lld files on the server", answered, dropped,
              qlonglong(mount.folders.size()), qlonglong(mount.files.size()));
        m_why = wrong.join(QLatin1Char('\n'));
        return wrong.isEmpty();
    }

    QTemporaryDir m_repository;
    QString m_url;
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
    QString m_why;
};

QTEST_GUILESS_MAIN(tst_DriveClone)
#include "tst_DriveClone.moc"
