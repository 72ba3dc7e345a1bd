// File and folder information, listings and the operations that change the tree.
#include "testserver/Endpoints.h"

#include "platform/core/WindowsNames.h"
#include "testserver/Exchange.h"
#include "testserver/FileRecords.h"
#include "testserver/Router.h"
#include "testserver/ServerState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <sys/stat.h>
#include <sys/time.h>

using filerecords::itemRecord;

bool resolveOrRefuse(Exchange& exchange, const ServerState& state, const QString& serverPath,
                     ServerRoot::Item* item, bool listing)
{
    *item = state.root.resolve(serverPath, listing);
    // On false the reply is already written, so the caller must return without answering again.
    if (item->valid)
        return true;
    exchange.replyAccessDenied(serverPath);
    return false;
}

bool refuseWindowsName(Exchange& exchange, const ServerState& state, const ServerRoot::Item& item)
{
    // Without the option no name is looked at, and any name the local file system takes is
    // allowed.
    if (!state.options.refuseWindowsNames)
        return false;
    // Every part of the path is checked, so a folder on the way with such a name refuses the
    // request too. The reply names the whole path, and the caller has only to return.
    for (const QString& name : item.components) {
        if (!isWindowsFileName(name)) {
            // The share's answer for such a name (ERROR_INVALID_NAME).
            exchange.replyException(QStringLiteral("The filename, directory name, or volume label syntax is incorrect. : '%1'")
                                        .arg(item.serverPath()));
            return true;
        }
    }
    return false;
}

namespace {

bool isFile(const ServerRoot::Item& item)
{
    // QFileInfo follows symlinks: a link to a file counts as a file, and a link whose target is
    // gone counts as neither file nor folder.
    const QFileInfo info(item.local);
    return info.exists() && !info.isDir();
}

bool isFolder(const ServerRoot::Item& item)
{
    return QFileInfo(item.local).isDir();
}

// Copies a folder tree; symlinks are left out so that a copy never reaches outside the root.
bool copyTree(const QString& from, const QString& to)
{
    // mkdir fails when the target exists or its parent is missing, so a copy never merges into an
    // existing folder.
    if (!QDir().mkdir(to))
        return false;
    // Hidden and system entries are asked for explicitly, because QDir would otherwise leave dot
    // files out of the copy.
    const QFileInfoList entries =
        QDir(from).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isSymLink())
            continue;
        // Folders recurse and files are copied; the first failure ends the whole copy and is
        // passed up through every level.
        if (entry.isDir() ? !copyTree(entry.filePath(), target) : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

// In two steps, so that a folder below that ignores case as well changes the name too.
bool renameCase(const ServerRoot::Item& item, const QString& name)
{
    const QString folder = QFileInfo(item.local).path();
    // The random part keeps the passing name from meeting an existing entry. "report.txt" goes to
    // ".case-<token>" and from there to "Report.txt", all within the same folder.
    const QString between = folder + QStringLiteral("/.case-") + randomToken(12);
    if (!QDir().rename(item.local, between))
        return false;
    if (QDir().rename(between, folder + QLatin1Char('/') + name))
        return true;
    // The second step failed, for instance because another entry already has the wanted name, so
    // the item gets its old name back.
    QDir().rename(between, item.local);
    return false;
}

bool setTimes(const QString& local, const QDateTime& access, const QDateTime& write)
{
    struct timespec times[2];
    // UTIME_OMIT tells utimensat to leave that time as it is; an invalid QDateTime therefore means
    // "do not change".
    times[0].tv_nsec = times[1].tv_nsec = UTIME_OMIT;
    if (access.isValid()) {
        times[0].tv_sec = access.toSecsSinceEpoch();
        // The part below a second, from milliseconds to nanoseconds: 1700000000250 ms gives
        // 1700000000 s and 250000000 ns.
        times[0].tv_nsec = (access.toMSecsSinceEpoch() % 1000) * 1000000;
    }
    if (write.isValid()) {
        times[1].tv_sec = write.toSecsSinceEpoch();
        times[1].tv_nsec = (write.toMSecsSinceEpoch() % 1000) * 1000000;
    }
    return ::utimensat(AT_FDCWD, QFile::encodeName(local).constData(), times, 0) == 0;
}

void getFileInfo(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item))
        return;
    // The record doubles as the existence check, so there is no gap between a test and the reading
    // of the fields. Nothing here asks for a file: the path of a folder is answered with the
    // folder's record.
    if (const QJsonObject record = itemRecord(state, item); record.value(QStringLiteral("Exists")).toBool())
        ex.replyJson(record);
    else if (state.options.missingFileAsRecord)
        ex.replyJson(filerecords::missingRecord(item));
    else
        ex.replyException(QStringLiteral("Could not find file '%1'.").arg(item.serverPath()));
}

