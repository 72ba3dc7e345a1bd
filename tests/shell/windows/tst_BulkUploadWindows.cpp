/*
 * Drives the bulk upload windows against the test server of a TransferHarness: choosing folders,
 * walking a tree into uploaders, running them and reading the log. On the full path, startUpload
 * walks the tree, uploadAction receives the uploaders, setItems gives them to the progress window,
 * and its main button starts them; that button later reads Cancel All and then Close. Several
 * tests skip the selection window and call processFolder themselves. Faults on the server delay,
 * fail or hang requests, so that a test can act in the middle of a transfer; tests that hang
 * requests finish with releaseUploads.
 */
#include "WindowsTestSupport.h"
#include "TransferHarness.h"

#include "shell/windows/UploaderController.h"
#include "shell/windows/UploaderLogController.h"
#include "shell/windows/UploaderSelectionController.h"

#include "common/Preferences.h"
#include "common/Session.h"
#include "common/Version.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/network/HttpSession.h"
#include "transfers/FolderUploader.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

namespace {

constexpr qint64 MiB = 1024 * 1024;
// Block writes of every protocol.
const QString blockWrites = QStringLiteral("/api/v1/file/WriteFile*");

using Uploaders = QList<std::shared_ptr<UploaderProtocol>>;

// The remembered folders live in settings shared by the tests here, so without this a test that
// expects none would see those of an earlier upload.
void forgetFolders()
{
    platform::SettingsStore::appGroup().remove(
        QStringList{QStringLiteral("uploaderLocalFolderKey"), QStringLiteral("uploaderServerFolderKey")});
}

// A selection window over the harness's server, with a drive folder of its own.
struct Selection {
    UploaderSelectionController window;
    Uploaders handed;
    int handedCount = 0;

    // The action writes into this object through the captured pointer. Counting the calls as well
    // as keeping the list lets a test tell one hand-over from two, even if both bring the same
    // uploaders.
    Selection(TransferHarness& harness, const QString& mount)
    {
        window.mountPath = mount;
        window.serverApi = harness.serverApi();
        window.uploadAction = [this](const Uploaders& uploaders) {
            handed = uploaders;
            ++handedCount;
        };
    }

    // The spy's wait notices only signals that arrive while it waits, so this relies on walkEnded
    // coming through the event loop after startUpload has returned. Use it for requests that get
    // as far as a walk; those turned down earlier are tested with startUpload directly. False when
    // no walk ends within a minute.
    bool upload()
    {
        QSignalSpy ended(&window, &UploaderSelectionController::walkEnded);
        window.startUpload();
        return ended.wait(60000);
    }
};

// The slash in front makes only whole names match: "a.txt" finds "/tree/a.txt" but not
// "/tree/data.txt". With equal names in two folders the first row wins, and an uploader without a
// local path does not match. The result is -1 when nothing fits. Removing a row shifts those below
// it, so look rows up again afterwards.
int rowOf(const UploaderController& window, const QString& fileName)
{
    const Uploaders items = window.items();
    for (int row = 0; row < items.size(); ++row) {
        if (items[row]->localFilePath().value_or(QString()).endsWith(u'/' + fileName))
            return row;
    }
    return -1;
}

// Events are processed between the checks, which lets the uploaders' reports reach the window.
// Returns false if the window has not finished in time.
bool allReported(const UploaderController& window, int timeoutMs = 120000)
{
    return QTest::qWaitFor([&] { return window.isFinished(); }, timeoutMs);
}

// Lets hung requests go and waits until the window's uploaders are gone, so that none of them
// still has work on its way to the main thread when the test ends.
bool releaseUploads(UploaderController& window, TransferHarness& harness)
{
    // Weak pointers watch the uploaders without keeping them alive. A caller that holds shared
    // pointers of its own must drop them first, or the wait uses up its 30 seconds and returns
    // false.
    QList<std::weak_ptr<UploaderProtocol>> uploaders;
    for (const auto& uploader : window.items())
        uploaders.append(uploader);
    window.setItems({});
    // The faults go before the held requests are let loose; in the other order a request sent in
    // between could hang again.
    harness.server().clearFaults();
    harness.server().releaseHangs();
    return QTest::qWaitFor([&] {
        return std::all_of(uploaders.cbegin(), uploaders.cend(), [](const auto& weak) { return weak.expired(); });
    }, 30000);
}

} // namespace

