// The fake company server itself: what it refuses (paths out of its root, unknown sessions), its
// fault injection, range reads and the block-write round trip. The endpoints' use by the client is
// tested through the client.

#include "ServerHarness.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

#include <thread>

namespace {

QString unquoted(const QByteArray& body)
{
    return QJsonDocument::fromJson("[" + body + "]").array().at(0).toString();
}

}  // namespace

class TestServerTest : public QObject
{
    Q_OBJECT

private slots:
    void pathOutsideRootIsRefused_data();
    void pathOutsideRootIsRefused();
    void danglingSymlinkIsNotWrittenThrough();
    void sessionCheck_data();
    void sessionCheck();
    void missingFileAnswer();
    void routedPathForms();
    void recordsCarryFixturesAndStamps();
    void faultReplacesReplyForCountedRequests();
    void faultAfterHandlingKeepsTheWork();
    void droppedAndHungConnectionsGiveNoReply();
    void rangeRead_data();
    void rangeRead();
    void parallelRangeReads();
    void blockWriteRoundTrip_data();
    void blockWriteRoundTrip();
    void blockWriteRefusals();
    void locksPerSession();
    void requestsAreRecorded();
    void routedRequests();
    void qtNetworkClient();
};

void TestServerTest::pathOutsideRootIsRefused_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("param");
    QTest::addColumn<QString>("path");

    QTest::newRow("info ..") << "/api/v1/file/GetFileInfo" << "path" << "\\Share\\..\\..\\etc\\passwd";
    QTest::newRow("info symlink") << "/api/v1/file/GetFileInfo" << "path" << "\\Share\\out\\passwd";
    QTest::newRow("read symlink") << "/api/v1/file/ReadFile2" << "path" << "\\Share\\out\\passwd";
    QTest::newRow("listing ..") << "/api/v1/folder/GetChildren4" << "path" << "dav\\Share\\..\\..";
    QTest::newRow("listing symlink") << "/api/v1/folder/GetChildren4" << "path" << "dav\\Share\\out";
    QTest::newRow("routed ..") << "/api/v1/file/GetFileInfo" << "path" << "Share%5C%5C..%5C%5C..";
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
    QTemporaryDir outside;
    QFile secret(outside.filePath(QStringLiteral("passwd")));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    QVERIFY(QFile::link(outside.path(), h.rootPath + QStringLiteral("/Share/out")));

    const auto result = h.get(endpoint, {{param, path}, {QStringLiteral("startIndex"), QStringLiteral("0")},
                                         {QStringLiteral("count"), QStringLiteral("10")},
                                         {QStringLiteral("length"), QStringLiteral("5")}});
    QCOMPARE(statusOf(result), 500);
    QVERIFY(bodyOf(result).contains("Access to the path"));
    QVERIFY(!bodyOf(result).contains("secret"));
    QCOMPARE(QDir(outside.path()).entryList(QDir::Files), QStringList{QStringLiteral("passwd")});
}

void TestServerTest::danglingSymlinkIsNotWrittenThrough()
{
    ServerHarness h;
    QTemporaryDir outside;
    const QString target = outside.filePath(QStringLiteral("created.txt"));
    QVERIFY(QFile::link(target, h.rootPath + QStringLiteral("/Share/link.txt")));

    const auto result = h.post(QStringLiteral("/api/v1/file/WriteFile3"),
                               {{QStringLiteral("path"), QStringLiteral("\\Share\\link.txt")},
                                {QStringLiteral("startIndex"), QStringLiteral("0")},
                                {QStringLiteral("totalLength"), QStringLiteral("4")}},
                               "data");
    QCOMPARE(statusOf(result), 500);
    QVERIFY(!QFileInfo::exists(target));
    // A symlink that stays inside the root is an ordinary entry.
    QVERIFY(QFile::link(h.rootPath + QStringLiteral("/Share/Dir"), h.rootPath + QStringLiteral("/Share/inside")));
    h.writeFile(QStringLiteral("Share/Dir/b.txt"), "bee");
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/ReadFile2"),
                          {{QStringLiteral("path"), QStringLiteral("\\Share\\inside\\b.txt")},
                           {QStringLiteral("startIndex"), QStringLiteral("0")},
                           {QStringLiteral("count"), QStringLiteral("10")}})),
             QByteArray("bee"));
}

