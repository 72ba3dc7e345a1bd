// The share entries of the context menu: the internal link and the public-share dialog.

#include "browser/DLPController.h"
#include "browser/ShareLink.h"
#include "browser/ShareWindows.h"

#include "common/BKHAPIClient.h"
#include "common/BKHRemoteFS.h"
#include "common/ServerAPI.h"

#include <QPointer>

#include <optional>

// Fetches the file's id on the operation queue and shows the link once it is back. If the call
// fails or yields no id, id stays empty and no window appears.
void DLPController::shareInternally()
{
    const DLPItemRef item = m_menuSelectedItem;
    const auto client = BKHAPIClient::fromSession();
    if (!item || !client)
        return;
    // Swaps the first character for a backslash, so "/Share\a.txt" becomes "\Share\a.txt". The
    // same form is used for the id request and for the link.
    const QString serverPath = u'\\' + item->fullPath.mid(1);
    const QString base = client->baseUrl().toString();
    auto id = std::make_shared<std::optional<QString>>();
    runOperation(QStringLiteral("shareInternally"), [serverPath, id](BKHRemoteFS& remote) {
        ServerAPI api(remote.shared_from_this());
        *id = api.GetFileId(serverPath);
    }, [serverPath, base, id] {
        if (*id)
            ShareWindows::showInternalShare(internalShareLink(base, serverPath, **id));
    });
}

void DLPController::sharePublicly()
{
    const DLPItemRef item = m_menuSelectedItem;
    if (!item)
        return;
    // Drops the leading separator and turns the rest into slashes: "\Share\Docs\a.txt" becomes
    // "Share/Docs/a.txt".
    QString path = item->fullPath.mid(1);
    path.replace(u'\\', u'/');
    const bool isFolder = !item->IsFile;
    // Starts as false, so a check that fails ends like a refusal, with the alert.
    auto allowed = std::make_shared<bool>(false);
    QPointer<DLPController> self(this);
    runOperation(QStringLiteral("sharePublicly"), [path, allowed](BKHRemoteFS& remote) {
        *allowed = remote.isPublicSharingAllowed(path);
    }, [self, path, isFolder, allowed] {
        if (*allowed)
            ShareWindows::showPublicShare(path, isFolder);
        else if (self)
            self->showAlert(QStringLiteral("Public Share"), QStringLiteral("Public Share for this item is disabled."));
    });
}
