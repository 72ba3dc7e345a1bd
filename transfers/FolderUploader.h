#pragma once

#include "transfers/UploaderProtocol.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class ServerAPI;

/// Turns the local folder `folder` below `rootFolder` into one unstarted uploader per file
/// (createUploader), each aimed at the matching place below the server folder `serverPath`
/// ("/"-separated). Local-only names (".DS_Store" and the like) and blocked file types stay
/// behind. With `child` the walk descends, depth first in listing order; a folder that holds
/// no file of its own is created on the server during the walk, because no upload would
/// create it. A link to a folder already walked, or out of `rootFolder`, is not followed (and
/// logged). Blocks the caller for the whole walk. `provider` is handed down unchanged.
QList<std::shared_ptr<UploaderProtocol>> processFolder(const QString& rootFolder,
                                                       const std::shared_ptr<ServerAPI>& server,
                                                       const QString& folder, const QString& serverPath,
                                                       UploadOption option, bool child, const QString& provider);

/// processFolder on a worker; `done` gets the uploaders on the main thread. For callers on a
/// window's thread, which must not wait on the network.
void processFolderInBackground(const QString& rootFolder, const std::shared_ptr<ServerAPI>& server,
                               const QString& folder, const QString& serverPath, UploadOption option, bool child,
                               const QString& provider,
                               std::function<void(QList<std::shared_ptr<UploaderProtocol>>)> done);

/// True when the folder's own listing, without hidden entries, holds something that is not a
/// folder (an entry gone by the time it is looked at counts too); false for a folder that is
/// empty, holds only folders or cannot be listed.
bool folderContainsFiles(const QString& folder);
