/*
 * Uploads random local files through DirectUploader to emulated cloud storage and checks what
 * arrives. For each test a fresh server with five provider folders is set up; the test writes a
 * source file, builds an uploader, runs it to its finish report, then compares the outcome, the
 * stored file and the requests the server recorded. The blob upload goes to an Azurite instance,
 * the others to endpoints of the test server itself. Faults queued on the server before the start
 * decide which request is refused or slowed, so their order and repeat counts matter.
 */
#include "Azurite.h"
#include "CloudTestSupport.h"

#include "common/ServerAPI.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "transfers/DirectUploader.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest>

namespace {

// Not a multiple of any block size that the expected counts point to, so the last block is a short
// one. With 4194304-byte ranges, nine full ones make 37748736 and a tenth carries the remaining
// 2251264 bytes.
constexpr qint64 bigSize = 40000000;

using Requests = QList<TestServer::RecordedRequest>;

Requests requestsUnder(TestServer& server, const QString& prefix)
{
    Requests found;
    for (const auto& request : server.requests()) {
        if (request.path.startsWith(prefix, Qt::CaseInsensitive))
            found.append(request);
    }
    return found;
}

// The block requests among a provider's requests: everything but the create request.
Requests blockRequests(const Requests& requests)
{
    Requests blocks;
    for (const auto& request : requests) {
        // A request without a resource item counts as a block too. Anything extra that an upload
        // sends after the create therefore raises the count, and the exact comparisons in the
        // tests notice it.
        if (request.query.value(QStringLiteral("resource")) != QLatin1String("file"))
            blocks.append(request);
    }
    return blocks;
}

} // namespace

// QtTest calls init() and cleanup() around each test function and each of its data rows, so the
// server's request record belongs to one run. Exact counts, such as one GetUploadLink request for
// an undisturbed upload and two for a restarted one, rely on that.
class TestDirectUploader : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<CloudTestServer> m_cloud;
    std::unique_ptr<QTemporaryDir> m_localDir;

    QString localFile(const QString& name, qint64 size)
    {
        const QString path = m_localDir->filePath(name);
        if (!writeRandomFile(path, size))
            return QString();
        return path;
    }

    // The uploader comes back configured but not started, which leaves room for setCreateFolder()
    // or callbacks. The provider has to fit the folder in serverPath, since init() gives each
    // folder one provider.
    std::shared_ptr<DirectUploader> uploader(const QString& serverPath, const QString& localPath,
                                             const QString& provider, UploadOption option = UploadOption::overwrite)
    {
        auto made = DirectUploader::create(sharedUploadQueue(), m_cloud->serverApi(), serverPath, localPath, option);
        made->setProvider(provider);
        return made;
    }

