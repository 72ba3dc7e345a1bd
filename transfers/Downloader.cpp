/*
 * Turns one download request into file operations and folds their separate ends into one. start()
 * puts plan() on the downloader's own queue; plan() builds a single operation, or one for each
 * file of a server folder tree, and queueOperations() wires them up and adds them to the same
 * queue. Their ends come back to fileFinished(), which counts them and keeps the first failure;
 * the last count calls end(), which runs the finished callback. m_mutex guards the state shared by
 * the worker, the cancelling thread and the main thread; the setters write without it, so they
 * must come before start().
 */
#include "transfers/Downloader.h"

#include "common/BKHRemoteFS.h"
#include "common/ServerAPI.h"
#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"
#include "platform/core/MainThread.h"
#include "platform/core/PathText.h"
#include "transfers/TransferSupport.h"

#include <QDir>
#include <QSet>
#include <QUrl>

#include <cerrno>

namespace {

/// Why a file cannot be fetched, from its information record; nothing when it can.
std::optional<QString> fileInfoFailure(const std::optional<FileSystemInfoEx2>& info)
{
    // No record means the request brought no answer, while a record with Exists unset is an
    // answer; plan() tells the two apart again to judge whether the server was reached.
    if (!info)
        return QStringLiteral("can't read file information");
    if (!info->Exists)
        return transfers::errorText(ENOENT);
    return std::nullopt;
}

} // namespace

Downloader::Downloader(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                       const QString& localFilePath, DownloadOption option, bool processFolder, bool showProgress)
    : m_downloadBufferSize(transfers::downloadRangeSize())
    , m_serverAPI(std::move(serverAPI))
    , m_serverFilePath(serverFilePath)
    , m_localFilePath(localFilePath)
    , m_processFolder(processFolder)
    , m_showProgress(showProgress)
    , m_queue(std::make_shared<platform::OperationQueue>(QString(), transfers::downloadThreadCount(),
                                                         platform::Priority::Background))
    , m_option(option)
{
}

std::shared_ptr<Downloader> Downloader::create(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                               const QString& localFilePath, DownloadOption option,
                                               bool processFolder, bool showProgress)
{
    // std::make_shared cannot call the private constructor. The object must be owned by a
    // shared_ptr from the beginning, because start() calls shared_from_this().
    return std::shared_ptr<Downloader>(
        new Downloader(std::move(serverAPI), serverFilePath, localFilePath, option, processFolder, showProgress));
}

std::shared_ptr<DownloadFileOperation> Downloader::operation() const
{
    // A worker stores the operation in plan() and end() clears it, hence the lock. The result is
    // null before planning is done, after the end and for a folder download.
    std::lock_guard lock(m_mutex);
    return m_operation;
}

quint64 Downloader::totalSize() const
{
    // Zero until queueOperations() has added the planned files.
    std::lock_guard lock(m_mutex);
    return m_totalSize;
}

void Downloader::start()
{
    {
        std::lock_guard lock(m_mutex);
        // Tested and set under one lock, so of two calls at the same moment only one goes on to
        // plan; a second plan would queue the files twice.
        if (m_started) {
            BKH_LOG_WARNING(QStringLiteral("a downloader is started once; ignored for ") + m_serverFilePath);
            return;
        }
        m_started = true;
        // A reference to itself is a cycle that end() alone breaks, so each path from here has to
        // lead to end(), or the downloader is never freed.
        m_self = shared_from_this();
    }
    // The plan asks the server; the caller may be a window's thread.
    const auto planning = std::make_shared<platform::BlockOperation>(
        [self = shared_from_this()](platform::Operation&) { self->plan(); });
    // A plan cancelled before its body runs cannot report an end, so the completion block does. If
    // plan() has led to an end as well, end() drops the later one. The operation is captured as a
    // raw pointer because a shared one would make it own itself through its own block.
    planning->setCompletionBlock([self = shared_from_this(), operation = planning.get()] {
        if (operation->isCancelled())
            platform::postToMain([self] { self->end(true, false, QStringLiteral("canceled")); });
    });
    m_queue->addOperation(planning);
}

