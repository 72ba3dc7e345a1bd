#pragma once

#include "transfers/DownloadFileOperation.h"

#include "platform/core/Queues.h"

#include <QList>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

class ServerAPI;

/// Downloads one server file, or a server folder tree, to a local path in byte ranges.
///
/// The caller sets the callbacks and calls start() once; `finished` then runs exactly once on
/// the main thread: (false, false, "Completed") when every file is on disk, otherwise the first
/// failing file's (true, retry, message). A started downloader keeps itself alive until then.
class Downloader : public std::enable_shared_from_this<Downloader>
{
public:
    using ProgressCallback = DownloadFileOperation::ProgressCallback;
    using FinishedCallback = DownloadFileOperation::FinishedCallback;
    using RangeCallback = DownloadFileOperation::RangeCallback;

    /// Range size from "downloadBuffer", queue width from "downloadThreads" at background priority.
    static std::shared_ptr<Downloader> create(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                              const QString& localFilePath, DownloadOption option, bool processFolder,
                                              bool showProgress);

    /// Plans the work and queues it; the server requests of the plan (file information, folder
    /// listings) are made on a worker, never on the calling thread. A second call is ignored.
    void start();
    /// Stops the download: files not yet in place are not written, their part files removed;
    /// `finished` then reports "canceled" (unless the download has ended already).
    void cancel();

    /// Folders deeper than this below the downloaded folder are not listed.
    static constexpr int largestFolderDepth = 64;

    /// One file operation for every file below the server folder, depth first in listing order,
    /// empty files included, links and the placeholders of blocked or oversized files left out;
    /// not queued. A listed name that cannot be a local file name (".", "..", empty, or holding
    /// "/" or "\"), a folder whose listing fails, a folder listed already and one deeper than
    /// `largestFolderDepth` get an operation that fails.
    static QList<std::shared_ptr<DownloadFileOperation>> processRemoteFolder(const QString& path,
                                                                             const QString& localPath,
                                                                             bool createFolder, DownloadOption option,
                                                                             const std::shared_ptr<ServerAPI>& serverAPI);

    /// Counts one file's end report (main thread); the last one ends the download.
    void fileFinished(bool error, bool retry, const QString& message);

    std::shared_ptr<ServerAPI> serverAPI() const { return m_serverAPI; }
    QString serverFilePath() const { return m_serverFilePath; }
    QString localFilePath() const { return m_localFilePath; }
    DownloadOption option() const { return m_option; }
    bool processFolder() const { return m_processFolder; }
    bool showProgress() const { return m_showProgress; }
    quint64 downloadBufferSize() const { return m_downloadBufferSize; }
    /// Runs the file operations.
    const std::shared_ptr<platform::OperationQueue>& queue() const { return m_queue; }

    bool createFolder() const { return m_createFolder; }
    /// Create the local folders while downloading; set before start().
    void setCreateFolder(bool createFolder) { m_createFolder = createFolder; }
    /// The fraction of a single file, on the main thread; set before start().
    void setProgress(ProgressCallback progress) { m_progress = std::move(progress); }
    /// The end of the download, on the main thread; set before start().
    void setFinished(FinishedCallback finished) { m_finished = std::move(finished); }
    /// Whether a file that replaces an existing one is flushed to disk before it goes in place (it
    /// is unless set; a file under a new name never is); a copy that is only a cache, thrown away
    /// at the next start, need not wait for the disk. Set before start().
    void setFlushToDisk(bool flush) { m_flushToDisk = flush; }
    /// The priority of the download's threads, its ranges' included (background unless set);
    /// set before start().
    void setPriority(platform::Priority priority);
    /// A single file: told of each range once it is written, on the range's thread, before the
    /// end; ranges in any order, each once. Set before start().
    void setRangeWritten(RangeCallback rangeWritten) { m_rangeWritten = std::move(rangeWritten); }
    /// A single file written into the existing local file itself (DownloadFileOperation::inPlace):
    /// no part file and no rename, nothing removed on failure or cancel. Set before start().
    void setInPlace(bool inPlace) { m_inPlace = inPlace; }
    /// A single file whose length the caller has just had from the server: its information is
    /// not asked again. Set before start().
    void setKnownLength(quint64 length) { m_knownLength = length; }

    /// False once a file failed because the server could not be reached (an outage, not a
    /// refusal); read in `finished`.
    bool serverReached() const { return m_serverReached.load(); }

    /// The operation of a single-file download, until the download has ended.
    std::shared_ptr<DownloadFileOperation> operation() const;
    /// Sum of the server lengths of the queued files.
    quint64 totalSize() const;

private:
    Downloader(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath, const QString& localFilePath,
               DownloadOption option, bool processFolder, bool showProgress);

    /// Queues the operations and publishes the progress; nothing to queue ends the download.
    void queueOperations(const QList<std::shared_ptr<DownloadFileOperation>>& operations);
    /// What start() hands to a worker.
    void plan();
    void end(bool error, bool retry, const QString& message);

    const quint64 m_downloadBufferSize;
    const std::shared_ptr<ServerAPI> m_serverAPI;
    const QString m_serverFilePath;
    const QString m_localFilePath;
    bool m_createFolder = false;
    const bool m_processFolder;
    const bool m_showProgress;
    const std::shared_ptr<platform::OperationQueue> m_queue;
    const DownloadOption m_option;
    platform::Priority m_priority = platform::Priority::Background;
    bool m_flushToDisk = true;
    ProgressCallback m_progress;
    FinishedCallback m_finished;
    RangeCallback m_rangeWritten;
    bool m_inPlace = false;
    std::optional<quint64> m_knownLength;

    mutable std::mutex m_mutex;
    std::shared_ptr<DownloadFileOperation> m_operation;
    quint64 m_totalSize = 0;
    bool m_started = false;
    bool m_cancelled = false;
    QList<std::weak_ptr<DownloadFileOperation>> m_fileOperations;
    bool m_ended = false;
    std::atomic<bool> m_serverReached{true};
    std::optional<std::pair<bool, QString>> m_firstFailure; // retry flag and message
    std::shared_ptr<Downloader> m_self;
};