class TestBulkUploadWindows : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void selectionRefusesIncompleteRequests_data();
    void selectionRefusesIncompleteRequests();
    void serverFolderFromTheDrive_data();
    void serverFolderFromTheDrive();
    void serverChooserStaysInTheDrive();
    void selectionShowsRememberedFolders();
    void uploadWalksTheFolderOffTheMainThread_data();
    void uploadWalksTheFolderOffTheMainThread();
    void uploadWithCancelledAndFailedRows();
    void cancelBeforeStartRemovesTheRow();
    void cancelAllStopsOnlyTheUploads();
    void emptyFilesComplete();
    void skippedFilesAreNoErrors();
    void closingWhileRunningAsks();
    void bytesText_data();
    void bytesText();
    void logBeforeStart();

private:
    // The drive lies two levels below the temporary folder, so m_mount.path() itself can serve as
    // an existing folder outside the drive.
    QString mount() const { return m_mount.path() + QStringLiteral("/CloudStorage/Brackenhold-BrackenholdFileProvider"); }
    QTemporaryDir m_mount;
};

// QTest calls this before each test function and before each row of a data-driven one, so a folder
// remembered by one row cannot reach the next.
void TestBulkUploadWindows::init()
{
    useTransferSettings(4, 1, 4, 1);
    // The test server's version: uploads take WriteFile5, whose blocks do not wait for each other.
    Session::setServerVersion(Version(7, 0, 0, 0));
    forgetFolders();
    QDir().mkpath(mount() + QStringLiteral("/Share/dest"));
}

// <mount> and <local> are marks that the test replaces with real paths. The first row leaves both
// fields empty and expects the server message, which fixes the order of the checks: server folder
// first, then local folder.
void TestBulkUploadWindows::selectionRefusesIncompleteRequests_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("alert");
    QTest::newRow("no server folder") << QString() << QString() << QStringLiteral("Error | Please choose server folder");
    QTest::newRow("no local folder") << QStringLiteral("/Share/dest") << QString()
                                     << QStringLiteral("Error | Please choose local folder");
    // The root of the drive names no folder inside it, so it is refused like an empty field
    // although the local folder is filled in.
    QTest::newRow("the drive itself") << QStringLiteral("<mount>/") << QStringLiteral("<local>")
                                      << QStringLiteral("Error | Please choose server folder");
    QTest::newRow("nothing to upload") << QStringLiteral("/Share/dest") << QStringLiteral("<local>")
                                       << QStringLiteral("Warning | Nothing to upload");
}

void TestBulkUploadWindows::selectionRefusesIncompleteRequests()
{
    QFETCH(QString, server);
    QFETCH(QString, local);
    QFETCH(QString, alert);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/dest"))));
    // Only names that stay behind.
    QVERIFY(TransferHarness::writeFile(harness.local(QStringLiteral("empty/.DS_Store")), "x"));
    Selection selection(harness, mount());
    selection.window.serverTextField()->setText(QString(server).replace(QStringLiteral("<mount>"), mount()));
    selection.window.localTextField()->setText(QString(local).replace(QStringLiteral("<local>"), harness.local(QStringLiteral("empty"))));
    // The errors are raised within startUpload and can be read at once. That there is nothing to
    // upload is known only after the walk, so the warning row has to wait for its end.
    if (alert.startsWith(QStringLiteral("Warning")))
        QVERIFY(selection.upload());
    else
        selection.window.startUpload();
    QCOMPARE(alertTexts(&selection.window), QStringList{alert});
    QCOMPARE(selection.handedCount, 0);
    // init removed both keys, so a value found here could only come from the refused request.
    // Folders are remembered only once an upload is accepted.
    QVERIFY(!Preferences::uploaderLocalFolder());
    QVERIFY(!Preferences::uploaderServerFolder());
    closeAlerts(&selection.window);
}

// Each row pairs what stands in the field with the path the server gets. The mount prefix and a
// trailing slash are dropped, a path that is already a server path passes unchanged, and the drive
// itself gives an empty string.
void TestBulkUploadWindows::serverFolderFromTheDrive_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("serverPath");
    QTest::newRow("folder of the drive") << QStringLiteral("<mount>/Share/Reports") << QStringLiteral("/Share/Reports");
    QTest::newRow("with a trailing slash") << QStringLiteral("<mount>/Share/Reports/") << QStringLiteral("/Share/Reports");
    QTest::newRow("server path") << QStringLiteral("/Share/Reports") << QStringLiteral("/Share/Reports");
    QTest::newRow("the drive") << QStringLiteral("<mount>") << QString();
    // This path starts with the same characters as the drive but is another folder. A plain prefix
    // comparison would cut it down to "-old/Share"; it has to come back whole.
    QTest::newRow("a neighbour of the drive") << QStringLiteral("<mount>-old/Share") << QStringLiteral("<mount>-old/Share");
}

