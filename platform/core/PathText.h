#pragma once

#include <QString>

// Path text with the rules of Foundation's path functions, which differ from QFileInfo:
// trailing slashes are ignored, a leading dot does not start an extension, and the
// parent of a top-level name is "/" (absolute) or "" (relative).
namespace platform::pathtext {

/// "/a/b/" -> "b", "/" -> "/", "" -> "".
QString lastPathComponent(const QString& path);
/// "/a/b" -> "/a", "/a" -> "/", "a" -> "", "/" -> "/".
QString deletingLastPathComponent(const QString& path);
/// "a.tar.gz" -> "gz", ".bashrc" -> "", "README" -> "", "/a.b/c" -> "".
QString pathExtension(const QString& path);
/// "/a/b.txt" -> "/a/b", "a.tar.gz" -> "a.tar", ".bashrc" -> ".bashrc", "/a/" -> "/a".
QString deletingPathExtension(const QString& path);
/// Joins with exactly one slash: "/a/" + "b" -> "/a/b", "" + "b" -> "b", "/" + "b" -> "/b".
QString appendingPathComponent(const QString& path, const QString& component);
/// "/a/b" + "txt" -> "/a/b.txt", "/a/" + "txt" -> "/a.txt"; "" and "/" stay as they are.
QString appendingPathExtension(const QString& path, const QString& extension);

} // namespace platform::pathtext
