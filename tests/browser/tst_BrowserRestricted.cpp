// Download-disabled items stay in the browser: no road (menu, keys, clipboard forms, the mount's
// paths, staged downloads, previews, local editing) hands them out or fetches their contents.

#include "OperationsFixture.h"

#include "browser/BKHOutlineView.h"
#include "browser/BrowserColumnView.h"
#include "browser/BrowserTransfers.h"
#include "browser/InfoWindow.h"
#include "platform/core/network/HttpSession.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListView>
#include <QMimeData>
#include <QTest>

namespace {

// Compares the display text of column 0, exactly and with case, among the direct children of
// parent. An invalid index comes back when nothing matches, and since an invalid parent means the
// top level, a failed lookup used as parent searches the top level instead of failing. The index
// is not persistent: look the row up again after the model resets or moves rows.
QModelIndex rowNamed(QAbstractItemModel* model, const QString& name, const QModelIndex& parent = {})
{
    for (int row = 0; row < model->rowCount(parent); ++row) {
        const QModelIndex index = model->index(row, 0, parent);
        if (index.data().toString() == name)
            return index;
    }
    return {};
}

/// Requests that named the restricted file anywhere in their address.
int requestsFor(TestServer& server, const QString& name)
{
    // Counts matching query values, not requests, so one request that names the file in two values
    // adds two. The callers compare with zero only, where this makes no difference. The match is
    // by substring, so "Vault" also catches a path to something inside the folder.
    int count = 0;
    for (const TestServer::RecordedRequest& request : server.requests()) {
        for (const QString& value : request.query) {
            if (value.contains(name))
                ++count;
        }
    }
    return count;
}

QStringList fileNames(const QList<QUrl>& urls)
{
    QStringList names;
    for (const QUrl& url : urls)
        names.append(url.fileName());
    return names;
}

/// A folder with an open file, a restricted file and a restricted folder.
struct RestrictedFixture : BrowserFixture {
    // The base fixture is built first, so the harness is ready when the files are written. The
    // 4096 bytes make the real secret.pdf easy to tell from an empty preview file.
    RestrictedFixture()
    {
        harness.writeFile(QStringLiteral("Sales/secret.pdf"), QByteArray(4096, 's'));
        harness.writeFile(QStringLiteral("Sales/Vault/inside.txt"), "inside");
        // The flag is keyed by the server's form of the path, with backslashes and a leading one,
        // while writeFile takes a relative path with slashes. Only the folder Vault is flagged,
        // not the file inside it.
        harness.server().setFixture(QStringLiteral("\\Sales\\secret.pdf"), QStringLiteral("DownloadDisabled"), true);
        harness.server().setFixture(QStringLiteral("\\Sales\\Vault"), QStringLiteral("DownloadDisabled"), true);
    }
};

} // namespace

