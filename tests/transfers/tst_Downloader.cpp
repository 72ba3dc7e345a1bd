// The downloader against the test server over real HTTP.

#include "TransferHarness.h"

#include "common/BKHShare.h"
#include "common/ServerAPI.h"
#include "common/Session.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/network/HttpSession.h"
#include "transfers/Downloader.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

constexpr qint64 MiB = 1048576;
const QString readFile2 = QStringLiteral("/api/v1/file/ReadFile2");

struct Download {
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    bool ended = false;
};

/// Runs a downloader to its end; the downloader is gone afterwards.
Download runDownload(TransferHarness& harness, const QString& serverPath, const QString& localPath,
                     DownloadOption option = DownloadOption::overwrite, bool folder = false, bool createFolder = true,
                     std::function<void()> atEnd = {})
{
    Download result;
    result.reports->atEnd = std::move(atEnd);
    auto downloader = Downloader::create(harness.serverApi(), serverPath, localPath, option, folder, false);
    downloader->setCreateFolder(createFolder);
    downloader->setFinished(result.reports->finishedCallback());
    downloader->setProgress(result.reports->progressCallback());
    downloader->start();
    result.ended = awaitEnd(downloader, *result.reports);
    return result;
}

/// Every file below `root`, "/"-separated relative path to contents.
QMap<QString, QByteArray> treeContents(const QString& root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), TransferHarness::readFile(path));
    }
    return files;
}

} // namespace

Q_DECLARE_METATYPE(DownloadOption)

class TestDownloader : public QObject
{
    Q_OBJECT

private slots:
    void init() { useTransferSettings(1, 1, 4, 1); }

    void rangeBoundaries_data();
    void rangeBoundaries();
    void rangeFailures_data();
    void rangeFailures();
    void existingLocalFile_data();
    void existingLocalFile();
    void missingServerFile_data();
    void missingServerFile();
    void localFileCannotBeCreated();
    void folderTree();
    void folderNamesStayInside();
    void emptyFolder();
    void folderListingFails_data();
    void folderListingFails();
    void cloudShareOneRangeAtATime_data();
    void cloudShareOneRangeAtATime();
    void lockedByOtherBecomesReadOnly_data();
    void lockedByOtherBecomesReadOnly();
    void keepsItselfAlive();
    void oldFileStaysUntilNewIsWhole_data();
    void oldFileStaysUntilNewIsWhole();
    void keepBothNamesDoNotCollide();
    void folderSkipsPlaceholders();
    void folderDepthIsLimited();
    void rangesFedAsNeeded();
    void lengthThatCannotBeReal();
    void cancelWhilePlanning();
    void endWithRangesInFlight();
    void rangesToldAsWritten_data();
    void rangesToldAsWritten();
    void inPlaceEndsLeaveTheFile_data();
    void inPlaceEndsLeaveTheFile();
};

void TestDownloader::rangeBoundaries_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("ranges");
    QTest::newRow("empty file: created, no range") << qint64(0) << 0;
    QTest::newRow("one byte") << qint64(1) << 1;
    QTest::newRow("exactly three ranges: no fourth") << 3 * MiB << 3;
    QTest::newRow("three ranges and a byte") << 3 * MiB + 1 << 4;
}

// "Completed" comes once, after every range is on disk, whatever the order the ranges end in.
void TestDownloader::rangeBoundaries()
{
    QFETCH(qint64, size);
    QFETCH(int, ranges);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data = TransferHarness::randomBytes(size);
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/README")), data));
    // The first range is held back, so the range at the end of the file lands first.
    TestServer::Fault holdBack;
    holdBack.endpoint = readFile2;
    holdBack.delayMs = 500;
    holdBack.times = 1;
    harness.server().addFault(holdBack);

    const QString target = harness.local(QStringLiteral("new/folder/README"));
    QByteArray atEnd;
    const Download download = runDownload(harness, QStringLiteral("Share\\README"), target, DownloadOption::overwrite,
                                          false, true, [&] { atEnd = TransferHarness::readFile(target); });
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QCOMPARE(download.reports->finished[0].message, QStringLiteral("Completed"));
    QVERIFY(!download.reports->finished[0].error);
    QVERIFY(QFileInfo(target).isFile());
    QVERIFY(atEnd == data);
    const auto reads = harness.server().requests(readFile2);
    QCOMPARE(reads.size(), ranges);
    for (const auto& read : reads)
        QVERIFY(read.query.value(QStringLiteral("startIndex")).toLongLong() < size);
    double last = 0;
    for (double fraction : download.reports->progress) {
        QVERIFY(fraction > last && fraction < 1.0);
        last = fraction;
    }
}

void TestDownloader::rangeFailures_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("drop");
    QTest::newRow("a range answered 500") << 500 << QByteArray("{}") << false;
    // Every time: the network layer sends a GET again once when its connection drops.
    QTest::newRow("a range never answered") << 0 << QByteArray() << true;
    QTest::newRow("a short range") << 200 << QByteArray("abc") << false;
    QTest::newRow("a range longer than asked") << 200 << QByteArray(MiB + 1, 'x') << false;
}

