#pragma once

#include <QString>
#include <QStringList>

namespace platform {

/// Our own programs by exact path, derived from where the running program lies:
/// - installed: the application in the prefix's bin folder, the drive host and the launcher in
///   its libexec folder (any prefix, a staging folder under DESTDIR too);
/// - in a build tree (below a CMakeCache.txt): every program that build makes, test helpers
///   included, as listed in the build's "bkh-programs.txt".
/// Nothing else is ours: not a copy elsewhere, not a program beside ours in a shared folder.
namespace OwnExecutables {

/// The running program's executable, without the " (deleted)" of a replaced file.
QString running();

/// The exact paths of our programs, as seen from `self` (the running program by default).
QStringList all(const QString& self = QString());

/// The path of our program named `name` ("Brackenhold", "BKHFileProvider", "BKHLauncher"),
/// or an empty text when there is none.
QString find(const QString& name, const QString& self = QString());

/// True when `executablePath` (a /proc/PID/exe target) is one of all(self). A path ending in
/// " (deleted)", a program replaced by an upgrade or a rebuild while it runs, counts only when
/// the rest names one of ours.
bool contains(const QString& executablePath, const QString& self = QString());

/// The executable of process `pid` (its /proc/PID/exe target); empty when it cannot be read.
QString ofProcess(qint64 pid);

} // namespace OwnExecutables
} // namespace platform
