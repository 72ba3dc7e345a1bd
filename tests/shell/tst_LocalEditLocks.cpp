// Local editing driven through the browser's controllers, with the status-bar controller's checks
// locking the copy at the test server while a stand-in editor holds it, and writing it back.
#include "ShellTestSupport.h"
#include "TransferHarness.h"

#include "common/Preferences.h"
#include "common/Session.h"
#include "platform/core/Workspace.h"
#include "platform/core/network/HttpSession.h"
#include "shell/StatusBarController.h"
#include "transfers/LocalEditController.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

namespace {

/// Records what would have been opened.
class RecordingWorkspace : public platform::Workspace
{
public:
    bool openUrl(const QUrl& url) override
    {
        // The browser's stand-in reveals the drive through here too; only copies count.
        if (url.toLocalFile().startsWith(localEditRoot()))
            opened.append(url);
        return true;
    }
    QList<QUrl> opened;
};

const QString serverPath = QStringLiteral("Share\\Docs\\Plan.odt");

void rewrite(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class tst_LocalEditLocks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void editCycle();
    void failedScanChangesNothing();
    void failedDownloadOpensNothing();
    void unsavedChangesSurviveCleanup();
    void cleanupTestCase();

private:
    /// Runs one check and waits until it has been published.
    bool check();
    /// Opens the copy of serverPath for local editing; its path.
    QString startEdit();

    std::unique_ptr<TransferHarness> m_harness;
    std::shared_ptr<RecordingWorkspace> m_workspace;
    std::unique_ptr<StatusBarController> m_controller;
    QTemporaryDir m_mount;
};

void tst_LocalEditLocks::initTestCase()
{
    useTransferSettings(1, 1, 1, 1);
}

void tst_LocalEditLocks::init()
{
    useTransferSettings(1, 1, 1, 1);
    m_harness = std::make_unique<TransferHarness>();
    QVERIFY(m_harness->isReady());
    QVERIFY(TransferHarness::writeFile(m_harness->serverLocal("Share/Docs/Plan.odt"), "v1"));
    m_workspace = std::make_shared<RecordingWorkspace>();
    platform::Workspace::setShared(m_workspace);
    m_controller = std::make_unique<StatusBarController>([](StatusBarController&) { return nullptr; });
    m_controller->lockedFilesChecker().setEditors({{"test.editor", {standInEditorName()}, {"odt"}, EditorRow::noLockFiles}});
    m_controller->lockedFilesChecker().setScanner(
        std::make_shared<OpenFilesScanner>(QStringLiteral("/proc"), localEditRoot(), m_mount.path()));
    m_controller->showBrowser();
    QVERIFY(m_controller->dlpController());
}

void tst_LocalEditLocks::cleanup()
{
    m_controller.reset();
    platform::Workspace::setShared(nullptr);
    m_harness.reset();
}

bool tst_LocalEditLocks::check()
{
    bool done = false;
    m_controller->checkLockedFiles([&] { done = true; });
    return QTest::qWaitFor([&] { return done; }, 30000);
}

QString tst_LocalEditLocks::startEdit()
{
    const qsizetype before = m_workspace->opened.size();
    m_controller->dlpController()->editLocally(QStringLiteral("/Share\\Docs\\Plan.odt"));
    if (!QTest::qWaitFor([&] { return m_workspace->opened.size() > before; }, 30000))
        return {};
    return m_workspace->opened.last().toLocalFile();
}

void tst_LocalEditLocks::editCycle()
{
    const QString copy = startEdit();
    QVERIFY(!copy.isEmpty());
    QCOMPARE(TransferHarness::readFile(copy), QByteArray("v1"));
    // Its own private folder below the private temporary folder, the server path mirrored below it.
    QVERIFY2(copy.startsWith(localEditRoot() + QStringLiteral("/bkh_")), qPrintable(copy));
    QVERIFY(copy.endsWith(QStringLiteral("/Share/Docs/Plan.odt")));
    const std::shared_ptr<LocalEditController> session =
        m_controller->dlpController()->localEditControllers.value(serverPath);
    QVERIFY(session);
    const QString cycleFolder = *session->localDirToRemove();
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(cycleFolder).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0700u);

    // The editor opens it: locked at the server and published for the drive.
    auto editor = startStandInEditor({copy});
    QVERIFY(editor);
    QVERIFY(check());
    QCOMPARE(m_harness->server().lockState("\\" + serverPath).holders, QStringList{"test-token"});
    QCOMPARE(Preferences::lockedFiles(), QStringList{serverPath});