// One failed range fails the file: an error report, never "Completed".
void TestDownloader::rangeFailures()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, drop);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/file.bin")),
                                       TransferHarness::randomBytes(5 * MiB + 7)));
    TestServer::Fault fault;
    fault.endpoint = readFile2;
    fault.status = status;
    fault.body = body;
    fault.contentType = "application/octet-stream";
    fault.dropConnection = drop;
    fault.times = drop ? -1 : 1;
    harness.server().addFault(fault);

    const Download download = runDownload(harness, QStringLiteral("Share\\file.bin"), harness.local(QStringLiteral("file.bin")));
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QVERIFY(download.reports->finished[0].error);
    QVERIFY(download.reports->finished[0].retry);
    QCOMPARE(download.reports->finished[0].message, QStringLiteral("Upload error"));
}

void TestDownloader::existingLocalFile_data()
{
    QTest::addColumn<DownloadOption>("option");
    QTest::addColumn<QString>("message");
    QTest::newRow("overwrite") << DownloadOption::overwrite << QStringLiteral("Completed");
    QTest::newRow("skip") << DownloadOption::skip << QStringLiteral("skipped");
    QTest::newRow("keep") << DownloadOption::keep << QStringLiteral("Completed");
}

void TestDownloader::existingLocalFile()
{
    QFETCH(DownloadOption, option);
    QFETCH(QString, message);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data = TransferHarness::randomBytes(2 * MiB + 10);
    const QByteArray old("the local copy");
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/report.docx")), data));
    const QString target = harness.local(QStringLiteral("out/report.docx"));
    QVERIFY(TransferHarness::writeFile(target, old));

    const Download download = runDownload(harness, QStringLiteral("Share\\report.docx"), target, option);
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QCOMPARE(download.reports->finished[0].message, message);
    QCOMPARE(download.reports->finished[0].error, option == DownloadOption::skip);

    const QStringList names = QDir(harness.local(QStringLiteral("out"))).entryList(QDir::Files);
    if (option == DownloadOption::keep) {
        QCOMPARE(names.size(), 2);
        QCOMPARE(TransferHarness::readFile(target), old);
        const QString kept = names[0] == QStringLiteral("report.docx") ? names[1] : names[0];
        QVERIFY2(QRegularExpression(QStringLiteral("^report \\d{8} \\d{6}\\.docx$")).match(kept).hasMatch(),
                 qPrintable(kept));
        QVERIFY(TransferHarness::readFile(harness.local(QStringLiteral("out/")) + kept) == data);
    } else {
        QCOMPARE(names, QStringList{QStringLiteral("report.docx")});
        QVERIFY(TransferHarness::readFile(target) == (option == DownloadOption::skip ? old : data));
    }
    if (option == DownloadOption::skip)
        QCOMPARE(harness.server().requests(readFile2).size(), 0);
}

void TestDownloader::missingServerFile_data()
{
    QTest::addColumn<bool>("missingFileAsRecord");
    QTest::newRow("missing as error") << false;
    QTest::newRow("missing as record") << true;
}

// A file the server does not have ends the download with an error and leaves nothing behind.
void TestDownloader::missingServerFile()
{
    QFETCH(bool, missingFileAsRecord);
    TransferHarness harness(missingFileAsRecord);
    QVERIFY(harness.isReady());
    const QString target = harness.local(QStringLiteral("gone.txt"));
    const Download download = runDownload(harness, QStringLiteral("Share\\gone.txt"), target);
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QVERIFY(download.reports->finished[0].error);
    QVERIFY(!QFileInfo::exists(target));
}

void TestDownloader::localFileCannotBeCreated()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/a.txt")), "abc"));
    QVERIFY(TransferHarness::writeFile(harness.local(QStringLiteral("plain")), "not a folder"));
    const Download download =
        runDownload(harness, QStringLiteral("Share\\a.txt"), harness.local(QStringLiteral("plain/a.txt")));
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QVERIFY(download.reports->finished[0].error);
    QCOMPARE(download.reports->finished[0].message, QStringLiteral("can't create file - Not a directory"));
}

// Depth first in the server's listing order (folders first, then by name), empty files included.
void TestDownloader::folderTree()
{
    useTransferSettings(1, 1, 1, 1);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QMap<QString, QByteArray> tree{
        {QStringLiteral("b/inner/deep.txt"), TransferHarness::randomBytes(MiB + 5)},
        {QStringLiteral("b/inner/empty-deep.txt"), QByteArray()},
        {QStringLiteral("b/middle.bin"), TransferHarness::randomBytes(3)},
        {QStringLiteral("c/only.txt"), QByteArray("c")},
        {QStringLiteral("a.txt"), TransferHarness::randomBytes(2 * MiB)},
        {QStringLiteral("empty.txt"), QByteArray()},
    };
    for (auto it = tree.cbegin(); it != tree.cend(); ++it)
        QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/Tree/") + it.key()), it.value()));
    QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/Tree/b/nothing"))));

    const QString target = harness.local(QStringLiteral("Tree"));
    const auto operations = Downloader::processRemoteFolder(QStringLiteral("/Share/Tree"), target, true,
                                                            DownloadOption::overwrite, harness.serverApi());
    QStringList order;
    for (const auto& operation : operations)
        order.append(QDir(target).relativeFilePath(operation->localFilePath.value_or(QString())));
    QCOMPARE(order, (QStringList{"b/inner/deep.txt", "b/inner/empty-deep.txt", "b/middle.bin", "c/only.txt", "a.txt",
                                 "empty.txt"}));

    const Download download =
        runDownload(harness, QStringLiteral("/Share/Tree"), target, DownloadOption::overwrite, true, true);
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QCOMPARE(download.reports->finished[0].message, QStringLiteral("Completed"));
    QVERIFY(!download.reports->finished[0].error);
    QCOMPARE(treeContents(target), tree);
    QVERIFY(QFileInfo(target + QStringLiteral("/b/nothing")).isDir());
}

