// The browser's file operations against the test server, the context menu's entries and the
// Get-Info window.

#include "OperationsFixture.h"

#include "browser/BKHOutlineView.h"
#include "platform/core/network/HttpSession.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

namespace {

// Gives files and folders alike, sorted by name, as they are on the server's disk.
// newFolderAndDocuments() compares two such lists to find what was added.
QStringList entriesOf(const QDir& dir)
{
    return dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

/// Selects the rows of the list with these names (and no other).
void selectRows(DLPController& window, const QStringList& names)
{
    // The rows below are added to the selection, so an earlier one has to go first.
    window.outlineView()->clearSelection();
    BrowserListModel* model = window.listModel();
    // Walks the top level only: rows inside an expanded folder are not reached, and a name that is
    // not found is passed over silently.
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        if (names.contains(index.data().toString()))
            window.outlineView()->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// Returns the visible entries in the order of the list below, not in the order of the menu, so
// expected lists must follow it. "copyMenuItem" is reported as "copy". The menu need not be on
// screen, since visibility is read from the entries themselves.
QStringList visibleEntries(const DLPController& window)
{
    QStringList names;
    for (const char* name : {"copyMenuItem", "cutMenuItem", "deleteMenuItem", "renameMenuItem", "saveMenuItem", "editLocalMenuItem",
                             "newSubMenuItem", "pasteMenuItem", "infoMenuItem", "shareMenuItem", "openOnlineMenuItem", "coEditMenuItem"}) {
        if (window.menuEntry(QString::fromLatin1(name))->isVisible())
            names.append(QString::fromLatin1(name).remove(QStringLiteral("MenuItem")));
    }
    return names;
}

// Builds an item from flag letters without asking the server: f file, b blocked, r restricted, o
// OneDrive, c co-edit link, w web-editing link. Empty flags give an ordinary folder.
DLPItemRef makeItem(const QString& flags, const QString& name)
{
    DLPItemRef item = DLPItem::make();
    item->Name = name;
    item->fullPath = QStringLiteral("/Share\\") + name;
    item->IsFile = flags.contains(u'f');
    item->blocked = flags.contains(u'b');
    item->downloadDisabled = flags.contains(u'r');
    if (flags.contains(u'o'))
        item->provider = QStringLiteral("OneDrive");
    if (flags.contains(u'c'))
        item->coEditUrl = QUrl(QStringLiteral("ms-word:ofe|u|https://sp.example/a.docx"));
    if (flags.contains(u'w'))
        item->wopiLink = QStringLiteral("https://h/Office.aspx?id=1");
    return item;
}

} // namespace

// The tests that use the server create the fixture before the window, so the window is destroyed
// first, while the server is still there. Most of them start an operation, let settleOperations()
// wait until it is done, and then look at the server's files. The list is refreshed separately,
// which is why its contents are often checked with a retry.
class tst_BrowserOperations : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { useServerApiTestEnvironment(); }
    // Session is static, so its contents would otherwise pass from one test to the next.
    void init() { Session::resetForTesting(); }
    // Fails a test whose operations made a synchronous request on the main thread, even when their
    // results were right.
    void cleanup() { QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0); }

