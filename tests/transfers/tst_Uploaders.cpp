// The block-write and legacy uploaders against the test server over real HTTP.

#include "TransferHarness.h"

#include "common/BKHItem.h"
#include "common/BKHRemoteFS.h"
#include "common/ServerAPI.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"
#include "transfers/Downloader.h"
#include "transfers/UploadFileOperation5.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploadFileOperation.h"
#include "transfers/Uploader.h"
#include "transfers/Uploader5.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

// Selects the uploader class, its endpoints and the outcome a row expects. writeFile5 and
// writeFile6 both run through Uploader5 and differ in the method set on it; legacy runs through
// Uploader, which sizes the file with SetLength and sends its blocks to WriteFile3.
enum class Protocol { writeFile5, writeFile6, legacy };

// Typed qint64 so that products such as 256 * MiB stay 64-bit and can be streamed straight into
// the qint64 test columns; a QtTest row must match its column's type exactly.
constexpr qint64 MiB = 1048576;

// Returns an uploader that has not been started, as the shared base type, so that one test body
// can drive all three protocols. Callbacks and the create-folder flag must be set by the caller
// before start().
std::shared_ptr<UploaderProtocol> makeUploader(Protocol protocol, const std::shared_ptr<ServerAPI>& api,
                                               const QString& serverPath, const QString& localPath,
                                               UploadOption option = UploadOption::overwrite)
{
    if (protocol == Protocol::legacy)
        return Uploader::create(sharedUploadQueue(), api, serverPath, localPath, option);
    auto uploader = Uploader5::create(sharedUploadQueue(), api, serverPath, localPath, option);
    // The tests of blocks in flight depend on this: in endWithBlocksInFlight one block hangs while
    // another is sent and refused, which needs more than one block under way at a time.
    uploader->setAllowMultiThreads(true);
    // Without this call Uploader5 talks to the WriteFile5 endpoints, so writeFile5 needs no branch
    // of its own.
    if (protocol == Protocol::writeFile6)
        uploader->setMethod(WriteFileMethod::writeFile6);
    return uploader;
}

// The result also serves as a stem: the tests append "Start" or "End" to it for the requests that
// open and close a block write. Legacy has neither, so those suffixes must not be used with it.
QString blockEndpoint(Protocol protocol)
{
    // There is no default branch, so a compiler that checks enum switches can point out a new
    // Protocol value here. Legacy leaves the switch and takes the return below it.
    switch (protocol) {
    case Protocol::writeFile5:
        return QStringLiteral("/api/v1/file/WriteFile5");
    case Protocol::writeFile6:
        return QStringLiteral("/api/v1/file/WriteFile6");
    case Protocol::legacy:
        break;
    }
    return QStringLiteral("/api/v1/file/WriteFile3");
}

// Names the request that opens an attempt, before any block: writeFile6 gives
// "/api/v1/file/WriteFile6Start", legacy gives SetLength. Tests count these requests to learn how
// many attempts were made, and expect none where an upload must end before it writes.
QString startEndpoint(Protocol protocol)
{
    return protocol == Protocol::legacy ? QStringLiteral("/api/v1/file/SetLength") : blockEndpoint(protocol) + "Start";
}

/// Starts the uploader and waits for its end; the uploader is gone afterwards.
std::shared_ptr<Reports> runUpload(std::shared_ptr<UploaderProtocol> uploader, UploaderState* finalState = nullptr,
                                   double* finalProgress = nullptr, bool* reached = nullptr)
{
    auto reports = std::make_shared<Reports>();
    // The uploader stores this callback, so capturing it strongly would form a cycle that keeps it
    // alive for good, and the wait below would fail. State, progress and reachability are read
    // inside the report because the uploader no longer exists once runUpload returns. The three
    // pointers may be null, and otherwise must point to variables that outlive the run.
    uploader->setFinished([reports, uploader = std::weak_ptr<UploaderProtocol>(uploader), finalState,
                           finalProgress, reached](bool error, bool retry, const QString& message) {
        reports->finished.append({error, retry, message});
        if (const auto self = uploader.lock()) {
            if (finalState)
                *finalState = self->state();
            if (finalProgress)
                *finalProgress = self->progressValue();
            if (reached)
                *reached = self->serverReached();
        }
    });
    uploader->setProgress(reports->progressCallback());
    uploader->start();
    // The extra entry makes the caller's checks fail instead of leaving them to read a missing
    // report. With no end at all the list holds just this message; with an end but an uploader
    // that stays alive it holds two entries, and the size check for 1 fails.
    if (!awaitEnd(uploader, *reports))
        reports->finished.append({true, false, QStringLiteral("test: no end or the uploader stayed alive")});
    return reports;
}

/// Starts an upload of 4 MiB whose block requests the server never answers; the uploader once
/// the first block has reached the server, none when it did not.
std::shared_ptr<UploaderProtocol> startUploadIntoHang(Protocol protocol, TransferHarness& harness, Reports& reports,
                                                      int* hangId = nullptr)
{
    const QString source = harness.local(QStringLiteral("file.bin"));
    // QVERIFY cannot be used in a function that returns a value, since it expands to a bare
    // return. Failures therefore come back as a null pointer, which the callers check with
    // QVERIFY.
    if (!TransferHarness::writeFile(source, TransferHarness::randomBytes(4 * MiB)))
        return nullptr;
    TestServer::Fault hang;
    hang.endpoint = blockEndpoint(protocol);
    hang.hang = true;
    // The id lets a caller withdraw the fault later. A caller that passes no hangId leaves the
    // hang in place for the rest of its test.
    const int id = harness.server().addFault(hang);
    if (hangId)
        *hangId = id;
    auto uploader = makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/file.bin"), source);
    uploader->setFinished(reports.finishedCallback());
    uploader->start();
    // Waits for the server's record of the request and not merely for start(), so that a cancel
    // issued by the caller meets a block that is really under way.
    if (!QTest::qWaitFor([&] { return !harness.server().requests(blockEndpoint(protocol)).isEmpty(); }, 30000))
        return nullptr;
    return uploader;
}

} // namespace

// Lets both enums be stored in test columns and read back by QFETCH. The macro specialises a Qt
// template, so it has to stand at global scope, after the anonymous namespace is closed and before
// the first addColumn that uses the type.
Q_DECLARE_METATYPE(Protocol)
Q_DECLARE_METATYPE(UploadOption)

class TestUploaders : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before every data row, so each one begins with four blocks at a time of 1
    // MiB, and the same for download ranges. Block counts in the tests follow from that 1 MiB
    // unless a test sets its own sizes, and a change made by one test does not reach the next.
    void init() { useTransferSettings(4, 1, 4, 1); }

    // QtTest finds the tests through these private slots and pairs each with the slot of the same
    // name plus "_data". A new test must be declared here to run, while the place of its
    // definition does not matter.
    void keepBothFileName_data();
    void keepBothFileName();
    void roundTrip_data();
    void roundTrip();
    void blockBoundaries_data();
    void blockBoundaries();
    void existingTarget_data();
    void existingTarget();
    void failures_data();
    void failures();
    void cancelReportsOnce_data();
    void cancelReportsOnce();
    void cancelEndsTheRequestInFlight_data();
    void cancelEndsTheRequestInFlight();
    void keepsItselfAlive_data();
    void keepsItselfAlive();
    void endsWithoutWriting_data();
    void endsWithoutWriting();
    void createsParentFolder_data();
    void createsParentFolder();
    void manyUploadsAreReleased();
    void blocksFedAsNeeded();
    void transferSizesOutOfRange_data();
    void transferSizesOutOfRange();
    void checksumThatCannotBeTaken();
    void blockFailingBeforeItsRequest_data();
    void blockFailingBeforeItsRequest();
    void fileChangedWhileUploading_data();
    void fileChangedWhileUploading();
    void endWithBlocksInFlight_data();
    void endWithBlocksInFlight();
    void lengthRefused_data();
    void lengthRefused();
    void endComesAfterTheDateStamp_data();
    void endComesAfterTheDateStamp();
    void queryCharactersInNames_data();
    void queryCharactersInNames();
};