// A listed name that is not a plain file name is refused; nothing lands outside the target.
void TestDownloader::folderNamesStayInside()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/Odd/good.txt")), "good"));
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/escape.txt")), "bad"));
    // The listing as a hostile server could send it.
    const auto file = [](const QString& name, int length) {
        return QJsonObject{{"Name", name}, {"Exists", true}, {"IsFile", true}, {"IsFolder", false}, {"Length", length}};
    };
    const auto folder = [](const QString& name) {
        return QJsonObject{{"Name", name}, {"Exists", true}, {"IsFile", false}, {"IsFolder", true}};
    };
    const QJsonArray listing{file("good.txt", 4), file("../escape.txt", 3), file("..\\escape.txt", 3),
                             file(QString(), 3), folder(".."), folder(".")};
    TestServer::Fault hostile;
    hostile.path = QStringLiteral("/Share/Odd");
    hostile.status = 200;
    hostile.body = QJsonDocument(listing).toJson(QJsonDocument::Compact);
    hostile.times = 1;
    harness.server().addFault(hostile);
    const QString target = harness.local(QStringLiteral("inbox/Odd"));

    const Download download =
        runDownload(harness, QStringLiteral("/Share/Odd"), target, DownloadOption::overwrite, true, true);
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QVERIFY(download.reports->finished[0].error);
    QVERIFY2(download.reports->finished[0].message.startsWith(QStringLiteral("invalid file name: ")),
             qPrintable(download.reports->finished[0].message));
    QCOMPARE(treeContents(harness.local(QString())),
             (QMap<QString, QByteArray>{{QStringLiteral("inbox/Odd/good.txt"), QByteArray("good")}}));
    QCOMPARE(harness.server().requests(readFile2).size(), 1);
}

void TestDownloader::emptyFolder()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/Empty"))));
    const QString target = harness.local(QStringLiteral("Empty"));
    const Download download =
        runDownload(harness, QStringLiteral("/Share/Empty"), target, DownloadOption::overwrite, true, true);
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QCOMPARE(download.reports->finished[0].message, QStringLiteral("Completed"));
    QVERIFY(QFileInfo(target).isDir());
}

void TestDownloader::folderListingFails_data()
{
    QTest::addColumn<QString>("failingFolder");
    QTest::addColumn<bool>("drop");
    QTest::addColumn<QStringList>("downloaded");
    QTest::newRow("the folder's listing answered 500") << "/Share/Tree" << false << QStringList();
    // Every time: the network layer sends a GET again once when its connection drops.
    QTest::newRow("the folder's listing never answered") << "/Share/Tree" << true << QStringList();
    QTest::newRow("a sub-folder's listing answered 500")
        << "/Share/Tree/b" << false << QStringList{QStringLiteral("a.txt"), QStringLiteral("c/only.txt")};
}

// A folder whose listing fails is not an empty folder: the download ends with an error, never
// "Completed", and the folders that could be listed still arrive.
void TestDownloader::folderListingFails()
{
    QFETCH(QString, failingFolder);
    QFETCH(bool, drop);
    QFETCH(QStringList, downloaded);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    for (const QString& name : {QStringLiteral("a.txt"), QStringLiteral("b/inner.txt"), QStringLiteral("c/only.txt")})
        QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/Tree/") + name), name.toUtf8()));
    TestServer::Fault fault;
    fault.endpoint = QStringLiteral("/api/v1/folder/GetChildren*");
    fault.path = failingFolder;
    fault.status = drop ? 0 : 500;
    fault.body = "{\"ExceptionMessage\":\"The folder could not be read.\"}";
    fault.dropConnection = drop;
    harness.server().addFault(fault);

    const QString target = harness.local(QStringLiteral("Tree"));
    const Download download =
        runDownload(harness, QStringLiteral("/Share/Tree"), target, DownloadOption::overwrite, true, true);
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QVERIFY(download.reports->finished[0].error);
    QVERIFY(download.reports->finished[0].retry);
    QCOMPARE(download.reports->finished[0].message, QStringLiteral("can't list folder - ") + failingFolder);
    QStringList names = treeContents(target).keys();
    QCOMPARE(names, downloaded);
}

