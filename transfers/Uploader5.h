#pragma once

#include "transfers/BlockUploader.h"

#include "common/ServerAPI.h"

#include <atomic>
#include <chrono>
#include <memory>

class UploadFileOperation5;

/// Uploads one local file with the WriteFile5 or WriteFile6 block protocol: open, parallel
/// blocks, close with length and (when the session asks) the SHA-1, then the date stamp.
/// A failed close or block repeats the whole file while the session's retry count allows;
/// the caller hears one end per start().
class Uploader5 : public BlockUploader
{
public:
    /// A stopped uploader with `writeFile5` and one block at a time; `queue` runs its per-file
    /// attempts (the shared upload queue).
    static std::shared_ptr<Uploader5> create(std::shared_ptr<platform::OperationQueue> queue,
                                             std::shared_ptr<ServerAPI> serverApi, const QString& serverFilePath,
                                             const QString& localFilePath, UploadOption option);

    /// Reports progress 0.0, then queues the first attempt. Ignored while a run is under way.
    void start() override;
    /// Queues a new attempt of the whole file (used by start() and by each retry); nothing outside a run.
    void createOperation();

    /// Block size from "uploadBuffer"; kept for the callers, the attempts read their own.
    quint64 uploadBufferSize() const { return m_uploadBufferSize; }
    /// The current attempt; none once the run has ended.
    std::shared_ptr<UploadFileOperation5> operation() const;
    /// The pauses before the close request that the attempts of the current run have taken.
    std::chrono::milliseconds pausedFor() const { return m_pausedFor.load(); }

    WriteFileMethod method() const { return m_method.load(); }
    void setMethod(WriteFileMethod method) { m_method.store(method); }
    bool allowMultiThreads() const { return m_allowMultiThreads.load(); }
    void setAllowMultiThreads(bool allow) { m_allowMultiThreads.store(allow); }

protected:
    void attemptFinished(quint64 run, bool error, bool retry, const QString& message) override;

private:
    Uploader5(std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<ServerAPI> serverApi,
              const QString& serverFilePath, const QString& localFilePath, UploadOption option);

    const quint64 m_uploadBufferSize;
    std::atomic<WriteFileMethod> m_method{WriteFileMethod::writeFile5};
    std::atomic<bool> m_allowMultiThreads{false};
    std::atomic<std::chrono::milliseconds> m_pausedFor{std::chrono::milliseconds(0)};
};