void TestUploaders::keepBothFileName_data()
{
    // The expected name is prefix, then a time stamp, then suffix. The stamp depends on the clock,
    // so the rows give just the fixed text around it.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<int>("number");
    QTest::newRow("slash path") << "/Share/Reports/report.docx" << "/Share/Reports/report " << ".docx" << 1;
    // Only the front of the path is changed; the backslashes inside it stay as they are.
    QTest::newRow("backslash path gets a leading slash")
        << "Share\\Reports\\report.docx" << "/Share\\Reports\\report " << ".docx" << 1;
    QTest::newRow("no extension takes no dot") << "/tmp/a/README" << "/tmp/a/README " << "" << 1;
    // The dot in the folder "t.d" must not be taken for the start of an extension. With number 2
    // the name becomes the path, a space, the stamp and " 2".
    QTest::newRow("no extension, numbered, dotted folder") << "/t.d/README" << "/t.d/README " << " 2" << 2;
    // A number above 1 goes between stamp and extension, so that the file keeps its type: "/a/r
    // MMddyyyy HHmmss 3.docx". Number 1 is not written out, as the first row shows.
    QTest::newRow("numbered keeps the extension last") << "/a/r.docx" << "/a/r " << " 3.docx" << 3;
    QTest::newRow("several dots keep all but the last") << "/a/b.tar.gz" << "/a/b.tar " << ".gz" << 1;
    QTest::newRow("top-level file") << "/a.txt" << "/a " << ".txt" << 1;
}

void TestUploaders::keepBothFileName()
{
    QFETCH(QString, path);
    QFETCH(QString, prefix);
    QFETCH(QString, suffix);
    QFETCH(int, number);
    // The stamp holds whole seconds, so a name made at 10.9 s reads back as 10.0 s, earlier than
    // the moment the call was made. Taking one second off the lower bound allows for that.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    // The leading :: is needed: inside the class the plain name finds the test slot, which hides
    // the free function under test.
    const QString name = ::keepBothFileName(path, number);
    QVERIFY2(name.startsWith(prefix) && name.endsWith(suffix) && !name.endsWith(u'.'), qPrintable(name));
    // Cuts out what lies between the two expected parts. For "/a/r " (5 characters) and " 3.docx"
    // (7) in a name of 27, it takes 15 characters from position 5, which is the length of
    // "MMddyyyy HHmmss".
    const QString stamp = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size());
    // The format has to match the whole cut, so stray text around the stamp, such as an unexpected
    // number, gives an invalid date and fails the next check. The result is in local time, like
    // the two bounds.
    const QDateTime when = QDateTime::fromString(stamp, QStringLiteral("MMddyyyy HHmmss"));
    QVERIFY2(when.isValid() && when >= before && when <= QDateTime::currentDateTime(), qPrintable(stamp));
}

void TestUploaders::roundTrip_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<bool>("checksum");
    QTest::newRow("WriteFile5, checksum") << Protocol::writeFile5 << true;
    QTest::newRow("WriteFile6") << Protocol::writeFile6 << false;
    QTest::newRow("WriteFile3") << Protocol::legacy << false;
}

// 50 MiB in 2 MiB blocks, 4 at a time: exactly 25 blocks, none past the end, one "complete";
// then back through the downloader, 4 ranges at a time, while the server holds back the first
// ranges so that later ones land first.
void TestUploaders::roundTrip()
{
    QFETCH(Protocol, protocol);
    QFETCH(bool, checksum);
    // Doubles the block and range size that init() set, which makes 50 MiB exactly 25 blocks and
    // leaves no short block at the end.
    useTransferSettings(4, 2, 4, 2);
    Session::setValidateChecksumBeforeSave(checksum);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    // Random contents make a block written at the wrong offset, or twice, visible in the
    // comparison; a repeated pattern could hide it.
    const QByteArray data = TransferHarness::randomBytes(50 * MiB);
    const QString source = harness.local(QStringLiteral("big.bin"));
    QVERIFY(TransferHarness::writeFile(source, data));

    UploaderState state = UploaderState::stopped;
    double progressValue = 0;
    const auto reports = runUpload(makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/big.bin"), source),
                                   &state, &progressValue);
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, QStringLiteral("complete"));
    QVERIFY(!reports->finished[0].error);
    QCOMPARE(state, UploaderState::finished);
    QCOMPARE(progressValue, 1.0);
    QVERIFY(!reports->progress.isEmpty());
    // Progress callbacks stay below 1. The full value is seen through progressValue() at the end,
    // so a listener cannot take the last progress call for completion.
    for (double fraction : reports->progress)
        QVERIFY(fraction >= 0.0 && fraction < 1.0);
    QVERIFY(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/big.bin"))) == data);

    const auto blocks = harness.server().requests(blockEndpoint(protocol));
    QCOMPARE(blocks.size(), 25);
    for (const auto& block : blocks) {
        // startIndex is a byte offset. The 25 blocks start at 0, 2, 4 and so on up to 48 MiB; a
        // block at 50 MiB would be the empty one past the end that must not be sent.
        QVERIFY(block.query.value(QStringLiteral("startIndex")).toLongLong() < 50 * MiB);
        QCOMPARE(block.bodySize, 2 * MiB);
    }
    if (protocol != Protocol::legacy) {
        const auto ends = harness.server().requests(blockEndpoint(protocol) + "End");
        // However many blocks ran side by side, the file is closed once. A second End would mean a
        // second attempt or a double close.
        QCOMPARE(ends.size(), 1);
        const QString sha1 = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
        // The checksum covers the whole file, as lowercase hex SHA-1. Without the session setting
        // the expected value is an empty string, which also equals a missing query entry.
        QCOMPARE(ends[0].query.value(QStringLiteral("checksum")), checksum ? sha1 : QString());
    }

    harness.server().clearRequests();
    TestServer::Fault holdBack;
    // With four ranges requested side by side and the first three answers held for 700 ms, the
    // fourth can arrive first. The downloader then has to place each range by its offset and not
    // by its order of arrival.
    holdBack.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
    holdBack.delayMs = 700;
    holdBack.times = 3;
    harness.server().addFault(holdBack);
    const QString target = harness.local(QStringLiteral("back/big.bin"));
    auto downloader = Downloader::create(harness.serverApi(), QStringLiteral("Share\\big.bin"), target,
                                         DownloadOption::overwrite, false, false);
    // The local target lies in "back", a folder this test has not made, so the downloader is told
    // to create it.
    downloader->setCreateFolder(true);
    auto downloads = std::make_shared<Reports>();
    downloader->setFinished(downloads->finishedCallback());
    downloader->setProgress(downloads->progressCallback());
    downloader->start();
    QVERIFY(awaitEnd(downloader, *downloads));
    QCOMPARE(downloads->finished.size(), 1);
    QCOMPARE(downloads->finished[0].message, QStringLiteral("Completed"));
    QVERIFY(!downloads->finished[0].error);
    QVERIFY(TransferHarness::readFile(target) == data);
    // 50 MiB in 2 MiB ranges is 25 requests again, so no range was fetched twice and none was
    // asked for past the end.
    QCOMPARE(harness.server().requests(QStringLiteral("/api/v1/file/ReadFile2")).size(), 25);
}

void TestUploaders::blockBoundaries_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("blocks");
    for (const Protocol protocol : {Protocol::writeFile5, Protocol::legacy}) {
        const char* name = protocol == Protocol::legacy ? "WriteFile3" : "WriteFile5";
        // Sizes are wrapped in qint64 because a plain 0 would be an int and not match the column.
        // An empty file still sends one block with no bytes, so the normal path of start, block
        // and end is used for it too.
        QTest::addRow("%s, empty file: one empty block", name) << protocol << qint64(0) << 1;
        QTest::addRow("%s, one byte", name) << protocol << qint64(1) << 1;
        QTest::addRow("%s, exactly two blocks: no third", name) << protocol << 2 * MiB << 2;
        // With 1 MiB blocks the offsets are 0, 1 MiB and 2 MiB, and the third block carries a
        // single byte.
        QTest::addRow("%s, two blocks and a byte", name) << protocol << 2 * MiB + 1 << 3;
    }
}

