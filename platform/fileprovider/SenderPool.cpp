// Threads for the write-back's blocking steps, made when there is work and gone when there is none.
#include "platform/fileprovider/SenderPool.h"

#include <algorithm>

namespace fp {

void SenderPool::post(std::function<void()> job)
{
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    // A running thread is busy with a job: the new one starts at once while there is room for a thread.
    if (m_running >= m_most)
        return;
    joinEndedLocked();
    m_running += 1;
    m_threads.emplace_back([this] { run(); });
}

void SenderPool::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_jobs.empty()) {
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;   // what it holds goes outside the lock
        lock.lock();
    }
    m_running -= 1;
    m_endedIds.push_back(std::this_thread::get_id());
    m_ended.notify_all();
}

void SenderPool::joinEndedLocked()
{
    // An ended thread only has its return left: joining it under the lock waits for nothing else.
    for (const std::thread::id id : m_endedIds) {
        const auto found = std::find_if(m_threads.begin(), m_threads.end(),
                                        [id](const std::thread& thread) { return thread.get_id() == id; });
        if (found != m_threads.end()) {
            found->join();
            m_threads.erase(found);
        }
    }
    m_endedIds.clear();
}

void SenderPool::drain()
{
    std::unique_lock lock(m_mutex);
    m_ended.wait(lock, [this] { return m_running == 0 && m_jobs.empty(); });
    joinEndedLocked();
}

int SenderPool::running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

} // namespace fp
