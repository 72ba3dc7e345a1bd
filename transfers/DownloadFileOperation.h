#pragma once

#include "common/FileSystemInfo.h"
#include "platform/core/Queues.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class DownloadOperation;
class ServerAPI;

/// What a download does when the local file already exists.
enum class DownloadOption { overwrite, skip, keep };

/// The download of one file: checks the local target, creates the local file and queues its
/// byte ranges on its own queue ("downloadThreads" wide, one at a time on a cloud share).
///
/// Reports exactly one end through `progressFinished` on the main thread: "complete" once every
/// range is on disk, or the first failure; also when it is cancelled before it runs.
class DownloadFileOperation : public platform::Operation
{
public:
    using ProgressCallback = std::function<void(double fraction)>;
    using FinishedCallback = std::function<void(bool error, bool retry, const QString& message)>;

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
    /// The range queue.
    const std::shared_ptr<platform::OperationQueue> queue;
    DownloadOption option = DownloadOption::overwrite;
    /// The file's length on the server; set by whoever creates the operation.
    quint64 totalSize = 0;
    ProgressCallback progress;
    FinishedCallback progressFinished;

    quint64 downloadBufferSize() const { return m_downloadBufferSize; }
    /// True once the end has been reported.
    bool processed() const { return m_processed.load(); }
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
    void rangeFinished(DownloadOperation& range, const std::optional<LockFile4Response>& lockState);
    /// The file is on disk: the copy of a file another session holds locked becomes read-only.
    void complete(const std::optional<LockFile4Response>& lockState);
    void report(bool error, bool retry, const QString& message);

    const quint64 m_downloadBufferSize;
    std::optional<QString> m_failure;
    bool m_failureRetry = false;
    std::atomic<bool> m_processed{false};
    std::atomic<quint64> m_outstanding{0};
    std::atomic<quint64> m_received{0};
};
