/*
 * Walks a local folder tree and builds an uploader for each file that may go to the server; the
 * uploaders are returned, not started. processFolder() sets up the state of one walk and
 * walkFolder() recurses with the root and the server path unchanged, deriving each target from the
 * folder's place below the root. Folders without files of their own are created on the server
 * during the walk, so it makes requests; processFolderInBackground() therefore runs it on a worker
 * and hands the list over on the main thread.
 */
#include "transfers/FolderUploader.h"

#include "common/BKHFileUtils.h"
#include "common/BKHItem.h"
#include "common/RequestFailure.h"
#include "common/ServerAPI.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/Queues.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploaderChoice.h"

#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QSet>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <optional>

namespace {

// The names of a folder in the order the file system lists them, "." and ".." left out.
std::optional<QStringList> listFolder(const QString& folder, QString* error)
{
    // Returns nothing on failure, with `error` set, so that callers can tell an unreadable folder
    // from an empty one.
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    QStringList names;
    // readdir() returns null both at the end and on an error, and only errno tells them apart, so
    // it has to be cleared first.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            names.append(name);
    }
    // Saved before closedir(), which may change errno.
    const int readError = errno;
    ::closedir(dir);
    // The names read so far are dropped; a partial listing is not passed off as the whole folder.
    if (readError != 0) {
        *error = QString::fromLocal8Bit(std::strerror(readError));
        return std::nullopt;
    }
    return names;
}

QString joined(const QString& folder, const QString& name)
{
    // Avoids a double slash after a root such as "/". With an empty name it only makes sure of the
    // closing slash, which insideTree() relies on.
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

} // namespace

bool folderContainsFiles(const QString& folder)
{
    QString error;
    const std::optional<QStringList> names = listFolder(folder, &error);
    // An unreadable folder counts as one without files.
    if (!names)
        return false;
    for (const QString& name : *names) {
        // Hidden entries do not count, and neither do subfolders: only what lies directly in the
        // folder is looked at, so one holding just subfolders gives false.
        if (name.startsWith(QLatin1Char('.')))
            continue;
        const QFileInfo entry(joined(folder, name));
        if (!entry.exists() || !entry.isDir())
            return true;
    }
    return false;
}