// Each test builds its fixture before its window, so the window is destroyed first, while the
// server it talks to still exists. The tests clear the recorded requests once the share is shown,
// so that only what the road under test sends is counted.
class tst_BrowserRestricted : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { useServerApiTestEnvironment(); }
    void init() { Session::resetForTesting(); }
    // Runs after each test function and each data row, and fails that run if a synchronous request
    // was counted on the main thread.
    void cleanup() { QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0); }

    // Each road puts the selection (the open notes.txt, the restricted secret.pdf and Vault) on
    // the clipboard or into a drag: the browser's own form names all three, so a paste inside the
    // browser still works, but the file addresses and the file manager's form name only the open
    // file, and asking for them fetches nothing restricted.
    void selectionLeavesWithoutRestrictedItems_data()
    {
        // A road ending in "MenuItem" is passed to menuEntry() unchanged, so it must be the
        // entry's exact name; the other values pick a branch in the test body.
        QTest::addColumn<QString>("road");
        QTest::addColumn<bool>("mounted");
        QTest::newRow("menu copy") << "copyMenuItem" << false;
        QTest::newRow("menu cut") << "cutMenuItem" << false;
        QTest::newRow("copy key") << "copy key" << false;
        QTest::newRow("cut key") << "cut key" << false;
        QTest::newRow("icon view copy") << "icons" << false;
        QTest::newRow("drag") << "drag" << false;
        QTest::newRow("menu copy, mounted") << "copyMenuItem" << true;
        QTest::newRow("drag, mounted") << "drag" << true;
    }
    void selectionLeavesWithoutRestrictedItems()
    {
        QFETCH(QString, road);
        QFETCH(bool, mounted);
        RestrictedFixture fixture;
        DLPController window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        BrowserTransfers* transfers = BrowserTransfers::of(&window);
        // The path is only handed over as text; the test compares file names and reads nothing
        // below it.
        if (mounted)
            transfers->setMountPath(QStringLiteral("/run/drive"));
        BrowserListModel* model = window.listModel();
        const QStringList names{"notes.txt", "secret.pdf", "Vault"};
        QModelIndexList rows;
        // The order matters: the drag branch relies on row 0 being the open file and rows 1 and 2
        // the restricted ones.
        for (const QString& name : names)
            rows.append(rowNamed(model, name));
        QItemSelectionModel* selection = road == QLatin1String("icons") ? window.collectionView()->selectionModel()
                                                                        : window.outlineView()->selectionModel();
        // The view is switched before the rows are selected, so whatever the switch does to a
        // selection cannot disturb this one.
        if (road == QLatin1String("icons"))
            window.changeViewType(DLPController::IconView);
        selection->clearSelection();
        for (const QModelIndex& row : rows)
            selection->select(row, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // An emptied clipboard proves that what is found later came from this road, and cleared
        // requests keep the listing of the share out of the counts.
        QGuiApplication::clipboard()->clear();
        fixture.harness.server().clearRequests();

        // The caller owns what the model's mimeData() returns, while the clipboard keeps its own
        // data. The plain pointer below borrows from either.
        std::unique_ptr<QMimeData> dragged;
        const QMimeData* data = nullptr;
        if (road == QLatin1String("drag")) {
            QVERIFY(model->flags(rows.at(0)) & Qt::ItemIsDragEnabled);
            QVERIFY(!(model->flags(rows.at(1)) & Qt::ItemIsDragEnabled));
            QVERIFY(!(model->flags(rows.at(2)) & Qt::ItemIsDragEnabled));
            // With nothing draggable among the rows the model returns null, not an empty object.
            // The temporary owner frees the data should one come back after all.
            QVERIFY(!std::unique_ptr<QMimeData>(model->mimeData({rows.at(1), rows.at(2)})));
            dragged.reset(model->mimeData(rows));
            data = dragged.get();
        } else {
            if (road.endsWith(QLatin1String("key"))) {
                // Key handling in Qt depends on the active window and the focused widget, so both
                // are set before the key is sent.
                window.activateWindow();
                QVERIFY(QTest::qWaitForWindowActive(&window));
                window.outlineView()->setFocus();
                const bool cut = road.startsWith(QLatin1String("cut"));
                QTest::keyClick(window.outlineView(), cut ? Qt::Key_X : Qt::Key_C, Qt::ControlModifier);
                QCOMPARE(window.cutOperation(), cut);
            } else if (road == QLatin1String("icons")) {
                window.copyOperation(false);
            } else {
                // The menu is prepared before its entry is triggered, as when a user opens it. A
                // disabled QAction emits nothing on trigger(), which would leave the clipboard
                // empty and fail the size check below.
                window.menuWillOpen();
                window.menuEntry(road)->trigger();
            }
            data = QGuiApplication::clipboard()->mimeData();
        }
        QVERIFY(data);
        // Data that is absent or not a JSON array parses to an empty array, so the sizes below
        // also prove that the form exists. A drag carries 1 item because the model drops rows that
        // cannot be dragged; the clipboard carries all 3.
        const QJsonArray own = QJsonDocument::fromJson(data->data(BrowserTransfers::itemsMimeType)).array();
        if (road == QLatin1String("drag")) {
            QCOMPARE(own.size(), 1);
        } else {
            QCOMPARE(own.size(), 3);
        }
        // Asking for the addresses is what may start a staged download, so this must come before
        // the request counts at the end.
        QCOMPARE(fileNames(data->urls()), QStringList{"notes.txt"});
        if (road != QLatin1String("drag")) {
            const QByteArray gnome = data->data(BrowserTransfers::gnomeCopiedFilesType);
            QVERIFY2(gnome.contains("notes.txt") && !gnome.contains("secret") && !gnome.contains("Vault"), gnome.constData());
        }
        QCOMPARE(requestsFor(fixture.harness.server(), QStringLiteral("secret.pdf")), 0);
        QCOMPARE(requestsFor(fixture.harness.server(), QStringLiteral("Vault")), 0);
        QVERIFY(settle(window));
    }

    // Only restricted items selected: no file form at all, so the file manager offers no paste;
    // a staging asked for directly fetches nothing.
    void onlyRestrictedItemsOfferNoFiles()
    {
        RestrictedFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        const DLPItemRef secret = childNamed(window.currentItem(), QStringLiteral("secret.pdf"));
        const DLPItemRef vault = childNamed(window.currentItem(), QStringLiteral("Vault"));
        // Checks the precondition: without the flag on both items, the empty results below would
        // prove nothing about restriction.
        QVERIFY(secret && secret->downloadDisabled && vault && vault->downloadDisabled);
        BrowserTransfers* transfers = BrowserTransfers::of(&window);
        fixture.harness.server().clearRequests();
        // Runs without a mount first and then with one, since the addresses are made differently
        // in the two cases. The comparison of the whole format list rules out any second form, not
        // just the address list.
        for (bool mounted : {false, true}) {
            transfers->setMountPath(mounted ? std::optional<QString>(QStringLiteral("/run/drive")) : std::nullopt);
            std::unique_ptr<QMimeData> data(transfers->mimeDataFor({secret, vault}, true, false));
            QCOMPARE(data->formats(), QStringList{BrowserTransfers::itemsMimeType});
            QVERIFY(data->urls().isEmpty());
        }
        QVERIFY(transfers->stageItems({secret, vault}).isEmpty());
        QCOMPARE(requestsFor(fixture.harness.server(), QStringLiteral("secret.pdf")), 0);
        QCOMPARE(requestsFor(fixture.harness.server(), QStringLiteral("Vault")), 0);
    }

    // Previewing, opening and editing locally never fetch a restricted file's contents.
    void noContentsFetched()
    {
        RestrictedFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        const DLPItemRef secret = childNamed(window.currentItem(), QStringLiteral("secret.pdf"));
        QVERIFY(secret);
        fixture.harness.server().clearRequests();

        BrowserColumnView* view = window.browserView();
        window.changeViewType(DLPController::ColumnView);
        // The top level of the column model holds the shares, so the file is looked up below
        // Sales.
        const QModelIndex row = rowNamed(view->model(), QStringLiteral("secret.pdf"), rowNamed(view->model(), QStringLiteral("Sales")));
        QVERIFY(row.isValid());
        view->showPreview(row);
        // A preview path exists even though nothing was downloaded: it names a file of 0 bytes,
        // not the 4096 on the server.
        QVERIFY(!view->previewDownloaded());
        QCOMPARE(QFileInfo(*view->previewPath()).size(), qint64(0));

        // The menu's item is set before the menu's edit action is called; the two calls after it
        // take the item directly, so three entry points are tried in a row.
        window.setMenuSelectedItem(secret);
        window.editLocallyPressed();
        window.openFPFile(secret);
        window.startLocalEdit(secret);
        QVERIFY(window.localEditControllers.isEmpty());
        // The absence of a request cannot be waited for, so a fixed pause gives a late one time to
        // reach the server before the count.
        QTest::qWait(300);
        QCOMPARE(requestsFor(fixture.harness.server(), QStringLiteral("secret.pdf")), 0);
        QVERIFY(settle(window));
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// here, after the class.
QTEST_MAIN(tst_BrowserRestricted)
#include "tst_BrowserRestricted.moc"
