#pragma once

#include "browser/DLPItem.h"
#include "common/BKHShare.h"
#include "common/FileSystemInfo.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// How the browser's tree is filled from the server: share roots from the session's share list,
// folder listings turned into items, and the web viewer's file types. Requests go through the
// shared HTTP session without blocking; every completion runs once, on the main thread.

/// Roots of the side list from the shares in the order given (sortShares first): a share with a
/// non-empty or absent path and the mapper enabled, then its enabled stacked shares.
QList<DLPItemRef> makeShareRoots(const QList<BKHShare>& shares);

/// A server time text ("2024-03-01T10:20:30.1234567Z"): the fraction dropped, a zone required.
std::optional<QDateTime> parseListingDate(const QString& text);

/// One listing entry as an item below `parent`: blocked-type and size-limit markers, inherited
/// restriction, dates, links. The item is not attached to the parent.
DLPItemRef makeListedItem(const FileSystemInfoEx3& entry, const DLPItem& parent);
QList<DLPItemRef> makeListedItems(const QList<FileSystemInfoEx3>& entries, const DLPItem& parent);

/// The endpoint of a listing for the session's server version (5.0.0.0 when it has none).
QString folderListingEndpoint();

/// Items of the listing in the server's order, or the failure's description.
using ListingCompletion = std::function<void(const QList<DLPItemRef>& items, const std::optional<QString>& error)>;

/// Lists `folder` at the server. Without a session token, or for a file, nothing is sent, the
/// completion is never called and the answer is false. Failures raise the server's notices
/// ("sessionExpired", "requestTimeout", "azureADAuthError", "providerUnathorized").
bool sendFolderListing(const DLPItemRef& folder, ListingCompletion completion);

/// The viewer's reply text as a type list: quotes removed, split at ".", the first piece dropped.
QStringList parseViewerFileTypes(const QString& text);

using ViewerTypesCompletion = std::function<void(const QStringList& types, const std::optional<QString>& error)>;

/// Asks for the web viewer's file types and stores them in the session; a failure keeps the
/// previous list. Without a session token nothing is sent and the answer is false.
bool sendViewerFileTypesRequest(ViewerTypesCompletion completion);
