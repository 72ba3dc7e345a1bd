/*
 * Holds the state common to the uploaders and decides which reports reach the caller. Settings,
 * results and callbacks sit behind one mutex, so different threads can read and set them. beginRun
 * opens a numbered run and makes the object own itself; progress, bytes-sent and end reports carry
 * that number and are dropped once the run has ended or a newer one has begun. deliverEnd closes
 * the run and gives up the self reference. These reports copy their callback under the lock and
 * call it after release.
 */
#include "transfers/UploaderProtocol.h"

#include "common/Utilities.h"
#include "platform/core/PathText.h"
#include "platform/core/Queues.h"

#include <QDateTime>

#include <utility>

UploaderProtocol::UploaderProtocol(std::shared_ptr<platform::OperationQueue> queue,
                                   const QString& serverFilePath, const QString& localFilePath,
                                   UploadOption option)
    : queue_(std::move(queue))
    , option_(option)
    , serverFilePath_(serverFilePath)
    , localFilePath_(localFilePath)
{
}

std::optional<QDateTime> UploaderProtocol::expectedServerDate() const
{
    std::lock_guard lock(mutex_);
    return expectedServerDate_;
}

void UploaderProtocol::setExpectedServerDate(const std::optional<QDateTime>& date)
{
    std::lock_guard lock(mutex_);
    expectedServerDate_ = date;
}

std::optional<UploaderProtocol::KeepBothTarget> UploaderProtocol::keepBothTarget() const
{
    std::lock_guard lock(mutex_);
    return keepBothTarget_;
}

void UploaderProtocol::setKeepBothTarget(const std::optional<KeepBothTarget>& target)
{
    std::lock_guard lock(mutex_);
    keepBothTarget_ = target;
}

UploaderProtocol::KeepBothClaim UploaderProtocol::keepBothClaim() const
{
    std::lock_guard lock(mutex_);
    return keepBothClaim_;
}

void UploaderProtocol::setKeepBothClaim(KeepBothClaim claim)
{
    std::lock_guard lock(mutex_);
    keepBothClaim_ = std::move(claim);
}

std::optional<QString> UploaderProtocol::keptBothPath() const
{
    std::lock_guard lock(mutex_);
    return keptBothPath_;
}

void UploaderProtocol::setKeptBothPath(const std::optional<QString>& path)
{
    std::lock_guard lock(mutex_);
    keptBothPath_ = path;
}

void UploaderProtocol::holdWhileRequestsRun(std::shared_ptr<void> hold)
{
    std::lock_guard lock(mutex_);
    requestsHold_ = std::move(hold);
}

std::shared_ptr<void> UploaderProtocol::requestsHold() const
{
    std::lock_guard lock(mutex_);
    return requestsHold_;
}

// Moves the reference out instead of clearing it in place, so if it is the last one, the held
// object is destroyed in the caller, after the mutex is released.
std::shared_ptr<void> UploaderProtocol::takeRequestsHold()
{
    std::lock_guard lock(mutex_);
    return std::exchange(requestsHold_, nullptr);
}

bool UploaderProtocol::serverReached() const
{
    std::lock_guard lock(mutex_);
    return serverReached_;
}

void UploaderProtocol::setServerReached(bool reached)
{
    std::lock_guard lock(mutex_);
    serverReached_ = reached;
}

bool UploaderProtocol::createFolder() const
{
    std::lock_guard lock(mutex_);
    return createFolder_;
}

void UploaderProtocol::setCreateFolder(bool createFolder)
{
    std::lock_guard lock(mutex_);
    createFolder_ = createFolder;
}

std::optional<QString> UploaderProtocol::serverFilePath() const
{
    std::lock_guard lock(mutex_);
    return serverFilePath_;
}

void UploaderProtocol::setServerFilePath(const std::optional<QString>& path)
{
    std::lock_guard lock(mutex_);
    serverFilePath_ = path;
}

std::optional<QString> UploaderProtocol::localFilePath() const
{
    std::lock_guard lock(mutex_);
    return localFilePath_;
}

void UploaderProtocol::setLocalFilePath(const std::optional<QString>& path)
{
    std::lock_guard lock(mutex_);
    localFilePath_ = path;
}

quint64 UploaderProtocol::totalSize() const
{
    // Uses the locking getter without holding the lock itself: the mutex is not recursive, and the
    // file system is read without blocking other threads.
    const auto path = localFilePath();
    return path ? fileSize(*path) : 0;
}

UploaderProtocol::ProgressCallback UploaderProtocol::progress() const
{
    std::lock_guard lock(mutex_);
    return progress_;
}

void UploaderProtocol::setProgress(ProgressCallback progress)
{
    std::lock_guard lock(mutex_);
    progress_ = std::move(progress);
}