void TestDownloader::cloudShareOneRangeAtATime_data()
{
    QTest::addColumn<QString>("serverPath");
    QTest::addColumn<bool>("folder");
    QTest::newRow("a file, path below the share") << "Cloud\\big.bin" << false;
    QTest::newRow("a file, slash path") << "/Cloud/big.bin" << false;
    // The files of a folder get "/"-joined paths below the folder's.
    QTest::newRow("a folder, slash path") << "/Cloud/Tree" << true;
    QTest::newRow("a folder, backslash path") << "\\Cloud\\Tree" << true;
}

// On a cloud share the ranges of a file go one at a time: each range of a file arrives only
// after the one before it has been answered (and every answer is held back).
void TestDownloader::cloudShareOneRangeAtATime()
{
    QFETCH(QString, serverPath);
    QFETCH(bool, folder);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    BKHShare cloud;
    cloud.sharePath = QStringLiteral("Cloud");
    cloud.isStorageAPI = true;
    QVERIFY(platform::SettingsStore::appGroup().set(SharedKey::bkhShares, BKHShare::encodeList({cloud})));
    const QMap<QString, QByteArray> files = folder
        ? QMap<QString, QByteArray>{{QStringLiteral("a.bin"), TransferHarness::randomBytes(3 * MiB)},
                                    {QStringLiteral("sub/b.bin"), TransferHarness::randomBytes(2 * MiB + 1)},
                                    {QStringLiteral("sub/c.bin"), TransferHarness::randomBytes(3 * MiB - 1)}}
        : QMap<QString, QByteArray>{{QStringLiteral("big.bin"), TransferHarness::randomBytes(5 * MiB)}};
    const QString serverFolder = folder ? QStringLiteral("Cloud/Tree/") : QStringLiteral("Cloud/");
    int ranges = 0;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY(TransferHarness::writeFile(harness.serverLocal(serverFolder + it.key()), it.value()));
        ranges += int((it.value().size() + MiB - 1) / MiB);
    }
    constexpr int delayMs = 200;
    TestServer::Fault slow;
    slow.endpoint = readFile2;
    slow.delayMs = delayMs;
    harness.server().addFault(slow);

    const QString target = harness.local(folder ? QStringLiteral("Tree") : QStringLiteral("big.bin"));
    const Download download = runDownload(harness, serverPath, target, DownloadOption::overwrite, folder);
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QCOMPARE(download.reports->finished[0].message, QStringLiteral("Completed"));
    if (folder)
        QCOMPARE(treeContents(target), files);
    else
        QVERIFY(TransferHarness::readFile(target) == files.first());

    QMap<QString, QList<TestServer::RecordedRequest>> readsByFile;
    for (const auto& read : harness.server().requests(readFile2))
        readsByFile[read.query.value(QStringLiteral("path"))].append(read);
    QCOMPARE(readsByFile.size(), files.size());
    int reads = 0;
    for (auto it = readsByFile.cbegin(); it != readsByFile.cend(); ++it) {
        const auto& fileReads = it.value();
        reads += fileReads.size();
        for (int i = 1; i < fileReads.size(); ++i)
            QVERIFY2(fileReads[i - 1].time.msecsTo(fileReads[i].time) >= delayMs - 20,
                     qPrintable(QStringLiteral("%1: range %2 arrived %3 ms after the one before")
                                    .arg(it.key())
                                    .arg(i)
                                    .arg(fileReads[i - 1].time.msecsTo(fileReads[i].time))));
    }
    QCOMPARE(reads, ranges);
}

void TestDownloader::lockedByOtherBecomesReadOnly_data()
{
    QTest::addColumn<QString>("holder");
    QTest::addColumn<bool>("writable");
    QTest::newRow("locked by another session") << QStringLiteral("other-token") << false;
    QTest::newRow("locked by this session") << QStringLiteral("test-token") << true;
    QTest::newRow("not locked") << QString() << true;
}

// The copy of a file that another session holds locked cannot be written (the append-only flag
// needs root here, so the write bits go).
void TestDownloader::lockedByOtherBecomesReadOnly()
{
    QFETCH(QString, holder);
    QFETCH(bool, writable);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/book.xlsx")), "cells"));
    if (!holder.isEmpty())
        harness.server().lockAs(QStringLiteral("\\Share\\book.xlsx"), holder);
    const QString target = harness.local(QStringLiteral("book.xlsx"));
    const Download download = runDownload(harness, QStringLiteral("Share\\book.xlsx"), target);
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QCOMPARE(download.reports->finished[0].message, QStringLiteral("Completed"));
    QCOMPARE(TransferHarness::readFile(target), QByteArray("cells"));
    struct stat attributes {};
    QCOMPARE(::stat(QFile::encodeName(target).constData(), &attributes), 0);
    QCOMPARE((attributes.st_mode & 0222) != 0, writable);
}

