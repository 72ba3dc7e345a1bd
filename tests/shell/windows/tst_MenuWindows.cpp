/*
 * Drives StatusBarController through its own menu entries and checks the windows that come up.
 * Before each test, init stores transfer settings and builds a fresh controller whose login host
 * writes into a state object the test also holds; cleanup destroys the controller again. The tests
 * find entries by title, trigger them, then look at the view controllers the status bar controller
 * hands out. The last test goes on to a real upload against a local test server.
 */
#include "ShellTestSupport.h"
#include "TransferHarness.h"
#include "WindowsTestSupport.h"

#include "shell/StatusBarController.h"

#include "common/Session.h"
#include "platform/core/SettingsStore.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// Compares the whole title, so the "…" character has to match exactly. Only the menu's direct
// actions are searched, not submenus, and null comes back when no title fits.
QAction* entry(StatusBarController& controller, const QString& text)
{
    for (QAction* action : controller.menu()->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

} // namespace

class TestMenuWindows : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void smallWindowsAreMadeOnce();
    void favouritesBoxChangesTheBookmarks();
    void bulkUploaderRoad();

private:
    std::shared_ptr<RecordingLoginHost::State> m_login;
    std::unique_ptr<StatusBarController> m_controller;
};

void TestMenuWindows::init()
{
    useTransferSettings(4, 1, 4, 1);
    m_login = std::make_shared<RecordingLoginHost::State>();
    // The factory captures its own copy of the shared pointer, so the test can read
    // m_login->visible without reaching the login host itself.
    m_controller = std::make_unique<StatusBarController>(
        [state = m_login](StatusBarController&) { return std::make_unique<RecordingLoginHost>(state); });
}

void TestMenuWindows::cleanup()
{
    m_controller.reset();
}

void TestMenuWindows::smallWindowsAreMadeOnce()
{
    for (const QString& text : {QStringLiteral("Preferences…"), QStringLiteral("Check for Updates…"),
                                QStringLiteral("About Brackenhold")}) {
        QAction* action = entry(*m_controller, text);
        QVERIFY2(action, qPrintable(text));
        action->trigger();
        action->trigger();
    }
    // A QPointer turns null when its object is deleted, which is how the check after close() tells
    // a hidden window from a destroyed one.
    QPointer<PreferencesViewController> preferences = m_controller->preferencesViewController();
    QVERIFY(preferences && m_controller->updatesViewController() && m_controller->aboutViewController());
    QVERIFY(QTest::qWaitForWindowExposed(preferences->window()));
    // The view sits inside a separate top-level frame, so closing has to go through window().
    QVERIFY(preferences->window() != preferences);
    QVERIFY(savePicture(preferences, QStringLiteral("menu-preferences")));
    QVERIFY(savePicture(m_controller->aboutViewController(), QStringLiteral("menu-about")));
    QVERIFY(savePicture(m_controller->updatesViewController(), QStringLiteral("menu-updates")));

    // Closing hides the window; the next opening shows the same one, as the user left it.
    preferences->uploadThreadsTextField()->setText(QStringLiteral("7"));
    preferences->window()->close();
    entry(*m_controller, QStringLiteral("Preferences…"))->trigger();
    QVERIFY(preferences);
    QCOMPARE(m_controller->preferencesViewController(), preferences.data());
    QCOMPARE(preferences->uploadThreadsTextField()->text(), QStringLiteral("7"));
}

void TestMenuWindows::favouritesBoxChangesTheBookmarks()
{
    QTemporaryDir config;
    // Set before Preferences opens, so that the box edits a bookmarks file in the temporary folder
    // and not the user's own.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    entry(*m_controller, QStringLiteral("Preferences…"))->trigger();
    PreferencesViewController* preferences = m_controller->preferencesViewController();
    QVERIFY(preferences->finderFavourites()->isChecked());
    // Reads the file anew on each call. A missing file gives an empty string, so the first "not
    // contained" check also passes when no file was written.
    const auto bookmarks = [&] {
        QFile file(config.filePath(QStringLiteral("gtk-3.0/bookmarks")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    preferences->finderFavourites()->click();
    QVERIFY(!bookmarks().contains(QStringLiteral("Brackenhold")));
    preferences->finderFavourites()->click();
    // The space and the line end pick out the label alone: the line holds "Brackenhold" three
    // times, twice in the path and once as label, yet this count is 1.
    QCOMPARE(bookmarks().count(QStringLiteral(" Brackenhold\n")), 1);
    QVERIFY2(bookmarks().contains(QStringLiteral("Brackenhold-BrackenholdFileProvider Brackenhold")), qPrintable(bookmarks()));
    preferences->finderFavourites()->click();
    QCOMPARE(bookmarks().count(QStringLiteral("Brackenhold")), 0);
}

void TestMenuWindows::bulkUploaderRoad()
{
    // Nobody signed in: there is no server to upload to, and the login window asks for one.
    entry(*m_controller, QStringLiteral("Bulk Uploader…"))->trigger();
    QVERIFY(!m_controller->uploadSelectionController());
    QVERIFY(m_login->visible);

    TransferHarness harness;
    QVERIFY(harness.isReady());
    QVERIFY(QDir().mkpath(harness.serverLocal(QStringLiteral("Share/dest"))));
    const QString tree = harness.local(QStringLiteral("tree"));
    QVERIFY(TransferHarness::writeFile(tree + QStringLiteral("/a.txt"), TransferHarness::randomBytes(1000)));
    m_controller->showUploaderSelection(tree);
    QPointer<UploaderSelectionController> selection = m_controller->uploadSelectionController();
    QVERIFY(selection);
    QVERIFY(QTest::qWaitForWindowExposed(selection));
    QCOMPARE(selection->localTextField()->text(), tree);
    QCOMPARE(selection->mountPath, cloudStorageMountPath());
    selection->serverTextField()->setText(QStringLiteral("/Share/dest"));
    selection->uploadButton()->click();
    QVERIFY(QTest::qWaitFor([&] { return m_controller->uploadController() != nullptr; }, 60000));
    // The selection window is deleted once the upload window has taken over, and the QPointer
    // shows it.
    QVERIFY(QTest::qWaitFor([&] { return !selection; }, 5000));
    QPointer<UploaderController> progress = m_controller->uploadController();
    // One item, because the tree holds just a.txt.
    QCOMPARE(progress->items().size(), 1);
    QVERIFY(progress->isVisible());
    progress->allButton()->click();
    QVERIFY(QTest::qWaitFor([&] { return progress->isFinished(); }, 60000));
    QVERIFY(QFile::exists(harness.serverLocal(QStringLiteral("Share/dest/a.txt"))));
    closeAlerts(progress);
    // The same button has two roles: the first press led to the finished transfer, this one closes
    // the window and deletes it.
    progress->allButton()->click();
    QVERIFY(QTest::qWaitFor([&] { return !progress; }, 5000));
}

QTEST_MAIN(TestMenuWindows)
#include "tst_MenuWindows.moc"
