#pragma once

#include "transfers/UploaderProtocol.h"

#include "platform/core/Queues.h"
#include "transfers/TransferEnd.h"
#include "transfers/TransferSupport.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class ServerAPI;
class UploadBlockOperation;

/// One attempt to upload a file, run on the uploads' shared queue: the checks both block
/// protocols make before writing, the block queue, and the single end report.
///
/// Every attempt reports exactly one end through `progressFinished` on the main thread. The
/// last block is found by counting the blocks still outstanding, so one completion, and only
/// one, finishes the file, and only after every block has been accepted.
class UploadFileOperationBase : public platform::Operation
{
public:
    using ProgressCallback = std::function<void(double fraction)>;
    using FinishedCallback = std::function<void(bool error, bool retry, const QString& message)>;

    std::shared_ptr<ServerAPI> serverAPI;
    /// The target; replaced by the keep-both name when that option applies.
    std::optional<QString> serverFilePath;
    std::optional<QString> localFilePath;
    bool createFolder = false;
    /// Block size from "uploadBuffer"; an attempt may cut its blocks in another size (blockSize()).
    const quint64 uploadBufferSize;
    /// The attempt's own block queue.
    const std::shared_ptr<platform::OperationQueue> queue;
    UploadOption option = UploadOption::overwrite;
    /// Size of the local file; set by the uploader before the attempt is queued.
    quint64 totalSize = 0;
    /// Sum of the block size over the blocks completed.
    std::atomic<quint64> totalWritten{0};
    ProgressCallback progress;
    /// Told once every block is at the server, before the close (and WriteFile5's pause before it).
    std::function<void()> bytesSent;
    FinishedCallback progressFinished;
    /// The uploader's hold while its requests run (UploaderProtocol::holdWhileRequestsRun()): let go
    /// with the attempt, once its own requests and its blocks' have ended.
    std::shared_ptr<void> requestsHold;
    std::optional<QDateTime> modificationDate;
    /// The server file's expected change date (UploaderProtocol::expectedServerDate()); unset: no check.
    std::optional<QDateTime> expectedServerDate;

    /// UploaderProtocol::keepBothTarget() and keepBothClaim().
    std::optional<UploaderProtocol::KeepBothTarget> keepBothTarget;
    UploaderProtocol::KeepBothClaim claimKeepBothName;

    /// True once the attempt has chosen a keep-both name as its target.
    bool wroteKeepBothName() const { return m_keepBothName.load(); }
    /// The retryable end of an attempt whose server file changed under it, or could not be checked.
    static QString serverFileChangedMessage();

    /// The attempt ended on a request that could not reach the server (an outage, not a refusal).
    bool serverUnreachable() const { return m_serverUnreachable.load(); }
    /// True once the attempt has reported its end.
    bool processed() const { return m_end.reported(); }
    /// The size the attempt's blocks are cut in: `uploadBufferSize` until queueBlocks() says otherwise.
    quint64 blockSize() const { return m_blockSize.load(); }
    /// Cancels the attempt and every block of it; no block is queued after it.
    void cancelAttempt();

protected:
    UploadFileOperationBase(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                            const QString& localFilePath, std::shared_ptr<platform::OperationQueue> blockQueue);

    /// The shared steps up to the protocol's own requests: cancellation, size limits, the local
    /// file (its stamp taken for reportIfFileChanged()), the existing target and its option, the
    /// server folder. False when the attempt has ended (its end is reported).
    bool prepare();
    /// Reports the retryable fileChangedMessage() when the local file no longer looks as it did
    /// when the attempt began; true then. Made before the request that completes the file.
    bool reportIfFileChanged();
    /// With an expected date: reports serverFileChangedMessage() when the target is no longer as it
    /// was when the attempt began (there or not, date, size) or cannot be looked up; true then.
    /// Made just before the request that commits the file.
    bool reportIfServerFileChanged();
    /// Whether the last block (in file order) waits until every other block is accepted and the
    /// file is found unchanged: for a protocol with no closing request of its own.
    virtual bool checksFileBeforeLastBlock() const { return false; }
    /// Posts the attempt's end to the main thread; only the first call of an attempt reports.
    void report(bool error, bool retry, const QString& message);
    /// Reports the failure of the request this thread sent last, noting whether it reached the server.
    void reportFailedRequest(bool retry, const QString& message);
    /// Reports "canceled" when the attempt is cancelled; true then.
    bool reportIfCancelled();
    /// What an empty file is sent as.
    enum class EmptyFile { oneEmptyBlock, noBlock };
    using MakeBlock = std::function<std::shared_ptr<UploadBlockOperation>(quint64 startIndex, quint64 count)>;
    /// Feeds, in file order, the blocks of `blockSize` bytes that cover the file (the last one
    /// may be shorter), built by `makeBlock`, to the block queue as they are needed: as many as
    /// the queue runs at once, the next one as each ends. With no block at all,
    /// allBlocksWritten() runs at once.
    void queueBlocks(quint64 blockSize, EmptyFile emptyFile, const MakeBlock& makeBlock);
    /// Runs once, on the thread of the completion that found every block accepted.
    virtual void allBlocksWritten() = 0;
    /// After a commit whose answer did not say it was done: whether the target is as that commit leaves
    /// it (our size, no longer the file looked at just before it); none when it cannot be looked up.
    /// False when nothing was looked at before the commit.
    std::optional<bool> committedUnanswered();
    /// The change date the server told the commit left its file at; none when it did not tell.
    virtual std::optional<QDateTime> committedDate() const { return std::nullopt; }
    /// Stamps the server file with the local modification date, only while it is as the commit left
    /// it (looked at just before; the stamp has no version check of its own); the outcome is not looked at.
    void stampModificationDate();
    /// Stamps the date, then reports "complete": whoever reads the server file's version after the
    /// end (to check the next save against it) reads the final one.
    void stampThenReportComplete();

private:
    /// What the version checks compare of a server file.
    struct ServerFile {
        bool exists = false;
        std::optional<QDateTime> changedAt;
        quint64 length = 0;
        bool operator==(const ServerFile&) const = default;
    };
    /// The server's file at `path`; nothing when the server gives no usable answer.
    std::optional<ServerFile> lookUpServerFile(const QString& path) const;
    /// Makes a keep-both name that no server file has yet the target; false when the attempt has
    /// ended (reported).
    bool takeKeepBothName();
    /// Makes `path`, where the server has `found`, the target once the claim is told; false when the
    /// attempt has ended (reported).
    bool settleKeepBothName(const QString& path, const ServerFile& found);

    void blockFinished(UploadBlockOperation& block);
    std::atomic<bool> m_serverUnreachable{false};
    /// Queues the next block, when one is left.
    void feedBlock();
    /// Builds block `index` and queues it; m_feedMutex held.
    void queueBlockLocked(quint64 index);
    /// Sends the held-back last block once the file is found unchanged.
    void sendLastBlock();

    transfers::TransferEnd m_end;
    std::atomic<quint64> m_blockSize;
    MakeBlock m_makeBlock;
    quint64 m_blockCount = 0;
    std::optional<transfers::LocalFileStamp> m_stamp;
    std::optional<ServerFile> m_serverFileAtStart;
    /// The target as looked at last before the commit.
    std::optional<ServerFile> m_beforeCommit;
    std::atomic<bool> m_keepBothName{false};
    // Feeding and cancelling take it, so that no block is queued once the attempt is cancelled.
    std::mutex m_feedMutex;
    quint64 m_nextBlock = 0;
    bool m_lastBlockHeld = false;
};
