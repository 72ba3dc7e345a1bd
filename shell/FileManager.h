#pragma once

#include <QString>

#include <functional>

/// The desktop's file manager.
class FileManager
{
public:
    FileManager() = delete;
    /// Shows the folder (or selects the file) in the file manager: org.freedesktop.FileManager1
    /// on the session bus, xdg-open of the folder where no file manager answers there. Returns
    /// at once; the bus call does not block the caller. `done` runs once on the main thread,
    /// false when nothing took the folder.
    static void reveal(const QString& path, std::function<void(bool shown)> done = {});
};
