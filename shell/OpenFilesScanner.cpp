/*
 * Finds the documents an editor holds open from the descriptor links of its processes and, for
 * editors that leave them, from the lock files beside the local-edit copies. The process table is
 * built first and narrowed to the editor's executables; each path found must then pass one test of
 * suffix, name and location before it is turned into a server path. A folder that cannot be read
 * ends the scan without a list, which callers must keep apart from an empty list.
 */
#include "shell/OpenFilesScanner.h"

#include "common/Session.h"
#include "transfers/LocalEditController.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList presentationTypes = {"ppt", "pptx", "odp", "otp"};
const QStringList documentTypes = {"doc", "docx", "odt", "ott", "odm"};
const QStringList spreadsheetTypes = {"xls", "xlsx", "ods", "ots", "odf", "odc"};
const QStringList viewerTypes = {"pdf", "jpg", "jpeg", "png"};

// A failed open gives an empty array, so a process that ended meanwhile gets an empty name, which
// matches no editor row.
QByteArray readSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(4096);
}

/// The kernel reports descriptors by their real path.
QString realPath(const QString& path)
{
    // canonicalFilePath() is empty for a path that does not exist; the cleaned path then stands
    // in, so the prefixes are still usable while a folder is absent.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

} // namespace

QList<EditorRow> defaultEditors()
{
    const QStringList office = presentationTypes + documentTypes + spreadsheetTypes;
    // Rows without a fourth value keep noLockFiles, so those viewers are judged by their
    // descriptors alone.
    return {
        {"org.libreoffice.LibreOffice", {"soffice.bin", "soffice", "libreoffice"}, office, EditorRow::dotLockFiles},
        {"org.onlyoffice.desktopeditors", {"DesktopEditors", "desktopeditors", "onlyoffice-desktopeditors"}, office,
         EditorRow::ownerFiles},
        {"com.wps.Office.wpp", {"wpp"}, presentationTypes, EditorRow::ownerFiles},
        {"com.wps.Office.wps", {"wps"}, documentTypes, EditorRow::ownerFiles},
        {"com.wps.Office.et", {"et"}, spreadsheetTypes, EditorRow::ownerFiles},
        {"org.gnome.Evince", {"evince"}, viewerTypes},
        {"org.kde.okular", {"okular"}, viewerTypes},
        {"org.gnome.eog", {"eog"}, viewerTypes},
        {"org.gnome.Loupe", {"loupe"}, viewerTypes},
        {"org.xfce.ristretto", {"ristretto"}, viewerTypes},
        {"org.x.reader", {"xreader", "atril"}, viewerTypes},
        {"org.kde.gwenview", {"gwenview"}, viewerTypes},
    };
}

OpenFilesScanner::OpenFilesScanner(const QString& procRoot, const QString& editRoot, const QString& mountPath)
    : m_procRoot(procRoot)
    , m_copyPrefix(realPath(editRoot) + QStringLiteral("/bkh_"))
    , m_mountPath(realPath(mountPath))
{
}

OpenFilesScanner::OpenFilesScanner()
    : OpenFilesScanner(QStringLiteral("/proc"), localEditRoot(), cloudStorageMountPath())
{
}

