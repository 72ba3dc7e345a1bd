#include "platform/core/Workspace.h"
#include "platform/gui/DesktopWorkspace.h"
#include "shell/AppDelegate.h"
#include "shell/ShellLogin.h"
#include "shell/StatusBarController.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brackenhold"));
    QApplication::setOrganizationName(QStringLiteral("Brackenhold"));
    QApplication::setQuitOnLastWindowClosed(false);
    platform::Workspace::setShared(std::make_shared<platform::DesktopWorkspace>());

    StatusBarController statusBarController(makeLoginHost);
    AppDelegate delegate(&statusBarController, QApplication::arguments());
    QObject::connect(&statusBarController, &StatusBarController::quitRequested, &app, &QApplication::quit);
    QObject::connect(&app, &QApplication::aboutToQuit, &delegate, &AppDelegate::applicationShouldTerminate);
    if (delegate.applicationDidFinishLaunching() != AppDelegate::Launch::running)
        return 0;
    return app.exec();
}