// The caller may drop the downloader right after start(): it finishes and reports all the same.
void TestDownloader::keepsItselfAlive()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data = TransferHarness::randomBytes(3 * MiB + 1);
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/a.bin")), data));
    const QString target = harness.local(QStringLiteral("a.bin"));
    auto downloader = Downloader::create(harness.serverApi(), QStringLiteral("Share\\a.bin"), target,
                                         DownloadOption::overwrite, false, false);
    auto reports = std::make_shared<Reports>();
    downloader->setFinished(reports->finishedCallback());
    std::weak_ptr<Downloader> weak = downloader;
    downloader->start();
    downloader.reset();
    QTRY_COMPARE_WITH_TIMEOUT(reports->finished.size(), 1, 60000);
    QCOMPARE(reports->finished[0].message, QStringLiteral("Completed"));
    QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 60000);
    QCOMPARE(reports->finished.size(), 1);
    QVERIFY(TransferHarness::readFile(target) == data);
}

/// Every entry of a folder, hidden ones included.
QStringList allEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

void TestDownloader::oldFileStaysUntilNewIsWhole_data()
{
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("flush");
    for (const bool existing : {true, false}) {
        const char* what = existing ? "over an existing file" : "to a new name";
        QTest::addRow("second range answered 500, %s", what) << QStringLiteral("fail") << existing << true;
        QTest::addRow("cancelled midway, %s", what) << QStringLiteral("cancel") << existing << true;
        QTest::addRow("succeeds, %s", what) << QStringLiteral("succeed") << existing << true;
    }
    // Not flushed to disk (a cache's copy): still a part file, renamed only when whole.
    QTest::addRow("not flushed, second range answered 500") << QStringLiteral("fail") << true << false;
    QTest::addRow("not flushed, cancelled midway") << QStringLiteral("cancel") << true << false;
    QTest::addRow("not flushed, succeeds") << QStringLiteral("succeed") << true << false;
}

// A download writes a part file beside its target and renames it over the target only when
// whole: a failed or cancelled one leaves the old file byte for byte and no part file.
void TestDownloader::oldFileStaysUntilNewIsWhole()
{
    QFETCH(QString, outcome);
    QFETCH(bool, existing);
    QFETCH(bool, flush);
    useTransferSettings(1, 1, 1, 1);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data = TransferHarness::randomBytes(3 * MiB + 3);
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/report.docx")), data));
    const QString target = harness.local(QStringLiteral("out/report.docx"));
    const QByteArray old = TransferHarness::randomBytes(5000);
    QVERIFY(QDir().mkpath(harness.local(QStringLiteral("out"))));
    if (existing)
        QVERIFY(TransferHarness::writeFile(target, old));

    if (outcome == QStringLiteral("fail")) {
        TestServer::Fault first; // the first range passes untouched
        first.endpoint = readFile2;
        first.delayMs = 1;
        first.times = 1;
        harness.server().addFault(first);
        TestServer::Fault second;
        second.endpoint = readFile2;
        second.status = 500;
        second.body = "{}";
        second.times = 1;
        harness.server().addFault(second);
    } else if (outcome == QStringLiteral("cancel")) {
        TestServer::Fault first;
        first.endpoint = readFile2;
        first.delayMs = 1;
        first.times = 1;
        harness.server().addFault(first);
        TestServer::Fault hang;
        hang.endpoint = readFile2;
        hang.hang = true;
        harness.server().addFault(hang);
    }

    auto reports = std::make_shared<Reports>();
    auto downloader = Downloader::create(harness.serverApi(), QStringLiteral("Share\\report.docx"), target,
                                         DownloadOption::overwrite, false, false);
    downloader->setCreateFolder(true);
    downloader->setFlushToDisk(flush);
    downloader->setFinished(reports->finishedCallback());
    downloader->start();
    if (outcome == QStringLiteral("cancel")) {
        QTRY_COMPARE_WITH_TIMEOUT(harness.server().requests(readFile2).size(), 2, 30000);
        // The first range is on disk in the part file by now.
        QTRY_VERIFY_WITH_TIMEOUT(allEntries(harness.local(QStringLiteral("out"))).size() == (existing ? 2 : 1), 30000);
        downloader->cancel();
    }
    QVERIFY(awaitEnd(downloader, *reports, 60000));
    harness.server().releaseHangs();
    QCOMPARE(reports->finished.size(), 1);

    const QStringList entries = allEntries(harness.local(QStringLiteral("out")));
    if (outcome == QStringLiteral("succeed")) {
        QCOMPARE(reports->finished[0].message, QStringLiteral("Completed"));
        QCOMPARE(entries, QStringList{QStringLiteral("report.docx")});
        QVERIFY(TransferHarness::readFile(target) == data);
        return;
    }
    QVERIFY(reports->finished[0].error);
    QCOMPARE(reports->finished[0].message,
             outcome == QStringLiteral("cancel") ? QStringLiteral("canceled") : QStringLiteral("Upload error"));
    QCOMPARE(entries, existing ? QStringList{QStringLiteral("report.docx")} : QStringList());
    if (existing)
        QVERIFY(TransferHarness::readFile(target) == old);
}

