// In a program with windows, nothing a window starts waits on the network on the main thread:
// downloads and their planning, the uploader choice, folder-upload planning, the uploads
// themselves, the Office hand-off and the lock refresh all ask the server from workers.

#include "TransferHarness.h"

#include "common/BKHRemoteFS.h"
#include "common/ServerAPI.h"
#include "platform/core/Workspace.h"
#include "platform/core/network/HttpSession.h"
#include "transfers/Downloader.h"
#include "transfers/FolderUploader.h"
#include "transfers/UploaderChoice.h"
#include "tests/support/RecordingWorkspace.h"

#include <QDir>
#include <QGuiApplication>
#include <QTest>

// Runs one scenario against a harness server and checks a process-wide count of synchronous
// requests made on the main thread. The count is read once before any transfer and compared again
// after the downloads, after the uploads and after the Office and lock steps, so a failed
// comparison points at the phase that raised it. The phases build on each other: the tree written
// for the downloads also supplies the document that is opened and locked at the end. Each
// background step is waited for before the count is compared, so its requests have had their
// chance to register.
class TestWindowThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { useTransferSettings(2, 1, 2, 1); }

    void transfersAndHandOffsStayOffTheMainThread()
    {
        TransferHarness harness;
        QVERIFY(harness.isReady());
        // Taken after the harness is ready, so a synchronous request made during set-up belongs to
        // the baseline and not to the transfers.
        const int before = platform::HttpSession::mainThreadSyncRequestCount();
        QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/Tree/a.docx")), "doc"));
        QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/Tree/sub/b.bin")),
                                           TransferHarness::randomBytes(3 * 1048576)));

        // A file and a folder downloaded.
        for (const bool folder : {false, true}) {
            // Fresh reports for each pass, so finished[0] below is the result of this download and
            // not of the one before.
            auto reports = std::make_shared<Reports>();
            // The two passes also cover two path spellings: forward slashes with a leading one for
            // the folder, backslashes without a leading one for the file.
            auto downloader = Downloader::create(
                harness.serverApi(), folder ? QStringLiteral("/Share/Tree") : QStringLiteral("Share\\Tree\\a.docx"),
                harness.local(folder ? QStringLiteral("down/Tree") : QStringLiteral("down/a.docx")),
                DownloadOption::overwrite, folder, false);
            downloader->setCreateFolder(true);
            downloader->setFinished(reports->finishedCallback());
            downloader->start();
            QVERIFY(awaitEnd(downloader, *reports, 60000));
            QCOMPARE(reports->finished[0].message, QStringLiteral("Completed"));
        }
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), before);

        // A folder upload planned, and its uploads chosen and run.
        QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/Up"))));
        QVERIFY(TransferHarness::writeFile(harness.local(QStringLiteral("up/one.txt")), "one"));
        QVERIFY(TransferHarness::writeFile(harness.local(QStringLiteral("up/deep/two.txt")), "two"));
        // An optional tells "not answered yet" from "answered with an empty plan": an empty list
        // ends the wait and then fails the size check.
        std::optional<QList<std::shared_ptr<UploaderProtocol>>> planned;
        processFolderInBackground(harness.local(QStringLiteral("up")), harness.serverApi(), harness.local(QStringLiteral("up")),
                                  QStringLiteral("/Share/Up"), UploadOption::overwrite, true, QString(),
                                  [&](QList<std::shared_ptr<UploaderProtocol>> uploaders) { planned = uploaders; });
        QTRY_VERIFY_WITH_TIMEOUT(planned.has_value(), 30000);
        // one.txt and deep/two.txt give one uploader each; the folder deep adds none of its own.
        QCOMPARE(planned->size(), 2);
        std::shared_ptr<UploaderProtocol> chosen;
        // Reuses one.txt as the source under the new server name three.txt, so this upload does
        // not meet the planned one.txt.
        createUploaderInBackground(harness.serverApi(), QStringLiteral("/Share/Up/three.txt"),
                                   harness.local(QStringLiteral("up/one.txt")), UploadOption::overwrite,
                                   [&](std::shared_ptr<UploaderProtocol> uploader) { chosen = uploader; });
        QTRY_VERIFY_WITH_TIMEOUT(chosen != nullptr, 30000);
        planned->append(chosen);
        chosen.reset();
        for (auto& uploader : *planned) {
            auto reports = std::make_shared<Reports>();
            uploader->setFinished(reports->finishedCallback());
            uploader->start();
            QVERIFY(awaitEnd(uploader, *reports, 60000));
            // Uploads end with "complete" while the downloads above end with "Completed"; both are
            // compared exactly.
            QCOMPARE(reports->finished[0].message, QStringLiteral("complete"));
        }
        QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/Up/deep/two.txt"))), QByteArray("two"));
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), before);

        // The Office hand-offs and the lock refresh.
        auto workspace = std::make_shared<RecordingWorkspace>();
        platform::Workspace::setShared(workspace);
        // The fixture is keyed by the backslash form of the path, which the two calls below reach
        // from different spellings.
        harness.server().setFixture(QStringLiteral("\\Share\\Tree\\a.docx"), QStringLiteral("WopiEditUrl"),
                                    QStringLiteral("https://office.example.com/we/edit.aspx?WOPISrc=1"));
        const std::shared_ptr<BKHRemoteFS> remoteFS = harness.serverApi()->bkhRemoteFS();
        // %5C is an encoded backslash, so this argument decodes to \Share\Tree\a.docx.
        remoteFS->openWopiEditUrl({QStringLiteral("%5CShare%5CTree%5Ca.docx")});
        remoteFS->openFileInOfficeOnline({QStringLiteral("Share/Tree/a.docx")}, true);
        QTRY_COMPARE_WITH_TIMEOUT(workspace->urls().size(), 2, 30000);
        // Gives the timer event below a locked file to refresh.
        remoteFS->lockedFiles().setObject(true, QStringLiteral("/Share/Tree/a.docx"));
        // Either lock endpoint counts as a refresh, so the sum of both is taken before the event
        // and must grow after it.
        const int locks = harness.server().requests(QStringLiteral("/api/v1/file/LockFile4")).size()
            + harness.server().requests(QStringLiteral("/api/v1/file/LockFile")).size();
        remoteFS->lockTimerEvent();
        QTRY_VERIFY_WITH_TIMEOUT(harness.server().requests(QStringLiteral("/api/v1/file/LockFile4")).size()
                                         + harness.server().requests(QStringLiteral("/api/v1/file/LockFile")).size()
                                     > locks,
                                 30000);
        platform::Workspace::setShared(nullptr);
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), before);
    }
};

int main(int argc, char* argv[])
{
    // Lets the test run without a display, while a platform already chosen in the environment is
    // kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    TestWindowThread test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_WindowThread.moc"