// A path typed by hand loses the whole drive folder, not only its last name.
void TestBulkUploadWindows::serverFolderFromTheDrive()
{
    QFETCH(QString, typed);
    QFETCH(QString, serverPath);
    UploaderSelectionController window;
    window.mountPath = mount();
    QCOMPARE(window.serverPathFor(typed.replace(QStringLiteral("<mount>"), mount())),
             serverPath.replace(QStringLiteral("<mount>"), mount()));
}

void TestBulkUploadWindows::serverChooserStaysInTheDrive()
{
    UploaderSelectionController window;
    // Without a mount path there is no drive to browse, so no dialog is made and no folder can be
    // enabled.
    QVERIFY(!window.makeServerFolderDialog());
    QVERIFY(!window.shouldEnable(mount()));
    window.mountPath = mount();
    QVERIFY(window.shouldEnable(mount()));
    QVERIFY(window.shouldEnable(mount() + QStringLiteral("/Share/dest")));
    // Two ways to lie outside the drive: a neighbour whose name merely begins like the drive's,
    // and a folder above it.
    QVERIFY(!window.shouldEnable(mount() + QStringLiteral("-old")));
    QVERIFY(!window.shouldEnable(m_mount.path()));

    // The test owns the returned dialog. It is declared after the window and so destroyed before
    // it, which keeps the deletion single even where the window is the dialog's parent.
    std::unique_ptr<QFileDialog> dialog(window.makeServerFolderDialog());
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Choose a server folder"));
    QCOMPARE(QDir::cleanPath(dialog->directory().absolutePath()), mount());
    QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    QVERIFY(savePicture(dialog.get(), QStringLiteral("bulk-server-chooser")));
    dialog->hide();

    // A known text in the field lets the refusals below show that they leave the earlier choice
    // alone.
    window.serverTextField()->setText(QStringLiteral("/Share/before"));
    // shouldEnable accepts the drive itself, since it has to be open for browsing, but as a final
    // choice it is refused.
    window.applyServerChoice(mount());
    QCOMPARE(alertTexts(&window), QStringList{QStringLiteral("Error | Please select folder inside BKH volume")});
    QCOMPARE(window.serverTextField()->text(), QStringLiteral("/Share/before"));
    closeAlerts(&window);
    // The earlier alert was closed first, so the one counted here belongs to this choice.
    window.applyServerChoice(m_mount.path());
    QCOMPARE(alertTexts(&window).size(), 1);
    QCOMPARE(window.serverTextField()->text(), QStringLiteral("/Share/before"));
    closeAlerts(&window);
    // An accepted choice is stored as the path on the server, without the mount prefix.
    window.applyServerChoice(mount() + QStringLiteral("/Share/dest"));
    QCOMPARE(window.serverTextField()->text(), QStringLiteral("/Share/dest"));
    QVERIFY(alertTexts(&window).isEmpty());

    std::unique_ptr<QFileDialog> local(window.makeLocalFolderDialog());
    QCOMPARE(local->windowTitle(), QStringLiteral("Choose a local folder"));
}

void TestBulkUploadWindows::selectionShowsRememberedFolders()
{
    Preferences::set(QStringLiteral("/home/user/Reports"), Preferences::Key::uploaderLocalFolderKey);
    Preferences::set(QStringLiteral("/Share/Reports"), Preferences::Key::uploaderServerFolderKey);
    {
        // This window is not shown, so the test calls viewDidLoad itself to have the remembered
        // folders filled in. The second window below gets them by being shown.
        UploaderSelectionController window;
        window.viewDidLoad();
        QCOMPARE(window.localTextField()->text(), QStringLiteral("/home/user/Reports"));
        QCOMPARE(window.serverTextField()->text(), QStringLiteral("/Share/Reports"));
    }
    UploaderSelectionController window;
    // A local path given from outside wins over the remembered one, while the server field still
    // takes the remembered folder.
    window.initLocalPath = QStringLiteral("/home/user/From the service");
    window.mountPath = mount();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.localTextField()->text(), QStringLiteral("/home/user/From the service"));
    QCOMPARE(window.serverTextField()->text(), QStringLiteral("/Share/Reports"));
    QVERIFY(window.uploadButton()->isDefault());
    QVERIFY(savePicture(&window, QStringLiteral("bulk-selection")));
}

void TestBulkUploadWindows::uploadWalksTheFolderOffTheMainThread_data()
{
    QTest::addColumn<bool>("subFolders");
    QTest::addColumn<QString>("radio");
    QTest::addColumn<int>("files");
    QTest::addColumn<UploadOption>("option");
    QTest::newRow("tree, overwrite") << true << QStringLiteral("overwriteRadioButton") << 3 << UploadOption::overwrite;
    QTest::newRow("top only, skip") << false << QStringLiteral("skipRadioButton") << 1 << UploadOption::skip;
    QTest::newRow("tree, keep both") << true << QStringLiteral("keepRadioButton") << 3 << UploadOption::keep;
    QTest::newRow("tree, nothing chosen") << true << QString() << 3 << UploadOption::overwrite;
}

