// Items dragged out of the browser with the mouse onto another program's window, which copies
// what the addresses name into a folder of its own: through the drive's real FUSE mount, then,
// with the drive stopped, through the downloads staged when the receiver asks. Under a real X
// server: the offscreen platform has no drag and drop.

#include "DriveHarness.h"
#include "OperationsFixture.h"

#include "browser/BKHOutlineView.h"
#include "browser/BrowserTransfers.h"
#include "browser/DriveAccess.h"
#include "platform/core/network/HttpSession.h"

#include <QDir>
#include <QDirIterator>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QListView>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

namespace {

bool copyTree(const QString& from, const QString& to)
{
    const QFileInfo source(from);
    if (!source.isDir())
        return QFile::copy(from, to);
    if (!QDir().mkpath(to))
        return false;
    const QStringList names = QDir(from).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& name : names) {
        if (!copyTree(from + u'/' + name, to + u'/' + name))
            return false;
    }
    return true;
}

/// Every file below `root` (or `root` itself when it is a file) by relative path, with its bytes.
QMap<QString, QByteArray> contentsOf(const QString& root)
{
    QMap<QString, QByteArray> files;
    const auto read = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    };
    if (QFileInfo(root).isFile()) {
        files.insert(QString(), read(root));
        return files;
    }
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), read(path));
    }
    return files;
}

/// A file manager's folder window as far as a drop goes: it takes "text/uri-list" as a copy and
/// copies what each address names into its folder.
class DropReceiver : public QWidget
{
public:
    explicit DropReceiver(const QString& folder) : m_folder(folder)
    {
        setAcceptDrops(true);
        setWindowTitle(QStringLiteral("Receiver"));
    }

    void setFolder(const QString& folder) { m_folder = folder; }
    QList<QUrl> received;
    bool copied = false;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override
    {
        if (!event->mimeData()->hasFormat(QStringLiteral("text/uri-list")))
            return event->ignore();
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dragMoveEvent(QDragMoveEvent* event) override
    {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dropEvent(QDropEvent* event) override
    {
        received = event->mimeData()->urls();
        copied = !received.isEmpty();
        for (const QUrl& url : received) {
            const QString path = url.toLocalFile();
            copied = copied && copyTree(path, m_folder + u'/' + QFileInfo(path).fileName());
        }
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }

private:
    QString m_folder;
};

/// Presses on the row, moves until the view starts its drag, then, from inside the drag's own
/// loop, moves onto the receiver and releases there. True once the release went out. The events
/// go through the windows, as the display server's do, so the application's button state follows.
bool dragOnto(QAbstractItemView* view, const QModelIndex& index, QWidget* receiver)
{
    view->scrollTo(index);
    // A view lays its items out late; the press must land on the item.
    if (!QTest::qWaitFor([&] { return view->indexAt(view->visualRect(index).center()) == index; }, 5000))
        return false;
    QWindow* source = view->window()->windowHandle();
    const QPoint start = view->viewport()->mapTo(view->window(), view->visualRect(index).center());
    bool released = false;
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        // The drag is running once the view owns it; the events below then go to the drag.
        if (!view->findChild<QDrag*>())
            return;
        driver.stop();
        QWindow* target = receiver->window()->windowHandle();
        const QPoint onto = receiver->mapTo(receiver->window(), receiver->rect().center());
        QTest::mouseMove(target, onto - QPoint(6, 6));
        QTest::mouseMove(target, onto);
        QTest::mouseRelease(target, Qt::LeftButton, {}, onto);
        released = true;
    });
    driver.start();
    QTest::mousePress(source, Qt::LeftButton, {}, start);
    for (int step = 1; step <= 6 && !released; ++step)
        QTest::mouseMove(source, start + QPoint(8 * step, 2 * step));
    driver.stop();
    if (!released)
        QTest::mouseRelease(source, Qt::LeftButton, {}, start + QPoint(48, 12));
    return released;
}

QModelIndex rowNamed(QAbstractItemModel* model, const QString& name)
{
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, 0).data().toString() == name)
            return model->index(row, 0);
    }
    return {};
}

QByteArray patterned(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 4093) & 0xff);
    return bytes;
}

} // namespace

