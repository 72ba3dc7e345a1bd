// The fake company server itself: what it refuses (paths out of its root, unknown sessions), its
// records and its fault injection. The endpoints' use by the client is tested through the client.

#include "ServerHarness.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Apart from the functions that supply rows, each test starts a server of its own, so no files,
// faults or recorded requests pass from one test to another and their order does not matter. Most
// go through ServerHarness, which puts files on disk and sends requests; a test then checks the
// reply and often the disk, since a right answer alone does not show what was or was not done.
class TestServerTest : public QObject
{
    Q_OBJECT

private slots:
    void pathOutsideRootIsRefused_data();
    void pathOutsideRootIsRefused();
    void danglingSymlinkIsNotWrittenThrough();
    void listingShowsNoLinkOutOfTheRoot();
    void sessionCheck_data();
    void sessionCheck();
    void missingFileAnswer();
    void folderInAMissingFolder();
    void routedPathForms();
    void recordsCarryFixturesAndStamps();
    void faultReplacesReplyForCountedRequests();
    void faultAfterHandlingKeepsTheWork();
    void droppedAndHungConnectionsGiveNoReply();
    void requestsAreRecorded();
    void qtNetworkClient();
    void droppedPostWithBody();
    void faultMatchesStartIndex();
    void faultAfterTheFirstRequests();
    void windowsNames_data();
    void windowsNames();
    void idleConnectionClosedAfterItsKeepAlive();
};

