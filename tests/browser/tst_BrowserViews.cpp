// The icon and column views against the test server.

#include "OperationsFixture.h"

#include "browser/BrowserColumnView.h"
#include "browser/BrowserTransfers.h"
#include "browser/BrowserListModel.h"
#include "browser/BKHOutlineView.h"
#include "browser/FolderListing.h"
#include "browser/InfoWindow.h"
#include "platform/gui/BKHFileNameTextField.h"
#include <QMenu>
#include "platform/core/network/HttpSession.h"

#include <QColumnView>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QPointer>
#include <QListView>
#include <QDragEnterEvent>
#include <QSignalSpy>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace {

// Finds a direct child by its exact display text, or returns an invalid index. The tests look rows
// up again after a listing rather than keep an index, because a model reset makes a plain index
// stale.
QModelIndex rowNamed(QAbstractItemModel* model, const QString& name, const QModelIndex& parent = {})
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (index.data().toString() == name)
            return index;
    }
    return {};
}

// A file that cannot be opened gives a marker text, so in a comparison it differs from an empty
// file and is easy to recognise in the failure message.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Returns a new object that the caller must own: the drop tests hold it in a unique_ptr, and the
// paste test hands it to the clipboard, which takes it over.
QMimeData* urlsData(const QList<QUrl>& urls)
{
    auto* data = new QMimeData;
    data->setUrls(urls);
    return data;
}

/// Sends what the process writes to standard output into a file while it lives.
class StandardOutputCapture
{
public:
    // Redirects the file descriptor itself, so output is caught whichever library writes it. Stdio
    // is flushed first, or text buffered earlier would land in the capture. The temporary file is
    // opened before its handle is asked for, as it has no descriptor until then.
    StandardOutputCapture()
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        m_file.open();
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    ~StandardOutputCapture() { restore(); }
    // Ends the capture before reading, since text may still sit in the stdio buffer until
    // restore() flushes it. The seek is needed because writing left the position at the end. Empty
    // lines are dropped, and a second call reads the same text again.
    QStringList lines()
    {
        restore();
        m_file.seek(0);
        return QString::fromUtf8(m_file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    // Runs from both lines() and the destructor; setting m_saved to -1 makes the second run do
    // nothing.
    void restore()
    {
        if (m_saved < 0)
            return;
        // Flushed while the descriptor still points at the file; a flush after the switch would
        // send captured text to the real output.
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    // The duplicate of the original standard output, or -1 when there is nothing to put back.
    int m_saved = -1;
};

// Waits until uploads and moves are both at zero in the same check, for at most 30 seconds, and
// then lets the window settle. The tests call it before they look at the server's files; false
// means that the transfers did not finish in time.
bool settleTransfers(DLPController& window)
{
    BrowserTransfers* transfers = BrowserTransfers::of(&window);
    if (!QTest::qWaitFor([&] { return transfers->uploadsInFlight() == 0 && transfers->movesInFlight() == 0; }, 30000))
        return false;
    return settle(window);
}

} // namespace

// Each test starts its own server fixture and declares the window after it, so the window goes
// first. Actions are driven through the views, the model or the window, and the outcome is read
// from the window, from the recorded requests or from the server's folder on disk.
class tst_BrowserViews : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { useServerApiTestEnvironment(); }
    void init() { Session::resetForTesting(); }
    // Also runs after each data row, so a synchronous request on the main thread is pinned to the
    // row that ran last.
    void cleanup() { QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0); }