void TestUploaders::blockBoundaries()
{
    QFETCH(Protocol, protocol);
    QFETCH(qint64, size);
    QFETCH(int, blocks);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data = TransferHarness::randomBytes(size);
    const QString source = harness.local(QStringLiteral("file.bin"));
    QVERIFY(TransferHarness::writeFile(source, data));
    // The server file exists already with other content: the upload replaces it whole.
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/file.bin")), QByteArray(3 * MiB, 'x')));

    const auto reports = runUpload(makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/file.bin"), source));
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, QStringLiteral("complete"));
    QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/file.bin"))), data);

    const auto sent = harness.server().requests(blockEndpoint(protocol));
    QCOMPARE(sent.size(), blocks);
    qint64 total = 0;
    for (const auto& block : sent) {
        const qint64 start = block.query.value(QStringLiteral("startIndex")).toLongLong();
        // No offset may reach the file size. The empty file needs the exception, since its one
        // block starts at 0 and 0 < 0 is false.
        QVERIFY(start < size || (size == 0 && start == 0));
        total += block.bodySize;
    }
    // Together with the block count this shows that the pieces neither overlap nor leave a gap:
    // for 2 MiB + 1 the bodies are 1 MiB, 1 MiB and 1 byte.
    QCOMPARE(total, size);
    QCOMPARE(harness.server().requests(startEndpoint(protocol)).size(), 1);
}

void TestUploaders::existingTarget_data()
{
    QTest::addColumn<Protocol>("protocol");
    // Chooses how the test server answers a query for a file that is not there: with a record or
    // with an error. Both answers must lead to the same result for an absent target.
    QTest::addColumn<bool>("missingFileAsRecord");
    QTest::addColumn<UploadOption>("option");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("existing");   // the server's name of the file, in its case
    const QString same = QStringLiteral("report.docx");
    // Crosses both server forms with the three options and with a present or absent target, 12
    // rows in all. "skipped" is expected solely where the option is skip and the target exists.
    for (const bool asRecord : {false, true}) {
        const char* form = asRecord ? "missing as record" : "missing as error";
        for (const auto& [option, name] : {std::pair{UploadOption::overwrite, "overwrite"},
                                           std::pair{UploadOption::skip, "skip"}, std::pair{UploadOption::keep, "keep"}}) {
            QTest::addRow("WriteFile3, %s, %s, target exists", form, name)
                << Protocol::legacy << asRecord << option << true
                << (option == UploadOption::skip ? QStringLiteral("skipped") : QStringLiteral("complete")) << same;
            QTest::addRow("WriteFile3, %s, %s, target absent", form, name)
                << Protocol::legacy << asRecord << option << false << QStringLiteral("complete") << same;
        }
    }
    QTest::newRow("WriteFile5, skip, target exists")
        << Protocol::writeFile5 << false << UploadOption::skip << true << QStringLiteral("skipped") << same;
    QTest::newRow("WriteFile5, keep, target exists")
        << Protocol::writeFile5 << false << UploadOption::keep << true << QStringLiteral("complete") << same;
    QTest::newRow("WriteFile5, missing as record, skip, target absent")
        << Protocol::writeFile5 << true << UploadOption::skip << false << QStringLiteral("complete") << same;
    // The share holds the name in another case: the same file, whose name stays as it was created.
    const QString otherCase = QStringLiteral("Report.DOCX");
    for (const Protocol protocol : {Protocol::legacy, Protocol::writeFile5, Protocol::writeFile6}) {
        const char* family = protocol == Protocol::legacy ? "WriteFile3" : protocol == Protocol::writeFile5 ? "WriteFile5" : "WriteFile6";
        for (const auto& [option, name] : {std::pair{UploadOption::overwrite, "overwrite"},
                                           std::pair{UploadOption::skip, "skip"}, std::pair{UploadOption::keep, "keep"}})
            QTest::addRow("%s, %s, target exists in another case", family, name)
                << protocol << false << option << true
                << (option == UploadOption::skip ? QStringLiteral("skipped") : QStringLiteral("complete")) << otherCase;
    }
}

void TestUploaders::existingTarget()
{
    QFETCH(Protocol, protocol);
    QFETCH(bool, missingFileAsRecord);
    QFETCH(UploadOption, option);
    QFETCH(bool, exists);
    QFETCH(QString, message);
    QFETCH(QString, existing);
    TransferHarness harness(missingFileAsRecord);
    QVERIFY(harness.isReady());
    // At 1 MiB per block this is two blocks, one full and one of 451,424 bytes, so the replacement
    // is checked over more than a single request.
    const QByteArray data = TransferHarness::randomBytes(1500000);
    const QByteArray old("the server's copy");
    const QString source = harness.local(QStringLiteral("report.docx"));
    QVERIFY(TransferHarness::writeFile(source, data));
    // The existing file gets the row's spelling, while the upload below asks for "report.docx" in
    // each case.
    const QString target = harness.serverLocal(QStringLiteral("Share/") + (exists ? existing : QStringLiteral("report.docx")));
    if (exists)
        QVERIFY(TransferHarness::writeFile(target, old));

    UploaderState state = UploaderState::stopped;
    const auto reports = runUpload(
        makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/report.docx"), source, option), &state);
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, message);
    // A skipped upload is reported with the error flag set and ends in the canceled state,
    // although nothing went wrong. Callers have to tell it from a failure by its message.
    QCOMPARE(reports->finished[0].error, message != QStringLiteral("complete"));
    QCOMPARE(state, message == QStringLiteral("complete") ? UploaderState::finished : UploaderState::canceled);

    // Listing the folder, and not just reading the target, reveals a second file whose name
    // differs in case or carries a stamp.
    const QStringList names = QDir(harness.serverLocal(QStringLiteral("Share"))).entryList(QDir::Files);
    if (!exists) {
        QCOMPARE(names, QStringList{QStringLiteral("report.docx")});
        QCOMPARE(TransferHarness::readFile(target), data);
    } else if (option == UploadOption::overwrite) {
        QCOMPARE(names, QStringList{existing});
        QCOMPARE(TransferHarness::readFile(target), data);
    } else if (option == UploadOption::skip) {
        QCOMPARE(names, QStringList{existing});
        QCOMPARE(TransferHarness::readFile(target), old);
        // The decision to skip has to fall before the attempt opens: a Start or SetLength sent
        // first could already have changed the target.
        QCOMPARE(harness.server().requests(startEndpoint(protocol)).size(), 0);
        QCOMPARE(harness.server().requests(blockEndpoint(protocol)).size(), 0);
    } else {
        QCOMPARE(names.size(), 2);
        QCOMPARE(TransferHarness::readFile(target), old);
        // The order of the two names depends on their spelling, so the new file is found as the
        // one that is not the existing name.
        const QString kept = names[0] == existing ? names[1] : names[0];
        // The kept copy takes its name from the requested path, with a lowercase "report" and
        // ".docx" even where the server's file is "Report.DOCX". It carries the stamp alone, with
        // no number behind it.
        QVERIFY2(QRegularExpression(QStringLiteral("^report \\d{8} \\d{6}\\.docx$")).match(kept).hasMatch(),
                 qPrintable(kept));
        QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/") + kept)), data);
    }
}