// Two ways out of the root are tried, ".." and a symbolic link named "out" that the test puts in
// Share. They are spread over reading, listing, changing and deleting.
void TestServerTest::pathOutsideRootIsRefused_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("param");
    QTest::addColumn<QString>("path");

    QTest::newRow("info ..") << "/api/v1/file/GetFileInfo" << "path" << "\\Share\\..\\..\\etc\\passwd";
    // The linked folder does hold a file named passwd, so this request would succeed if the link
    // were followed.
    QTest::newRow("info symlink") << "/api/v1/file/GetFileInfo" << "path" << "\\Share\\out\\passwd";
    QTest::newRow("read symlink") << "/api/v1/file/ReadFile2" << "path" << "\\Share\\out\\passwd";
    QTest::newRow("listing ..") << "/api/v1/folder/GetChildren4" << "path" << "dav\\Share\\..\\..";
    QTest::newRow("listing symlink") << "/api/v1/folder/GetChildren4" << "path" << "dav\\Share\\out";
    // In the routed form "%5C%5C" separates the parts. The first ".." leads from Share back to the
    // root and the second leaves it.
    QTest::newRow("routed ..") << "/api/v1/file/GetFileInfo" << "path" << "Share%5C%5C..%5C%5C..";
    // new.txt does not exist behind the link, so the check has to work for a path whose last part
    // is missing.
    QTest::newRow("set length symlink") << "/api/v1/file/SetLength" << "path" << "\\Share\\out\\new.txt";
    QTest::newRow("delete symlink dir") << "/api/v1/folder/DeleteDirectory" << "path" << "/Share/out/x";
}
void TestServerTest::pathOutsideRootIsRefused()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, param);
    QFETCH(QString, path);
    ServerHarness h;
    QVERIFY(h.started);
    // A second temporary folder, unrelated to the server's root, stands for the rest of the disk.
    QTemporaryDir outside;
    QFile secret(outside.filePath(QStringLiteral("passwd")));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    QVERIFY(QFile::link(outside.path(), h.rootPath + QStringLiteral("/Share/out")));

    // One parameter list serves all the rows: startIndex and count are there for ReadFile2 and
    // length for SetLength.
    const auto result = h.get(endpoint, {{param, path}, {QStringLiteral("startIndex"), QStringLiteral("0")},
                                         {QStringLiteral("count"), QStringLiteral("10")},
                                         {QStringLiteral("length"), QStringLiteral("5")}});
    QCOMPARE(statusOf(result), 500);
    // The wording matters: a 500 alone could also mean that the file was not found, and would not
    // show that the path was refused.
    QVERIFY(bodyOf(result).contains("Access to the path"));
    QVERIFY(!bodyOf(result).contains("secret"));
    // The folder must still hold passwd and no other file, so nothing was created or removed
    // behind the link.
    QCOMPARE(QDir(outside.path()).entryList(QDir::Files), QStringList{QStringLiteral("passwd")});
}
void TestServerTest::danglingSymlinkIsNotWrittenThrough()
{
    ServerHarness h;
    QTemporaryDir outside;
    // The target is never created. An existence check that follows the link therefore finds
    // nothing, while opening the link for writing would create the file outside the root.
    const QString target = outside.filePath(QStringLiteral("created.txt"));
    QVERIFY(QFile::link(target, h.rootPath + QStringLiteral("/Share/link.txt")));

    const auto result = h.post(QStringLiteral("/api/v1/file/WriteFile3"),
                               {{QStringLiteral("path"), QStringLiteral("\\Share\\link.txt")},
                                {QStringLiteral("startIndex"), QStringLiteral("0")},
                                {QStringLiteral("totalLength"), QStringLiteral("4")}},
                               "data");
    QCOMPARE(statusOf(result), 500);
    // The status alone is not enough: the file could have been made before the error was given.
    QVERIFY(!QFileInfo::exists(target));
    // A symlink that stays inside the root is an ordinary entry.
    QVERIFY(QFile::link(h.rootPath + QStringLiteral("/Share/Dir"), h.rootPath + QStringLiteral("/Share/inside")));
    h.writeFile(QStringLiteral("Share/Dir/b.txt"), "bee");
    // The link's own path is inside the root and so is its target, so the read goes through to
    // Dir/b.txt.
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/ReadFile2"),
                          {{QStringLiteral("path"), QStringLiteral("\\Share\\inside\\b.txt")},
                           {QStringLiteral("startIndex"), QStringLiteral("0")},
                           {QStringLiteral("count"), QStringLiteral("10")}})),
             QByteArray("bee"));
}
// A listing resolves each child below its folder: a link among them is still checked.
void TestServerTest::listingShowsNoLinkOutOfTheRoot()
{
    ServerHarness h;
    QVERIFY(h.started);
    QTemporaryDir outside;
    h.writeFile(QStringLiteral("Share/A/B/in.txt"), "in");
    h.writeFile(QStringLiteral("Share/C/c.txt"), "c");
    const QString folder = h.rootPath + QStringLiteral("/Share/A/B");
    // Three links are set among the children: one to a folder outside, one to a missing item
    // outside and one back into the root. Of these only the last may be listed.
    QVERIFY(QFile::link(outside.path(), folder + QStringLiteral("/out")));
    QVERIFY(QFile::link(outside.path() + QStringLiteral("/gone"), folder + QStringLiteral("/dangling")));
    QVERIFY(QFile::link(h.rootPath + QStringLiteral("/Share/C"), folder + QStringLiteral("/inside")));
    const auto result = h.get(QStringLiteral("/api/v1/folder/GetChildren4"), {{QStringLiteral("path"), QStringLiteral("dav\\Share\\A\\B")}});
    // Links that lead out are left out of the listing without making the whole request fail.
    QCOMPARE(statusOf(result), 200);
    QStringList names;
    for (const QJsonValue& child : QJsonDocument::fromJson(bodyOf(result)).array())
        names.append(child.toObject().value(QStringLiteral("Name")).toString());
    // The test is about which names appear, not their order, so they are sorted before comparing.
    names.sort();
    // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
    QCOMPARE(names, (QStringList{QStringLiteral("in.txt"), QStringLiteral("inside")}));
}
// Five endpoints with four sessions each give 20 rows. Both known tokens must be accepted, and an
// unknown or absent one refused, by file and folder endpoints alike.
void TestServerTest::sessionCheck_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("session");
    QTest::addColumn<bool>("accepted");

    const QStringList endpoints{QStringLiteral("/api/v1/file/GetFileInfo"), QStringLiteral("/api/v1/folder/GetChildren4"),
                                QStringLiteral("/api/v1/file/IsLocked2"), QStringLiteral("/api/v1/file/ReadFile2"),
                                QStringLiteral("/api/v1/file/GenerateOneTimePassword")};
    for (const QString& endpoint : endpoints) {
        // The last part of the endpoint names the row, for example "GetFileInfo user".
        const QByteArray name = endpoint.section(QLatin1Char('/'), -1).toLatin1();
        QTest::newRow(name + " user") << endpoint << "test-token" << true;
        QTest::newRow(name + " other user") << endpoint << "other-token" << true;
        QTest::newRow(name + " unknown") << endpoint << "stale-token" << false;
        QTest::newRow(name + " none") << endpoint << "" << false;
    }
}
void TestServerTest::sessionCheck()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, session);
    QFETCH(bool, accepted);
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    // The listing needs a folder with the "dav" prefix and the others a file. Both exist, so a
    // refusal can come only from the session.
    const QString path = endpoint.contains(QLatin1String("GetChildren")) ? QStringLiteral("dav\\Share")
                                                                          : QStringLiteral("\\Share\\a.txt");
    const auto result = h.get(endpoint, {{QStringLiteral("path"), path}, {QStringLiteral("startIndex"), QStringLiteral("0")},
                                         {QStringLiteral("count"), QStringLiteral("3")}},
                              session);
    if (accepted) {
        QCOMPARE(statusOf(result), 200);
    } else {
        QCOMPARE(statusOf(result), 500);
        // An expired session is reported as an exception with status 500, so the text is what
        // tells it from other errors.
        QVERIFY(bodyOf(result).contains("Session is expired!"));
    }
}
void TestServerTest::missingFileAnswer()
{
    // The way a missing file is answered is set when the harness is built, so each setting gets a
    // new one.
    for (const bool asRecord : {false, true}) {
        ServerHarness h(asRecord);
        const auto result = h.get(QStringLiteral("/api/v1/file/GetFileInfo"),
                                  {{QStringLiteral("path"), QStringLiteral("\\Share\\missing.txt")}});
        if (asRecord) {
            QCOMPARE(statusOf(result), 200);
            // The value is compared with a JSON false. Turning it into a bool first would let a
            // reply without the field pass, since a missing value also becomes false.
            QCOMPARE(objectOf(result).value(QStringLiteral("Exists")), QJsonValue(false));
        } else {
            QCOMPARE(statusOf(result), 500);
            QVERIFY(objectOf(result).value(QStringLiteral("ExceptionMessage")).isString());
        }
    }
}
// A folder is made only in a folder that is there, as on a real server: no missing one on the way.
void TestServerTest::folderInAMissingFolder()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/old.txt"), "old");
    // Neither A nor B exists, so making C would need two more folders on the way.
    const auto missing = h.get(QStringLiteral("/api/v1/folder/CreateDirectory"),
                               {{QStringLiteral("path"), QStringLiteral("\\Share\\A\\B")}, {QStringLiteral("name"), QStringLiteral("C")}});
    QCOMPARE(statusOf(missing), 500);
    QVERIFY(objectOf(missing).value(QStringLiteral("ExceptionMessage")).toString().contains(QStringLiteral("Could not find")));
    // A is the topmost missing folder: if it is not there, nothing below it was made either.
    QVERIFY(!QFileInfo::exists(h.rootPath + QStringLiteral("/Share/A")));
    // The same endpoint with a parent that exists shows that the refusal came from the missing
    // parent.
    const auto made = h.get(QStringLiteral("/api/v1/folder/CreateDirectory"),
                            {{QStringLiteral("path"), QStringLiteral("\\Share")}, {QStringLiteral("name"), QStringLiteral("A")}});
    QCOMPARE(statusOf(made), 200);
    QVERIFY(QFileInfo(h.rootPath + QStringLiteral("/Share/A")).isDir());
}