void TestServerTest::sessionCheck_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("session");
    QTest::addColumn<bool>("accepted");

    const QStringList endpoints{QStringLiteral("/api/v1/file/GetFileInfo"), QStringLiteral("/api/v1/folder/GetChildren4"),
                                QStringLiteral("/api/v1/file/IsLocked2"), QStringLiteral("/api/v1/file/ReadFile2"),
                                QStringLiteral("/api/v1/file/GenerateOneTimePassword")};
    for (const QString& endpoint : endpoints) {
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
    const QString path = endpoint.contains(QLatin1String("GetChildren")) ? QStringLiteral("dav\\Share")
                                                                          : QStringLiteral("\\Share\\a.txt");
    const auto result = h.get(endpoint, {{QStringLiteral("path"), path}, {QStringLiteral("startIndex"), QStringLiteral("0")},
                                         {QStringLiteral("count"), QStringLiteral("3")}},
                              session);
    if (accepted) {
        QCOMPARE(statusOf(result), 200);
    } else {
        QCOMPARE(statusOf(result), 500);
        QVERIFY(bodyOf(result).contains("Session is expired!"));
    }
}

void TestServerTest::missingFileAnswer()
{
    for (const bool asRecord : {false, true}) {
        ServerHarness h(asRecord);
        const auto result = h.get(QStringLiteral("/api/v1/file/GetFileInfo"),
                                  {{QStringLiteral("path"), QStringLiteral("\\Share\\missing.txt")}});
        if (asRecord) {
            QCOMPARE(statusOf(result), 200);
            QCOMPARE(objectOf(result).value(QStringLiteral("Exists")), QJsonValue(false));
        } else {
            QCOMPARE(statusOf(result), 500);
            QVERIFY(objectOf(result).value(QStringLiteral("ExceptionMessage")).isString());
        }
    }
}

void TestServerTest::routedPathForms()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/Dir/a b.txt"), "x");
    // The same file under every form the client sends: leading "\", none, "/" and the routed "%5C%5C".
    for (const QString& path : {QStringLiteral("\\Share\\Dir\\a b.txt"), QStringLiteral("Share\\Dir\\a b.txt"),
                                QStringLiteral("/Share/Dir/a b.txt"), QStringLiteral("Share%5C%5CDir%5C%5Ca b.txt")}) {
        const auto result = h.get(QStringLiteral("/api/v1/file/GetFileInfo"), {{QStringLiteral("Path"), path}});
        QCOMPARE(statusOf(result), 200);
        QCOMPARE(objectOf(result).value(QStringLiteral("Name")).toString(), QStringLiteral("a b.txt"));
    }
    const auto root = h.get(QStringLiteral("/api/v1/folder/GetChildren2"), {{QStringLiteral("path"), QStringLiteral("dav")}});
    QCOMPARE(QJsonDocument::fromJson(bodyOf(root)).array().at(0).toObject().value(QStringLiteral("Name")).toString(),
             QStringLiteral("Share"));
}

