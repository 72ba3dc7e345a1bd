#include "transfers/BlockUploader.h"

#include "common/ServerAPI.h"
#include "common/Session.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/Queues.h"
#include "transfers/UploadFileOperationBase.h"

BlockUploader::BlockUploader(std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<ServerAPI> serverApi,
                             const QString& serverFilePath, const QString& localFilePath, UploadOption option)
    : UploaderProtocol(std::move(queue), serverFilePath, localFilePath, option)
    , m_serverAPI(std::move(serverApi))
{
}

quint64 BlockUploader::beginUploadRun()
{
    if (isRunOpen()) {
        BKH_LOG_WARNING(QStringLiteral("start() while the upload of %1 runs; ignored").arg(serverFilePath().value_or(QString())));
        return 0;
    }
    m_retriesCount.store(0);
    return beginRun();
}

void BlockUploader::cancel()
{
    std::shared_ptr<UploadFileOperationBase> attempt;
    const quint64 run = currentRun();
    m_retriesCount.store(3);
    {
        std::lock_guard lock(m_attemptMutex);
        m_cancelledRun = run;
        attempt = m_attempt;
    }
    if (attempt)
        attempt->cancelAttempt();
    endRun(run, true, false, QStringLiteral("canceled"), UploaderState::canceled);
}

void BlockUploader::queueAttempt(const std::shared_ptr<UploadFileOperationBase>& attempt, bool holdWeakly)
{
    const quint64 run = currentRun();
    const auto self = std::static_pointer_cast<BlockUploader>(shared_from_this());
    attempt->createFolder = createFolder();
    attempt->option = option();
    attempt->expectedServerDate = expectedServerDate();
    attempt->totalSize = fileSize(localFilePath().value_or(QString()));
    attempt->keepBothTarget = keepBothTarget();
    attempt->claimKeepBothName = [weak = std::weak_ptr<BlockUploader>(self), claim = keepBothClaim()](const QString& path) {
        if (claim && !claim(path))
            return false;
        // The run's later attempts go there again, and never over a file that came there since.
        if (const auto uploader = weak.lock()) {
            const std::optional<KeepBothTarget> target = uploader->keepBothTarget();
            if (!target || target->path != path)
                uploader->setKeepBothTarget(KeepBothTarget{path, std::nullopt});
        }
        return true;
    };
    if (holdWeakly) {
        attempt->progress = [weak = std::weak_ptr<BlockUploader>(self), run](double fraction) {
            if (const auto uploader = weak.lock())
                uploader->deliverProgress(run, fraction);
        };
    } else {
        attempt->progress = [self, run](double fraction) { self->deliverProgress(run, fraction); };
    }
    attempt->bytesSent = [weak = std::weak_ptr<BlockUploader>(self), run] {
        if (const auto uploader = weak.lock())
            uploader->deliverBytesSent(run);
    };
    attempt->progressFinished = [self, run](bool error, bool retry, const QString& message) {
        self->attemptFinished(run, error, retry, message);
    };
    attempt->requestsHold = requestsHold();
    {
        std::lock_guard lock(m_attemptMutex);
        if (m_cancelledRun == run)
            return;
        m_attempt = attempt;
    }
    queue_->addOperation(attempt);
}

void BlockUploader::endRun(quint64 run, bool error, bool retry, const QString& message, UploaderState state)
{
    // The uploader's own hold goes after the end is told, outside its locks: the attempts keep theirs.
    std::shared_ptr<void> requests;
    deliverEnd(run, error, retry, message, [this, state, &requests] {
        if (state == UploaderState::finished)
            setProgressValue(1.0);
        setState(state);
        // The attempt holds this uploader until it has reported; dropping it here ends that cycle.
        std::lock_guard lock(m_attemptMutex);
        setServerReached(!(m_attempt && m_attempt->serverUnreachable()));
        if (state == UploaderState::finished && m_attempt && m_attempt->wroteKeepBothName())
            setKeptBothPath(m_attempt->serverFilePath);
        m_attempt.reset();
        requests = takeRequestsHold();
    });
}

void BlockUploader::repeatOrEndRun(quint64 run, bool error, bool retry, const QString& message,
                                   const std::function<void()>& repeat)
{
    // A report of a run that has ended (a cancelled run, or an earlier start) changes nothing.
    if (run != currentRun() || !isRunOpen())
        return;
    if (retry && takeRetry(int(Session::checksumFailRetries() - 1))) {
        repeat();
        return;
    }
    endRun(run, error, false, message, endState(error, message));
}

bool BlockUploader::takeRetry(int allowed)
{
    if (!isRunOpen() || m_retriesCount.load() >= allowed)
        return false;
    m_retriesCount.fetch_add(1);
    return true;
}

UploaderState BlockUploader::endState(bool error, const QString& message)
{
    if (!error)
        return UploaderState::finished;
    // The two ends the user asked for; every other end with the error flag is a failure.
    if (message == QLatin1String("canceled") || message == QLatin1String("skipped"))
        return UploaderState::canceled;
    return UploaderState::error;
}

void BlockUploader::logAttemptStart(const QString& target) const
{
    BKH_LOG_INFO(QStringLiteral("UploadFileOperation5 started, file: %1, retriesCount=%2 of %3")
                     .arg(target)
                     .arg(m_retriesCount.load())
                     .arg(Session::checksumFailRetries()));
}

bool BlockUploader::reportMissingPaths(quint64 run)
{
    if (m_serverAPI && serverFilePath() && localFilePath())
        return false;
    BKH_LOG_ERROR(QStringLiteral("upload without a server API, server path or local path"));
    platform::postToMain([self = shared_from_this(), this, run] {
        endRun(run, true, false, QStringLiteral("Upload error"), UploaderState::error);
    });
    return true;
}

std::shared_ptr<UploadFileOperationBase> BlockUploader::currentAttempt() const
{
    std::lock_guard lock(m_attemptMutex);
    return m_attempt;
}