void getDirectoryInfo(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item))
        return;
    // Works as getFileInfo does and differs in the exception for a missing path, which speaks of a
    // part of the path instead of a file.
    if (const QJsonObject record = itemRecord(state, item); record.value(QStringLiteral("Exists")).toBool())
        ex.replyJson(record);
    else if (state.options.missingFileAsRecord)
        ex.replyJson(filerecords::missingRecord(item));
    else
        ex.replyNotFound(item.serverPath());
}

void getChildren(Exchange& ex, ServerState& state)
{
    ServerRoot::Item folder;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &folder, true))
        return;
    // Checked first because QDir lists a missing folder as empty, which would look like a folder
    // without children.
    if (!isFolder(folder)) {
        ex.replyNotFound(folder.serverPath());
        return;
    }
    QJsonArray children;
    // Folders come first, then names without regard to case. An empty folder is answered with an
    // empty array.
    const QStringList names = QDir(folder.local).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
    for (const QString& name : names) {
        const ServerRoot::Item child = state.root.child(folder, name);
        // Entries that lead out of the root (symlinks) are not the server's to show.
        if (!child.valid)
            continue;
        // An entry deleted since the listing was taken comes back with "Exists" false and is left
        // out. A fixture that sets "Exists" to false hides an entry the same way.
        if (const QJsonObject record = itemRecord(state, child); record.value(QStringLiteral("Exists")).toBool())
            children.append(record);
    }
    ex.replyJson(children);
}

void createDirectory(Exchange& ex, ServerState& state)
{
    ServerRoot::Item parent;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &parent))
        return;
    const QString name = ex.param(QStringLiteral("name"));
    // The name is checked by child() apart from the parent path, so a name that does not give a
    // valid child is refused before anything touches the disk.
    const ServerRoot::Item item = state.root.child(parent, name);
    if (!item.valid) {
        // The path is put together by hand, as the invalid item is not used for the message.
        ex.replyAccessDenied(parent.serverPath() + QLatin1Char('\\') + name);
        return;
    }
    if (refuseWindowsName(ex, state, item))
        return;
    // No folder is made on the way, as on a real server.
    if (!isFolder(parent)) {
        ex.replyNotFound(parent.serverPath());
        return;
    }
    // Creating a folder that is already there succeeds, as the uploaders rely on.
    ex.replyBool(isFolder(item) || (!QFileInfo::exists(item.local) && QDir().mkdir(item.local)));
}

void createFile2(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item) || refuseWindowsName(ex, state, item))
        return;
    QFile file(item.local);
    // The root itself cannot be created, and the parent folder must exist. NewOnly makes the open
    // fail when the name is taken, so an existing file is never truncated, even if another request
    // creates it at the same moment.
    const bool created = !item.components.isEmpty() && isFolder(state.root.parentOf(item))
                         && file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    file.close();
    // The new file's record, as the server answers; a refusal stays "false".
    if (created)
        ex.replyJson(itemRecord(state, item));
    else
        ex.replyBool(false);
}

