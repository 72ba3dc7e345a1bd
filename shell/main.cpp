// Opens the login window; a stand-in delegate records the completed sign-in and quits.
#include "common/Session.h"
#include "platform/core/Workspace.h"
#include "platform/gui/BKHWindowController.h"
#include "platform/gui/DesktopWorkspace.h"
#include "signin/LoginViewController.h"
#include "signin/LoginViewDelegate.h"

#include <QApplication>
#include <QTextStream>
#include <QTimer>

namespace {

class RecordingDelegate : public LoginViewDelegate
{
public:
    void didLogin() override
    {
        QTextStream(stdout) << "didLogin: signed in to " << Session::serverURL().value_or(QString()) << Qt::endl;
        QTimer::singleShot(0, qApp, &QApplication::quit);
    }
    void didReauthenticate() override { QTextStream(stdout) << "didReauthenticate" << Qt::endl; }
};

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brackenhold"));
    platform::Workspace::setShared(std::make_shared<platform::DesktopWorkspace>());

    RecordingDelegate delegate;
    auto* login = new LoginViewController();
    BKHWindowController frame(QStringLiteral("BKHHeader"), login, true);
    login->delegate = &delegate;
    frame.showWindow();
    login->setWindowController(&frame);
    login->awakeFromNib();
    login->viewDidAppear();
    return app.exec();
}
