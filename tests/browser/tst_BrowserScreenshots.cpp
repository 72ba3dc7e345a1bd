// Pictures of the browser window under a real X server, written to <build>/screenshots/ to be
// looked at: a share root, a nested folder sorted by each column, a search, a restricted share,
// a folder that could not be listed.

#include "BrowserFixture.h"

#include "platform/core/network/HttpSession.h"

#include "browser/BKHOutlineView.h"

#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

namespace {

// Builds the path from BKH_BUILD_DIR, or from the current directory when that is not set:
// "share-root" becomes screenshots/browser-share-root.png below it. mkpath() also succeeds when
// the folder exists.
QString shotPath(const QString& name)
{
    const QString dir = qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + QStringLiteral("/browser-") + name + QStringLiteral(".png");
}

// Sets the selected state of every share, so the previous one is deselected in the same pass.
// Names match by prefix: a share whose name begins with another's would be selected along with it.
// A failed check here returns from this helper only; the test is marked as failed but its next
// lines still run.
void selectShare(DLPController& window, const QString& name)
{
    QTreeWidgetItem* shares = window.sideOutlineView()->topLevelItem(0);
    for (int i = 0; i < shares->childCount(); ++i)
        shares->child(i)->setSelected(shares->child(i)->text(0).startsWith(name));
    QTRY_COMPARE(window.currentItem()->fullPath, QLatin1Char('/') + name);
    QVERIFY(settle(window));
}

} // namespace

class tst_BrowserScreenshots : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        useServerApiTestEnvironment();
        // Fixes the default locale, so numbers and dates formatted with it look alike whatever the
        // machine is set to.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void shots()
    {
        BrowserFixture fixture;
        DLPController window;
        window.showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(settle(window));

        // The pause lets pending layout and painting finish before the window is rendered. A
        // picture that cannot be written fails the test.
        auto save = [&window](const QString& name) {
            QTest::qWait(100);
            const QImage image = window.grab().toImage();
            QVERIFY(!image.isNull());
            QVERIFY(image.save(shotPath(name)));
        };

        selectShare(window, QStringLiteral("Sales"));
        QTRY_COMPARE(shownNames(window).size(), 2);
        save(QStringLiteral("share-root"));

        const DLPItemRef reports = childNamed(window.currentItem(), QStringLiteral("Reports"));
        window.enterItem(reports);
        QVERIFY(settle(window));
        QCOMPARE(shownNames(window).size(), 4);
        // An upload under way into this folder shows in its row.
        window.uploadProgress().insert(QStringLiteral("/Sales/Reports/B2"), 0.4);
        // Row 3 is the folder Sub, after a1.docx, b10.txt and B2.pdf. Its contents may arrive
        // later, hence the retrying check.
        window.outlineView()->expand(window.listModel()->index(3, 0));
        QTRY_COMPARE(shownNames(window, window.listModel()->index(3, 0)), QStringList{"inner.txt"});
        save(QStringLiteral("nested-by-name"));
        // Removed so that the pictures after this one show no upload.
        window.uploadProgress().clear();

        for (const QString& column : {QStringLiteral("Kind"), QStringLiteral("Length"), QStringLiteral("dateModified")}) {
            // Emitting the header's own signal takes the sorting path of a click without depending
            // on where the column lies.
            emit window.outlineView()->header()->sectionClicked(BrowserListModel::columnOf(column));
            save(QStringLiteral("nested-by-") + column);
        }
        // The last sort was by dateModified, so the first click only returns to Name; the second
        // asks for the other direction.
        emit window.outlineView()->header()->sectionClicked(BrowserListModel::columnOf(QStringLiteral("Name")));
        emit window.outlineView()->header()->sectionClicked(BrowserListModel::columnOf(QStringLiteral("Name")));
        save(QStringLiteral("nested-by-name-descending"));

        window.searchTextField()->setText(QStringLiteral("b"));
        save(QStringLiteral("filtered"));
        window.searchTextField()->clear();

        selectShare(window, QStringLiteral("Locked"));
        save(QStringLiteral("restricted-share"));

        window.open(QStringLiteral("/Locked"), true);
        QTRY_VERIFY(!window.loading);
        save(QStringLiteral("restricted-share-icons"));

        // A folder never listed, with the server gone.
        window.changeViewType(DLPController::ListView);
        // Projects must be listed while the server still runs, or there would be no 2024 to enter.
        // Only then is the server stopped, so that entering 2024 is the listing that fails.
        selectShare(window, QStringLiteral("Projects"));
        fixture.harness.server().stop();
        window.enterItem(childNamed(window.currentItem(), QStringLiteral("2024")));
        QVERIFY(settle(window));
        QTRY_VERIFY(window.listingFailureLabel()->isVisible());
        save(QStringLiteral("listing-failed"));
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
    }
};

QTEST_MAIN(tst_BrowserScreenshots)
#include "tst_BrowserScreenshots.moc"
