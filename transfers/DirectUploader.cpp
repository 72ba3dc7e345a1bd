#include "transfers/DirectUploader.h"

#include "platform/core/MainThread.h"
#include "transfers/DirectUploadFileOperation.h"

std::shared_ptr<DirectUploader> DirectUploader::create(std::shared_ptr<platform::OperationQueue> queue,
                                                       std::shared_ptr<ServerAPI> serverApi,
                                                       const QString& serverFilePath, const QString& localFilePath,
                                                       UploadOption option)
{
    return std::shared_ptr<DirectUploader>(
        new DirectUploader(std::move(queue), std::move(serverApi), serverFilePath, localFilePath, option));
}

DirectUploader::DirectUploader(std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<ServerAPI> serverApi,
                               const QString& serverFilePath, const QString& localFilePath, UploadOption option)
    : BlockUploader(std::move(queue), std::move(serverApi), serverFilePath, localFilePath, option)
{
}

QString DirectUploader::provider() const
{
    std::lock_guard lock(m_mutex);
    return m_provider;
}

void DirectUploader::setProvider(const QString& provider)
{
    std::lock_guard lock(m_mutex);
    m_provider = provider;
}

std::shared_ptr<DirectUploadFileOperation> DirectUploader::operation() const
{
    return std::static_pointer_cast<DirectUploadFileOperation>(currentAttempt());
}

void DirectUploader::start()
{
    const quint64 run = beginUploadRun();
    if (run == 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_resumeTarget.reset();
    }
    platform::postToMain([self = shared_from_this(), this, run] { deliverProgress(run, 0.0); });
    createOperation();
}

void DirectUploader::createOperation()
{
    // Outside a run nobody would hear the attempt's end.
    if (!isRunOpen() || reportMissingPaths(currentRun()))
        return;
    QString target = *serverFilePath();
    QString provider;
    bool resume = false;
    {
        std::lock_guard lock(m_mutex);
        provider = m_provider;
        if (m_resumeTarget) {
            target = *m_resumeTarget;
            resume = true;
        }
    }
    auto attempt = std::make_shared<DirectUploadFileOperation>(serverAPI(), target, *localFilePath());
    attempt->provider = provider;
    attempt->resume = resume;
    logAttemptStart(target);
    queueAttempt(attempt, true);
}

void DirectUploader::attemptFinished(quint64 run, bool error, bool retry, const QString& message)
{
    repeatOrEndRun(run, error, retry, message, [this] {
        const auto attempt = operation();
        {
            std::lock_guard lock(m_mutex);
            if (!m_resumeTarget && attempt && attempt->targetSettled())
                m_resumeTarget = attempt->serverFilePath;
        }
        createOperation();
    });
}
