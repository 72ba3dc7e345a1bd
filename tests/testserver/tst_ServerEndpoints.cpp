// The test server's data endpoints: range reads, the block-write protocol with its checksum check,
// locks per session and the routed requests.

#include "ServerHarness.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <thread>

namespace {

QString unquoted(const QByteArray& body)
{
    return QJsonDocument::fromJson("[" + body + "]").array().at(0).toString();
}

}  // namespace

class ServerEndpointsTest : public QObject
{
    Q_OBJECT

private slots:
    void rangeRead_data();
    void rangeRead();
    void parallelRangeReads();
    void blockWriteRoundTrip_data();
    void blockWriteRoundTrip();
    void blockWriteRefusals();
    void locksPerSession();
    void routedRequests();
    void missingPathInformation_data();
    void missingPathInformation();
};

void ServerEndpointsTest::rangeRead_data()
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
void ServerEndpointsTest::rangeRead()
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
void ServerEndpointsTest::parallelRangeReads()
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
void ServerEndpointsTest::blockWriteRoundTrip_data()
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
void ServerEndpointsTest::blockWriteRoundTrip()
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
void ServerEndpointsTest::blockWriteRefusals()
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
void ServerEndpointsTest::locksPerSession()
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
void ServerEndpointsTest::missingPathInformation_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("file") << "/api/v1/file/GetFileInfo";
    QTest::newRow("folder") << "/api/v1/folder/GetDirectoryInfo";
}

// The company server describes a missing path as a record that says so; the error stays available.
void ServerEndpointsTest::missingPathInformation()
{
    QFETCH(QString, endpoint);
    const QList<QPair<QString, QString>> path{{QStringLiteral("path"), QStringLiteral("Share\\Dir\\none.txt")}};
    {
        ServerHarness h;
        const auto reply = h.get(endpoint, path);
        QCOMPARE(statusOf(reply), 200);
        const QJsonObject record = objectOf(reply);
        QCOMPARE(record.value(QStringLiteral("Name")), QJsonValue(QStringLiteral("none.txt")));
        QCOMPARE(record.value(QStringLiteral("Exists")), QJsonValue(false));
        QCOMPARE(record.value(QStringLiteral("IsFile")), QJsonValue(false));
        QCOMPARE(record.value(QStringLiteral("Length")), QJsonValue(0));
    }
    ServerHarness h(false);
    QCOMPARE(statusOf(h.get(endpoint, path)), 500);
}

void ServerEndpointsTest::routedRequests()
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

QTEST_GUILESS_MAIN(ServerEndpointsTest)
#include "tst_ServerEndpoints.moc"
