/*
 * Checks the about and updates windows: how their labels fill in placeholders from an
 * ApplicationInfo, what the copy button puts on the clipboard, and how the windows close. The text
 * tests build the view controllers alone and read their labels straight after construction. The
 * picture and closing tests put a view into a BKHWindowController, show it and wait until it is
 * exposed before they act on it.
 */
#include "WindowsTestSupport.h"

#include "platform/gui/BKHWindowController.h"
#include "shell/windows/AboutViewController.h"
#include "shell/windows/UpdatesViewController.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

const ApplicationInfo sample{QStringLiteral("7.2.0"), QStringLiteral("15"), QStringLiteral("© 2026 Quillmark")};

} // namespace

class TestAboutWindows : public QObject
{
    Q_OBJECT
private slots:
    void placeholders_data();
    void placeholders();
    void fillingTwiceChangesNothing();
    void copiesTheDeviceIdentifier_data();
    void copiesTheDeviceIdentifier();
    void thisMachinesIdentifier();
    void pictures();
    void closeWithTheButtonOrEscape_data();
    void closeWithTheButtonOrEscape();
};

void TestAboutWindows::placeholders_data()
{
    QTest::addColumn<ApplicationInfo>("info");
    QTest::addColumn<QString>("aboutTitle");
    QTest::addColumn<QString>("copyright");
    QTest::addColumn<QString>("updatesHeader");

    QTest::newRow("all values") << sample << QStringLiteral("Brackenhold 7.2.0.15") << QStringLiteral("© 2026 Quillmark")
                                << QStringLiteral("You are running Brackenhold version 7.2.0.");
    // The title needs both version and build, so without a build it keeps %VERSION% although 7.2.0
    // is known. The updates header needs the version alone and is still filled in.
    ApplicationInfo noBuild = sample;
    noBuild.bundleVersion.reset();
    QTest::newRow("no build") << noBuild << QStringLiteral("Brackenhold %VERSION%") << QStringLiteral("© 2026 Quillmark")
                              << QStringLiteral("You are running Brackenhold version 7.2.0.");
    // A missing value leaves its placeholder standing in the text instead of an empty gap.
    QTest::newRow("nothing") << ApplicationInfo{} << QStringLiteral("Brackenhold %VERSION%") << QStringLiteral("%COPYRIGHT%")
                             << QStringLiteral("You are running Brackenhold version %VERSION%.");
}

void TestAboutWindows::placeholders()
{
    QFETCH(ApplicationInfo, info);
    QFETCH(QString, aboutTitle);
    QFETCH(QString, copyright);
    QFETCH(QString, updatesHeader);
    AboutViewController about(info, QStringLiteral("AbCdEfGhIjKlMnOpQrStUv"));
    QCOMPARE(about.titleLabel()->text(), aboutTitle);
    QCOMPARE(about.copyrightLabel()->text(), copyright);
    QCOMPARE(about.deviceTextField()->text(), QStringLiteral("AbCdEfGhIjKlMnOpQrStUv"));
    UpdatesViewController updates(info);
    QCOMPARE(updates.headerLabel()->text(), updatesHeader);
}

void TestAboutWindows::fillingTwiceChangesNothing()
{
    // The constructor has already filled the labels, so the call below is the second filling. It
    // must find the same title and not append the build once more.
    AboutViewController about(sample, std::nullopt);
    about.showAboutInfo();
    QCOMPARE(about.titleLabel()->text(), QStringLiteral("Brackenhold 7.2.0.15"));
    // Matching is exact: another spelling of the placeholder stays.
    QCOMPARE(fillPlaceholder(QStringLiteral("%version% %VERSION%%VERSION%"), QStringLiteral("%VERSION%"), QStringLiteral("1")),
             QStringLiteral("%version% 11"));
}

void TestAboutWindows::copiesTheDeviceIdentifier_data()
{
    QTest::addColumn<std::optional<QString>>("identifier");
    QTest::newRow("identifier") << std::optional<QString>(QStringLiteral("AbCdEfGhIjKlMnOpQrStUv"));
    QTest::newRow("no identifier") << std::optional<QString>();
}

