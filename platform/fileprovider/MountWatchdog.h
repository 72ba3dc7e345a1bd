#pragma once

#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace fp {

/// A small process of its own that aborts the mount's FUSE connection once the host's main thread is
/// gone without unmounting (a kill -9). A killed host whose invalidation thread waits in the kernel
/// for a folder's lock, held by programs whose requests wait for the host's answers, never exits on its
/// own: nothing answers them until the connection is aborted. Afterwards the mount answers ENOTCONN
/// until `fusermount3 -u` clears it.
///
/// Invariants: at most one watcher process, watching one sentinel thread of the host that sleeps with no
/// deadline until stop(); the watcher sleeps in poll() with no deadline; only stop() lets it end
/// without aborting. Used from the thread that mounts and unmounts only; its lock guards `m_stopping`
/// and is taken after no other.
class MountWatchdog {
public:
    MountWatchdog() = default;
    ~MountWatchdog() { stop(); }
    MountWatchdog(const MountWatchdog&) = delete;
    MountWatchdog& operator=(const MountWatchdog&) = delete;

    /// Watches the mount at `mountPoint`, mounted now; false when no watcher could be started.
    bool start(const QString& mountPoint);
    /// The host unmounts itself: the watcher ends and leaves the connection alone.
    void stop();

private:
    void endSentinel();

    std::thread m_sentinel;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_stopping = false;
    int m_socket = -1;     // written once by stop(); the watcher's other end
    pid_t m_child = -1;
};

} // namespace fp
