#pragma once

#include "platform/fileprovider/ExtensionCalls.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

struct fuse_session;

namespace fp {

/// What the kernel is told to forget, told from a thread of its own: a request's thread must not
/// (the kernel may wait on that very request).
///
/// Invariants, under its one lock: entries are told in the order queued; a barrier completes only
/// after everything queued before it was told; once stopped, nothing more is queued and every
/// barrier completes at once. Calls nothing of the host's: the outermost caller may hold any lock.
/// The kernel is told with the lock let go, as libfuse asks of fuse_lowlevel_notify_inval_entry: never
/// from a request's path, nor while holding a lock a request needs. A name's invalidation waits in the
/// kernel for its folder's lock, which a request in that folder holds until the host answers it, so
/// flush() is never called from a request's thread (it would wait for itself), and a killed host's
/// thread left waiting there is freed by the mount's watchdog (MountWatchdog).
/// Guarded by the lock: `m_queue`, `m_stopped`, `m_session` (set before the thread starts).
class InvalidationQueue {
public:
    struct Invalidation {
        quint64 parent = 0;   // entry of (parent, name) when set, else the inode `ino`
        QByteArray name;
        quint64 ino = 0;
        std::shared_ptr<Pending<bool>> barrier;
        bool attributesOnly = false;   // the inode's: its cached pages stay
    };

    ~InvalidationQueue() { stop(); }

    void start(fuse_session* session);
    /// Tells what is queued, then ends the thread.
    void stop();
    void entry(quint64 parent, const QString& name);
    void inode(quint64 ino);
    /// The inode's attributes only: its pages are still its contents (our own save landed).
    void attributes(quint64 ino);
    /// Puts `bytes` at `offset` into the kernel's pages of `ino` at once, on the caller's thread: the kernel
    /// first waits for the reads of those pages under way, so the caller must hold nothing the host's answer
    /// to a read needs. False when the kernel has no such inode.
    bool store(quint64 ino, quint64 offset, const QByteArray& bytes);
    /// Returns once everything queued before has been told, or after `limit`.
    void flush(std::chrono::milliseconds limit);

private:
    void queue(Invalidation invalidation);
    void loop();

    fuse_session* m_session = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<Invalidation> m_queue;
    bool m_stopped = true;
    std::thread m_thread;
};

} // namespace fp
