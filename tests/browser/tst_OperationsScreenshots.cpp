// Pictures under a real X server, written to <build>/screenshots/ to be looked at: the context
// menu over a file, a folder, several items and a blocked file; the preview pane with an image
// and a PDF; the Get-Info window.

#include "OperationsFixture.h"

#include "browser/BKHOutlineView.h"
#include "browser/InfoWindow.h"
#include "platform/core/network/HttpSession.h"

#include <QDir>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMenu>
#include <QPainter>
#include <QPdfWriter>
#include <QScreen>
#include <QTest>

namespace {

// Both test functions send their pictures through here. The folder is created on each call, and a
// second run overwrites the earlier picture of the same name.
QString shotPath(const QString& name)
{
    const QString dir = qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + QStringLiteral("/operations-") + name + QStringLiteral(".png");
}

/// The screen around the window and the open menu, as the user sees them.
void shootMenu(DLPController& window, const QStringList& rows, const QString& name)
{
    // Selections from an earlier call must go first, because the loop below only adds rows and
    // never removes any.
    window.outlineView()->clearSelection();
    QModelIndex last;
    for (int row = 0; row < window.listModel()->rowCount(); ++row) {
        const QModelIndex index = window.listModel()->index(row, 0);
        if (rows.contains(index.data().toString())) {
            // Select without Clear lets the rows add up: for {"a1.docx", "B2.pdf", "Sub"} each
            // match joins the ones before it. Rows widens the selection from column 0 to the whole
            // row.
            window.outlineView()->selectionModel()->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            last = index;
        }
    }
    // last is the lowest matching row in the model's order, not the last name in the list. It is
    // also where the menu opens, so at least one name must have matched. A failing QVERIFY here
    // leaves only this helper; the calling test goes on.
    QVERIFY(last.isValid());
    const QPoint point = window.outlineView()->visualRect(last).center();
    // The signal is emitted directly instead of simulating a right click, so the selection built
    // above stays as it is. The point is in viewport coordinates, which is what visualRect gives.
    emit window.outlineView()->customContextMenuRequested(point);
    QVERIFY(QTest::qWaitForWindowExposed(window.contextMenu()));
    QTest::qWait(300);
    // The menu is a window of its own and may reach past the browser's edge, so the picture covers
    // the smallest rectangle that holds both.
    const QRect area = window.frameGeometry().united(window.contextMenu()->geometry());
    // Window 0 stands for the whole screen. Grabbing the browser widget alone would leave the menu
    // out of the picture.
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    QVERIFY(shot.save(shotPath(name)));
    // The menu is closed and the event loop given time to repaint, so that it does not linger in
    // the next picture.
    window.contextMenu()->hide();
    QTest::qWait(100);
}

} // namespace

