/*
 * Carries one server file through a local edit: initiateDownload() fetches a copy into a private
 * folder, startEditing() opens and watches it, and folderChanged() judges by the modification date
 * whether a notification is a save for upload() to send. initiateDownload() must come first,
 * because it settles whether the file counts as an Office document, on which the later steps
 * branch. Server work runs as queued jobs that hold copies of the paths and at most a weak pointer
 * to the controller. The dates and paths shared between threads are guarded by m_mutex. cleanup(),
 * also run by the destructor, ends the cycle.
 */
#include "transfers/LocalEditController.h"

#include "common/BKHAPIClient.h"
#include "common/BKHFileUtils.h"
#include "common/BKHRemoteFS.h"
#include "common/QueryValues.h"
#include "common/ServerAPI.h"
#include "common/Session.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/Queues.h"
#include "platform/core/SystemInfo.h"
#include "platform/core/Workspace.h"
#include "transfers/Downloader.h"
#include "transfers/UploaderChoice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>

namespace {

/// Server requests of local editing run here, never on the main thread.
platform::SerialQueue& workQueue()
{
    // One queue serves all controllers; the local static is built on first use, which C++ makes
    // safe between threads.
    static platform::SerialQueue queue(QStringLiteral("bkh.localedit"), platform::Priority::UserInitiated);
    return queue;
}

// Built anew for each job from the session as it is when the job runs, not when it was queued.
// Null without a session, so callers must test it.
std::shared_ptr<ServerAPI> sessionServerAPI()
{
    const std::shared_ptr<BKHAPIClient> client = BKHAPIClient::fromSession();
    if (!client)
        return nullptr;
    return std::make_shared<ServerAPI>(BKHRemoteFS::create(*client));
}

/// Uploads the file over the server path from the work queue; `finished` gets the error flag
/// after the end is logged. Without a session nothing is sent and nothing reported.
void startOverwriteUpload(const QString& serverPath, const QString& localFile,
                          std::function<void(double)> progress, std::function<void(bool error)> finished)
{
    workQueue().async([serverPath, localFile, progress, finished] {
        const std::shared_ptr<ServerAPI> serverApi = sessionServerAPI();
        if (!serverApi)
            return;
        const std::shared_ptr<UploaderProtocol> uploader =
            createUploader(serverApi, serverPath, localFile, UploadOption::overwrite);
        // Ends as silently as a missing session: `finished` is not called, so no caller may count
        // on it to arrive.
        if (!uploader)
            return;
        if (progress)
            uploader->setProgress(progress);
        uploader->setFinished([finished](bool error, bool retry, const QString& message) {
            BKH_LOG_INFO(QStringLiteral("local edit: finish uploading: cancel:") + queryvalue::flag(error)
                         + QStringLiteral(", error: ") + queryvalue::flag(retry) + QStringLiteral(", msg: ") + message);
            finished(error);
        });
        // Started last, so that an upload that ends quickly already finds both callbacks set.
        uploader->start();
    });
}

/// A new "bkh_" + seconds folder, mode 0700, made exclusively so two cycles never share one.
QString makeCycleFolder()
{
    const QString root = localEditRoot();
    if (root.isEmpty())
        return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The attempt number shifts the time by a microsecond each round: attempt 3 turns
        // 1700000000.123 into about 1700000000.123003. The 17 significant digits are needed to
        // keep such neighbours apart in the name.
        const double seconds = QDateTime::currentMSecsSinceEpoch() / 1000.0 + attempt / 1000000.0;
        const QString folder = root + QStringLiteral("/bkh_") + QString::number(seconds, 'g', 17);
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) == 0)
            return folder;
        // Only a taken name is worth another try; a full disk or missing permission would fail for
        // the next name too.
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// Guards the recursive removals in removeCopy() and cleanup(). The folder must sit directly below
// the root: "bkh_1" there passes, "bkh_1/bkh_2" does not. A link is refused, and so is a path with
// a trailing slash, because its fileName() is empty.
bool isCycleFolder(const QString& path)
{
    const QFileInfo info(path);
    const QString root = localEditRoot();
    return !root.isEmpty() && info.fileName().startsWith(QStringLiteral("bkh_"))
           && QDir::cleanPath(info.absolutePath()) == QDir::cleanPath(root) && !info.isSymLink();
}