void createOfficeFile(Exchange& ex, ServerState& state)
{
    ServerRoot::Item folder;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("folderPath")), &folder))
        return;
    // Lower case, so that "DOCX" finds its entry and the new file ends in ".docx". A missing
    // parameter gives an empty text, which is not in the table and is answered as unsupported.
    const QString extension = ex.param(QStringLiteral("extension")).toLower();
    static const QHash<QString, QString> baseNames{{QStringLiteral("docx"), QStringLiteral("New Document")},
                                                   {QStringLiteral("xlsx"), QStringLiteral("New Workbook")},
                                                   {QStringLiteral("pptx"), QStringLiteral("New Presentation")}};
    if (!baseNames.contains(extension)) {
        ex.replyException(QStringLiteral("Unsupported Office file extension '%1'.").arg(extension));
        return;
    }
    if (!isFolder(folder)) {
        ex.replyNotFound(folder.serverPath());
        return;
    }
    // Tries "New Document.docx", then "New Document (2).docx" and so on up to "(999)". The open
    // itself decides whether a name is free, so two requests at once cannot get the same file. Any
    // other failure to open also moves on to the next number, until the exception after the loop.
    for (int copy = 1; copy < 1000; ++copy) {
        const QString name = baseNames.value(extension) + (copy > 1 ? QStringLiteral(" (%1)").arg(copy) : QString())
                             + QLatin1Char('.') + extension;
        const ServerRoot::Item item = state.root.child(folder, name);
        QFile file(item.local);
        if (item.valid && file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.close();
            ex.replyJson(itemRecord(state, item));
            return;
        }
    }
    ex.replyException(QStringLiteral("Could not create an Office file in '%1'.").arg(folder.serverPath()));
}

// Move and copy answer "false" for what the server refuses: a missing source, an existing target,
// a target folder that does not exist, a folder moved into itself.
void transfer(Exchange& ex, ServerState& state, const QString& sourceParam, const QString& destParam, bool folders,
              bool keepSource)
{
    // Serves the move and copy routes for files and folders alike; the parameter names are passed
    // in because the routes do not share them. Both paths must resolve before anything else is
    // looked at.
    ServerRoot::Item source, dest;
    if (!resolveOrRefuse(ex, state, ex.param(sourceParam), &source)
        || !resolveOrRefuse(ex, state, ex.param(destParam), &dest))
        return;
    // The name as asked for: a move onto the source itself in another case changes only the name's case.
    ServerRoot::Item wanted = dest;
    QStringList asked;
    // Only the last name is taken over from the request as it was typed. The equal sizes make sure
    // it stands for the same part of the path, and the root has no last name to replace.
    if (ServerRoot::split(ex.param(destParam), false, &asked) && asked.size() == dest.components.size() && !asked.isEmpty())
        wanted.components.last() = asked.last();
    // Checks the destination as asked for, not the source, so an item that already has such a name
    // can still be moved to a good one.
    if (refuseWindowsName(ex, state, wanted))
        return;
    const bool sourceOk = folders ? isFolder(source) : isFile(source);
    // Must come before the test for an existing target, which would refuse the move because the
    // target is the source itself. Example: "report.txt" moved to "Report.txt" when both resolve
    // to one local file. A copy, or a move to the very same name, goes on to that test and is
    // answered "false".
    if (!keepSource && sourceOk && !source.components.isEmpty() && dest.local == source.local
        && wanted.name() != source.name()) {
        const bool ok = renameCase(source, wanted.name());
        if (ok)
            state.locks.forget(source.key());
        ex.replyBool(ok);
        return;
    }
    QFileInfo destInfo(dest.local);
    // The root can be neither source nor target. exists() is false for a symlink whose target is
    // gone, so isSymLink() is asked as well to keep such a link from being taken for a free name.
    if (!sourceOk || source.components.isEmpty() || dest.components.isEmpty() || destInfo.exists()
        || destInfo.isSymLink() || !isFolder(state.root.parentOf(dest))) {
        ex.replyBool(false);
        return;
    }
    // The slash at the end keeps neighbours apart: "a/bc/" does not start with "a/b/", while
    // "a/b/c/" does. Copies need this as well, since copyTree would find its own new folder among
    // the entries and go down without end.
    if (folders && (dest.key() + QLatin1Char('/')).startsWith(source.key() + QLatin1Char('/'))) {
        ex.replyBool(false);
        return;
    }
    bool ok;
    if (keepSource)
        ok = folders ? copyTree(source.local, dest.local) : QFile::copy(source.local, dest.local);
    else
        ok = QDir().rename(source.local, dest.local);
    // After a move nothing is left at the old path, so its locks go; a copy leaves the source and
    // its locks alone.
    if (ok && !keepSource)
        state.locks.forget(source.key());
    ex.replyBool(ok);
}