void TestUploaders::failures_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("drop");
    // How many requests the fault applies to: 1 for a single one, -1 for all of them.
    QTest::addColumn<int>("times");
    // The session's retry setting counts attempts in all, not repeats after the first: 2 allows a
    // second attempt, 1 allows none.
    QTest::addColumn<int>("retries");
    QTest::addColumn<QString>("message");
    // The two families leave the repeat to different sides. The block-write uploader repeats the
    // file itself and ends without the flag; the legacy uploader ends its attempt and sets the
    // flag, leaving the repeat to its caller.
    QTest::addColumn<bool>("retryFlag");
    QTest::addColumn<int>("attempts");
    // Whether the end says the server answered: a dropped connection or a gateway's 503 is an outage.
    QTest::addColumn<bool>("reached");

    const QString wf5 = QStringLiteral("/api/v1/file/WriteFile5");
    const QString wf3 = QStringLiteral("/api/v1/file/WriteFile3");
    const QString uploadError = QStringLiteral("Upload error");
    const QString closeError = QStringLiteral("Error while finalizing write operations (WriteFile5End)");
    QTest::newRow("WriteFile5, a block answered 500 every time")
        << Protocol::writeFile5 << wf5 << 500 << QByteArray("{}") << false << -1 << 2 << uploadError << false << 2 << true;
    // Traced: the first attempt sends a Start and meets the single 500, the second sends another
    // Start and runs through. That gives two starts and one "complete".
    QTest::newRow("WriteFile5, a block answered 500 once: the retry completes")
        << Protocol::writeFile5 << wf5 << 500 << QByteArray("{}") << false << 1 << 2 << QStringLiteral("complete")
        << false << 2 << true;
    // Status 0 with drop set stands for a connection cut without an answer, so the end must say
    // that the server was not reached, unlike the 500 rows.
    QTest::newRow("WriteFile5, a block never answered")
        << Protocol::writeFile5 << wf5 << 0 << QByteArray() << true << -1 << 2 << uploadError << false << 2 << false;
    QTest::newRow("WriteFile5, one retry allowed in all: no second attempt")
        << Protocol::writeFile5 << wf5 << 500 << QByteArray("{}") << false << 1 << 1 << uploadError << false << 1 << true;
    // The status is 200, so success has to be read from the body: "false" means that the server
    // did not finish the file. The close counts as part of the attempt, and its failure repeats
    // the whole file.
    QTest::newRow("WriteFile5, the close answered false")
        << Protocol::writeFile5 << wf5 + "End" << 200 << QByteArray("false") << false << -1 << 2 << closeError
        << false << 2 << true;
    const QString startError = QStringLiteral("Error while starting write operations (WriteFile5Start)");
    // An error page, even one that looks like an id, is no upload id: no block goes out.
    QTest::newRow("WriteFile5Start answered 500 with an id-like page")
        << Protocol::writeFile5 << wf5 + "Start" << 500 << QByteArray("\"not-an-id\"") << false << -1 << 2
        << startError << false << 2 << true;
    // The message names WriteFile5Start here too, because both block-write methods share this
    // text. Code that looks at the message cannot tell the two apart.
    QTest::newRow("WriteFile6Start answered 500")
        << Protocol::writeFile6 << QStringLiteral("/api/v1/file/WriteFile6Start") << 500 << QByteArray("{}") << false
        << -1 << 1 << startError << false << 1 << true;
    // A successful status with an empty body gives no upload id, and without an id the blocks
    // could not be tied to an upload. It therefore fails like a refused start.
    QTest::newRow("WriteFile5Start answered with no id")
        << Protocol::writeFile5 << wf5 + "Start" << 200 << QByteArray() << false << -1 << 1 << startError << false << 1 << true;
    // Two attempts are allowed and the fault would strike just once, yet a single SetLength is
    // expected: the legacy uploader does not repeat the file after a refused block.
    QTest::newRow("WriteFile3, a block answered 500")
        << Protocol::legacy << wf3 << 500 << QByteArray("{}") << false << 1 << 2 << uploadError << true << 1 << true;
    // Every time: the network layer sends a request again once when its connection drops.
    QTest::newRow("WriteFile3, a block never answered")
        << Protocol::legacy << wf3 << 0 << QByteArray() << true << -1 << 2 << uploadError << true << 1 << false;
    QTest::newRow("WriteFile3, a block answered 503 every time")
        << Protocol::legacy << wf3 << 503 << QByteArray() << false << -1 << 2 << uploadError << true << 1 << false;
    // The two requests counted here are one attempt: the network layer sends SetLength a second
    // time after the dropped connection, and the uploader adds none of its own.
    QTest::newRow("WriteFile3, the length's connection dropped")
        << Protocol::legacy << QStringLiteral("/api/v1/file/SetLength") << 0 << QByteArray() << true << -1 << 2
        << QStringLiteral("Error while setting the file length (SetLength)") << true << 2 << false;
    QTest::newRow("WriteFile5, a block answered 503 every time")
        << Protocol::writeFile5 << wf5 << 503 << QByteArray() << false << -1 << 2 << uploadError << false << 2 << false;
}

// A block the server refuses or never answers fails the attempt; the uploader repeats the whole
// file while the session allows and then reports one error, never "complete".
void TestUploaders::failures()
{
    QFETCH(Protocol, protocol);
    QFETCH(QString, endpoint);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, drop);
    QFETCH(int, times);
    QFETCH(int, retries);
    QFETCH(QString, message);
    QFETCH(bool, retryFlag);
    QFETCH(int, attempts);
    QFETCH(bool, reached);
    Session::setChecksumFailRetries(retries);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    // Four blocks: three of 1 MiB and one of 5 bytes.
    const QByteArray data = TransferHarness::randomBytes(3 * MiB + 5);
    const QString source = harness.local(QStringLiteral("file.bin"));
    QVERIFY(TransferHarness::writeFile(source, data));
    TestServer::Fault fault;
    fault.endpoint = endpoint;
    fault.status = status;
    fault.body = body;
    fault.dropConnection = drop;
    fault.times = times;
    harness.server().addFault(fault);

    UploaderState state = UploaderState::stopped;
    // Starts as the opposite of the expected value, so a callback that never writes it fails the
    // comparison below.
    bool serverReached = !reached;
    const auto reports = runUpload(makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/file.bin"), source),
                                   &state, nullptr, &serverReached);
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, message);
    QCOMPARE(serverReached, reached);
    const bool completed = message == QStringLiteral("complete");
    QCOMPARE(reports->finished[0].error, !completed);
    QCOMPARE(reports->finished[0].retry, retryFlag);
    // A failure ends as a failure, not as a cancel.
    QCOMPARE(state, completed ? UploaderState::finished : UploaderState::error);
    // Each attempt opens with one such request, so their number is the number of attempts, apart
    // from the resend noted at the SetLength row.
    QCOMPARE(harness.server().requests(startEndpoint(protocol)).size(), attempts);
    if (endpoint.endsWith(QStringLiteral("Start")))
        QCOMPARE(harness.server().requests(blockEndpoint(protocol)).size(), 0);
    if (completed)
        QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/file.bin"))), data);
    else if (protocol != Protocol::legacy)
        QVERIFY(!QFile::exists(harness.serverLocal(QStringLiteral("Share/file.bin"))));
}

void TestUploaders::cancelReportsOnce_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::newRow("WriteFile5") << Protocol::writeFile5;
    QTest::newRow("WriteFile3") << Protocol::legacy;
}

// cancel() reports "canceled" at once; the cancelled attempt's own report, which comes later,
// does not reach the caller a second time.
void TestUploaders::cancelReportsOnce()
{
    QFETCH(Protocol, protocol);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    auto reports = std::make_shared<Reports>();
    int hangId = 0;
    auto uploader = startUploadIntoHang(protocol, harness, *reports, &hangId);
    QVERIFY(uploader);
    // No event loop runs between this call and the checks below, so they prove that the report
    // comes from within cancel() and not from a later event.
    uploader->cancel();
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, QStringLiteral("canceled"));
    QVERIFY(reports->finished[0].error);
    QCOMPARE(uploader->state(), UploaderState::canceled);
    // A repeated cancel must be without effect: the end has been reported and the state is
    // settled.
    uploader->cancel();
    QCOMPARE(reports->finished.size(), 1);

    // The blocks in flight end now (the network layer sends them again and they are answered).
    harness.server().removeFault(hangId);
    harness.server().releaseHangs();
    std::weak_ptr<UploaderProtocol> weak = uploader;
    // Gives up the test's own reference, so that the weak pointer can expire when the cancelled
    // attempt lets go of the uploader.
    uploader.reset();
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 60000);
    // Leaves the event loop running a little longer, so that a late report from the cancelled
    // attempt would still arrive and be counted.
    QTest::qWait(100);
    QCOMPARE(reports->finished.size(), 1);
}

void TestUploaders::cancelEndsTheRequestInFlight_data()
{
    cancelReportsOnce_data();
}