// An unreadable date counts as "now", hence as newer than the recorded ones, so that in doubt
// cleanup() keeps the copy.
QDateTime modificationDateOrNow(const QString& path)
{
    return modificationDate(path).value_or(QDateTime::currentDateTimeUtc());
}

} // namespace

QString localEditRoot()
{
    return platform::privateTemporaryDirectory();
}

// The constructor is protected, which rules out make_shared. The object must be owned by a
// shared_ptr, or weak_from_this() would yield empty pointers and the watcher's callback would do
// nothing.
std::shared_ptr<LocalEditController> LocalEditController::create(const QString& server, const QString& filePath)
{
    return std::shared_ptr<LocalEditController>(new LocalEditController(server, filePath));
}

// The initialisers build on one another, so the members must stay declared in this order. With
// slashes removed, the backslash is the only separator: "docs\plan.txt" gives the name "plan.txt"
// and the suffix "an.txt". Without a backslash lastIndexOf() is -1, and the whole path is the
// name.
LocalEditController::LocalEditController(const QString& server, const QString& filePath)
    : m_server(server)
    , m_filePath(QString(filePath).remove(u'/'))
    , m_fileName(m_filePath.mid(m_filePath.lastIndexOf(u'\\') + 1))
    , m_lockFileSuffix(m_fileName.mid(2))
    , m_initialModificationDate(QDateTime::currentDateTimeUtc())
{
}

LocalEditController::~LocalEditController()
{
    BKH_LOG_INFO(QStringLiteral("deinit called for LocalEditController"));
    // In a destructor the virtual call reaches this class's cleanup(), not an override; a subclass
    // must do its own part in its own destructor.
    cleanup();
}

std::optional<QString> LocalEditController::localFileToRemove() const
{
    std::lock_guard lock(m_mutex);
    return m_localFileToRemove;
}

std::optional<QString> LocalEditController::localDirToRemove() const
{
    std::lock_guard lock(m_mutex);
    return m_localDirToRemove;
}

std::optional<QString> LocalEditController::initiateDownload(bool, bool, DownloadCompletion completion)
{
    // Asked here so that the caller learns of a missing session at once; the job asks again, since
    // the session may end before it runs.
    if (!BKHAPIClient::fromSession())
        return std::nullopt;
    m_isOfficeFile = isOfficeDocument(m_fileName);
    // Every cycle gets a private folder of its own, whatever toTempFolder says: the copy must
    // never land in a shared folder, and removing the folder must touch nothing else.
    const QString folder = makeCycleFolder();
    if (folder.isEmpty())
        return std::nullopt;
    // The copy repeats the server path below the cycle folder: "docs\plan.txt" becomes
    // "<folder>/docs/plan.txt". The folders in between must therefore exist before the download
    // starts.
    const QString localFile = folder + u'/' + QString(m_filePath).replace(u'\\', u'/');
    QDir().mkpath(QFileInfo(localFile).path());
    const QUrl localDir = QUrl::fromLocalFile(folder);

    std::weak_ptr<LocalEditController> weak = weak_from_this();
    const QString serverPath = m_filePath;
    workQueue().async([weak, serverPath, localFile, localDir, folder, completion] {
        // Works on captured copies alone, so the completion still runs when the controller is gone
        // by then.
        auto finish = [weak, localFile, localDir, folder, completion](bool error, bool retry, const QString& message) {
            BKH_LOG_INFO(QStringLiteral("local edit: download complete - cancel:") + queryvalue::flag(error)
                         + QStringLiteral(", error: ") + queryvalue::flag(retry) + QStringLiteral(", msg: ") + message);
            const bool downloaded = !error;
            if (!downloaded) {
                // Nothing of a failed download may be opened or written back.
                QDir(folder).removeRecursively();
            }
            if (completion)
                completion(localFile, localDir, downloaded);
        };
        const std::shared_ptr<ServerAPI> serverApi = sessionServerAPI();
        if (!serverApi) {
            // Posted because this job runs off the main thread, where the completion is promised
            // to run.
            platform::postToMain([finish] { finish(true, false, QStringLiteral("no session")); });
            return;
        }
        const auto downloader =
            Downloader::create(serverApi, serverPath, localFile, DownloadOption::overwrite, false, false);
        downloader->setCreateFolder(false);
        downloader->setFinished(finish);
        downloader->start();
    });
    // The path is only a promise at this point: the file may be opened once the completion reports
    // `downloaded`.
    return localFile;
}

