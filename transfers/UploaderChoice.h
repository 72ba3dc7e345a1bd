#pragma once

#include "transfers/UploaderProtocol.h"

#include <QString>

#include <functional>
#include <memory>

class ServerAPI;

/// The uploader for one local file, chosen by the server version and the target's share, not
/// yet started: the direct cloud uploader for large files on cloud shares whose folder allows
/// upload sessions, Uploader5 with WriteFile6 for other uploads to cloud shares of servers above
/// 6.4.0.0, Uploader5 with WriteFile5 for servers above 6.3.1.0, the legacy uploader otherwise.
/// Blocks the calling thread on up to four server requests (share tests, the parent folder).
/// `serverFilePath` may use "\" or "/" and may begin with "/".
std::shared_ptr<UploaderProtocol> createUploader(const std::shared_ptr<ServerAPI>& serverApi,
                                                 const QString& serverFilePath, const QString& localFilePath,
                                                 UploadOption option);

/// createUploader on a worker; `done` gets the uploader on the main thread. For callers on a
/// window's thread, which must not wait on the network.
void createUploaderInBackground(const std::shared_ptr<ServerAPI>& serverApi, const QString& serverFilePath,
                                const QString& localFilePath, UploadOption option,
                                std::function<void(std::shared_ptr<UploaderProtocol>)> done);
