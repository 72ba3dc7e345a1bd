#pragma once

#include <QString>

class PublicShareController;
class ShareController;

/// The application's last internal-share window and public-share dialog; a new request replaces
/// the previous one. Used by the browser's menu and by the file manager's share entries.
namespace ShareWindows {

/// Makes the share window with `link` in its field and shows it.
ShareController* showInternalShare(const QString& link);
/// Makes the dialog for the share-relative `path`, loads it and shows it in front.
PublicShareController* showPublicShare(const QString& path, bool isFolder);
ShareController* shareController();
PublicShareController* publicShareController();
/// Log-off: the dialog's window closes.
void closePublicShare();

} // namespace ShareWindows