void LocalEditController::startEditing(const QString& localFile, const QUrl& localDir, platform::Workspace::OpenDone opened)
{
    {
        std::lock_guard lock(m_mutex);
        // Other files are measured against the downloaded copy's own date. An Office file keeps
        // the time the controller was constructed.
        if (!m_isOfficeFile)
            m_initialModificationDate = modificationDateOrNow(localFile);
        // Both dates are taken before the program opens the copy; taken later, they could swallow
        // a quick first save.
        m_writtenBackModificationDate = modificationDateOrNow(localFile);
    }
    // The opener's answer comes later: a program that failed to start is told then.
    platform::Workspace::shared()->openUrl(QUrl::fromLocalFile(localFile),
                                           opened ? std::move(opened) : platform::Workspace::OpenDone([](bool) {}));
    {
        std::lock_guard lock(m_mutex);
        m_localDirToRemove = localDir.toLocalFile();
        m_localFileToRemove = localFile;
    }
    // Set before the watcher exists, because folderChanged() ignores notifications in any other
    // state.
    m_state = LocalEditState::editing;
    // The controller owns the watcher, so a strong pointer in its callback would keep both alive
    // for ever.
    std::weak_ptr<LocalEditController> weak = weak_from_this();
    // The copy lies below the cycle folder, so its own folder is the one whose entries change on a save.
    m_directoryWatcher = std::make_unique<DirectoryWatcher>(
        QFileInfo(localFile).path(),
        [weak, localFile, localDir](DirectoryWatcher&) {
            if (const auto self = weak.lock())
                self->folderChanged(localFile, localDir);
        },
        DirectoryWatcher::entries | DirectoryWatcher::closedWrites);
}

void LocalEditController::folderChanged(const QString& localFile, const QUrl& localDir)
{
    BKH_LOG_INFO(QStringLiteral("local edit: folder changed"));
    // The copy's own removal is no save.
    if (!QFileInfo::exists(localFile))
        return;
    const QDateTime modified = modificationDateOrNow(localFile);
    LocalEditState editing = LocalEditState::editing;
    QDateTime initial;
    {
        std::lock_guard lock(m_mutex);
        initial = m_initialModificationDate;
    }
    // The folder also reports changes to other entries, such as an editor's temporary files; these
    // leave the copy's date alone. With a baseline of 10:00, a copy still dated 10:00 is ignored
    // and one dated 10:02 counts as a save.
    if (modified <= initial || m_state.load() != LocalEditState::editing)
        return;
    if (!m_isOfficeFile)
        upload(localFile, localDir);
    // Exchanged only if the state is still `editing`, so that a state set by another thread
    // meanwhile is not overwritten.
    m_state.compare_exchange_strong(editing, LocalEditState::noEdit);
}