void TestBulkUploadWindows::uploadWalksTheFolderOffTheMainThread()
{
    QFETCH(bool, subFolders);
    QFETCH(QString, radio);
    QFETCH(int, files);
    QFETCH(UploadOption, option);
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/dest"))));
    const QString tree = harness.local(QStringLiteral("tree"));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/a.txt"), TransferHarness::randomBytes(1000)));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/.DS_Store"), "x"));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/sub/b.bin"), TransferHarness::randomBytes(10)));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/sub/deeper/c.txt"), TransferHarness::randomBytes(10)));

    Selection selection(harness, mount());
    selection.window.subFoldersCheckbox()->setChecked(subFolders);
    for (QRadioButton* button : selection.window.findChildren<QRadioButton*>())
        button->setChecked(false);
    // The name is the button's object name, so renaming a radio button in the window breaks this
    // lookup. An empty name leaves the buttons without a click.
    if (!radio.isEmpty())
        selection.window.findChild<QRadioButton*>(radio)->click();
    selection.window.localTextField()->setText(tree);
    selection.window.serverTextField()->setText(mount() + QStringLiteral("/Share/dest"));

    // Every file costs the walk server requests: a window that waited for them would hang.
    TestServer::Fault slow;
    // One delay of 300 ms keeps the walk busy while the checks right after startUpload look at it.
    slow.delayMs = 300;
    slow.times = 1;
    harness.server().addFault(slow);
    QSignalSpy ended(&selection.window, &UploaderSelectionController::walkEnded);
    selection.window.startUpload();
    // startUpload has returned and the walk is still going, which shows that it does not run
    // inside the call.
    QVERIFY(selection.window.isWalking());
    QVERIFY(!selection.window.uploadButton()->isEnabled());
    // A second start during the walk must be ignored. Otherwise walkEnded would come twice, or the
    // action would be called twice, and the counts of 1 below would fail.
    selection.window.startUpload();
    QVERIFY(ended.wait(60000));
    QCOMPARE(ended.size(), 1);
    QVERIFY(selection.window.uploadButton()->isEnabled());

    QCOMPARE(selection.handedCount, 1);
    QCOMPARE(selection.handed.size(), files);
    QStringList targets;
    for (const auto& uploader : std::as_const(selection.handed)) {
        QCOMPARE(uploader->option(), option);
        // Uploaders are handed over stopped; nothing is transferred until the progress window
        // starts them.
        QCOMPARE(uploader->state(), UploaderState::stopped);
        // fromNativeSeparators changes backslashes only on Windows, so the extra replace makes the
        // paths comparable on other platforms too.
        targets << QDir::fromNativeSeparators(uploader->serverFilePath().value_or(QString())).replace(u'\\', u'/');
    }
    QVERIFY2(targets.join(u' ').contains(QStringLiteral("Share/dest/a.txt")), qPrintable(targets.join(u' ')));
    QCOMPARE(selection.window.rootFolder, tree);
    QCOMPARE(Preferences::uploaderLocalFolder(), tree);
    // The field held a path inside the mount, but the server path is what gets remembered, so it
    // stays valid if the drive is mounted elsewhere.
    QCOMPARE(Preferences::uploaderServerFolder(), QStringLiteral("/Share/dest"));
    QVERIFY(alertTexts(&selection.window).isEmpty());
}