void Downloader::cancel()
{
    QList<std::weak_ptr<DownloadFileOperation>> operations;
    {
        std::lock_guard lock(m_mutex);
        // Set before the operations are cancelled and in the same locked section that copies the
        // list: a plan still running either has its operations in the copy or sees the flag in
        // queueOperations().
        m_cancelled = true;
        operations = m_fileOperations;
    }
    m_queue->cancelAllOperations();
    // Done on the copy, outside the lock: cancelling leads to end reports, and fileFinished() and
    // end() take the same mutex.
    for (const auto& weak : operations) {
        if (const auto operation = weak.lock())
            operation->cancelDownload();
    }
}

void Downloader::plan()
{
    const auto cancelled = [this] {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    };
    // Looked at before the server is asked, so a download already cancelled costs no request.
    if (cancelled()) {
        platform::postToMain([self = shared_from_this()] { self->end(true, false, QStringLiteral("canceled")); });
        return;
    }
    // A folder's operations get neither the progress and range callbacks nor the in-place flag and
    // known length; those belong to a single file, and m_operation stays empty.
    if (m_processFolder) {
        queueOperations(processRemoteFolder(m_serverFilePath, m_localFilePath, m_createFolder, m_option, m_serverAPI));
        return;
    }

    const auto operation = std::make_shared<DownloadFileOperation>(m_serverAPI, m_serverFilePath, m_localFilePath);
    operation->createFolder = m_createFolder;
    operation->option = m_option;
    operation->progress = m_progress;
    operation->rangeWritten = m_rangeWritten;
    operation->inPlace = m_inPlace;
    // An optional, so a known length of 0 counts as known and the empty file is not asked about.
    if (m_knownLength) {
        operation->totalSize = *m_knownLength;
    } else {
        const std::optional<FileSystemInfoEx2> info = m_serverAPI->GetFileInfo(m_serverFilePath);
        if (const std::optional<QString> failure = fileInfoFailure(info)) {
            BKH_LOG_ERROR(QStringLiteral("can't download ") + m_serverFilePath + QStringLiteral(": ") + *failure);
            // Only a missing record can mean an outage. The flag is stored before the end is
            // posted, so that it is already right when `finished` reads it.
            if (!info)
                m_serverReached.store(!platform::HttpSession::lastSendUnreachable());
            platform::postToMain([self = shared_from_this(), failure = *failure] { self->end(true, false, failure); });
            return;
        }
        operation->totalSize = info->Length;
    }
    {
        // Stored before the operation is queued: end() clears the member, and an operation stored
        // after its own end would stay, with its callback holding this downloader.
        std::lock_guard lock(m_mutex);
        m_operation = operation;
    }
    queueOperations({operation});
}

void Downloader::setPriority(platform::Priority priority)
{
    // Kept for the range queues, which get it in queueOperations(); a call after that point
    // changes only the queue of the file operations.
    m_priority = priority;
    m_queue->setPriority(priority);
}