    // A click lists the folder, makes it current and fills the next column sorted by name; a
    // folder not listed yet shows nothing until its answer.
    void columnViewListsLazily()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        window.changeViewType(DLPController::ColumnView);
        BrowserColumnView* view = window.browserView();
        BrowserColumnModel* model = view->model();
        const QModelIndex sales = rowNamed(model, QStringLiteral("Sales"));
        QVERIFY(sales.isValid());
        const QModelIndex reports = rowNamed(model, QStringLiteral("Reports"), sales);
        QVERIFY(reports.isValid());
        // Not listed yet, the folder has no rows but still says it has children, which is what
        // lets a view offer to open it.
        QCOMPARE(model->rowCount(reports), 0);
        QVERIFY(model->hasChildren(reports));
        // The spy has to exist before the action, or a listing that ends quickly would be missed.
        QSignalSpy ended(view, &BrowserColumnView::listingEnded);
        view->selectAction(reports);
        QTRY_COMPARE(ended.size(), 1);
        // Full paths have a slash before the share and a backslash between the levels below it.
        QCOMPARE(window.currentItem()->fullPath, QStringLiteral("/Sales\\Reports"));
        QStringList names;
        for (int row = 0; row < model->rowCount(reports); ++row)
            names << model->index(row, 0, reports).data().toString();
        // The order ignores case and goes character by character, not by number: b10.txt stands
        // before B2.pdf because 1 sorts before 2.
        QCOMPARE(names, (QStringList{"a1.docx", "b10.txt", "B2.pdf", "Sub"}));
        QVERIFY(settle(window));
    }

    // Clicks with the mouse: a folder shows its listed contents in the next column, one listing
    // per click, and the columns to its left keep their rows; a click on a folder further left
    // closes the columns of the folder left behind.
    void columnViewClicksOpenFolders()
    {
        BrowserFixture fixture;
        DLPController window;
        window.resize(1000, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        window.changeViewType(DLPController::ColumnView);
        BrowserColumnView* view = window.browserView();
        BrowserColumnModel* model = view->model();
        QSignalSpy ended(view, &BrowserColumnView::listingEnded);
        // Clicks the centre of the row in whichever column shows it, then waits for one more
        // listingEnded before it counts the requests. The requests are cleared on each call, so
        // the count of 1 belongs to this click alone. A failed check leaves only the lambda.
        const auto click = [&](const QString& name, const QModelIndex& parent) {
            const QModelIndex index = rowNamed(model, name, parent);
            QAbstractItemView* column = view->columnOf(index);
            QVERIFY2(column, qPrintable(name));
            fixture.harness.server().clearRequests();
            const qsizetype before = ended.size();
            QTest::mouseClick(column->viewport(), Qt::LeftButton, {}, column->visualRect(index).center());
            QTRY_COMPARE(ended.size(), before + 1);
            QVERIFY(settle(window));
            QCOMPARE(fixture.harness.server().requests(folderListingEndpoint()).size(), 1);
        };
        // Reads what is on screen rather than what the model holds. The columns are direct
        // children of the column view's viewport, and the one wanted has the folder as its root;
        // an invalid index stands for the column of shares.
        const auto shownIn = [&](const QModelIndex& folder) {
            QStringList names;
            for (QAbstractItemView* column : view->columnView()->viewport()->findChildren<QAbstractItemView*>(Qt::FindDirectChildrenOnly)) {
                if (!column->isVisible() || column->rootIndex() != folder)
                    continue;
                for (int row = 0; row < model->rowCount(folder); ++row) {
                    const QModelIndex index = model->index(row, 0, folder);
                    // A row counts as soon as part of it lies inside the column's viewport; a row
                    // that is not laid out has an invalid rectangle.
                    if (column->visualRect(index).isValid() && column->viewport()->rect().intersects(column->visualRect(index)))
                        names.append(index.data().toString());
                }
            }
            return names;
        };

        // This index is kept over the clicks below, so the test also depends on the share rows
        // staying in place while folders are listed.
        const QModelIndex sales = rowNamed(model, QStringLiteral("Sales"));
        click(QStringLiteral("Sales"), {});
        QCOMPARE(window.currentItem()->fullPath, QStringLiteral("/Sales"));
        QCOMPARE(shownIn(sales), (QStringList{"notes.txt", "Reports"}));
        click(QStringLiteral("Reports"), sales);
        const QModelIndex reports = rowNamed(model, QStringLiteral("Reports"), sales);
        QCOMPARE(window.currentItem()->fullPath, QStringLiteral("/Sales\\Reports"));
        QCOMPARE(shownIn(reports), (QStringList{"a1.docx", "b10.txt", "B2.pdf", "Sub"}));
        QCOMPARE(shownIn(sales), (QStringList{"notes.txt", "Reports"}));
        // Opening two levels must leave the leftmost column with all its shares.
        QCOMPARE(shownIn({}), (QStringList{"Locked", "Projects", "Sales", "Team A"}));

        click(QStringLiteral("Projects"), {});
        const QModelIndex projects = rowNamed(model, QStringLiteral("Projects"));
        QCOMPARE(shownIn(projects), QStringList{"2024"});
        // The rows of Reports may remain in the model; what counts is that no visible column shows
        // them any more.
        QVERIFY(shownIn(reports).isEmpty());
        QVERIFY(settle(window));
    }

    // Switching to the columns shows the folder the window shows, its share leftmost, without
    // listing anything; the operations that refresh the folder show their result there.
    void columnViewOpensAtTheFolderShown()
    {
        BrowserFixture fixture;
        DLPController window;
        window.resize(1000, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        // Reports is listed here, in the list view, and the requests are cleared afterwards. The 4
        // rows found later in the column model can therefore only come from what the window
        // already had.
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        fixture.harness.server().clearRequests();
        window.changeViewType(DLPController::ColumnView);
        BrowserColumnView* view = window.browserView();
        BrowserColumnModel* model = view->model();
        const QModelIndex sales = rowNamed(model, QStringLiteral("Sales"));
        const QModelIndex reports = rowNamed(model, QStringLiteral("Reports"), sales);
        QVERIFY(reports.isValid());
        QCOMPARE(view->columnView()->currentIndex(), reports);
        QCOMPARE(model->rowCount(reports), 4);
        // columnOf() gives the column in which an index is a row, so the first child of Reports
        // leads to the column of its contents, while the index of Sales leads to the column of
        // shares.
        QAbstractItemView* last = view->columnOf(model->index(0, 0, reports));
        QVERIFY(last && last->isVisible());
        QAbstractItemView* first = view->columnOf(sales);
        QVERIFY(first && first->isVisible());
        // QColumnView scrolls with an animation, so the position is retried until the shares'
        // column is no longer cut off at the left.
        QTRY_VERIFY(first->geometry().left() >= 0);
        QCOMPARE(fixture.harness.server().requests(folderListingEndpoint()).size(), 0);

        // With no menu item set, the new folder is made in the folder shown, Reports, which is
        // where the check below looks for it.
        window.setMenuSelectedItem(nullptr);
        window.createNewFolder();
        QVERIFY(settleOperations(window));
        QTRY_VERIFY(rowNamed(model, QStringLiteral("Untitled Folder"), reports).isValid());
        QVERIFY(view->columnOf(rowNamed(model, QStringLiteral("Untitled Folder"), reports)));
    }

    // Only the last click's listing takes effect; a failed one shows why and keeps the children.
    void columnViewLaterClickWinsAndFailureKeepsChildren()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        BrowserColumnView* view = window.browserView();
        BrowserColumnModel* model = view->model();
        const QModelIndex sales = rowNamed(model, QStringLiteral("Sales"));
        const QModelIndex reports = rowNamed(model, QStringLiteral("Reports"), sales);
        // Delays the listing of this one path by 600 ms, once, so that the answer to the first
        // click comes after the answer to the second.
        TestServer::Fault slow;
        slow.endpoint = folderListingEndpoint();
        slow.path = QStringLiteral("\\Sales\\Reports");
        slow.delayMs = 600;
        slow.times = 1;
        fixture.harness.server().addFault(slow);
        QSignalSpy ended(view, &BrowserColumnView::listingEnded);
        // Both actions run without returning to the event loop, so the second overtakes the first
        // while its listing is still open.
        view->selectAction(reports);
        view->selectAction(sales);
        QTRY_COMPARE(ended.size(), 1);
        QCOMPARE(ended.first().first().toString(), QStringLiteral("/Sales"));
        QVERIFY(settle(window));
        // 700 ms is longer than the 600 ms delay, so the late answer has had time to come in. It
        // must neither end a second listing nor make Reports current.
        QTest::qWait(700);
        QCOMPARE(ended.size(), 1);
        QCOMPARE(window.currentItem()->fullPath, QStringLiteral("/Sales"));

        // Looked up again from the top, since the listing of Sales may have replaced the rows
        // below it.
        const QModelIndex reportsAgain = rowNamed(model, QStringLiteral("Reports"), rowNamed(model, QStringLiteral("Sales")));
        view->selectAction(reportsAgain);
        QTRY_COMPARE(ended.size(), 2);
        const int shown = model->rowCount(reportsAgain);
        QCOMPARE(shown, 4);
        // No path is set, so the fault is not tied to one folder. It is added only after Reports
        // was listed with success, so that there are children to keep.
        TestServer::Fault failure;
        failure.endpoint = folderListingEndpoint();
        failure.status = 500;
        failure.body = R"({"ExceptionMessage":"boom"})";
        fixture.harness.server().addFault(failure);
        view->selectAction(reportsAgain);
        QTRY_COMPARE(ended.size(), 3);
        // The second argument of listingEnded tells whether the listing succeeded; the first is
        // the folder's path.
        QCOMPARE(ended.last().at(1).toBool(), false);
        QCOMPARE(model->rowCount(reportsAgain), shown);
        QVERIFY(view->errorText().contains(QStringLiteral("Reports")));
        fixture.harness.server().clearFaults();
        QVERIFY(settle(window));
    }

    // A double click on a file edits its name in its column and renames nothing; on a folder it
    // edits nothing. A right click opens the window's menu for the row under it. A file's
    // preview column is 500 wide and scrolled fully into view.
    void columnViewDoubleClickMenuAndPreview()
    {
        BrowserFixture fixture;
        DLPController window;
        window.resize(1000, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        window.changeViewType(DLPController::ColumnView);
        BrowserColumnView* view = window.browserView();
        BrowserColumnModel* model = view->model();
        QColumnView* columns = view->columnView();
        QSignalSpy ended(view, &BrowserColumnView::listingEnded);
        const QModelIndex sales = rowNamed(model, QStringLiteral("Sales"));
        // Moving the current index and calling the action are separate steps here, where a real
        // click does both. The parent is looked up anew for Reports, after the listing of Sales.
        columns->setCurrentIndex(sales);
        view->selectAction(sales);
        QTRY_COMPARE(ended.size(), 1);
        const QModelIndex reports = rowNamed(model, QStringLiteral("Reports"), rowNamed(model, QStringLiteral("Sales")));
        columns->setCurrentIndex(reports);
        view->selectAction(reports);
        QTRY_COMPARE(ended.size(), 2);
        QVERIFY(settle(window));

        const QModelIndex b10 = rowNamed(model, QStringLiteral("b10.txt"), reports);
        columns->setCurrentIndex(b10);
        QAbstractItemView* column = view->columnOf(b10);
        QVERIFY(column);
        QCOMPARE(view->previewColumnWidth(), BrowserColumnView::previewWidth);
        // Two parents up from the preview is the column that holds it, whose geometry is measured
        // in the column view's viewport. It has to fit between 0 and the viewport's width, and is
        // retried because the scrolling is animated.
        QWidget* preview = view->previewController()->parentWidget()->parentWidget();
        QTRY_VERIFY(preview->isVisible() && preview->geometry().right() < columns->viewport()->width()
                    && preview->geometry().left() >= 0);
        // The share's column stays in sight beside the preview.
        QAbstractItemView* shares = view->columnOf(rowNamed(model, QStringLiteral("Sales")));
        QVERIFY(shares);
        QTRY_VERIFY(shares->isVisible() && shares->geometry().left() >= 0);

        // A real double click begins with a single one, so both are sent to the same point.
        const QPoint onB10 = column->visualRect(b10).center();
        QTest::mouseClick(column->viewport(), Qt::LeftButton, {}, onB10);
        QTest::mouseDClick(column->viewport(), Qt::LeftButton, {}, onB10);
        // Item views make their editors children of the viewport, which is where the tests look
        // for them.
        auto* editor = column->viewport()->findChild<QLineEdit*>();
        QVERIFY(editor);
        QCOMPARE(editor->text(), QStringLiteral("b10.txt"));
        editor->setText(QStringLiteral("other.txt"));
        // The view deletes its editor later, at a time of its own, so the guarded pointer allows
        // for both outcomes: already deleted or just hidden.
        QPointer<QLineEdit> closing(editor);
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_VERIFY(!closing || !closing->isVisible());
        // Checked before settling, because a rename that had been started would be gone from the
        // count afterwards. The two files on the server are checked after settling for the same
        // reason.
        QCOMPARE(window.operationsInFlight(), 0);
        QVERIFY(settleOperations(window));
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/Reports/b10.txt")));
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/Reports/other.txt")));
        QCOMPARE(model->data(rowNamed(model, QStringLiteral("b10.txt"), reports), Qt::DisplayRole).toString(), QStringLiteral("b10.txt"));
        const QModelIndex sub = rowNamed(model, QStringLiteral("Sub"), reports);
        view->doubleAction(sub);
        // The editor of the earlier double click may still be waiting for its deletion, so a
        // hidden one is accepted too.
        QTRY_VERIFY(!column->viewport()->findChild<QLineEdit*>() || !column->viewport()->findChild<QLineEdit*>()->isVisible());

        // The menu acts on the row it opens over.
        const QModelIndex a1 = rowNamed(model, QStringLiteral("a1.docx"), reports);
        // The position is in the coordinates of the viewport that receives the event, the same as
        // those of visualRect().
        QContextMenuEvent menu(QContextMenuEvent::Mouse, column->visualRect(a1).center());
        QApplication::sendEvent(column->viewport(), &menu);
        QTRY_VERIFY(window.contextMenu()->isVisible());
        QCOMPARE(window.menuSelectedItem()->Name, QStringLiteral("a1.docx"));
        QVERIFY(window.menuEntry(QStringLiteral("renameMenuItem"))->isVisible());
        window.contextMenu()->hide();
        QVERIFY(settle(window));
    }

    // Up to 5,242,880 bytes the file is downloaded for the preview; above, and for a restricted
    // share, an empty stand-in in a private folder; each copy goes when the next replaces it.
    void previewDownloadsUpToTheLimit()
    {
        BrowserFixture fixture;
        // Exactly 5 × 1024 × 1024 bytes, the largest size still downloaded; the file after it is
        // one byte larger.
        fixture.harness.writeFile(QStringLiteral("Sales/at.bin"), QByteArray(5242880, 'a'));
        fixture.harness.writeFile(QStringLiteral("Sales/over.bin"), QByteArray(5242881, 'o'));
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        BrowserColumnView* view = window.browserView();
        BrowserColumnModel* model = view->model();
        // The reset makes older indexes of this model invalid, so Sales is looked up only after
        // it.
        view->model()->reset();
        const QModelIndex sales = rowNamed(model, QStringLiteral("Sales"));
        QSignalSpy ended(view, &BrowserColumnView::listingEnded);
        view->selectAction(sales);
        QTRY_COMPARE(ended.size(), 1);

        view->showPreview(rowNamed(model, QStringLiteral("at.bin"), sales));
        QVERIFY(view->previewDownloaded());
        // The path is copied now because the next preview replaces it, and the test later checks
        // that this very file has gone.
        const QString downloaded = *view->previewPath();
        // The preview counts as downloaded at once, while its contents arrive later, so the size
        // is retried for up to 20 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(downloaded).size(), qint64(5242880), 20000);
        QCOMPARE(view->previewController()->dlpItem->Name, QStringLiteral("at.bin"));

        view->showPreview(rowNamed(model, QStringLiteral("over.bin"), sales));
        QVERIFY(!view->previewDownloaded());
        const QString placeholder = *view->previewPath();
        QCOMPARE(QFileInfo(placeholder).fileName(), QStringLiteral("over.bin"));
        QCOMPARE(QFileInfo(placeholder).size(), qint64(0));
        // The downloaded copy is given time to disappear, whereas the empty file further down must
        // be gone as soon as the next preview is shown.
        QTRY_VERIFY(!QFileInfo::exists(downloaded));

        view->showPreview(rowNamed(model, QStringLiteral("notes.txt"), sales));
        QVERIFY(!QFileInfo::exists(placeholder));
        QVERIFY(settle(window));
    }

    // Without the drive the addresses are filled when the receiver asks: every item is
    // downloaded whole into a private folder; a failed one is left out, with nothing half-written.
    void dragOutThroughStagedDownload()
    {
        BrowserFixture fixture;
        // Written before the window lists the folder, so that the item can be found there although
        // its download is going to fail.
        fixture.harness.writeFile(QStringLiteral("Sales/Reports/broken.txt"), "will fail");
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        BrowserTransfers* transfers = BrowserTransfers::of(&window);
        const DLPItemRef file = childNamed(window.currentItem(), QStringLiteral("b10.txt"));
        const DLPItemRef folder = childNamed(window.currentItem(), QStringLiteral("Sub"));
        const DLPItemRef broken = childNamed(window.currentItem(), QStringLiteral("broken.txt"));
        QVERIFY(file && folder && broken);
        // Tied to the path of broken.txt, so the other two items are read normally and the test
        // can show that one failure does not stop the rest.
        TestServer::Fault failure;
        failure.endpoint = QStringLiteral("/api/v1/file/ReadFile2");
        failure.path = QStringLiteral("\\Sales\\Reports\\broken.txt");
        failure.status = 500;
        failure.body = R"({"ExceptionMessage":"boom"})";
        fixture.harness.server().addFault(failure);

        // The browser's own form names all 3 items right away, including the one that will fail,
        // as it needs no download.
        std::unique_ptr<QMimeData> data(transfers->mimeDataFor({file, folder, broken}, false, false));
        QVERIFY(data->hasFormat(BrowserTransfers::itemsMimeType));
        QCOMPARE(QJsonDocument::fromJson(data->data(BrowserTransfers::itemsMimeType)).array().size(), 3);
        // The spy is set up before the addresses are asked for, since it is urls() that downloads
        // and reports the failure.
        QSignalSpy failed(transfers, &BrowserTransfers::stagingFailed);
        const QList<QUrl> urls = data->urls();
        QCOMPARE(urls.size(), 2);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QStringLiteral("broken.txt"));
        QCOMPARE(fileBytes(urls.at(0).toLocalFile()), fixture.harness.readFile(QStringLiteral("Sales/Reports/b10.txt")));
        QCOMPARE(fileBytes(urls.at(1).toLocalFile() + QStringLiteral("/inner.txt")), QByteArray("inner"));
        // The copies share one folder. Hidden entries are listed too, so a leftover of broken.txt
        // under a dotted name would show. QDir sorts without regard to case by default, which puts
        // b10.txt before Sub.
        const QDir staging = QFileInfo(urls.at(0).toLocalFile()).dir();
        QCOMPARE(staging.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 (QStringList{"b10.txt", "Sub"}));
        // Asked again, the same copies answer; nothing is fetched twice.
        QCOMPARE(data->urls(), urls);
        QVERIFY(settle(window));
    }

    // With the drive mounted the addresses point into the mount; a path climbing out is dropped.
    void dragOutThroughTheMount()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        BrowserTransfers* transfers = BrowserTransfers::of(&window);
        transfers->setMountPath(QStringLiteral("/run/drive"));
        // Both items are made by hand, as the server could not supply one whose path climbs
        // upwards. With the mount known, the address is built from the path alone.
        auto inside = DLPItem::make();
        inside->fullPath = QStringLiteral("/Sales\\notes.txt");
        inside->Name = QStringLiteral("notes.txt");
        inside->IsFile = true;
        auto escaping = DLPItem::make();
        // From /run/drive/Sales two steps up lead to /run, outside the mount, so the item gets no
        // address.
        escaping->fullPath = QStringLiteral("/Sales\\..\\..\\etc");
        escaping->Name = QStringLiteral("etc");
        std::unique_ptr<QMimeData> data(transfers->mimeDataFor({inside, escaping}, true, true));
        // Backslashes become slashes below the mount: /Sales\notes.txt turns into
        // /run/drive/Sales/notes.txt.
        QCOMPARE(data->urls(), (QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/run/drive/Sales/notes.txt"))}));
        // The first line is the operation and the next one the address, with no line break at the
        // end.
        QCOMPARE(data->data(BrowserTransfers::gnomeCopiedFilesType), QByteArray("cut\nfile:///run/drive/Sales/notes.txt"));
        // A name made only of dots that would mean the parent folder is replaced as a whole; in
        // other names a slash becomes an underscore, so the result stays a single path segment.
        QCOMPARE(safeLocalFileName(QStringLiteral("..")), QStringLiteral("item"));
        QCOMPARE(safeLocalFileName(QStringLiteral("a/../b")), QStringLiteral("a_.._b"));
    }

    // Drops inside the window move on the server: on a folder into it, on a file into its
    // folder, after the last row into the folder shown. Dragging out of a restricted folder is refused.
    void internalDropsMove()
    {
        BrowserFixture fixture;
        fixture.harness.writeFile(QStringLiteral("Sales/one.txt"), "1");
        fixture.harness.writeFile(QStringLiteral("Sales/two.txt"), "2");
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        BrowserListModel* model = window.listModel();
        // Looks the row up on each call, because every move and every change of folder gives the
        // list other rows.
        auto rowOf = [&](const QString& name) { return rowNamed(model, name); };
        std::unique_ptr<QMimeData> one(model->mimeData({rowOf(QStringLiteral("one.txt"))}));
        QVERIFY(one);
        // Row -1 with a valid parent is how Qt says that the drop fell on that item, here the
        // folder Reports.
        QVERIFY(model->dropMimeData(one.get(), Qt::MoveAction, -1, 0, rowOf(QStringLiteral("Reports"))));
        QVERIFY(settleTransfers(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Reports/one.txt")), QByteArray("1"));

        // Between rows counts as on the row there: notes.txt is a file, so into Sales itself.
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        std::unique_ptr<QMimeData> back(model->mimeData({rowOf(QStringLiteral("one.txt"))}));
        const DLPItemRef sub = childNamed(window.currentItem(), QStringLiteral("Sub"));
        // A row number without a parent means the gap before that row. The row is that of Sub, a
        // folder, so the file ends up in Sub.
        QVERIFY(model->dropMimeData(back.get(), Qt::MoveAction, rowOf(QStringLiteral("Sub")).row(), 0, {}));
        QVERIFY(settleTransfers(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Reports/Sub/one.txt")), QByteArray("1"));
        std::unique_ptr<QMimeData> again(window.listModel()->mimeData({rowOf(QStringLiteral("b10.txt"))}));
        // A row equal to the row count is the place after the last row, which stands for the
        // folder shown. The file is already in that folder and must still be there afterwards.
        QVERIFY(model->dropMimeData(again.get(), Qt::MoveAction, model->rowCount(), 0, {}));
        QVERIFY(settleTransfers(window));
        QVERIFY(QFileInfo::exists(fixture.harness.rootPath() + QStringLiteral("/Sales/Reports/b10.txt")));

        QVERIFY(showShare(window, QStringLiteral("/Locked")));
        const QModelIndex secret = rowOf(QStringLiteral("secret.pdf"));
        QVERIFY(secret.isValid());
        // A restricted item cannot be dragged and yields no data at all, yet its row still takes
        // part as a place to drop on.
        QVERIFY(!(model->flags(secret) & Qt::ItemIsDragEnabled));
        QVERIFY(!model->mimeData({secret}));
        QVERIFY(model->flags(secret) & Qt::ItemIsDropEnabled);
    }

    // The icon view: a double click enters a folder (the folder left goes on the back history)
    // and opens a file, the second icon of a filtered view being the second match; the rename
    // action edits the name in place and renames on the server; drops land on the folder icon
    // they fall on, between two icons on the icon after the gap, and after the last icon in the
    // folder shown.
    void iconViewDoubleClicksRenamesAndDrops()
    {
        BrowserFixture fixture;
        // Each file contains its own name, so the checks after a move or a rename show which file
        // arrived, not only that one did.
        for (const char* name : {"move1.txt", "move2.txt", "move3.txt"})
            fixture.harness.writeFile(QStringLiteral("Sales/Reports/") + QLatin1String(name), name);
        auto workspace = std::make_shared<RecordingWorkspace>();
        // The shared workspace outlives this test, so it is put in place before the window exists
        // and taken away again on the last line.
        platform::Workspace::setShared(workspace);
        DLPController window;
        window.resize(900, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        window.changeViewType(DLPController::IconView);
        QListView* icons = window.collectionView();
        BrowserListModel* model = window.listModel();
        // The rectangle is computed on each call, since renames, moves and the filter shift the
        // icons.
        const auto iconRect = [&](const QString& name) { return icons->visualRect(rowNamed(model, name)); };
        const auto doubleClick = [&](const QPoint& at) {
            QTest::mouseClick(icons->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(icons->viewport(), Qt::LeftButton, {}, at);
        };

        doubleClick(iconRect(QStringLiteral("Reports")).center());
        QVERIFY(settle(window));
        QCOMPARE(window.currentItem()->fullPath, QStringLiteral("/Sales\\Reports"));
        // The last entry of the stack is the folder just left.
        QCOMPARE(window.navigationStack().storage.last()->fullPath, QStringLiteral("/Sales"));
        QTRY_COMPARE(shownNames(window), (QStringList{"a1.docx", "b10.txt", "B2.pdf", "move1.txt", "move2.txt", "move3.txt", "Sub"}));

        window.searchTextField()->setText(QStringLiteral("move"));
        QTRY_COMPARE(shownNames(window), (QStringList{"move1.txt", "move2.txt", "move3.txt"}));
        QSignalSpy opened(&window, &DLPController::openItemRequested);
        // Row 1 of the filtered model is the second match, move2.txt, while in the whole folder
        // row 1 is b10.txt. A row number applied to the unfiltered list would open the wrong file.
        doubleClick(icons->visualRect(model->index(1, 0)).center());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened.first().first().value<DLPItemRef>()->Name, QStringLiteral("move2.txt"));
        // Opening is all a double click does: no name editor.
        QVERIFY(!icons->viewport()->findChild<QLineEdit*>());
        window.searchTextField()->clear();
        QVERIFY(settle(window));

        // In-place rename through the window's rename action.
        QTest::mouseClick(icons->viewport(), Qt::LeftButton, {}, iconRect(QStringLiteral("move1.txt")).center());
        // The click just before selects the icon that this action edits.
        window.renamePressed();
        auto* editor = icons->viewport()->findChild<QLineEdit*>();
        QVERIFY(editor);
        QCOMPARE(editor->text(), QStringLiteral("move1.txt"));
        editor->setText(QStringLiteral("renamed.txt"));
        QSignalSpy renamed(&window, &DLPController::operationFinished);
        QTest::keyClick(editor, Qt::Key_Return);
        // The editor hands its text over on the next turn of the event loop.
        QTRY_COMPARE(renamed.size(), 1);
        QVERIFY(settleOperations(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Reports/renamed.txt")), QByteArray("move1.txt"));
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/Reports/move1.txt")));
        QTRY_VERIFY(shownNames(window).contains(QStringLiteral("renamed.txt")));

        // Sends the full sequence of enter, move and drop, because Qt's item views work out the
        // drop position while the drag is moving. The result tells whether the drop itself was
        // accepted.
        const auto dropAt = [&](QMimeData* data, const QPoint& at) {
            QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, {});
            QApplication::sendEvent(icons->viewport(), &enter);
            QDragMoveEvent move(at, Qt::CopyAction, data, Qt::LeftButton, {});
            QApplication::sendEvent(icons->viewport(), &move);
            QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, {});
            QApplication::sendEvent(icons->viewport(), &drop);
            return drop.isAccepted();
        };
        std::unique_ptr<QMimeData> two(model->mimeData({rowNamed(model, QStringLiteral("move2.txt"))}));
        QVERIFY(dropAt(two.get(), iconRect(QStringLiteral("Sub")).center()));
        QVERIFY(settleTransfers(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Reports/Sub/move2.txt")), QByteArray("move2.txt"));

        // Just inside the left edge of Sub's icon: the gap before it, which counts as Sub.
        std::unique_ptr<QMimeData> three(model->mimeData({rowNamed(model, QStringLiteral("move3.txt"))}));
        const QRect sub = iconRect(QStringLiteral("Sub"));
        // One pixel inside the left edge at middle height: close enough to the border to count as
        // the gap and not as the icon itself.
        QVERIFY(dropAt(three.get(), QPoint(sub.left() + 1, sub.center().y())));
        QVERIFY(settleTransfers(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Reports/Sub/move3.txt")), QByteArray("move3.txt"));

        // Below the last icon: the folder shown.
        auto notes = DLPItem::make();
        // notes.txt lies in Sales while the window shows Reports, so the model has no row for it
        // and the item is made by hand.
        notes->fullPath = QStringLiteral("/Sales\\notes.txt");
        notes->Name = QStringLiteral("notes.txt");
        notes->IsFile = true;
        std::unique_ptr<QMimeData> outside(BrowserTransfers::of(&window)->mimeDataFor({notes}, false, false));
        // In a window of this size the point 10 pixels above the lower edge lies below the icons.
        QVERIFY(dropAt(outside.get(), QPoint(icons->viewport()->width() / 2, icons->viewport()->height() - 10)));
        QVERIFY(settleTransfers(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Reports/notes.txt")), QByteArray("notes"));
        platform::Workspace::setShared(nullptr);
    }

    // Selecting an icon makes it the menu's item, so that a right click on a file offers what a
    // file offers and Get Info shows it; clicking beside the icons clears it.
    void iconSelectionIsTheMenusItem()
    {
        BrowserFixture fixture;
        DLPController window;
        window.resize(900, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        window.changeViewType(DLPController::IconView);
        QListView* icons = window.collectionView();
        BrowserListModel* model = window.listModel();
        const QRect notes = icons->visualRect(rowNamed(model, QStringLiteral("notes.txt")));
        QTest::mouseClick(icons->viewport(), Qt::LeftButton, {}, notes.center());
        QVERIFY(window.menuSelectedItem());
        QCOMPARE(window.menuSelectedItem()->Name, QStringLiteral("notes.txt"));
        // Five pixels from the lower right corner, away from the few icons at the top.
        const QPoint empty(icons->viewport()->width() - 5, icons->viewport()->height() - 5);
        QTest::mouseClick(icons->viewport(), Qt::LeftButton, {}, empty);
        QVERIFY(!window.menuSelectedItem());

        // The context menu event is sent by hand between press and release. The click on empty
        // space has just cleared the menu's item, so the press and the menu have to set it again.
        QTest::mousePress(icons->viewport(), Qt::RightButton, {}, notes.center());
        QContextMenuEvent menu(QContextMenuEvent::Mouse, notes.center());
        QApplication::sendEvent(icons->viewport(), &menu);
        QTest::mouseRelease(icons->viewport(), Qt::RightButton, {}, notes.center());
        QTRY_VERIFY(window.contextMenu()->isVisible());
        for (const char* entry : {"copyMenuItem", "renameMenuItem", "deleteMenuItem", "infoMenuItem"})
            QVERIFY2(window.menuEntry(QString::fromLatin1(entry))->isVisible(), entry);
        window.contextMenu()->hide();
        // The entry is triggered after the menu is hidden, so the menu's item has to survive the
        // closing of the menu.
        window.menuEntry(QStringLiteral("infoMenuItem"))->trigger();
        QVERIFY(window.infoWindow());
        QCOMPARE(window.infoWindow()->windowTitle(), QStringLiteral("notes.txt Info"));
        window.infoWindow()->close();
        QVERIFY(settle(window));
    }

    // Renaming in either view selects the name without its extension for a file and the whole
    // name for a folder; the new name shows in the row as soon as the server has it.
    void renameEditorAndResult_data()
    {
        // The third column is the text expected to be selected when the editor opens: "notes" for
        // notes.txt, but all of "Plans.2024" for the folder, whose dot does not begin an
        // extension.
        QTest::addColumn<int>("viewType");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("newName");
        QTest::newRow("list, file") << int(DLPController::ListView) << "notes.txt" << "notes" << "minutes.txt";
        QTest::newRow("list, folder") << int(DLPController::ListView) << "Plans.2024" << "Plans.2024" << "Plans.2025";
        QTest::newRow("icons, file") << int(DLPController::IconView) << "notes.txt" << "notes" << "minutes.txt";
        QTest::newRow("icons, folder") << int(DLPController::IconView) << "Plans.2024" << "Plans.2024" << "Plans.2025";
    }
    void renameEditorAndResult()
    {
        QFETCH(int, viewType);
        QFETCH(QString, name);
        QFETCH(QString, selected);
        QFETCH(QString, newName);
        BrowserFixture fixture;
        fixture.harness.makeFolder(QStringLiteral("Sales/Plans.2024"));
        DLPController window;
        window.resize(900, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        window.changeViewType(viewType);
        // The two views are of different classes, so both are cast to their common base for the
        // conditional expression to have one type.
        QAbstractItemView* view = viewType == DLPController::ListView ? static_cast<QAbstractItemView*>(window.outlineView())
                                                                      : static_cast<QAbstractItemView*>(window.collectionView());
        BrowserListModel* model = window.listModel();
        const QModelIndex row = rowNamed(model, name);
        // The row is selected first and then made current with NoUpdate, so the second step leaves
        // the selection as it is.
        view->selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        view->selectionModel()->setCurrentIndex(row, QItemSelectionModel::NoUpdate);
        window.renamePressed();
        QLineEdit* editor = nullptr;
        // The assignment inside the condition is intended: the search is repeated until an editor
        // turns up, and the pointer found is kept.
        QTRY_VERIFY(editor = view->viewport()->findChild<QLineEdit*>());
        QVERIFY(qobject_cast<BKHFileNameTextField*>(editor));
        // The field sets its selection once the view's own select-all has run.
        QTest::qWait(100);
        QCOMPARE(editor->selectedText(), selected);
        QCOMPARE(editor->selectionStart(), 0);

        // All three spies are set up before Return is sent, so no signal of the rename can be
        // missed.
        QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(model, &QAbstractItemModel::modelReset);
        QSignalSpy finished(&window, &DLPController::operationFinished);
        editor->setText(newName);
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY(settleOperations(window));
        QVERIFY(fixture.harness.exists(QStringLiteral("Sales/") + newName));
        // The views were told: the row itself changed, or everything was read again.
        const QModelIndex renamed = rowNamed(model, newName);
        QVERIFY(renamed.isValid());
        // A reset is enough by itself. Otherwise one dataChanged range must cover the row under
        // the same parent: a range from row 0 to row 2 covers row 1. Parents are compared because
        // rows in different folders share the same numbers.
        bool told = !reset.isEmpty();
        for (const QList<QVariant>& signal : changed) {
            const QModelIndex from = signal.at(0).value<QModelIndex>();
            const QModelIndex to = signal.at(1).value<QModelIndex>();
            told = told || (from.parent() == renamed.parent() && from.row() <= renamed.row() && to.row() >= renamed.row());
        }
        QVERIFY(told);
    }

    // A local folder dropped on a folder prints how long making its server folder took, also
    // when that failed; dropped on a file nothing is printed.
    void folderDropTimesTheServerFolder()
    {
        BrowserFixture fixture;
        QTemporaryDir local;
        // The tree is Drop/inner/a.txt, so that the first upload makes a folder with another one
        // inside it.
        QVERIFY(QDir(local.path()).mkpath(QStringLiteral("Drop/inner")));
        QFile file(local.filePath(QStringLiteral("Drop/inner/a.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a");
        file.close();
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        BrowserTransfers* transfers = BrowserTransfers::of(&window);
        const DLPItemRef reports = childNamed(window.currentItem(), QStringLiteral("Reports"));
        const DLPItemRef notes = childNamed(window.currentItem(), QStringLiteral("notes.txt"));
        const QList<QUrl> folder{QUrl::fromLocalFile(local.filePath(QStringLiteral("Drop")))};

        // Begins only now, so output from opening the window stays out of the capture.
        StandardOutputCapture output;
        QVERIFY(transfers->uploadFiles(folder, reports));
        QVERIFY(settleTransfers(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Reports/Drop/inner/a.txt")), QByteArray("a"));
        // Added after the first upload has finished, so that one succeeds and the next attempt to
        // make a folder is refused.
        TestServer::Fault refused;
        refused.endpoint = QStringLiteral("/api/v1/folder/CreateDirectory");
        refused.status = 500;
        refused.body = R"({"ExceptionMessage":"no"})";
        fixture.harness.server().addFault(refused);
        // The call returns true although the folder will be refused: the result says that the
        // upload was taken on, not that it succeeded.
        QVERIFY(transfers->uploadFiles({QUrl::fromLocalFile(local.filePath(QStringLiteral("Drop/inner")))}, reports));
        QVERIFY(settleTransfers(window));
        QVERIFY(!fixture.harness.exists(QStringLiteral("Sales/Reports/inner")));
        QVERIFY(transfers->uploadFiles(folder, notes));
        QVERIFY(settleTransfers(window));
        // Other output, such as that of Qt Test itself, can go to the same place, so only the
        // timing lines are kept.
        const QStringList lines = output.lines().filter(QStringLiteral("measure serverAPI.createDirectory"));
        // One line for Drop and one for the refused folder. The nested folder inside Drop adds
        // none, and neither does the drop on notes.txt.
        QCOMPARE(lines.size(), 2);
        // Accepts whole, decimal and exponent forms, such as 12ms, 0.75ms or 1.5e-05ms; the
        // anchors allow nothing else on the line.
        static const QRegularExpression form(QStringLiteral("^measure serverAPI\\.createDirectory took: [0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?ms$"));
        for (const QString& line : lines)
            QVERIFY2(form.match(line).hasMatch(), qPrintable(line));
        fixture.harness.server().clearFaults();
    }

    // Files and folders from outside are uploaded: files overwrite, a folder is made first and
    // its tree uploaded; a drop on a file row takes all files into that file's folder.
    void externalDropsUpload()
    {
        BrowserFixture fixture;
        // The same relative name exists on both sides with different contents, which shows whose
        // version is left after the folder is dropped.
        fixture.harness.writeFile(QStringLiteral("Sales/Reports/Sub/keep.txt"), "server");
        QTemporaryDir local;
        // Creates the parent folders first. The file is closed when the lambda ends, so its bytes
        // are on disk before an upload reads them.
        auto write = [&](const QString& relative, const QByteArray& bytes) {
            QDir().mkpath(QFileInfo(local.filePath(relative)).path());
            QFile file(local.filePath(relative));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        };
        write(QStringLiteral("a.txt"), "alpha");
        write(QStringLiteral("README"), "no extension");
        write(QStringLiteral("Sub/keep.txt"), "local");
        write(QStringLiteral("Sub/deep/new.txt"), "new");
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        BrowserListModel* model = window.listModel();
        std::unique_ptr<QMimeData> files(urlsData({QUrl::fromLocalFile(local.filePath("a.txt")),
                                                   QUrl::fromLocalFile(local.filePath("README"))}));
        QSignalSpy ended(BrowserTransfers::of(&window), &BrowserTransfers::uploadEnded);
        // The row is the file notes.txt, so both files go to the folder that holds it, Sales.
        QVERIFY(model->dropMimeData(files.get(), Qt::CopyAction, -1, 0, rowNamed(model, QStringLiteral("notes.txt"))));
        QVERIFY(settleTransfers(window));
        // Loose files end one by one, 2 signals for 2 files, unlike the folder below.
        QCOMPARE(ended.size(), 2);
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/a.txt")), QByteArray("alpha"));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/README")), QByteArray("no extension"));

        std::unique_ptr<QMimeData> folder(urlsData({QUrl::fromLocalFile(local.filePath("Sub"))}));
        ended.clear();
        QVERIFY(model->dropMimeData(folder.get(), Qt::CopyAction, -1, 0, rowNamed(model, QStringLiteral("Reports"))));
        QVERIFY(settleTransfers(window));
        // Once for the folder, after its last file.
        QCOMPARE(ended.size(), 1);
        // The folder's name is joined to the target's path with a slash, so this path has both
        // kinds of separator.
        QCOMPARE(ended.first().first().toString(), QStringLiteral("/Sales\\Reports/Sub"));
        // Within a dropped folder a file that is already on the server keeps its contents, while
        // files missing there are added.
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Reports/Sub/keep.txt")), QByteArray("server"));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/Reports/Sub/deep/new.txt")), QByteArray("new"));

        std::unique_ptr<QMimeData> web(urlsData({QUrl(QStringLiteral("https://example.com/x"))}));
        // Accepting the drop and uploading are decided separately: a web address is accepted, but
        // uploadFiles() returns false for it, as it does for a missing target folder.
        QVERIFY(BrowserTransfers::of(&window)->acceptDrop(web.get(), window.currentItem(), false));
        QVERIFY(!BrowserTransfers::of(&window)->uploadFiles({QUrl(QStringLiteral("https://example.com/x"))}, window.currentItem()));
        QVERIFY(!BrowserTransfers::of(&window)->uploadFiles({QUrl::fromLocalFile(local.filePath("a.txt"))}, nullptr));
        QVERIFY(settleTransfers(window));
    }

    // Copy in the browser gives the file manager file addresses; a file copied there pastes
    // into the browser as an upload.
    void clipboardBothWays()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        const QModelIndex notes = rowNamed(window.listModel(), QStringLiteral("notes.txt"));
        window.outlineView()->selectionModel()->select(notes, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        window.copyOperation(false);
        // The clipboard owns this object and the pointer is good only until the clipboard changes,
        // so each use of it comes before setMimeData() below.
        const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied && copied->hasFormat(BrowserTransfers::gnomeCopiedFilesType));
        const QList<QUrl> urls = copied->urls();
        QCOMPARE(urls.size(), 1);
        QTemporaryDir target;
        // Copies from the given address as a file manager would. QFile::copy() fails when the
        // source is missing, so the address must lead to a real file by now.
        QVERIFY(QFile::copy(urls.first().toLocalFile(), target.filePath(QStringLiteral("notes.txt"))));
        QCOMPARE(fileBytes(target.filePath(QStringLiteral("notes.txt"))), QByteArray("notes"));
        QVERIFY(copied->data(BrowserTransfers::gnomeCopiedFilesType).startsWith("copy\nfile://"));

        QTemporaryDir local;
        QFile file(local.filePath(QStringLiteral("pasted.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("from the desktop");
        file.close();
        // The clipboard takes ownership of the new data, so it is not freed here.
        QGuiApplication::clipboard()->setMimeData(urlsData({QUrl::fromLocalFile(file.fileName())}));
        window.pasteItems();
        QVERIFY(settleTransfers(window));
        QCOMPARE(fixture.harness.readFile(QStringLiteral("Sales/pasted.txt")), QByteArray("from the desktop"));
        QTRY_VERIFY(shownNames(window).contains(QStringLiteral("pasted.txt")));
    }
};

QTEST_MAIN(tst_BrowserViews)
#include "tst_BrowserViews.moc"
