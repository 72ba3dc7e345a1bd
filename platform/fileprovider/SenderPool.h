#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fp {

/// Runs jobs on at most `most` threads, started when a job comes and no thread is free. A thread left
/// without a job waits `linger` for the next one, then ends: an idle pool has no thread once that time
/// has passed, and no thread wakes without a job but once, to end.
///
/// Invariants, under its one lock: `m_running` threads run or wait for jobs, no more than `most`, of
/// which `m_waiting` wait; a queued job has a running thread that will take it. Takes no other lock and
/// runs no job while holding its own, so it may be called under any lock (the write-back queue's posts
/// under its own).
class SenderPool {
public:
    /// A burst of changes a few milliseconds apart reuses its threads: each thread started and ended
    /// costs every other thread of the process a flush of its address translations.
    static constexpr std::chrono::milliseconds defaultLinger{1000};

    explicit SenderPool(int most, std::chrono::milliseconds linger = defaultLinger)
        : m_most(most < 1 ? 1 : most), m_linger(linger)
    {
    }
    ~SenderPool() { drain(); }
    SenderPool(const SenderPool&) = delete;
    SenderPool& operator=(const SenderPool&) = delete;

    void post(std::function<void()> job);
    /// Returns once no job is left and every thread has ended (waiting ones end at once). Not from a job.
    void drain();
    /// Threads running now, waiting ones included.
    int running() const;

private:
    void run();
    void joinEndedLocked();

    const int m_most;
    const std::chrono::milliseconds m_linger;
    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    std::condition_variable m_work;
    std::deque<std::function<void()>> m_jobs;
    int m_running = 0;
    int m_waiting = 0;
    int m_draining = 0;
    std::vector<std::thread> m_threads;
    std::vector<std::thread::id> m_endedIds;
};

} // namespace fp
