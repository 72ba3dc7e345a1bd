#include "transfers/UploadFileOperationBase.h"

#include "common/RequestFailure.h"
#include "common/ServerAPI.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploadBlockOperation.h"

#include <algorithm>
#include <utility>

UploadFileOperationBase::UploadFileOperationBase(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                                 const QString& localFilePath,
                                                 std::shared_ptr<platform::OperationQueue> blockQueue)
    : serverAPI(std::move(serverAPI))
    , serverFilePath(serverFilePath)
    , localFilePath(localFilePath)
    , uploadBufferSize(transfers::uploadBlockSize())
    , queue(std::move(blockQueue))
    , m_blockSize(uploadBufferSize)
{
}

void UploadFileOperationBase::cancelAttempt()
{
    cancel();
    queue->cancelAllOperations();
}

void UploadFileOperationBase::report(bool error, bool retry, const QString& message)
{
    if (!m_end.claimReport())
        return;
    // Dropped with the report: a block still waiting for its answer keeps this attempt, and must
    // not keep the uploader behind the callback too.
    transfers::postEnd(std::exchange(progressFinished, nullptr), error, retry, message);
}

bool UploadFileOperationBase::reportIfCancelled()
{
    if (!isCancelled())
        return false;
    report(true, false, QStringLiteral("canceled"));
    return true;
}

bool UploadFileOperationBase::prepare()
{
    if (reportIfCancelled())
        return false;
    if (transfers::exceedsSizeLimit(totalSize) || !transfers::isPlausibleLength(totalSize)) {
        report(true, false, QStringLiteral("size exceed"));
        return false;
    }
    const QString localPath = localFilePath.value_or(QString());
    modificationDate = ::modificationDate(localPath);
    // An unreadable file would otherwise go up as empty blocks and leave a server file of zeros.
    QString readError;
    if (!transfers::isReadableFile(localPath, &readError)) {
        BKH_LOG_ERROR(QStringLiteral("can't read file ") + localPath + QStringLiteral(": ") + readError);
        report(true, false, QStringLiteral("can't read file - ") + readError);
        return false;
    }
    if (reportIfCancelled())
        return false;

    // A record that says the file does not exist is the server's other answer for a missing file.
    const std::optional<FileSystemInfoEx2> existing = serverAPI->GetFileInfo(serverFilePath.value_or(QString()));
    if (reportIfCancelled())
        return false;
    if (existing && existing->Exists) {
        switch (option) {
        case UploadOption::overwrite:
            break;
        case UploadOption::keep:
            serverFilePath = keepBothFileName(serverFilePath.value_or(QString()));
            break;
        case UploadOption::skip:
            cancelAttempt();
            report(true, false, QStringLiteral("skipped"));
            return false;
        }
    }

    if (createFolder) {
        const QString folder = transfers::serverParentFolder(serverFilePath.value_or(QString()));
        try {
            serverAPI->bkhRemoteFS()->createDirectory(folder);
        } catch (const RequestFailure& failure) {
            BKH_LOG_ERROR(QStringLiteral("error in serverAPI.createFile: ") + failure.localizedDescription() + QStringLiteral(")"));
            report(true, false, failure.localizedDescription());
            return false;
        }
    }
    return !reportIfCancelled();
}

void UploadFileOperationBase::queueBlocks(quint64 blockSize, EmptyFile emptyFile, const MakeBlock& makeBlock)
{
    m_blockSize.store(blockSize);
    quint64 blocks = transfers::blockCount(totalSize, blockSize);
    if (blocks == 0 && emptyFile == EmptyFile::oneEmptyBlock)
        blocks = 1;
    if (blocks == 0) {
        allBlocksWritten();
        return;
    }
    m_makeBlock = makeBlock;
    m_blockCount = blocks;
    m_end.setOutstanding(blocks);
    // A queue without a fixed width runs as many as it has threads for.
    const int width = queue->maxConcurrentOperationCount();
    const quint64 inFlight = std::min<quint64>(blocks, width < 1 ? 64 : quint64(width));
    for (quint64 i = 0; i < inFlight; ++i) {
        // Blocks added after a cancel would still run; their completions would report it too.
        if (reportIfCancelled())
            return;
        feedBlock();
    }
}

void UploadFileOperationBase::feedBlock()
{
    if (isCancelled() || m_end.reported())
        return;
    const quint64 index = m_nextBlock.fetch_add(1);
    if (index >= m_blockCount)
        return;
    const quint64 size = m_blockSize.load();
    const quint64 startIndex = index * size;
    const auto block = m_makeBlock(startIndex, std::min(size, totalSize - startIndex));
    const auto self = std::static_pointer_cast<UploadFileOperationBase>(shared_from_this());
    block->setCompletionBlock([self, block = block.get()] { self->blockFinished(*block); });
    queue->addOperation(block);
}

void UploadFileOperationBase::blockFinished(UploadBlockOperation& block)
{
    if (m_end.reported())
        return;
    if (!block.isCancelled() && !isCancelled() && !block.errorMsg()) {
        const quint64 size = m_blockSize.load();
        const quint64 written = totalWritten.fetch_add(size) + size;
        // A completion may overlap another's; only the one that counts down to zero finishes.
        if (!m_end.partDone()) {
            transfers::postProgress(progress, double(written) / double(totalSize));
            feedBlock();
            return;
        }
        allBlocksWritten();
        return;
    }
    // Reported before the cancel: a block that failed before its request was sent may end while
    // the attempt still queues blocks, which would otherwise report "canceled" first.
    if (const std::optional<QString> message = block.errorMsg())
        report(true, true, *message);
    else
        report(true, false, QStringLiteral("canceled"));
    cancelAttempt();
}

void UploadFileOperationBase::stampModificationDate()
{
    if (modificationDate)
        serverAPI->bkhRemoteFS()->setFileDateTimeStamp(serverFilePath.value_or(QString()), modificationDate,
                                                       modificationDate, modificationDate);
}

void UploadFileOperationBase::reportThenStamp(bool error, bool retry, const QString& message)
{
    const FinishedCallback holdsUploader = progressFinished;
    report(error, retry, message);
    stampModificationDate();
}