void Downloader::queueOperations(const QList<std::shared_ptr<DownloadFileOperation>>& operations)
{
    const auto self = shared_from_this();
    quint64 total = 0;
    for (const auto& operation : operations) {
        // Operations made to fail keep a size of 0: files of 300 and 500 bytes and one folder that
        // could not be listed add up to 800.
        total += operation->totalSize;
        operation->queue->setPriority(m_priority);
        operation->flushToDisk = m_flushToDisk;
        // Holds the downloader strongly; the list of operations is weak in return, so the two do
        // not keep each other alive.
        operation->progressFinished = [self](bool error, bool retry, const QString& message) {
            self->fileFinished(error, retry, message);
        };
        // A weak reference is enough: an outage heard of after the downloader is gone has nobody
        // left to tell.
        operation->serverUnreached = [weak = std::weak_ptr<Downloader>(self)] {
            if (const auto downloader = weak.lock())
                downloader->m_serverReached.store(false);
        };
    }
    bool cancelled;
    {
        std::lock_guard lock(m_mutex);
        m_totalSize += total;
        // Read in the same locked section that adds the operations to the list, so a cancel is
        // either seen here or finds them there; none falls between.
        cancelled = m_cancelled;
        for (const auto& operation : operations)
            m_fileOperations.append(operation);
    }

    platform::Progress& progress = m_queue->progress();
    // The units are files, not bytes. The total must stand before the first operation is queued,
    // because fileFinished() compares its count with it.
    progress.setTotalUnitCount(operations.size());
    progress.setKind(QStringLiteral("file"));
    progress.setFileOperationKind(QStringLiteral("downloading"));
    progress.setFileURL(QUrl::fromLocalFile(m_localFilePath));
    progress.publish();

    if (operations.isEmpty()) {
        // An empty folder has no file to wait for.
        platform::postToMain([self] { self->end(false, false, QStringLiteral("Completed")); });
        return;
    }
    for (const auto& operation : operations) {
        // A cancel that came while planning did not see these operations.
        if (cancelled)
            operation->cancel();
        // Queued even when cancelled, since the operation still has to report its end; left out,
        // it would keep the count in fileFinished() short of the total.
        m_queue->addOperation(operation);
    }
}

void Downloader::fileFinished(bool error, bool retry, const QString& message)
{
    {
        std::lock_guard lock(m_mutex);
        // Ends that arrive after the download has ended, such as those of files cancelled with it,
        // are not counted.
        if (m_ended)
            return;
        // A failure is only remembered here; the other files go on, and later failures do not
        // replace it.
        if (error && !m_firstFailure)
            m_firstFailure = std::make_pair(retry, message);
    }
    platform::Progress& progress = m_queue->progress();
    // With three files of which the second fails, the counts 1 and 2 return here; 3 is not below
    // 3, so the download ends with the second file's failure.
    if (progress.addCompletedUnits(1) < progress.totalUnitCount())
        return;
    std::optional<std::pair<bool, QString>> failure;
    {
        // Copied out so that end() is called without the lock, which it takes itself.
        std::lock_guard lock(m_mutex);
        failure = m_firstFailure;
    }
    if (failure)
        end(true, failure->first, failure->second);
    else
        end(false, false, QStringLiteral("Completed"));
}

void Downloader::end(bool error, bool retry, const QString& message)
{
    // Declared outside the locked block: m_self may be the last reference, and the object, its
    // mutex included, must outlive both the lock and the callback below.
    std::shared_ptr<Downloader> keepAlive;
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        m_ended = true;
        keepAlive = std::move(m_self);
        // The operation's report holds this downloader; keeping the operation would keep both.
        m_operation.reset();
        m_fileOperations.clear();
    }
    m_queue->progress().unpublish();
    // Called without the lock, so the callback may use operation() or totalSize(), which take it.
    if (m_finished)
        m_finished(error, retry, message);
}

