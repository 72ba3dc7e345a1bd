#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <map>
#include <thread>
#include <vector>

struct fuse_buf;
struct fuse_session;

namespace fp {

/// Serves a FUSE session with one reading thread at a time. The kernel hands a request to the reader
/// that has waited longest, which on a busy machine is a thread gone cold (about 0.1 ms a request
/// before it runs, against 0.02 ms for one that has just replied): a program's requests one after
/// the other go to the thread that answered the last one, which stays awake `awakeFor` for the next
/// before it sleeps in the device's read. A handler still running after `handOver`
/// (it waits for the server, or for another request) gives the reading to another thread, so the
/// other programs' requests do not wait behind it.
///
/// Invariants, under its lock: at most one thread holds the reading (`m_reading` names its turn); a
/// thread that lost it while handling waits among the idle ones, and the idle ones end after
/// `idleLife`; at most `maxThreads` threads. The watcher wakes only while requests come (every
/// `handOver`), and sleeps untimed once none has come for `watchLinger`: an idle host has no wake-up.
class FuseLoop {
public:
    /// `lastRequest`, when given, takes the steady clock's time (ns) of every request's start.
    FuseLoop(fuse_session* session, int maxThreads, std::atomic<std::int64_t>* lastRequest = nullptr,
             std::chrono::microseconds handOver = std::chrono::milliseconds(2));
    /// Serves until the session ends (unmounted, from here or outside); then every thread has ended.
    void run();

private:
    void serve(std::uint64_t turn);
    /// The next request into `buffer`, as the library's own receive answers.
    int receive(fuse_buf& buffer, bool& spliceNext);
    void watch();
    /// Gives the reading to an idle thread, or a new one; false at `maxThreads`.
    bool handOverLocked();
    void startLocked(std::uint64_t turn);
    /// Interrupts the other threads' reads of the device, so that they see the session's end.
    void wakeReadersLocked();

    fuse_session* const m_session;
    const int m_maxThreads;
    const std::chrono::microseconds m_handOver;
    std::atomic<std::int64_t>* const m_lastRequest;

    /// The start of the request the reader handles (steady clock, ns), 0 while it reads.
    std::atomic<std::int64_t> m_handlingSince{0};
    /// Set while the watcher sleeps untimed: the next request wakes it.
    std::atomic<bool> m_watcherAsleep{false};

    std::mutex m_mutex;
    // Guarded by m_mutex:
    std::condition_variable m_idle;
    std::condition_variable m_watcher;
    std::uint64_t m_reading = 0;
    std::uint64_t m_offered = 0;
    int m_threads = 0;
    /// The thread that holds the reading (once one has).
    pthread_t m_reader{};
    bool m_hasReader = false;
    int m_idleThreads = 0;
    bool m_ended = false;
    std::map<std::thread::id, std::thread> m_started;
    /// Threads past their last use of the lock, joined when the next one starts.
    std::vector<std::thread::id> m_finished;
};

} // namespace fp