// A cancel ends the block request the server has not answered: the uploader is released at once,
// not when the request times out.
void TestUploaders::cancelEndsTheRequestInFlight()
{
    QFETCH(Protocol, protocol);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    auto reports = std::make_shared<Reports>();
    // No id is taken, because the hang stays for the whole test: the release can then come from
    // the cancel alone and not from an answer by the server.
    auto uploader = startUploadIntoHang(protocol, harness, *reports);
    QVERIFY(uploader);
    // Makes sure that the client counts the request as active before the cancel. Otherwise the
    // later wait for zero could succeed without any request having been ended.
    QTRY_VERIFY_WITH_TIMEOUT(platform::HttpSession::shared().activeRequestCount() > 0, 30000);
    const std::weak_ptr<UploaderProtocol> weak = uploader;
    uploader->cancel();
    uploader.reset();
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(platform::HttpSession::shared().activeRequestCount(), 0, 10000);
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, QStringLiteral("canceled"));
    // Nothing went out again while the hang held.
    const int sent = harness.server().requests(blockEndpoint(protocol)).size();
    // The network layer repeats a request whose connection drops, and a cancelled request must not
    // be taken for one. A resend within this time would raise the count.
    QTest::qWait(300);
    QCOMPARE(harness.server().requests(blockEndpoint(protocol)).size(), sent);
}

void TestUploaders::keepsItselfAlive_data()
{
    cancelReportsOnce_data();
}

// The caller may drop the uploader right after start(): it finishes and reports all the same.
void TestUploaders::keepsItselfAlive()
{
    QFETCH(Protocol, protocol);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data = TransferHarness::randomBytes(2 * MiB + 3);
    const QString source = harness.local(QStringLiteral("file.bin"));
    QVERIFY(TransferHarness::writeFile(source, data));
    auto uploader = makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/file.bin"), source);
    auto reports = std::make_shared<Reports>();
    uploader->setFinished(reports->finishedCallback());
    std::weak_ptr<UploaderProtocol> weak = uploader;
    uploader->start();
    // From here on nothing in the test owns the uploader. If it did not hold itself while it runs,
    // it would be destroyed here and the wait below would time out.
    uploader.reset();
    QTRY_COMPARE_WITH_TIMEOUT(reports->finished.size(), 1, 60000);
    QCOMPARE(reports->finished[0].message, QStringLiteral("complete"));
    // The release is awaited separately from the report, since the uploader may live a little
    // longer than its end. It still has to let go of itself, or it would leak.
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 60000);
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/file.bin"))), data);
}

void TestUploaders::endsWithoutWriting_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("message");
    for (const Protocol protocol : {Protocol::writeFile5, Protocol::legacy}) {
        const char* name = protocol == Protocol::legacy ? "WriteFile3" : "WriteFile5";
        QTest::addRow("%s, local file missing", name)
            << protocol << "missing" << QStringLiteral("can't read file - No such file or directory");
        // The empty message means that the text is not compared for this row; the error flag, the
        // state and the absence of write requests are still checked.
        QTest::addRow("%s, server folder cannot be created", name) << protocol << "folder" << QString();
        QTest::addRow("%s, at the size limit", name) << protocol << "limit" << QStringLiteral("size exceed");
    }
}

// Every end is reported, also when nothing can be written.
void TestUploaders::endsWithoutWriting()
{
    QFETCH(Protocol, protocol);
    QFETCH(QString, problem);
    QFETCH(QString, message);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QString source = harness.local(QStringLiteral("file.bin"));
    if (problem != QStringLiteral("missing"))
        QVERIFY(TransferHarness::writeFile(source, TransferHarness::randomBytes(1000)));
    // The file has 1000 bytes and the limit is 1000, so a file exactly at the limit is refused
    // already, not just one above it.
    if (problem == QStringLiteral("limit"))
        Session::setMapDriveSizeLimit(1000.0);
    auto uploader = makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/New/file.bin"), source);
    // Folder creation is switched on for this row alone. The other two must end before the missing
    // server folder "New" plays any part.
    if (problem == QStringLiteral("folder")) {
        TestServer::Fault drop;
        drop.endpoint = QStringLiteral("/api/v1/folder/CreateDirectory");
        drop.dropConnection = true;
        harness.server().addFault(drop);
        uploader->setCreateFolder(true);
    }
    UploaderState state = UploaderState::stopped;
    // Moves the test's only reference into runUpload; a copy kept here would hold the uploader
    // alive and make its wait fail.
    const auto reports = runUpload(std::move(uploader), &state);
    QCOMPARE(reports->finished.size(), 1);
    QVERIFY(reports->finished[0].error);
    QCOMPARE(state, UploaderState::error);
    if (!message.isEmpty())
        QCOMPARE(reports->finished[0].message, message);
    // Neither a Start or SetLength nor a block may go out, so each of these problems is found
    // before the server's file is touched.
    QCOMPARE(harness.server().requests(startEndpoint(protocol)).size(), 0);
    QCOMPARE(harness.server().requests(blockEndpoint(protocol)).size(), 0);
}

void TestUploaders::createsParentFolder_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<QString>("serverPath");
    QTest::addColumn<QString>("expected");
    QTest::newRow("WriteFile5, name without extension")
        << Protocol::writeFile5 << "/Share/Notes/README" << "Share/Notes/README";
    QTest::newRow("WriteFile3, backslash path") << Protocol::legacy << "Share\\Docs\\a.txt" << "Share/Docs/a.txt";
    // Folder and file share a name. A parent found by removing "data.csv" wherever it occurs would
    // lose the folder as well; just the last path component may be cut off.
    QTest::newRow("WriteFile3, name that also names the folder")
        << Protocol::legacy << "/Share/data.csv/data.csv" << "Share/data.csv/data.csv";
}

// The server folder of the target is its parent path, whatever the file's name looks like.
void TestUploaders::createsParentFolder()
{
    QFETCH(Protocol, protocol);
    QFETCH(QString, serverPath);
    QFETCH(QString, expected);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data("contents");
    const QString source = harness.local(QStringLiteral("source"));
    QVERIFY(TransferHarness::writeFile(source, data));
    auto uploader = makeUploader(protocol, harness.serverApi(), serverPath, source);
    uploader->setCreateFolder(true);
    const auto reports = runUpload(std::move(uploader));
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, QStringLiteral("complete"));
    QCOMPARE(TransferHarness::readFile(harness.serverLocal(expected)), data);
}

// Uploaders go once they have reported and their last request (the date stamp) is done: a
// bulk upload does not hold one uploader per file it has sent.
void TestUploaders::manyUploadsAreReleased()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    constexpr int uploads = 500;
    std::vector<std::weak_ptr<UploaderProtocol>> uploaders;
    // The counters are shared with the callbacks, so an uploader that ends after this function has
    // returned on a failed check still has valid memory to write to.
    auto ended = std::make_shared<int>(0);
    auto failed = std::make_shared<QStringList>();
    for (int i = 0; i < uploads; ++i) {
        const QString source = harness.local(QStringLiteral("many/%1.txt").arg(i));
        QVERIFY(TransferHarness::writeFile(source, QByteArray::number(i)));
        // Every third through the legacy protocol, the rest through WriteFile5 and WriteFile6.
        const Protocol protocol = i % 3 == 0 ? Protocol::legacy : (i % 3 == 1 ? Protocol::writeFile5 : Protocol::writeFile6);
        auto uploader = makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/many/%1.txt").arg(i), source);
        uploader->setCreateFolder(true);
        uploader->setFinished([ended, failed](bool error, bool, const QString& message) {
            ++*ended;
            if (error)
                failed->append(message);
        });
        uploader->start();
        // Just a weak reference is kept. The strong one ends with each pass of the loop, so
        // whatever is still alive later is held by the transfer code.
        uploaders.push_back(uploader);
    }
    QTRY_COMPARE_WITH_TIMEOUT(*ended, uploads, 120000);
    QCOMPARE(*failed, QStringList());
    const auto alive = [&] {
        return std::count_if(uploaders.begin(), uploaders.end(), [](const auto& weak) { return !weak.expired(); });
    };
    // Reports and releases are awaited apart, because an uploader may still be letting go of its
    // last work when its end is counted.
    QTRY_COMPARE_WITH_TIMEOUT(alive(), 0, 20000);
    QCOMPARE(QDir(harness.serverLocal(QStringLiteral("Share/many"))).entryList(QDir::Files).size(), uploads);
}

