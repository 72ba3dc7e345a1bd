#pragma once

#include "browser/DLPItem.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

/// How a double-clicked file is opened.
enum class OpenRoute {
    Nothing,       ///< blocked: no message, no request
    CoEditLink,    ///< the storage provider's co-authoring link
    Drive,         ///< downloaded through the drive and opened from the mount
    LocalEdit,     ///< a local-edit session
    OfficeOnline,  ///< Office Online (or the viewer when the item has no web-editing link)
    Viewer,        ///< the server's web viewer
    NotViewable,   ///< the "not available to view" alert
};

/// The route for a file, first matching rule wins. `doubleClickDefault` is the setting read as a
/// Boolean; `driveAvailable` whether the drive host answers; `viewerTypes` the server's list.
OpenRoute chooseOpenRoute(const DLPItem& item, bool doubleClickDefault, bool driveAvailable,
                          const std::optional<QStringList>& viewerTypes);

/// The lower-cased extension of the last "/"-separated component; empty without a dot.
QString viewerExtension(const QString& fullPath);
/// Whether the viewer list holds the item's extension (exact comparison).
bool viewerShows(const QString& fullPath, const std::optional<QStringList>& viewerTypes);

/// The viewer's id for a server path: NFKC, one leading "\" dropped, "\" to "/", then a
/// leading "dav2", then a leading "dav", dropped.
QString viewerId(const QString& path);

/// The web viewer's address for a path, signed over the session token; nothing when the
/// result is not a valid address.
std::optional<QUrl> viewerAddress(const QUrl& baseUrl, const QString& token, const QString& signatureKey,
                                  const QString& path);

/// The web-editing link with the one-time password appended, the password percent-encoded.
std::optional<QUrl> officeOnlineAddress(const QString& wopiLink, const QString& password);

/// The key the viewer signature is made with: the standard setting "viewerSignatureKey" when it
/// holds 8 ASCII characters, else defaultViewerSignatureKey.
QString viewerSignatureKey();
inline constexpr const char* defaultViewerSignatureKey = "bkhV1ew!";

/// An Office co-authoring address ("ms-word:ofe|u|https://...") carries a web address; the
/// opener checks and, when no program handles the scheme, opens that one instead.
std::optional<QUrl> coEditWebAddress(const QUrl& coEditUrl);

/// Opens an address for the user: a co-authoring address with its Office program, or its web
/// address when no program takes the scheme; addresses the browser may not open are dropped.
/// A co-authoring address opens a moment later, on the main thread, once the desktop's scheme
/// handler has been looked up on a worker.
void openAddressInBrowser(const QUrl& url);
