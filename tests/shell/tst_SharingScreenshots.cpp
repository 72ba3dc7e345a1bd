// Pictures under a real X server, written to <build>/screenshots/ to be looked at: the share
// window, the public-share dialog before and after a link, a refused check, and a service alert.

#include "ServerApiHarness.h"

#include "browser/PublicShareController.h"
#include "browser/ShareController.h"
#include "browser/ShareWindows.h"
#include "platform/gui/BKHWindowController.h"
#include "shell/ServiceEntries.h"
#include "shell/StatusBarController.h"

#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

namespace {

// Brings up the sharing windows against a test server and saves a picture of each state as a PNG
// file, creating the folder when needed. The checks cover only that the windows appear, that the
// server answers and that the pictures are saved; how they look is left to a person. Each step
// waits for a window to be exposed or for an answer before shoot() copies that part of the screen,
// so the order of steps decides what the pictures show.
QString shotPath(const QString& name)
{
    const QString dir = qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir + QStringLiteral("/sharing-") + name + QStringLiteral(".png");
}

/// The screen around a window, as the user sees it (frame included).
bool shoot(QWidget* window, const QString& name, QWidget* above = nullptr)
{
    // An exposed window may not be fully drawn or framed yet, so this gives it a moment.
    QTest::qWait(300);
    QRect area = window->frameGeometry();
    // Widens the picture to hold both windows, as an alert may reach beyond the dialog below it.
    if (above)
        area = area.united(above->frameGeometry());
    area.adjust(-10, -10, 10, 10);
    // Window 0 means the whole screen, so the frame and anything lying on top are in the picture,
    // which grabbing the widget alone would leave out.
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    return shot.save(shotPath(name));
}

} // namespace

class tst_SharingScreenshots : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { useServerApiTestEnvironment(); }

    void shareWindows()
    {
        ServerApiHarness harness;
        harness.writeFile(QStringLiteral("Sales/Q 1/a&b#1.xlsx"), "x");
        ShareController* share = ShareWindows::showInternalShare(
            harness.server().baseUrl().toString() + QStringLiteral("/share.aspx?id=dav2%2FSales%2FQ%201%2Fa%26b%231.xlsx&ho=AbC%3d%3d"));
        QVERIFY(QTest::qWaitForWindowExposed(share->window()));
        QVERIFY(shoot(share->window(), QStringLiteral("internal-link")));

        PublicShareController* dialog = ShareWindows::showPublicShare(QStringLiteral("Sales/Q 1/a&b#1.xlsx"), false);
        // The dialog asks the server for its settings first; a picture taken earlier could show it
        // unfinished.
        QVERIFY(QTest::qWaitFor([dialog] { return dialog->settingsAnswered(); }, 10000));
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QVERIFY(shoot(dialog, QStringLiteral("public-before")));

        // 400 is refused as an expiry and brings up the alert, while the 7 entered later is
        // accepted.
        dialog->expireTextField()->setText(QStringLiteral("400"));
        dialog->createPressed();
        // The alert is looked up right after the press, so it must open without blocking
        // createPressed.
        auto* alert = dialog->findChild<QMessageBox*>(QStringLiteral("alert"));
        QVERIFY(alert && QTest::qWaitForWindowExposed(alert));
        QVERIFY(shoot(dialog, QStringLiteral("public-refused"), alert));
        alert->accept();

        dialog->expireTextField()->setText(QStringLiteral("7"));
        dialog->passwordTextField()->setText(QStringLiteral("correct horse"));
        // Connected before the press, so that the signal can't be missed.
        QSignalSpy links(dialog, &PublicShareController::linkShown);
        dialog->createPressed();
        QVERIFY(links.wait(10000));
        QTest::qWait(100);
        QVERIFY(shoot(dialog, QStringLiteral("public-after")));
        dialog->close();
    }

    void serviceAlert()
    {
        QMessageBox* alert = StatusBarController::makeAlert(
            QStringLiteral("Alert"),
            QStringLiteral("Alert - This feature is only available for files located on your company server shares.\nPlease "
                           "copy your files to the server if you wish to access them with the Mapped Drive application features."));
        alert->show();
        QVERIFY(QTest::qWaitForWindowExposed(alert));
        QVERIFY(shoot(alert, QStringLiteral("service-alert")));
        // No parent is given to makeAlert, so the test deletes the alert itself.
        delete alert;
    }
};

QTEST_MAIN(tst_SharingScreenshots)
#include "tst_SharingScreenshots.moc"
