// Threads for the write-back's blocking steps, made when there is work and gone soon after there is none.
#include "platform/fileprovider/SenderPool.h"

#include <algorithm>

namespace fp {

void SenderPool::post(std::function<void()> job)
{
    std::lock_guard lock(m_mutex);
    m_jobs.push_back(std::move(job));
    // A waiting thread takes it; a busy one may be busy long: the job starts at once while there is room.
    if (m_jobs.size() <= std::size_t(m_waiting)) {
        m_work.notify_one();
        return;
    }
    if (m_running >= m_most)
        return;
    joinEndedLocked();
    m_running += 1;
    m_threads.emplace_back([this] { run(); });
}

void SenderPool::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        while (!m_jobs.empty()) {
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;   // what it holds goes outside the lock
            lock.lock();
        }
        if (m_draining > 0)
            break;
        m_waiting += 1;
        m_work.wait_for(lock, m_linger, [this] { return !m_jobs.empty() || m_draining > 0; });
        m_waiting -= 1;
        if (m_jobs.empty())
            break;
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
    m_draining += 1;
    m_work.notify_all();
    m_ended.wait(lock, [this] { return m_running == 0 && m_jobs.empty(); });
    m_draining -= 1;
    joinEndedLocked();
}

int SenderPool::running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

} // namespace fp
