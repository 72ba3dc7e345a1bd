// The browser window against the test server: loading, share roots, navigation, list view,
// sorting and filtering, refreshes and the shell's opening.

#include "BrowserFixture.h"

#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"

#include "browser/BKHOutlineView.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

namespace {

// Flattens the two levels of the side list into strings: children are indented by two spaces and a
// selected child gets a trailing "*". With Sales selected its row reads "  Sales*", so a test can
// compare the full list or filter on "*" to see which share is marked.
QStringList sideRows(const DLPController& window)
{
    QStringList rows;
    QTreeWidget* side = window.sideOutlineView();
    for (int i = 0; i < side->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = side->topLevelItem(i);
        rows.append(top->text(0));
        for (int j = 0; j < top->childCount(); ++j)
            rows.append(QStringLiteral("  ") + top->child(j)->text(0) + (top->child(j)->isSelected() ? "*" : ""));
    }
    return rows;
}

// Gives an empty string while there is no current item, as before the view has loaded, so a
// comparison fails with a readable value instead of reading through null.
QString currentPath(const DLPController& window)
{
    return window.currentItem() ? window.currentItem()->fullPath : QString();
}

// Keeps the order of the storage, oldest entry first, so last() of the result is the entry pushed
// most recently.
QStringList paths(const Stack<DLPItemRef>& stack)
{
    QStringList out;
    for (const DLPItemRef& item : stack.storage)
        out.append(item->fullPath);
    return out;
}

// Enters a share from the side list and waits until its folder shows.
void enterShare(DLPController& window, const QString& name)
{
    QTreeWidgetItem* shares = window.sideOutlineView()->topLevelItem(0);
    // Selecting a row that is already selected changes nothing and would raise no selection
    // change. Clearing first makes the selection below a real change and leaves no second share
    // marked.
    window.sideOutlineView()->clearSelection();
    for (int i = 0; i < shares->childCount(); ++i) {
        // Compares the start of the text only, since a row can carry a suffix: "Locked" has to
        // find "Locked [restricted]".
        if (shares->child(i)->text(0).startsWith(name))
            shares->child(i)->setSelected(true);
    }
    QTRY_COMPARE(currentPath(window), QLatin1Char('/') + name);
    QVERIFY(settle(window));
}

// Enters a direct child of the current folder by name, calling enterItem instead of clicking a
// row. The current folder must have been listed already, or the lookup finds nothing and the check
// fails with the name as its message.
void enter(DLPController& window, const QString& name)
{
    const DLPItemRef folder = childNamed(window.currentItem(), name);
    QVERIFY2(folder, qPrintable(name));
    window.enterItem(folder);
    QVERIFY(settle(window));
}

} // namespace