void UploaderProtocol::setBytesSent(std::function<void()> sent)
{
    std::lock_guard lock(mutex_);
    bytesSent_ = std::move(sent);
}

UploaderProtocol::FinishedCallback UploaderProtocol::finished() const
{
    std::lock_guard lock(mutex_);
    return finished_;
}

void UploaderProtocol::setFinished(FinishedCallback finished)
{
    std::lock_guard lock(mutex_);
    finished_ = std::move(finished);
}

double UploaderProtocol::progressValue() const
{
    std::lock_guard lock(mutex_);
    return progressValue_;
}

void UploaderProtocol::setProgressValue(double value)
{
    std::lock_guard lock(mutex_);
    progressValue_ = value;
}

UploaderState UploaderProtocol::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

void UploaderProtocol::setState(UploaderState state)
{
    std::lock_guard lock(mutex_);
    state_ = state;
}

// The object must already be owned by a shared_ptr, or shared_from_this throws. The first run is
// number 1. The last run's kept path and reached flag are reset; state and progress value stay as
// they were.
quint64 UploaderProtocol::beginRun()
{
    std::lock_guard lock(mutex_);
    runOpen_ = true;
    keptBothPath_.reset();
    serverReached_ = true;
    self_ = shared_from_this();
    return ++run_;
}

bool UploaderProtocol::isFinished() const
{
    std::lock_guard lock(mutex_);
    // A new uploader also has runOpen_ false; the run count of 0 tells it from one that has ended.
    return run_.load() > 0 && !runOpen_;
}

bool UploaderProtocol::isRunOpen() const
{
    std::lock_guard lock(mutex_);
    return runOpen_;
}

bool UploaderProtocol::deliverEnd(quint64 run, bool error, bool retry, const QString& message,
                                  const std::function<void()>& settle)
{
    // Taken out under the lock, released when this returns: the caller may have dropped the
    // uploader already, so the end report is the last thing it does.
    std::shared_ptr<UploaderProtocol> keepAlive;
    FinishedCallback finishedCallback;
    {
        std::lock_guard lock(mutex_);
        // If run 1 is cancelled, its late network error finds runOpen_ false; after a restart run_
        // is 2 and the number test drops it. Testing and closing under one lock lets only one of
        // two racing ends through.
        if (!runOpen_ || run != run_.load())
            return false;
        runOpen_ = false;
        // Moving empties self_ and breaks the ownership cycle. The local lives outside the locked
        // block, so the mutex cannot be destroyed while held.
        keepAlive = std::move(self_);
        finishedCallback = finished_;
    }
    // Both calls run unlocked, since they may use getters and setters that take the same mutex.
    if (settle)
        settle();
    if (finishedCallback)
        finishedCallback(error, retry, message);
    return true;
}

void UploaderProtocol::deliverProgress(quint64 run, double fraction)
{
    ProgressCallback progressCallback;
    {
        std::lock_guard lock(mutex_);
        if (!runOpen_ || run != run_.load())
            return;
        // Stored even when no callback is set, and before the callback runs, so progressValue
        // already agrees with the fraction it is told.
        progressValue_ = fraction;
        progressCallback = progress_;
    }
    if (progressCallback)
        progressCallback(fraction);
}

void UploaderProtocol::deliverBytesSent(quint64 run)
{
    std::function<void()> sent;
    {
        std::lock_guard lock(mutex_);
        if (!runOpen_ || run != run_.load())
            return;
        // Nothing records that the report was made: each call during an open run is passed on.
        sent = bytesSent_;
    }
    if (sent)
        sent();
}

std::shared_ptr<platform::OperationQueue> sharedUploadQueue()
{
    // Initialisation of a local static is thread-safe, so concurrent first callers get the same
    // queue.
    static const auto queue = std::make_shared<platform::OperationQueue>();
    return queue;
}

QString keepBothFileName(const QString& path, int number, const QDateTime& at)
{
    namespace pt = platform::pathtext;
    const QString name = pt::lastPathComponent(path);
    QString parent = pt::deletingLastPathComponent(path);
    if (!parent.endsWith(QLatin1Char('/')))
        parent += QLatin1Char('/');
    // For "share/dir/report.txt", number 2 and 5 March 2024 14:07:09 the result is
    // "share/dir/report 03052024 140709 2.txt". The stamp has whole seconds only, so the number
    // separates names made within the same second.
    QString kept = parent + pt::deletingPathExtension(name) + QLatin1Char(' ')
        + (at.isValid() ? at : QDateTime::currentDateTime()).toString(QStringLiteral("MMddyyyy HHmmss"));
    if (number > 1)
        kept += QLatin1Char(' ') + QString::number(number);
    // A share refuses a name that ends in ".", so a name without an extension takes no dot.
    const QString extension = pt::pathExtension(name);
    if (!extension.isEmpty())
        kept += QLatin1Char('.') + extension;
    return kept;
}
