// Pictures under a real X server, written to <build>/screenshots/ to be looked at: the icon
// view, the column view with a file's preview, and the list with an upload under way.

#include "OperationsFixture.h"

#include "browser/BKHOutlineView.h"
#include "browser/BrowserColumnView.h"
#include "browser/BrowserTransfers.h"
#include "platform/core/network/HttpSession.h"

#include <QAbstractButton>
#include <QColumnView>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

// Takes the pixels from the screen, so a menu or inline editor lying over the window is in the
// picture, but only as far as it stays inside the window's frame. The wait gives pending painting
// time to finish.
void shoot(DLPController& window, const QString& name)
{
    const QString dir = qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    QTest::qWait(300);
    const QRect area = window.frameGeometry();
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    QVERIFY(shot.save(dir + QStringLiteral("/views-") + name + QStringLiteral(".png")));
}

// Compares the text of column 0 exactly and returns the first match among the direct children of
// parent; an invalid parent means the top level. Without a match the index is invalid, so callers
// that depend on the row check it.
QModelIndex rowNamed(QAbstractItemModel* model, const QString& name, const QModelIndex& parent = {})
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        if (model->index(row, 0, parent).data().toString() == name)
            return model->index(row, 0, parent);
    }
    return {};
}

} // namespace

class tst_ViewsScreenshots : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { useServerApiTestEnvironment(); }

    void views()
    {
        BrowserFixture fixture;
        fixture.harness.writeFile(QStringLiteral("Sales/Reports/readme.txt"), "Quarterly notes\nSales rose in every region.\n");
        DLPController window;
        window.resize(1100, 560);
        window.move(20, 20);
        window.showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));

        // Back and forward work at all times and look it: their arrows are drawn in the buttons'
        // text colour, not the theme's pale grey (the display's theme has the icons).
        for (QAbstractButton* button : {window.backButton(), window.forwardButton()}) {
            // ARGB32 keeps the colour apart from the alpha. In a premultiplied format
            // half-transparent pixels would read darker than they are.
            const QImage arrow = button->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
            const int text = qGray(button->palette().color(QPalette::ButtonText).rgb());
            const int background = qGray(button->palette().color(QPalette::Button).rgb());
            int darkest = 255;
            for (int y = 0; y < arrow.height(); ++y) {
                for (int x = 0; x < arrow.width(); ++x) {
                    // Only nearly opaque pixels count; the background and the smoothed edges say
                    // little about the arrow's colour. With no such pixel the value stays at 255.
                    if (qAlpha(arrow.pixel(x, y)) > 200)
                        darkest = std::min(darkest, qGray(arrow.pixel(x, y)));
                }
            }
            // The arrow's grey must be clearly nearer to the text than to the button. With text 0
            // and button 240, a darkest value of 40 passes (40 < 100), while 150 fails (150
            // against 45).
            QVERIFY2(std::abs(darkest - text) < std::abs(darkest - background) / 2,
                     qPrintable(QStringLiteral("arrow %1, text %2, button %3").arg(darkest).arg(text).arg(background)));
        }

        window.changeViewType(DLPController::IconView);
        shoot(window, QStringLiteral("icons"));

        // The icon view's menu over a file it selected.
        QListView* icons = window.collectionView();
        // The icon view shows the same model as the list, so an index of listModel can be used to
        // find the place to click.
        const QRect b10 = icons->visualRect(rowNamed(window.listModel(), QStringLiteral("b10.txt")));
        // A real click makes the view select the file itself; the emitted signal then only has to
        // open the menu.
        QTest::mouseClick(icons->viewport(), Qt::LeftButton, {}, b10.center());
        emit icons->customContextMenuRequested(b10.center());
        QTRY_VERIFY(window.contextMenu()->isVisible());
        shoot(window, QStringLiteral("icons-menu"));
        window.contextMenu()->hide();

        // Renaming a file: the part before the extension comes up selected.
        window.renamePressed();
        // The inline editor is a child of the viewport and may appear after the call returns, so
        // it is waited for.
        QTRY_VERIFY(icons->viewport()->findChild<QLineEdit*>());
        shoot(window, QStringLiteral("icons-rename"));
        // Escape drops the edit. The file keeps its name, and the list view can look for "b10.txt"
        // again just below.
        QTest::keyClick(icons->viewport()->findChild<QLineEdit*>(), Qt::Key_Escape);
        window.changeViewType(DLPController::ListView);
        window.outlineView()->selectionModel()->select(rowNamed(window.listModel(), QStringLiteral("b10.txt")),
                                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        window.renamePressed();
        QTRY_VERIFY(window.outlineView()->viewport()->findChild<QLineEdit*>());
        shoot(window, QStringLiteral("list-rename"));
        QTest::keyClick(window.outlineView()->viewport()->findChild<QLineEdit*>(), Qt::Key_Escape);

        window.changeViewType(DLPController::ColumnView);
        BrowserColumnView* view = window.browserView();
        BrowserColumnModel* model = view->model();
        const QModelIndex sales = rowNamed(model, QStringLiteral("Sales"));
        QSignalSpy ended(view, &BrowserColumnView::listingEnded);
        view->columnView()->setCurrentIndex(sales);
        // Making the row current is not enough for this test: selectAction is what leads to the
        // listing, whose end the spy counts. The counts run on through the test, so they are 1, 2
        // and later 3.
        view->selectAction(sales);
        QTRY_COMPARE(ended.size(), 1);
        // The listing brought new items: the row is looked up again.
        const QModelIndex reports = rowNamed(model, QStringLiteral("Reports"), rowNamed(model, QStringLiteral("Sales")));
        view->columnView()->setCurrentIndex(reports);
        view->selectAction(reports);
        QTRY_COMPARE(ended.size(), 2);
        const QModelIndex readme = rowNamed(model, QStringLiteral("readme.txt"), reports);
        QVERIFY(readme.isValid());
        view->columnView()->setCurrentIndex(readme);
        // A path alone does not do, as the file behind it may still be empty. Only when it has
        // content is the preview refreshed and photographed.
        QTRY_VERIFY(view->previewPath() && QFileInfo(*view->previewPath()).size() > 0);
        view->previewController()->refreshPreview();
        shoot(window, QStringLiteral("columns-preview"));

        // Clicked with the mouse, a folder opens in the next column.
        window.changeViewType(DLPController::ListView);
        QVERIFY(settle(window));
        // Going to the list and back leaves the column view to be driven by the mouse from here
        // on, with the model and the spy still in use.
        window.changeViewType(DLPController::ColumnView);
        const QModelIndex sub = rowNamed(model, QStringLiteral("Sub"), reports);
        QAbstractItemView* column = view->columnOf(sub);
        QVERIFY(column);
        QTest::mouseClick(column->viewport(), Qt::LeftButton, {}, column->visualRect(sub).center());
        // No selectAction this time: the click alone must bring the third listing.
        QTRY_COMPARE(ended.size(), 3);
        QVERIFY(settle(window));
        shoot(window, QStringLiteral("columns-next"));

        // A search that matches nothing says so.
        window.changeViewType(DLPController::ListView);
        window.searchTextField()->setText(QStringLiteral("nothing like it"));
        shoot(window, QStringLiteral("list-no-match"));
        // The filter is removed again, otherwise the next picture would have no rows.
        window.searchTextField()->clear();

        // An upload under way shows its fraction on its row.
        window.uploadProgress().insert(QStringLiteral("/Sales/Reports/b10"), 0.45);
        window.reloadViews();
        shoot(window, QStringLiteral("list-upload"));
        // Removed before the window settles, so the test does not end with an upload that never
        // finishes.
        window.uploadProgress().clear();
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
        QVERIFY(settle(window));
    }
};

QTEST_MAIN(tst_ViewsScreenshots)
#include "tst_ViewsScreenshots.moc"