// Tests of DLPController, which Qt Test finds as private slots and runs one by one, with init()
// before and cleanup() after each. A test builds its own fixture first and its own window second;
// as locals are destroyed in reverse order, the window goes while the test server is still there.
// Session is static and shared by the tests, so init() resets it. A typical test loads the view,
// navigates, waits with settle() or a QTRY macro, then checks the window's state and the requests
// the server recorded.
class tst_DLPController : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        useServerApiTestEnvironment();
        // Texts that follow the locale, such as "5 bytes", are compared literally, so the default
        // locale is fixed before a window is built.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Session state outlives a test: openByPath() removes the shares and the token, and without
    // this reset the tests after it would start without them.
    void init() { Session::resetForTesting(); }
    // Nothing the window does waits on the network on its thread.
    void cleanup() { QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0); }

    // Follows the root's children through three states: the share roots right after loading, the
    // server's listing of "dav" once it arrives, and the share roots again after a tick. The names
    // are the same in the last two, so the paths tell them apart: "dav\Locked" is a listed folder,
    // "/Locked" a share root.
    void viewLoadListsRootAndShares()
    {
        BrowserFixture fixture;
        DLPController window;
        QCOMPARE(window.sortKey(), QStringLiteral("Name"));
        QVERIFY(window.ascending());
        QVERIFY(window.navigationStack().storage.isEmpty() && window.navigationBackStack().storage.isEmpty());
        QVERIFY(!window.currentItem());

        window.loadViewIfNeeded();
        QCOMPARE(window.currentItem(), window.root());
        // Loading the view already puts the root into the back history, which is why the paths
        // expected in later tests begin with "dav".
        QCOMPARE(paths(window.navigationStack()), QStringList{"dav"});
        QCOMPARE(window.viewType(), int(DLPController::ListView));
        QCOMPARE(window.refreshTimer()->interval(), 10000);
        QVERIFY(window.refreshTimer()->isActive());
        // The side list keeps the order of the shares, with Team A before Sales, while the list
        // view further down sorts by name and puts Sales before Team A.
        QCOMPARE(sideRows(window), (QStringList{"Shares", "  Locked [restricted]", "  Projects", "  Team A", "  Sales"}));
        QVERIFY(window.pathMenu()->isEmpty());

        // The root's own listing ("dav") replaces the share roots until the next refresh tick.
        QTRY_COMPARE(harness(fixture).server().requests(folderListingEndpoint()).size(), 1);
        QCOMPARE(harness(fixture).server().requests(folderListingEndpoint()).first().query.value("path"), QStringLiteral("dav"));
        QTRY_COMPARE(shownNames(window), (QStringList{"Locked", "Projects", "Sales", "Team A"}));
        QCOMPARE(window.root()->child.first()->fullPath, QStringLiteral("dav\\Locked"));
        QTRY_COMPARE(harness(fixture).server().requests("/api/v1/server/GetViewerSupportedFileTypes").size(), 1);
        QTRY_VERIFY(Session::viewerFileTypes().has_value());

        // The tick is called directly, so the test need not wait out the timer's 10 seconds.
        window.refreshTick();
        QCOMPARE(window.root()->child.size(), window.dlpFolders().size());
        for (const DLPItemRef& share : window.dlpFolders())
            QVERIFY(window.root()->child.contains(share));
        QCOMPARE(shownNames(window), (QStringList{"Locked", "Projects", "Sales", "Team A"}));
        QCOMPARE(window.root()->child.first()->fullPath, QStringLiteral("/Locked"));
    }

    // Unchanged shares keep their objects and place; a new share goes to the end; the current
    // folder is not listed by the tick.
    void refreshTickMergesShares()
    {
        BrowserFixture fixture;
        DLPController window;
        window.loadViewIfNeeded();
        enterShare(window, QStringLiteral("Sales"));
        const QList<DLPItemRef> before = window.dlpFolders();
        // Requests made while entering Sales are dropped here, so the count at the end covers the
        // ticks alone.
        harness(fixture).server().clearRequests();

        window.refreshTick();
        QCOMPARE(window.dlpFolders(), before);
        // The new list starts with Sales and ends with Locked and Archive. The merge must still
        // give Locked, Projects, Team A, Sales in their old order, with Archive as the fifth.
        // "Team%20A" arrives percent-encoded and has to match the existing "Team A".
        BrowserFixture::setShares(R"([{"SharePath":"Sales"},{"SharePath":"Projects","StackedShares":[{"ShareName":"Team%20A","DownloadEnabled":true}]},
                                      {"SharePath":"Locked","DownloadEnabled":false},{"SharePath":"Archive"}])");
        window.refreshTick();
        QCOMPARE(window.dlpFolders().mid(0, 4), before);
        QCOMPARE(window.dlpFolders().last()->Name, QStringLiteral("Archive"));
        QCOMPARE(sideRows(window).last(), QStringLiteral("  Archive"));
        // Rows are reselected by position.
        QCOMPARE(sideRows(window).at(4), QStringLiteral("  Sales*"));
        // Leaves time for a listing to reach the server if a tick had started one; a count of zero
        // taken at once would prove nothing.
        QTest::qWait(50);
        QCOMPARE(harness(fixture).server().requests(folderListingEndpoint()).size(), 0);
        QCOMPARE(currentPath(window), QStringLiteral("/Sales"));
    }

    // Goes from share to share through the side list, first by selection and then by mouse. The
    // listing counts show whether a click really loaded the share again, which the path alone
    // could not tell.
    void sideListShowsShareAndSelectsIt()
    {
        BrowserFixture fixture;
        DLPController window;
        window.loadViewIfNeeded();
        // Once the root's own listing has replaced the share roots, a share is still found.
        QVERIFY(settle(window));
        QCOMPARE(window.root()->child.first()->fullPath, QStringLiteral("dav\\Locked"));
        enterShare(window, QStringLiteral("Locked"));
        QCOMPARE(shownNames(window), QStringList{"secret.pdf"});
        QVERIFY(window.currentItem()->downloadDisabled);
        // The restriction of a share passes down to the items listed in it, and the list model
        // hands it on for each row through RestrictedRole.
        QVERIFY(window.currentItem()->child.first()->downloadDisabled);
        QVERIFY(window.listModel()->index(0, 0).data(BrowserListModel::RestrictedRole).toBool());
        QCOMPARE(window.titleLabel()->text(), QStringLiteral("Locked"));
        QCOMPARE(sideRows(window).filter("*"), QStringList{"  Locked [restricted]*"});
        // A click on a share shows it; a click on the share already selected shows it again.
        enterShare(window, QStringLiteral("Sales"));
        enter(window, QStringLiteral("Reports"));
        QTreeWidget* side = window.sideOutlineView();
        // Children follow the share order Locked, Projects, Team A, Sales, so index 3 is Sales and
        // index 1, used below, is Projects.
        QTreeWidgetItem* sales = side->topLevelItem(0)->child(3);
        // Sales stays selected while the window is in its Reports folder. The click below
        // therefore changes no selection, and the window has to react to the click itself.
        QVERIFY(sales->isSelected());
        harness(fixture).server().clearRequests();
        QTest::mouseClick(side->viewport(), Qt::LeftButton, {}, side->visualItemRect(sales).center());
        QTRY_COMPARE(currentPath(window), QStringLiteral("/Sales"));
        QVERIFY(settle(window));
        QCOMPARE(harness(fixture).server().requests(folderListingEndpoint()).size(), 2); // the share, then the setter
        QTreeWidgetItem* projects = side->topLevelItem(0)->child(1);
        QTest::mouseClick(side->viewport(), Qt::LeftButton, {}, side->visualItemRect(projects).center());
        QTRY_COMPARE(currentPath(window), QStringLiteral("/Projects"));
        QVERIFY(settle(window));
        // The requests were not cleared in between: two listings for Sales and two more for
        // Projects make four.
        QCOMPARE(harness(fixture).server().requests(folderListingEndpoint()).size(), 4);

        // The "Shares" row cannot be selected.
        QVERIFY(!(window.sideOutlineView()->topLevelItem(0)->flags() & Qt::ItemIsSelectable));
        // Shares chosen in the side list join no history; entering a folder does.
        QCOMPARE(paths(window.navigationStack()), (QStringList{"dav", "/Sales"}));
    }

    // Back and forward follow the two histories; entering a folder keeps the forward one.
    void navigationHistories()
    {
        BrowserFixture fixture;
        DLPController window;
        window.loadViewIfNeeded();
        // The back history holds only the root, which is also the current folder. Going back
        // therefore leaves the path at "dav" and moves that entry to the forward history.
        window.goBack();
        QCOMPARE(currentPath(window), QStringLiteral("dav"));
        QCOMPARE(paths(window.navigationBackStack()), QStringList{"dav"});

        enterShare(window, QStringLiteral("Sales"));
        enter(window, QStringLiteral("Reports"));
        enter(window, QStringLiteral("Sub"));
        // Entering a folder records the one being left: Sales on entering Reports, Reports on
        // entering Sub. Sub is current and so not in the list.
        QCOMPARE(paths(window.navigationStack()), (QStringList{"/Sales", "/Sales\\Reports"}));
        window.goBack();
        QCOMPARE(currentPath(window), QStringLiteral("/Sales\\Reports"));
        window.goBack();
        QCOMPARE(currentPath(window), QStringLiteral("/Sales"));
        // The back history is empty by now. The call must leave the folder alone and add nothing
        // to the forward history, or the goForward() below would give Sales instead of Reports.
        window.goBack();
        QCOMPARE(currentPath(window), QStringLiteral("/Sales"));
        window.goForward();
        QCOMPARE(currentPath(window), QStringLiteral("/Sales\\Reports"));
        QVERIFY(settle(window));
        // Sub is still waiting in the forward history from the first goBack(). Entering it by hand
        // does not remove it, so the next goForward() leads to Sub once more.
        enter(window, QStringLiteral("Sub"));
        QCOMPARE(paths(window.navigationBackStack()).last(), QStringLiteral("/Sales\\Reports\\Sub"));
        window.goForward();
        QCOMPARE(currentPath(window), QStringLiteral("/Sales\\Reports\\Sub"));
        QVERIFY(window.backButton()->isEnabled() && window.forwardButton()->isEnabled());
    }

    // Header clicks: same column inverts, another column keeps the direction.
    void headerClicksSort()
    {
        BrowserFixture fixture;
        DLPController window;
        window.loadViewIfNeeded();
        enterShare(window, QStringLiteral("Sales"));
        enter(window, QStringLiteral("Reports"));
        // Names sort without regard to case and with digits read as numbers: B2 comes before b10
        // because 2 is less than 10, and a1 comes before B2 although a capital letter has the
        // lower character code.
        QTRY_COMPARE(shownNames(window), (QStringList{"a1.docx", "B2.pdf", "b10.txt", "Sub"}));
        QHeaderView* header = window.outlineView()->header();
        // Emits the header's signal instead of sending a mouse press, so the window need not be
        // shown. Events are processed afterwards so that queued work is done before the checks.
        auto click = [&](int column) {
            emit header->sectionClicked(column);
            QCoreApplication::processEvents();
        };
        click(BrowserListModel::NameColumn);
        QVERIFY(!window.ascending());
        QCOMPARE(shownNames(window), (QStringList{"Sub", "b10.txt", "B2.pdf", "a1.docx"}));
        // A new column takes over the descending order left by the click on the name column. The
        // folder Sub then leads and B2.pdf ends the list.
        click(BrowserListModel::LengthColumn);
        QCOMPARE(window.sortKey(), QStringLiteral("Length"));
        QVERIFY(!window.ascending());
        QCOMPARE(shownNames(window).first(), QStringLiteral("Sub"));
        QCOMPARE(shownNames(window).last(), QStringLiteral("B2.pdf"));
        // The second click on the same column turns the order round. Sub now comes last: a folder
        // sorts after the files by length, although its cell shows only "--".
        click(BrowserListModel::LengthColumn);
        QCOMPARE(shownNames(window), (QStringList{"B2.pdf", "b10.txt", "a1.docx", "Sub"}));
        click(BrowserListModel::KindColumn);
        QVERIFY(window.ascending());
        QCOMPARE(shownNames(window).first(), QStringLiteral("Sub"));
        QCOMPARE(window.listModel()->index(0, BrowserListModel::KindColumn).data().toString(), QStringLiteral("Folder"));
        QCOMPARE(window.listModel()->index(0, BrowserListModel::LengthColumn).data().toString(), QStringLiteral("--"));
        click(BrowserListModel::DateColumn);
        QCOMPARE(window.sortKey(), QStringLiteral("dateModified"));
    }

    // The header menu hides and shows the optional columns; the name column has no entry. The
    // column fit is the widest text plus a margin.
    void columns()
    {
        BrowserFixture fixture;
        DLPController window;
        window.show();
        window.loadViewIfNeeded();
        QStringList entries;
        for (QAction* action : window.headerMenu()->actions())
            entries.append(action->objectName());
        QCOMPARE(entries, (QStringList{"Kind", "Length", "dateModified"}));
        // The entries stand in the order Kind, Length, dateModified, so index 1 is the length
        // column. Each trigger toggles it, the first hiding and the second showing it.
        QAction* size = window.headerMenu()->actions().at(1);
        size->trigger();
        QVERIFY(window.outlineView()->isColumnHidden(BrowserListModel::LengthColumn));
        size->trigger();
        QVERIFY(!window.outlineView()->isColumnHidden(BrowserListModel::LengthColumn));

        enterShare(window, QStringLiteral("Sales"));
        enter(window, QStringLiteral("Reports"));
        enter(window, QStringLiteral("Sub"));
        // A file is not entered; opening it is handed on.
        QSignalSpy opened(&window, &DLPController::openItemRequested);
        window.enterItem(childNamed(window.currentItem(), QStringLiteral("inner.txt")));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(currentPath(window), QStringLiteral("/Sales\\Reports\\Sub"));
        const QFontMetrics metrics(window.outlineView()->font());
        // The name column adds 32 pixels to its widest text and the other columns checked here add
        // 8. The folder holds only inner.txt, so its name and its size of 5 bytes are the widest
        // texts.
        QCOMPARE(window.outlineView()->sizeHintForColumn(0), metrics.horizontalAdvance(QStringLiteral("inner.txt")) + 32);
        QCOMPARE(window.outlineView()->sizeHintForColumn(2), metrics.horizontalAdvance(QStringLiteral("5 bytes")) + 8);
        // With no row left there is no text to measure, and the hint falls to the bare margin: 32
        // for the name column, 8 for the next.
        window.searchTextField()->setText(QStringLiteral("nothing matches"));
        QCOMPARE(window.outlineView()->sizeHintForColumn(0), 32);
        QCOMPARE(window.outlineView()->sizeHintForColumn(1), 8);
    }

    // A folder row opens in place and is listed each time; the filter applies at every level.
    void expandingAndFiltering()
    {
        BrowserFixture fixture;
        DLPController window;
        window.loadViewIfNeeded();
        enterShare(window, QStringLiteral("Sales"));
        QTRY_COMPARE(shownNames(window), (QStringList{"notes.txt", "Reports"}));
        const QModelIndex reports = window.listModel()->index(1, 0);
        harness(fixture).server().clearRequests();
        window.outlineView()->expand(reports);
        // The index of Reports is fetched anew at each use, because a plain QModelIndex must not
        // be relied on once the model has changed.
        QTRY_COMPARE(shownNames(window, window.listModel()->index(1, 0)), (QStringList{"a1.docx", "B2.pdf", "b10.txt", "Sub"}));
        QCOMPARE(harness(fixture).server().requests(folderListingEndpoint()).size(), 1);

        // An upload under way into the folder shows in the file's row.
        const QModelIndex b2 = window.listModel()->index(1, 0, window.listModel()->index(1, 0));
        // Without an upload the role gives an invalid value rather than 0, so a row can tell "no
        // upload" from "just started".
        QVERIFY(!b2.data(BrowserListModel::UploadProgressRole).isValid());
        // The key uses forward slashes and leaves out the extension, yet it has to reach the row
        // of B2.pdf in "/Sales\Reports". The value is read from the map on request, so the row
        // shows 0.4 without a new listing.
        window.uploadProgress().insert(QStringLiteral("/Sales/Reports/B2"), 0.4);
        QCOMPARE(b2.data(BrowserListModel::UploadProgressRole).toDouble(), 0.4);
        window.uploadProgress().clear();

        // The filter ignores case: "P" matches Reports but not notes.txt, and inside Reports only
        // B2.pdf. Reports moves from row 1 to row 0 and must stay expanded through that change.
        window.searchTextField()->setText(QStringLiteral("P"));
        QCOMPARE(shownNames(window), QStringList{"Reports"});
        QVERIFY(window.outlineView()->isExpanded(window.listModel()->index(0, 0)));
        QCOMPARE(shownNames(window, window.listModel()->index(0, 0)), QStringList{"B2.pdf"});
        window.searchTextField()->clear();
        QCOMPARE(shownNames(window), (QStringList{"notes.txt", "Reports"}));

        // Opening the row again asks the server again even though its children are known, which
        // brings the count since clearRequests() to two.
        window.outlineView()->collapse(window.listModel()->index(1, 0));
        window.outlineView()->expand(window.listModel()->index(1, 0));
        QTRY_COMPARE(harness(fixture).server().requests(folderListingEndpoint()).size(), 2);
    }

    // Selections map back to items by displayed position, in ascending order; a click below the
    // rows clears the item the context menu acts on.
    void selectionRules()
    {
        BrowserFixture fixture;
        DLPController window;
        // The clicks below need real row positions, so the window is shown at a fixed size that
        // leaves empty space under its four rows.
        window.resize(800, 500);
        window.show();
        window.loadViewIfNeeded();
        enterShare(window, QStringLiteral("Sales"));
        enter(window, QStringLiteral("Reports"));
        QTRY_COMPARE(shownNames(window), (QStringList{"a1.docx", "B2.pdf", "b10.txt", "Sub"}));

        QItemSelectionModel* selection = window.outlineView()->selectionModel();
        // Row 3 is selected before row 1, so the expected result, B2.pdf and then Sub, shows that
        // the order comes from the position and not from the time of selection.
        selection->select(window.listModel()->index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        selection->select(window.listModel()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QStringList selected;
        for (const DLPItemRef& item : window.selectedItems())
            selected.append(item->Name);
        QCOMPARE(selected, (QStringList{"B2.pdf", "Sub"}));

        const QRect row = window.outlineView()->visualRect(window.listModel()->index(2, 0));
        QTest::mouseClick(window.outlineView()->viewport(), Qt::LeftButton, {}, row.center());
        QVERIFY(window.menuSelectedItem());
        QCOMPARE(window.menuSelectedItem()->Name, QStringLiteral("b10.txt"));
        // A height of 400 lies below the last of the four rows, so the click hits no item.
        QTest::mouseClick(window.outlineView()->viewport(), Qt::LeftButton, {}, QPoint(row.center().x(), 400));
        QVERIFY(!window.menuSelectedItem());

        // The icon view's positions are those of the filtered list.
        window.changeViewType(DLPController::IconView);
        // The filter "b" leaves B2.pdf, b10.txt and Sub, which makes row 1 b10.txt. In the
        // unfiltered list row 1 would be B2.pdf, so a wrong mapping shows up in the name.
        window.searchTextField()->setText(QStringLiteral("b"));
        window.collectionView()->selectionModel()->select(window.listModel()->index(1, 0), QItemSelectionModel::Select);
        QCOMPARE(window.selectedItems().size(), 1);
        QCOMPARE(window.selectedItems().first()->Name, QStringLiteral("b10.txt"));
    }

    // A failed refresh keeps the folder as it was and stops the busy indicator.
    void failedRefreshKeepsChildren()
    {
        BrowserFixture fixture;
        DLPController window;
        // isVisible() is true only when the parents are shown too, so the window has to be on
        // screen for the checks of the indicator and the label.
        window.show();
        window.loadViewIfNeeded();
        enterShare(window, QStringLiteral("Sales"));
        const QList<DLPItemRef> before = window.currentItem()->child;
        QCOMPARE(before.size(), 2);
        TestServer::Fault slowFailure;
        slowFailure.endpoint = folderListingEndpoint();
        slowFailure.status = 500;
        slowFailure.body = R"({"ExceptionMessage":"boom"})";
        // Holding the answer back for 400 ms keeps the refresh running long enough for the busy
        // indicator to be seen.
        slowFailure.delayMs = 400;
        harness(fixture).server().addFault(slowFailure);
        window.refreshCurrentItem();
        // The loading flag is set before refreshCurrentItem() returns. The indicator may follow
        // later, which is why it is waited for.
        QVERIFY(window.isLoading());
        QTRY_VERIFY(window.loadingProgress()->isVisible());
        QVERIFY(settle(window));
        QVERIFY(!window.isLoading());
        QTRY_VERIFY(!window.loadingProgress()->isVisible());
        // Compares the item references themselves, so replacing the children with equal copies
        // would fail here as well.
        QCOMPARE(window.currentItem()->child, before);
        QCOMPARE(shownNames(window), (QStringList{"notes.txt", "Reports"}));
        QTRY_VERIFY(window.listingFailureLabel()->isVisible());
        QVERIFY2(window.listingFailureLabel()->text().contains(QStringLiteral("“Sales” could not be listed")),
                 qPrintable(window.listingFailureLabel()->text()));
        QVERIFY(window.listingFailureLabel()->text().contains(QStringLiteral("boom")));

        harness(fixture).server().clearFaults();
        harness(fixture).writeFile(QStringLiteral("Sales/added.txt"), "new");
        window.refreshCurrentItem();
        QTRY_COMPARE(shownNames(window), (QStringList{"added.txt", "notes.txt", "Reports"}));
        QVERIFY(!window.listingFailureLabel()->isVisible());
        // A successful refresh merges as well: the two known items keep their objects and only
        // added.txt is new. Code that holds an item across a refresh relies on this.
        QVERIFY(window.currentItem()->child.contains(before.at(0)) && window.currentItem()->child.contains(before.at(1)));
    }

    // A folder never listed before, with the server gone: the window says so instead of showing
    // an empty folder, also after Refresh.
    void unreachableServerIsNotAnEmptyFolder()
    {
        BrowserFixture fixture;
        DLPController window;
        window.show();
        window.loadViewIfNeeded();
        enterShare(window, QStringLiteral("Sales"));
        QVERIFY(!window.listingFailureLabel()->isVisible());
        // The server stops after Sales was listed, so Reports is known as an item but has never
        // had a listing of its own to fall back on.
        harness(fixture).server().stop();
        enter(window, QStringLiteral("Reports"));
        QVERIFY(shownNames(window).isEmpty());
        QTRY_VERIFY(window.listingFailureLabel()->isVisible());
        const QString text = window.listingFailureLabel()->text();
        QVERIFY2(text.contains(QStringLiteral("“Reports” could not be listed: the server could not be reached")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Refresh")));
        // A second failure must keep the message up. The path stays in Reports, so the user can
        // refresh again from there.
        window.refreshCurrentItem();
        QVERIFY(settle(window));
        QVERIFY(window.listingFailureLabel()->isVisible());
        QVERIFY(shownNames(window).isEmpty());
    }

    // The menu offers the folders above the current one, outermost first, and each entry carries
    // its depth from 0. "/Projects\2024\Reports" gives Projects with 0 and 2024 with 1; the last
    // part is the folder itself and is left out. The first half passes paths directly, the second
    // half navigates and uses the entries.
    void pathMenu()
    {
        BrowserFixture fixture;
        DLPController window;
        window.loadViewIfNeeded();
        window.updatePathMenu(QStringLiteral("/Projects\\2024\\Reports"));
        const QList<QAction*> entries = window.pathMenu()->actions();
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries.at(0)->text(), QStringLiteral("Projects"));
        QCOMPARE(entries.at(0)->data().toInt(), 0);
        QCOMPARE(entries.at(1)->text(), QStringLiteral("2024"));
        QCOMPARE(entries.at(1)->data().toInt(), 1);
        QVERIFY(!entries.at(0)->icon().isNull());
        window.updatePathMenu(QStringLiteral("/Projects"));
        QVERIFY(window.pathMenu()->isEmpty());

        enterShare(window, QStringLiteral("Projects"));
        enter(window, QStringLiteral("2024"));
        enter(window, QStringLiteral("Reports"));
        QCOMPARE(window.pathMenu()->actions().size(), 2);
        window.pathMenu()->actions().at(1)->trigger();
        QTRY_COMPARE(currentPath(window), QStringLiteral("/Projects\\2024"));
        // Entering Reports had recorded 2024. Going up through the menu does not add Reports, so
        // 2024 is still the last entry.
        QCOMPARE(paths(window.navigationStack()).last(), QStringLiteral("/Projects\\2024"));
        QTRY_COMPARE(shownNames(window), QStringList{"Reports"});
        // The menu was rebuilt for "/Projects\2024", which has one folder above it, so index 0 is
        // Projects.
        window.pathMenu()->actions().at(0)->trigger();
        QTRY_COMPARE(currentPath(window), QStringLiteral("/Projects"));
        QTRY_COMPARE(sideRows(window).filter("*"), QStringList{"  Projects*"});
    }

    // The shell's opening by path: a share is shown in the icon view and `loading` clears, also
    // when nothing matches or there is no session.
    void openByPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("emptyRoot");
        QTest::addColumn<QString>("current");
        QTest::newRow("share") << "/Locked" << true << false << "/Locked";
        QTest::newRow("no match") << "/Nowhere" << true << false << "dav";
        // Listed roots carry "dav\\" paths, so a share path finds none of them.
        QTest::newRow("empty roots keep the restricted ones") << "/Locked" << true << true << "dav";
        // With the token removed as well, the window stays at the root, but `loading` still has to
        // clear.
        QTest::newRow("no session") << "/Locked" << false << true << "dav";
    }

    // Runs once for each row of openByPath_data(), reading the columns by name. The session is
    // changed before the window is built, so the window never sees the fixture's shares or token
    // in the rows that take them away.
    void openByPath()
    {
        QFETCH(QString, path);
        QFETCH(bool, signedIn);
        QFETCH(bool, emptyRoot);
        QFETCH(QString, current);
        BrowserFixture fixture;
        if (emptyRoot)
            Session::setShares(std::nullopt);
        if (!signedIn)
            Session::setToken(std::nullopt);
        DLPController window;
        // Set by hand before opening, so that the later check proves open() clears it and it was
        // not simply false from the start.
        window.loading = true;
        window.reloadShares();
        // As the shell does it: the view loads, then the share opens at once. With no roots,
        // the root's own listing is let finish first, so that the two listings do not race.
        window.showWindow();
        if (emptyRoot && signedIn) {
            QVERIFY(settle(window));
            // Emptied by hand so that open() finds no roots and has to have them listed again.
            window.root()->child.clear();
        }
        window.open(path, true);
        QCOMPARE(window.viewType(), int(DLPController::IconView));
        QTRY_VERIFY(!window.loading);
        QVERIFY(settle(window));
        QCOMPARE(currentPath(window), current);
        if (emptyRoot && signedIn) {
            // Of the four folders under "dav" only the restricted Locked is left after this
            // listing, hence one child.
            QTRY_COMPARE(window.root()->child.size(), 1);
            QCOMPARE(window.root()->child.first()->Name, QStringLiteral("Locked"));
        }
        if (current == path)
            QCOMPARE(window.currentItem()->child.size(), 1);
    }

    // The share list carries no dates; the rows the root listing dated keep them across ticks.
    void shareRowsKeepTheirDates()
    {
        BrowserFixture fixture;
        DLPController window;
        window.loadViewIfNeeded();
        QVERIFY(settle(window));
        const auto dates = [&window] {
            QStringList texts;
            BrowserListModel* model = window.listModel();
            for (int row = 0; row < model->rowCount(); ++row)
                texts.append(model->index(row, BrowserListModel::DateColumn).data().toString());
            return texts;
        };
        QTRY_COMPARE(shownNames(window), (QStringList{"Locked", "Projects", "Sales", "Team A"}));
        const QStringList listed = dates();
        // Rules out blank dates first; otherwise the comparisons after the ticks would also hold
        // if no date had ever been shown.
        QVERIFY(!listed.contains(QString()));
        window.refreshTick();
        // The path shows that the rows now come from the share roots and no longer from the
        // listing, so the dates must have been carried over from one to the other.
        QCOMPARE(window.root()->child.first()->fullPath, QStringLiteral("/Locked"));
        QCOMPARE(dates(), listed);
        // The second tick starts from share roots instead of listed folders, so the dates have to
        // survive this merge too.
        window.refreshTick();
        QCOMPARE(dates(), listed);
    }

    // Whatever takes the window into another share, the side list marks that share; at the
    // root it marks none.
    void sideListFollowsNavigation()
    {
        BrowserFixture fixture;
        DLPController window;
        window.loadViewIfNeeded();
        enterShare(window, QStringLiteral("Sales"));
        enter(window, QStringLiteral("Reports"));
        enterShare(window, QStringLiteral("Projects"));
        QCOMPARE(sideRows(window).filter("*"), QStringList{"  Projects*"});
        // Choosing Projects in the side list recorded nothing, so the last entry is Sales, stored
        // on entering Reports. Going back therefore leads to Sales and not to Reports.
        window.goBack();
        QCOMPARE(currentPath(window), QStringLiteral("/Sales"));
        QCOMPARE(sideRows(window).filter("*"), QStringList{"  Sales*"});
        window.goForward();
        QCOMPARE(sideRows(window).filter("*"), QStringList{"  Projects*"});
        QVERIFY(settle(window));
        // Going forward stored Sales again, so the first step returns to Sales and the second to
        // the root.
        window.goBack();
        window.goBack();
        QCOMPARE(currentPath(window), QStringLiteral("dav"));
        QCOMPARE(sideRows(window).filter("*"), QStringList{});
        QVERIFY(settle(window));
    }

    // A search that matches nothing says so over the list and icon views; the field's first
    // character starts a search and emptying it ends it, each with its log line.
    void searchThatMatchesNothing()
    {
        BrowserFixture fixture;
        auto log = std::make_shared<platform::MemoryLogDestination>();
        // The logger is shared by the whole process, so the destination added here is removed
        // again at the end of the test.
        platform::Logger::instance().addDestination(log);
        DLPController window;
        window.loadViewIfNeeded();
        enterShare(window, QStringLiteral("Sales"));
        // The window is never shown here, so isVisible() would be false for each label whatever
        // its state. isHidden() reports the label's own flag instead.
        for (QLabel* label : window.noMatchLabels())
            QVERIFY(label->isHidden());
        // keyClicks() sends one key at a time, so the text changes once per character; the log
        // lines counted below depend on that.
        QTest::keyClicks(window.searchTextField(), QStringLiteral("rep"));
        QCOMPARE(shownNames(window), QStringList{"Reports"});
        for (QLabel* label : window.noMatchLabels())
            QVERIFY(label->isHidden());
        QTest::keyClicks(window.searchTextField(), QStringLiteral("zz"));
        QVERIFY(shownNames(window).isEmpty());
        QCOMPARE(window.noMatchLabels().size(), 2);
        for (QLabel* label : window.noMatchLabels()) {
            QVERIFY(!label->isHidden());
            QCOMPARE(label->text(), QStringLiteral("No items match “repzz”"));
        }
        // Another folder with the same search still matches nothing, and says so.
        window.goBack();
        QVERIFY(settle(window));
        QVERIFY(!window.noMatchLabels().first()->isHidden());
        window.searchTextField()->clear();
        for (QLabel* label : window.noMatchLabels())
            QVERIFY(label->isHidden());
        QStringList searchLines;
        for (const QString& line : log->lines()) {
            // Keeps the last word of a matching line, the event's name, and drops whatever the
            // logger wrote before it.
            if (line.contains(QLatin1String("searchField")))
                searchLines.append(line.mid(line.lastIndexOf(u' ') + 1));
        }
        // Typing "rep" and "zz" makes five changes and clear() a sixth, enclosed by one start and
        // one end. The start comes before the first change and the end after the last.
        QCOMPARE(searchLines, (QStringList{"searchFieldDidStartSearching", "controlTextDidChange", "controlTextDidChange",
                                           "controlTextDidChange", "controlTextDidChange", "controlTextDidChange",
                                           "controlTextDidChange", "searchFieldDidEndSearching"}));
        platform::Logger::instance().removeDestination(log);
        QVERIFY(settle(window));
    }

    // The window is created on the heap so that it can be deleted in mid-test. QPointer turns null
    // when its object is destroyed, which shows that the timer goes with the window and cannot
    // fire afterwards.
    void timerStopsWithTheWindow()
    {
        BrowserFixture fixture;
        auto* window = new DLPController;
        window->loadViewIfNeeded();
        QPointer<QTimer> timer = window->refreshTimer();
        QVERIFY(timer->isActive());
        delete window;
        QVERIFY(!timer);
    }

private:
    static ServerApiHarness& harness(BrowserFixture& fixture) { return fixture.harness; }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output included below has to carry
// this file's name and follow the class.
QTEST_MAIN(tst_DLPController)
#include "tst_DLPController.moc"
