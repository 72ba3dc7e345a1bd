#include "transfers/Downloader.h"

#include "common/ServerAPI.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/PathText.h"
#include "transfers/TransferSupport.h"

#include <QDir>
#include <QUrl>

#include <cerrno>

namespace {

/// Why a file cannot be fetched, from its information record; nothing when it can.
std::optional<QString> fileInfoFailure(const std::optional<FileSystemInfoEx2>& info)
{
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
    return std::shared_ptr<Downloader>(
        new Downloader(std::move(serverAPI), serverFilePath, localFilePath, option, processFolder, showProgress));
}

std::shared_ptr<DownloadFileOperation> Downloader::operation() const
{
    std::lock_guard lock(m_mutex);
    return m_operation;
}

quint64 Downloader::totalSize() const
{
    std::lock_guard lock(m_mutex);
    return m_totalSize;
}

void Downloader::start()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_started) {
            BKH_LOG_WARNING(QStringLiteral("a downloader is started once; ignored for ") + m_serverFilePath);
            return;
        }
        m_started = true;
        m_self = shared_from_this();
    }

    if (m_processFolder) {
        queueOperations(processRemoteFolder(m_serverFilePath, m_localFilePath, m_createFolder, m_option, m_serverAPI));
        return;
    }

    const auto operation = std::make_shared<DownloadFileOperation>(m_serverAPI, m_serverFilePath, m_localFilePath);
    operation->createFolder = m_createFolder;
    operation->option = m_option;
    operation->progress = m_progress;
    const std::optional<FileSystemInfoEx2> info = m_serverAPI->GetFileInfo(m_serverFilePath);
    if (const std::optional<QString> failure = fileInfoFailure(info)) {
        BKH_LOG_ERROR(QStringLiteral("can't download ") + m_serverFilePath + QStringLiteral(": ") + *failure);
        platform::postToMain([self = shared_from_this(), failure = *failure] { self->end(true, false, failure); });
        return;
    }
    operation->totalSize = info->Length;
    {
        std::lock_guard lock(m_mutex);
        m_operation = operation;
    }
    queueOperations({operation});
}

void Downloader::setPriority(platform::Priority priority)
{
    m_priority = priority;
    m_queue->setPriority(priority);
}

void Downloader::queueOperations(const QList<std::shared_ptr<DownloadFileOperation>>& operations)
{
    const auto self = shared_from_this();
    quint64 total = 0;
    for (const auto& operation : operations) {
        total += operation->totalSize;
        operation->queue->setPriority(m_priority);
        operation->progressFinished = [self](bool error, bool retry, const QString& message) {
            self->fileFinished(error, retry, message);
        };
    }
    {
        std::lock_guard lock(m_mutex);
        m_totalSize += total;
    }

    platform::Progress& progress = m_queue->progress();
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
    for (const auto& operation : operations)
        m_queue->addOperation(operation);
}

void Downloader::fileFinished(bool error, bool retry, const QString& message)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        if (error && !m_firstFailure)
            m_firstFailure = std::make_pair(retry, message);
    }
    platform::Progress& progress = m_queue->progress();
    if (progress.addCompletedUnits(1) < progress.totalUnitCount())
        return;
    std::optional<std::pair<bool, QString>> failure;
    {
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
    std::shared_ptr<Downloader> keepAlive;
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return;
        m_ended = true;
        keepAlive = std::move(m_self);
        // The operation's report holds this downloader; keeping the operation would keep both.
        m_operation.reset();
    }
    m_queue->progress().unpublish();
    if (m_finished)
        m_finished(error, retry, message);
}

QList<std::shared_ptr<DownloadFileOperation>> Downloader::processRemoteFolder(const QString& path,
                                                                              const QString& localPath,
                                                                              bool createFolder, DownloadOption option,
                                                                              const std::shared_ptr<ServerAPI>& serverAPI)
{
    namespace pt = platform::pathtext;
    QList<std::shared_ptr<DownloadFileOperation>> operations;
    const std::optional<QList<std::shared_ptr<BKHItem>>> items = serverAPI->bkhRemoteFS()->contentsOfDirectory(path);
    if (!items) {
        // Taken for an empty folder, the download would end "Completed" without the folder's files.
        BKH_LOG_ERROR(QStringLiteral("can't list folder ") + path);
        auto failed = std::make_shared<DownloadFileOperation>(serverAPI, path, localPath);
        failed->failWith(QStringLiteral("can't list folder - ") + path, true);
        return {failed};
    }

    if (createFolder && !QDir().mkpath(localPath))
        BKH_LOG_ERROR(QStringLiteral("can't create folder ") + localPath + QStringLiteral(": ")
                      + transfers::errorText(errno));

    for (const auto& item : *items) {
        if (item->type != BKHItem::IType::File && item->type != BKHItem::IType::Dir)
            continue;
        const QString serverChild = pt::appendingPathComponent(path, item->name);
        const QString localChild = pt::appendingPathComponent(localPath, item->name);
        if (!transfers::isSafeItemName(item->name)) {
            // Such a name would put the file outside the folder that receives the download.
            BKH_LOG_ERROR(QStringLiteral("refused server item name \"%1\" in %2").arg(item->name, path));
            auto refused = std::make_shared<DownloadFileOperation>(serverAPI, serverChild, localPath);
            refused->failWith(QStringLiteral("invalid file name: ") + item->name);
            operations.append(refused);
            continue;
        }
        if (item->type == BKHItem::IType::Dir) {
            operations.append(processRemoteFolder(serverChild, localChild, createFolder, option, serverAPI));
            continue;
        }
        auto operation = std::make_shared<DownloadFileOperation>(serverAPI, serverChild, localChild);
        operation->createFolder = createFolder;
        operation->option = option;
        const std::optional<FileSystemInfoEx2> info = serverAPI->GetFileInfo(serverChild);
        if (const std::optional<QString> failure = fileInfoFailure(info))
            operation->failWith(*failure);
        else
            operation->totalSize = info->Length;
        operations.append(operation);
    }
    return operations;
}