void deleteItem(Exchange& ex, ServerState& state, bool folder)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item))
        return;
    bool ok = false;
    // An empty component list is the served root, which is never deleted.
    if (!item.components.isEmpty()) {
        // The kind must match the route, otherwise the answer is "false". A symlink to a folder is
        // refused here and handled by the file branch, which removes the link and leaves its
        // target.
        if (folder && isFolder(item) && !QFileInfo(item.local).isSymLink())
            ok = QDir(item.local).removeRecursively();
        else if (!folder && (isFile(item) || QFileInfo(item.local).isSymLink()))
            ok = QFile::remove(item.local);
    }
    // Locks go only when the deletion succeeded completely; after a failure they stay.
    if (ok)
        state.locks.forget(item.key());
    ex.replyBool(ok);
}

void setFileDateTimeStamp(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item))
        return;
    // Creation, last access and last write, in the order of the names below. An entry left invalid
    // means the request did not give that time.
    QDateTime times[3];
    const QString names[3] = {QStringLiteral("creationTimeUtc"), QStringLiteral("lastAccessTimeUtc"),
                              QStringLiteral("lastWriteTimeUtc")};
    for (int i = 0; i < 3; ++i) {
        // An absent parameter leaves its time unchanged, but one that is present and empty is
        // parsed and refused.
        if (!ex.hasParam(names[i]))
            continue;
        times[i] = filerecords::parseUtc(ex.param(names[i]));
        // All three are parsed before any is applied, so one bad value changes nothing.
        // "2024-05-01T12:00:00" is accepted and read as UTC; with a blank in place of the "T" it
        // is not.
        if (!times[i].isValid()) {
            ex.replyBool(false);
            return;
        }
    }
    // The existence test matters when just a creation time is given: setTimes then has nothing to
    // change and cannot be relied on to notice a missing path.
    if (!QFileInfo::exists(item.local) || !setTimes(item.local, times[1], times[2])) {
        ex.replyBool(false);
        return;
    }
    // utimensat cannot set a creation time, so it is kept in the server state, where itemRecord
    // prefers it to the one from the file system. Stored last, after the file's own times were
    // set.
    if (times[0].isValid())
        state.setCreationTime(item.key(), times[0]);
    ex.replyBool(true);
}

void getFileId(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item))
        return;
    struct stat st;
    // stat follows symlinks, so a link reports the id of its target. Folders get an id as well.
    if (::stat(QFile::encodeName(item.local).constData(), &st) != 0) {
        ex.replyException(QStringLiteral("Could not find file '%1'.").arg(item.serverPath()));
        return;
    }
    // The inode number as decimal text. In quotes all 64 bits survive, while a JSON number read as
    // a double is exact only up to 2^53.
    ex.replyQuoted(QString::number(quint64(st.st_ino)));
}

