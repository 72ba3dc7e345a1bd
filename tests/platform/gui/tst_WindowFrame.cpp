// The window frame and the shared controls.
#include "platform/core/SettingsStore.h"
#include "platform/gui/BKHFileNameTextField.h"
#include "platform/gui/BKHWindowController.h"
#include "platform/gui/DoubleClickableTextField.h"
#include "platform/gui/HeaderView.h"
#include "platform/gui/HyperTextField.h"
#include "platform/core/Workspace.h"
#include "platform/gui/NamedImage.h"
#include "tests/support/RecordingWorkspace.h"

#include <QBuffer>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

class tst_WindowFrame : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void fileNameSelection_data();
    void fileNameSelection();
    void doubleClickMakesEditable();
    void headerImageChoice();
    void wideViewWidensWindow();
    void linkOpensItsAddress_data();
    void linkOpensItsAddress();

private:
    QTemporaryDir m_config;
};

void tst_WindowFrame::initTestCase()
{
    qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
}

void tst_WindowFrame::fileNameSelection_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("selected");
    QTest::newRow("two dots") << "report.v2.docx" << false << "report.v2";
    QTest::newRow("no extension") << "README" << false << "README";
    QTest::newRow("leading dot only") << ".profile" << false << ".profile";
    QTest::newRow("folder name") << "archive.2024" << true << "archive.2024";
}

void tst_WindowFrame::fileNameSelection()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);
    QFETCH(QString, selected);
    QCOMPARE(name.left(BKHFileNameTextField::selectionLength(name, folder)), selected);

    BKHFileNameTextField field;
    field.setText(name);
    field.setContainsFolderName(folder);
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    field.activateWindow();
    field.setFocus();
    QTRY_COMPARE(field.selectedText(), selected);
}

void tst_WindowFrame::doubleClickMakesEditable()
{
    DoubleClickableTextField field;
    field.show();
    QVERIFY(field.isReadOnly());
    QTest::mouseClick(&field, Qt::LeftButton);
    QVERIFY(field.isReadOnly());
    QTest::mouseDClick(&field, Qt::LeftButton);
    QVERIFY(!field.isReadOnly());
}

void tst_WindowFrame::headerImageChoice()
{
    platform::SettingsStore defaults = platform::SettingsStore::standard();
    // Saved data that is no image falls back to the named image.
    defaults.set(QStringLiteral("BrandLogo"), QByteArray("not an image"));
    BKHWindowController frame(QStringLiteral("DUOHeader"), new QLabel(QStringLiteral("view")));
    frame.showWindow();
    QCOMPARE(frame.headerView()->image(), platform::namedImage(QStringLiteral("DUOHeader")));

    QImage logo(8, 8, QImage::Format_RGB32);
    logo.fill(Qt::green);
    QByteArray png;
    QBuffer buffer(&png);
    logo.save(&buffer, "PNG");
    defaults.set(QStringLiteral("BrandLogo"), png);
    frame.updateHeaderImage();
    QCOMPARE(frame.headerView()->image().pixelColor(0, 0), QColor(Qt::green));

    // A creator that sets its own image gets none from the frame.
    BKHWindowController own(QStringLiteral("BKHHeader"), new QLabel(QStringLiteral("view")), true);
    own.showWindow();
    QVERIFY(own.headerView()->image().isNull());
    defaults.remove(QStringLiteral("BrandLogo"));
}

void tst_WindowFrame::wideViewWidensWindow()
{
    auto* view = new QLabel(QStringLiteral("wide"));
    view->setMinimumSize(900, 100);
    BKHWindowController frame(QStringLiteral("BKHHeader"), view);
    frame.showWindow();
    QVERIFY(frame.window()->width() >= 900);
    QVERIFY(frame.window()->height() >= 100 + HeaderView::height);
    // The banner starts at the window's top edge and the view right below it: the title bar is
    // the window manager's, above the window, so no band is left free for it.
    QCOMPARE(frame.headerView()->y(), 0);
    QCOMPARE(view->y(), HeaderView::height);
    QCOMPARE(frame.window()->height(), HeaderView::height + view->height());
}

void tst_WindowFrame::linkOpensItsAddress_data()
{
    QTest::addColumn<QString>("href");
    QTest::addColumn<bool>("opened");
    QTest::newRow("address") << "https://files.example.com/help" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("not an address") << "files example" << false;
}

void tst_WindowFrame::linkOpensItsAddress()
{
    QFETCH(QString, href);
    QFETCH(bool, opened);
    auto workspace = std::make_shared<RecordingWorkspace>();
    platform::Workspace::setShared(workspace);
    HyperTextField link(QStringLiteral("Help"));
    link.setHref(href);
    link.show();
    QTest::mouseClick(&link, Qt::LeftButton);
    QCOMPARE(workspace->urls(), opened ? QList<QUrl>{QUrl(href)} : QList<QUrl>());
    QVERIFY(link.font().underline());
    platform::Workspace::setShared(nullptr);
}

QTEST_MAIN(tst_WindowFrame)
#include "tst_WindowFrame.moc"