// Two keep-both downloads of one name in the same second claim two names.
void TestDownloader::keepBothNamesDoNotCollide()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data = TransferHarness::randomBytes(MiB + 1);
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/a.txt")), data));
    const QString target = harness.local(QStringLiteral("out/a.txt"));
    QVERIFY(TransferHarness::writeFile(target, "mine"));

    QList<std::shared_ptr<Reports>> reports;
    QList<std::shared_ptr<Downloader>> downloaders;
    for (int i = 0; i < 3; ++i) {
        reports.append(std::make_shared<Reports>());
        downloaders.append(Downloader::create(harness.serverApi(), QStringLiteral("Share\\a.txt"), target,
                                              DownloadOption::keep, false, false));
        downloaders.last()->setFinished(reports.last()->finishedCallback());
    }
    for (const auto& downloader : downloaders)
        downloader->start();
    for (int i = 0; i < 3; ++i) {
        QVERIFY(awaitEnd(downloaders[i], *reports[i], 60000));
        QCOMPARE(reports[i]->finished[0].message, QStringLiteral("Completed"));
    }
    const QStringList entries = allEntries(harness.local(QStringLiteral("out")));
    QCOMPARE(entries.size(), 4);
    for (const QString& name : entries) {
        const QByteArray contents = TransferHarness::readFile(harness.local(QStringLiteral("out/")) + name);
        QVERIFY2(name == QStringLiteral("a.txt") ? contents == "mine" : contents == data, qPrintable(name));
    }
}

// The listing shows blocked and oversized files by placeholder names that no server file has;
// a folder download leaves them out and completes.
void TestDownloader::folderSkipsPlaceholders()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/Tree/setup.exe")), "MZ"));
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/Tree/large.bin")), QByteArray(2000, 'x')));
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/Tree/notes.txt")), "notes"));
    Session::setBlockedFileTypes(QStringList{QStringLiteral(".exe")});
    Session::setMapDriveSizeLimit(1000.0);
    const QString target = harness.local(QStringLiteral("Tree"));
    const Download download =
        runDownload(harness, QStringLiteral("/Share/Tree"), target, DownloadOption::overwrite, true, true);
    Session::setBlockedFileTypes(std::nullopt);
    Session::setMapDriveSizeLimit(std::nullopt);
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QCOMPARE(download.reports->finished[0].message, QStringLiteral("Completed"));
    QCOMPARE(treeContents(target), (QMap<QString, QByteArray>{{QStringLiteral("notes.txt"), QByteArray("notes")}}));
}

// A server tree deeper than the limit is not walked to its end; the download says so.
void TestDownloader::folderDepthIsLimited()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QString deep = QStringLiteral("Share/Deep");
    for (int i = 0; i <= Downloader::largestFolderDepth; ++i)
        deep += QStringLiteral("/d");
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(deep + QStringLiteral("/bottom.txt")), "bottom"));
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/Deep/top.txt")), "top"));
    const QString target = harness.local(QStringLiteral("Deep"));
    const Download download =
        runDownload(harness, QStringLiteral("/Share/Deep"), target, DownloadOption::overwrite, true, true);
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QVERIFY(download.reports->finished[0].error);
    QVERIFY2(download.reports->finished[0].message.startsWith(QStringLiteral("folder too deep - ")),
             qPrintable(download.reports->finished[0].message));
    QCOMPARE(TransferHarness::readFile(target + QStringLiteral("/top.txt")), QByteArray("top"));
}

// Ranges go to the file's queue as they are needed, never all at once.
void TestDownloader::rangesFedAsNeeded()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data = TransferHarness::randomBytes(24 * MiB + 1);
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/big.bin")), data));
    TestServer::Fault slow;
    slow.endpoint = readFile2;
    slow.delayMs = 40;
    harness.server().addFault(slow);

    auto reports = std::make_shared<Reports>();
    auto downloader = Downloader::create(harness.serverApi(), QStringLiteral("Share\\big.bin"),
                                         harness.local(QStringLiteral("big.bin")), DownloadOption::overwrite, false, false);
    downloader->setFinished(reports->finishedCallback());
    downloader->start();
    int most = 0;
    while (reports->finished.isEmpty()) {
        if (const auto operation = downloader->operation())
            most = std::max(most, operation->queue->operationCount());
        QTest::qWait(5);
    }
    QVERIFY(awaitEnd(downloader, *reports, 60000));
    QCOMPARE(reports->finished[0].message, QStringLiteral("Completed"));
    QVERIFY(most >= 1);
    QVERIFY2(most <= 4, qPrintable(QStringLiteral("%1 ranges queued at once").arg(most)));
    QVERIFY(TransferHarness::readFile(harness.local(QStringLiteral("big.bin"))) == data);
}