void TestServerTest::routedPathForms()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/Dir/a b.txt"), "x");
    // The same file under every form the client sends: leading "\", none, "/" and the routed "%5C%5C".
    for (const QString& path : {QStringLiteral("\\Share\\Dir\\a b.txt"), QStringLiteral("Share\\Dir\\a b.txt"),
                                QStringLiteral("/Share/Dir/a b.txt"), QStringLiteral("Share%5C%5CDir%5C%5Ca b.txt")}) {
        // The parameter is written "Path" here and "path" elsewhere, so the server has to find it
        // in either case.
        const auto result = h.get(QStringLiteral("/api/v1/file/GetFileInfo"), {{QStringLiteral("Path"), path}});
        QCOMPARE(statusOf(result), 200);
        QCOMPARE(objectOf(result).value(QStringLiteral("Name")).toString(), QStringLiteral("a b.txt"));
    }
    // "dav" alone stands for the root, whose first entry is the share itself.
    const auto root = h.get(QStringLiteral("/api/v1/folder/GetChildren2"), {{QStringLiteral("path"), QStringLiteral("dav")}});
    QCOMPARE(QJsonDocument::fromJson(bodyOf(root)).array().at(0).toObject().value(QStringLiteral("Name")).toString(),
             QStringLiteral("Share"));
}
void TestServerTest::recordsCarryFixturesAndStamps()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/Dir/a.docx"), "doc");
    h.writeFile(QStringLiteral("Share/Dir/ro.txt"), "ro");
    // Without write permission the file must be reported with other attributes than a.docx, which
    // is left writable.
    QFile::setPermissions(h.rootPath + QStringLiteral("/Share/Dir/ro.txt"), QFile::ReadOwner | QFile::ReadGroup);
    // Fixtures are extra fields for the records of a path. The paths are given with a leading
    // backslash, a leading slash and none, and must reach the same items as requests do.
    // ProviderType and CanCreateUploadSession are expected on items further down too; WopiEditUrl
    // and WebUrl only on the item they were set for.
    h.server->setFixture(QStringLiteral("\\Share"), QStringLiteral("ProviderType"), QStringLiteral("OneDrive"));
    h.server->setFixture(QStringLiteral("\\Share\\Dir"), QStringLiteral("CanCreateUploadSession"), true);
    h.server->setFixture(QStringLiteral("/Share/Dir/a.docx"), QStringLiteral("WopiEditUrl"), QStringLiteral("https://wopi/edit?x=1"));
    h.server->setFixture(QStringLiteral("Share/Dir"), QStringLiteral("WebUrl"), QStringLiteral("https://cloud/Dir"));

    const auto listing = h.get(QStringLiteral("/api/v1/folder/GetChildren4"), {{QStringLiteral("path"), QStringLiteral("dav\\Share\\Dir")}});
    const QJsonArray entries = QJsonDocument::fromJson(bodyOf(listing)).array();
    // The checks below go by position: a.docx is expected first and ro.txt second.
    QCOMPARE(entries.size(), 2);
    const QJsonObject doc = entries.at(0).toObject();
    const QJsonObject readOnly = entries.at(1).toObject();
    QCOMPARE(doc.value(QStringLiteral("ProviderType")).toString(), QStringLiteral("OneDrive"));  // from the share
    QCOMPARE(doc.value(QStringLiteral("CanCreateUploadSession")), QJsonValue(true));             // from the folder
    QCOMPARE(doc.value(QStringLiteral("WopiEditUrl")).toString(), QStringLiteral("https://wopi/edit?x=1"));
    QCOMPARE(doc.value(QStringLiteral("Attributes")).toInt(), 0);
    // The edit address was set for a.docx and must not spread to the file beside it.
    QVERIFY(!readOnly.contains(QStringLiteral("WopiEditUrl")));
    QCOMPARE(readOnly.value(QStringLiteral("Attributes")).toInt(), 11);
    QVERIFY(!readOnly.contains(QStringLiteral("WebUrl")));  // only the folder's own records

    // The folder's own record does carry the WebUrl that its children lack.
    const QJsonObject folder = objectOf(h.get(QStringLiteral("/api/v1/folder/GetDirectoryInfo"),
                                              {{QStringLiteral("path"), QStringLiteral("Share\\Dir")}}));
    QCOMPARE(folder.value(QStringLiteral("WebUrl")).toString(), QStringLiteral("https://cloud/Dir"));
    QCOMPARE(folder.value(QStringLiteral("IsFile")), QJsonValue(false));

    // The path comes first in the list because the requests below reuse it through stamp.first().
    const QList<QPair<QString, QString>> stamp{{QStringLiteral("path"), QStringLiteral("\\Share\\Dir\\a.docx")},
                                               {QStringLiteral("creationTimeUtc"), QStringLiteral("2020-01-02T03:04:05Z")},
                                               {QStringLiteral("lastWriteTimeUtc"), QStringLiteral("2024-03-05T14:07:09Z")}};
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/SetFileDateTimeStamp"), stamp)), QByteArray("true"));
    // The times are read back in a separate request, so they must have been kept and not just
    // acknowledged.
    const QJsonObject info = objectOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), {stamp.first()}));
    QCOMPARE(info.value(QStringLiteral("CreationTimeUtc")).toString(), QStringLiteral("2020-01-02T03:04:05Z"));
    QCOMPARE(info.value(QStringLiteral("LastWriteTimeUtc")).toString(), QStringLiteral("2024-03-05T14:07:09Z"));
    // The same moment with a blank for the T and no Z is answered with "false": the time has to be
    // in the ISO form used above.
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/SetFileDateTimeStamp"),
                          {stamp.first(), {QStringLiteral("lastWriteTimeUtc"), QStringLiteral("2024-03-05 14:07:09")}})),
             QByteArray("false"));
}
void TestServerTest::faultReplacesReplyForCountedRequests()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    h.writeFile(QStringLiteral("Share/b.txt"), "abc");
    TestServer::Fault fault;
    // The endpoint is in small letters and the path has neither a leading separator nor
    // backslashes, yet both must match the request for \Share\a.txt sent as GetFileInfo.
    fault.endpoint = QStringLiteral("/api/v1/file/getfileinfo");
    fault.path = QStringLiteral("Share/a.txt");
    fault.status = 503;
    fault.body = "busy";
    // The fault answers two matching requests and is then spent. The request for b.txt does not
    // match, so it takes nothing from the two.
    fault.times = 2;
    const int id = h.server->addFault(fault);

    const QList<QPair<QString, QString>> a{{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")}};
    const QList<QPair<QString, QString>> b{{QStringLiteral("path"), QStringLiteral("\\Share\\b.txt")}};
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), b)), 200);  // other path
    // The body is checked on the first hit and the status on the second; looking at both in one
    // hit would take the same two requests.
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), a)), QByteArray("busy"));
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), a)), 503);
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), a)), 200);  // used up
    QCOMPARE(h.server->faultHits(id), 2);

    // A fault before the handler keeps the work from happening.
    TestServer::Fault refuse;
    // No path is set, so the fault applies to the endpoint whatever file is named.
    refuse.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
    refuse.status = 500;
    refuse.body = TestServer::sessionExpiredBody();
    h.server->addFault(refuse);
    const auto deleted = h.get(QStringLiteral("/api/v1/file/DeleteFile"), a);
    QVERIFY(bodyOf(deleted).contains("Session is expired!"));
    // The file still being there shows that the fault took the place of the handler and not just
    // of its reply.
    QVERIFY(QFileInfo::exists(h.rootPath + QStringLiteral("/Share/a.txt")));
}
void TestServerTest::faultAfterHandlingKeepsTheWork()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    TestServer::Fault fault;
    fault.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
    // The handler runs first and its reply is then thrown away. That is how a client sees a
    // failure for work that was in fact done, here a deleted file.
    fault.afterHandling = true;
    fault.status = 500;
    fault.body = "lost";
    h.server->addFault(fault);
    const auto result = h.get(QStringLiteral("/api/v1/file/DeleteFile"), {{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")}});
    QCOMPARE(statusOf(result), 500);
    QCOMPARE(bodyOf(result), QByteArray("lost"));
    // The opposite of the fault without afterHandling, where the file stays.
    QVERIFY(!QFileInfo::exists(h.rootPath + QStringLiteral("/Share/a.txt")));

    // A streamed reply is replaced as well.
    h.writeFile(QStringLiteral("Share/b.txt"), "bee");
    // The same struct is used again, so afterHandling is still set: the read is carried out before
    // its reply is replaced.
    fault.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
    fault.status = 404;
    fault.body = "gone";
    h.server->addFault(fault);
    const auto read = h.get(QStringLiteral("/api/v1/file/ReadFile2"), {{QStringLiteral("path"), QStringLiteral("\\Share\\b.txt")},
                                                                       {QStringLiteral("startIndex"), QStringLiteral("0")},
                                                                       {QStringLiteral("count"), QStringLiteral("3")}});
    QCOMPARE(statusOf(read), 404);
    // An exact comparison, so none of the file's bytes may be left in the replaced reply.
    QCOMPARE(bodyOf(read), QByteArray("gone"));
}
void TestServerTest::droppedAndHungConnectionsGiveNoReply()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    TestServer::Fault drop;
    drop.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
    drop.dropConnection = true;
    // One request is dropped; the next identical one must get the file's content, which shows that
    // the server goes on after a dropped connection.
    drop.times = 1;
    h.server->addFault(drop);
    const QList<QPair<QString, QString>> read{{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")},
                                              {QStringLiteral("startIndex"), QStringLiteral("0")},
                                              {QStringLiteral("count"), QStringLiteral("3")}};
    const auto dropped = h.get(QStringLiteral("/api/v1/file/ReadFile2"), read);
    // No reply at all is different from an error status: the result itself is false and has no
    // status to look at.
    QVERIFY(!dropped);
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/ReadFile2"), read)), QByteArray("abc"));

    TestServer::Fault hang;
    hang.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
    hang.hang = true;
    hang.times = 1;
    const int id = h.server->addFault(hang);
    // The hanging request gets its own client because its thread is blocked in Get(), while the
    // harness has to send further requests in the meantime.
    httplib::Client hungClient("127.0.0.1", h.server->port());
    // The wait is far longer than the test needs, so that the missing reply comes from the server
    // ending the request and not from the client giving up.
    hungClient.set_read_timeout(120);
    std::atomic<bool> answered{false};
    // It starts as true so that the check below fails unless the thread has really seen a missing
    // reply. It needs no lock, being read after join(); answered is read while the thread runs and
    // so is atomic.
    bool gotReply = true;
    std::thread waiter([&] {
        gotReply = bool(hungClient.Get(ServerHarness::target(QStringLiteral("/api/v1/file/ReadFile2"), read)));
        answered = true;
    });
    // The hit count shows that the request has reached the server and is being held. Released any
    // earlier, there might be nothing to let go yet.
    QTRY_COMPARE_WITH_TIMEOUT(h.server->faultHits(id), 1, 10000);
    // Other requests go on while one hangs.
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/ReadFile2"), read)), QByteArray("abc"));
    // The other request has been served by now and the held one must still be waiting.
    QVERIFY(!answered);
    // This has to come before join(), which would otherwise wait until the client's read timeout
    // of 120 s ran out.
    h.server->releaseHangs();
    waiter.join();
    QVERIFY(!gotReply);

    // Stopping the server ends a hung request too, instead of waiting for it.
    const int second = h.server->addFault(hang);
    std::thread stopped([&] {
        gotReply = bool(hungClient.Get(ServerHarness::target(QStringLiteral("/api/v1/file/ReadFile2"), read)));
    });
    QTRY_COMPARE_WITH_TIMEOUT(h.server->faultHits(second), 1, 10000);
    // The server is stopped while the other thread is still waiting for its reply, and join() then
    // returns only if stopping ended that request.
    h.server->stop();
    stopped.join();
    QVERIFY(!gotReply);
    QVERIFY(!h.server->isRunning());
}
void TestServerTest::requestsAreRecorded()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    // The record is emptied first so that the count of two below covers just the requests sent
    // here.
    h.server->clearRequests();
    h.get(QStringLiteral("/api/v1/file/GetFileInfo"), {{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")}});
    h.post(QStringLiteral("/api/v1/file/WriteFile3"),
           {{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")}, {QStringLiteral("startIndex"), QStringLiteral("1")},
            {QStringLiteral("totalLength"), QStringLiteral("2")}},
           "XY");
    const QList<TestServer::RecordedRequest> all = h.server->requests();
    QCOMPARE(all.size(), 2);
    QCOMPARE(all[0].method, QStringLiteral("GET"));
    // The query is recorded in decoded form, with plain backslashes rather than their percent
    // codes.
    QCOMPARE(all[0].query.value(QStringLiteral("path")), QStringLiteral("\\Share\\a.txt"));
    QCOMPARE(all[0].status, 200);
    QCOMPARE(all[1].path, QStringLiteral("/api/v1/file/WriteFile3"));
    QCOMPARE(all[1].bodySize, qint64(2));
    // Two bytes written at index 1 of "abc" leave the first byte alone and replace the others.
    QCOMPARE(h.readFile(QStringLiteral("Share/a.txt")), QByteArray("aXY"));
    // The filter by endpoint ignores case and picks the one write out of the two requests.
    QCOMPARE(h.server->requests(QStringLiteral("/api/v1/file/writefile3")).size(), 1);
}
void TestServerTest::qtNetworkClient()
{
    // The client's own stack: compressed JSON replies, a raw POST body, and keep-alive connections
    // that stay open when the server stops.
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    QNetworkAccessManager manager;
    // A check that fails inside the lambda marks the test as failed but returns from the lambda
    // alone, so the lines after the call still run. The signal comes from the event loop, so a spy
    // set up after the request was sent does not miss it.
    const auto wait = [](QNetworkReply* reply) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(30000));
    };
    QUrl info = h.server->baseUrl();
    info.setPath(QStringLiteral("/api/v1/folder/GetChildren4"));
    // The query is written already encoded, with %5C for the backslash, and carries the session
    // itself since the harness does not send this request.
    info.setQuery(QStringLiteral("path=dav%5CShare&sessionId=test-token"));
    // The replies are declared after the manager and so are deleted before it.
    std::unique_ptr<QNetworkReply> listing(manager.get(QNetworkRequest(info)));
    wait(listing.get());
    QCOMPARE(listing->error(), QNetworkReply::NoError);
    // The two entries are a.txt and the folder Dir that the harness starts with.
    QCOMPARE(QJsonDocument::fromJson(listing->readAll()).array().size(), 2);

    QUrl write = h.server->baseUrl();
    write.setPath(QStringLiteral("/api/v1/file/WriteFile3"));
    // With getFileInfo=true the answer to the write is the file's record, from which the length is
    // checked below.
    write.setQuery(QStringLiteral("path=%5CShare%5Cb.txt&startIndex=0&totalLength=5&unlockFileAfterWrite=false"
                                  "&getFileInfo=true&sessionId=test-token"));
    QNetworkRequest post(write);
    // Without a content type Qt would label the body as form data; these are raw bytes.
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    std::unique_ptr<QNetworkReply> written(manager.post(post, QByteArray("hello")));
    wait(written.get());
    QCOMPARE(QJsonDocument::fromJson(written->readAll()).object().value(QStringLiteral("Length")).toInt(), 5);
    QCOMPARE(h.readFile(QStringLiteral("Share/b.txt")), QByteArray("hello"));
    // The manager still exists and may hold open connections, so this also shows that stopping
    // does not wait for the client to close them.
    h.server->stop();
    QVERIFY(!h.server->isRunning());
}

void TestServerTest::droppedPostWithBody()
{
    // A drop before the body is read: the client's network stack sees a transport error and nothing
    // is written.
    ServerHarness h;
    TestServer::Fault drop;
    drop.endpoint = QStringLiteral("/api/v1/file/WriteFile3");
    drop.dropConnection = true;
    // The number of times is not set, so the fault stays in force and also drops a request that
    // the client's stack sends again.
    const int id = h.server->addFault(drop);
    QNetworkAccessManager manager;
    QUrl write = h.server->baseUrl();
    write.setPath(QStringLiteral("/api/v1/file/WriteFile3"));
    write.setQuery(QStringLiteral("path=%5CShare%5Cb.txt&startIndex=0&totalLength=1048576&sessionId=test-token"));
    QNetworkRequest post(write);
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    // The body is 1024 * 1024 = 1048576 bytes, the totalLength given in the query, and large
    // enough that the connection can go while it is still being sent.
    std::unique_ptr<QNetworkReply> reply(manager.post(post, randomBytes(1024 * 1024)));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    QVERIFY(reply->error() != QNetworkReply::NoError);
    // The attribute is set once a status line has arrived. Its absence tells a broken connection
    // from an error reply, for which error() would also be set.
    QVERIFY(!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
    // At least one hit, not exactly one, because a client may try again after a closed connection.
    QVERIFY(h.server->faultHits(id) >= 1);
    QVERIFY(!QFileInfo::exists(h.rootPath + QStringLiteral("/Share/b.txt")));
}

QTEST_GUILESS_MAIN(TestServerTest)
#include "tst_TestServer.moc"

using Params = QList<QPair<QString, QString>>;

// Each row is a request that would make the item in "created". That path is looked up on disk
// afterwards, so it must name the same item as the request's parameters.
void TestServerTest::windowsNames_data()
{
    QTest::addColumn<bool>("option");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<Params>("params");
    QTest::addColumn<QString>("created"); // the item below the root the request would make
    QTest::addColumn<bool>("refused");
    const QString create = QStringLiteral("/api/v1/file/CreateFile2");
    // The name goes into both the request and the path to look for, so the two cannot drift apart.
    // These rows all create a file with the option on.
    const auto file = [&](const char* row, const QString& name, bool refused) {
        QTest::newRow(row) << true << create << Params{{QStringLiteral("path"), QStringLiteral("\\Share\\") + name}}
                           << QStringLiteral("Share/") + name << refused;
    };
    file("question mark", QStringLiteral("a?b.txt"), true);
    file("asterisk", QStringLiteral("a*b.txt"), true);
    file("colon", QStringLiteral("a:b.txt"), true);
    file("less than", QStringLiteral("a<b.txt"), true);
    file("greater than", QStringLiteral("a>b.txt"), true);
    file("bar", QStringLiteral("a|b.txt"), true);
    file("quote", QStringLiteral("a\"b.txt"), true);
    file("control character", QStringLiteral("a\x01b.txt"), true);
    file("trailing dot", QStringLiteral("notes."), true);
    file("trailing blank", QStringLiteral("notes "), true);
    // A device name stays reserved with an extension after it. What counts is the part before the
    // first dot, so LPT9.tar.gz below is refused as well.
    file("CON with an extension", QStringLiteral("CON.txt"), true);
    file("nul in lower case", QStringLiteral("nul"), true);
    file("COM1", QStringLiteral("COM1"), true);
    file("LPT9 with two extensions", QStringLiteral("LPT9.tar.gz"), true);
    // Blanks at the end of the part before the dot do not count: "AUX " is still AUX.
    file("AUX before blanks and a dot", QStringLiteral("AUX .txt"), true);
    // The superscript digits count as port numbers too, like the 2 in COM2.
    file("COM superscript two", QStringLiteral("COM\u00B2.txt"), true);
    file("LPT superscript three", QStringLiteral("LPT\u00B3"), true);
    // The next rows guard against refusing too much. 0 is not a port number here, and CONSOLE
    // merely begins like CON; the whole part before the dot has to match.
    file("COM0 is no device", QStringLiteral("COM0.txt"), false);
    file("CONSOLE is no device", QStringLiteral("CONSOLE.txt"), false);
    // A dot or blank is refused at the end of the whole name, not in the middle of it.
    file("dots and blanks inside", QStringLiteral("a. b .txt"), false);
    // These characters have a meaning in a URL. The file must appear under exactly this name, so
    // they have to come through the encoding of the request unchanged.
    file("hash, ampersand, plus, percent", QStringLiteral("#1 & 50%+.txt"), false);
    // The name of the first row again, which is made without complaint when the option is off.
    QTest::newRow("option off: question mark") << false << create
                                               << Params{{QStringLiteral("path"), QStringLiteral("\\Share\\a?b.txt")}}
                                               << QStringLiteral("Share/a?b.txt") << false;
    // The name arrives in a parameter of its own here and not as the last part of the path, and
    // has to be checked all the same.
    QTest::newRow("folder PRN") << true << QStringLiteral("/api/v1/folder/CreateDirectory")
                                << Params{{QStringLiteral("path"), QStringLiteral("\\Share")}, {QStringLiteral("name"), QStringLiteral("PRN")}}
                                << QStringLiteral("Share/PRN") << true;
    // The source old.txt is written by the test before the request, so the new name is the one
    // thing to object to.
    QTest::newRow("rename to a question mark") << true << QStringLiteral("/api/v1/file/MoveFile")
        << Params{{QStringLiteral("sourcePath"), QStringLiteral("\\Share\\old.txt")},
                  {QStringLiteral("destPath"), QStringLiteral("\\Share\\new?.txt")}}
        << QStringLiteral("Share/new?.txt") << true;
    QTest::newRow("rename into a folder with a trailing dot") << true << QStringLiteral("/api/v1/folder/MoveDirectory")
        << Params{{QStringLiteral("sourcePath"), QStringLiteral("\\Share\\Dir")},
                  {QStringLiteral("destPath"), QStringLiteral("\\Share\\Dir.")}}
        << QStringLiteral("Share/Dir.") << true;
    QTest::newRow("SetLength of LPT1.txt") << true << QStringLiteral("/api/v1/file/SetLength")
        << Params{{QStringLiteral("path"), QStringLiteral("\\Share\\LPT1.txt")}, {QStringLiteral("length"), QStringLiteral("3")}}
        << QStringLiteral("Share/LPT1.txt") << true;
    // The refusal comes at the start of the upload, before any of its bytes are sent.
    QTest::newRow("WriteFile5Start of a?.bin") << true << QStringLiteral("/api/v1/file/WriteFile5Start")
        << Params{{QStringLiteral("path"), QStringLiteral("\\Share\\a?.bin")}, {QStringLiteral("fileLength"), QStringLiteral("3")},
                  {QStringLiteral("checksum"), QString()}}
        << QStringLiteral("Share/a?.bin") << true;
}

// With the option, the server refuses what a Windows share cannot hold, on create, write and
// rename, with the share's error and without making anything; other names go through.
void TestServerTest::windowsNames()
{
    QFETCH(bool, option);
    QFETCH(QString, endpoint);
    QFETCH(Params, params);
    QFETCH(QString, created);
    QFETCH(bool, refused);
    // Only the second argument matters here; the first leaves missing files to be answered with an
    // exception.
    ServerHarness h(false, option);
    QVERIFY(h.started);
    h.writeFile(QStringLiteral("Share/old.txt"), "old");

    const auto result = h.get(endpoint, params);
    if (refused) {
        QCOMPARE(statusOf(result), 500);
        // The text tells this refusal from the other exceptions that also come with status 500,
        // such as a path outside the root.
        QVERIFY2(bodyOf(result).contains("syntax is incorrect"), bodyOf(result).constData());
        QVERIFY(!QFileInfo::exists(h.rootPath + QLatin1Char('/') + created));
        // old.txt and Dir are the sources of the rename rows: a refused rename must leave them
        // where they were.
        QVERIFY(QFileInfo::exists(h.rootPath + QStringLiteral("/Share/old.txt")));
        QVERIFY(QFileInfo::exists(h.rootPath + QStringLiteral("/Share/Dir")));
    } else {
        QCOMPARE(statusOf(result), 200);
        QVERIFY(QFileInfo::exists(h.rootPath + QLatin1Char('/') + created));
    }
    // The refusal is for new names only: reading is not affected.
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), {{QStringLiteral("path"), QStringLiteral("\\Share\\old.txt")}})), 200);
}