// Blocks go to the attempt's queue as they are needed, never all at once.
void TestUploaders::blocksFedAsNeeded()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    // At 1 MiB per block this makes 25 blocks, far more than the four allowed at once, so queueing
    // them all would stand out clearly.
    const QByteArray data = TransferHarness::randomBytes(24 * MiB + 1);
    const QString source = harness.local(QStringLiteral("big.bin"));
    QVERIFY(TransferHarness::writeFile(source, data));
    TestServer::Fault slow;
    slow.endpoint = QStringLiteral("/api/v1/file/WriteFile3");
    // The legacy blocks go one after another, so 25 answers delayed by 40 ms stretch the upload to
    // about a second, which leaves many samples for the 5 ms loop below.
    slow.delayMs = 40;
    harness.server().addFault(slow);

    // operation() belongs to Uploader, not to the common base. The unchecked cast holds because
    // makeUploader creates an Uploader for the legacy protocol.
    auto uploader = std::static_pointer_cast<Uploader>(
        makeUploader(Protocol::legacy, harness.serverApi(), QStringLiteral("/Share/big.bin"), source));
    auto reports = std::make_shared<Reports>();
    uploader->setFinished(reports->finishedCallback());
    uploader->start();
    int most = 0;
    while (reports->finished.isEmpty()) {
        // There may be no attempt at the moment of a sample, so the pointer is tested first.
        // Holding it in a local keeps the attempt alive while its queue is read.
        if (const auto attempt = uploader->operation())
            most = std::max(most, attempt->queue->operationCount());
        QTest::qWait(5);
    }
    // awaitEnd works on a pointer of the base type and waits for the uploader's release, so the
    // typed reference has to be dropped once this one exists.
    std::shared_ptr<UploaderProtocol> held = uploader;
    uploader.reset();
    QVERIFY(awaitEnd(held, *reports, 60000));
    QCOMPARE(reports->finished[0].message, QStringLiteral("complete"));
    // Shows that the sampling caught a filled queue at least once; a maximum of 0 would pass the
    // upper bound without proving anything.
    QVERIFY(most >= 1);
    QVERIFY2(most <= 4, qPrintable(QStringLiteral("%1 blocks queued at once").arg(most)));
    QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/big.bin"))), data);
}

void TestUploaders::transferSizesOutOfRange_data()
{
    // "stored" is the setting in MiB, "bytes" the size the transfers must then use. Both ends of
    // the range are valid themselves: 256 is taken, 257 falls back to the default of 2 MiB.
    QTest::addColumn<qint64>("stored");
    QTest::addColumn<qint64>("bytes");
    QTest::newRow("1 MiB, the smallest") << qint64(1) << MiB;
    QTest::newRow("256 MiB, the largest") << qint64(256) << 256 * MiB;
    QTest::newRow("0: the default") << qint64(0) << 2 * MiB;
    QTest::newRow("negative: the default") << qint64(-4) << 2 * MiB;
    QTest::newRow("257 MiB: the default") << qint64(257) << 2 * MiB;
    // 1048576 MiB is a terabyte, and as a byte count it no longer fits in 32 bits.
    QTest::newRow("a terabyte: the default") << qint64(1048576) << 2 * MiB;
}

// Block and range sizes are held in memory while they move; a stored size outside 1 to 256 MiB
// is a mistake and the default applies.
void TestUploaders::transferSizesOutOfRange()
{
    QFETCH(qint64, stored);
    QFETCH(qint64, bytes);
    useTransferSettings(1, int(stored), 1, int(stored));
    QCOMPARE(qint64(transfers::uploadBlockSize()), bytes);
    QCOMPARE(qint64(transfers::downloadRangeSize()), bytes);
}

// A checksum the session asks for but that cannot be taken fails the upload, logged, instead of
// going out empty (the server would then take the file unchecked).
void TestUploaders::checksumThatCannotBeTaken()
{
    Session::setValidateChecksumBeforeSave(true);
    // Allows a single attempt, so that the failure is reported at once and not repeated.
    Session::setChecksumFailRetries(1);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    // Opens for reading, as the first check does, but gives no bytes to hash.
    const QString source = harness.local(QStringLiteral("a-folder"));
    QVERIFY(QDir().mkpath(source));
    const auto log = std::make_shared<platform::MemoryLogDestination>();
    // The logger is shared by the whole process, so the destination is taken out again after the
    // run; otherwise it would go on collecting lines from later tests.
    platform::Logger::instance().addDestination(log);
    const auto reports = runUpload(makeUploader(Protocol::writeFile5, harness.serverApi(), QStringLiteral("/Share/a.bin"), source));
    platform::Logger::instance().removeDestination(log);
    // The setting belongs to the session and outlives this test. It is put back before the checks
    // on the reports, because a failing check returns at once and would skip it.
    Session::setValidateChecksumBeforeSave(false);
    QCOMPARE(reports->finished.size(), 1);
    QVERIFY(reports->finished[0].error);
    QCOMPARE(reports->finished[0].message, QStringLiteral("can't read file - checksum"));
    // The checksum is taken before the upload is opened, so its failure must leave no Start at the
    // server.
    QVERIFY(harness.server().requests(QStringLiteral("/api/v1/file/WriteFile5Start")).isEmpty());
    QVERIFY(!log->lines().filter(QStringLiteral("for its checksum")).isEmpty());
}

void TestUploaders::blockFailingBeforeItsRequest_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("retryFlag");
    QTest::addColumn<int>("attempts");
    // WriteFile5 repeats the file, now three bytes long; the legacy uploader ends with the retry flag.
    QTest::newRow("WriteFile5") << Protocol::writeFile5 << QStringLiteral("complete") << false << 2;
    QTest::newRow("WriteFile3") << Protocol::legacy << QStringLiteral("Upload error") << true << 1;
}

// The local file shrinks once the upload has planned its blocks: each block fails before its
// request goes out. The failure is reported before the attempt's blocks are cancelled, so the
// upload ends as an upload error (and is repeated where the protocol repeats), never "canceled".
void TestUploaders::blockFailingBeforeItsRequest()
{
    QFETCH(Protocol, protocol);
    QFETCH(QString, message);
    QFETCH(bool, retryFlag);
    QFETCH(int, attempts);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QString source = harness.local(QStringLiteral("shrinks.bin"));
    // Planned as 13 blocks of at most 1 MiB. After the file shrinks to three bytes, none of the
    // planned blocks can be read in full.
    QVERIFY(TransferHarness::writeFile(source, TransferHarness::randomBytes(12 * MiB + 1)));
    TestServer::Fault slowStart;
    // Holding the opening request creates the window: the blocks are planned from the long file
    // but cannot go out until it is answered. The fault applies once, so a second attempt is not
    // slowed.
    slowStart.endpoint = startEndpoint(protocol);
    slowStart.delayMs = 400;
    slowStart.times = 1;
    harness.server().addFault(slowStart);

    auto uploader = makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/shrinks.bin"), source);
    auto reports = std::make_shared<Reports>();
    uploader->setFinished(reports->finishedCallback());
    uploader->start();
    QTRY_VERIFY_WITH_TIMEOUT(!harness.server().requests().isEmpty(), 30000);
    QTest::qWait(100); // the start request is held back; the file shrinks meanwhile
    QVERIFY(TransferHarness::writeFile(source, "abc"));
    QVERIFY(awaitEnd(uploader, *reports, 60000));
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, message);
    QCOMPARE(reports->finished[0].retry, retryFlag);
    QCOMPARE(harness.server().requests(startEndpoint(protocol)).size(), attempts);
    // The first attempt sends no block at all. WriteFile5 then makes a second one whose three
    // bytes fit in one block, so 2 - 1 = 1; the legacy uploader stops after its first, so 1 - 1 =
    // 0.
    QCOMPARE(harness.server().requests(blockEndpoint(protocol)).size(), attempts - 1);
    if (message == QStringLiteral("complete"))
        QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/shrinks.bin"))), QByteArray("abc"));
}

