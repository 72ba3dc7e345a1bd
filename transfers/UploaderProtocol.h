#pragma once

#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {
class OperationQueue;
}

/// What an upload does when the target file already exists on the server.
enum class UploadOption { overwrite, skip, keep };

/// Where an uploader stands. A new uploader is `stopped`; no uploader sets `running`. An upload
/// ends `finished` when complete, `canceled` when cancelled or skipped, `error` when it failed.
enum class UploaderState { stopped, running, canceled, error, finished };

/// The interface of every uploader of one local file.
///
/// Callers build an uploader through its class's `create`, set the callbacks, call start()
/// and hear exactly one `finished` per start(): on the main thread, or on the caller's thread
/// for the immediate "canceled" of cancel(). A started uploader keeps itself alive until it
/// has reported that end, so a caller may drop its reference at any time.
class UploaderProtocol : public std::enable_shared_from_this<UploaderProtocol>
{
public:
    using ProgressCallback = std::function<void(double fraction)>;
    using FinishedCallback = std::function<void(bool error, bool retry, const QString& message)>;

    virtual ~UploaderProtocol() = default;
    UploaderProtocol(const UploaderProtocol&) = delete;
    UploaderProtocol& operator=(const UploaderProtocol&) = delete;

    /// Stops the upload; reports "canceled" at once unless the end has been reported already.
    virtual void cancel() = 0;
    /// Starts one upload run; its end reaches `finished` exactly once.
    virtual void start() = 0;

    /// What happens when the target exists; fixed at construction.
    UploadOption option() const { return option_; }

    /// Create the server folder of the target before writing (default false).
    bool createFolder() const;
    void setCreateFolder(bool createFolder);
    std::optional<QString> serverFilePath() const;
    void setServerFilePath(const std::optional<QString>& path);
    std::optional<QString> localFilePath() const;
    void setLocalFilePath(const std::optional<QString>& path);

    /// The server file's change date that the local copy was made from. Set, the upload goes to the
    /// keep-both name when the server file has another date at the start, and fails with a retryable
    /// error when the target changes (date or size, or comes or goes) before the upload commits.
    /// Unset (the default): no such check, as for a new file. Used by the block uploaders.
    std::optional<QDateTime> expectedServerDate() const;
    void setExpectedServerDate(const std::optional<QDateTime>& date);
    /// Where an upload going under a keep-both name goes: `path`, a name an earlier run of the same save
    /// took, is tried first; the file there is written over only while it has the change date `oursAt`
    /// (what that run left), is taken when there is none, and is passed by for a new name otherwise.
    struct KeepBothTarget {
        QString path;
        std::optional<QDateTime> oursAt;
    };
    std::optional<KeepBothTarget> keepBothTarget() const;
    /// Unset (the default): a free keep-both name. Later attempts of a run go to the one it took.
    void setKeepBothTarget(const std::optional<KeepBothTarget>& target);
    /// Told the keep-both name an attempt takes before anything is written there; false ends the attempt
    /// with an error, nothing written.
    using KeepBothClaim = std::function<bool(const QString& path)>;
    KeepBothClaim keepBothClaim() const;
    void setKeepBothClaim(KeepBothClaim claim);
    /// The server path the latest run's completed upload went to when that is a keep-both name
    /// (the option keep, or a server file changed since expectedServerDate()); none otherwise.
    std::optional<QString> keptBothPath() const;

    /// Whether the latest run's end came from a server that answered: false when its last request
    /// could not reach it (connection refused or reset, name or TLS failure, time-out, 502, 503 or
    /// 504), so the failure is an outage and says nothing about the upload. Read in `finished`.
    bool serverReached() const;

    /// Kept by the uploader, and by each attempt until its requests have all ended, so that it is let go
    /// once no request of the upload can change the server any more (a cancel reports at once, while a
    /// request already sent goes on).
    void holdWhileRequestsRun(std::shared_ptr<void> hold);

    /// Size of the local file, read from the file system at each call; 0 when unreadable.
    quint64 totalSize() const;

    ProgressCallback progress() const;
    /// Called on the main thread with the fraction done.
    void setProgress(ProgressCallback progress);
    /// Called on the main thread once a run's bytes are all at the server and only its close is left.
    void setBytesSent(std::function<void()> sent);
    FinishedCallback finished() const;
    /// Called at the end with (error, retry, message); error is false only for a completed upload.
    void setFinished(FinishedCallback finished);

    /// The last fraction reported; 1.0 after a completed upload.
    double progressValue() const;
    void setProgressValue(double value);
    UploaderState state() const;
    void setState(UploaderState state);
    /// True once the latest run has reported its end.
    bool isFinished() const;

protected:
    UploaderProtocol(std::shared_ptr<platform::OperationQueue> queue, const QString& serverFilePath,
                     const QString& localFilePath, UploadOption option);

    /// Opens a new run: the uploader holds itself until the run's end is delivered. Returns the run's number.
    quint64 beginRun();
    /// Number of the current run.
    quint64 currentRun() const { return run_.load(); }
    /// True while the current run has not delivered its end.
    bool isRunOpen() const;
    /// Delivers the end of run `run` once: later ends of that run and ends of older runs are
    /// dropped. `settle` runs just before `finished` (state bookkeeping). Returns whether it delivered.
    bool deliverEnd(quint64 run, bool error, bool retry, const QString& message,
                    const std::function<void()>& settle = {});
    void setKeptBothPath(const std::optional<QString>& path);
    void setServerReached(bool reached);
    /// Passes a fraction to `progress` and keeps it in `progressValue` (main thread).
    void deliverProgress(quint64 run, double fraction);
    void deliverBytesSent(quint64 run);
    /// What holdWhileRequestsRun() was given; the uploader's own reference goes with takeRequestsHold().
    std::shared_ptr<void> requestsHold() const;
    std::shared_ptr<void> takeRequestsHold();

    std::shared_ptr<platform::OperationQueue> queue_;
    const UploadOption option_;

private:
    mutable std::mutex mutex_;
    bool createFolder_ = false;
    std::optional<QString> serverFilePath_;
    std::optional<QString> localFilePath_;
    std::optional<QDateTime> expectedServerDate_;
    std::optional<QString> keptBothPath_;
    std::optional<KeepBothTarget> keepBothTarget_;
    KeepBothClaim keepBothClaim_;
    bool serverReached_ = true;
    ProgressCallback progress_;
    std::function<void()> bytesSent_;
    FinishedCallback finished_;
    double progressValue_ = 0.0;
    UploaderState state_ = UploaderState::stopped;
    std::atomic<quint64> run_{0};
    bool runOpen_ = false;
    std::shared_ptr<UploaderProtocol> self_;
    std::shared_ptr<void> requestsHold_;
};

/// The one queue of the process on which every upload runs its per-file start phase;
/// created at first use as a plain queue (the uploader choice sets its width and priority).
std::shared_ptr<platform::OperationQueue> sharedUploadQueue();

/// The keep-both name of a "/"-separated path: parent + "/" + name + " " + the local time as
/// "MMddyyyy HHmmss" (`at`, or now), then " " + `number` when above 1, then "." + extension
/// when there is one.
QString keepBothFileName(const QString& path, int number = 1, const QDateTime& at = {});
