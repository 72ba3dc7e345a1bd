/*
 * Picks the uploader class for one file from two version numbers, the target's share and, for
 * cloud targets, the parent folder's abilities and the local size. The share tests and folder
 * lookup ask the server, so the choice blocks; the background variant makes it on a worker and
 * passes the result to the main thread. Uploaders are returned on the shared queue, not started.
 */
#include "transfers/UploaderChoice.h"

#include "common/ServerAPI.h"
#include "common/Session.h"
#include "common/ShareKind.h"
#include "common/Utilities.h"
#include "platform/core/MainThread.h"
#include "platform/core/PathText.h"
#include "platform/core/Queues.h"
#include "transfers/DirectUploader.h"
#include "transfers/Uploader.h"
#include "transfers/Uploader5.h"

namespace {

// Files up to this size gain nothing from a cloud upload session.
constexpr quint64 directUploadThreshold = 0x1FB000;

// Every test is made, whatever an earlier one answered.
bool isCloudTarget(ServerAPI& serverApi, const QString& serverFilePath)
{
    // A path like "share\dir\a.txt" yields "share" here, while the slash split below leaves it
    // whole; for slash paths it is the reverse, so both splits are needed.
    QString first = serverFilePath.split(QLatin1Char('\\')).first();
    if (first.startsWith(QLatin1Char('/')))
        first.remove(0, 1);
    bool cloud = isCloudShare(serverApi, first);

    QStringList parts = serverFilePath.split(QLatin1Char('/'));
    // The leading slash of "/share/dir/a.txt" gives an empty first part; without it "share" and
    // "dir" are tested. An empty path leaves no parts, hence the size checks.
    if (parts.first().isEmpty())
        parts.removeFirst();
    if (!parts.isEmpty())
        cloud = isCloudShare(serverApi, parts.at(0)) || cloud;
    if (parts.size() > 1)
        cloud = isCloudShare(serverApi, parts.at(1)) || cloud;
    return cloud;
}

std::shared_ptr<UploaderProtocol> createCloudUploader(const std::shared_ptr<ServerAPI>& serverApi,
                                                      const std::shared_ptr<platform::OperationQueue>& queue,
                                                      const QString& serverFilePath, const QString& localFilePath,
                                                      UploadOption option)
{
    QString target = serverFilePath;
    // Only a path with a leading slash is rewritten: "/share/dir/a.txt" becomes "share\dir\a.txt".
    // Others reach the uploader as given.
    if (target.startsWith(QLatin1Char('/'))) {
        target.remove(0, 1);
        target.replace(QLatin1Char('/'), QLatin1Char('\\'));
    }
    QString slashed = target;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString parent = platform::pathtext::deletingLastPathComponent(slashed);

    const std::optional<FileSystemInfoEx> folder = serverApi->bkhRemoteFS()->getItemInfoEx(parent);
    // A missing folder or unset flag counts as no session support. A file of exactly 2,076,672
    // bytes still goes to Uploader5.
    if (folder && folder->canCreateUploadSession.value_or(false) && fileSize(localFilePath) > directUploadThreshold) {
        auto uploader = DirectUploader::create(queue, serverApi, target, localFilePath, option);
        uploader->setProvider(folder->providerType.value_or(QString()));
        return uploader;
    }
    auto uploader = Uploader5::create(queue, serverApi, target, localFilePath, option);
    uploader->setMethod(WriteFileMethod::writeFile6);
    uploader->setAllowMultiThreads(true);
    return uploader;
}

} // namespace

std::shared_ptr<UploaderProtocol> createUploader(const std::shared_ptr<ServerAPI>& serverApi,
                                                 const QString& serverFilePath, const QString& localFilePath,
                                                 UploadOption option)
{
    const std::shared_ptr<platform::OperationQueue> queue = sharedUploadQueue();
    queue->setPriority(platform::Priority::UserInitiated);
    const Version saved = savedServerVersion();
    const bool cloud = isCloudTarget(*serverApi, serverFilePath);
    queue->setMaxConcurrentOperationCount(5);

    if (saved > Version(6, 4, 0, 0) && cloud)
        return createCloudUploader(serverApi, queue, serverFilePath, localFilePath, option);

    // An unset session version counts as old and leads to the legacy uploader.
    const std::optional<Version> session = Session::serverVersion();
    if (session && *session > Version(6, 3, 1, 0)) {
        auto uploader = Uploader5::create(queue, serverApi, serverFilePath, localFilePath, option);
        uploader->setAllowMultiThreads(true);
        return uploader;
    }
    return Uploader::create(queue, serverApi, serverFilePath, localFilePath, option);
}

void createUploaderInBackground(const std::shared_ptr<ServerAPI>& serverApi, const QString& serverFilePath,
                                const QString& localFilePath, UploadOption option,
                                std::function<void(std::shared_ptr<UploaderProtocol>)> done)
{
    // Captured by value, because the caller's arguments may be gone when the worker runs.
    platform::runInBackground([=] {
        std::shared_ptr<UploaderProtocol> uploader = createUploader(serverApi, serverFilePath, localFilePath, option);
        platform::postToMain([done, uploader = std::move(uploader)] {
            if (done)
                done(uploader);
        });
    });
}