namespace {

// One folder upload's walk: where it may go, and the folders it has been in.
struct LocalWalk {
    // The root with its links resolved, so that a link's resolved target can be compared with it
    // as text.
    QString canonicalRoot;
    // Both numbers are needed, as inode numbers repeat between file systems. A path would not do,
    // because a link gives the same folder another one.
    QSet<QPair<quint64, quint64>> visited; // device and inode
};

bool insideTree(const QString& canonical, const QString& canonicalRoot)
{
    // The closing slash keeps neighbours out: for the root "/data/a", "/data/a/x" is inside and
    // "/data/ab/x" is not.
    return canonical == canonicalRoot || canonical.startsWith(joined(canonicalRoot, QString()));
}

QList<std::shared_ptr<UploaderProtocol>> walkFolder(LocalWalk& walk, const QString& rootFolder,
                                                    const std::shared_ptr<ServerAPI>& server, const QString& folder,
                                                    const QString& serverPath, UploadOption option, bool child,
                                                    const QString& provider)
{
    QList<std::shared_ptr<UploaderProtocol>> uploaders;
    struct stat identity {};
    // stat() follows links, so a link and the folder it points to have the same identity, and
    // whichever is met first is the one walked.
    if (::stat(QFile::encodeName(folder).constData(), &identity) == 0) {
        // A link back into a folder already walked would otherwise be walked without end.
        const QPair<quint64, quint64> key(quint64(identity.st_dev), quint64(identity.st_ino));
        if (walk.visited.contains(key)) {
            BKH_LOG_WARNING(QStringLiteral("processFolder: folder visited already, not walked again: ") + folder);
            return uploaders;
        }
        walk.visited.insert(key);
    }
    QString error;
    const std::optional<QStringList> names = listFolder(folder, &error);
    // Only this folder is left out; the caller's loop goes on with its siblings.
    if (!names) {
        BKH_LOG_ERROR(QStringLiteral("Error while enumerating files: ") + error);
        return uploaders;
    }

    const BKHFileUtils fileUtils;
    // Only the root's own place at the front is cut: the same text deeper down is a real folder name.
    const QString relativeFolder = folder.startsWith(rootFolder) ? folder.mid(rootFolder.size()) : folder;
    // With the root "/data/pics" and the server path "/share/in", the folder
    // "/data/pics/2020/data/pics" becomes "/share/in/2020/data/pics".
    const QString serverFolder = serverPath + relativeFolder;

    for (const QString& name : *names) {
        if (fileUtils.inLocals(name))
            continue;
        const QString localPath = joined(folder, name);
        const QFileInfo entry(localPath);
        // exists() follows links, so a link whose target is gone is passed over.
        if (!entry.exists())
            continue;
        const QString target = serverFolder + QLatin1Char('/') + name;
        if (!entry.isDir()) {
            // The file-type lists judge files; a folder name has no type.
            if (!BKHItem::isAllowedItem(name))
                continue;
            auto uploader = createUploader(server, target, localPath, option);
            // Empty only for the root itself, whose files go straight into `serverPath`; a deeper
            // file may be the first to need its server folder.
            if (!relativeFolder.isEmpty())
                uploader->setCreateFolder(true);
            uploaders.append(uploader);
        } else if (child) {
            // Links that stay inside the tree are followed, and the visited set keeps their folder
            // from being walked twice. Without `child`, subfolders are neither walked nor created.
            if (entry.isSymLink() && !insideTree(entry.canonicalFilePath(), walk.canonicalRoot)) {
                BKH_LOG_WARNING(QStringLiteral("processFolder: link out of the chosen folder not followed: ") + localPath);
                continue;
            }
            uploaders += walkFolder(walk, rootFolder, server, localPath, serverPath, option, true, provider);
            // No upload goes directly into such a folder, so nothing else would ask for it by
            // itself; a folder with files is left to its uploads.
            if (!folderContainsFiles(localPath)) {
                try {
                    transfers::makeServerFolder(*server->bkhRemoteFS(), target);
                } catch (const RequestFailure& failure) {
                    // The uploads below it fail on their own if the folder is really missing.
                    BKH_LOG_WARNING(QStringLiteral("processFolder: cannot create ") + target + QStringLiteral(": ")
                                    + failure.localizedDescription());
                }
            }
        }
    }
    return uploaders;
}

} // namespace

QList<std::shared_ptr<UploaderProtocol>> processFolder(const QString& rootFolder,
                                                       const std::shared_ptr<ServerAPI>& server,
                                                       const QString& folder, const QString& serverPath,
                                                       UploadOption option, bool child, const QString& provider)
{
    LocalWalk walk;
    // Taken from the root, not from `folder`: when the walk starts lower down, links may still
    // lead anywhere below the root.
    walk.canonicalRoot = QFileInfo(rootFolder).canonicalFilePath();
    return walkFolder(walk, rootFolder, server, folder, serverPath, option, child, provider);
}

void processFolderInBackground(const QString& rootFolder, const std::shared_ptr<ServerAPI>& server,
                               const QString& folder, const QString& serverPath, UploadOption option, bool child,
                               const QString& provider,
                               std::function<void(QList<std::shared_ptr<UploaderProtocol>>)> done)
{
    // Captures copies of the arguments, the shared server pointer included, because this function
    // returns before the walk has run.
    platform::runInBackground([=] {
        QList<std::shared_ptr<UploaderProtocol>> uploaders =
            processFolder(rootFolder, server, folder, serverPath, option, child, provider);
        platform::postToMain([done, uploaders = std::move(uploaders)] {
            // An empty callback is accepted. Otherwise it is called even when the list is empty,
            // so the caller learns that the walk is over.
            if (done)
                done(uploaders);
        });
    });
}
