// BKHRemoteFS against the test server: listings, file and folder operations, locks, the Office
// hand-off, the public-sharing checks, the share kind tests and the instance's lifetime.

#include "ServerApiHarness.h"

#include "common/BKHShare.h"
#include "common/Session.h"
#include "common/ShareKind.h"
#include "platform/core/Notifications.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/Workspace.h"
#include "tests/support/RecordingWorkspace.h"

#include "platform/core/network/HttpSession.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QProcess>
#include <QTest>
#include <QUrlQuery>

namespace {

QStringList requestedPaths(TestServer& server, const QString& endpoint)
{
    QStringList paths;
    for (const auto& request : server.requests(endpoint))
        paths.append(request.query.value(QStringLiteral("path")));
    return paths;
}

QStringList itemNames(const QList<std::shared_ptr<BKHItem>>& items)
{
    QStringList names;
    for (const auto& item : items)
        names.append(item->name);
    return names;
}

} // namespace

class TestServerApiRemoteFS : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerApiHarness> m_harness;
    std::shared_ptr<RecordingWorkspace> m_workspace;
    QStringList m_secrets;

    TestServer& server() { return m_harness->server(); }

private slots:
    void initTestCase()
    {
        useServerApiTestEnvironment();
        m_workspace = std::make_shared<RecordingWorkspace>();
        platform::Workspace::setShared(m_workspace);
    }

    void init()
    {
        Session::resetForTesting();
        m_harness = std::make_unique<ServerApiHarness>();
        QVERIFY(m_harness->isReady());
        m_harness->makeFolder(QStringLiteral("Share/Dir"));
        m_workspace->clear();
    }

    void cleanupTestCase()
    {
        m_harness.reset();
        platform::Workspace::setShared({});
        m_secrets << QStringLiteral("test-token") << QStringLiteral("other-token");
        QCOMPARE(logLinesContaining(m_secrets), QStringList());
    }

    void listingWithPlaceholders()
    {
        m_harness->writeFile(QStringLiteral("Share/Dir/setup.EXE"), "MZ");
        m_harness->writeFile(QStringLiteral("Share/Dir/setup.exe.tmp"), "editor temporary");
        m_harness->writeFile(QStringLiteral("Share/Dir/exact.bin"), QByteArray(1000, 'x'));
        m_harness->writeFile(QStringLiteral("Share/Dir/large.bin"), QByteArray(1001, 'x'));
        m_harness->makeFolder(QStringLiteral("Share/Dir/Sub"));
        Session::setBlockedFileTypes(QStringList{QStringLiteral(".exe")});
        Session::setServerFileSizeLimit(5000.0);
        Session::setMapDriveSizeLimit(1000.9); // the map-drive limit wins, truncated to whole bytes

        QList<std::shared_ptr<BKHItem>> items = m_harness->remoteFS()->GetContentsOfDirectory(QStringLiteral("/Share/Dir/"));
        QStringList names = itemNames(items);
        names.sort();
        QCOMPARE(names, (QStringList{"Sub", "[blocked file type][setup.EXE].txt", "[exceeded max map drive file size][large.bin]",
                                     "exact.bin", "setup.exe.tmp"}));
        for (const auto& item : items) {
            if (item->name.startsWith(QLatin1Char('['))) {
                QCOMPARE(item->type, BKHItem::IType::File);
                QCOMPARE(item->length, quint64(0));
                QVERIFY(item->changedAt.has_value());
            }
            if (item->name == QLatin1String("Sub"))
                QCOMPARE(item->type, BKHItem::IType::Dir);
        }
        QCOMPARE(requestedPaths(server(), QStringLiteral("/api/v1/folder/GetChildren4")), QStringList{"dav\\Share\\Dir"});
    }

    void listingEndpointByVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("sentPath");
        QTest::newRow("no version") << QString() << "/" << "/api/v1/folder/GetChildren2" << "dav";
        QTest::newRow("6.3.9.9") << "6.3.9.9" << "/Share" << "/api/v1/folder/GetChildren2" << "dav\\Share";
        QTest::newRow("6.4.0.0") << "6.4.0.0" << "\\Share\\Dir" << "/api/v1/folder/GetChildren4" << "dav\\Share\\Dir";
    }

    void listingEndpointByVersion()
    {
        QFETCH(QString, version);
        QFETCH(QString, path);
        QFETCH(QString, endpoint);
        QFETCH(QString, sentPath);
        m_harness->writeFile(QStringLiteral("Share/Dir/a.txt"), "a");
        Session::setServerVersion(version.isEmpty() ? std::nullopt : Version::fromString(version));
        server().clearRequests();
        QVERIFY(!m_harness->remoteFS()->GetContentsOfDirectory(path).isEmpty());
        QCOMPARE(requestedPaths(server(), endpoint), QStringList{sentPath});
    }

    void failedListingIsNotAnEmptyFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<bool>("listed");
        QTest::newRow("an empty folder") << "/Share/Dir" << 0 << QByteArray() << false << true;
        QTest::newRow("a missing folder") << "/Share/Gone" << 0 << QByteArray() << false << false;
        QTest::newRow("answered 500") << "/Share/Dir" << 500 << QByteArray("{\"ExceptionMessage\":\"failed\"}") << false
                                      << false;
        QTest::newRow("an error status with a listing") << "/Share/Dir" << 503 << QByteArray("[]") << false << false;
        QTest::newRow("not a listing") << "/Share/Dir" << 200 << QByteArray("<html></html>") << false << false;
        QTest::newRow("never answered") << "/Share/Dir" << 0 << QByteArray() << true << false;
    }

    // The listing's failures give nothing, an empty folder an empty list; the older method
    // answers both with an empty list.
    void failedListingIsNotAnEmptyFolder()
    {
        QFETCH(QString, folder);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, drop);
        QFETCH(bool, listed);
        if (drop)
            m_harness->drop(QStringLiteral("/api/v1/folder/GetChildren4"));
        else if (status != 0)
            m_harness->answer(QStringLiteral("/api/v1/folder/GetChildren4"), status, body);
        const auto remoteFS = m_harness->remoteFS();
        const std::optional<QList<std::shared_ptr<BKHItem>>> items = remoteFS->contentsOfDirectory(folder);
        QCOMPARE(items.has_value(), listed);
        if (items)
            QVERIFY(items->isEmpty());
        QVERIFY(remoteFS->GetContentsOfDirectory(folder).isEmpty());
    }

    void fileAndFolderOperations()
    {
        const auto remoteFS = m_harness->remoteFS();
        m_harness->writeFile(QStringLiteral("Share/a.txt"), "alpha");

        QVERIFY(remoteFS->createDirectory(QStringLiteral("\\Share\\New")));
        QVERIFY(QFileInfo(m_harness->rootPath() + QStringLiteral("/Share/New")).isDir());
        const auto create = server().requests(QStringLiteral("/api/v1/folder/CreateDirectory")).first();
        QCOMPARE(create.query.value(QStringLiteral("path")), QStringLiteral("\\Share"));
        QCOMPARE(create.query.value(QStringLiteral("name")), QStringLiteral("New"));

        remoteFS->copyFile(QStringLiteral("/Share/a.txt"), QStringLiteral("/Share/New/b.txt"));
        QCOMPARE(m_harness->readFile(QStringLiteral("Share/New/b.txt")), QByteArray("alpha"));
        const auto copy = server().requests(QStringLiteral("/api/v1/file/CopyFile")).first();
        QCOMPARE(copy.query.value(QStringLiteral("filePath")), QStringLiteral("\\Share\\a.txt"));
        QVERIFY(!copy.query.contains(QStringLiteral("sourcePath")));

        remoteFS->moveFile(QStringLiteral("/Share/New/b.txt"), QStringLiteral("/Share/New/c.txt"));
        QVERIFY(!m_harness->exists(QStringLiteral("Share/New/b.txt")));
        QCOMPARE(m_harness->readFile(QStringLiteral("Share/New/c.txt")), QByteArray("alpha"));

        remoteFS->copyFolder(QStringLiteral("/Share/New"), QStringLiteral("/Share/Copy"));
        QCOMPARE(m_harness->readFile(QStringLiteral("Share/Copy/c.txt")), QByteArray("alpha"));
        remoteFS->moveDirectory(QStringLiteral("/Share/Copy"), QStringLiteral("/Share/Dir/Moved"));
        QCOMPARE(m_harness->readFile(QStringLiteral("Share/Dir/Moved/c.txt")), QByteArray("alpha"));
        QVERIFY(!m_harness->exists(QStringLiteral("Share/Copy")));

        const QDateTime written(QDate(2024, 3, 5), QTime(14, 7, 9, 800), Qt::UTC);
        QVERIFY(remoteFS->setFileDateTimeStamp(QStringLiteral("/Share/a.txt"), std::nullopt, std::nullopt, written));
        const auto stamp = server().requests(QStringLiteral("/api/v1/file/SetFileDateTimeStamp")).first();
        QCOMPARE(stamp.query.value(QStringLiteral("lastWriteTimeUtc")), QStringLiteral("2024-03-05T14:07:09Z"));
        QVERIFY(!stamp.query.contains(QStringLiteral("creationTimeUtc")));
        QVERIFY(!stamp.query.contains(QStringLiteral("lastAccessTimeUtc")));
        const std::shared_ptr<BKHItem> item = remoteFS->getItemInfo(QStringLiteral("/Share/a.txt"));
        QVERIFY(item);
        QCOMPARE(item->changedAt->toUTC(), written.addMSecs(-800));
        QCOMPARE(item->length, quint64(5));

        remoteFS->createEmptyOfficeFile(QStringLiteral("/Share/Dir"), QStringLiteral("docx"));
        QCOMPARE(server().requests(QStringLiteral("/api/v1/file/CreateOfficeFile")).first().query.value(
                     QStringLiteral("folderPath")),
                 QStringLiteral("\\Share\\Dir\\"));

        QVERIFY(remoteFS->deleteFile(QStringLiteral("/Share/New/c.txt")));
        QVERIFY(!m_harness->exists(QStringLiteral("Share/New/c.txt")));
        QVERIFY(remoteFS->deleteDirectory(QStringLiteral("/Share/New")));
        QVERIFY(!m_harness->exists(QStringLiteral("Share/New")));

        const std::optional<FileSystemInfoEx3> folder = remoteFS->getDirectoryInfo(QStringLiteral("/Share/Dir"));
        QVERIFY(folder);
        QCOMPARE(folder->Name, QStringLiteral("Dir"));
        QCOMPARE(requestedPaths(server(), QStringLiteral("/api/v1/folder/GetDirectoryInfo")), QStringList{"Share\\Dir"});
    }

    // Only the server's own answer makes a path missing; a request that fails says why.
    void lookUpsTellMissingFromFailed_data()
    {
        QTest::addColumn<bool>("asRecord");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("hang");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("found") << false << 0 << QByteArray() << false << "found";
        QTest::newRow("record with Exists false") << true << 0 << QByteArray() << false << "missing";
        QTest::newRow("could not find") << false << 0 << QByteArray() << false << "missing";
        QTest::newRow("other error status")
            << false << 500 << QByteArray(R"({"ExceptionMessage":"Something else went wrong."})") << false << "status";
        QTest::newRow("path too long")
            << false << 500
            << QJsonDocument(QJsonObject{{"ExceptionMessage", BKHRemoteFS::maxPathText()}}).toJson(QJsonDocument::Compact)
            << false << "too long";
        QTest::newRow("no record") << false << 200 << QByteArray("<html>proxy</html>") << false << "decoding";
        QTest::newRow("hung") << false << 0 << QByteArray() << true << "timed out";
    }

    void lookUpsTellMissingFromFailed()
    {
        QFETCH(bool, asRecord);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, hang);
        QFETCH(QString, outcome);
        m_harness = std::make_unique<ServerApiHarness>(QStringLiteral("7.0.0.0"), asRecord);
        QVERIFY(m_harness->isReady());
        m_harness->writeFile(QStringLiteral("Share/a.txt"), "a");
        const QString path = outcome == QLatin1String("found") ? QStringLiteral("/Share/a.txt") : QStringLiteral("/Share/gone.txt");
        if (status) {
            TestServer::Fault fault;
            fault.endpoint = QStringLiteral("/api/v1/file/GetFileInfo");
            fault.status = status;
            fault.body = body;
            server().addFault(fault);
        }
        if (hang) {
            m_harness->hang(QStringLiteral("/api/v1/file/GetFileInfo"));
            platform::HttpSession::shared().setDefaultTimeout(std::chrono::milliseconds(300));
        }
        const auto restoreTimeout = qScopeGuard(
            [] { platform::HttpSession::shared().setDefaultTimeout(platform::HttpSession::standardTimeout); });
        const ServerLookup<FileSystemInfoEx> lookup = m_harness->remoteFS()->lookUpItemInfo(path);
        QString seen = lookup.found() ? "found" : lookup.missing ? "missing" : "none";
        if (lookup.failure) {
            const RequestFailure& failure = *lookup.failure;
            if (failure.kind() == RequestFailure::Kind::TimedOut)
                seen = "timed out";
            else if (failure.bkhError() && failure.bkhError()->kind() == BKHError::Kind::MaxPathExceeded)
                seen = "too long";
            else if (failure.kind() == RequestFailure::Kind::ServerStatus)
                seen = "status";
            else if (failure.kind() == RequestFailure::Kind::Decoding)
                seen = "decoding";
        }
        QCOMPARE(seen, outcome);
        QCOMPARE(lookup.found() + lookup.missing + lookup.failure.has_value(), 1);
    }

    void refusedTransfersThrow_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("move file") << "/api/v1/file/MoveFile";
        QTest::newRow("copy file") << "/api/v1/file/CopyFile";
        QTest::newRow("move folder") << "/api/v1/folder/MoveDirectory";
        QTest::newRow("copy folder") << "/api/v1/folder/CopyFolder";
    }

    void refusedTransfersThrow()
    {
        QFETCH(QString, endpoint);
        m_harness->answer(endpoint, 200, "false");
        const auto remoteFS = m_harness->remoteFS();
        try {
            if (endpoint.endsWith(QLatin1String("MoveFile")))
                remoteFS->moveFile(QStringLiteral("/Share/a"), QStringLiteral("/Share/b"));
            else if (endpoint.endsWith(QLatin1String("CopyFile")))
                remoteFS->copyFile(QStringLiteral("/Share/a"), QStringLiteral("/Share/b"));
            else if (endpoint.endsWith(QLatin1String("MoveDirectory")))
                remoteFS->moveDirectory(QStringLiteral("/Share/a"), QStringLiteral("/Share/b"));
            else
                remoteFS->copyFolder(QStringLiteral("/Share/a"), QStringLiteral("/Share/b"));
            QFAIL("a refused transfer must throw");
        } catch (const RequestFailure& failure) {
            QVERIFY(failure.bkhError());
            QCOMPARE(failure.bkhError()->kind(), BKHError::Kind::BoolResponseFalse);
        }
    }

    void withoutTokenNothingIsSent()
    {
        const auto remoteFS = BKHRemoteFS::create(BKHAPIClient(server().baseUrl(), std::nullopt));
        server().clearRequests();
        QVERIFY(!remoteFS->getItemInfo(QStringLiteral("/Share")));
        QVERIFY(remoteFS->GetContentsOfDirectory(QStringLiteral("/Share")).isEmpty());
        QVERIFY(!remoteFS->contentsOfDirectory(QStringLiteral("/Share")));
        QVERIFY(!remoteFS->deleteFile(QStringLiteral("/Share/a.txt")));
        remoteFS->moveFile(QStringLiteral("/Share/a"), QStringLiteral("/Share/b"));
        QVERIFY_THROWS_EXCEPTION(RequestFailure,
                                 remoteFS->moveDirectory(QStringLiteral("/Share/a"), QStringLiteral("/Share/b")));
        QVERIFY(!remoteFS->lockFile(QStringLiteral("/Share/a.docx"), false));
        QVERIFY(!remoteFS->getSettingsMapper(QStringLiteral("/Share")));
        QVERIFY(server().requests().isEmpty());
    }

    void lockEndpointByVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("5.2.9.9 sends nothing") << "5.2.9.9" << QString();
        QTest::newRow("unparsable counts as 4.0") << "x" << QString();
        QTest::newRow("5.3.0.0") << "5.3.0.0" << "/api/v1/file/LockFile";
        QTest::newRow("6.4.0.115") << "6.4.0.115" << "/api/v1/file/LockFile";
        QTest::newRow("6.4.0.116") << "6.4.0.116" << "/api/v1/file/LockFile4";
        QTest::newRow("6.4.1.0") << "6.4.1.0" << "/api/v1/file/LockFile4";
    }

    void lockEndpointByVersion()
    {
        QFETCH(QString, version);
        QFETCH(QString, endpoint);
        m_harness->writeFile(QStringLiteral("Share/a.docx"), "doc");
        m_harness->setSessionVersion(version);
        server().clearRequests();
        const auto remoteFS = m_harness->remoteFS();
        const bool locked = remoteFS->lockFile(QStringLiteral("/Share/a.docx"), false);
        if (endpoint.isEmpty()) {
            QVERIFY(!locked);
            QVERIFY(server().requests().isEmpty());
            return;
        }
        QVERIFY(locked);
        QCOMPARE(server().requests(QStringLiteral("/api/v1/file/LockFile")).size() + server().requests(QStringLiteral("/api/v1/file/LockFile4")).size(), 1);
        const auto request = server().requests(endpoint);
        QCOMPARE(request.size(), 1);
        QCOMPARE(request.first().query.value(QStringLiteral("path")), QStringLiteral("\\Share\\a.docx"));
        if (endpoint.endsWith(QLatin1Char('4'))) {
            QCOMPARE(request.first().query.value(QStringLiteral("owner")), QStringLiteral("MapperClient"));
            QCOMPARE(request.first().query.value(QStringLiteral("coEdit")), QStringLiteral("False"));
        }
        QCOMPARE(server().lockState(QStringLiteral("\\Share\\a.docx")).holders, QStringList{m_harness->token()});
        // The item seen after the lock is cached under the caller's path.
        const std::any cached = sharedCache().object(QStringLiteral("/Share/a.docx"));
        QVERIFY(cached.has_value());
        QVERIFY(std::any_cast<std::shared_ptr<BKHItem>>(cached)->isLocked);

        QVERIFY(remoteFS->unlockFile(QStringLiteral("/Share/a.docx")));
        QVERIFY(server().lockState(QStringLiteral("\\Share\\a.docx")).holders.isEmpty());
    }

    void lockPathForms_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("sent");
        QTest::newRow("SharePoint") << "/Sharepoint/Site/a.docx" << "Sharepoint\\Site\\a.docx";
        QTest::newRow("OneDrive") << "\\OneDrive\\x.xlsx" << "OneDrive\\x.xlsx";
        QTest::newRow("share") << "/Share/x.docx" << "\\Share\\x.docx";
        QTest::newRow("lower-case p") << "\\sharepoint\\x.docx" << "\\sharepoint\\x.docx";
    }

    void lockPathForms()
    {
        QFETCH(QString, path);
        QFETCH(QString, sent);
        server().clearRequests();
        m_harness->remoteFS()->unlockFile(path);
        QCOMPARE(requestedPaths(server(), QStringLiteral("/api/v1/file/UnlockFile")), QStringList{sent});
    }

    void fileLockedByAnotherSession()
    {
        m_harness->writeFile(QStringLiteral("Share/b.xlsx"), "sheet");
        server().lockAs(QStringLiteral("\\Share\\b.xlsx"), m_harness->otherToken());
        const auto api = m_harness->serverApi();
        const auto remoteFS = api->bkhRemoteFS();

        const std::optional<LockFile4Response> state = remoteFS->isLocked2(QStringLiteral("/Share/b.xlsx"));
        QVERIFY(state);
        QVERIFY(state->LockedByOtherSessionId);
        QVERIFY(!state->LockedByMySessionId);
        QVERIFY(api->isRemoteFileLocked(QStringLiteral("/Share/b.xlsx")));
        const std::shared_ptr<BKHItem> item = remoteFS->getItemInfo(QStringLiteral("/Share/b.xlsx"));
        QVERIFY(item && item->isLocked);

        capturedLog()->clear();
        QVERIFY(!remoteFS->lockFile(QStringLiteral("/Share/b.xlsx"), false));
        QVERIFY(capturedLog()->contains(QStringLiteral("Unexpected error ocurred: LockFile returns false")));
        QVERIFY(capturedLog()->contains(QStringLiteral("lockFile: /Share/b.xlsx, result:false")));

        // The second session sees its own lock as its own.
        const auto other = m_harness->remoteFS(m_harness->otherToken());
        QVERIFY(other->isLocked2(QStringLiteral("/Share/b.xlsx"))->LockedByMySessionId);
    }

    void lockRefreshRelocksHeldPaths()
    {
        m_harness->writeFile(QStringLiteral("Share/c.docx"), "doc");
        const auto api = m_harness->serverApi();
        api->putLockedFile(QStringLiteral("/Share/c.docx"));
        server().clearRequests();
        capturedLog()->clear();
        api->bkhRemoteFS()->lockTimerEvent();
        QVERIFY(capturedLog()->contains(QStringLiteral("BKHRemoteFS.lockTimerEvent fired")));
        // The refresh asks the server from a worker: the timer fires on the main thread.
        QTRY_VERIFY(capturedLog()->contains(QStringLiteral("lock file refresh: /Share/c.docx")));
        QTRY_COMPARE(requestedPaths(server(), QStringLiteral("/api/v1/file/LockFile4")), QStringList{"\\Share\\c.docx"});
    }

    void instanceLivesAsLongAsItsOwnersAndRequests()
    {
        std::weak_ptr<BKHRemoteFS> weak;
        {
            auto remoteFS = m_harness->remoteFS();
            weak = remoteFS;
        }
        QVERIFY(weak.expired());

        m_harness->delay(QStringLiteral("/api/v1/file/GenerateOneTimePassword"), 300);
        bool completed = false;
        {
            auto remoteFS = m_harness->remoteFS();
            weak = remoteFS;
            remoteFS->generateOneTimePassword(
                [&completed](const std::optional<RequestFailure>&, const std::optional<QString>& password) {
                    completed = password.has_value();
                });
        }
        QVERIFY(!weak.expired());
        QTRY_VERIFY(completed);
        QTRY_VERIFY(weak.expired());
    }

    // The last owner may be an event the application drops as it ends: the exit must not hang.
    void lastOwnerInADroppedEvent()
    {
        QProcess program;
        program.start(QStringLiteral(BKH_REMOTEFS_EXIT), QStringList{});
        QVERIFY(program.waitForStarted());
        const bool ended = program.waitForFinished(20000);
        if (!ended) {
            program.kill();
            program.waitForFinished();
        }
        QVERIFY2(ended, "the program hung at its exit");
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(program.readAllStandardOutput(), QByteArray("ended\n"));
    }

    void oneTimePasswordAndFileId()
    {
        m_harness->writeFile(QStringLiteral("Share/a.docx"), "doc");
        const auto remoteFS = m_harness->remoteFS();
        std::optional<QString> password;
        std::optional<QString> fileId;
        remoteFS->generateOneTimePassword([&](const std::optional<RequestFailure>& error, const std::optional<QString>& text) {
            QVERIFY(!error);
            password = text;
        });
        remoteFS->getFileId(QStringLiteral("/Share/a.docx"), [&](const std::optional<RequestFailure>& error,
                                                                const std::optional<QString>& text) {
            QVERIFY(!error);
            fileId = text;
        });
        QTRY_VERIFY(password && fileId);
        QVERIFY(!password->isEmpty() && !password->contains(QLatin1Char('"')));
        QVERIFY(!fileId->isEmpty() && !fileId->contains(QLatin1Char('"')));
        QCOMPARE(m_harness->serverApi()->GetFileId(QStringLiteral("\\Share\\a.docx")), fileId);
        m_secrets << *password;
    }

    void textReplyTrimsQuotes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("three letters") << QByteArray("\"abc\"") << "abc";
        QTest::newRow("one character") << QByteArray("x") << "";
        QTest::newRow("empty") << QByteArray() << "";
    }

    void textReplyTrimsQuotes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        m_harness->answer(QStringLiteral("/api/v1/AdminUtils/GetFileId"), 200, body);
        std::optional<QString> received;
        bool called = false;
        m_harness->remoteFS()->getFileId(QStringLiteral("/Share/a"), [&](const std::optional<RequestFailure>&,
                                                                        const std::optional<QString>& value) {
            called = true;
            received = value;
        });
        QTRY_VERIFY(called);
        QCOMPARE(received, std::optional<QString>(text));
    }

    void officeOnlineAddresses()
    {
        m_harness->writeFile(QStringLiteral("Share/a.docx"), "doc");
        m_harness->writeFile(QStringLiteral("Share/b c.xlsx"), "sheet");
        server().clearRequests();
        m_harness->remoteFS()->openFileInOfficeOnline({QStringLiteral("Share/a.docx"), QStringLiteral("Share/b c.xlsx")},
                                                      true);
        QTRY_COMPARE(m_workspace->urls().size(), 2);
        QCOMPARE(server().requests(QStringLiteral("/api/v1/file/GenerateOneTimePassword")).size(), 1);
        QCOMPARE(server().requests(QStringLiteral("/api/v1/AdminUtils/GetFileId")).size(), 2);

        QStringList sources;
        QStringList passwords;
        for (const QUrl& url : m_workspace->urls()) {
            const QByteArray encoded = url.toEncoded();
            QVERIFY2(encoded.startsWith(server().baseUrl().toEncoded() + "/Office.aspx?id="), encoded);
            QVERIFY(encoded.contains("&m=0&openToken="));
            QVERIFY(encoded.endsWith("&token=" + m_harness->token().toUtf8()));
            const QUrlQuery query(url);
            sources.append(query.queryItemValue(QStringLiteral("src"), QUrl::FullyEncoded));
            passwords.append(query.queryItemValue(QStringLiteral("openToken")));
        }
        sources.sort();
        // Escaped twice: the backslash reaches the page as "%5C" once the browser decodes the address.
        QCOMPARE(sources, (QStringList{"Share%255Ca.docx", "Share%255Cb%2520c.xlsx"}));
        QCOMPARE(passwords.first(), passwords.last());
        m_secrets << passwords.first();
    }

    void wopiEditStopsAtFirstMissingAddress()
    {
        for (const QString& name : {QStringLiteral("one.docx"), QStringLiteral("two.docx"), QStringLiteral("three.docx")})
            m_harness->writeFile(QStringLiteral("Share/") + name, "doc");
        server().setFixture(QStringLiteral("\\Share\\one.docx"), QStringLiteral("WopiEditUrl"),
                            QStringLiteral("https://office.example.com/we/wordeditorframe.aspx?WOPISrc=1"));
        server().setFixture(QStringLiteral("\\Share\\three.docx"), QStringLiteral("WopiEditUrl"),
                            QStringLiteral("https://office.example.com/we/wordeditorframe.aspx?WOPISrc=3"));
        int noOffice = 0;
        const int token = platform::NotificationCenter::defaultCenter().observe(
            QStringLiteral("noOfficeOnline"), [&noOffice](const QString&) { ++noOffice; });
        server().clearRequests();
        m_harness->remoteFS()->openWopiEditUrl(
            {QStringLiteral("%5CShare%5Cone.docx"), QStringLiteral("%5CShare%5Ctwo.docx"), QStringLiteral("%5CShare%5Cthree.docx")});
        QTRY_COMPARE(noOffice, 1);
        QTRY_COMPARE(m_workspace->urls().size(), 1);
        QVERIFY(m_workspace->urls().first().toString().startsWith(
            QStringLiteral("https://office.example.com/we/wordeditorframe.aspx?WOPISrc=1&openToken=")));
        m_secrets << QUrlQuery(m_workspace->urls().first()).queryItemValue(QStringLiteral("openToken"));
        QCOMPARE(server().requests(QStringLiteral("/api/v1/file/GetFileInfo")).size(), 2);
        platform::NotificationCenter::defaultCenter().removeObserver(token);
    }

    // An error page never becomes an identifier or a one-time password.
    void textRepliesOnlyFromSuccess_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        const QString fileId = QStringLiteral("/api/v1/AdminUtils/GetFileId");
        const QString password = QStringLiteral("/api/v1/file/GenerateOneTimePassword");
        QTest::newRow("file id, 500 with a quoted text") << fileId << 500 << QByteArray("\"12345\"");
        QTest::newRow("file id, 404 page") << fileId << 404 << QByteArray("<html>Not Found</html>");
        QTest::newRow("password, 500 with a quoted text") << password << 500 << QByteArray("\"secret\"");
        QTest::newRow("password, 401 page") << password << 401 << QByteArray("\"login\"");
    }

    void textRepliesOnlyFromSuccess()
    {
        QFETCH(QString, endpoint);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        m_harness->answer(endpoint, status, body);
        std::optional<QString> received;
        std::optional<RequestFailure> failure;
        bool called = false;
        const auto completion = [&](const std::optional<RequestFailure>& error, const std::optional<QString>& value) {
            called = true;
            failure = error;
            received = value;
        };
        if (endpoint.endsWith(QStringLiteral("GetFileId")))
            m_harness->remoteFS()->getFileId(QStringLiteral("/Share/a"), completion);
        else
            m_harness->remoteFS()->generateOneTimePassword(completion);
        QTRY_VERIFY(called);
        QVERIFY(failure.has_value());
        QVERIFY(!received);
        if (endpoint.endsWith(QStringLiteral("GetFileId")))
            QCOMPARE(m_harness->serverApi()->GetFileId(QStringLiteral("\\Share\\a")), std::optional<QString>());
    }

    // Only https, or http to this machine, reaches the browser.
    void wopiAddressesCheckedBeforeTheBrowser_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://office.example.com/we/edit.aspx?WOPISrc=1" << true;
        QTest::newRow("http to loopback") << "http://127.0.0.1:9/we/edit.aspx?WOPISrc=1" << true;
        QTest::newRow("plain http elsewhere") << "http://office.example.com/we/edit.aspx?WOPISrc=1" << false;
        QTest::newRow("a local file") << "file:///etc/passwd?x=1" << false;
        QTest::newRow("a script") << "javascript:alert(1)//?x=1" << false;
    }

    void wopiAddressesCheckedBeforeTheBrowser()
    {
        QFETCH(QString, address);
        QFETCH(bool, opened);
        m_harness->writeFile(QStringLiteral("Share/one.docx"), "doc");
        server().setFixture(QStringLiteral("\\Share\\one.docx"), QStringLiteral("WopiEditUrl"), address);
        server().clearRequests();
        m_harness->remoteFS()->openWopiEditUrl({QStringLiteral("%5CShare%5Cone.docx")});
        QTRY_COMPARE(server().requests(QStringLiteral("/api/v1/file/GetFileInfo")).size(), 1);
        if (opened) {
            QTRY_COMPARE(m_workspace->urls().size(), 1);
            QVERIFY(m_workspace->urls().first().toString().startsWith(address));
            m_secrets << QUrlQuery(m_workspace->urls().first()).queryItemValue(QStringLiteral("openToken"));
        } else {
            QTest::qWait(300);
            QVERIFY(m_workspace->urls().isEmpty());
        }
    }

    void wopiEditWithoutPasswordDoesNothing()
    {
        m_harness->writeFile(QStringLiteral("Share/one.docx"), "doc");
        const int id = m_harness->drop(QStringLiteral("/api/v1/file/GenerateOneTimePassword"));
        int noOffice = 0;
        const int token = platform::NotificationCenter::defaultCenter().observe(
            QStringLiteral("noOfficeOnline"), [&noOffice](const QString&) { ++noOffice; });
        m_harness->remoteFS()->openWopiEditUrl({QStringLiteral("%5CShare%5Cone.docx")});
        // Qt resends a GET once when the connection closes before any reply.
        QTRY_VERIFY(server().faultHits(id) >= 1);
        QTest::qWait(500);
        QCOMPARE(noOffice, 0);
        QVERIFY(m_workspace->urls().isEmpty());
        QVERIFY(server().requests(QStringLiteral("/api/v1/file/GetFileInfo")).isEmpty());
        platform::NotificationCenter::defaultCenter().removeObserver(token);
    }

    void publicSharingChecks_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("itemDisabled");
        QTest::addColumn<bool>("allowFolderSharing");
        QTest::addColumn<bool>("settingsFail");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<QStringList>("endpoints");

        const QString info = QStringLiteral("/api/v1/file/GetFileInfo");
        const QString settings = QStringLiteral("/api/v1/PublicLink/GetSettingsMapper");
        const QString folder = QStringLiteral("/api/v1/folder/GetDirectoryInfo");
        QTest::newRow("file allowed, one request") << "/Share/a.docx" << false << true << false << true << QStringList{info};
        QTest::newRow("file disabled") << "/Share/a.docx" << true << true << false << false << QStringList{info};
        QTest::newRow("folder, folder sharing off") << "/Share/Dir" << false << false << false << false
                                                    << QStringList{info, settings};
        QTest::newRow("folder allowed") << "/Share/Dir" << false << true << false << true
                                        << QStringList{info, settings, folder};
        QTest::newRow("folder disabled") << "/Share/Dir" << true << true << false << false
                                         << QStringList{info, settings, folder};
        QTest::newRow("settings fail, folder decides") << "/Share/Dir" << false << false << true << true
                                                       << QStringList{info, settings, folder};
        QTest::newRow("missing item") << "/Share/none" << false << true << false << false
                                      << QStringList{info, settings, folder};
    }

    void publicSharingChecks()
    {
        QFETCH(QString, path);
        QFETCH(bool, itemDisabled);
        QFETCH(bool, allowFolderSharing);
        QFETCH(bool, settingsFail);
        QFETCH(bool, expected);
        QFETCH(QStringList, endpoints);
        m_harness->writeFile(QStringLiteral("Share/a.docx"), "doc");
        server().setFixture(path, QStringLiteral("PublicSharingDisabled"), itemDisabled);
        QJsonObject settings{{"PublicSharingPasswordIsRequired", false}, {"PublicSharingAllowDownload", true},
                             {"PublicSharingAllowUpload", true},         {"PublicSharingAllowFolderSharing", allowFolderSharing},
                             {"PublicSharingAllowEdit", true},           {"PublicSharingLinkExpiresAfterDays", 30},
                             {"PublicSharingMaxNumberOfDownloads", 0}};
        server().setSettingsMapper(settings);
        if (settingsFail) {
            m_harness->answer(QStringLiteral("/api/v1/PublicLink/GetSettingsMapper"), 500,
                              R"({"ExceptionMessage":"boom"})");
        }
        server().clearRequests();
        QCOMPARE(m_harness->remoteFS()->isPublicSharingAllowed(path), expected);
        QStringList sent;
        for (const auto& request : server().requests())
            sent.append(request.path);
        QCOMPARE(sent, endpoints);
    }

    void settingsBodyIsFormEncoded()
    {
        // Values reach the server as typed, "&", "=", "+" and "%" included.
        const QString name = QStringLiteral("a&b=c+d%e f.txt");
        m_harness->writeFile(QStringLiteral("Share/") + name, "x");
        const std::optional<SettingsMapperResponse> settings =
            m_harness->remoteFS()->getSettingsMapper(QStringLiteral("/Share/") + name);
        QVERIFY(settings);
        QVERIFY(settings->publicSharingAllowDownload);
        QVERIFY(!m_harness->remoteFS()->getSettingsMapper(QStringLiteral("/Share/missing.txt")));
    }

    void shareKinds_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("cloud");
        QTest::addColumn<bool>("oneDrive");
        QTest::addColumn<int>("folderRequests");
        QTest::newRow("storage share, no request for cloud") << "Blob" << true << false << 1;
        QTest::newRow("OneDrive by provider") << "OD" << true << true << 2;
        QTest::newRow("SharePoint by provider, any case") << "SP" << true << false << 2;
        QTest::newRow("stacked storage share") << "Stacked" << true << false << 1;
        QTest::newRow("plain share") << "Share" << false << false << 2;
        QTest::newRow("unknown name") << "Nothing" << false << false << 0;
        QTest::newRow("empty name matches the share without path") << "" << false << false << 2;
    }

    void shareKinds()
    {
        QFETCH(QString, name);
        QFETCH(bool, cloud);
        QFETCH(bool, oneDrive);
        QFETCH(int, folderRequests);
        for (const QString& folder : {QStringLiteral("Blob"), QStringLiteral("OD"), QStringLiteral("SP"),
                                      QStringLiteral("Stacked"), QStringLiteral("Share")})
            m_harness->makeFolder(folder);
        server().setFixture(QStringLiteral("\\OD"), QStringLiteral("ProviderType"), QStringLiteral("OneDrive"));
        server().setFixture(QStringLiteral("\\SP"), QStringLiteral("ProviderType"), QStringLiteral("sharepoint"));
        server().setFixture(QStringLiteral("\\Blob"), QStringLiteral("ProviderType"), QStringLiteral("AzureBlobStorage"));
        const QByteArray shares = R"([
            {"SharePath": "Blob", "IsStorageApi": true},
            {"SharePath": "OD"},
            {"SharePath": "SP", "IsStorageApi": false},
            {"SharePath": "Share", "StackedShares": [{"ShareName": "Stacked", "IsStorageApi": true}, {"IsStorageApi": true}]},
            {"DriveLetter": "Z"}
        ])";
        QVERIFY(platform::SettingsStore::appGroup().set(SharedKey::bkhShares, shares));
        const auto api = m_harness->serverApi();
        server().clearRequests();
        QCOMPARE(isCloudShare(*api, name), cloud);
        QCOMPARE(isOneDriveShare(*api, name), oneDrive);
        QCOMPARE(server().requests(QStringLiteral("/api/v1/folder/GetDirectoryInfo")).size(), folderRequests);
    }

    void shareKindsWithoutSavedShares()
    {
        platform::SettingsStore::appGroup().remove(SharedKey::bkhShares);
        QVERIFY(!isCloudShare(*m_harness->serverApi(), QStringLiteral("Share")));
        platform::SettingsStore::appGroup().set(SharedKey::bkhShares, QByteArray(R"([{"SharePath": 3}])"));
        QVERIFY(!isOneDriveShare(*m_harness->serverApi(), QStringLiteral("Share")));
    }
};

QTEST_GUILESS_MAIN(TestServerApiRemoteFS)
#include "tst_serverapi_remotefs.moc"
