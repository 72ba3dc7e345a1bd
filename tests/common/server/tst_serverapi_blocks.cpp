// ServerAPI's block layer against the test server: ranged reads, WriteFile3 and the
// WriteFile5/6 families byte for byte, and the local-only and failure results.

#include "ServerApiHarness.h"

#include "common/Session.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <thread>
#include <vector>

Q_DECLARE_METATYPE(WriteFileMethod)

namespace {

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(4711);
    for (char& byte : bytes)
        byte = char(generator.generate() & 0xff);
    return bytes;
}

QString sha1(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

} // namespace

class TestServerApiBlocks : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerApiHarness> m_harness;
    TestServer& server() { return m_harness->server(); }

private slots:
    void initTestCase()
    {
        useServerApiTestEnvironment();
    }

    void init()
    {
        Session::resetForTesting();
        m_harness = std::make_unique<ServerApiHarness>();
        QVERIFY(m_harness->isReady());
        m_harness->makeFolder(QStringLiteral("Share"));
    }

    void cleanupTestCase()
    {
        m_harness.reset();
        QCOMPARE(logLinesContaining({QStringLiteral("test-token"), QStringLiteral("other-token")}), QStringList());
    }

    void readRangesAndWriteFile3()
    {
        const QByteArray original = randomBytes(3 * 1024 * 1024 + 123);
        m_harness->writeFile(QStringLiteral("Share/source.bin"), original);
        const auto api = m_harness->serverApi();

        const qint64 range = 1024 * 1024;
        QByteArray read;
        for (qint64 start = 0; start < original.size(); start += range) {
            const std::optional<QByteArray> part = api->ReadFile(QStringLiteral("/Share/source.bin"), start, range);
            QVERIFY(part);
            QCOMPARE(part->size(), std::min(range, original.size() - start));
            read += *part;
        }
        QCOMPARE(read, original);
        const auto first = server().requests(QStringLiteral("/api/v1/file/ReadFile2")).first();
        QCOMPARE(first.query.value(QStringLiteral("path")), QStringLiteral("\\Share\\source.bin"));
        QCOMPARE(first.query.value(QStringLiteral("lockFile")), QStringLiteral("false"));

        // Written back in blocks out of order; each block reports its own size as totalLength.
        const qint64 block = 700 * 1024;
        std::optional<FileSystemInfoEx2> last;
        for (qint64 start = (original.size() / block) * block; start >= 0; start -= block) {
            last = api->WriteFile(QStringLiteral("/Share/copy.bin"), start, read.mid(start, block));
            QVERIFY(last);
        }
        QVERIFY(api->SetFileLength(QStringLiteral("/Share/copy.bin"), original.size()));
        QCOMPARE(m_harness->readFile(QStringLiteral("Share/copy.bin")), original);
        QCOMPARE(last->Name, QStringLiteral("copy.bin"));
        QVERIFY(last->Exists && last->IsFile);
        for (const auto& request : server().requests(QStringLiteral("/api/v1/file/WriteFile3"))) {
            QCOMPARE(request.query.value(QStringLiteral("totalLength")).toLongLong(), request.bodySize);
            QCOMPARE(request.query.value(QStringLiteral("unlockFileAfterWrite")), QStringLiteral("false"));
            QCOMPARE(request.query.value(QStringLiteral("getFileInfo")), QStringLiteral("true"));
        }

        const std::optional<FileSystemInfoEx2> info = api->GetFileInfo(QStringLiteral("/Share/copy.bin"));
        QVERIFY(info);
        QCOMPARE(qint64(info->Length), original.size());
    }

    void blockWrites_data()
    {
        QTest::addColumn<WriteFileMethod>("method");
        QTest::newRow("WriteFile5") << WriteFileMethod::writeFile5;
        QTest::newRow("WriteFile6") << WriteFileMethod::writeFile6;
    }

    void blockWrites()
    {
        QFETCH(WriteFileMethod, method);
        const bool five = method == WriteFileMethod::writeFile5;
        const QString family = five ? QStringLiteral("/api/v1/file/WriteFile5") : QStringLiteral("/api/v1/file/WriteFile6");
        const QByteArray data = randomBytes(5 * 1024 * 1024 + 7);
        const QString path = QStringLiteral("/Share/up.bin");
        const auto api = m_harness->serverApi();

        const QString reply = api->WriteFile5Start(method, path, five ? sha1(data) : QString(), data.size(),
                                                   QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9, 250), Qt::UTC));
        QVERIFY2(reply.size() > 2 && reply.startsWith(QLatin1Char('"')) && reply.endsWith(QLatin1Char('"')), qPrintable(reply));
        const QString fileId = reply.mid(1, reply.size() - 2);

        // Blocks of one file go out side by side, without the legacy write lock.
        const qint64 block = 1024 * 1024;
        std::vector<std::thread> senders;
        std::atomic<int> written{0};
        for (qint64 start = 0; start < data.size(); start += block) {
            senders.emplace_back([&, start] {
                if (api->WriteFile5(method, path, fileId, start, data.mid(start, block)))
                    ++written;
            });
        }
        for (std::thread& sender : senders)
            sender.join();
        QCOMPARE(written.load(), int(senders.size()));
        QCOMPARE(api->WriteFile5End(method, path, fileId, sha1(data), data.size()), QStringLiteral("true"));
        QCOMPARE(m_harness->readFile(QStringLiteral("Share/up.bin")), data);

        const auto start = server().requests(family + QStringLiteral("Start")).first();
        QCOMPARE(start.query.value(QStringLiteral("path")), QStringLiteral("\\Share\\up.bin"));
        QCOMPARE(start.query.value(QStringLiteral("overwriteExistingFile")), QStringLiteral("true"));
        QCOMPARE(start.query.value(QStringLiteral("fileLength")).toLongLong(), data.size());
        if (five) {
            QCOMPARE(start.query.value(QStringLiteral("checksum")), sha1(data));
            QVERIFY(!start.query.contains(QStringLiteral("lastWriteTimeUtc")));
        } else {
            QVERIFY(!start.query.contains(QStringLiteral("checksum")));
            QCOMPARE(start.query.value(QStringLiteral("lastWriteTimeUtc")), QStringLiteral("2024-03-05T14:07:09.250000Z"));
        }
        for (const auto& request : server().requests(family))
            QCOMPARE(request.query.contains(QStringLiteral("unlockFileAfterWrite")), five);
        const auto end = server().requests(family + QStringLiteral("End")).first();
        QCOMPARE(end.query.value(QStringLiteral("modifiedDataLength")), QString::number(data.size()));
        QCOMPARE(end.query.value(QStringLiteral("requiredFileLength")), QString::number(data.size()));
        QVERIFY(!end.query.contains(QStringLiteral("path")));
    }

    void writeFile6StartWithoutDateSendsNow()
    {
        const auto api = m_harness->serverApi();
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const QString reply = api->WriteFile5Start(WriteFileMethod::writeFile6, QStringLiteral("/Share/now.bin"),
                                                   QString(), 1, std::nullopt);
        QVERIFY(!reply.isEmpty());
        const QString sent =
            server().requests(QStringLiteral("/api/v1/file/WriteFile6Start")).first().query.value(QStringLiteral("lastWriteTimeUtc"));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z$")).match(sent).hasMatch(),
                 qPrintable(sent));
        const QDateTime parsed = QDateTime::fromString(sent.left(23), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
        QVERIFY(QDateTime(parsed.date(), parsed.time(), Qt::UTC) >= before);
        QVERIFY(!api->WriteFile6Status(reply.mid(1, reply.size() - 2)).isEmpty());
    }

    void blockWriteEndRefusesWrongChecksum()
    {
        const auto api = m_harness->serverApi();
        const QByteArray data("twelve bytes");
        const QString reply = api->WriteFile5Start(WriteFileMethod::writeFile5, QStringLiteral("/Share/bad.bin"),
                                                   QString(), data.size(), std::nullopt);
        const QString fileId = reply.mid(1, reply.size() - 2);
        QVERIFY(api->WriteFile5(WriteFileMethod::writeFile5, QStringLiteral("/Share/bad.bin"), fileId, 0, data));
        QVERIFY(api->WriteFile5End(WriteFileMethod::writeFile5, QStringLiteral("/Share/bad.bin"), fileId, sha1("other"),
                                   data.size())
                != QLatin1String("true"));
    }

    void blockWriteVerdict_data()
    {
        QTest::addColumn<bool>("fromFile");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("drop");
        QTest::addColumn<bool>("accepted");
        const QByteArray refusal("{\"ExceptionMessage\":\"The block could not be written.\"}");
        for (const bool fromFile : {false, true}) {
            const char* form = fromFile ? "from a file range" : "from memory";
            QTest::addRow("%s, accepted", form) << fromFile << 0 << QByteArray() << false << true;
            QTest::addRow("%s, refused with 500", form) << fromFile << 500 << refusal << false << false;
            QTest::addRow("%s, refused with 404", form) << fromFile << 404 << refusal << false << false;
            QTest::addRow("%s, answered false", form) << fromFile << 200 << QByteArray("false") << false << false;
            QTest::addRow("%s, never answered", form) << fromFile << 0 << QByteArray() << true << false;
        }
    }

    // A block counts as written only when the server accepted it.
    void blockWriteVerdict()
    {
        QFETCH(bool, fromFile);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, drop);
        QFETCH(bool, accepted);
        const QByteArray data = randomBytes(100000);
        QTemporaryDir local;
        const QString source = local.filePath(QStringLiteral("source.bin"));
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
        file.close();
        const auto api = m_harness->serverApi();
        const QString path = QStringLiteral("/Share/verdict.bin");
        const QString reply = api->WriteFile5Start(WriteFileMethod::writeFile5, path, QString(), data.size(), std::nullopt);
        const QString fileId = reply.mid(1, reply.size() - 2);
        QVERIFY(!fileId.isEmpty());
        if (drop)
            m_harness->drop(QStringLiteral("/api/v1/file/WriteFile5"));
        else if (status != 0)
            m_harness->answer(QStringLiteral("/api/v1/file/WriteFile5"), status, body);

        const qint64 half = data.size() / 2;
        const bool first = fromFile ? api->WriteFile5(WriteFileMethod::writeFile5, path, fileId, 0, source, half)
                                    : api->WriteFile5(WriteFileMethod::writeFile5, path, fileId, 0, data.left(half));
        QCOMPARE(first, accepted);
        if (!accepted)
            return;
        QVERIFY(fromFile ? api->WriteFile5(WriteFileMethod::writeFile5, path, fileId, half, source, data.size() - half)
                         : api->WriteFile5(WriteFileMethod::writeFile5, path, fileId, half, data.mid(half)));
        QCOMPARE(api->WriteFile5End(WriteFileMethod::writeFile5, path, fileId, sha1(data), data.size()),
                 QStringLiteral("true"));
        QCOMPARE(m_harness->readFile(QStringLiteral("Share/verdict.bin")), data);
        for (const auto& request : server().requests(QStringLiteral("/api/v1/file/WriteFile5")))
            QCOMPARE(request.bodySize, request.query.value(QStringLiteral("startIndex")) == QLatin1String("0")
                                           ? half : data.size() - half);
    }

    // A block read from a file that no longer holds all of it is not sent at all.
    void blockFromFileNeedsTheWholeRange()
    {
        QTemporaryDir local;
        const QString source = local.filePath(QStringLiteral("short.bin"));
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("0123456789") == 10);
        file.close();
        const auto api = m_harness->serverApi();
        server().clearRequests();
        QVERIFY(!api->WriteFile5(WriteFileMethod::writeFile6, QStringLiteral("/Share/s.bin"), QStringLiteral("id"), 4,
                                 source, 7));
        QVERIFY(!api->WriteFile5(WriteFileMethod::writeFile6, QStringLiteral("/Share/s.bin"), QStringLiteral("id"), 0,
                                 local.filePath(QStringLiteral("missing.bin")), 1));
        QVERIFY(server().requests().isEmpty());
    }

    void localOnlyPathsSendNothing()
    {
        const auto api = m_harness->serverApi();
        server().clearRequests();
        for (const QString& path : {QStringLiteral("/Share/.DS_Store"), QStringLiteral("/Share/._a.docx"), QStringLiteral("/")}) {
            QVERIFY(!api->WriteFile(path, 0, "x"));
            QVERIFY(!api->ReadFile(path, 0, 10));
            QVERIFY(!api->GetFileInfo(path));
            QVERIFY(!api->GetFileId(path));
            QVERIFY(api->SetFileLength(path, 10));
        }
        QVERIFY(server().requests().isEmpty());
    }

    void readFileAcceptsOnly200_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("206") << 206 << QByteArray("part");
        QTest::newRow("404") << 404 << QByteArray("{\"ExceptionMessage\":\"missing\"}");
        QTest::newRow("500 expired, no notice") << 500 << QByteArray("Session is expired!");
    }

    void readFileAcceptsOnly200()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        m_harness->writeFile(QStringLiteral("Share/r.bin"), "content");
        m_harness->answer(QStringLiteral("/api/v1/file/ReadFile2"), status, body);
        NoticeRecorder recorder;
        QVERIFY(!m_harness->serverApi()->ReadFile(QStringLiteral("/Share/r.bin"), 0, 7));
        QVERIFY(recorder.settle());
        QVERIFY(recorder.names().isEmpty());
    }

    void setFileLengthReportsTheServersAnswer()
    {
        m_harness->writeFile(QStringLiteral("Share/len.bin"), "0123456789");
        const auto api = m_harness->serverApi();
        QVERIFY(api->SetFileLength(QStringLiteral("/Share/len.bin"), 4));
        QCOMPARE(m_harness->readFile(QStringLiteral("Share/len.bin")), QByteArray("0123"));
        QVERIFY(!api->SetFileLength(QStringLiteral("/Share"), 4));
        m_harness->drop(QStringLiteral("/api/v1/file/SetLength"));
        QVERIFY(!api->SetFileLength(QStringLiteral("/Share/len.bin"), 2));
    }

    void writeFileFailures()
    {
        // No address: nothing sent, and the write lock is free for the next block.
        const auto tokenless = std::make_shared<ServerAPI>(BKHRemoteFS::create(BKHAPIClient(server().baseUrl(), std::nullopt)));
        QVERIFY(!tokenless->WriteFile(QStringLiteral("/Share/w.bin"), 0, "x"));
        QVERIFY(!tokenless->WriteFile(QStringLiteral("/Share/w.bin"), 0, "x"));

        m_harness->answer(QStringLiteral("/api/v1/file/WriteFile3"), 200, "<html>error page</html>");
        capturedLog()->clear();
        QVERIFY(!m_harness->serverApi()->WriteFile(QStringLiteral("/Share/w.bin"), 0, "x"));
        QVERIFY(capturedLog()->contains(QStringLiteral("url: http://127.0.0.1:")));
        QVERIFY(capturedLog()->contains(QStringLiteral("Can't decode FileSystemInfoEx2: <html>error page</html>")));
    }
};

QTEST_GUILESS_MAIN(TestServerApiBlocks)
#include "tst_serverapi_blocks.moc"