namespace {

// What one walk hands down through its recursion; `listed` holds the folder paths in backslash
// form and lower case.
struct FolderWalk {
    std::shared_ptr<ServerAPI> serverAPI;
    bool createFolder = false;
    DownloadOption option = DownloadOption::overwrite;
    QSet<QString> listed;
};

std::shared_ptr<DownloadFileOperation> failedOperation(const FolderWalk& walk, const QString& serverPath,
                                                       const QString& localPath, const QString& message, bool retry)
{
    // A failure is made into an operation so that it is queued and counted like a file: the rest
    // is still downloaded, and the end carries the error.
    auto failed = std::make_shared<DownloadFileOperation>(walk.serverAPI, serverPath, localPath);
    failed->failWith(message, retry);
    return failed;
}

QList<std::shared_ptr<DownloadFileOperation>> walkFolder(FolderWalk& walk, const QString& path,
                                                         const QString& localPath, int depth)
{
    namespace pt = platform::pathtext;
    // A server tree that leads back into itself would otherwise be walked without end.
    const QString key = BKHRemoteFS::backslashPath(path).toLower();
    // Compared without regard to case, so a folder met as "Docs" and again as "docs" is listed
    // once.
    if (walk.listed.contains(key)) {
        BKH_LOG_ERROR(QStringLiteral("folder listed already, not walked again: ") + path);
        return {failedOperation(walk, path, localPath, QStringLiteral("folder listed already - ") + path, false)};
    }
    // Catches the loops the set above cannot, where each round gives a longer, new path. The
    // downloaded folder has depth 0, so depth 64 is still listed and 65 fails.
    if (depth > Downloader::largestFolderDepth) {
        BKH_LOG_ERROR(QStringLiteral("folder too deep, not walked: ") + path);
        return {failedOperation(walk, path, localPath, QStringLiteral("folder too deep - ") + path, false)};
    }
    walk.listed.insert(key);

    QList<std::shared_ptr<DownloadFileOperation>> operations;
    const std::optional<QList<std::shared_ptr<BKHItem>>> items =
        walk.serverAPI->bkhRemoteFS()->contentsOfDirectory(path);
    if (!items) {
        // Taken for an empty folder, the download would end "Completed" without the folder's files.
        BKH_LOG_ERROR(QStringLiteral("can't list folder ") + path);
        // The one failure here marked for retry: a listing may work the next time, while a
        // repeated folder or a bad name fails again.
        return {failedOperation(walk, path, localPath, QStringLiteral("can't list folder - ") + path, true)};
    }

    // Makes the local folder even when no file lies in it. A failure is only logged, and the walk
    // goes on.
    if (walk.createFolder && !QDir().mkpath(localPath))
        BKH_LOG_ERROR(QStringLiteral("can't create folder ") + localPath + QStringLiteral(": ")
                      + transfers::errorText(errno));

    for (const auto& item : *items) {
        if (item->type != BKHItem::IType::File && item->type != BKHItem::IType::Dir)
            continue;
        // Stands for a blocked or oversized file; there is nothing by that name on the server.
        if (item->isPlaceholder)
            continue;
        const QString serverChild = pt::appendingPathComponent(path, item->name);
        const QString localChild = pt::appendingPathComponent(localPath, item->name);
        if (!transfers::isSafeItemName(item->name)) {
            // Such a name would put the file outside the folder that receives the download.
            BKH_LOG_ERROR(QStringLiteral("refused server item name \"%1\" in %2").arg(item->name, path));
            // Given the folder as its local path, so the refused name never becomes part of one.
            operations.append(
                failedOperation(walk, serverChild, localPath, QStringLiteral("invalid file name: ") + item->name, false));
            continue;
        }
        if (item->type == BKHItem::IType::Dir) {
            operations.append(walkFolder(walk, serverChild, localChild, depth + 1));
            continue;
        }
        auto operation = std::make_shared<DownloadFileOperation>(walk.serverAPI, serverChild, localChild);
        operation->createFolder = walk.createFolder;
        operation->option = walk.option;
        // One request for each file during the walk, so the whole tree is planned before the first
        // file is queued. A file without usable information fails alone.
        const std::optional<FileSystemInfoEx2> info = walk.serverAPI->GetFileInfo(serverChild);
        if (const std::optional<QString> failure = fileInfoFailure(info))
            operation->failWith(*failure);
        else
            operation->totalSize = info->Length;
        operations.append(operation);
    }
    return operations;
}

} // namespace

QList<std::shared_ptr<DownloadFileOperation>> Downloader::processRemoteFolder(const QString& path,
                                                                              const QString& localPath,
                                                                              bool createFolder, DownloadOption option,
                                                                              const std::shared_ptr<ServerAPI>& serverAPI)
{
    // Starts with an empty set, so a folder listed by an earlier call is listed again.
    FolderWalk walk{serverAPI, createFolder, option, {}};
    return walkFolder(walk, path, localPath, 0);
}