void TestAboutWindows::copiesTheDeviceIdentifier()
{
    QFETCH(std::optional<QString>, identifier);
    // With other text on the clipboard first, the row without an identifier proves that the click
    // really replaced the content with an empty text.
    QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
    AboutViewController about(sample, identifier);
    QCOMPARE(about.deviceTextField()->text(), identifier.value_or(QString()));
    about.copyButton()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), identifier.value_or(QString()));
}

void TestAboutWindows::thisMachinesIdentifier()
{
    // Without arguments the view takes its values from the running machine and application. The
    // test cannot know them, so it checks their form: an identifier of 22 characters or none, and
    // no placeholder left over.
    AboutViewController about;
    const QString shown = about.deviceTextField()->text();
    QVERIFY2(shown.isEmpty() || shown.size() == 22, qPrintable(shown));
    QVERIFY(!about.titleLabel()->text().contains(QStringLiteral("%VERSION%")));
    QVERIFY(!about.copyrightLabel()->text().contains(QStringLiteral("%COPYRIGHT%")));
}

// In the frame the menu opens them in, header image included; every text shows whole.
void TestAboutWindows::pictures()
{
    auto* about = new AboutViewController;
    BKHWindowController aboutWindow(QStringLiteral("BKHHeader"), about);
    aboutWindow.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(aboutWindow.window()));
    QVERIFY(savePicture(about, QStringLiteral("about")));
    auto* updates = new UpdatesViewController;
    BKHWindowController updatesWindow(QStringLiteral("BKHHeader"), updates);
    updatesWindow.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(updatesWindow.window()));
    QVERIFY(savePicture(updates, QStringLiteral("updates")));
    for (QLabel* label : {about->titleLabel(), updates->headerLabel()})
        QVERIFY2(label->width() >= label->minimumSizeHint().width(), qPrintable(label->text()));
    // The header's image whole, not its left part.
    for (BKHWindowController* frame : {&aboutWindow, &updatesWindow}) {
        const QImage header = frame->headerView()->image();
        QVERIFY(!header.isNull());
        // Scaled to the header's height, the image is height * image width / image height wide. An
        // image of 400 by 100 therefore needs a window four times as wide as the header is high.
        // Multiplying first keeps the integer division from losing the ratio.
        QVERIFY2(frame->window()->width() >= HeaderView::height * header.width() / header.height(),
                 qPrintable(frame->window()->windowTitle()));
    }
}

void TestAboutWindows::closeWithTheButtonOrEscape_data()
{
    QTest::addColumn<bool>("about");
    QTest::addColumn<bool>("escape");
    QTest::newRow("about, Close") << true << false;
    QTest::newRow("about, Escape") << true << true;
    QTest::newRow("updates, Close") << false << false;
    QTest::newRow("updates, Escape") << false << true;
}

// Without a window manager's title bar, the window still closes.
void TestAboutWindows::closeWithTheButtonOrEscape()
{
    QFETCH(bool, about);
    QFETCH(bool, escape);
    // One of the two views is made and the other pointer stays null, so the choices below must
    // test the same flag. The cast gives both branches of the conditional one common type.
    auto* aboutView = about ? new AboutViewController : nullptr;
    auto* updatesView = about ? nullptr : new UpdatesViewController;
    QWidget* view = about ? static_cast<QWidget*>(aboutView) : updatesView;
    QPushButton* close = about ? aboutView->closeButton() : updatesView->closeButton();
    BKHWindowController frame(QStringLiteral("BKHHeader"), view);
    frame.showWindow();
    QVERIFY(QTest::qWaitForWindowExposed(frame.window()));
    QCOMPARE(close->text(), QStringLiteral("Close"));
    if (escape)
        QTest::keyClick(frame.window(), Qt::Key_Escape);
    else
        close->click();
    // Polls while events run, so a close that takes effect only after a turn of the event loop
    // passes as well.
    QTRY_VERIFY(!frame.window()->isVisible());
}

QTEST_MAIN(TestAboutWindows)
#include "tst_AboutWindows.moc"