class tst_BrowserDrags : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { useServerApiTestEnvironment(); }
    void cleanup() { QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0); }

    // A file from the list view and a folder from the icon view land byte-identical: first the
    // addresses are the mount's, and the receiver reads through the drive; once the host stops,
    // the window hears of it and the addresses are staged downloads made when the receiver asks.
    void dragOutLandsWhole()
    {
        BrowserFixture fixture;
        fixture.harness.writeFile(QStringLiteral("Sales/Reports/Sub/deep/data.bin"), patterned(3 * 1024 * 1024 + 17));
        fixture.harness.writeFile(QStringLiteral("Sales/Reports/b10.txt"), patterned(700 * 1024));
        DriveHarness drive(fixture.harness.server());
        drive.writeSession({{QStringLiteral("Sales")}});
        DRIVE_START(drive);

        DLPController window;
        window.setDriveAccess(DriveAccess::hostOnBus(drive.busName()));
        window.resize(900, 600);
        window.move(0, 0);
        window.showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        BrowserTransfers* transfers = BrowserTransfers::of(&window);
        QTRY_COMPARE_WITH_TIMEOUT(transfers->mountPath(), std::optional<QString>(drive.mountPoint()), 10000);

        QTemporaryDir throughMount;
        DropReceiver receiver(throughMount.path());
        receiver.resize(320, 300);
        receiver.move(940, 0);
        receiver.show();
        QVERIFY(QTest::qWaitForWindowExposed(&receiver));

        const QString server = fixture.harness.rootPath() + QStringLiteral("/Sales/Reports");
        QList<QUrl> sent;
        const auto dragBoth = [&](const QString& folder) {
            sent.clear();
            receiver.setFolder(folder);
            window.changeViewType(DLPController::ListView);
            QVERIFY(dragOnto(window.outlineView(), rowNamed(window.listModel(), QStringLiteral("b10.txt")), &receiver));
            QVERIFY(receiver.copied);
            QCOMPARE(receiver.received.size(), 1);
            QCOMPARE(contentsOf(folder + QStringLiteral("/b10.txt")), contentsOf(server + QStringLiteral("/b10.txt")));
            sent.append(receiver.received.first());

            window.changeViewType(DLPController::IconView);
            QVERIFY(QTest::qWaitForWindowExposed(window.collectionView()->viewport()));
            receiver.copied = false;
            QVERIFY(dragOnto(window.collectionView(), rowNamed(window.listModel(), QStringLiteral("Sub")), &receiver));
            QVERIFY(receiver.copied);
            QCOMPARE(receiver.received.size(), 1);
            const QMap<QString, QByteArray> copied = contentsOf(folder + QStringLiteral("/Sub"));
            QCOMPARE(copied.keys(), (QStringList{"deep/data.bin", "inner.txt"}));
            QCOMPARE(copied, contentsOf(server + QStringLiteral("/Sub")));
            sent.append(receiver.received.first());
        };

        dragBoth(throughMount.path());
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(sent, (QList<QUrl>{QUrl::fromLocalFile(drive.mountPoint() + QStringLiteral("/Sales/Reports/b10.txt")),
                                       QUrl::fromLocalFile(drive.mountPoint() + QStringLiteral("/Sales/Reports/Sub"))}));

        drive.stop();
        QTRY_COMPARE_WITH_TIMEOUT(transfers->mountPath(), std::optional<QString>(), 10000);
        QTemporaryDir throughStaging;
        dragBoth(throughStaging.path());
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(sent.size(), 2);
        for (const QUrl& url : sent) {
            QVERIFY(url.isLocalFile());
            QVERIFY(!url.toLocalFile().startsWith(drive.mountPoint()));
            QVERIFY(QFileInfo(url.toLocalFile()).dir().dirName().startsWith(QStringLiteral("bkh_drag_")));
        }
        QVERIFY(settle(window));
    }

    // A restricted file never starts a drag, from either view and whether or not it is one of
    // several selected; the open file dragged beside it travels alone and nothing restricted is
    // fetched.
    void restrictedFileStaysIn()
    {
        BrowserFixture fixture;
        fixture.harness.writeFile(QStringLiteral("Sales/secret.pdf"), QByteArray(2048, 's'));
        fixture.harness.server().setFixture(QStringLiteral("\\Sales\\secret.pdf"), QStringLiteral("DownloadDisabled"), true);
        DLPController window;
        window.resize(900, 600);
        window.move(0, 0);
        window.showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QTemporaryDir folder;
        DropReceiver receiver(folder.path());
        receiver.resize(320, 300);
        receiver.move(940, 0);
        receiver.show();
        QVERIFY(QTest::qWaitForWindowExposed(&receiver));
        const QModelIndex secret = rowNamed(window.listModel(), QStringLiteral("secret.pdf"));
        const QModelIndex notes = rowNamed(window.listModel(), QStringLiteral("notes.txt"));
        QVERIFY(secret.isValid() && notes.isValid());
        fixture.harness.server().clearRequests();

        for (int type : {int(DLPController::ListView), int(DLPController::IconView)}) {
            window.changeViewType(type);
            QAbstractItemView* view = type == DLPController::ListView ? static_cast<QAbstractItemView*>(window.outlineView())
                                                                      : static_cast<QAbstractItemView*>(window.collectionView());
            QVERIFY(QTest::qWaitForWindowExposed(view->viewport()));
            receiver.received.clear();
            QVERIFY(!dragOnto(view, secret, &receiver));
            QVERIFY(receiver.received.isEmpty());

            view->selectionModel()->select(notes, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            view->selectionModel()->select(secret, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            receiver.received.clear();
            QVERIFY(dragOnto(view, notes, &receiver));
            QCOMPARE(receiver.received.size(), 1);
            QCOMPARE(receiver.received.first().fileName(), QStringLiteral("notes.txt"));
        }
        QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("notes.txt"))));
        QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral("secret.pdf"))));
        for (const TestServer::RecordedRequest& request : fixture.harness.server().requests()) {
            for (const QString& value : request.query)
                QVERIFY2(!value.contains(QStringLiteral("secret")), qPrintable(request.path));
        }
        QVERIFY(settle(window));
    }
};

QTEST_MAIN(tst_BrowserDrags)
#include "tst_BrowserDrags.moc"