void TestServerTest::recordsCarryFixturesAndStamps()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/Dir/a.docx"), "doc");
    h.writeFile(QStringLiteral("Share/Dir/ro.txt"), "ro");
    QFile::setPermissions(h.rootPath + QStringLiteral("/Share/Dir/ro.txt"), QFile::ReadOwner | QFile::ReadGroup);
    h.server->setFixture(QStringLiteral("\\Share"), QStringLiteral("ProviderType"), QStringLiteral("OneDrive"));
    h.server->setFixture(QStringLiteral("\\Share\\Dir"), QStringLiteral("CanCreateUploadSession"), true);
    h.server->setFixture(QStringLiteral("/Share/Dir/a.docx"), QStringLiteral("WopiEditUrl"), QStringLiteral("https://wopi/edit?x=1"));
    h.server->setFixture(QStringLiteral("Share/Dir"), QStringLiteral("WebUrl"), QStringLiteral("https://cloud/Dir"));

    const auto listing = h.get(QStringLiteral("/api/v1/folder/GetChildren4"), {{QStringLiteral("path"), QStringLiteral("dav\\Share\\Dir")}});
    const QJsonArray entries = QJsonDocument::fromJson(bodyOf(listing)).array();
    QCOMPARE(entries.size(), 2);
    const QJsonObject doc = entries.at(0).toObject();
    const QJsonObject readOnly = entries.at(1).toObject();
    QCOMPARE(doc.value(QStringLiteral("ProviderType")).toString(), QStringLiteral("OneDrive"));  // from the share
    QCOMPARE(doc.value(QStringLiteral("CanCreateUploadSession")), QJsonValue(true));             // from the folder
    QCOMPARE(doc.value(QStringLiteral("WopiEditUrl")).toString(), QStringLiteral("https://wopi/edit?x=1"));
    QCOMPARE(doc.value(QStringLiteral("Attributes")).toInt(), 0);
    QVERIFY(!readOnly.contains(QStringLiteral("WopiEditUrl")));
    QCOMPARE(readOnly.value(QStringLiteral("Attributes")).toInt(), 11);
    QVERIFY(!readOnly.contains(QStringLiteral("WebUrl")));  // only the folder's own records

    const QJsonObject folder = objectOf(h.get(QStringLiteral("/api/v1/folder/GetDirectoryInfo"),
                                              {{QStringLiteral("path"), QStringLiteral("Share\\Dir")}}));
    QCOMPARE(folder.value(QStringLiteral("WebUrl")).toString(), QStringLiteral("https://cloud/Dir"));
    QCOMPARE(folder.value(QStringLiteral("IsFile")), QJsonValue(false));

    const QList<QPair<QString, QString>> stamp{{QStringLiteral("path"), QStringLiteral("\\Share\\Dir\\a.docx")},
                                               {QStringLiteral("creationTimeUtc"), QStringLiteral("2020-01-02T03:04:05Z")},
                                               {QStringLiteral("lastWriteTimeUtc"), QStringLiteral("2024-03-05T14:07:09Z")}};
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/SetFileDateTimeStamp"), stamp)), QByteArray("true"));
    const QJsonObject info = objectOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), {stamp.first()}));
    QCOMPARE(info.value(QStringLiteral("CreationTimeUtc")).toString(), QStringLiteral("2020-01-02T03:04:05Z"));
    QCOMPARE(info.value(QStringLiteral("LastWriteTimeUtc")).toString(), QStringLiteral("2024-03-05T14:07:09Z"));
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
    fault.endpoint = QStringLiteral("/api/v1/file/getfileinfo");
    fault.path = QStringLiteral("Share/a.txt");
    fault.status = 503;
    fault.body = "busy";
    fault.times = 2;
    const int id = h.server->addFault(fault);

    const QList<QPair<QString, QString>> a{{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")}};
    const QList<QPair<QString, QString>> b{{QStringLiteral("path"), QStringLiteral("\\Share\\b.txt")}};
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), b)), 200);  // other path
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), a)), QByteArray("busy"));
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), a)), 503);
    QCOMPARE(statusOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), a)), 200);  // used up
    QCOMPARE(h.server->faultHits(id), 2);

    // A fault before the handler keeps the work from happening.
    TestServer::Fault refuse;
    refuse.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
    refuse.status = 500;
    refuse.body = TestServer::sessionExpiredBody();
    h.server->addFault(refuse);
    const auto deleted = h.get(QStringLiteral("/api/v1/file/DeleteFile"), a);
    QVERIFY(bodyOf(deleted).contains("Session is expired!"));
    QVERIFY(QFileInfo::exists(h.rootPath + QStringLiteral("/Share/a.txt")));
}

