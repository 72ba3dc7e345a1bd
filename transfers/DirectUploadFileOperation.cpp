#include "transfers/DirectUploadFileOperation.h"

#include "common/APIClient.h"
#include "common/APIRouter.h"
#include "common/ServerAPI.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "transfers/CloudUploadRequests.h"
#include "transfers/DirectUploadOperation.h"
#include "transfers/UploadLinkResponse.h"

#include <QUrl>


namespace {

const QString uploadError = QStringLiteral("Upload error");

} // namespace

DirectUploadFileOperation::DirectUploadFileOperation(std::shared_ptr<ServerAPI> serverAPI,
                                                     const QString& serverFilePath, const QString& localFilePath)
    : UploadFileOperationBase(std::move(serverAPI), serverFilePath, localFilePath,
                              std::make_shared<platform::OperationQueue>(QStringLiteral("upload.") + serverFilePath, 1,
                                                                         platform::Priority::UserInitiated))
{
    // An attempt cancelled before it started never runs main() but still owes its end report;
    // the queue holds the operation while this runs.
    setCompletionBlock([this] {
        if (!m_started.load())
            report(true, false, QStringLiteral("canceled"));
    });
}

QStringList DirectUploadFileOperation::blockIds() const
{
    std::lock_guard lock(m_mutex);
    return m_blockIds;
}

void DirectUploadFileOperation::main()
{
    m_started = true;
    if (resume)
        option = UploadOption::overwrite;
    if (!prepare())
        return;
    m_settled = true;

    const std::optional<QString> link = requestUploadLink();
    if (!link) {
        report(true, true, QStringLiteral("No upload link"));
        return;
    }
    if (reportIfCancelled())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_link = *link;
    }

    if (const auto create = cloudCreateRequest(provider, *link, totalSize)) {
        const platform::HttpResponse response = sendCloudRequest(*create, QStringLiteral("DirectUploadFileOperation create"));
        if (!response.isSuccessStatus()) {
            report(true, true, uploadError);
            return;
        }
    }

    // Only whole ranges go out: a size that is a multiple of the block size gets no empty last
    // block, and an empty file none at all.
    queueBlocks(CloudProvider::blockSize(provider, uploadBufferSize), EmptyFile::noBlock,
                [this, link = *link](quint64 startIndex, quint64 count) {
                    auto block = std::make_shared<DirectUploadOperation>(serverAPI, serverFilePath.value_or(QString()),
                                                                         provider, link, localFilePath.value_or(QString()),
                                                                         startIndex, count);
                    block->blockId = makeCloudBlockId();
                    block->totalSize = totalSize;
                    std::lock_guard lock(m_mutex);
                    m_blockIds.append(block->blockId);
                    return block;
                });
}

std::optional<QString> DirectUploadFileOperation::requestUploadLink()
{
    const std::optional<QString> token = serverAPI->bkhRemoteFS()->client().token();
    Session::setRoutedSessionId(token);
    const APIRouter route = APIRouter::getUploadLink(token.value_or(QString()), serverFilePath.value_or(QString()));

    // Asked and answered on this worker: waiting here for a completion on the main thread would
    // hang the worker, and the program's exit with it, once the main loop has stopped.
    const auto [response, error] = APIClient::performRequestAndWait<UploadLinkResponse>(route);
    if (!response) {
        BKH_LOG_ERROR(QStringLiteral("GetUploadLink failed: ")
                      + (error ? error->localizedDescription() : QStringLiteral("no reply")));
        return std::nullopt;
    }
    const QString cleaned = cleanUploadLink(response->link);
    // The link's query is a credential: only the address without it reaches the log.
    BKH_LOG_INFO(QStringLiteral("UploadLinkResponse(link: %1, expiresOnUtc: %2)")
                     .arg(platform::logSafeUrl(QUrl(cleaned)), response->expiresOnUtc));
    return cleaned.isEmpty() ? std::nullopt : std::optional<QString>(cleaned);
}

void DirectUploadFileOperation::allBlocksWritten()
{
    if (reportIfCancelled() || reportIfFileChanged())
        return;
    if (CloudProvider::needsCommitRequest(provider)) {
        const QString link = [this] {
            std::lock_guard lock(m_mutex);
            return m_link;
        }();
        const platform::HttpResponse response =
            sendCloudRequest(cloudCommitRequest(link, blockIds()), QStringLiteral("DirectUploadFileOperation commit"));
        // Without the commit the blocks never become the file.
        if (!response.isSuccessStatus()) {
            report(true, true, uploadError);
            return;
        }
    } else if (totalSize == 0 && !CloudProvider::needsCreateRequest(provider)) {
        // Nothing went out: an upload session takes no empty file, and other texts have no service.
        BKH_LOG_ERROR(QStringLiteral("DirectUploadFileOperation: an empty file cannot go to provider \"%1\"").arg(provider));
        report(true, true, uploadError);
        return;
    }
    report(false, false, QStringLiteral("complete"));
}
