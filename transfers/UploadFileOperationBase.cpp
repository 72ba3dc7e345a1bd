#include "transfers/UploadFileOperationBase.h"

#include "common/BKHItem.h"
#include "common/BKHRemoteFS.h"
#include "common/RequestFailure.h"
#include "common/ServerAPI.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/network/HttpSession.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploadBlockOperation.h"

#include <algorithm>
#include <cerrno>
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
    {
        std::lock_guard lock(m_feedMutex);
        cancel();
    }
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

void UploadFileOperationBase::reportFailedRequest(bool retry, const QString& message)
{
    m_serverUnreachable.store(platform::HttpSession::lastSendUnreachable());
    report(true, retry, message);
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
    m_stamp = transfers::LocalFileStamp::of(localPath);
    if (!m_stamp) {
        readError = transfers::errorText(errno);
        BKH_LOG_ERROR(QStringLiteral("can't read file ") + localPath + QStringLiteral(": ") + readError);
        report(true, false, QStringLiteral("can't read file - ") + readError);
        return false;
    }
    // The blocks are cut from the size the uploader saw; a file that has changed since would be
    // sent in pieces of two versions.
    if (m_stamp->size != totalSize) {
        BKH_LOG_ERROR(QStringLiteral("%1 changed before its upload began").arg(localPath));
        report(true, true, transfers::fileChangedMessage());
        return false;
    }
    if (reportIfCancelled())
        return false;

    const QString target = serverFilePath.value_or(QString());
    bool exists = false;
    bool changedOnServer = false;
    if (expectedServerDate) {
        const std::optional<ServerFile> found = lookUpServerFile(target);
        if (reportIfCancelled())
            return false;
        if (!found) {
            BKH_LOG_ERROR(QStringLiteral("can't look up %1 on the server before its upload").arg(target));
            reportFailedRequest(true, serverFileChangedMessage());
            return false;
        }
        exists = found->exists;
        changedOnServer = exists && found->changedAt != expectedServerDate;
        m_serverFileAtStart = found;
    } else if (option != UploadOption::overwrite) {
        // (An overwrite goes on whatever the server holds: only the other options ask.)
        // A record that says the file does not exist is the server's other answer for a missing file.
        const std::optional<FileSystemInfoEx2> existing = serverAPI->GetFileInfo(target);
        if (reportIfCancelled())
            return false;
        exists = existing && existing->Exists;
    }
    if (exists) {
        if (changedOnServer)
            BKH_LOG_WARNING(QStringLiteral("%1 changed on the server since this copy was taken: it goes up beside it").arg(target));
        // Never over a version the copy was not made from.
        switch (changedOnServer && option == UploadOption::overwrite ? UploadOption::keep : option) {
        case UploadOption::overwrite:
            break;
        case UploadOption::keep:
            if (!takeKeepBothName())
                return false;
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
            transfers::makeServerFolder(*serverAPI->bkhRemoteFS(), folder);
        } catch (const RequestFailure& failure) {
            BKH_LOG_ERROR(QStringLiteral("error in serverAPI.createFile: ") + failure.localizedDescription() + QStringLiteral(")"));
            reportFailedRequest(false, failure.localizedDescription());
            return false;
        }
    }
    return !reportIfCancelled();
}

QString UploadFileOperationBase::serverFileChangedMessage()
{
    return QStringLiteral("the file changed on the server while it was uploading");
}

std::optional<UploadFileOperationBase::ServerFile> UploadFileOperationBase::lookUpServerFile(const QString& path) const
{
    const ServerLookup<FileSystemInfoEx> found = serverAPI->bkhRemoteFS()->lookUpItemInfo(path);
    if (found.missing)
        return ServerFile{};
    const std::shared_ptr<BKHItem> item = BKHRemoteFS::makeItem(found.answer);
    if (!item)
        return std::nullopt;
    return ServerFile{true, item->changedAt, item->length};
}

bool UploadFileOperationBase::takeKeepBothName()
{
    const QString path = serverFilePath.value_or(QString());
    // A name an earlier run of this save took: there again, over what that run left, never over a file
    // someone else put there since.
    if (keepBothTarget) {
        const std::optional<ServerFile> found = lookUpServerFile(keepBothTarget->path);
        if (reportIfCancelled())
            return false;
        if (!found) {
            reportFailedRequest(true, serverFileChangedMessage());
            return false;
        }
        if (!found->exists || (keepBothTarget->oursAt && found->changedAt == keepBothTarget->oursAt))
            return settleKeepBothName(keepBothTarget->path, *found);
        BKH_LOG_WARNING(QStringLiteral("%1 is someone else's file now: the upload takes another name").arg(keepBothTarget->path));
    }
    const QDateTime now = QDateTime::currentDateTime();
    // Two saves of one file within a second get the same name: the second takes a number.
    for (int n = 1; n < 100; ++n) {
        const QString candidate = keepBothFileName(path, n, now);
        const std::optional<ServerFile> found = lookUpServerFile(candidate);
        if (reportIfCancelled())
            return false;
        if (!found) {
            reportFailedRequest(true, serverFileChangedMessage());
            return false;
        }
        if (!found->exists)
            return settleKeepBothName(candidate, *found);
    }
    BKH_LOG_ERROR(QStringLiteral("no free keep-both name for ") + path);
    report(true, true, serverFileChangedMessage());
    return false;
}