// The whole road: a tree chosen in the selection window, uploaded from the progress window with
// one row cancelled and one failing at the server.
void TestBulkUploadWindows::uploadWithCancelledAndFailedRows()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/dest"))));
    const QString tree = harness.local(QStringLiteral("reports"));
    const QByteArray small = TransferHarness::randomBytes(2000);
    // The five extra bytes keep the size off a whole number of MiB, so a lost or padded tail would
    // show when the file is compared.
    const QByteArray large = TransferHarness::randomBytes(3 * MiB + 5);
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/summary.txt"), small));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/figures/q4.bin"), large));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/broken.txt"), TransferHarness::randomBytes(100)));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/slow.bin"), TransferHarness::randomBytes(2 * MiB)));

    Selection selection(harness, mount());
    selection.window.localTextField()->setText(tree);
    selection.window.serverTextField()->setText(QStringLiteral("/Share/dest"));
    QVERIFY(selection.upload());
    QCOMPARE(selection.handed.size(), 4);

    // Both faults are added after the walk and apply to block writes of a single file each, so the
    // walk and the other two uploads run undisturbed.
    TestServer::Fault failing;
    failing.endpoint = blockWrites;
    failing.path = QStringLiteral("Share/dest/broken.txt");
    failing.status = 500;
    failing.body = "{\"Message\":\"disk full\"}";
    harness.server().addFault(failing);
    TestServer::Fault hanging;
    hanging.endpoint = blockWrites;
    hanging.path = QStringLiteral("Share/dest/slow.bin");
    hanging.hang = true;
    // The identifier lets the test ask later how often this fault was hit.
    const int hangingId = harness.server().addFault(hanging);

    UploaderController window;
    window.setItems(selection.handed);
    window.resize(640, 360);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.tableView()->rowCount(), 4);
    QCOMPARE(window.allButton()->text(), QStringLiteral("Start"));
    QVERIFY(window.allButton()->isDefault());
    QVERIFY(savePicture(&window, QStringLiteral("bulk-progress-before-start")));

    QSignalSpy alerts(&window, &UploaderController::completionAlertShown);
    window.allButton()->click();
    QVERIFY(window.running());
    QCOMPARE(window.allButton()->text(), QStringLiteral("Cancel All"));
    const int slowRow = rowOf(window, QStringLiteral("slow.bin"));
    // Waits until the server is holding a block of slow.bin. The click then cancels a running
    // transfer; before the start it would remove the row instead, as
    // cancelBeforeStartRemovesTheRow shows.
    QVERIFY(QTest::qWaitFor([&] { return harness.server().faultHits(hangingId) > 0; }, 30000));
    window.statusButton(slowRow)->click();
    QVERIFY(allReported(window));
    // Four uploads end in three different ways, yet the window reports the completion once.
    QCOMPARE(alerts.size(), 1);

    QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/dest/summary.txt"))), small);
    QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/dest/figures/q4.bin"))), large);

    // Joins text and enabled state into one string, such as "error disabled", so one comparison
    // covers both. The row is looked up by name because the order of the walk is not assumed.
    const auto status = [&](const QString& name) {
        QPushButton* button = window.statusButton(rowOf(window, name));
        return button->text() + (button->isEnabled() ? QStringLiteral(" enabled") : QStringLiteral(" disabled"));
    };
    QCOMPARE(status(QStringLiteral("summary.txt")), QStringLiteral("finished disabled"));
    QCOMPARE(status(QStringLiteral("q4.bin")), QStringLiteral("finished disabled"));
    QCOMPARE(status(QStringLiteral("broken.txt")), QStringLiteral("error disabled"));
    QCOMPARE(status(QStringLiteral("slow.bin")), QStringLiteral("cancel disabled"));
    QCOMPARE(window.tableView()->item(rowOf(window, QStringLiteral("q4.bin")), 0)->text(), QStringLiteral("q4.bin"));
    auto* bar = qobject_cast<QProgressBar*>(window.tableView()->cellWidget(rowOf(window, QStringLiteral("q4.bin")), 1));
    QCOMPARE(bar->value(), 100);

    QCOMPARE(window.allButton()->text(), QStringLiteral("Close"));
    QVERIFY(window.allButton()->isEnabled());
    QVERIFY(!window.running());
    // Processed means ended, not succeeded: two finished, one failed and one cancelled make 4/4.
    QCOMPARE(window.filesProgressTextField()->text(), QStringLiteral("4/4 files processed"));
    QCOMPARE(window.totalProgress()->value(), 100);
    // The counter reaches the total although slow.bin and broken.txt were not sent completely, so
    // ended files count with their full size and the bar can reach 100.
    QCOMPARE(window.bytesRead(), window.bytesTotal());
    QCOMPARE(window.progressTextField()->text(), UploaderController::bytesProgressText(window.bytesTotal(), window.bytesTotal()));

    // The cancelled file is not listed; only broken.txt counts as an error.
    QCOMPARE(window.errors().size(), 1);
    QVERIFY(window.errors()[0].contains(QStringLiteral("broken.txt")));
    const QString log = window.log().value_or(QString());
    QVERIFY2(log.contains(QStringLiteral("File ") + tree + QStringLiteral("/summary.txt uploaded successfully.\n")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("File ") + tree + QStringLiteral("/broken.txt had an error - ")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("File ") + tree + QStringLiteral("/slow.bin canceled: canceled.\n")), qPrintable(log));
    QCOMPARE(log.count(u'\n'), 5);
    QCOMPARE(alertTexts(&window), QStringList{QStringLiteral("Bulk uploader | Upload complete.\nSome files had an error: \n\n")
                                              + window.errors()[0]});
    QVERIFY(savePicture(&window, QStringLiteral("bulk-progress-done")));
    // The alert is a window of its own, so its picture has to be taken before closeAlerts.
    QVERIFY(savePicture(openAlerts(&window).constFirst(), QStringLiteral("bulk-completion-alert")));
    closeAlerts(&window);

    window.logButton()->click();
    // A QPointer turns null if the log window is deleted, so it cannot be left dangling by the
    // close below.
    QPointer<UploaderLogController> logWindow = window.logController();
    QVERIFY(logWindow);
    QCOMPARE(logWindow->textView()->toPlainText(), log);
    QVERIFY(QTest::qWaitForWindowExposed(logWindow.data()));
    QVERIFY(savePicture(logWindow, QStringLiteral("bulk-log")));
    logWindow->close();

    // Nothing is running any more, so this click closes the window without a question, and the
    // alert count stays at 1.
    window.allButton()->click();
    QVERIFY(!window.isVisible());
    QCOMPARE(alerts.size(), 1);
    // This list still shares ownership of the uploaders. Unless it is emptied first,
    // releaseUploads would wait for them in vain.
    selection.handed.clear();
    QVERIFY(releaseUploads(window, harness));
}