void generateOneTimePassword(Exchange& ex, ServerState& state)
{
    const QString password = randomToken(32);
    // Recorded before the reply is set, so the password is already known to the server when the
    // client receives it.
    state.addOneTimePassword(password);
    ex.replyQuoted(password);
}

}  // namespace

void registerFileEndpoints(Router& router, ServerState& state)
{
    // The handlers run long after this function has returned; each holds a copy of this pointer,
    // so the state must live as long as the router can call them.
    ServerState* s = &state;
    router.add(QStringLiteral("/api/v1/file/GetFileInfo"), SessionRule::Required,
               [s](Exchange& ex) { getFileInfo(ex, *s); });
    router.add(QStringLiteral("/api/v1/folder/GetDirectoryInfo"), SessionRule::Required,
               [s](Exchange& ex) { getDirectoryInfo(ex, *s); });
    router.add(QStringLiteral("/api/v1/folder/GetChildren2"), SessionRule::Required,
               [s](Exchange& ex) { getChildren(ex, *s); });
    // Answers exactly as GetChildren2 does, from the same handler.
    router.add(QStringLiteral("/api/v1/folder/GetChildren4"), SessionRule::Required,
               [s](Exchange& ex) { getChildren(ex, *s); });
    router.add(QStringLiteral("/api/v1/folder/CreateDirectory"), SessionRule::Required,
               [s](Exchange& ex) { createDirectory(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/CreateFile2"), SessionRule::Required,
               [s](Exchange& ex) { createFile2(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/CreateOfficeFile"), SessionRule::Required,
               [s](Exchange& ex) { createOfficeFile(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/MoveFile"), SessionRule::Required, [s](Exchange& ex) {
        // The two flags are `folders` and `keepSource`: false, false moves a file; true, false
        // moves a folder; false, true copies a file; true, true copies a folder.
        transfer(ex, *s, QStringLiteral("sourcePath"), QStringLiteral("destPath"), false, false);
    });
    router.add(QStringLiteral("/api/v1/folder/MoveDirectory"), SessionRule::Required, [s](Exchange& ex) {
        transfer(ex, *s, QStringLiteral("sourcePath"), QStringLiteral("destPath"), true, false);
    });
    router.add(QStringLiteral("/api/v1/file/CopyFile"), SessionRule::Required, [s](Exchange& ex) {
        // This route names its parameters differently from the other three transfers; with the
        // wrong names both paths would be read as empty.
        transfer(ex, *s, QStringLiteral("filePath"), QStringLiteral("destinationPath"), false, true);
    });
    // One handler for two routes, so CopyFolder and CopyDirectory cannot drift apart.
    const auto copyFolder = [s](Exchange& ex) {
        transfer(ex, *s, QStringLiteral("sourcePath"), QStringLiteral("destPath"), true, true);
    };
    router.add(QStringLiteral("/api/v1/folder/CopyFolder"), SessionRule::Required, copyFolder);
    router.add(QStringLiteral("/api/v1/folder/CopyDirectory"), SessionRule::Required, copyFolder);
    router.add(QStringLiteral("/api/v1/file/DeleteFile"), SessionRule::Required,
               [s](Exchange& ex) { deleteItem(ex, *s, false); });
    router.add(QStringLiteral("/api/v1/folder/DeleteDirectory"), SessionRule::Required,
               [s](Exchange& ex) { deleteItem(ex, *s, true); });
    router.add(QStringLiteral("/api/v1/file/SetFileDateTimeStamp"), SessionRule::Required,
               [s](Exchange& ex) { setFileDateTimeStamp(ex, *s); });
    // The block layer asks for file ids without a session; the Office hand-off sends one.
    router.add(QStringLiteral("/api/v1/AdminUtils/GetFileId"), SessionRule::Optional,
               [s](Exchange& ex) { getFileId(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/GenerateOneTimePassword"), SessionRule::Required,
               [s](Exchange& ex) { generateOneTimePassword(ex, *s); });
}