void TestUploaders::fileChangedWhileUploading_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("attempts");
    const QString changed = QStringLiteral("the file changed while it was uploading");
    for (const Protocol protocol : {Protocol::writeFile5, Protocol::legacy}) {
        const char* name = protocol == Protocol::legacy ? "WriteFile3" : "WriteFile5";
        QTest::addRow("%s, rewritten once: sent again, read afresh", name)
            << protocol << "rewritten once" << QStringLiteral("complete") << 2;
        QTest::addRow("%s, replaced by a rename once", name)
            << protocol << "replaced once" << QStringLiteral("complete") << 2;
        QTest::addRow("%s, rewritten all the time: an error, never complete", name)
            << protocol << "rewritten always" << changed << 2;
    }
}

// A file written while its blocks go up is never reported complete with pieces of two versions:
// the attempt fails before its close (WriteFile5End) or before its last block (WriteFile3), and
// the upload is repeated from the file as it is then; one that keeps changing ends in an error.
void TestUploaders::fileChangedWhileUploading()
{
    QFETCH(Protocol, protocol);
    QFETCH(QString, change);
    QFETCH(QString, message);
    QFETCH(int, attempts);
    useTransferSettings(4, 1, 4, 1);
    // Two attempts suit all rows: after one change the second attempt completes, and under
    // constant changes the second one fails as well and the upload ends.
    Session::setChecksumFailRetries(2);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    // Seven blocks, the last one starting at 6 MiB with three bytes. The check on the legacy
    // blocks at the end relies on that offset.
    constexpr qint64 size = 6 * MiB + 3;
    const QString source = harness.local(QStringLiteral("growing.bin"));
    QVERIFY(TransferHarness::writeFile(source, TransferHarness::randomBytes(size)));
    const QByteArray old("the server's copy");
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/growing.bin")), old));
    TestServer::Fault slow; // the first block of the first attempt, or every block
    slow.endpoint = blockEndpoint(protocol);
    // One answer held for 600 ms leaves time to change the file while the first attempt runs. For
    // constant changes every block takes at least 150 ms, longer than the 100 ms timer, so each
    // attempt meets a rewrite.
    slow.delayMs = change == QStringLiteral("rewritten always") ? 150 : 600;
    slow.times = change == QStringLiteral("rewritten always") ? -1 : 1;
    harness.server().addFault(slow);

    QByteArray latest;
    const auto rewrite = [&] {
        latest = TransferHarness::randomBytes(size);
        if (change == QStringLiteral("replaced once")) {
            const QString beside = source + QStringLiteral(".new");
            QVERIFY(TransferHarness::writeFile(beside, latest));
            // Puts a different file under the same name, so a handle opened earlier would go on
            // reading the old one. The C function is used because QFile::rename refuses to replace
            // an existing file.
            QVERIFY(::rename(QFile::encodeName(beside).constData(), QFile::encodeName(source).constData()) == 0);
        } else {
            // In place, as an editor that saves over its file does: the size never changes.
            QFile file(source);
            // ReadWrite does not truncate, unlike WriteOnly, so no reader finds the file short.
            // The change must therefore be noticed by something other than its size.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write(latest), qint64(latest.size()));
        }
    };
    QTimer always;
    QObject::connect(&always, &QTimer::timeout, rewrite);

    UploaderState state = UploaderState::stopped;
    auto uploader = makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/growing.bin"), source);
    auto reports = std::make_shared<Reports>();
    uploader->setFinished([reports, &state, weak = std::weak_ptr<UploaderProtocol>(uploader)](
                              bool error, bool retry, const QString& text) {
        reports->finished.append({error, retry, text});
        if (const auto self = weak.lock())
            state = self->state();
    });
    uploader->start();
    // The rewrite has to come after the first block has gone out; an earlier one would simply be
    // uploaded as the file's contents and nothing would need repeating.
    QTRY_VERIFY_WITH_TIMEOUT(!harness.server().requests(blockEndpoint(protocol)).isEmpty(), 30000);
    rewrite();
    if (change == QStringLiteral("rewritten always"))
        always.start(100);
    QVERIFY(awaitEnd(uploader, *reports, 120000));
    always.stop();

    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, message);
    QCOMPARE(harness.server().requests(startEndpoint(protocol)).size(), attempts);
    const QByteArray onServer = TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/growing.bin")));
    if (message == QStringLiteral("complete")) {
        QVERIFY(!reports->finished[0].error);
        QCOMPARE(state, UploaderState::finished);
        // The comparison is with the contents of the rewrite, so a mixture of old and new blocks,
        // or a complete upload of the old version, fails here.
        QVERIFY(onServer == latest);
        return;
    }
    QVERIFY(reports->finished[0].error);
    QCOMPARE(state, UploaderState::error);
    if (protocol == Protocol::legacy) {
        // The last block of an attempt that found the file changed never goes.
        for (const auto& block : harness.server().requests(blockEndpoint(protocol)))
            QVERIFY(block.query.value(QStringLiteral("startIndex")).toLongLong() < 6 * MiB);
    } else {
        // Never closed: the server's copy stays.
        QCOMPARE(harness.server().requests(blockEndpoint(protocol) + "End").size(), 0);
        QCOMPARE(onServer, old);
    }
}

void TestUploaders::endWithBlocksInFlight_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::newRow("WriteFile5: one block held, another refused") << Protocol::writeFile5;
    // Its blocks go one at a time: the first is refused while the others wait their turn.
    QTest::newRow("WriteFile3: the first block refused") << Protocol::legacy;
}