    // New folder takes the first free number; a record with Exists false counts as free. New
    // Office documents go into the folder, never into a file's place.
    void newFolderAndDocuments()
    {
        BrowserFixture fixture;
        // With the plain name and number 1 taken, the new folder has to become "Untitled Folder
        // 2".
        fixture.harness.makeFolder(QStringLiteral("Sales/Untitled Folder"));
        fixture.harness.makeFolder(QStringLiteral("Sales/Untitled Folder 1"));
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        // No menu item means that the folder being shown is the target.
        window.setMenuSelectedItem(nullptr);
        window.createNewFolder();
        QVERIFY(settleOperations(window));
        const QDir sales(fixture.harness.rootPath() + QStringLiteral("/Sales"));
        QVERIFY(sales.exists(QStringLiteral("Untitled Folder 2")));
        // The folder exists on the server once the operation has settled, but the row appears only
        // after the list has been refreshed, hence the retry.
        QTRY_VERIFY(shownNames(window).contains(QStringLiteral("Untitled Folder 2")));

        window.setMenuSelectedItem(childNamed(window.currentItem(), QStringLiteral("notes.txt")));
        window.createOfficeDocument(QStringLiteral("docx"));
        // Checked without waiting: with a file as the menu's item nothing is even started.
        QCOMPARE(window.operationsInFlight(), 0);
        window.setMenuSelectedItem(nullptr);
        const QStringList before = entriesOf(sales);
        // The three are started one after the other without waiting, so they must not get in each
        // other's way.
        for (const QString& extension : {QStringLiteral("docx"), QStringLiteral("xlsx"), QStringLiteral("pptx")})
            window.createOfficeDocument(extension);
        QVERIFY(settleOperations(window));
        // The names of the new documents are not fixed here; what was there before is taken away
        // and the rest is examined.
        QStringList added = entriesOf(sales);
        for (const QString& name : before)
            added.removeAll(name);
        QCOMPARE(added.size(), 3);
        // Three entries were added and each of the three extensions is found among them, so there
        // is exactly one document of each kind.
        for (const QString& extension : {QStringLiteral(".docx"), QStringLiteral(".xlsx"), QStringLiteral(".pptx")})
            QVERIFY2(!added.filter(extension).isEmpty(), qPrintable(added.join(", ")));
    }

    // New folder from a file's menu, in the share and in a folder opened below it in the list:
    // the folder goes beside the file.
    void newFolderBesideAFile()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        window.setMenuSelectedItem(childNamed(window.currentItem(), QStringLiteral("notes.txt")));
        window.createNewFolder();
        QVERIFY(settleOperations(window));
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/Untitled Folder")));
        QTRY_VERIFY(shownNames(window).contains(QStringLiteral("Untitled Folder")));