void LocalEditController::upload(const QString& localFile, const QUrl& localDir, bool finalWriteBack)
{
    const bool office = m_isOfficeFile;
    // Read before the upload is queued. If the copy dated 10:05 is being sent and the user saves
    // at 10:06, 10:05 is recorded, and cleanup() sees that the later save is still unsent.
    const QDateTime sent = modificationDateOrNow(localFile);
    std::weak_ptr<LocalEditController> weak = weak_from_this();
    startOverwriteUpload(m_filePath, localFile, {}, [localFile, localDir, finalWriteBack, office, weak, sent](bool error) {
        if (error) {
            // The user's changes are only in the copy: it stays.
            BKH_LOG_ERROR(QStringLiteral("local edit: write-back failed, the copy stays at ") + localFile);
            return;
        }
        const auto self = weak.lock();
        if (self) {
            std::lock_guard lock(self->m_mutex);
            // Taking the later date keeps an upload that ends late from moving the record back
            // behind a newer one.
            self->m_writtenBackModificationDate = std::max(self->m_writtenBackModificationDate, sent);
        }
        // An ordinary save in mid-edit: the program still has the copy open, so it must stay.
        if (!office && !finalWriteBack)
            return;
        QString failure;
        const bool removed =
            self ? self->removeCopy(localFile, localDir.toLocalFile(), &failure) : QFile::remove(localFile);
        if (removed)
            BKH_LOG_INFO(QStringLiteral("local edit: file removed"));
        else
            BKH_LOG_ERROR(QStringLiteral("local edit: can't remove file after uploading: ") + localFile
                          + QStringLiteral(", error: ") + failure);
    });
}

void LocalEditController::upload(const QString& serverPath, const QString& localFile, ProgressCallback progress,
                                 std::function<void()> callback)
{
    // Touches none of the controller's dates or paths. The error flag is dropped, so `callback`
    // cannot tell success from failure.
    startOverwriteUpload(serverPath, localFile, std::move(progress), [callback](bool) {
        if (callback)
            callback();
    });
}

// `error` must not be null. The file goes first, so that a failure there leaves the folder
// untouched. A folder that is not a cycle folder is left alone and still counts as success.
bool LocalEditController::removeCopy(const QString& localFile, const QString& localDir, QString* error) const
{
    QFile file(localFile);
    if (!file.remove()) {
        *error = file.errorString();
        return false;
    }
    if (isCycleFolder(localDir) && !QDir(localDir).removeRecursively()) {
        *error = QStringLiteral("the folder could not be removed");
        return false;
    }
    return true;
}

void LocalEditController::cleanup()
{
    BKH_LOG_INFO(QStringLiteral("cleanup called for LocalEditController"));
    // Both are empty until startEditing() has set them, and then nothing is removed. A second run,
    // such as the destructor's after an explicit call, finds nothing left and does no harm.
    const std::optional<QString> file = localFileToRemove();
    const std::optional<QString> dir = localDirToRemove();
    QDateTime writtenBack;
    {
        std::lock_guard lock(m_mutex);
        writtenBack = m_writtenBackModificationDate;
    }
    // Saves that never reached the server live only in the copy: it stays.
    if (file && QFileInfo::exists(*file) && writtenBack.isValid() && modificationDateOrNow(*file) > writtenBack) {
        BKH_LOG_ERROR(QStringLiteral("local edit: the copy holds changes not written back; it stays at ") + *file);
        return;
    }
    if (file)
        QFile::remove(*file);
    // Only a folder of our own cycles is ever removed, never what a caller might have passed.
    if (dir && isCycleFolder(*dir))
        QDir(*dir).removeRecursively();
}

void LocalEditController::lockTimerEvent()
{
    BKH_LOG_INFO(QStringLiteral("lock file refresh: ") + m_filePath);
    const QString path = m_filePath;
    // Captures only the path, so the job may outlive the controller.
    workQueue().async([path] {
        const std::shared_ptr<BKHAPIClient> client = BKHAPIClient::fromSession();
        if (!client)
            return;
        BKHRemoteFS::create(*client)->lockFile(path, false);
        BKH_LOG_INFO(QStringLiteral("lock file server called: ") + path);
    });
}
