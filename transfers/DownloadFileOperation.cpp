#include "transfers/DownloadFileOperation.h"

#include "common/ServerAPI.h"
#include "common/ShareKind.h"
#include "platform/core/Log.h"
#include "platform/core/PathText.h"
#include "transfers/DownloadOperation.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploaderProtocol.h"

#include <QDir>
#include <QFile>

#include <cerrno>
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
    if (m_processed.exchange(true))
        return;
    transfers::postEnd(progressFinished, error, retry, message);
}

void DownloadFileOperation::main()
{
    if (isCancelled())
        return;
    if (m_failure) {
        report(true, m_failureRetry, *m_failure);
        return;
    }
    if (transfers::exceedsSizeLimit(totalSize)) {
        report(true, false, QStringLiteral("size exceed"));
        return;
    }

    QString localPath = localFilePath.value_or(QString());
    struct stat existing {};
    if (::lstat(QFile::encodeName(localPath).constData(), &existing) == 0) {
        switch (option) {
        case DownloadOption::overwrite:
            if (::unlink(QFile::encodeName(localPath).constData()) != 0) {
                report(true, true, QStringLiteral("can't remove file - ") + transfers::errorText(errno));
                cancel();
                return;
            }
            break;
        case DownloadOption::skip:
            report(true, false, QStringLiteral("skipped"));
            cancel();
            return;
        case DownloadOption::keep:
            localPath = keepBothFileName(localPath);
            localFilePath = localPath;
            break;
        }
    }

    if (createFolder)
        QDir().mkpath(platform::pathtext::deletingLastPathComponent(localPath));

    const std::optional<LockFile4Response> lockState =
        serverAPI->bkhRemoteFS()->isLocked2(serverFilePath.value_or(QString()));

    const int fd = ::open(QFile::encodeName(localPath).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        const QString reason = transfers::errorText(errno);
        BKH_LOG_ERROR(QStringLiteral("error in create local file: ") + transfers::optionalDescription(localFilePath)
                      + QStringLiteral(")"));
        report(true, false, QStringLiteral("can't create file - ") + reason);
        return;
    }
    ::close(fd);

    const quint64 ranges = transfers::blockCount(totalSize, m_downloadBufferSize);
    if (ranges == 0) {
        complete(lockState);
        return;
    }
    m_outstanding.store(ranges);
    const auto self = std::static_pointer_cast<DownloadFileOperation>(shared_from_this());
    for (quint64 i = 0; i < ranges && !isCancelled(); ++i) {
        const quint64 startIndex = i * m_downloadBufferSize;
        const auto range = std::make_shared<DownloadOperation>(serverAPI, serverFilePath.value_or(QString()),
                                                               localPath, startIndex, m_downloadBufferSize,
                                                               std::min(m_downloadBufferSize, totalSize - startIndex));
        range->setCompletionBlock([self, range = range.get(), lockState] { self->rangeFinished(*range, lockState); });
        queue->addOperation(range);
    }
}

void DownloadFileOperation::rangeFinished(DownloadOperation& range, const std::optional<LockFile4Response>& lockState)
{
    if (m_processed.load())
        return;
    if (!range.isCancelled() && !isCancelled()) {
        const quint64 received = m_received.fetch_add(range.expected) + range.expected;
        if (m_outstanding.fetch_sub(1) > 1) {
            transfers::postProgress(progress, double(received) / double(totalSize));
            return;
        }
        complete(lockState);
        return;
    }
    // Reported before the cancel, so that this operation's own completion cannot report first.
    if (const std::optional<QString> message = range.errorMsg())
        report(true, true, *message);
    else
        report(true, false, QStringLiteral("canceled"));
    cancel();
    queue->cancelAllOperations();
}

void DownloadFileOperation::complete(const std::optional<LockFile4Response>& lockState)
{
    if (lockState && lockState->LockedByOtherSessionId) {
        // The append-only flag needs root here; without write bits the copy cannot be rewritten
        // in place either.
        const QByteArray path = QFile::encodeName(localFilePath.value_or(QString()));
        struct stat attributes {};
        if (::stat(path.constData(), &attributes) == 0)
            ::chmod(path.constData(), attributes.st_mode & 07777 & ~mode_t(0222));
    }
    report(false, false, QStringLiteral("complete"));
}