class tst_OperationsScreenshots : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        useServerApiTestEnvironment();
        // Code that formats dates and numbers with the default locale then gives the same text on
        // every machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void contextMenus()
    {
        BrowserFixture fixture;
        fixture.harness.writeFile(QStringLiteral("Sales/Reports/setup.exe"), "exe");
        // The blocked type is set before the controller exists and before the folder is listed, so
        // setup.exe is already covered when its row appears.
        Session::setBlockedFileTypes(QStringList{".exe"});
        DLPController window;
        window.resize(1000, 560);
        window.move(20, 20);
        window.showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QVERIFY(enterFolder(window, QStringLiteral("Reports")));
        QTest::qWait(200);

        shootMenu(window, {"a1.docx"}, QStringLiteral("menu-file"));
        shootMenu(window, {"Sub"}, QStringLiteral("menu-folder"));
        shootMenu(window, {"a1.docx", "B2.pdf", "Sub"}, QStringLiteral("menu-several"));
        // The name is taken from what the list shows, as shootMenu matches the displayed text
        // exactly. value(0) gives an empty string when nothing matches, and the next check then
        // prints the names that were shown.
        const QString blocked = shownNames(window).filter(QStringLiteral("setup")).value(0);
        QVERIFY2(!blocked.isEmpty(), qPrintable(shownNames(window).join(", ")));
        shootMenu(window, {blocked}, QStringLiteral("menu-blocked"));
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
    }

    void previewAndInfo()
    {
        const QString dir = qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/screenshots/preview-files");
        QDir().mkpath(dir);
        // The image starts with undefined pixels; the gradient fills its whole rectangle before
        // the text is drawn.
        QImage picture(480, 320, QImage::Format_RGB32);
        {
            // The inner scope ends the painter before the image is saved.
            QPainter painter(&picture);
            QLinearGradient gradient(0, 0, 480, 320);
            gradient.setColorAt(0, QColor(30, 90, 170));
            gradient.setColorAt(1, QColor(240, 170, 40));
            painter.fillRect(picture.rect(), gradient);
            painter.setPen(Qt::white);
            painter.setFont(QFont(QStringLiteral("Sans"), 28, QFont::Bold));
            painter.drawText(picture.rect(), Qt::AlignCenter, QStringLiteral("Harbour.png"));
        }
        QVERIFY(picture.save(dir + QStringLiteral("/Harbour.png")));
        {
            // The PDF is complete on disk only once painting has ended. The painter is declared
            // after the writer, so it is destroyed first, and both are gone before the file's size
            // is read below.
            QPdfWriter pdf(dir + QStringLiteral("/Quarterly.pdf"));
            pdf.setPageSize(QPageSize(QPageSize::A4));
            QPainter painter(&pdf);
            painter.setFont(QFont(QStringLiteral("Serif"), 40, QFont::Bold));
            // The rectangles are fractions of the writer's own width and height, so the layout
            // does not depend on its resolution: the title gets the top quarter, the text the half
            // below it.
            painter.drawText(QRect(0, 0, pdf.width(), pdf.height() / 4), Qt::AlignCenter, QStringLiteral("Quarterly report"));
            painter.setFont(QFont(QStringLiteral("Serif"), 22));
            painter.drawText(QRect(0, pdf.height() / 4, pdf.width(), pdf.height() / 2), Qt::AlignHCenter | Qt::TextWordWrap,
                             QStringLiteral("Sales rose in every region.\nThe second page follows."));
        }

        // A fixed date keeps the pictures comparable from run to run. The creation date is 30 days
        // earlier, so 5 March 2024 gives 4 February.
        const QDateTime modified(QDate(2024, 3, 5), QTime(14, 7), Qt::LocalTime);
        const auto item = [&](const QString& name, quint64 length) {
            DLPItemRef entry = DLPItem::make();
            entry->Name = name;
            entry->fullPath = QStringLiteral("/Sales\\Reports\\") + name;
            entry->IsFile = true;
            entry->Length = length;
            entry->dateModified = modified;
            entry->dateCreated = modified.addDays(-30);
            return entry;
        };
        for (const auto& [name, kind] : {std::pair{QStringLiteral("Harbour.png"), QStringLiteral("image")},
                                         std::pair{QStringLiteral("Quarterly.pdf"), QStringLiteral("pdf")}}) {
            // A fresh pane for each file, so nothing of the image can remain in the PDF's picture.
            // Path and item are set before viewDidLoad, after which the preview kind is compared.
            PreviewController pane;
            pane.resize(380, 560);
            pane.filePath = dir + u'/' + name;
            pane.dlpItem = item(name, QFileInfo(*pane.filePath).size());
            pane.show();
            QVERIFY(QTest::qWaitForWindowExposed(&pane));
            pane.viewDidLoad();
            QCOMPARE(pane.previewKind(), kind);
            QTest::qWait(200);
            QVERIFY(pane.grab().save(shotPath(QStringLiteral("preview-") + kind)));
        }

        DLPController window;
        // The info window is opened from an item made by hand; no file of that name is written and
        // the browser window itself is not shown.
        window.setMenuSelectedItem(item(QStringLiteral("Budget.xlsx"), 1536000));
        window.infoPressed();
        QVERIFY(window.infoWindow());
        QVERIFY(QTest::qWaitForWindowExposed(window.infoWindow()));
        QTest::qWait(200);
        QVERIFY(window.infoWindow()->grab().save(shotPath(QStringLiteral("info"))));
    }
};

QTEST_MAIN(tst_OperationsScreenshots)
#include "tst_OperationsScreenshots.moc"
