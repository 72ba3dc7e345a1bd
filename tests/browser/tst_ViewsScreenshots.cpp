// Pictures under a real X server, written to <build>/screenshots/ to be looked at: the icon
// view, the column view with a file's preview, and the list with an upload under way.

#include "OperationsFixture.h"

#include "browser/BrowserColumnView.h"
#include "browser/BrowserTransfers.h"
#include "platform/core/network/HttpSession.h"

#include <QColumnView>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

void shoot(DLPController& window, const QString& name)
{
    const QString dir = qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    QTest::qWait(300);
    const QRect area = window.frameGeometry();
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    QVERIFY(shot.save(dir + QStringLiteral("/views-") + name + QStringLiteral(".png")));
}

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

        window.changeViewType(DLPController::IconView);
        shoot(window, QStringLiteral("icons"));

        window.changeViewType(DLPController::ColumnView);
        BrowserColumnView* view = window.browserView();
        BrowserColumnModel* model = view->model();
        const QModelIndex sales = rowNamed(model, QStringLiteral("Sales"));
        QSignalSpy ended(view, &BrowserColumnView::listingEnded);
        view->columnView()->setCurrentIndex(sales);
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
        QTRY_VERIFY(view->previewPath() && QFileInfo(*view->previewPath()).size() > 0);
        view->previewController()->refreshPreview();
        shoot(window, QStringLiteral("columns-preview"));

        window.changeViewType(DLPController::ListView);
        QVERIFY(settle(window));
        // An upload under way shows its fraction on its row.
        window.uploadProgress().insert(QStringLiteral("/Sales/Reports/b10"), 0.45);
        window.reloadViews();
        shoot(window, QStringLiteral("list-upload"));
        window.uploadProgress().clear();
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
        QVERIFY(settle(window));
    }
};

QTEST_MAIN(tst_ViewsScreenshots)
#include "tst_ViewsScreenshots.moc"
