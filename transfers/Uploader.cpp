#include "transfers/Uploader.h"

#include "transfers/TransferSupport.h"
#include "transfers/UploadFileOperation.h"

Uploader::Uploader(std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<ServerAPI> serverApi,
                   const QString& serverFilePath, const QString& localFilePath, UploadOption option)
    : BlockUploader(std::move(queue), std::move(serverApi), serverFilePath, localFilePath, option)
{
}

std::shared_ptr<Uploader> Uploader::create(std::shared_ptr<platform::OperationQueue> queue,
                                           std::shared_ptr<ServerAPI> serverApi, const QString& serverFilePath,
                                           const QString& localFilePath, UploadOption option)
{
    return std::shared_ptr<Uploader>(
        new Uploader(std::move(queue), std::move(serverApi), serverFilePath, localFilePath, option));
}

void Uploader::start()
{
    const quint64 run = beginUploadRun();
    if (run == 0 || reportMissingPaths(run))
        return;
    queueAttempt(std::make_shared<UploadFileOperation>(serverAPI(), *serverFilePath(), *localFilePath()), false);
}

void Uploader::repeatAttempt()
{
    logAttemptStart(*serverFilePath());
    queueAttempt(std::make_shared<UploadFileOperation>(serverAPI(), *serverFilePath(), *localFilePath()), false);
}

std::shared_ptr<UploadFileOperation> Uploader::operation() const
{
    return std::static_pointer_cast<UploadFileOperation>(currentAttempt());
}

void Uploader::attemptFinished(quint64 run, bool error, bool retry, const QString& message)
{
    // The server file holds blocks of two versions: it is written once more, read afresh. Not when
    // its version is checked: the next try would take our own blocks for someone else's save.
    if (error && message == transfers::fileChangedMessage() && run == currentRun() && !expectedServerDate()
        && takeRetry(1)) {
        repeatAttempt();
        return;
    }
    const UploaderState state = !error && retry ? UploaderState::error : endState(error, message);
    endRun(run, error, retry, message, state);
}
