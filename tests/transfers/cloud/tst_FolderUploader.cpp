/*
 * Walks a local folder tree with processFolder() and checks the uploaders it returns, the server
 * folders it creates on the way and the files that arrive once uploaders are started. init()
 * builds the same tree before each test, with empty, nested, hidden and excluded entries, and a
 * server with a /Team folder. Expected results for the full walk come from expectedWalk(), a small
 * recursion over the same disk listing, because the order depends on the file system.
 * processFolder() sends no file itself: the uploaders come back stopped, and a test has to start
 * them.
 */
#include "CloudTestSupport.h"

#include "common/ServerAPI.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "transfers/FolderUploader.h"

#include <QDir>
#include <QtTest>

#include <algorithm>

namespace {

// The folders of the fixture tree that hold no visible file of their own.
const QStringList foldersWithoutFiles{"Empty", "OnlyFolders", "Nested", "Nested/A", "Nested/A/B", "Nested/A/B/C",
                                      "Hidden"};
// The second name falls out because init() puts .exe on the list of blocked types; the first needs
// no setting here.
const QStringList leftBehind{".DS_Store", "blocked.exe"};

struct Expected {
    QStringList uploads; // target, with " +folder" when the upload creates its folder
    QStringList folders; // created during the walk, in order
};

// The order the walk must follow: the file system's own listing, depth first.
void expectedWalk(const QString& root, const QString& folder, Expected& expected)
{
    // Keeps the leading slash and is empty for the root: with the root /x/Upload, the folder
    // /x/Upload/Sub gives /Sub, and README in it the target /Team/Sub/README.
    const QString relative = folder.mid(root.size());
    // Unsorted keeps the order in which the file system lists the names; a sorted list could
    // differ from the walk. Hidden entries have to be asked for, or .secret would be missing from
    // the expected uploads.
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names) {
        if (leftBehind.contains(name))
            continue;
        const QFileInfo entry(folder + QLatin1Char('/') + name);
        const QString target = QStringLiteral("/Team") + relative + QLatin1Char('/') + name;
        if (entry.isDir()) {
            // Recurses before adding the folder itself, so inner folders come first: Nested/A/B/C,
            // then Nested/A/B, Nested/A and Nested. The + 1 below drops the slash after the root
            // to fit the names in foldersWithoutFiles.
            expectedWalk(root, entry.filePath(), expected);
            if (foldersWithoutFiles.contains(entry.filePath().mid(root.size() + 1)))
                expected.folders.append(target);
        } else {
            // Files directly in the root go to /Team, which exists already, so just the files
            // further down carry the mark for creating their folder.
            expected.uploads.append(relative.isEmpty() ? target : target + QStringLiteral(" +folder"));
        }
    }
}

QStringList describe(const QList<std::shared_ptr<UploaderProtocol>>& uploaders)
{
    QStringList described;
    for (const auto& uploader : uploaders)
        described.append(uploader->serverFilePath().value_or(QString())
                         + (uploader->createFolder() ? QStringLiteral(" +folder") : QString()));
    return described;
}

// Each folder once, at its first request: one refused for a missing parent is asked again once that is made.
QStringList foldersCreated(TestServer& server)
{
    QStringList created;
    for (const auto& request : server.requests(QStringLiteral("/api/v1/folder/CreateDirectory"))) {
        QString parent = request.query.value(QStringLiteral("path"));
        parent.replace(QLatin1Char('\\'), QLatin1Char('/'));
        // Joins with one slash whether or not the recorded path ends in one: both /Team and /Team/
        // with the name Empty give /Team/Empty.
        const QString folder = (parent.endsWith(QLatin1Char('/')) ? parent : parent + QLatin1Char('/'))
                               + request.query.value(QStringLiteral("name"));
        if (!created.contains(folder))
            created.append(folder);
    }
    return created;
}

} // namespace

// m_root is a folder inside the temporary directory and not the directory itself, which leaves
// room beside and above it for the missing folder and for the link targets outside the tree.
class TestFolderUploader : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CloudTestServer> m_cloud;
    std::unique_ptr<QTemporaryDir> m_tree;
    QString m_root;

    void write(const QString& relative, qint64 size)
    {
        const QString path = m_root + QLatin1Char('/') + relative;
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(writeRandomFile(path, size));
    }