        const QModelIndex reports = window.listModel()->indexOf(childNamed(window.currentItem(), QStringLiteral("Reports")).get());
        window.outlineView()->expand(reports);
        // Expanding the row starts a listing of "Reports". Its children can be looked up only when
        // that has arrived.
        QVERIFY(settle(window));
        const DLPItemRef inner = childNamed(childNamed(window.currentItem(), QStringLiteral("Reports")), QStringLiteral("b10.txt"));
        QVERIFY(inner);
        window.setMenuSelectedItem(inner);
        window.createNewFolder();
        QVERIFY(settleOperations(window));
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/Reports/Untitled Folder")));
        // Had the second folder gone into the share, "Untitled Folder" would have been taken there
        // and the name would have become "Untitled Folder 1".
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/Untitled Folder 1")));
        // Asking whether a name is free is normal work, not a failure to report.
        QCOMPARE(logLinesContaining({QStringLiteral(R"(key "Name" missing)"), QStringLiteral("Can't decode")}), QStringList());
    }

    // Deletes a folder with contents and a file in one go, and checks that the unselected
    // neighbour stays.
    void deleteMixedSelection()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        selectRows(window, {"Sub", "b10.txt"});
        window.deleteSelectedItems();
        // Checked before the server has finished: the menu must not hold on to an item that is
        // being deleted.
        QVERIFY(!window.menuSelectedItem());
        QVERIFY(settleOperations(window));
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/Reports/Sub")));
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/Reports/b10.txt")));
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/Reports/a1.docx")));
        // The order counts too. "a1.docx" before "B2.pdf" is an order that ignores case; by
        // character code the capital "B" would come first.
        QTRY_COMPARE(shownNames(window), (QStringList{"a1.docx", "B2.pdf"}));
    }

    // Copy then paste into the same folder makes " Copy" names; a second paste tries the same
    // names again. Cut then paste moves once; the next paste copies.
    void copyCutAndPaste()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        selectRows(window, {"Sub", "a1.docx"});
        // The argument tells a cut (true) from a copy (false).
        window.copyOperation(false);
        // The items travel over the system clipboard as JSON under the application's own type.
        const QByteArray json = QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("application/x-brackenhold-dlpitem"));
        QVERIFY(json.contains("a1.docx") && json.contains("Sub"));
        window.pasteItems();
        QVERIFY(settleOperations(window));
        // " Copy" goes before the extension of a file, and at the end of a folder's name.
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/Reports/a1 Copy.docx")));
        // Reading the inner file shows that the folder was copied with its contents and not just
        // created.
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Reports/Sub Copy/inner.txt")), QByteArray("inner"));
        QVERIFY(!window.cutOperation());

        // Into another folder: the names are free there.
        window.goBack();
        QVERIFY(settle(window));
        QCOMPARE(window.currentItem()->fullPath, QStringLiteral("/Sales"));
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        selectRows(window, {"b10.txt"});
        window.copyOperation(true);
        QVERIFY(window.cutOperation());
        window.goBack();
        QVERIFY(settle(window));
        window.pasteItems();
        // The cut ends as soon as the paste has begun, before the server has answered, so a second
        // paste cannot move the items again.
        QVERIFY(!window.cutOperation());
        QVERIFY(settleOperations(window));
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/b10.txt")));
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/Reports/b10.txt")));
        // After a cut the same items are copied, from where they were: that path is gone now, so
        // the server refuses and nothing changes.
        window.pasteItems();
        QVERIFY(settleOperations(window));
        // A copy taken from the new place would have appeared under this name, as "b10.txt" is
        // already in the folder.
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/b10 Copy.txt")));
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/b10.txt")));

        // A folder into a folder where its name is free keeps its name.
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        selectRows(window, {"Sub"});
        window.copyOperation(false);
        window.goBack();
        QVERIFY(settle(window));
        window.pasteItems();
        QVERIFY(settleOperations(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Sub/inner.txt")), QByteArray("inner"));
        // The "Sub Copy" made earlier is in "Reports". Here in "Sales" the name "Sub" was free, so
        // no second name was needed.
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/Sub Copy")));
    }

    // Names that would be empty, would mean the folder itself or its parent, or would hold a
    // separator and so point into another folder.
    void renameAndRefusedNames_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("slash") << "a/b.txt";
        QTest::newRow("backslash") << "a\\b.txt";
    }
    // Runs the whole sequence for each refused name: the refusal, then a rename that works, then
    // one that the server turns down.
    void renameAndRefusedNames()
    {
        QFETCH(QString, text);
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        const DLPItemRef notes = childNamed(window.currentItem(), QStringLiteral("notes.txt"));
        fixture.harness.server().clearRequests();
        QSignalSpy alerts(&window, &DLPController::alertShown);
        window.renameItem(notes, text);
        // The refusal comes inside renameItem(), before anything is sent, so neither this check
        // nor the one for running operations has to wait.
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first().at(0).toString(), QStringLiteral("Error"));
        QCOMPARE(alerts.first().at(1).toString(), QStringLiteral("The name “%1” cannot be used.").arg(text));
        QCOMPARE(window.operationsInFlight(), 0);
        for (QMessageBox* box : window.findChildren<QMessageBox*>())
            box->close();

        window.renameItem(notes, QStringLiteral("minutes.txt"));
        QVERIFY(settleOperations(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/minutes.txt")), QByteArray("notes"));
        // The item is changed in place, so the reference taken before the rename shows the new
        // name.
        QCOMPARE(notes->Name, QStringLiteral("minutes.txt"));
        // Only the last component is replaced; the mix of slash and backslash that the browser
        // uses is kept.
        QCOMPARE(notes->fullPath, QStringLiteral("/Sales\\minutes.txt"));
        // A failed move keeps the item as it was.
        fixture.harness.answer(QStringLiteral("/api/v1/file/MoveFile"), 200, "false");
        window.renameItem(notes, QStringLiteral("later.txt"));
        QVERIFY(settleOperations(window));
        QCOMPARE(notes->Name, QStringLiteral("minutes.txt"));
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/minutes.txt")));
    }

    // Renaming in place in the list: the edited text is the whole new name.
    void renameInList()
    {
        BrowserFixture fixture;
        DLPController window;
        // The editor and the key presses need a window that is really on screen.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        const DLPItemRef notes = childNamed(window.currentItem(), QStringLiteral("notes.txt"));
        selectRows(window, {"notes.txt"});
        window.renamePressed();
        QLineEdit* editor = window.outlineView()->findChild<QLineEdit*>();
        // The assignment inside the condition is intended: the search is repeated until the editor
        // appears, and the last result is kept. The editor is a child of the viewport, so that is
        // where it is looked for.
        QTRY_VERIFY(editor = window.outlineView()->viewport()->findChild<QLineEdit*>());
        // Replaces the extension too, so "notes.txt" has to become "agenda.md" and not
        // "agenda.md.txt".
        editor->setText(QStringLiteral("agenda.md"));
        // Return commits the edit; the rename on the server starts from there.
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(notes->Name, QStringLiteral("agenda.md"));
        QVERIFY(settleOperations(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/agenda.md")), QByteArray("notes"));
        QVERIFY(shownNames(window).contains(QStringLiteral("agenda.md")));
    }

    // The keys users reach for: F2 renames, Delete deletes (as the menu's entry, without a
    // question), F5 lists the folder again; a restricted item is neither renamed nor deleted.
    void keysRenameDeleteRefresh()
    {
        BrowserFixture fixture;
        DLPController window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        const DLPItemRef notes = childNamed(window.currentItem(), QStringLiteral("notes.txt"));
        selectRows(window, {"notes.txt"});
        // The keys are meant for the list, so it is given the focus; the same is done again below
        // after the inline editor has had it.
        window.outlineView()->setFocus();
        QTest::keyClick(window.outlineView(), Qt::Key_F2);
        QLineEdit* editor = nullptr;
        QTRY_VERIFY(editor = window.outlineView()->viewport()->findChild<QLineEdit*>());
        editor->setText(QStringLiteral("agenda.md"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(notes->Name, QStringLiteral("agenda.md"));
        QVERIFY(settleOperations(window));

        selectRows(window, {"agenda.md"});
        window.outlineView()->setFocus();
        // The operation must start straight from the key. A question would leave nothing running,
        // and the file would still be there afterwards.
        QTest::keyClick(window.outlineView(), Qt::Key_Delete);
        QVERIFY(settleOperations(window));
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/agenda.md")));
        QTRY_VERIFY(!shownNames(window).contains(QStringLiteral("agenda.md")));

        // Written straight to the server's disk, so the window cannot know of it before the folder
        // is listed again.
        fixture.harness.writeFile(QStringLiteral("Sales/added.txt"), "new");
        QTest::keyClick(window.outlineView(), Qt::Key_F5);
        QVERIFY(settle(window));
        QTRY_VERIFY(shownNames(window).contains(QStringLiteral("added.txt")));

        // Marks only the window's item. The server would still allow both operations, so the
        // refusal has to come from the window. This is done after the refresh, on the item that
        // the new listing brought.
        childNamed(window.currentItem(), QStringLiteral("added.txt"))->downloadDisabled = true;
        selectRows(window, {"added.txt"});
        window.outlineView()->setFocus();
        QTest::keyClick(window.outlineView(), Qt::Key_Delete);
        QTest::keyClick(window.outlineView(), Qt::Key_F2);
        // Neither key should do anything, so there is only time to wait for.
        QTest::qWait(200);
        QCOMPARE(window.operationsInFlight(), 0);
        // An editor from the earlier rename may still exist as a hidden child, so visibility is
        // checked and not absence.
        for (QLineEdit* field : window.outlineView()->viewport()->findChildren<QLineEdit*>())
            QVERIFY(!field->isVisible());
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/added.txt")));
    }

    // Save a copy changes only the last component; a name without an extension takes no dot, which a share could not hold.
    void saveCopy()
    {
        BrowserFixture fixture;
        // The folder's name contains the file's name. Replacing "notes.txt" throughout the path
        // would change the folder as well.
        fixture.harness.writeFile(QStringLiteral("Sales/notes.txt dir/notes.txt"), "inside");
        fixture.harness.writeFile(QStringLiteral("Sales/README"), "readme");
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QVERIFY(enterFolder(window, QStringLiteral("notes.txt dir")));
        window.setMenuSelectedItem(childNamed(window.currentItem(), QStringLiteral("notes.txt")));
        window.saveCopyPressed();
        QVERIFY(settleOperations(window));
        // "notes.txt" becomes "notes Copy.txt", and the contents show that the file in this folder
        // was copied, not the one above it.
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/notes.txt dir/notes Copy.txt")), QByteArray("inside"));
        window.goBack();
        QVERIFY(settle(window));
        window.setMenuSelectedItem(childNamed(window.currentItem(), QStringLiteral("README")));
        window.saveCopyPressed();
        QVERIFY(settleOperations(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/README Copy")), QByteArray("readme"));
    }

    // The selection moves into a new "Untitled Folder"; when that cannot be made nothing moves.
    void newFolderWithSelection()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        selectRows(window, {"a1.docx", "Sub"});
        window.newFolderWithSelectionPressed();
        QVERIFY(settleOperations(window));
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/Reports/Untitled Folder/a1.docx")));
        // The subfolder moved with its contents, below the new folder.
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/Reports/Untitled Folder/Sub/inner.txt")));
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/Reports/a1.docx")));
        QTRY_VERIFY(shownNames(window).contains(QStringLiteral("Untitled Folder")));
        QVERIFY(!shownNames(window).contains(QStringLiteral("a1.docx")));

        // The request succeeds, but its body "false" says that the folder was not made. The move
        // that depends on it must then not start.
        fixture.harness.answer(QStringLiteral("/api/v1/folder/CreateDirectory"), 200, "false");
        selectRows(window, {"b10.txt"});
        window.newFolderWithSelectionPressed();
        QVERIFY(settleOperations(window));
        // The file is still in its old place, so the selection was not sent to a folder that does
        // not exist.
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/Reports/b10.txt")));
    }

    void getInfo()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        // Without an item there is nothing to describe, and no window is created.
        window.setMenuSelectedItem(nullptr);
        window.infoPressed();
        QVERIFY(!window.infoWindow());

        DLPItemRef folder = childNamed(window.currentItem(), QStringLiteral("Reports"));
        window.setMenuSelectedItem(folder);
        window.infoPressed();
        // A QPointer turns null if the window is deleted, so the later comparison with the next
        // window does not rest on a dangling address.
        QPointer<InfoWindow> first = window.infoWindow();
        QVERIFY(first);
        QCOMPARE(first->windowTitle(), QStringLiteral("Reports Info"));
        QCOMPARE(first->fields.infoKindTextField->text(), QStringLiteral("Folder"));
        // A folder has no size to give, so both size fields show the placeholder.
        QCOMPARE(first->fields.sizeTextField->text(), QStringLiteral("--"));
        QCOMPARE(first->fields.infoSizeTextField->text(), QStringLiteral("--"));
        // One separator throughout, whatever the path was built with.
        QCOMPARE(first->fields.infoWhereTextField->text(), QStringLiteral("/Sales/Reports"));

        DLPItemRef budget = DLPItem::make();
        budget->Name = QStringLiteral("Budget.xlsx");
        budget->fullPath = QStringLiteral("/Sales\\Budget.xlsx");
        budget->IsFile = true;
        // With 1000 bytes to the KB this is 1.5, shown as the whole number 2. Divided by 1024 it
        // would be 1.46 and round to 1.
        budget->Length = 1500;
        budget->dateModified = QDateTime(QDate(2024, 3, 5), QTime(14, 7), Qt::LocalTime);
        window.setMenuSelectedItem(budget);
        window.infoPressed();
        QVERIFY(window.infoWindow() != first);
        InfoWindow* info = window.infoWindow();
        QCOMPARE(info->windowTitle(), QStringLiteral("Budget.xlsx Info"));
        QCOMPARE(info->fields.sizeTextField->text(), QStringLiteral("2 KB"));
        // Only the modification date was set, so the creation date shows the placeholder.
        QCOMPARE(info->fields.infoCreatedTextField->text(), QStringLiteral("--"));
        // The day has two digits and the time 24 hours. What stands between them, such as the
        // month's name, is left open.
        QVERIFY(info->fields.infoModifiedTextField->text().startsWith(QStringLiteral("05 ")));
        QVERIFY(info->fields.infoModifiedTextField->text().endsWith(QStringLiteral(", 14:07")));
        QCOMPARE(info->fields.subtitleTextField->text(), QStringLiteral("Modified: ") + info->fields.infoModifiedTextField->text());

        // Changes the same item, and the next infoPressed() must read it afresh. An extension that
        // no type is known for still has to give some text as the kind.
        budget->Name = QStringLiteral("plan.unknownext");
        window.infoPressed();
        QVERIFY(!window.infoWindow()->fields.infoKindTextField->text().isEmpty());
    }

    // The "image" column is the expected icon name of the open-online entry; an empty string there
    // means that it is not checked. "shown" follows the order of visibleEntries().
    void contextMenuTable_data()
    {
        QTest::addColumn<QString>("previous");   // flags of an item opened before (unchanged entries)
        QTest::addColumn<QString>("flags");      // f file, b blocked, r restricted, o OneDrive, c co-edit, w web link; "-" no item
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QString>("image");
        QTest::newRow("file") << "" << "f" << "a.txt"
            << QStringList{"copy", "cut", "delete", "rename", "save", "editLocal", "newSub", "paste", "info", "share"} << "smallIcon";
        // A folder gets the same entries as an ordinary file, including "editLocal".
        QTest::newRow("folder") << "" << "" << "Docs"
            << QStringList{"copy", "cut", "delete", "rename", "save", "editLocal", "newSub", "paste", "info", "share"} << "";
        // The restriction takes away the entries from "copy" to "newSub", while the two links add
        // "openOnline" and "coEdit".
        QTest::newRow("restricted Office file") << "" << "frwc" << "a.docx"
            << QStringList{"paste", "info", "share", "openOnline", "coEdit"} << "office365";
        // The web link alone brings "openOnline", even for a PDF; the Office icon does not come
        // with it.
        QTest::newRow("PDF with web link") << "" << "fw" << "a.pdf"
            << QStringList{"copy", "cut", "delete", "rename", "save", "editLocal", "newSub", "paste", "info", "share", "openOnline"} << "smallIcon";
        // For a OneDrive item "share" is gone, and the co-edit link adds "coEdit".
        QTest::newRow("OneDrive with co-edit") << "" << "foc" << "a.docx"
            << QStringList{"copy", "cut", "delete", "rename", "save", "editLocal", "newSub", "paste", "info", "coEdit"} << "smallIcon";
        // For a blocked item "newSub" is left as the last opening set it. The folder opened before
        // had it visible, so it stays; in the next row a restricted file had hidden it, so nothing
        // is left.
        QTest::newRow("blocked after a folder") << "" << "fbw" << "x.exe" << QStringList{"newSub"} << "";
        QTest::newRow("blocked after restricted") << "fr" << "fbw" << "x.exe" << QStringList{} << "";
        QTest::newRow("no item") << "" << "-" << "" << QStringList{"newSub", "paste"} << "";
    }
    void contextMenuTable()
    {
        QFETCH(QString, previous);
        QFETCH(QString, flags);
        QFETCH(QString, name);
        QFETCH(QStringList, shown);
        QFETCH(QString, image);
        DLPController window;
        // The menu is opened twice in the same window, because the entries keep their state
        // between openings and the "previous" column tests what is carried over.
        window.setMenuSelectedItem(makeItem(previous, QStringLiteral("before")));
        window.menuWillOpen();
        window.setMenuSelectedItem(flags == QLatin1String("-") ? nullptr : makeItem(flags, name));
        // Called directly, so the entries are set up without a menu on the screen.
        window.menuWillOpen();
        QCOMPARE(visibleEntries(window), shown);
        if (!image.isEmpty())
            QCOMPARE(window.menuEntry(QStringLiteral("openOnlineMenuItem"))->property("imageName").toString(), image);
    }

    // A right click on an unselected row adds it to the selection: several items show copy,
    // cut and delete, and not even those in a restricted folder.
    void contextMenuSeveralItems()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        selectRows(window, {"a1.docx"});
        // A name's position among the shown names is also its row, since the list's top level
        // holds just these items.
        const QModelIndex b10 = window.listModel()->index(shownNames(window).indexOf("b10.txt"), 0);
        window.menuWillOpen(b10);
        QCOMPARE(window.selectedItems().size(), 2);
        // The menu's item is the one selected first, not the row that was clicked.
        QCOMPARE(window.menuSelectedItem()->Name, QStringLiteral("a1.docx"));
        QCOMPARE(visibleEntries(window), (QStringList{"copy", "cut", "delete", "newSub"}));
        // Restricts the folder being shown, not the two items; that alone must take away copy, cut
        // and delete.
        window.currentItem()->downloadDisabled = true;
        window.menuWillOpen();
        QCOMPARE(visibleEntries(window), (QStringList{"newSub"}));
    }
};

QTEST_MAIN(tst_BrowserOperations)
#include "tst_BrowserOperations.moc"