bool UploadFileOperationBase::settleKeepBothName(const QString& path, const ServerFile& found)
{
    // Known where it goes before anything is written there: a later try finds what this one left.
    if (claimKeepBothName && !claimKeepBothName(path)) {
        BKH_LOG_ERROR(QStringLiteral("the keep-both name %1 could not be claimed").arg(path));
        report(true, false, QStringLiteral("the keep-both name could not be kept"));
        return false;
    }
    serverFilePath = path;
    m_keepBothName = true;
    m_serverFileAtStart = found;
    return true;
}

bool UploadFileOperationBase::reportIfServerFileChanged()
{
    if (!expectedServerDate || !m_serverFileAtStart)
        return false;
    const QString target = serverFilePath.value_or(QString());
    const std::optional<ServerFile> now = lookUpServerFile(target);
    m_beforeCommit = now;
    if (now && *now == *m_serverFileAtStart)
        return false;
    BKH_LOG_ERROR(now ? QStringLiteral("%1 changed on the server while it was uploading").arg(target)
                      : QStringLiteral("can't look up %1 on the server before its upload ends").arg(target));
    if (now)
        report(true, true, serverFileChangedMessage());
    else
        reportFailedRequest(true, serverFileChangedMessage());
    return true;
}

bool UploadFileOperationBase::reportIfFileChanged()
{
    const QString localPath = localFilePath.value_or(QString());
    const std::optional<transfers::LocalFileStamp> now = transfers::LocalFileStamp::of(localPath);
    if (m_stamp && now == m_stamp)
        return false;
    BKH_LOG_ERROR(QStringLiteral("%1 changed while it was uploading to %2")
                      .arg(localPath, serverFilePath.value_or(QString())));
    report(true, true, transfers::fileChangedMessage());
    return true;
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
    std::unique_lock lock(m_feedMutex);
    if (isCancelled() || m_end.reported() || m_nextBlock >= m_blockCount)
        return;
    const quint64 index = m_nextBlock++;
    if (index + 1 == m_blockCount && checksFileBeforeLastBlock()) {
        // Sent by the completion that leaves it the only block outstanding.
        if (m_end.outstanding() > 1) {
            m_lastBlockHeld = true;
            return;
        }
        lock.unlock();
        sendLastBlock();
        return;
    }
    queueBlockLocked(index);
}

void UploadFileOperationBase::queueBlockLocked(quint64 index)
{
    const quint64 size = m_blockSize.load();
    const quint64 startIndex = index * size;
    const auto block = m_makeBlock(startIndex, std::min(size, totalSize - startIndex));
    const auto self = std::static_pointer_cast<UploadFileOperationBase>(shared_from_this());
    block->setCompletionBlock([self, block = block.get()] { self->blockFinished(*block); });
    queue->addOperation(block);
}

void UploadFileOperationBase::sendLastBlock()
{
    // Every other block is at the server: the last moment the file can be found changed.
    if (reportIfFileChanged()) {
        cancelAttempt();
        return;
    }
    std::lock_guard lock(m_feedMutex);
    if (isCancelled() || m_end.reported())
        return;
    queueBlockLocked(m_blockCount - 1);
}

void UploadFileOperationBase::blockFinished(UploadBlockOperation& block)
{
    if (m_end.reported())
        return;
    if (!block.isCancelled() && !isCancelled() && !block.errorMsg()) {
        const quint64 size = m_blockSize.load();
        const quint64 written = totalWritten.fetch_add(size) + size;
        // A completion may overlap another's; only the one that counts down to zero finishes.
        const quint64 left = m_end.finishPart();
        if (left > 0) {
            transfers::postProgress(progress, double(written) / double(totalSize));
            if (left == 1) {
                bool held = false;
                {
                    std::lock_guard lock(m_feedMutex);
                    held = std::exchange(m_lastBlockHeld, false);
                }
                if (held)
                    sendLastBlock();
            }
            feedBlock();
            return;
        }
        if (bytesSent)
            platform::postToMain(bytesSent);
        allBlocksWritten();
        return;
    }
    // Reported before the cancel: a block that failed before its request was sent may end while
    // the attempt still queues blocks, which would otherwise report "canceled" first.
    if (const std::optional<QString> message = block.errorMsg()) {
        m_serverUnreachable.store(block.serverUnreachable());
        report(true, true, *message);
    } else {
        report(true, false, QStringLiteral("canceled"));
    }
    cancelAttempt();
}

std::optional<bool> UploadFileOperationBase::committedUnanswered()
{
    if (!m_beforeCommit)
        return false;
    const std::optional<ServerFile> now = lookUpServerFile(serverFilePath.value_or(QString()));
    if (!now)
        return std::nullopt;
    return now->exists && now->length == totalSize && !(*now == *m_beforeCommit);
}

void UploadFileOperationBase::stampModificationDate()
{
    if (!modificationDate)
        return;
    const QString target = serverFilePath.value_or(QString());
    // Our date on a colleague's save made since our commit would pass it for our upload. Not stamped
    // (or unread), the file is still told as ours by the bytes our try keeps.
    const std::optional<ServerFile> now = lookUpServerFile(target);
    const std::optional<QDateTime> committed = committedDate();
    const bool asCommitted = now && now->exists && now->length == totalSize
                             && (committed ? now->changedAt == committed : !(m_beforeCommit && *now == *m_beforeCommit));
    if (!asCommitted) {
        BKH_LOG_WARNING(now ? QStringLiteral("%1 is no longer as our upload left it: its date is not set").arg(target)
                            : QStringLiteral("can't look up %1 before setting its date").arg(target));
        return;
    }
    serverAPI->bkhRemoteFS()->setFileDateTimeStamp(target, modificationDate, modificationDate, modificationDate);
}

void UploadFileOperationBase::stampThenReportComplete()
{
    stampModificationDate();
    report(false, false, QStringLiteral("complete"));
}