private slots:
    void init()
    {
        Session::resetForTesting();
        Session::setServerVersion(Version(7, 0, 0, 0));
        Session::setBlockedFileTypes(QStringList{QStringLiteral(".exe")});
        m_cloud = std::make_unique<CloudTestServer>();
        QVERIFY(m_cloud->start());
        QVERIFY(m_cloud->makeFolder(QStringLiteral("/Team")));

        m_tree = std::make_unique<QTemporaryDir>();
        m_root = m_tree->path() + QStringLiteral("/Upload");
        write(QStringLiteral("a.txt"), 3000);
        write(QStringLiteral(".DS_Store"), 10);
        write(QStringLiteral("blocked.exe"), 10);
        write(QStringLiteral("Sub/README"), 70000);
        write(QStringLiteral("Sub/Deep/c.txt"), 5000);
        write(QStringLiteral("OnlyFolders/Inner/d.txt"), 100);
        write(QStringLiteral("Hidden/.secret"), 20);
        // mkpath() makes the parents as well, so Nested, A and B also exist and hold nothing but
        // folders.
        for (const QString folder : {"Empty", "Nested/A/B/C"})
            QVERIFY(QDir().mkpath(m_root + QLatin1Char('/') + folder));
    }

    void cleanup()
    {
        m_cloud.reset();
        m_tree.reset();
    }

    void walkOrderAndFolders()
    {
        Expected expected;
        expectedWalk(m_root, m_root, expected);
        TestServer& server = m_cloud->server();
        server.clearRequests();

        const auto uploaders =
            processFolder(m_root, m_cloud->serverApi(), m_root, QStringLiteral("/Team"), UploadOption::overwrite, true, QString());
        QCOMPARE(describe(uploaders), expected.uploads);
        // The five are a.txt, Sub/README, Sub/Deep/c.txt, OnlyFolders/Inner/d.txt and
        // Hidden/.secret. The fixed number guards against an error that expectedWalk() and the
        // walk might share.
        QCOMPARE(uploaders.size(), 5);
        QCOMPARE(foldersCreated(server), expected.folders);
        // A nested empty folder is created from the inside out.
        const QStringList created = foldersCreated(server);
        QVERIFY(created.indexOf("/Team/Nested/A/B/C") < created.indexOf("/Team/Nested/A/B"));
        QVERIFY(created.indexOf("/Team/Nested/A/B") < created.indexOf("/Team/Nested/A"));
        QVERIFY(created.indexOf("/Team/Nested/A") < created.indexOf("/Team/Nested"));
        for (const auto& uploader : uploaders)
            QCOMPARE(uploader->state(), UploaderState::stopped);
        // Nothing is uploaded until the caller starts the uploaders.
        QVERIFY(server.requests(QStringLiteral("/api/v1/file/WriteFile5Start")).isEmpty());
        // C is asked for first, while its parents are still missing, so its presence on the server
        // shows that it was made in the end and not just requested.
        QVERIFY(QFileInfo(m_cloud->local(QStringLiteral("/Team/Nested/A/B/C"))).isDir());
        QVERIFY(QFileInfo(m_cloud->local(QStringLiteral("/Team/Empty"))).isDir());
    }

    void withoutChildOnlyTheTopFiles()
    {
        m_cloud->server().clearRequests();
        const auto uploaders =
            processFolder(m_root, m_cloud->serverApi(), m_root, QStringLiteral("/Team"), UploadOption::skip, false, QString());
        // Sub-folders are neither walked nor created, so even Empty does not reach the server;
        // .DS_Store and blocked.exe are left out as in a full walk.
        QCOMPARE(describe(uploaders), QStringList{QStringLiteral("/Team/a.txt")});
        QVERIFY(foldersCreated(m_cloud->server()).isEmpty());
    }

    void unreadableRootGivesNothing()
    {
        const auto log = std::make_shared<platform::MemoryLogDestination>();
        platform::Logger::instance().addDestination(log);
        const QString missing = m_tree->path() + QStringLiteral("/Missing");
        const auto uploaders =
            processFolder(missing, m_cloud->serverApi(), missing, QStringLiteral("/Team"), UploadOption::overwrite, true, QString());
        platform::Logger::instance().removeDestination(log);
        QVERIFY(uploaders.isEmpty());
        // The log is what tells this failure apart, as the returned list is empty just as it would
        // be for a folder without files.
        QCOMPARE(log->lines().filter(QStringLiteral("Error while enumerating files: ")).size(), 1);
    }

    void rootTextDeeperDownStaysInThePath()
    {
        // A sub-folder path that repeats the root's own path text below the root.
        const QString deep = m_root + m_root;
        QVERIFY(QDir().mkpath(deep));
        QVERIFY(writeRandomFile(deep + QStringLiteral("/e.txt"), 10));
        const auto uploaders =
            processFolder(m_root, m_cloud->serverApi(), m_root, QStringLiteral("/Team"), UploadOption::overwrite, true, QString());
        // With the root /x/Upload the target is /Team/x/Upload/e.txt. Cutting the root's text out
        // wherever it occurs, instead of just at the start, would give /Team/e.txt.
        QVERIFY(describe(uploaders).contains(QStringLiteral("/Team") + m_root + QStringLiteral("/e.txt +folder")));
    }

    // The allowed-types list judges files: a sub-folder has no type and is walked all the same.
    void allowedTypesJudgeFilesOnly()
    {
        // Lifts the block list from init(), so the allowed list alone decides on types. README,
        // .secret, .DS_Store and blocked.exe do not end in .txt, which leaves three files.
        Session::setBlockedFileTypes(std::nullopt);
        Session::setAllowedFileTypes(QStringList{QStringLiteral(".txt")});
        const auto uploaders =
            processFolder(m_root, m_cloud->serverApi(), m_root, QStringLiteral("/Team"), UploadOption::overwrite, true, QString());
        QStringList targets;
        for (const auto& uploader : uploaders)
            targets.append(uploader->serverFilePath().value_or(QString()).replace(QLatin1Char('\\'), QLatin1Char('/')));
        // Sorted because the walk's order depends on the file system; capitals sort before small
        // letters, so /Team/a.txt comes last.
        targets.sort();
        QCOMPARE(targets, (QStringList{"/Team/OnlyFolders/Inner/d.txt", "/Team/Sub/Deep/c.txt", "/Team/a.txt"}));
    }

    void linksNotFollowedBackOrOut_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("logged");
        // In the target column a dot stands for the root, two dots for the temporary directory
        // above it, a leading slash for a folder beside the root and anything else for a path
        // within it.
        QTest::newRow("a link back to the chosen folder") << "Sub/Loop" << "." << "visited already";
        QTest::newRow("a link to a folder above it") << "Sub/Up" << ".." << "link out of the chosen folder";
        QTest::newRow("a link elsewhere") << "Sub/Away" << "/tmp-outside" << "link out of the chosen folder";
        QTest::newRow("a link inside the tree, walked once") << "Link" << "Sub/Deep" << "visited already";
    }

    void linksNotFollowedBackOrOut()
    {
        QFETCH(QString, link);
        QFETCH(QString, target);
        QFETCH(QString, logged);
        const auto before =
            processFolder(m_root, m_cloud->serverApi(), m_root, QStringLiteral("/Team"), UploadOption::overwrite, true, QString());
        QString pointsAt = target == QStringLiteral(".") ? m_root
            : target == QStringLiteral("..")             ? m_tree->path()
                                                         : m_root + QLatin1Char('/') + target;
        if (target.startsWith(QLatin1Char('/'))) {
            pointsAt = m_tree->path() + target;
            QVERIFY(QDir().mkpath(pointsAt));
            QVERIFY(writeRandomFile(pointsAt + QStringLiteral("/outside.txt"), 10));
        }
        QVERIFY(QFile::link(pointsAt, m_root + QLatin1Char('/') + link));

        const auto log = std::make_shared<platform::MemoryLogDestination>();
        platform::Logger::instance().addDestination(log);
        const auto after =
            processFolder(m_root, m_cloud->serverApi(), m_root, QStringLiteral("/Team"), UploadOption::overwrite, true, QString());
        platform::Logger::instance().removeDestination(log);
        // Compares counts and not targets: with Link pointing at Sub/Deep, the file c.txt may be
        // found through either path, depending on which one is reached first, but it must be found
        // once.
        QCOMPARE(describe(after).size(), describe(before).size());
        QVERIFY2(!log->lines().filter(logged).isEmpty(), qPrintable(log->lines().join(QLatin1Char('\n'))));
    }

    // An upload whose server folder's parent is not there yet (that parent's own files not sent yet) makes
    // the parent first: the server makes no folder on the way.
    void uploadMakesTheMissingFoldersAboveIt()
    {
        const auto uploaders = processFolder(m_root, m_cloud->serverApi(), m_root, QStringLiteral("/Team"),
                                             UploadOption::overwrite, true, QString());
        // Picks the one upload that lacks two levels on the server, /Team/Sub and /Team/Sub/Deep.
        // The walk did not make Sub, because Sub holds README and is left to the uploads.
        const auto deep = std::find_if(uploaders.cbegin(), uploaders.cend(), [](const auto& uploader) {
            return uploader->serverFilePath() == QStringLiteral("/Team/Sub/Deep/c.txt");
        });
        QVERIFY(deep != uploaders.cend());
        QVERIFY(!QFileInfo::exists(m_cloud->local(QStringLiteral("/Team/Sub"))));
        const auto outcome = std::make_shared<UploadOutcome>();
        observe(*deep, outcome);
        (*deep)->start();
        QTRY_VERIFY_WITH_TIMEOUT(outcome->finishedCount > 0, 60000);
        QCOMPARE(outcome->message, QStringLiteral("complete"));
        QCOMPARE(fileDigest(m_cloud->local(QStringLiteral("/Team/Sub/Deep/c.txt"))),
                 fileDigest(m_root + QStringLiteral("/Sub/Deep/c.txt")));
    }

    void uploadsWithEachOption_data()
    {
        QTest::addColumn<UploadOption>("option");
        QTest::newRow("overwrite") << UploadOption::overwrite;
        QTest::newRow("skip") << UploadOption::skip;
        QTest::newRow("keep") << UploadOption::keep;
    }

    void uploadsWithEachOption()
    {
        QFETCH(UploadOption, option);
        // Two targets exist already.
        QVERIFY(m_cloud->makeFolder(QStringLiteral("/Team/Sub")));
        const QStringList existing{QStringLiteral("a.txt"), QStringLiteral("Sub/README")};
        QMap<QString, QByteArray> before;
        for (const QString& name : existing) {
            QVERIFY(writeRandomFile(m_cloud->local(QStringLiteral("/Team/") + name), 64));
            before.insert(name, fileDigest(m_cloud->local(QStringLiteral("/Team/") + name)));
        }

        const auto uploaders =
            processFolder(m_root, m_cloud->serverApi(), m_root, QStringLiteral("/Team"), option, true, QString());
        QCOMPARE(uploaders.size(), 5);
        QList<std::shared_ptr<UploadOutcome>> outcomes;
        // Outcomes are appended in the order of the uploaders, so the same index finds both later.
        // observe() comes before start(), or an early report could be missed.
        for (const auto& uploader : uploaders) {
            outcomes.append(std::make_shared<UploadOutcome>());
            observe(uploader, outcomes.last());
            uploader->start();
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(outcomes.begin(), outcomes.end(),
                                             [](const auto& outcome) { return outcome->finishedCount > 0; }),
                                 120000);

        for (qsizetype i = 0; i < uploaders.size(); ++i) {
            const QString target = uploaders[i]->serverFilePath().value_or(QString());
            const QString relative = target.mid(QStringLiteral("/Team/").size());
            const QString source = m_root + QLatin1Char('/') + relative;
            const bool exists = existing.contains(relative);
            QCOMPARE(outcomes[i]->finishedCount, 1);
            // Applies to the two targets that existed; the three others are new and upload in full
            // with skip as well.
            if (exists && option == UploadOption::skip) {
                QCOMPARE(outcomes[i]->message, QStringLiteral("skipped"));
                QCOMPARE(fileDigest(m_cloud->local(target)), before.value(relative));
                continue;
            }
            QVERIFY2(outcomes[i]->message == QLatin1String("complete"), qPrintable(target + ": " + outcomes[i]->message));
            if (exists && option == UploadOption::keep) {
                QCOMPARE(fileDigest(m_cloud->local(target)), before.value(relative));
                const QFileInfo original(m_cloud->local(target));
                // The pattern needs a space after the base name: for a.txt it is "a *", which
                // finds a copy whose name goes on after a space but not a.txt itself.
                const QStringList copies = original.dir().entryList({original.completeBaseName() + " *"}, QDir::Files);
                QCOMPARE(copies.size(), 1);
                QCOMPARE(fileDigest(original.dir().filePath(copies.first())), fileDigest(source));
            } else {
                QCOMPARE(fileDigest(m_cloud->local(target)), fileDigest(source));
            }
        }
        for (const QString& name : leftBehind)
            QVERIFY(!QFileInfo::exists(m_cloud->local(QStringLiteral("/Team/") + name)));
        // A hidden file is uploaded like the rest, although its folder counts as one without
        // visible files and was made during the walk.
        QVERIFY(QFileInfo(m_cloud->local(QStringLiteral("/Team/Hidden/.secret"))).isFile());
        QVERIFY(QFileInfo(m_cloud->local(QStringLiteral("/Team/OnlyFolders/Inner/d.txt"))).isFile());
    }
};

QTEST_GUILESS_MAIN(TestFolderUploader)
#include "tst_FolderUploader.moc"
