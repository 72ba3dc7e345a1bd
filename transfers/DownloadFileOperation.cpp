#include "transfers/DownloadFileOperation.h"

#include "common/ServerAPI.h"
#include "common/ShareKind.h"
#include "platform/core/Log.h"
#include "platform/core/PathText.h"
#include "transfers/DownloadOperation.h"
#include "transfers/PartFile.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploaderProtocol.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::shared_ptr<platform::OperationQueue> makeRangeQueue(ServerAPI& serverAPI, const QString& serverFilePath)
{
    auto queue = std::make_shared<platform::OperationQueue>(QString(), transfers::downloadThreadCount(),
                                                            platform::Priority::Background);
    // Cloud storage behind a share takes one range of a file at a time; the paths of a folder's
    // files are "/"-joined, so the share is found whatever the separators.
    if (isCloudShare(serverAPI, transfers::shareName(serverFilePath)))
        queue->setMaxConcurrentOperationCount(1);
    return queue;
}

} // namespace

DownloadFileOperation::DownloadFileOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                             const QString& localFilePath)
    : serverAPI(serverAPI)
    , serverFilePath(serverFilePath)
    , localFilePath(localFilePath)
    , queue(makeRangeQueue(*serverAPI, serverFilePath))
    , m_downloadBufferSize(transfers::downloadRangeSize())
{
    // An operation cancelled before it ran, or while it planned, still owes its caller an end.
    setCompletionBlock([this] {
        if (isCancelled()) {
            queue->cancelAllOperations();
            report(true, false, QStringLiteral("canceled"));
        }
    });
}

void DownloadFileOperation::report(bool error, bool retry, const QString& message)
{
    if (!m_end.claimReport())
        return;
    releaseLocal(error);
    // After the part file has gone: a range fed from here on finds none and is not queued, and
    // every range queued before is cancelled, its request in flight ended.
    queue->cancelAllOperations();
    // Dropped with the report: a range still waiting for its answer keeps this operation, and
    // must not keep the downloader behind the callback too.
    transfers::postEnd(std::exchange(progressFinished, nullptr), error, retry, message);
}

bool DownloadFileOperation::abandonIfEnded()
{
    // An end reported from another thread (a cancel) while this one set the file up did not see it.
    if (!m_end.reported())
        return false;
    releaseLocal(true);
    return true;
}

void DownloadFileOperation::releaseLocal(bool remove)
{
    std::lock_guard lock(m_localMutex);
    if (remove && m_partFile)
        m_partFile->discard();
    if (remove && m_claimedName)
        ::unlink(QFile::encodeName(*m_claimedName).constData());
    m_claimedName.reset();
    // Ranges still running hold their own reference; the descriptor closes with the last.
    m_partFile.reset();
}

void DownloadFileOperation::cancelDownload()
{
    cancel();
    report(true, false, QStringLiteral("canceled"));
    queue->cancelAllOperations();
}

void DownloadFileOperation::main()
{
    if (isCancelled())
        return;
    if (m_failure) {
        report(true, m_failureRetry, *m_failure);
        return;
    }
    if (transfers::exceedsSizeLimit(totalSize) || !transfers::isPlausibleLength(totalSize)) {
        report(true, false, QStringLiteral("size exceed"));
        return;
    }

    if (inPlace) {
        openInPlace();
        return;
    }

    QString localPath = localFilePath.value_or(QString());
    struct stat existing {};
    if (::lstat(QFile::encodeName(localPath).constData(), &existing) == 0) {
        switch (option) {
        case DownloadOption::overwrite:
            // The old file stays until the new one is whole and renamed over it.
            m_replacesFile = true;
            break;
        case DownloadOption::skip:
            report(true, false, QStringLiteral("skipped"));
            cancel();
            return;
        case DownloadOption::keep: {
            QString reason;
            const std::optional<QString> claimed = transfers::claimKeepBothName(localPath, &reason);
            if (!claimed) {
                report(true, false, QStringLiteral("can't create file - ") + reason);
                return;
            }
            localPath = *claimed;
            localFilePath = localPath;
            {
                std::lock_guard lock(m_localMutex);
                m_claimedName = localPath;
            }
            if (abandonIfEnded())
                return;
            break;
        }
        }
    }

    if (createFolder)
        QDir().mkpath(platform::pathtext::deletingLastPathComponent(localPath));

    m_lockState = serverAPI->bkhRemoteFS()->isLocked2(serverFilePath.value_or(QString()));

    QString reason;
    const std::shared_ptr<transfers::PartFile> partFile = transfers::PartFile::create(localPath, &reason);
    if (!partFile) {
        BKH_LOG_ERROR(QStringLiteral("error in create local file: ") + transfers::optionalDescription(localFilePath)
                      + QStringLiteral(")"));
        report(true, false, QStringLiteral("can't create file - ") + reason);
        return;
    }
    {
        std::lock_guard lock(m_localMutex);
        m_partFile = partFile;
    }
    // Cancelled meanwhile: the completion reports it and removes the part file.
    if (abandonIfEnded() || isCancelled())
        return;
    startRanges();
}

