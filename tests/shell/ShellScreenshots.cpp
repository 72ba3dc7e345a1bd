// Pictures of the shell for a person to look at: the tray icon with its menu open (under a
// tray host), the alerts A1 to A5, and the menu's alerts where nothing opens what it asks for.
//   bkh_shell_screenshots OUTDIR
#include "platform/core/Workspace.h"
#include "shell/StatusBarController.h"
#include "tests/support/RecordingWorkspace.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextStream>
#include <QTimer>

namespace {

bool save(const QPixmap& picture, const QString& path)
{
    const bool saved = !picture.isNull() && picture.save(path);
    QTextStream(stdout) << (saved ? "wrote " : "could not write ") << path << Qt::endl;
    return saved;
}

bool shootAlert(QMessageBox* box, const QString& path)
{
    box->setWindowModality(Qt::NonModal);
    box->show();
    QTest::qWait(300);
    const bool saved = save(box->grab(), path);
    box->close();
    delete box;
    return saved;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString out = app.arguments().value(1, QStringLiteral("."));
    QDir().mkpath(out);
    bool ok = true;

    const QString product = QStringLiteral("Brackenhold");
    ok &= shootAlert(StatusBarController::makeAlert(product, QStringLiteral("BKH File Provider Error: possible read-only folder")),
                     out + QStringLiteral("/alert-A1.png"));
    ok &= shootAlert(StatusBarController::makeAlert(product, QStringLiteral("BKH File Provider Error: file size limits exceed")),
                     out + QStringLiteral("/alert-A2.png"));
    ok &= shootAlert(StatusBarController::makeAlert(product, QStringLiteral("Office Online is not available, please contact "
                                                                            "your system administrator for assistance.")),
                     out + QStringLiteral("/alert-A3.png"));
    ok &= shootAlert(StatusBarController::makeAlert(QStringLiteral("AzureAD Auth"),
                                                    QStringLiteral("User is not authorized to perform this operation.")),
                     out + QStringLiteral("/alert-A4.png"));
    ok &= shootAlert(StatusBarController::makeRequestTimeoutQuestion(), out + QStringLiteral("/alert-A5-timeout.png"));

    // A desktop where no program opens anything, and no log file: the menu's entries say so.
    StatusBarController controller([](StatusBarController&) { return nullptr; });
    auto refusing = std::make_shared<RecordingWorkspace>();
    refusing->setRefusing(true);
    platform::Workspace::setShared(refusing);
    for (const auto& [title, name] : {std::pair{QStringLiteral("Online Help"), QStringLiteral("alert-help-no-browser")},
                                      std::pair{QStringLiteral("View Log File"), QStringLiteral("alert-no-log-file")}}) {
        QTimer::singleShot(500, [&ok, path = out + u'/' + name + QStringLiteral(".png")] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ok &= box && save(box->grab(), path);
            if (box)
                box->buttons().constFirst()->click();
        });
        for (QAction* action : controller.menu()->actions()) {
            if (action->text() == title)
                action->trigger();
        }
        // The desktop's answer, and the alert with it, come from the event loop.
        QTest::qWait(1000);
    }

    // The tray icon and its menu, signed in (Log Off and Show Drive enabled).
    controller.showLogin();
    controller.logOffMenuItem()->setEnabled(true);
    controller.finderMenuItem()->setEnabled(true);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        QTextStream(stdout) << "no tray host: menu shown on its own" << Qt::endl;
    }
    QTest::qWait(1500);
    const QRect icon = controller.trayIcon()->geometry();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint at = icon.isValid() ? icon.bottomLeft() - QPoint(180, 0) : QPoint(900, 30);
    controller.menu()->popup(at);
    QTest::qWait(800);
    ok &= save(screen->grabWindow(0), out + QStringLiteral("/tray-menu.png"));
    ok &= save(controller.menu()->grab(), out + QStringLiteral("/tray-menu-only.png"));
    controller.menu()->hide();
    return ok ? 0 : 1;
}