void TestServerTest::faultAfterHandlingKeepsTheWork()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    TestServer::Fault fault;
    fault.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
    fault.afterHandling = true;
    fault.status = 500;
    fault.body = "lost";
    h.server->addFault(fault);
    const auto result = h.get(QStringLiteral("/api/v1/file/DeleteFile"), {{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")}});
    QCOMPARE(statusOf(result), 500);
    QCOMPARE(bodyOf(result), QByteArray("lost"));
    QVERIFY(!QFileInfo::exists(h.rootPath + QStringLiteral("/Share/a.txt")));

    // A streamed reply is replaced as well.
    h.writeFile(QStringLiteral("Share/b.txt"), "bee");
    fault.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
    fault.status = 404;
    fault.body = "gone";
    h.server->addFault(fault);
    const auto read = h.get(QStringLiteral("/api/v1/file/ReadFile2"), {{QStringLiteral("path"), QStringLiteral("\\Share\\b.txt")},
                                                                       {QStringLiteral("startIndex"), QStringLiteral("0")},
                                                                       {QStringLiteral("count"), QStringLiteral("3")}});
    QCOMPARE(statusOf(read), 404);
    QCOMPARE(bodyOf(read), QByteArray("gone"));
}

void TestServerTest::droppedAndHungConnectionsGiveNoReply()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    TestServer::Fault drop;
    drop.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
    drop.dropConnection = true;
    drop.times = 1;
    h.server->addFault(drop);
    const QList<QPair<QString, QString>> read{{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")},
                                              {QStringLiteral("startIndex"), QStringLiteral("0")},
                                              {QStringLiteral("count"), QStringLiteral("3")}};
    const auto dropped = h.get(QStringLiteral("/api/v1/file/ReadFile2"), read);
    QVERIFY(!dropped);
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/ReadFile2"), read)), QByteArray("abc"));

    TestServer::Fault hang;
    hang.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
    hang.hang = true;
    hang.times = 1;
    const int id = h.server->addFault(hang);
    httplib::Client hungClient("127.0.0.1", h.server->port());
    hungClient.set_read_timeout(120);
    std::atomic<bool> answered{false};
    bool gotReply = true;
    std::thread waiter([&] {
        gotReply = bool(hungClient.Get(ServerHarness::target(QStringLiteral("/api/v1/file/ReadFile2"), read)));
        answered = true;
    });
    QTRY_COMPARE_WITH_TIMEOUT(h.server->faultHits(id), 1, 10000);
    // Other requests go on while one hangs.
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/ReadFile2"), read)), QByteArray("abc"));
    QVERIFY(!answered);
    h.server->releaseHangs();
    waiter.join();
    QVERIFY(!gotReply);

    // Stopping the server ends a hung request too, instead of waiting for it.
    const int second = h.server->addFault(hang);
    std::thread stopped([&] {
        gotReply = bool(hungClient.Get(ServerHarness::target(QStringLiteral("/api/v1/file/ReadFile2"), read)));
    });
    QTRY_COMPARE_WITH_TIMEOUT(h.server->faultHits(second), 1, 10000);
    h.server->stop();
    stopped.join();
    QVERIFY(!gotReply);
    QVERIFY(!h.server->isRunning());
}

void TestServerTest::rangeRead_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("count");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("inside") << "2" << "3" << 200 << QByteArray("234");
    QTest::newRow("whole") << "0" << "10" << 200 << QByteArray("0123456789");
    QTest::newRow("past end is cut") << "8" << "100" << 200 << QByteArray("89");
    QTest::newRow("at end") << "10" << "5" << 200 << QByteArray();
    QTest::newRow("beyond end") << "50" << "5" << 200 << QByteArray();
    QTest::newRow("zero count") << "3" << "0" << 200 << QByteArray();
    QTest::newRow("negative start") << "-1" << "5" << 500 << QByteArray();
    QTest::newRow("not a number") << "x" << "5" << 500 << QByteArray();
}

void TestServerTest::rangeRead()
{
    QFETCH(QString, start);
    QFETCH(QString, count);
    QFETCH(int, status);
    QFETCH(QByteArray, expected);
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/digits.txt"), "0123456789");
    const auto result = h.get(QStringLiteral("/api/v1/file/ReadFile2"),
                              {{QStringLiteral("path"), QStringLiteral("\\Share\\digits.txt")},
                               {QStringLiteral("startIndex"), start}, {QStringLiteral("count"), count},
                               {QStringLiteral("lockFile"), QStringLiteral("false")}});
    QCOMPARE(statusOf(result), status);
    if (status == 200)
        QCOMPARE(bodyOf(result), expected);
}

void TestServerTest::parallelRangeReads()
{
    ServerHarness h;
    const QByteArray content = randomBytes(8 * 1024 * 1024);
    h.writeFile(QStringLiteral("Share/big.bin"), content);
    constexpr int kRanges = 16;
    const qsizetype rangeSize = content.size() / kRanges;
    QList<QByteArray> parts(kRanges);
    std::vector<std::thread> readers;
    for (int i = 0; i < kRanges; ++i) {
        readers.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", h.server->port());
            client.set_read_timeout(60);
            parts[i] = bodyOf(client.Get(ServerHarness::target(
                QStringLiteral("/api/v1/file/ReadFile2"),
                {{QStringLiteral("path"), QStringLiteral("\\Share\\big.bin")},
                 {QStringLiteral("startIndex"), QString::number(i * rangeSize)},
                 {QStringLiteral("count"), QString::number(rangeSize)}})));
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    QByteArray joined;
    for (const QByteArray& part : parts)
        joined += part;
    QCOMPARE(joined.size(), content.size());
    QVERIFY(joined == content);
}

void TestServerTest::blockWriteRoundTrip_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("withChecksum");
    QTest::addColumn<bool>("wrongChecksum");

    QTest::newRow("5 checksum") << "WriteFile5" << qsizetype(5 * 1024 * 1024 + 17) << true << false;
    QTest::newRow("5 wrong checksum") << "WriteFile5" << qsizetype(3 * 1024 * 1024) << true << true;
    QTest::newRow("5 no checksum") << "WriteFile5" << qsizetype(1000) << false << false;
    QTest::newRow("6 empty file") << "WriteFile6" << qsizetype(0) << false << false;
    QTest::newRow("6 wrong checksum") << "WriteFile6" << qsizetype(4096) << true << true;
}

void TestServerTest::blockWriteRoundTrip()
{
    QFETCH(QString, family);
    QFETCH(qsizetype, size);
    QFETCH(bool, withChecksum);
    QFETCH(bool, wrongChecksum);
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/Dir/target.bin"), "old contents");
    const QByteArray content = randomBytes(size);
    QString checksum = withChecksum
                           ? QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex())
                           : QString();
    if (wrongChecksum)
        checksum = QString::fromLatin1(QCryptographicHash::hash("other", QCryptographicHash::Sha1).toHex());

    const QString base = QStringLiteral("/api/v1/file/") + family;
    QList<QPair<QString, QString>> startParams{{QStringLiteral("path"), QStringLiteral("\\Share\\Dir\\target.bin")},
                                               {QStringLiteral("fileLength"), QString::number(size)},
                                               {QStringLiteral("overwriteExistingFile"), QStringLiteral("true")}};
    const QDateTime stamp = QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::UTC);
    if (family == QLatin1String("WriteFile6"))
        startParams.append({QStringLiteral("lastWriteTimeUtc"), QStringLiteral("2024-03-05T14:07:09.000000Z")});
    else
        startParams.append({QStringLiteral("checksum"), withChecksum ? checksum : QString()});
    const auto started = h.get(base + QStringLiteral("Start"), startParams);
    QCOMPARE(statusOf(started), 200);
    QVERIFY(bodyOf(started).startsWith('"') && bodyOf(started).endsWith('"'));
    const QString fileId = unquoted(bodyOf(started));

    // Blocks in parallel and out of order, plus the empty block at the end that the client sends.
    constexpr qsizetype kBlock = 1024 * 1024;
    std::vector<std::thread> senders;
    std::atomic<int> accepted{0};
    for (qsizetype offset = (size / kBlock) * kBlock; offset >= 0; offset -= kBlock) {
        senders.emplace_back([&, offset] {
            httplib::Client client("127.0.0.1", h.server->port());
            const QByteArray block = content.mid(offset, kBlock);
            const auto result = client.Post(ServerHarness::target(base, {{QStringLiteral("fileId"), fileId},
                                                                         {QStringLiteral("startIndex"), QString::number(offset)}}),
                                            block.constData(), size_t(block.size()), "application/octet-stream");
            if (bodyOf(result) == "true")
                ++accepted;
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    QCOMPARE(accepted.load(), int(senders.size()));
    QCOMPARE(h.readFile(QStringLiteral("Share/Dir/target.bin")), QByteArray("old contents"));

    const auto ended = h.get(base + QStringLiteral("End"),
                             {{QStringLiteral("fileId"), fileId}, {QStringLiteral("checksum"), checksum},
                              {QStringLiteral("modifiedDataLength"), QString::number(size)},
                              {QStringLiteral("requiredFileLength"), QString::number(size)}});
    const bool shouldSucceed = !wrongChecksum;
    QCOMPARE(bodyOf(ended), shouldSucceed ? QByteArray("true") : QByteArray("false"));
    QCOMPARE(h.readFile(QStringLiteral("Share/Dir/target.bin")), shouldSucceed ? content : QByteArray("old contents"));
    if (shouldSucceed && family == QLatin1String("WriteFile6")) {
        QCOMPARE(QFileInfo(h.rootPath + QStringLiteral("/Share/Dir/target.bin")).lastModified().toUTC(), stamp);
        const auto status = h.get(QStringLiteral("/api/v1/file/WriteFile6Status"), {{QStringLiteral("fileId"), fileId}});
        QCOMPARE(objectOf(status).value(QStringLiteral("Status")).toString(), QStringLiteral("Completed"));
    }
}

void TestServerTest::blockWriteRefusals()
{
    ServerHarness h;
    const auto start = [&] {
        return unquoted(bodyOf(h.get(QStringLiteral("/api/v1/file/WriteFile5Start"),
                                     {{QStringLiteral("path"), QStringLiteral("\\Share\\f.bin")},
                                      {QStringLiteral("fileLength"), QStringLiteral("10")},
                                      {QStringLiteral("overwriteExistingFile"), QStringLiteral("true")},
                                      {QStringLiteral("checksum"), QString()}})));
    };
    const auto block = [&](const QString& id, int offset, const QByteArray& bytes, const QString& session = QStringLiteral("test-token")) {
        return h.post(QStringLiteral("/api/v1/file/WriteFile5"),
                      {{QStringLiteral("fileId"), id}, {QStringLiteral("startIndex"), QString::number(offset)}}, bytes, session);
    };
    const auto end = [&](const QString& id, int length = 10) {
        return bodyOf(h.get(QStringLiteral("/api/v1/file/WriteFile5End"),
                            {{QStringLiteral("fileId"), id}, {QStringLiteral("checksum"), QString()},
                             {QStringLiteral("modifiedDataLength"), QString::number(length)},
                             {QStringLiteral("requiredFileLength"), QString::number(length)}}));
    };

    // A gap: the end is refused and nothing reaches the tree.
    QString id = start();
    QCOMPARE(bodyOf(block(id, 0, "01234")), QByteArray("true"));
    QCOMPARE(end(id), QByteArray("false"));
    QVERIFY(!QFileInfo::exists(h.rootPath + QStringLiteral("/Share/f.bin")));
    // A block past the declared length.
    id = start();
    QCOMPARE(statusOf(block(id, 6, "56789")), 500);
    QCOMPARE(bodyOf(block(id, 0, "0123456789")), QByteArray("true"));
    QCOMPARE(end(id), QByteArray("false"));
    // A length at the end that differs from the start's.
    id = start();
    QCOMPARE(bodyOf(block(id, 0, "0123456789")), QByteArray("true"));
    QCOMPARE(end(id, 11), QByteArray("false"));
    // Unknown ids, and another user's upload.
    QCOMPARE(statusOf(block(QStringLiteral("nope"), 0, "x")), 500);
    id = start();
    QCOMPARE(statusOf(block(id, 0, "0123456789", QStringLiteral("other-token"))), 500);
    QCOMPARE(bodyOf(block(id, 0, "0123456789")), QByteArray("true"));
    QCOMPARE(end(id), QByteArray("true"));
    QCOMPARE(h.readFile(QStringLiteral("Share/f.bin")), QByteArray("0123456789"));
    QVERIFY(end(id).contains("ExceptionMessage"));  // finished: an exception, not "true" twice
}

void TestServerTest::locksPerSession()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.docx"), "doc");
    const QList<QPair<QString, QString>> path{{QStringLiteral("path"), QStringLiteral("\\Share\\a.docx")}};
    const auto lock4 = [&](const QString& session) {
        return objectOf(h.get(QStringLiteral("/api/v1/file/LockFile4"),
                              path + QList<QPair<QString, QString>>{{QStringLiteral("owner"), QStringLiteral("MapperClient")},
                                                                    {QStringLiteral("coEdit"), QStringLiteral("False")}},
                              session));
    };
    QCOMPARE(lock4(QStringLiteral("other-token")).value(QStringLiteral("LockedByMySessionId")), QJsonValue(true));
    const QJsonObject mine = lock4(QStringLiteral("test-token"));
    QCOMPARE(mine.value(QStringLiteral("LockedByMySessionId")), QJsonValue(false));
    QCOMPARE(mine.value(QStringLiteral("LockedByOtherSessionId")), QJsonValue(true));
    QCOMPARE(mine.value(QStringLiteral("LocksCount")), QJsonValue(1));
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/LockFile"), path)), QByteArray("false"));
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/IsLocked"), path)), QByteArray("true"));
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/UnlockFile"), path)), QByteArray("false"));
    QCOMPARE(h.server->lockState(QStringLiteral("Share/a.docx")).holders, QStringList{QStringLiteral("other-token")});

    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/UnlockFile"), path, QStringLiteral("other-token"))), QByteArray("true"));
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/LockFile"), path)), QByteArray("true"));
    const QJsonObject state = objectOf(h.get(QStringLiteral("/api/v1/file/IsLocked2"), path));
    QCOMPARE(state.value(QStringLiteral("LockedByMySessionId")), QJsonValue(true));
    QCOMPARE(state.value(QStringLiteral("LockedByOtherSessionId")), QJsonValue(false));
    const QJsonObject info = objectOf(h.get(QStringLiteral("/api/v1/file/GetFileInfo"), path));
    QCOMPARE(info.value(QStringLiteral("IsLocked")), QJsonValue(true));
    QCOMPARE(info.value(QStringLiteral("Locks")).toArray().size(), 1);

    // The IsLocked fixture stands for a lock by somebody else.
    h.writeFile(QStringLiteral("Share/b.docx"), "doc");
    h.server->setFixture(QStringLiteral("\\Share\\b.docx"), QStringLiteral("IsLocked"), true);
    const QList<QPair<QString, QString>> other{{QStringLiteral("path"), QStringLiteral("Share/b.docx")}};
    QCOMPARE(objectOf(h.get(QStringLiteral("/api/v1/file/IsLocked2"), other)).value(QStringLiteral("LockedByOtherSessionId")),
             QJsonValue(true));
    QCOMPARE(bodyOf(h.get(QStringLiteral("/api/v1/file/LockFile"), other)), QByteArray("false"));
}

void TestServerTest::requestsAreRecorded()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    h.server->clearRequests();
    h.get(QStringLiteral("/api/v1/file/GetFileInfo"), {{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")}});
    h.post(QStringLiteral("/api/v1/file/WriteFile3"),
           {{QStringLiteral("path"), QStringLiteral("\\Share\\a.txt")}, {QStringLiteral("startIndex"), QStringLiteral("1")},
            {QStringLiteral("totalLength"), QStringLiteral("2")}},
           "XY");
    const QList<TestServer::RecordedRequest> all = h.server->requests();
    QCOMPARE(all.size(), 2);
    QCOMPARE(all[0].method, QStringLiteral("GET"));
    QCOMPARE(all[0].query.value(QStringLiteral("path")), QStringLiteral("\\Share\\a.txt"));
    QCOMPARE(all[0].status, 200);
    QCOMPARE(all[1].path, QStringLiteral("/api/v1/file/WriteFile3"));
    QCOMPARE(all[1].bodySize, qint64(2));
    QCOMPARE(h.readFile(QStringLiteral("Share/a.txt")), QByteArray("aXY"));
    QCOMPARE(h.server->requests(QStringLiteral("/api/v1/file/writefile3")).size(), 1);
}

void TestServerTest::routedRequests()
{
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/Dir/My Plans/a.docx"), "doc");
    // The settings come for the form post and for the JSON post alike.
    const auto form = h.client->Post("/api/v1/PublicLink/GetSettingsMapper",
                                     "Path=Share%5CDir%5CMy%20Plans&SessionID=test-token&",
                                     "application/x-www-form-urlencoded");
    QCOMPARE(statusOf(form), 200);
    QCOMPARE(objectOf(form).size(), 7);
    QCOMPARE(objectOf(form).value(QStringLiteral("PublicSharingAllowFolderSharing")), QJsonValue(true));
    const auto json = h.client->Post("/api/v1/PublicLink/GetSettingsMapper",
                                     "{\n  \"SessionID\" : \"other-token\",\n  \"Path\" : \"Share\\\\Dir\\\\My Plans\"\n}",
                                     "application/json");
    QCOMPARE(statusOf(json), 200);
    QCOMPARE(objectOf(json), objectOf(form));
    const auto expired = h.client->Post("/api/v1/PublicLink/GetSettingsMapper", "Path=Share&SessionID=stale&",
                                        "application/x-www-form-urlencoded");
    QCOMPARE(statusOf(expired), 500);
    QVERIFY(bodyOf(expired).contains("Session is expired!"));

    // Share links: the routed path arrives with "%5C%5C" for each backslash.
    const QByteArray link = R"({"SessionID":"test-token","Path":"Share%5C%5CDir%5C%5CMy Plans%5C%5Ca.docx",)"
                            R"("AllowDownload":"true","AllowEdit":"false","AllowUpload":"true","Password":"",)"
                            R"("ExpiresAfterDays":"7","MaxNumberOfDownloads":"0"})";
    const auto created = h.client->Post("/api/v1/PublicLink/CreateShareLinkMapper", link.constData(), size_t(link.size()),
                                        "application/json");
    QCOMPARE(statusOf(created), 200);
    QVERIFY(objectOf(created).value(QStringLiteral("ShareLink")).toString().startsWith(h.server->baseUrl().toString()));
    QCOMPARE(h.server->requests(QStringLiteral("/api/v1/PublicLink/CreateShareLinkMapper")).last().body, link);
    h.server->setFixture(QStringLiteral("Share\\Dir"), QStringLiteral("PublicSharingDisabled"), true);
    QCOMPARE(statusOf(h.client->Post("/api/v1/PublicLink/CreateShareLinkMapper", link.constData(), size_t(link.size()),
                                     "application/json")),
             500);

    // The admin log takes its session as "token"; the speed test takes none.
    QCOMPARE(statusOf(h.client->Get("/api/v1/AdminUtils/WriteLogEntry?token=test-token&message=speed%2012%20Mbps")), 200);
    QCOMPARE(h.server->logEntries(), QStringList{QStringLiteral("speed 12 Mbps")});
    QCOMPARE(statusOf(h.client->Get("/api/v1/AdminUtils/WriteLogEntry?token=stale&message=x")), 500);
    const auto speed = h.client->Get("/api/v2/server/GetSpeedTestFile?size=10");
    QCOMPARE(statusOf(speed), 200);
    QCOMPARE(bodyOf(speed).size(), 10 * 1024 * 1024);
    QCOMPARE(bodyOf(h.client->Get("/api/v1/server/GetServerVersion")), QByteArray("\"7.0.0.0\""));
}

void TestServerTest::qtNetworkClient()
{
    // The client's own stack: compressed JSON replies, a raw POST body, and keep-alive connections
    // that stay open when the server stops.
    ServerHarness h;
    h.writeFile(QStringLiteral("Share/a.txt"), "abc");
    QNetworkAccessManager manager;
    const auto wait = [](QNetworkReply* reply) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(30000));
    };
    QUrl info = h.server->baseUrl();
    info.setPath(QStringLiteral("/api/v1/folder/GetChildren4"));
    info.setQuery(QStringLiteral("path=dav%5CShare&sessionId=test-token"));
    std::unique_ptr<QNetworkReply> listing(manager.get(QNetworkRequest(info)));
    wait(listing.get());
    QCOMPARE(listing->error(), QNetworkReply::NoError);
    QCOMPARE(QJsonDocument::fromJson(listing->readAll()).array().size(), 2);

    QUrl write = h.server->baseUrl();
    write.setPath(QStringLiteral("/api/v1/file/WriteFile3"));
    write.setQuery(QStringLiteral("path=%5CShare%5Cb.txt&startIndex=0&totalLength=5&unlockFileAfterWrite=false"
                                  "&getFileInfo=true&sessionId=test-token"));
    QNetworkRequest post(write);
    post.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    std::unique_ptr<QNetworkReply> written(manager.post(post, QByteArray("hello")));
    wait(written.get());
    QCOMPARE(QJsonDocument::fromJson(written->readAll()).object().value(QStringLiteral("Length")).toInt(), 5);
    QCOMPARE(h.readFile(QStringLiteral("Share/b.txt")), QByteArray("hello"));
    h.server->stop();
    QVERIFY(!h.server->isRunning());
}

QTEST_GUILESS_MAIN(TestServerTest)
#include "tst_TestServer.moc"
