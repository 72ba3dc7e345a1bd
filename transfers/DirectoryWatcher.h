#pragma once

#include <QString>

#include <functional>
#include <memory>

struct WatcherState;

/// Turns inotify events on one path into a callback on a private serial thread
/// ("bkh.watcher.local", background priority for a folder).
///
/// watch() and stop() are called from one thread. The callback never runs after stop() has
/// returned or the watcher is gone, and callbacks of one watcher never overlap.
class DirectoryWatcher
{
public:
    using Callback = std::function<void(DirectoryWatcher&)>;

    /// Which events count. `entries` is the folder form: entries created, deleted or renamed
    /// directly in the folder. `closedWrites` adds files in the folder closed after writing,
    /// the save of an editor that rewrites its file in place. `attributes` is the file form.
    enum Event { entries = 1, closedWrites = 2, attributes = 4 };

    DirectoryWatcher();
    /// DirectoryWatcher() then watch(); a path that cannot be opened gives a watcher that never calls back.
    DirectoryWatcher(const QString& path, Callback callback, int events = entries);
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    /// Starts watching `path`, replacing an earlier watch; false when the path cannot be watched
    /// (the earlier watch is then gone too).
    bool watch(const QString& path, Callback callback, int events = entries);
    /// Stops watching; a second call does nothing.
    void stop();
    bool isWatching() const;

private:
    std::shared_ptr<WatcherState> m_state;
};

/// A single path's attribute changes (the file form); the callback runs on the main thread.
class FileWatcher
{
public:
    using Callback = std::function<void(FileWatcher&)>;

    FileWatcher() = default;
    FileWatcher(const QString& path, Callback callback);
    bool watch(const QString& path, Callback callback);
    void stop();
    bool isWatching() const { return m_watcher.isWatching(); }

private:
    DirectoryWatcher m_watcher;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
