// The icon and column views against the test server.

#include "OperationsFixture.h"

#include "browser/BrowserColumnView.h"
#include "browser/FolderListing.h"
#include "browser/InfoWindow.h"
#include "platform/core/network/HttpSession.h"

#include <QColumnView>
#include <QFileInfo>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

namespace {

QModelIndex rowNamed(QAbstractItemModel* model, const QString& name, const QModelIndex& parent = {})
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (index.data().toString() == name)
            return index;
    }
    return {};
}

} // namespace

class tst_BrowserViews : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { useServerApiTestEnvironment(); }
    void init() { Session::resetForTesting(); }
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
        QCOMPARE(model->rowCount(reports), 0);
        QVERIFY(model->hasChildren(reports));
        QSignalSpy ended(view, &BrowserColumnView::listingEnded);
        view->selectAction(reports);
        QTRY_COMPARE(ended.size(), 1);
        QCOMPARE(window.currentItem()->fullPath, QStringLiteral("/Sales\\Reports"));
        QStringList names;
        for (int row = 0; row < model->rowCount(reports); ++row)
            names << model->index(row, 0, reports).data().toString();
        QCOMPARE(names, (QStringList{"a1.docx", "b10.txt", "B2.pdf", "Sub"}));
        QVERIFY(settle(window));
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
        TestServer::Fault slow;
        slow.endpoint = folderListingEndpoint();
        slow.path = QStringLiteral("\\Sales\\Reports");
        slow.delayMs = 600;
        slow.times = 1;
        fixture.harness.server().addFault(slow);
        QSignalSpy ended(view, &BrowserColumnView::listingEnded);
        view->selectAction(reports);
        view->selectAction(sales);
        QTRY_COMPARE(ended.size(), 1);
        QCOMPARE(ended.first().first().toString(), QStringLiteral("/Sales"));
        QVERIFY(settle(window));
        QTest::qWait(700);
        QCOMPARE(ended.size(), 1);
        QCOMPARE(window.currentItem()->fullPath, QStringLiteral("/Sales"));

        const QModelIndex reportsAgain = rowNamed(model, QStringLiteral("Reports"), rowNamed(model, QStringLiteral("Sales")));
        view->selectAction(reportsAgain);
        QTRY_COMPARE(ended.size(), 2);
        const int shown = model->rowCount(reportsAgain);
        QCOMPARE(shown, 4);
        TestServer::Fault failure;
        failure.endpoint = folderListingEndpoint();
        failure.status = 500;
        failure.body = R"({"ExceptionMessage":"boom"})";
        fixture.harness.server().addFault(failure);
        view->selectAction(reportsAgain);
        QTRY_COMPARE(ended.size(), 3);
        QCOMPARE(ended.last().at(1).toBool(), false);
        QCOMPARE(model->rowCount(reportsAgain), shown);
        QVERIFY(view->errorText().contains(QStringLiteral("Reports")));
        fixture.harness.server().clearFaults();
        QVERIFY(settle(window));
    }

    // Up to 5,242,880 bytes the file is downloaded for the preview; above, and for a restricted
    // share, an empty stand-in in a private folder; each copy goes when the next replaces it.
    void previewDownloadsUpToTheLimit()
    {
        BrowserFixture fixture;
        fixture.harness.writeFile(QStringLiteral("Sales/at.bin"), QByteArray(5242880, 'a'));
        fixture.harness.writeFile(QStringLiteral("Sales/over.bin"), QByteArray(5242881, 'o'));
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        BrowserColumnView* view = window.browserView();
        BrowserColumnModel* model = view->model();
        view->model()->reset();
        const QModelIndex sales = rowNamed(model, QStringLiteral("Sales"));
        QSignalSpy ended(view, &BrowserColumnView::listingEnded);
        view->selectAction(sales);
        QTRY_COMPARE(ended.size(), 1);

        view->showPreview(rowNamed(model, QStringLiteral("at.bin"), sales));
        QVERIFY(view->previewDownloaded());
        const QString downloaded = *view->previewPath();
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(downloaded).size(), qint64(5242880), 20000);
        QCOMPARE(view->previewController()->dlpItem->Name, QStringLiteral("at.bin"));

        view->showPreview(rowNamed(model, QStringLiteral("over.bin"), sales));
        QVERIFY(!view->previewDownloaded());
        const QString placeholder = *view->previewPath();
        QCOMPARE(QFileInfo(placeholder).fileName(), QStringLiteral("over.bin"));
        QCOMPARE(QFileInfo(placeholder).size(), qint64(0));
        QTRY_VERIFY(!QFileInfo::exists(downloaded));

        view->showPreview(rowNamed(model, QStringLiteral("notes.txt"), sales));
        QVERIFY(!QFileInfo::exists(placeholder));
        QVERIFY(settle(window));
    }
};

QTEST_MAIN(tst_BrowserViews)
#include "tst_BrowserViews.moc"
