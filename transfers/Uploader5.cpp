#include "transfers/Uploader5.h"

#include "platform/core/MainThread.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploadFileOperation5.h"

Uploader5::Uploader5(std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<ServerAPI> serverApi,
                     const QString& serverFilePath, const QString& localFilePath, UploadOption option)
    : BlockUploader(std::move(queue), std::move(serverApi), serverFilePath, localFilePath, option)
    , m_uploadBufferSize(transfers::uploadBlockSize())
{
}

std::shared_ptr<Uploader5> Uploader5::create(std::shared_ptr<platform::OperationQueue> queue,
                                             std::shared_ptr<ServerAPI> serverApi, const QString& serverFilePath,
                                             const QString& localFilePath, UploadOption option)
{
    return std::shared_ptr<Uploader5>(
        new Uploader5(std::move(queue), std::move(serverApi), serverFilePath, localFilePath, option));
}

void Uploader5::start()
{
    const quint64 run = beginUploadRun();
    if (run == 0)
        return;
    m_pausedFor.store(std::chrono::milliseconds(0));
    platform::postToMain([self = shared_from_this(), this, run] { deliverProgress(run, 0.0); });
    createOperation();
}

void Uploader5::createOperation()
{
    const quint64 run = currentRun();
    // Outside a run nobody would hear the attempt's end.
    if (!isRunOpen() || reportMissingPaths(run))
        return;
    const QString serverPath = *serverFilePath();
    const auto attempt = std::make_shared<UploadFileOperation5>(method(), serverAPI(), serverPath,
                                                                *localFilePath(), allowMultiThreads());
    logAttemptStart(serverPath);
    queueAttempt(attempt, true);
}

std::shared_ptr<UploadFileOperation5> Uploader5::operation() const
{
    return std::static_pointer_cast<UploadFileOperation5>(currentAttempt());
}

void Uploader5::attemptFinished(quint64 run, bool error, bool retry, const QString& message)
{
    // The attempt that reports is still the current one: the next is made below.
    if (const auto attempt = operation(); attempt && run == currentRun())
        m_pausedFor.store(m_pausedFor.load() + attempt->pausedFor());
    repeatOrEndRun(run, error, retry, message, [this] { createOperation(); });
}
