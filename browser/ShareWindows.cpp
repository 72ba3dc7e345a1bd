#include "browser/ShareWindows.h"

#include "browser/PublicShareController.h"
#include "browser/ShareController.h"
#include "platform/gui/BKHWindowController.h"

#include <QLineEdit>
#include <QPointer>

namespace {

QPointer<ShareController> g_shareController;
QPointer<BKHWindowController> g_shareWindow;
QPointer<PublicShareController> g_publicShareController;

} // namespace

namespace ShareWindows {

ShareController* showInternalShare(const QString& link)
{
    if (g_shareWindow) {
        if (QWidget* old = g_shareWindow->window())
            old->deleteLater();
        g_shareWindow->deleteLater();
    }
    g_shareController = new ShareController;
    g_shareWindow = new BKHWindowController(QStringLiteral("BKHHeader"), g_shareController);
    g_shareController->shareUrlTextField()->setText(link);
    g_shareController->shareUrlTextField()->setCursorPosition(0);
    g_shareWindow->showWindow();
    g_shareWindow->window()->setWindowTitle(QStringLiteral("Share"));
    return g_shareController;
}

PublicShareController* showPublicShare(const QString& path, bool isFolder)
{
    if (g_publicShareController)
        g_publicShareController->deleteLater();
    g_publicShareController = new PublicShareController(path, isFolder);
    g_publicShareController->setAttribute(Qt::WA_DeleteOnClose);
    g_publicShareController->awakeFromNib();
    g_publicShareController->show();
    g_publicShareController->raise();
    g_publicShareController->activateWindow();
    return g_publicShareController;
}

ShareController* shareController()
{
    return g_shareController;
}

PublicShareController* publicShareController()
{
    return g_publicShareController;
}

void closePublicShare()
{
    if (g_publicShareController)
        g_publicShareController->close();
}

} // namespace ShareWindows