void TestBulkUploadWindows::cancelBeforeStartRemovesTheRow()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/dest"))));
    const QString tree = harness.local(QStringLiteral("three"));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/a.txt"), TransferHarness::randomBytes(1000)));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/b.txt"), TransferHarness::randomBytes(5000)));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/c.txt"), TransferHarness::randomBytes(3000)));
    UploaderController window;
    // processFolder returns the uploaders directly, so this test needs no selection window and no
    // wait for a walk.
    window.setItems(processFolder(tree, harness.serverApi(), tree, QStringLiteral("/Share/dest"), UploadOption::overwrite, true, QString()));
    QCOMPARE(window.tableView()->rowCount(), 3);
    // Before the start, a row's button takes the file out of the list altogether, from the table
    // as well as from items(), so rowOf no longer finds it.
    window.statusButton(rowOf(window, QStringLiteral("b.txt")))->click();
    QCOMPARE(window.tableView()->rowCount(), 2);
    QCOMPARE(rowOf(window, QStringLiteral("b.txt")), -1);

    window.allButton()->click();
    // Only the remaining files count: 1000 bytes of a.txt and 3000 of c.txt make 4000, without the
    // 5000 of b.txt.
    QCOMPARE(window.bytesTotal(), quint64(4000));
    QVERIFY(allReported(window));
    QCOMPARE(window.filesProgressTextField()->text(), QStringLiteral("2/2 files processed"));
    QVERIFY(!QFile::exists(harness.serverLocal(QStringLiteral("Share/dest/b.txt"))));
    QVERIFY(QFile::exists(harness.serverLocal(QStringLiteral("Share/dest/c.txt"))));
    closeAlerts(&window);
}

// Cancel All ends every upload of the window and nothing else of the application.
void TestBulkUploadWindows::cancelAllStopsOnlyTheUploads()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/dest"))));
    const QString tree = harness.local(QStringLiteral("stuck"));
    for (const QString& name : {QStringLiteral("a.bin"), QStringLiteral("b.bin")})
        QVERIFY(TransferHarness::writeFile(tree + u'/' + name, TransferHarness::randomBytes(MiB)));
    UploaderController window;
    window.setItems(processFolder(tree, harness.serverApi(), tree, QStringLiteral("/Share/dest"), UploadOption::overwrite, true, QString()));
    // With no path set, the fault is not bound to one file, so the block writes of both uploads
    // hang.
    TestServer::Fault hanging;
    hanging.endpoint = blockWrites;
    hanging.hang = true;
    const int hangingId = harness.server().addFault(hanging);
    // A slow answer for a request that has nothing to do with the uploads; it shows whether Cancel
    // All reaches too far.
    TestServer::Fault slow;
    slow.endpoint = QStringLiteral("/elsewhere");
    slow.status = 200;
    slow.body = "still here";
    slow.delayMs = 1500;
    harness.server().addFault(slow);

    window.allButton()->click();
    // Cancel All has to meet transfers in progress, so the test first waits until two block writes
    // are being held.
    QVERIFY(QTest::qWaitFor([&] { return harness.server().faultHits(hangingId) >= 2; }, 30000));
    std::optional<platform::HttpResponse> other;
    platform::HttpSession::shared().sendAsync(
        platform::HttpRequest("GET", QUrl(harness.server().baseUrl().toString() + QStringLiteral("/elsewhere"))),
        [&other](const platform::HttpResponse& response) { other = response; });
    // Gives the request time to leave. At 200 ms of its 1500 ms delay it is still unanswered when
    // Cancel All is clicked.
    QTest::qWait(200);

    window.allButton()->click();
    // Cancelling takes two steps: running() turns false at once, but the button stays disabled as
    // "Finishing" until the uploads have reported. Only then does it become "Close".
    QCOMPARE(window.allButton()->text(), QStringLiteral("Finishing"));
    QVERIFY(!window.allButton()->isEnabled());
    QVERIFY(!window.running());
    QVERIFY(allReported(window, 30000));
    QCOMPARE(window.allButton()->text(), QStringLiteral("Close"));
    QVERIFY(window.allButton()->isEnabled());
    QCOMPARE(window.log().value_or(QString()).count(QStringLiteral(" canceled: canceled.")), 2);

    // The unrelated request must still get its complete answer after the uploads are gone.
    QVERIFY(QTest::qWaitFor([&] { return other.has_value(); }, 10000));
    QCOMPARE(other->status, 200);
    QCOMPARE(other->body, QByteArray("still here"));
    closeAlerts(&window);
    QVERIFY(releaseUploads(window, harness));
}

