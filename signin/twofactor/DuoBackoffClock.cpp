/*
 * Runs functions after a delay on one background thread, and hands out a common clock unless a
 * test has put its own in place. Callers add to a map ordered by due time; the thread waits for
 * the earliest entry and runs it with the mutex released. The map and the stop flag are shared
 * under that mutex.
 */
#include "signin/twofactor/DuoBackoffClock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

// One thread that sleeps until the earliest due function, then hands it on; the functions only
// queue work, so they never hold the timer up.
class RealTimeClock final : public DuoBackoffClock
{
public:
    ~RealTimeClock() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        // Waits for a function that is already running; those still due are dropped without being
        // run.
        if (m_thread.joinable())
            m_thread.join();
    }

    void schedule(std::chrono::milliseconds delay, std::function<void()> fn) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_due.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
        // The new entry may be due before the one the thread is waiting for, so the thread must
        // look again.
        m_wake.notify_all();
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (m_due.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const auto next = m_due.begin()->first;
            if (std::chrono::steady_clock::now() < next) {
                m_wake.wait_until(lock, next);
                continue;
            }
            auto fn = std::move(m_due.begin()->second);
            m_due.erase(m_due.begin());
            // Unlocked because fn may itself call schedule, which takes the same mutex.
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_due;
    bool m_stopping = false;
    std::thread m_thread;
};

std::mutex sharedMutex;
std::shared_ptr<DuoBackoffClock> testClock;

} // namespace

std::shared_ptr<DuoBackoffClock> DuoBackoffClock::shared()
{
    // Never destroyed: a resend may still be due when the process ends.
    static const std::shared_ptr<DuoBackoffClock> realTime(new RealTimeClock, [](DuoBackoffClock*) {});
    std::lock_guard lock(sharedMutex);
    return testClock ? testClock : realTime;
}

void DuoBackoffClock::setSharedForTesting(std::shared_ptr<DuoBackoffClock> clock)
{
    std::lock_guard lock(sharedMutex);
    testClock = std::move(clock);
}