void DownloadFileOperation::openInPlace()
{
    QString reason;
    {
        // Under the lock the end lets go of the file with: an end reported already (a cancel)
        // means the owner may have removed the file, and nothing more is done to it.
        std::lock_guard lock(m_localMutex);
        if (m_end.reported() || isCancelled())
            return;
        m_partFile = transfers::PartFile::openInPlace(localFilePath.value_or(QString()), totalSize, &reason);
        if (m_partFile) {
            reason.clear();
        } else {
            BKH_LOG_ERROR(QStringLiteral("error in open local file: ") + transfers::optionalDescription(localFilePath)
                          + QStringLiteral(": ") + reason);
            if (reason.isEmpty())
                reason = transfers::errorText(EIO);
        }
    }
    if (!reason.isEmpty()) {
        report(true, false, QStringLiteral("can't create file - ") + reason);
        return;
    }
    startRanges();
}

void DownloadFileOperation::startRanges()
{
    m_rangeCount = transfers::blockCount(totalSize, m_downloadBufferSize);
    if (m_rangeCount == 0) {
        complete();
        return;
    }
    m_end.setOutstanding(m_rangeCount);
    const int width = std::max(1, queue->maxConcurrentOperationCount());
    for (quint64 i = 0; i < std::min<quint64>(quint64(width), m_rangeCount); ++i)
        feedRange();
}

void DownloadFileOperation::feedRange()
{
    if (isCancelled() || m_end.reported())
        return;
    const quint64 index = m_nextRange.fetch_add(1);
    if (index >= m_rangeCount)
        return;
    const quint64 startIndex = index * m_downloadBufferSize;
    const auto range = std::make_shared<DownloadOperation>(serverAPI, serverFilePath.value_or(QString()),
                                                           localFilePath.value_or(QString()), startIndex,
                                                           m_downloadBufferSize,
                                                           std::min(m_downloadBufferSize, totalSize - startIndex));
    const auto self = std::static_pointer_cast<DownloadFileOperation>(shared_from_this());
    range->setCompletionBlock([self, range = range.get()] { self->rangeFinished(*range); });
    range->written = rangeWritten;
    // Queued under the lock the end lets go of the part file with: a range either finds the file
    // still open and is then cancelled by the end, or finds it gone and is not queued at all.
    std::lock_guard lock(m_localMutex);
    if (!m_partFile)
        return;
    range->partFile = m_partFile;
    queue->addOperation(range);
}

void DownloadFileOperation::rangeFinished(DownloadOperation& range)
{
    if (m_end.reported())
        return;
    if (!range.isCancelled() && !isCancelled()) {
        const quint64 received = m_received.fetch_add(range.expected) + range.expected;
        if (!m_end.partDone()) {
            transfers::postProgress(progress, double(received) / double(totalSize));
            feedRange();
            return;
        }
        complete();
        return;
    }
    // Reported before the cancel, so that this operation's own completion cannot report first.
    if (const std::optional<QString> message = range.errorMsg()) {
        if (range.serverUnreachable() && serverUnreached && !m_end.reported())
            serverUnreached();
        report(true, true, *message);
    }
    else
        report(true, false, QStringLiteral("canceled"));
    cancel();
    queue->cancelAllOperations();
}

void DownloadFileOperation::complete()
{
    std::shared_ptr<transfers::PartFile> partFile;
    {
        std::lock_guard lock(m_localMutex);
        partFile = m_partFile;
    }
    // The append-only flag needs root here; without write bits the copy cannot be rewritten in
    // place either.
    const bool readOnly = m_lockState && m_lockState->LockedByOtherSessionId;
    QString reason;
    // Only a file that takes the place of another is flushed first: after a crash the rename
    // could otherwise be on disk before the data, and the old file lost for an empty one. A new
    // name has nothing to lose, and its flush would cost about as much as the download.
    if (!partFile || !partFile->commit(readOnly, flushToDisk && m_replacesFile, &reason)) {
        report(true, false, QStringLiteral("can't create file - ") + reason);
        return;
    }
    {
        std::lock_guard lock(m_localMutex);
        m_claimedName.reset();
    }
    report(false, false, QStringLiteral("complete"));
}