private slots:
    void init()
    {
        // Session is reached through static calls, so a value such as the file size limit set by
        // one test could otherwise still apply in the next.
        Session::resetForTesting();
        m_cloud = std::make_unique<CloudTestServer>();
        QVERIFY(m_cloud->start());
        m_localDir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_localDir->isValid());
        const QList<QPair<QString, QString>> shares{{"/Files", "AzureFileShare"},
                                                    {"/Lake", "AzureDataLakeStorage"},
                                                    {"/Drive", "OneDrive"},
                                                    {"/Site", "SharePoint"},
                                                    {"/Blob", "AzureBlobStorage"}};
        for (const auto& [folder, provider] : shares) {
            QVERIFY(m_cloud->makeFolder(folder));
            m_cloud->server().setFixture(folder, QStringLiteral("ProviderType"), provider);
            m_cloud->server().setFixture(folder, QStringLiteral("CanCreateUploadSession"), true);
        }
    }

    void cleanup()
    {
        m_cloud.reset();
        m_localDir.reset();
    }

    void largeFileArrivesWhole_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<int>("blocks");
        // The last column is the size divided by the provider's block size, rounded up: 40000000 /
        // 4194304 gives 10 ranges, 40000000 / 10485760 gives 4 appends and 40000000 / 32768000
        // gives 2 ranges for both Graph providers.
        QTest::newRow("Azure Files") << "Files" << "AzureFileShare" << "/azurefiles/" << 10;
        QTest::newRow("Data Lake") << "Lake" << "AzureDataLakeStorage" << "/datalake/" << 4;
        QTest::newRow("OneDrive") << "Drive" << "OneDrive" << "/graph/" << 2;
        QTest::newRow("SharePoint") << "Site" << "SharePoint" << "/graph/" << 2;
    }

    void largeFileArrivesWhole()
    {
        QFETCH(QString, folder);
        QFETCH(QString, provider);
        QFETCH(QString, endpoint);
        QFETCH(int, blocks);
        const QString source = localFile(QStringLiteral("big.bin"), bigSize);
        QVERIFY(!source.isEmpty());

        const auto upload = uploader(folder + QStringLiteral("\\big.bin"), source, provider);
        const UploadOutcome outcome = runUpload(upload);
        QCOMPARE(outcome.finishedCount, 1);
        QCOMPARE(outcome.message, QStringLiteral("complete"));
        QVERIFY(!outcome.error);
        QCOMPARE(upload->state(), UploaderState::finished);
        QCOMPARE(upload->progressValue(), 1.0);
        // 0.0 at the start, then one report after each block but the last.
        QCOMPARE(outcome.progress.size(), blocks);
        QCOMPARE(outcome.progress.first(), 0.0);
        // Index 0 is the 0.0 report and is left out. The other values must lie strictly between
        // the ends, since 1.0 shows up in progressValue() and not as a report: ten blocks give 0.0
        // and nine values in between.
        for (qsizetype i = 1; i < outcome.progress.size(); ++i)
            QVERIFY(outcome.progress[i] > 0.0 && outcome.progress[i] < 1.0);
        QCOMPARE(fileDigest(m_cloud->local(folder + QStringLiteral("/big.bin"))), fileDigest(source));

        const Requests cloudRequests = requestsUnder(m_cloud->server(), endpoint);
        QCOMPARE(blockRequests(cloudRequests).size(), blocks);
        for (const auto& request : cloudRequests) {
            // The link is pre-authorised: the session never travels to the storage service.
            QVERIFY(!request.query.contains(QStringLiteral("sessionId")));
            QVERIFY(!request.query.contains(QStringLiteral("SessionID")));
            QVERIFY(!request.headers.contains(QStringLiteral("authorization")));
        }
        QCOMPARE(m_cloud->server().requests(QStringLiteral("/api/v1/file/GetUploadLink")).size(), 1);
    }

    // The upload link is asked and answered on the upload's worker: with the main thread busy
    // (or its loop gone, as when the program quits) the storage requests still go out.
    void uploadLinkNeedsNoMainThread()
    {
        const QString source = localFile(QStringLiteral("big.bin"), bigSize);
        QVERIFY(!source.isEmpty());
        auto upload = uploader(QStringLiteral("Files\\big.bin"), source, QStringLiteral("AzureFileShare"));
        // The counter is shared with the callback, which captures it by value and leaves the
        // uploader out. Capturing the uploader would make it own itself through its callback, and
        // the expiry check at the end could not pass.
        auto finished = std::make_shared<int>(0);
        upload->setFinished([finished](bool, bool, const QString&) { ++*finished; });
        upload->start();
        // No event processing here: nothing posted to the main thread can run.
        const QDeadlineTimer deadline(30000);
        // Sleeps instead of running the event loop, so it can end early only if the upload gets
        // its link, and the server answers, on other threads. The deadline turns a hang into a
        // failure at the check below.
        while (requestsUnder(m_cloud->server(), QStringLiteral("/azurefiles/")).isEmpty() && !deadline.hasExpired())
            QThread::msleep(10);
        QVERIFY(!requestsUnder(m_cloud->server(), QStringLiteral("/azurefiles/")).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(*finished, 1, 60000);
        // With the test's own reference dropped, expiry shows that nothing keeps a finished upload
        // alive. It is awaited, not checked at once, because a worker may still hold a reference
        // for a moment.
        std::weak_ptr<DirectUploader> weak = upload;
        upload.reset();
        QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 30000);
    }

    void blobArrivesInAzurite_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::newRow("40,000,000 bytes") << bigSize;
        QTest::newRow("exactly two blocks") << qint64(2 * 4194304);
    }

    void blobArrivesInAzurite()
    {
        QFETCH(qint64, size);
        Azurite azurite;
        QString why;
        QVERIFY2(azurite.start(&why), qPrintable(why));
        const QString container = QStringLiteral("bkhupload");
        QVERIFY(azurite.createContainer(container));
        const QString blobLink = azurite.blobUrl(container, QStringLiteral("Blob/big.bin"));
        // The link leads the uploader straight to Azurite, so the content is read back from there
        // and not from the test server's folder. It is registered with slashes at the front and in
        // between, while the uploader gets the same target with a backslash.
        m_cloud->server().setUploadLink(QStringLiteral("/Blob/big.bin"), blobLink);

        const auto log = std::make_shared<platform::MemoryLogDestination>();
        platform::Logger::instance().addDestination(log);
        const QString source = localFile(QStringLiteral("big.bin"), size);
        const UploadOutcome outcome = runUpload(uploader(QStringLiteral("Blob\\big.bin"), source, "AzureBlobStorage"));
        // Taken off before the first check, because a failing QCOMPARE or QVERIFY returns from the
        // function and would leave the destination attached for later tests.
        platform::Logger::instance().removeDestination(log);

        QCOMPARE(outcome.finishedCount, 1);
        QCOMPARE(outcome.message, QStringLiteral("complete"));
        const std::optional<QByteArray> stored = azurite.readBlob(container, QStringLiteral("Blob/big.bin"));
        QVERIFY(stored);
        QCOMPARE(stored->size(), size);
        QCOMPARE(digest(*stored), fileDigest(source));

        // The SAS is a credential: its signature never reaches the log.
        const QString signature = QUrlQuery(QUrl(blobLink)).queryItemValue(QStringLiteral("sig"), QUrl::FullyEncoded);
        // An empty signature or an empty log would make the searches below meaningless, so both
        // are ruled out first. The signature is looked for as it stands in the link and
        // percent-decoded, since a character such as + is written %2B in a URL.
        QVERIFY(!signature.isEmpty());
        QVERIFY(!log->lines().isEmpty());
        QVERIFY(!log->contains(signature));
        QVERIFY(!log->contains(QUrl::fromPercentEncoding(signature.toLatin1())));
    }

    void exactMultipleSendsNoEmptyRange_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("blocks");
        // The sizes are whole multiples of the block size: 2 x 4194304, 1 x 10485760 and 1 x
        // 32768000. One empty request too many would show as 3, 2 and 2 blocks.
        QTest::newRow("Azure Files, two ranges") << "Files" << "AzureFileShare" << "/azurefiles/" << qint64(8388608) << 2;
        QTest::newRow("Data Lake, one append") << "Lake" << "AzureDataLakeStorage" << "/datalake/" << qint64(10485760) << 1;
        QTest::newRow("OneDrive, one range") << "Drive" << "OneDrive" << "/graph/" << qint64(32768000) << 1;
    }

    void exactMultipleSendsNoEmptyRange()
    {
        QFETCH(QString, folder);
        QFETCH(QString, provider);
        QFETCH(QString, endpoint);
        QFETCH(qint64, size);
        QFETCH(int, blocks);
        const QString source = localFile(QStringLiteral("even.bin"), size);
        const UploadOutcome outcome = runUpload(uploader(folder + QStringLiteral("\\even.bin"), source, provider));
        QCOMPARE(outcome.message, QStringLiteral("complete"));
        QCOMPARE(outcome.finishedCount, 1);
        const Requests sent = blockRequests(requestsUnder(m_cloud->server(), endpoint));
        QCOMPARE(sent.size(), blocks);
        for (const auto& request : sent)
            QVERIFY(request.bodySize > 0);
        QCOMPARE(fileDigest(m_cloud->local(folder + QStringLiteral("/even.bin"))), fileDigest(source));
    }

    void failuresEndWithAnError_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");
        QTest::newRow("no upload link") << "link" << "No upload link";
        QTest::newRow("create refused") << "create" << "Upload error";
        QTest::newRow("commit refused") << "commit" << "Upload error";
    }

    void failuresEndWithAnError()
    {
        QFETCH(QString, failure);
        QFETCH(QString, message);
        TestServer& server = m_cloud->server();
        QString folder = QStringLiteral("Files");
        QString provider = QStringLiteral("AzureFileShare");
        // Three ways to fail, each at a later step: no link at all, a refused create, and a block
        // accepted but the final list refused. The link and create faults set no repeat count and
        // still hold for both attempts, as the two recorded requests at the end confirm.
        if (failure == QLatin1String("link")) {
            TestServer::Fault fault;
            fault.endpoint = QStringLiteral("/api/v1/file/GetUploadLink");
            fault.status = 500;
            fault.body = R"({"ExceptionMessage":"The storage account is not reachable."})";
            server.addFault(fault);
        } else if (failure == QLatin1String("create")) {
            TestServer::Fault fault;
            fault.endpoint = QStringLiteral("/azurefiles/*");
            fault.status = 500;
            fault.contentType = "application/xml";
            fault.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>InternalError</Code></Error>";
            server.addFault(fault);
        } else {
            // A Blob store that takes every block and refuses the block list.
            folder = QStringLiteral("Blob");
            provider = QStringLiteral("AzureBlobStorage");
            const QString blobPath = QStringLiteral("/blobstore/account/container/small.bin");
            server.setUploadLink(QStringLiteral("/Blob/small.bin"),
                                 server.baseUrl().toString() + blobPath + QStringLiteral("?sv=2024-05-04&sig=c2ln"));
            TestServer::Fault accept;
            accept.endpoint = blobPath;
            accept.status = 201;
            accept.contentType = "application/xml";
            // Covers one request. The 3000000-byte file fits into one 4194304-byte block, so that
            // block is accepted and the block list that follows meets the refusing fault. Both
            // faults name the same endpoint, so this one has to be added first.
            accept.times = 1;
            server.addFault(accept);
            TestServer::Fault refuse;
            refuse.endpoint = blobPath;
            refuse.status = 400;
            refuse.contentType = "application/xml";
            refuse.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>InvalidBlockList</Code></Error>";
            server.addFault(refuse);
        }

        const QString source = localFile(QStringLiteral("small.bin"), 3000000);
        const auto upload = uploader(folder + QStringLiteral("\\small.bin"), source, provider);
        const UploadOutcome outcome = runUpload(upload);
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(outcome.error);
        QVERIFY(!outcome.retry);
        QCOMPARE(outcome.message, message);
        QCOMPARE(upload->state(), UploaderState::error);
        // The session's retry count (2) allows one restart from scratch.
        QCOMPARE(upload->retriesCount(), 1);
        QCOMPARE(server.requests(QStringLiteral("/api/v1/file/GetUploadLink")).size(), 2);

        if (failure == QLatin1String("link")) {
            QVERIFY(requestsUnder(server, QStringLiteral("/azurefiles/")).isEmpty());
        } else if (failure == QLatin1String("create")) {
            // Nothing after a refused create.
            QCOMPARE(requestsUnder(server, QStringLiteral("/azurefiles/")).size(), 2);
            QVERIFY(blockRequests(requestsUnder(server, QStringLiteral("/azurefiles/"))).isEmpty());
        } else {
            // One commit over two attempts: the first attempt uses up the accepting fault for its
            // block and has its block list refused. In the second attempt the block itself is
            // refused, so no second list is sent. Each comparison adds 1 or 0 to the sum.
            int commits = 0;
            for (const auto& request : requestsUnder(server, QStringLiteral("/blobstore/")))
                commits += request.query.value(QStringLiteral("comp")) == QLatin1String("blocklist");
            QCOMPARE(commits, 1);
        }
    }

    void fileChangedWhileUploading_data()
    {
        QTest::addColumn<bool>("always");
        QTest::addColumn<QString>("message");
        QTest::newRow("rewritten once: sent again, read afresh") << false << QStringLiteral("complete");
        QTest::newRow("rewritten all the time: an error, never complete")
            << true << QStringLiteral("the file changed while it was uploading");
    }

    // A file written while its ranges go to the storage service is not reported complete: the
    // attempt fails before it would finish, and the upload starts again from the file as it is.
    void fileChangedWhileUploading()
    {
        QFETCH(bool, always);
        QFETCH(QString, message);
        TestServer& server = m_cloud->server();
        TestServer::Fault create; // the create goes at once, the ranges after it are held back
        create.endpoint = QStringLiteral("/azurefiles/*");
        create.times = 1;
        server.addFault(create);
        TestServer::Fault slow;
        slow.endpoint = QStringLiteral("/azurefiles/*");
        // The delay leaves time to rewrite the file while ranges are on their way. In the repeated
        // case each delayed request takes at least 150 ms and the timer fires every 100 ms, so the
        // second attempt meets a changing file too; otherwise one range is held for 600 ms and the
        // second attempt runs undisturbed.
        slow.delayMs = always ? 150 : 600;
        slow.times = always ? -1 : 1;
        server.addFault(slow);
        constexpr qint64 size = 10000000;
        const QString source = localFile(QStringLiteral("changing.bin"), size);
        QByteArray latest;
        const auto rewrite = [&] {
            QByteArray bytes(size, Qt::Uninitialized);
            // Fills the buffer as 32-bit numbers, 10000000 / 4 = 2500000 of them, so the size must
            // stay a multiple of 4 to leave no byte unset.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
            QFile file(source); // in place: the size never changes
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write(bytes), size);
            latest = bytes;
        };
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, rewrite);

        const auto upload = uploader(QStringLiteral("Files\\changing.bin"), source, "AzureFileShare");
        auto outcome = std::make_shared<UploadOutcome>();
        observe(upload, outcome);
        upload->start();
        // The first rewrite waits until a range has reached the server. Before that, the upload
        // might not have read the file yet and would simply send the new content without noticing
        // a change.
        QTRY_VERIFY_WITH_TIMEOUT(blockRequests(requestsUnder(server, QStringLiteral("/azurefiles/"))).size() >= 1, 30000);
        rewrite();
        if (always)
            timer.start(100);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->finishedCount >= 1, 120000);
        timer.stop();
        QTest::qWait(200);
        QCOMPARE(outcome->finishedCount, 1);
        QCOMPARE(outcome->message, message);
        QCOMPARE(server.requests(QStringLiteral("/api/v1/file/GetUploadLink")).size(), 2);
        if (always) {
            QVERIFY(outcome->error);
            QCOMPARE(upload->state(), UploaderState::error);
        } else {
            QVERIFY(!outcome->error);
            QCOMPARE(upload->state(), UploaderState::finished);
            QCOMPARE(fileDigest(m_cloud->local(QStringLiteral("/Files/changing.bin"))), digest(latest));
        }
    }

    void restartAfterPartialUploadIsNotSkipped()
    {
        TestServer& server = m_cloud->server();
        // The create and the first range go through, the second range fails once.
        TestServer::Fault pass;
        pass.endpoint = QStringLiteral("/azurefiles/*");
        pass.times = 2;
        server.addFault(pass);
        TestServer::Fault fail;
        fail.endpoint = QStringLiteral("/azurefiles/*");
        fail.status = 500;
        fail.contentType = "application/xml";
        fail.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>InternalError</Code></Error>";
        fail.times = 1;
        server.addFault(fail);

        const QString source = localFile(QStringLiteral("partial.bin"), 10000000);
        // With skip, an existing target ends an upload as skipped. The failed first attempt has
        // already created the file on the server, so a restart that judged the target afresh would
        // take its own remains for an older file and leave it incomplete.
        const auto upload = uploader(QStringLiteral("Files\\partial.bin"), source, "AzureFileShare", UploadOption::skip);
        const UploadOutcome outcome = runUpload(upload);
        QCOMPARE(outcome.finishedCount, 1);
        QCOMPARE(outcome.message, QStringLiteral("complete"));
        QCOMPARE(upload->retriesCount(), 1);
        QCOMPARE(fileDigest(m_cloud->local(QStringLiteral("/Files/partial.bin"))), fileDigest(source));
    }

    void createsAMissingServerFolder()
    {
        const QString source = localFile(QStringLiteral("nested.bin"), 5000000);
        QVERIFY(!QFileInfo::exists(m_cloud->local(QStringLiteral("/Files/New"))));
        const auto upload = uploader(QStringLiteral("Files\\New\\nested.bin"), source, "AzureFileShare");
        upload->setCreateFolder(true);
        const UploadOutcome outcome = runUpload(upload);
        QCOMPARE(outcome.message, QStringLiteral("complete"));
        QVERIFY(QFileInfo(m_cloud->local(QStringLiteral("/Files/New"))).isDir());
        QCOMPARE(fileDigest(m_cloud->local(QStringLiteral("/Files/New/nested.bin"))), fileDigest(source));
    }

    void existingTarget_data()
    {
        QTest::addColumn<UploadOption>("option");
        QTest::newRow("skip") << UploadOption::skip;
        QTest::newRow("keep") << UploadOption::keep;
        QTest::newRow("overwrite") << UploadOption::overwrite;
    }

    void existingTarget()
    {
        QFETCH(UploadOption, option);
        const QString existing = m_cloud->local(QStringLiteral("/Lake/report.bin"));
        QVERIFY(writeRandomFile(existing, 1000));
        const QByteArray before = fileDigest(existing);
        const QString source = localFile(QStringLiteral("report.bin"), 3000000);

        const UploadOutcome outcome = runUpload(uploader(QStringLiteral("Lake\\report.bin"), source, "AzureDataLakeStorage", option));
        QCOMPARE(outcome.finishedCount, 1);
        TestServer& server = m_cloud->server();
        const QStringList names = QDir(m_cloud->local(QStringLiteral("/Lake"))).entryList(QDir::Files);
        switch (option) {
        case UploadOption::skip:
            QCOMPARE(outcome.message, QStringLiteral("skipped"));
            // A skipped upload finishes with the error flag set, so a caller has to tell it from a
            // real failure by the message.
            QVERIFY(outcome.error);
            QVERIFY(server.requests(QStringLiteral("/api/v1/file/GetUploadLink")).isEmpty());
            QVERIFY(requestsUnder(server, QStringLiteral("/datalake/")).isEmpty());
            QCOMPARE(fileDigest(existing), before);
            break;
        case UploadOption::keep: {
            QCOMPARE(outcome.message, QStringLiteral("complete"));
            QCOMPARE(fileDigest(existing), before);
            QCOMPARE(names.size(), 2);
            // The listing holds the old file and the copy, in an order the test does not rely on,
            // so the copy is whichever name is not report.bin. It carries a space, eight digits,
            // another space and six digits before the extension.
            const QString copy = names.first() == QLatin1String("report.bin") ? names.last() : names.first();
            QVERIFY2(QRegularExpression(QStringLiteral("^report \\d{8} \\d{6}\\.bin$")).match(copy).hasMatch(), qPrintable(copy));
            QCOMPARE(fileDigest(m_cloud->local(QStringLiteral("/Lake/") + copy)), fileDigest(source));
            break;
        }
        case UploadOption::overwrite:
            QCOMPARE(outcome.message, QStringLiteral("complete"));
            QCOMPARE(names, QStringList{QStringLiteral("report.bin")});
            QCOMPARE(fileDigest(existing), fileDigest(source));
            break;
        }
    }

    void fileAtTheSizeLimitIsRefused()
    {
        const QString source = localFile(QStringLiteral("limit.bin"), 3000000);
        // The limit equals the file size exactly: a file must be smaller than the limit to be
        // sent, and the refusal comes before a link is asked for.
        Session::setServerFileSizeLimit(3000000.0);
        const UploadOutcome outcome = runUpload(uploader(QStringLiteral("Files\\limit.bin"), source, "AzureFileShare"));
        QCOMPARE(outcome.message, QStringLiteral("size exceed"));
        QVERIFY(m_cloud->server().requests(QStringLiteral("/api/v1/file/GetUploadLink")).isEmpty());
        QVERIFY(requestsUnder(m_cloud->server(), QStringLiteral("/azurefiles/")).isEmpty());
    }

    void uploadLinkNeverReachesTheLog()
    {
        const auto log = std::make_shared<platform::MemoryLogDestination>();
        platform::Logger::instance().addDestination(log);
        const QString source = localFile(QStringLiteral("quiet.bin"), 5000000);
        const UploadOutcome outcome = runUpload(uploader(QStringLiteral("Files\\quiet.bin"), source, "AzureFileShare"));
        platform::Logger::instance().removeDestination(log);
        QCOMPARE(outcome.message, QStringLiteral("complete"));

        const Requests sent = requestsUnder(m_cloud->server(), QStringLiteral("/azurefiles/"));
        QVERIFY(!sent.isEmpty());
        const QString signature = sent.first().query.value(QStringLiteral("sig"));
        QVERIFY(!signature.isEmpty());
        // Shows that the link response is logged at all. Without it, the missing signature would
        // prove nothing, as the log might just be silent about links.
        QVERIFY(log->contains(QStringLiteral("UploadLinkResponse(link: ")));
        QVERIFY(!log->contains(signature));
    }

    void cancelEndsOnceAndStopsTheBlocks()
    {
        TestServer::Fault slow;
        slow.endpoint = QStringLiteral("/azurefiles/*");
        slow.delayMs = 300;
        m_cloud->server().addFault(slow);
        const QString source = localFile(QStringLiteral("cancel.bin"), bigSize);
        const auto upload = uploader(QStringLiteral("Files\\cancel.bin"), source, "AzureFileShare");
        const auto outcome = std::make_shared<UploadOutcome>();
        observe(upload, outcome);
        upload->start();
        // Two reports are the 0.0 at the start and the first finished block, so the cancel falls
        // into the middle of the transfer. The delay of 300 ms for each request keeps the ten
        // blocks from being done before that.
        QTRY_VERIFY_WITH_TIMEOUT(outcome->progress.size() >= 2, 60000);
        upload->cancel();
        QCOMPARE(outcome->finishedCount, 1);
        QCOMPARE(outcome->message, QStringLiteral("canceled"));
        QCOMPARE(upload->state(), UploaderState::canceled);
        // Long enough for a request of 300 ms in flight to end; a late answer must neither report
        // a second finish nor set off the remaining blocks.
        QTest::qWait(1000);
        QCOMPARE(outcome->finishedCount, 1);
        QVERIFY(blockRequests(requestsUnder(m_cloud->server(), QStringLiteral("/azurefiles/"))).size() < 10);
    }
};

// A QCoreApplication is enough here, as the tests need an event loop but no window. The moc output
// is included below because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestDirectUploader)
#include "tst_DirectUploader.moc"