    // A save in place is written back.
    rewrite(copy, "v2");
    QTRY_COMPARE_WITH_TIMEOUT(TransferHarness::readFile(m_harness->serverLocal("Share/Docs/Plan.odt")),
                              QByteArray("v2"), 30000);

    // Saved once more, then closed: one check is not enough to call it closed.
    rewrite(copy, "v3");
    editor->kill();
    editor->waitForFinished();
    QVERIFY(check());
    QCOMPARE(m_harness->server().lockState("\\" + serverPath).holders, QStringList{"test-token"});
    QVERIFY(QFile::exists(copy));
    QCOMPARE(TransferHarness::readFile(m_harness->serverLocal("Share/Docs/Plan.odt")), QByteArray("v2"));

    // The second check: unlocked, written back once more, then removed.
    QVERIFY(check());
    QVERIFY(m_harness->server().lockState("\\" + serverPath).holders.isEmpty());
    QCOMPARE(Preferences::lockedFiles(), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(TransferHarness::readFile(m_harness->serverLocal("Share/Docs/Plan.odt")),
                              QByteArray("v3"), 30000);
    QTRY_VERIFY(!QFile::exists(copy));
    QTRY_VERIFY(!QFile::exists(cycleFolder));
}

void tst_LocalEditLocks::failedScanChangesNothing()
{
    const QString copy = startEdit();
    QVERIFY(!copy.isEmpty());
    auto editor = startStandInEditor({copy});
    QVERIFY(editor);
    QVERIFY(check());
    QCOMPARE(m_harness->server().lockState("\\" + serverPath).holders, QStringList{"test-token"});

    editor->kill();
    editor->waitForFinished();
    auto working = std::make_shared<OpenFilesScanner>(QStringLiteral("/proc"), localEditRoot(), m_mount.path());
    m_controller->lockedFilesChecker().setScanner(
        std::make_shared<OpenFilesScanner>(QStringLiteral("/nonexistent-proc"), localEditRoot(), m_mount.path()));
    QVERIFY(check());
    QVERIFY(check());
    QVERIFY(check());
    QCOMPARE(m_harness->server().lockState("\\" + serverPath).holders, QStringList{"test-token"});
    QCOMPARE(Preferences::lockedFiles(), QStringList{serverPath});
    QVERIFY(QFile::exists(copy));
    m_harness->server().clearRequests();

    m_controller->lockedFilesChecker().setScanner(working);
    QVERIFY(check());
    QVERIFY(check());
    QVERIFY(m_harness->server().lockState("\\" + serverPath).holders.isEmpty());
    QTRY_VERIFY(!QFile::exists(copy));
}

void tst_LocalEditLocks::failedDownloadOpensNothing()
{
    const qsizetype before = m_workspace->opened.size();
    const QStringList folders = QDir(localEditRoot()).entryList({"bkh_*"}, QDir::Dirs);
    const auto session = m_controller->dlpController()->editLocally(QStringLiteral("Share\\Docs\\Missing.odt"));
    // The cycle's folder comes and goes with the failed download.
    QTRY_COMPARE(QDir(localEditRoot()).entryList({"bkh_*"}, QDir::Dirs), folders);
    QTest::qWait(300);
    QVERIFY(!session->localDirToRemove());
    QCOMPARE(m_workspace->opened.size(), before);
    QCOMPARE(session->state(), LocalEditState::noEdit);
    QVERIFY(!QFile::exists(m_harness->serverLocal("Share/Docs/Missing.odt")));
}

void tst_LocalEditLocks::unsavedChangesSurviveCleanup()
{
    const QString copy = startEdit();
    QVERIFY(!copy.isEmpty());
    auto editor = startStandInEditor({copy});
    QVERIFY(editor);
    rewrite(copy, "v2");
    QTRY_COMPARE_WITH_TIMEOUT(TransferHarness::readFile(m_harness->serverLocal("Share/Docs/Plan.odt")),
                              QByteArray("v2"), 30000);
    // Written back: the copy goes at log-off. Saved again and not written back: it stays.
    QTest::qWait(20);
    rewrite(copy, "v3");
    m_controller->dlpController()->cleanup();
    QVERIFY(QFile::exists(copy));
    QCOMPARE(TransferHarness::readFile(copy), QByteArray("v3"));
    QCOMPARE(TransferHarness::readFile(m_harness->serverLocal("Share/Docs/Plan.odt")), QByteArray("v2"));
    QDir(QFileInfo(copy).absolutePath()).removeRecursively();
}

void tst_LocalEditLocks::cleanupTestCase()
{
    // Downloads, write-backs and lock checks never waited for the network on the window's thread.
    QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
}

QTEST_MAIN(tst_LocalEditLocks)
#include "tst_LocalEditLocks.moc"