void TestBulkUploadWindows::emptyFilesComplete()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/dest"))));
    const QString tree = harness.local(QStringLiteral("empties"));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/one.txt"), QByteArray()));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/two.txt"), QByteArray()));
    UploaderController window;
    window.setItems(processFolder(tree, harness.serverApi(), tree, QStringLiteral("/Share/dest"), UploadOption::overwrite, true, QString()));
    QCOMPARE(window.items().size(), 2);
    QSignalSpy alerts(&window, &UploaderController::completionAlertShown);
    window.allButton()->click();
    QVERIFY(allReported(window));
    // A total of 0 bytes gives no ratio to compute a percentage from, so the bar has to reach 100
    // because the files have ended.
    QCOMPARE(window.bytesTotal(), quint64(0));
    QCOMPARE(window.totalProgress()->value(), 100);
    QCOMPARE(window.progressTextField()->text(), QStringLiteral("0/0 Kb processed"));
    QCOMPARE(window.allButton()->text(), QStringLiteral("Close"));
    QCOMPARE(alerts.size(), 1);
    // A file without content has no bytes to send, but it still has to be created on the server.
    QVERIFY(QFile::exists(harness.serverLocal(QStringLiteral("Share/dest/two.txt"))));
    closeAlerts(&window);
}

// A file skipped because it exists ends like a cancel and is no error; a file the size limit
// refuses is one, although both reports carry only the error flag and a word.
void TestBulkUploadWindows::skippedFilesAreNoErrors()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    // The two copies of there.txt differ in content, so the last comparison tells whether the
    // server's copy was kept.
    QVERIFY(TransferHarness::writeFile(harness.serverLocal(QStringLiteral("Share/dest/there.txt")), "server"));
    const QString tree = harness.local(QStringLiteral("mixed"));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/there.txt"), "local"));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/new.txt"), "new"));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/large.bin"), TransferHarness::randomBytes(5000)));
    // Of the three files only large.bin, with 5000 bytes, is over this limit of 4000.
    Session::setMapDriveSizeLimit(4000.0);
    UploaderController window;
    window.setItems(processFolder(tree, harness.serverApi(), tree, QStringLiteral("/Share/dest"), UploadOption::skip, true, QString()));
    QCOMPARE(window.items().size(), 3);
    window.allButton()->click();
    QVERIFY(allReported(window));

    // The skipped file ends in the same state as a cancelled one and its button reads "cancel".
    // Only the log tells them apart, with "skipped" in place of "canceled".
    QCOMPARE(window.items()[rowOf(window, QStringLiteral("there.txt"))]->state(), UploaderState::canceled);
    QCOMPARE(window.items()[rowOf(window, QStringLiteral("large.bin"))]->state(), UploaderState::error);
    QCOMPARE(window.items()[rowOf(window, QStringLiteral("new.txt"))]->state(), UploaderState::finished);
    QCOMPARE(window.statusButton(rowOf(window, QStringLiteral("there.txt")))->text(), QStringLiteral("cancel"));
    QCOMPARE(window.statusButton(rowOf(window, QStringLiteral("large.bin")))->text(), QStringLiteral("error"));
    // The list names the file by its path on the server, not by the local one.
    QCOMPARE(window.errors(), QStringList{QStringLiteral("/Share/dest/large.bin")});
    const QString log = window.log().value_or(QString());
    QVERIFY2(log.contains(QStringLiteral("/there.txt canceled: skipped.\n")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("there.txt had an error")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("/large.bin had an error - size exceed.\n")), qPrintable(log));
    QCOMPARE(TransferHarness::readFile(harness.serverLocal(QStringLiteral("Share/dest/there.txt"))), QByteArray("server"));
    closeAlerts(&window);
}