// A fault with a start index applies only to the ranged reads (or blocks) at that offset.
void TestServerTest::faultMatchesStartIndex()
{
    ServerHarness h;
    QVERIFY(h.started);
    h.writeFile(QStringLiteral("Share/big.bin"), QByteArray(100, 'x'));
    TestServer::Fault held;
    held.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
    // The file has 100 bytes, so reads of 20 from 0, 40 and 60 are all within it and a failure can
    // come only from the fault.
    held.startIndex = 40;
    held.status = 500;
    held.body = "{}";
    const int id = h.server->addFault(held);
    const auto read = [&](const char* start) {
        return statusOf(h.get(QStringLiteral("/api/v1/file/ReadFile2"),
                              {{QStringLiteral("path"), QStringLiteral("\\Share\\big.bin")},
                               {QStringLiteral("startIndex"), QString::fromLatin1(start)},
                               {QStringLiteral("count"), QStringLiteral("20")}}));
    };
    QCOMPARE(read("0"), 200);
    QCOMPARE(read("40"), 500);
    QCOMPARE(read("60"), 200);
    // With no number of times given, the offset fails again on a second try, while reads at 0 and
    // 60 are not touched.
    QCOMPARE(read("40"), 500);
    // The endpoint differs and there is no start index, so the fault does not match.
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), {{QStringLiteral("path"), QStringLiteral("\\Share\\big.bin")}})), 200);
    QCOMPARE(h.server->faultHits(id), 2);
}

