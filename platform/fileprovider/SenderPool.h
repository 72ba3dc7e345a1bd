#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fp {

/// Runs jobs on at most `most` threads, started when a job comes and no thread is free, ended as soon
/// as no job is left: an idle pool has no thread.
///
/// Invariants, under its one lock: `m_running` threads run jobs, no more than `most`; a queued job has a
/// running thread that will take it. Takes no other lock and runs no job while holding its own, so it
/// may be called under any lock (the write-back queue's posts under its own).
class SenderPool {
public:
    explicit SenderPool(int most) : m_most(most < 1 ? 1 : most) {}
    ~SenderPool() { drain(); }
    SenderPool(const SenderPool&) = delete;
    SenderPool& operator=(const SenderPool&) = delete;

    void post(std::function<void()> job);
    /// Returns once no job is left and every thread has ended. Not from a job.
    void drain();
    /// Threads running now.
    int running() const;

private:
    void run();
    void joinEndedLocked();

    const int m_most;
    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    std::deque<std::function<void()>> m_jobs;
    int m_running = 0;
    std::vector<std::thread> m_threads;
    std::vector<std::thread::id> m_endedIds;
};

} // namespace fp