// An attempt that fails with blocks under way ends them: once its end is reported no block
// request reaches the server, not even once the held one is let go.
void TestUploaders::endWithBlocksInFlight()
{
    QFETCH(Protocol, protocol);
    useTransferSettings(4, 1, 4, 1);
    // A second attempt would send blocks of its own, and the count taken at the end could not show
    // whether the first attempt had stopped.
    Session::setChecksumFailRetries(1);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QString source = harness.local(QStringLiteral("file.bin"));
    QVERIFY(TransferHarness::writeFile(source, TransferHarness::randomBytes(12 * MiB + 5)));
    const QByteArray old = TransferHarness::randomBytes(5000);
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/file.bin")), old));
    // One block is held so that it is still open when another is refused. The legacy blocks take
    // turns, so a held first one would keep the refused one from being sent.
    if (protocol != Protocol::legacy) {
        TestServer::Fault hang;
        hang.endpoint = blockEndpoint(protocol);
        hang.hang = true;
        hang.times = 1;
        harness.server().addFault(hang);
    }
    TestServer::Fault refused;
    refused.endpoint = blockEndpoint(protocol);
    refused.status = 500;
    refused.body = "{}";
    // The delay gives further blocks time to get under way before the refusal arrives, which is
    // the situation under test.
    refused.delayMs = 200;
    refused.times = 1;
    harness.server().addFault(refused);

    const auto reports = runUpload(makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/file.bin"), source));
    // Taken as soon as the end is known. Letting the held request go and waiting a second must not
    // raise it.
    const int sent = harness.server().requests(blockEndpoint(protocol)).size();
    harness.server().releaseHangs();
    QTest::qWait(1000);
    QCOMPARE(reports->finished.size(), 1);
    QVERIFY(reports->finished[0].error);
    QCOMPARE(reports->finished[0].message, QStringLiteral("Upload error"));
    QCOMPARE(harness.server().requests(blockEndpoint(protocol)).size(), sent);
    if (protocol != Protocol::legacy) {
        // The held and the refused block have both reached the server, so fewer than two would
        // mean that the blocks did not run side by side.
        QVERIFY(sent >= 2);
        QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/file.bin"))), old);
    } else {
        // The block that takes the write lock as the refused one lets it go may be on its way before
        // the refusal is read; the blocks behind it never go.
        QVERIFY2(sent <= 2, qPrintable(QStringLiteral("%1 blocks sent").arg(sent)));
    }
}

// Builds a main with a QCoreApplication, which gives the event loop the network code needs without
// a display. The moc file is included here because the Q_OBJECT class is declared in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestUploaders)
#include "tst_Uploaders.moc"

void TestUploaders::lengthRefused_data()
{
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // What the server's file must hold after the failed run. A refused length leaves the old text
    // whole, since no block may follow it.
    QTest::addColumn<QByteArray>("leftBehind");
    const QByteArray old("original text");
    QTest::newRow("\"D\" over \"original\", SetLength answered 500") << QByteArray("D") << 500 << QByteArray("{}") << old;
    QTest::newRow("\"D\" over \"original\", SetLength answered false") << QByteArray("D") << 200 << QByteArray("false") << old;
    QTest::newRow("emptied, SetLength answered 500") << QByteArray() << 500 << QByteArray("{}") << old;
    // The server says yes and leaves the length: the blocks' answers tell.
    QTest::newRow("\"D\" over \"original\", SetLength answered true, length kept")
        << QByteArray("D") << 200 << QByteArray("true") << QByteArray("Driginal text");
    QTest::newRow("emptied, SetLength answered true, length kept") << QByteArray() << 200 << QByteArray("true") << old;
}

// A legacy upload whose SetLength the server refuses, or says yes to and does not apply, is a
// retryable failure, never "complete" with the old file's tail behind the new bytes; the next run
// writes the file whole.
void TestUploaders::lengthRefused()
{
    QFETCH(QByteArray, saved);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, leftBehind);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray old("original text");
    const QString target = harness.serverLocal(QStringLiteral("Share/doc.txt"));
    QVERIFY(TransferHarness::writeFile(target, old));
    const QString source = harness.local(QStringLiteral("doc.txt"));
    QVERIFY(TransferHarness::writeFile(source, saved));
    TestServer::Fault refused;
    refused.endpoint = QStringLiteral("/api/v1/file/SetLength");
    refused.status = status;
    refused.body = body;
    // Applies to the first run alone, so the second run below gets a real SetLength and can
    // shorten the file.
    refused.times = 1;
    harness.server().addFault(refused);

    UploaderState state = UploaderState::stopped;
    auto reports = runUpload(makeUploader(Protocol::legacy, harness.serverApi(), QStringLiteral("/Share/doc.txt"), source),
                             &state);
    QCOMPARE(reports->finished.size(), 1);
    QVERIFY(reports->finished[0].error);
    QVERIFY(reports->finished[0].retry);
    // A length that was refused and one that was accepted but not applied end with the same
    // message, so a caller handles both alike.
    QCOMPARE(reports->finished[0].message, UploadFileOperation::setLengthRefusedMessage());
    QCOMPARE(state, UploaderState::error);
    QCOMPARE(TransferHarness::readFile(target), leftBehind);

    // Repeats the upload with a new uploader, as a caller that honours the retry flag would. Even
    // the partly overwritten file must now hold exactly the saved bytes.
    reports = runUpload(makeUploader(Protocol::legacy, harness.serverApi(), QStringLiteral("/Share/doc.txt"), source), &state);
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, QStringLiteral("complete"));
    QCOMPARE(TransferHarness::readFile(target), saved);
}

void TestUploaders::queryCharactersInNames_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::newRow("WriteFile5") << Protocol::writeFile5;
    QTest::newRow("WriteFile3") << Protocol::legacy;
}

// A name that holds the query's own characters goes up, is listed and comes back under that name:
// each request carries it escaped. ("?" is one a Windows share cannot hold: the server keeps names as a
// Linux folder does here.)
void TestUploaders::queryCharactersInNames()
{
    QFETCH(Protocol, protocol);
    TransferHarness harness(true, true);
    QVERIFY(harness.isReady());
    // Unescaped, these characters would change the request: "?" opens the query, "#" cuts it off,
    // "&" and "=" split it, "%" begins an escape, and "+" can be read as a space.
    const QString name = QStringLiteral("why? #1 & 50%+=x.txt");
    // Four blocks, so the name has to be escaped in the requests that carry the later blocks as
    // well as in the first.
    const QByteArray data = TransferHarness::randomBytes(3 * MiB + 1);
    const QString source = harness.local(QStringLiteral("source.txt"));
    QVERIFY(TransferHarness::writeFile(source, data));

    const auto reports = runUpload(makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/") + name, source));
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, QStringLiteral("complete"));
    QVERIFY(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/") + name)) == data);

    const auto listing = harness.serverApi()->bkhRemoteFS()->contentsOfDirectory(QStringLiteral("/Share/"));
    QVERIFY(listing);
    // A name decoded wrongly on one of the requests would show up as a second file, or as one
    // under a different name.
    QCOMPARE(listing->size(), 1);
    QCOMPARE(listing->first()->name, name);

    const QString target = harness.local(QStringLiteral("back/") + name);
    auto downloader = Downloader::create(harness.serverApi(), QStringLiteral("Share\\") + name, target,
                                         DownloadOption::overwrite, false, false);
    downloader->setCreateFolder(true);
    auto downloads = std::make_shared<Reports>();
    downloader->setFinished(downloads->finishedCallback());
    downloader->start();
    QVERIFY(awaitEnd(downloader, *downloads));
    QCOMPARE(downloads->finished.size(), 1);
    QCOMPARE(downloads->finished[0].message, QStringLiteral("Completed"));
    QVERIFY(TransferHarness::readFile(target) == data);
}

void TestUploaders::endComesAfterTheDateStamp_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<bool>("closeRefused");
    QTest::newRow("WriteFile5") << Protocol::writeFile5 << false;
    QTest::newRow("WriteFile6") << Protocol::writeFile6 << false;
    QTest::newRow("WriteFile3") << Protocol::legacy << false;
    QTest::newRow("WriteFile5, the close refused") << Protocol::writeFile5 << true;
}

// "complete" comes once the server file carries the local file's date, so that a version read
// after the end is the final one; a refused close leaves the server's file and its date alone.
void TestUploaders::endComesAfterTheDateStamp()
{
    QFETCH(Protocol, protocol);
    QFETCH(bool, closeRefused);
    Session::setChecksumFailRetries(1);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    // Whole seconds in UTC, so the dates survive a transfer that keeps no fractions and do not
    // depend on the machine's time zone. Both lie far from the present, so a date left by the
    // write itself matches neither.
    const QDateTime localDate(QDate(2022, 2, 3), QTime(4, 5, 6), Qt::UTC);
    const QDateTime serverDate(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);
    const QString source = harness.local(QStringLiteral("dated.txt"));
    QVERIFY(TransferHarness::writeFile(source, "new contents"));
    const QString target = harness.serverLocal(QStringLiteral("Share/dated.txt"));
    QVERIFY(TransferHarness::writeFile(target, "old"));
    // The dates are set after both files have been written, since writing sets the modification
    // time to now. setFileTime needs an open file, and ReadWrite opens it without emptying it.
    for (const auto& [path, date] : {std::pair{source, localDate}, std::pair{target, serverDate}}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(date, QFileDevice::FileModificationTime));
    }
    TestServer::Fault slowStamp; // an end reported before the stamp would see the date before it
    slowStamp.endpoint = QStringLiteral("/api/v1/file/SetFileDateTimeStamp");
    slowStamp.delayMs = 700;
    harness.server().addFault(slowStamp);
    if (closeRefused) {
        TestServer::Fault refused;
        refused.endpoint = blockEndpoint(protocol) + QStringLiteral("End");
        refused.status = 200;
        refused.body = "false";
        harness.server().addFault(refused);
    }

    auto uploader = makeUploader(protocol, harness.serverApi(), QStringLiteral("/Share/dated.txt"), source);
    auto reports = std::make_shared<Reports>();
    QDateTime atEnd;
    // Reads the server file's date as the end is reported, not after the wait, when a late stamp
    // would already have arrived. It refers to local variables, so the upload has to end within
    // this function.
    reports->atEnd = [&] { atEnd = QFileInfo(target).lastModified().toUTC(); };
    uploader->setFinished(reports->finishedCallback());
    uploader->start();
    QVERIFY(awaitEnd(uploader, *reports));
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].error, closeRefused);
    QCOMPARE(atEnd, closeRefused ? serverDate : localDate);
    // Checked a second time after the uploader is gone, so a stamp sent late, after a refused
    // close for instance, would be noticed too.
    QCOMPARE(QFileInfo(target).lastModified().toUTC(), closeRefused ? serverDate : localDate);
}