// A fault with afterFirst lets that many matching requests through, then applies `times` times;
// requests it does not match do not count.
void TestServerTest::faultAfterTheFirstRequests()
{
    ServerHarness h;
    QVERIFY(h.started);
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    h.writeFile(QStringLiteral("Share/b.txt"), "abc");
    TestServer::Fault later;
    later.endpoint = QStringLiteral("/api/v1/file/GetFileInfo");
    later.path = QStringLiteral("Share/a.txt");
    // Together with times = 1 this means that the third matching request fails and the fourth
    // succeeds again.
    later.afterFirst = 2;
    later.times = 1;
    later.status = 503;
    const int id = h.server->addFault(later);
    const QList<QPair<QString, QString>> a{{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")}};
    const QList<QPair<QString, QString>> b{{QStringLiteral("path"), QStringLiteral("\\Share\\b.txt")}};
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), a)), 200);
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), b)), 200);  // not matched, not counted
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), a)), 200);
    // Requests let through are not hits: two have matched by now and the count is still 0.
    QCOMPARE(h.server->faultHits(id), 0);
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), a)), 503);
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), a)), 200);  // used up
    QCOMPARE(h.server->faultHits(id), 1);
}

// The benchmarks shorten the server's keep-alive: an idle connection is closed once it has run out, not
// held (and polled) for the default 5 s.
void TestServerTest::idleConnectionClosedAfterItsKeepAlive()
{
    QTemporaryDir dir;
    // The server is built directly instead of through the harness so that the keep-alive time can
    // be set.
    TestServer::Options options;
    options.root = dir.path();
    options.keepAliveSeconds = 1;
    TestServer server(options);
    QVERIFY(server.start());
    // A bare socket is used so that the test itself sees when the server closes it. An HTTP client
    // could close or reopen the connection on its own.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    // A failed check returns from the function at once; the guard closes the socket on that way
    // out too.
    const auto closed = qScopeGuard([fd] { ::close(fd); });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // HTTP/1.1 keeps a connection open unless told otherwise, and the request has no "Connection:
    // close", so closing it is left to the server's keep-alive time. The request has no session,
    // but which status it gets does not matter here.
    const QByteArray request = "GET /api/v1/file/GetFileInfo?path=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where a SIGPIPE
    // would end the whole test program.
    QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
    // The answer, then the end of the connection well before the default's 5 s.
    QByteArray answer;
    QElapsedTimer waited;
    waited.start();
    bool ended = false;
    // The limit lies between the 1 s set above and the default of 5 s: with the default still in
    // force the loop would run out with ended false.
    while (!ended && waited.elapsed() < 3500) {
        pollfd ready{fd, POLLIN, 0};
        // Waiting in steps of 100 ms lets the loop look at the time limit again even when nothing
        // arrives.
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 means that the server closed the connection in an orderly way; an error such as a
        // reset counts as its end too.
        ended = got <= 0;
        if (got > 0)
            answer.append(buffer, got);
    }
    // An answer must have come first, or a connection closed without serving the request would
    // pass as well.
    QVERIFY2(answer.startsWith("HTTP/1.1 "), answer.constData());
    QVERIFY(ended);
}