// A record whose length no file can have fails the file before any range is asked for.
void TestDownloader::lengthThatCannotBeReal()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/a.bin")), "abc"));
    QUrl info = harness.server().baseUrl();
    info.setPath(QStringLiteral("/api/v1/file/GetFileInfo"));
    info.setQuery(QStringLiteral("path=%5CShare%5Ca.bin&sessionId=test-token"));
    QByteArray record = platform::HttpSession::shared().send(platform::HttpRequest("GET", info)).body;
    QVERIFY(record.contains("\"Length\":3"));
    record.replace("\"Length\":3", "\"Length\":1125899906842624"); // 2^50
    TestServer::Fault huge;
    huge.endpoint = QStringLiteral("/api/v1/file/GetFileInfo");
    huge.status = 200;
    huge.body = record;
    harness.server().addFault(huge);

    const Download download = runDownload(harness, QStringLiteral("Share\\a.bin"), harness.local(QStringLiteral("a.bin")));
    QVERIFY(download.ended);
    QCOMPARE(download.reports->finished.size(), 1);
    QCOMPARE(download.reports->finished[0].message, QStringLiteral("size exceed"));
    QCOMPARE(harness.server().requests(readFile2).size(), 0);
    QVERIFY(allEntries(harness.local(QString())).isEmpty());
}

// A cancel while the folder is still being listed ends the download "canceled" once, with
// nothing written, and the downloader goes.
void TestDownloader::cancelWhilePlanning()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/Tree/a.txt")), "a"));
    TestServer::Fault hang;
    hang.endpoint = QStringLiteral("/api/v1/folder/GetChildren*");
    hang.hang = true;
    const int hangId = harness.server().addFault(hang);

    auto reports = std::make_shared<Reports>();
    auto downloader = Downloader::create(harness.serverApi(), QStringLiteral("/Share/Tree"),
                                         harness.local(QStringLiteral("Tree")), DownloadOption::overwrite, true, false);
    downloader->setCreateFolder(true);
    downloader->setFinished(reports->finishedCallback());
    downloader->start(); // returns at once: the listing waits on a worker
    QTRY_VERIFY_WITH_TIMEOUT(harness.server().faultHits(hangId) >= 1, 30000);
    downloader->cancel();
    harness.server().clearFaults();
    harness.server().releaseHangs();
    QVERIFY(awaitEnd(downloader, *reports, 60000));
    QTest::qWait(200);
    QCOMPARE(reports->finished.size(), 1);
    QVERIFY(reports->finished[0].error);
    QCOMPARE(reports->finished[0].message, QStringLiteral("canceled"));
    QCOMPARE(harness.server().requests(readFile2).size(), 0);
    QVERIFY(!QFileInfo::exists(harness.local(QStringLiteral("Tree/a.txt"))));
}

// One range held by the server while another is refused: the refusal ends the file, the held
// range's request is ended with it, and nothing is asked for or written afterwards, not even
// once the held answer comes. The existing file stays byte for byte, with no part file beside it.
void TestDownloader::endWithRangesInFlight()
{
    useTransferSettings(1, 1, 4, 1);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/big.bin")),
                                       TransferHarness::randomBytes(12 * MiB + 5)));
    const QString target = harness.local(QStringLiteral("out/big.bin"));
    const QByteArray old = TransferHarness::randomBytes(5000);
    QVERIFY(TransferHarness::writeFile(target, old));
    TestServer::Fault hang;
    hang.endpoint = readFile2;
    hang.hang = true;
    hang.times = 1;
    const int hangId = harness.server().addFault(hang);
    TestServer::Fault refused;
    refused.endpoint = readFile2;
    refused.status = 500;
    refused.body = "{}";
    refused.delayMs = 200; // the other ranges are under way by then
    refused.times = 1;
    harness.server().addFault(refused);

    auto reports = std::make_shared<Reports>();
    auto downloader = Downloader::create(harness.serverApi(), QStringLiteral("Share\\big.bin"), target,
                                         DownloadOption::overwrite, false, false);
    downloader->setFinished(reports->finishedCallback());
    downloader->start();
    QVERIFY(awaitEnd(downloader, *reports, 60000));
    QCOMPARE(harness.server().faultHits(hangId), 1);
    const int asked = harness.server().requests(readFile2).size();
    harness.server().releaseHangs();
    QTest::qWait(1000);

    QCOMPARE(reports->finished.size(), 1);
    QVERIFY(reports->finished[0].error);
    QCOMPARE(reports->finished[0].message, QStringLiteral("Upload error"));
    QCOMPARE(harness.server().requests(readFile2).size(), asked);
    QCOMPARE(allEntries(harness.local(QStringLiteral("out"))), QStringList{QStringLiteral("big.bin")});
    QVERIFY(TransferHarness::readFile(target) == old);
}

void TestDownloader::rangesToldAsWritten_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<int>("threads");
    QTest::newRow("part file, four at a time") << false << 4;
    QTest::newRow("in place, one at a time") << true << 1;
    QTest::newRow("in place, four at a time") << true << 4;
}

