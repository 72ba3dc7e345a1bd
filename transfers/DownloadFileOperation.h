#pragma once

#include "common/FileSystemInfo.h"
#include "platform/core/Queues.h"
#include "transfers/TransferEnd.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class DownloadOperation;
namespace transfers {
class PartFile;
}
class ServerAPI;

/// What a download does when the local file already exists.
enum class DownloadOption { overwrite, skip, keep };

/// The download of one file: checks the local target, creates a part file beside it and feeds its
/// byte ranges to its own queue as they are needed ("downloadThreads" in flight, one on a cloud
/// share). When every range is on disk the part file is renamed over the target, flushed to disk
/// first when it replaces a file; on failure or cancel it is removed and an existing target is left
/// as it was.
///
/// Reports exactly one end through `progressFinished` on the main thread: "complete" once the
/// file is in place, or the first failure; also when it is cancelled before it runs.
class DownloadFileOperation : public platform::Operation
{
public:
    using ProgressCallback = std::function<void(double fraction)>;
    using FinishedCallback = std::function<void(bool error, bool retry, const QString& message)>;
    using RangeCallback = std::function<void(quint64 offset, quint64 length)>;

    /// Asks the share-kind test about the share the path lies in (transfers::shareName; a server
    /// request may be made on this thread).
    DownloadFileOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                          const QString& localFilePath);

    std::shared_ptr<ServerAPI> serverAPI;
    std::optional<QString> serverFilePath;
    /// The local file; replaced by the keep-both name when that option applies.
    std::optional<QString> localFilePath;
    /// Create the local file's folder first.
    bool createFolder = false;
    /// Flush the file to disk before it goes in place of an existing file (a new name is never
    /// flushed); a cache its owner rebuilds after a crash can do without.
    bool flushToDisk = true;
    /// The range queue.
    const std::shared_ptr<platform::OperationQueue> queue;
    DownloadOption option = DownloadOption::overwrite;
    /// The file's length on the server; set by whoever creates the operation.
    quint64 totalSize = 0;
    ProgressCallback progress;
    FinishedCallback progressFinished;
    /// Told of the file's bytes once they are written, on the ranges' threads, before the end is
    /// reported: disjoint pieces in any order (each range's from its start), each byte once.
    RangeCallback rangeWritten;
    /// Told on a range's thread, before the end is reported, when the download fails because a
    /// range could not reach the server (an outage, not a refusal).
    std::function<void()> serverUnreached;
    /// Writes into the existing local file itself, its size set first (PartFile::openInPlace):
    /// no part file and no rename, and on failure or cancel the file is left to its owner. The
    /// option, folder creation and the lock check (the read-only copy) do not apply.
    bool inPlace = false;

    quint64 downloadBufferSize() const { return m_downloadBufferSize; }
    /// True once the end has been reported.
    bool processed() const { return m_end.reported(); }
    /// Stops the download: its ranges are cancelled, the part file removed, "canceled" reported
    /// unless an end has been reported already.
    void cancelDownload();
    /// Makes the operation end with (true, `retry`, `message`) instead of downloading: a listed
    /// item that cannot be fetched safely, or a folder that could not be listed.
    void failWith(const QString& message, bool retry = false)
    {
        m_failure = message;
        m_failureRetry = retry;
    }

protected:
    void main() override;

private:
    /// main() of an in-place download: the file opened and sized, the ranges started.
    void openInPlace();
    /// Plans the ranges and queues the first ones (an empty file is complete at once).
    void startRanges();
    /// Queues the next range, when one is left.
    void feedRange();
    void rangeFinished(DownloadOperation& range);
    /// Every range is on disk: the part file goes in place of the target; the copy of a file
    /// another session holds locked becomes read-only.
    void complete();
    /// Reports once; an error end removes what this download has put on disk.
    void report(bool error, bool retry, const QString& message);
    /// Removes what main() has just put on disk when an end was reported meanwhile; true then.
    bool abandonIfEnded();
    /// Lets go of the part file and the claimed name; `remove` takes both off the disk first.
    void releaseLocal(bool remove);

    const quint64 m_downloadBufferSize;
    std::optional<QString> m_failure;
    bool m_failureRetry = false;
    transfers::TransferEnd m_end;
    std::atomic<quint64> m_received{0};
    std::atomic<quint64> m_nextRange{0};
    quint64 m_rangeCount = 0;
    std::optional<LockFile4Response> m_lockState;
    /// The download goes in place of an existing file (set in main()).
    bool m_replacesFile = false;
    std::mutex m_localMutex;
    std::shared_ptr<transfers::PartFile> m_partFile;
    /// The keep-both name claimed (created empty) for this download, until the file is in place.
    std::optional<QString> m_claimedName;
};
