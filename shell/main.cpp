/*
 * Starts the application and decides early whether this process should stay. Information options
 * and file manager requests taken by a running copy end it before the delegate exists, and the
 * delegate's launch result can end it next. Only then are the status bar controller and the bus
 * service set up and the event loop entered.
 */
#include "common/Session.h"
#include "platform/core/CommandLine.h"
#include "platform/core/Workspace.h"
#include "platform/gui/DesktopWorkspace.h"
#include "shell/AppDelegate.h"
#include "shell/ServiceEntries.h"
#include "shell/ShellLogin.h"
#include "shell/StatusBarController.h"
#include "shell/TerminationSignals.h"

#include <QApplication>
#include <QTimer>


int main(int argc, char* argv[])
{
    // Before the application object, which needs a display.
    if (platform::answerInfoOptions(argc, argv, "Brackenhold",
                                    "Usage: Brackenhold [--open FILE...] [--service upload|share|public-share|coedit PATH...]\n"
                                    "                   [-sidebar] [--install] [--uninstall]\n"
                                    "Company file shares as a drive, with a browser window, bulk uploads and share links."))
        return 0;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brackenhold"));
    QApplication::setOrganizationName(QStringLiteral("Brackenhold"));
    // Closing a browser or sign-in window must not end a program that lives in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    platform::Workspace::setShared(std::make_shared<platform::DesktopWorkspace>());
    quitOnTerminationSignals();

    QStringList arguments = QApplication::arguments();
    // A file manager's entry: handed to the running copy, or handled here once started.
    const std::optional<ServiceEntries::Request> request = ServiceEntries::takeRequest(arguments);
    // If no running copy takes the request, it is kept and served below once the service object
    // exists.
    if (request && ServiceEntries::forwardToRunningCopy(request->service, request->paths))
        return 0;
    AppDelegate delegate(arguments);
    QObject::connect(&app, &QApplication::aboutToQuit, &delegate, &AppDelegate::applicationShouldTerminate);
    if (delegate.applicationDidFinishLaunching() != AppDelegate::Launch::running) {
        // Through the event loop, so a notice just posted reaches the running copy.
        QTimer::singleShot(0, &app, &QApplication::quit);
        return app.exec();
    }
    removeStoredSessionToken();
    StatusBarController statusBarController(makeLoginHost);
    QObject::connect(&statusBarController, &StatusBarController::quitRequested, &app, &QApplication::quit);
    delegate.setStatusBarController(&statusBarController);
    // Declared after the controller it points to, so it is destroyed before it.
    ServiceEntries services(&statusBarController);
    services.registerOnBus();
    // Waits for the event loop. The references stay valid because both objects live in main until
    // the loop has ended.
    if (request)
        QTimer::singleShot(0, &services, [&services, &request] { services.Service(request->service, request->paths); });
    const int code = app.exec();
    // Also connected to aboutToQuit, so it has to bear being called twice.
    delegate.applicationShouldTerminate();
    return code;
}