std::optional<QList<OpenFilesScanner::Process>> OpenFilesScanner::processes() const
{
    DIR* dir = ::opendir(QFile::encodeName(m_procRoot).constData());
    if (!dir)
        return std::nullopt;
    QList<Process> found;
    const uid_t me = ::getuid();
    while (dirent* entry = ::readdir(dir)) {
        bool numeric = false;
        const int pid = QByteArray(entry->d_name).toInt(&numeric);
        // The process root also lists names such as "self" and "meminfo"; only positive numbers
        // are processes.
        if (!numeric || pid <= 0)
            continue;
        const QString processDir = m_procRoot + u'/' + QString::number(pid);
        struct stat info {};
        // Other users' processes must stay out: a descriptor folder we may not read would make the
        // whole scan fail.
        if (::stat(QFile::encodeName(processDir).constData(), &info) != 0 || info.st_uid != me)
            continue;
        found.append({pid, QString::fromUtf8(readSmallFile(processDir + QStringLiteral("/comm"))).trimmed(),
                      QFileInfo(QFile::symLinkTarget(processDir + QStringLiteral("/exe"))).fileName()});
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
    return found;
}

bool OpenFilesScanner::counts(const EditorRow& editor, const QString& path) const
{
    const QFileInfo info(path);
    if (!editor.extensions.contains(info.suffix()))
        return false;
    // An owner file such as "~$port.docx" has the document's own suffix and passes the test above,
    // so it has to be dropped by name.
    if (info.completeBaseName().startsWith(QStringLiteral("~$")) || info.fileName().startsWith(QStringLiteral("~$")))
        return false;
    return serverPath(path).has_value();
}

std::optional<QString> OpenFilesScanner::serverPath(const QString& localPath) const
{
    // With the prefix "/home/u/edit/bkh_", the copy "/home/u/edit/bkh_17/Share/a.docx" leaves
    // "17/Share/a.docx", then "/Share/a.docx", and ends as "Share\a.docx".
    QString rest;
    if (localPath.startsWith(m_copyPrefix)) {
        rest = localPath.mid(m_copyPrefix.size());
        // The cycle folder's own name (the seconds) goes with the prefix.
        const qsizetype slash = rest.indexOf(u'/');
        // No slash means the path is the cycle folder itself or a file beside it, neither of which
        // has a server path.
        if (slash < 0)
            return std::nullopt;
        rest = rest.mid(slash);
    } else if (localPath.startsWith(m_mountPath + u'/')) {
        rest = localPath.mid(m_mountPath.size());
    } else {
        return std::nullopt;
    }
    while (rest.startsWith(u'/'))
        rest.remove(0, 1);
    if (rest.isEmpty())
        return std::nullopt;
    return rest.replace(u'/', u'\\');
}

QStringList OpenFilesScanner::lockFileCopies(const EditorRow& editor) const
{
    QStringList copies;
    const QFileInfo prefix(m_copyPrefix);
    const QFileInfoList cycles = QDir(prefix.absolutePath())
                                     .entryInfoList({prefix.fileName() + u'*'}, QDir::Dirs | QDir::NoDotAndDotDot,
                                                    QDir::Name);
    for (const QFileInfo& cycle : cycles) {
        // Hidden is needed because dot lock files start with a dot.
        QDirIterator it(cycle.absoluteFilePath(), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString lockPath = it.next();
            const QString lockName = it.fileName();
            const QDir folder = it.fileInfo().absoluteDir();
            if ((editor.lockFiles & EditorRow::dotLockFiles) && lockName.startsWith(QStringLiteral(".~lock."))
                && lockName.endsWith(u'#')) {
                // ".~lock.a.docx#" loses its seven leading characters and the final "#", leaving
                // "a.docx".
                const QString copy = folder.filePath(lockName.mid(7).chopped(1));
                if (QFileInfo::exists(copy))
                    copies.append(copy);
            } else if ((editor.lockFiles & EditorRow::ownerFiles) && lockName.startsWith(QStringLiteral("~$"))) {
                // Owner files name the document whole, or without its first two characters.
                const QString owned = lockName.mid(2);
                for (const QString& sibling : folder.entryList(QDir::Files)) {
                    // "~$port.docx" matches "report.docx" through the shortened form. It would
                    // match "import.docx" in the same folder too, and then both are listed.
                    if (!sibling.startsWith(QStringLiteral("~$")) && (sibling == owned || sibling.mid(2) == owned))
                        copies.append(folder.filePath(sibling));
                }
            }
            Q_UNUSED(lockPath);
        }
    }
    return copies;
}

std::optional<QStringList> OpenFilesScanner::openEditCopies(const EditorRow& editor) const
{
    const std::optional<QList<Process>> table = processes();
    if (!table)
        return std::nullopt;
    return openEditCopies(editor, *table);
}

std::optional<QStringList> OpenFilesScanner::openEditCopies(const EditorRow& editor,
                                                            const QList<Process>& processes) const
{
    QList<int> pids;
    // The kernel cuts comm to 15 characters, so a longer name such as "onlyoffice-desktopeditors"
    // can match only through the executable's file name.
    for (const Process& process : processes) {
        if (editor.executables.contains(process.comm)
            || (!process.exe.isEmpty() && editor.executables.contains(process.exe)))
            pids.append(process.pid);
    }
    QStringList paths;
    for (const int pid : pids) {
        const QString fdDir = m_procRoot + u'/' + QString::number(pid) + QStringLiteral("/fd");
        DIR* dir = ::opendir(QFile::encodeName(fdDir).constData());
        if (!dir) {
            // A process that ended meanwhile holds nothing; anything else leaves us not knowing.
            if (errno == ENOENT || errno == ESRCH)
                continue;
            // Paths gathered so far are dropped as well, since a partial list would look complete.
            return std::nullopt;
        }
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            // Pipes and sockets have link targets too, and a deleted file's target ends in "
            // (deleted)"; counts() turns these away by suffix.
            const QString target = QFile::symLinkTarget(fdDir + u'/' + QString::fromUtf8(entry->d_name));
            if (!target.isEmpty() && counts(editor, target))
                paths.append(*serverPath(target));
        }
        ::closedir(dir);
    }
    // Lock files are consulted only while the editor runs, so one left behind by a crash does not
    // keep a document open by itself.
    if (!pids.isEmpty() && editor.lockFiles != EditorRow::noLockFiles) {
        for (const QString& copy : lockFileCopies(editor)) {
            if (counts(editor, copy))
                paths.append(*serverPath(copy));
        }
    }
    return paths;
}
