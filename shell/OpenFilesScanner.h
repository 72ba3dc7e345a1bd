#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

/// An editing application: how its processes are recognised, which of their files count, and
/// the lock file it leaves beside a document it holds open.
struct EditorRow {
    enum LockFiles { noLockFiles = 0, dotLockFiles = 1, ownerFiles = 2 };

    QString bundleIdentifier;
    QStringList executables; ///< process names (/proc/PID/comm) or executable file names
    QStringList extensions;  ///< compared exactly, without the dot
    int lockFiles = noLockFiles;
};

/// The editors whose open documents are locked at the server, examined in this order.
QList<EditorRow> defaultEditors();

/// Which local-edit copies and drive files an editor holds open, read from /proc (the
/// descriptors of this user's processes of that editor) and from the editor's lock files beside
/// the copies (".~lock.NAME#", "~$NAME").
class OpenFilesScanner
{
public:
    OpenFilesScanner(const QString& procRoot, const QString& editRoot, const QString& mountPath);
    /// /proc, the local-edit folder and the drive's mount.
    OpenFilesScanner();

    /// One of this user's processes: its pid, its name (/proc/PID/comm) and its executable's file name.
    struct Process {
        int pid = 0;
        QString comm;
        QString exe;
    };
    /// This user's processes, by pid; nothing when /proc cannot be read. One table serves every
    /// editor of a check.
    std::optional<QList<Process>> processes() const;

    /// Server paths (backslashes, no leading one) of the editor's open files, in the order found,
    /// repeats possible; empty when the editor does not run. Nothing when the scan failed, which
    /// must never pass for "nothing open".
    std::optional<QStringList> openEditCopies(const EditorRow& editor) const;
    /// As openEditCopies(editor), the editor's processes taken from `processes`.
    std::optional<QStringList> openEditCopies(const EditorRow& editor, const QList<Process>& processes) const;

    /// The server path of a local-edit copy or drive file; nothing for any other path.
    std::optional<QString> serverPath(const QString& localPath) const;

private:
    QStringList lockFileCopies(const EditorRow& editor) const;
    bool counts(const EditorRow& editor, const QString& path) const;

    QString m_procRoot;
    QString m_copyPrefix; ///< edit root + "/bkh_"
    QString m_mountPath;
};