// The bytes are told in disjoint pieces as soon as they are written (a range's first bytes before
// its last arrive) and before the end, and the pieces cover the file exactly. In place, the target itself holds each range when it is told, no part file
// is made, and the known length spares the file's information and the lock state.
void TestDownloader::rangesToldAsWritten()
{
    QFETCH(bool, inPlace);
    QFETCH(int, threads);
    useTransferSettings(1, 1, threads, 1);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data = TransferHarness::randomBytes(5 * MiB + 7);
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/big.bin")), data));
    const QString target = harness.local(QStringLiteral("out/big.bin"));
    if (inPlace)
        QVERIFY(TransferHarness::writeFile(target, QByteArray(6 * MiB, 'x')));

    struct Told {
        quint64 offset;
        quint64 length;
        bool there;
        bool afterEnd;
    };
    std::mutex mutex;
    QList<Told> told;
    std::atomic<bool> ended{false};
    auto reports = std::make_shared<Reports>();
    reports->atEnd = [&] { ended = true; };
    auto downloader = Downloader::create(harness.serverApi(), QStringLiteral("Share\\big.bin"), target,
                                         DownloadOption::overwrite, false, false);
    downloader->setFinished(reports->finishedCallback());
    downloader->setRangeWritten([&](quint64 offset, quint64 length) {
        QFile file(target);
        const bool there = !inPlace
            || (file.open(QIODevice::ReadOnly) && file.seek(qint64(offset))
                && file.read(qint64(length)) == data.mid(qint64(offset), qint64(length)));
        std::lock_guard lock(mutex);
        told.append({offset, length, there, ended.load()});
    });
    if (inPlace) {
        downloader->setInPlace(true);
        downloader->setKnownLength(quint64(data.size()));
    } else {
        downloader->setCreateFolder(true);
    }
    downloader->start();
    QVERIFY(awaitEnd(downloader, *reports, 60000));
    QCOMPARE(reports->finished.size(), 1);
    QCOMPARE(reports->finished[0].message, QStringLiteral("Completed"));
    QVERIFY(TransferHarness::readFile(target) == data);

    std::lock_guard lock(mutex);
    std::sort(told.begin(), told.end(), [](const Told& a, const Told& b) { return a.offset < b.offset; });
    quint64 covered = 0;
    for (const Told& range : told) {
        QCOMPARE(range.offset, covered);
        QVERIFY(range.there);
        QVERIFY(!range.afterEnd);
        covered += range.length;
    }
    QCOMPARE(covered, quint64(data.size()));
    // Six 1 MiB ranges: a reader of a range's first bytes does not wait for the whole range.
    QVERIFY2(told.size() > 6, qPrintable(QString::number(told.size())));
    QCOMPARE(allEntries(harness.local(QStringLiteral("out"))), QStringList{QStringLiteral("big.bin")});
    QCOMPARE(harness.server().requests(QStringLiteral("/api/v1/file/GetFileInfo")).size(), inPlace ? 0 : 1);
    QCOMPARE(harness.server().requests(QStringLiteral("/api/v1/file/IsLocked2")).size(), inPlace ? 0 : 1);
}

void TestDownloader::inPlaceEndsLeaveTheFile_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("second range refused") << true;
    QTest::newRow("the file is not there") << false;
}

// A download in place that fails leaves the file to its owner, written as far as it got, and
// never makes one that is not there.
void TestDownloader::inPlaceEndsLeaveTheFile()
{
    QFETCH(bool, exists);
    // One range at a time: the range let through is the first.
    useTransferSettings(1, 1, 1, 1);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    const QByteArray data = TransferHarness::randomBytes(3 * MiB + 1);
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/big.bin")), data));
    const QString target = harness.local(QStringLiteral("out/big.bin"));
    QVERIFY(QDir().mkpath(harness.local(QStringLiteral("out"))));
    if (exists)
        QVERIFY(TransferHarness::writeFile(target, "old"));
    TestServer::Fault pass;
    pass.endpoint = readFile2;
    pass.times = 1;
    harness.server().addFault(pass);
    TestServer::Fault refused;
    refused.endpoint = readFile2;
    refused.status = 500;
    refused.body = "{}";
    harness.server().addFault(refused);

    auto reports = std::make_shared<Reports>();
    auto downloader = Downloader::create(harness.serverApi(), QStringLiteral("Share\\big.bin"), target,
                                         DownloadOption::overwrite, false, false);
    downloader->setFinished(reports->finishedCallback());
    downloader->setInPlace(true);
    downloader->setKnownLength(quint64(data.size()));
    downloader->start();
    QVERIFY(awaitEnd(downloader, *reports, 60000));
    QCOMPARE(reports->finished.size(), 1);
    QVERIFY(reports->finished[0].error);
    if (!exists) {
        QVERIFY2(reports->finished[0].message.startsWith(QStringLiteral("can't create file - ")),
                 qPrintable(reports->finished[0].message));
        QVERIFY(allEntries(harness.local(QStringLiteral("out"))).isEmpty());
        QCOMPARE(harness.server().requests(readFile2).size(), 0);
        return;
    }
    QCOMPARE(reports->finished[0].message, QStringLiteral("Upload error"));
    QCOMPARE(allEntries(harness.local(QStringLiteral("out"))), QStringList{QStringLiteral("big.bin")});
    const QByteArray held = TransferHarness::readFile(target);
    QCOMPARE(held.size(), data.size());
    QVERIFY(held.left(MiB) == data.left(MiB));
}

QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_Downloader.moc"
