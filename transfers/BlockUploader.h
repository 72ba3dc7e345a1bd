#pragma once

#include "transfers/UploaderProtocol.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class ServerAPI;
class UploadFileOperationBase;

/// What the two block-protocol uploaders share: the current attempt, its wiring to the run it
/// belongs to, and cancel().
class BlockUploader : public UploaderProtocol
{
public:
    /// Cancels the current attempt and its blocks and reports "canceled" at once (on the caller's
    /// thread) unless the end has been reported; the attempt's own later report is dropped.
    void cancel() override;

    std::shared_ptr<ServerAPI> serverAPI() const { return m_serverAPI; }
    /// Attempts repeated so far in the current run.
    int retriesCount() const { return m_retriesCount.load(); }

protected:
    BlockUploader(std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<ServerAPI> serverApi,
                  const QString& serverFilePath, const QString& localFilePath, UploadOption option);

    /// Sets the attempt's size, folder and option from this uploader, wires its reports to the
    /// current run (`progress` held weakly or strongly, the end report strongly, so the attempt
    /// keeps the uploader until it has reported), keeps it as the current attempt and queues it.
    /// A run cancelled meanwhile gets no new attempt.
    void queueAttempt(const std::shared_ptr<UploadFileOperationBase>& attempt, bool holdWeakly);
    /// An attempt of run `run` ended, on the main thread.
    virtual void attemptFinished(quint64 run, bool error, bool retry, const QString& message) = 0;
    /// The state an end leaves: `finished` after a completed upload, `canceled` after a cancel or
    /// a skipped target, `error` after any failure.
    static UploaderState endState(bool error, const QString& message);
    /// Ends the run: `state` (with 1.0 as progress when it is `finished`), then `finished` once.
    void endRun(quint64 run, bool error, bool retry, const QString& message, UploaderState state);
    /// Reports an uploader built without a server path or local path; nothing can be sent.
    bool reportMissingPaths(quint64 run);
    /// Starts a run with no retries counted: the run's number, or 0 when one is under way already
    /// (the start is ignored).
    quint64 beginUploadRun();
    /// The end of an attempt of an uploader that repeats the whole file: a retryable end calls
    /// `repeat` while the session's retry count allows another attempt; any other end, or one past
    /// the count, ends the run without the retry flag. Ends of a run that has ended are dropped.
    void repeatOrEndRun(quint64 run, bool error, bool retry, const QString& message,
                        const std::function<void()>& repeat);
    /// Counts one more attempt of the current run when fewer than `allowed` have been repeated
    /// and the run is still open; false otherwise.
    bool takeRetry(int allowed);
    /// Logs the start of an attempt at `target` with the retries so far.
    void logAttemptStart(const QString& target) const;
    std::shared_ptr<UploadFileOperationBase> currentAttempt() const;

private:
    const std::shared_ptr<ServerAPI> m_serverAPI;
    mutable std::mutex m_attemptMutex;
    std::shared_ptr<UploadFileOperationBase> m_attempt;
    quint64 m_cancelledRun = 0;
    std::atomic<int> m_retriesCount{0};
};