void TestBulkUploadWindows::closingWhileRunningAsks()
{
    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/dest"))));
    const QString tree = harness.local(QStringLiteral("closing"));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/a.bin"), TransferHarness::randomBytes(MiB)));
    UploaderController window;
    window.setItems(processFolder(tree, harness.serverApi(), tree, QStringLiteral("/Share/dest"), UploadOption::overwrite, true, QString()));
    TestServer::Fault hanging;
    hanging.endpoint = blockWrites;
    hanging.hang = true;
    // With its block writes held, the upload cannot end on its own, so it is still running at both
    // attempts to close.
    harness.server().addFault(hanging);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy alerts(&window, &UploaderController::completionAlertShown);
    window.allButton()->click();

    // Looks the question up anew at each call and gives null unless exactly one alert is open. A
    // stored pointer would not do, because the box is closed and asked for a second time.
    const auto sheet = [&]() -> QMessageBox* {
        const QList<QMessageBox*> open = openAlerts(&window);
        return open.size() == 1 ? open.constFirst() : nullptr;
    };
    // close() returns false when the window refuses the close event. It stays open and puts the
    // question instead.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QVERIFY(sheet());
    QCOMPARE(sheet()->text(), QStringLiteral("Files currently being uploaded will be cancelled, do you wish to close the "
                                             "Uploader and stop all transfers?  Partially completed files will remain on "
                                             "the server."));
    QCOMPARE(sheet()->buttons().size(), 2);
    QVERIFY(savePicture(sheet(), QStringLiteral("bulk-close-question")));
    QPushButton* cancel = nullptr;
    QPushButton* stop = nullptr;
    // The buttons are found by their text, so the test does not depend on the order in which the
    // message box lists them.
    for (QAbstractButton* button : sheet()->buttons()) {
        if (button->text() == QStringLiteral("Cancel"))
            cancel = qobject_cast<QPushButton*>(button);
        if (button->text() == QStringLiteral("Stop"))
            stop = qobject_cast<QPushButton*>(button);
    }
    QVERIFY(cancel && stop);
    cancel->click();
    // Leaves time for a delayed effect: a window that closed or stopped its uploads shortly after
    // Cancel would be caught by the checks that follow.
    QTest::qWait(100);
    QVERIFY(window.isVisible());
    QVERIFY(window.running());
    QVERIFY(!sheet());

    // An answer of Cancel is not remembered, so the next attempt to close asks again.
    QVERIFY(!window.close());
    QVERIFY(sheet());
    for (QAbstractButton* button : sheet()->buttons()) {
        if (button->text() == QStringLiteral("Stop"))
            button->click();
    }
    // Stop closes the window without another call to close().
    QVERIFY(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
    QVERIFY(!window.running());
    // The window is hidden by now, but its uploads still have to report their end. They do so
    // without a completion alert, since nobody is looking at the window any more.
    QVERIFY(allReported(window, 30000));
    QCOMPARE(alerts.size(), 0);
    QVERIFY(releaseUploads(window, harness));
}

// The unit follows the bytes done, not the total: 2048 done shows Kb although the total is above
// one MiB. The limit is exclusive, so exactly 1048576 still gives 1024 Kb. Values are cut, not
// rounded: 3000000 / 1024 is 2929.7 and shows as 2929, and 2000000 / 1048576 is 1.9 and shows as
// 1. In the last row, one byte above 1024 MiB switches to Gb, and the total is exactly 5.
void TestBulkUploadWindows::bytesText_data()
{
    QTest::addColumn<quint64>("done");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<QString>("text");
    QTest::newRow("kilobytes") << quint64(2048) << quint64(3000000) << QStringLiteral("2/2929 Kb processed");
    QTest::newRow("one MiB is still kilobytes") << quint64(1048576) << quint64(3000000) << QStringLiteral("1024/2929 Kb processed");
    QTest::newRow("megabytes") << quint64(2000000) << quint64(3000000) << QStringLiteral("1/2 Mb processed");
    QTest::newRow("gigabytes") << quint64(1073741825) << quint64(5368709120) << QStringLiteral("1/5 Gb processed");
}

void TestBulkUploadWindows::bytesText()
{
    QFETCH(quint64, done);
    QFETCH(quint64, total);
    QFETCH(QString, text);
    QCOMPARE(UploaderController::bytesProgressText(done, total), text);
}

void TestBulkUploadWindows::logBeforeStart()
{
    UploaderController window;
    // The log can be opened before anything has run. Its text is then unset, not merely empty, and
    // the view shows nothing.
    window.logButton()->click();
    QPointer<UploaderLogController> log = window.logController();
    QVERIFY(log);
    QVERIFY(!log->text());
    QCOMPARE(log->textView()->toPlainText(), QString());
    log->close();
}

QTEST_MAIN(TestBulkUploadWindows)
#include "tst_BulkUploadWindows.moc"
