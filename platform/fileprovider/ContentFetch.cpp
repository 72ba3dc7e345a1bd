/*
 * Keeps account of which bytes of a file being fetched have arrived and blocks readers until the
 * ones they need are there. landed() merges each arriving range into a sorted map and end()
 * records the outcome, and both wake the waiters, which then look at that shared state again.
 * Cancelling only passes the request on to the progress object. The waiters are released when
 * end() is called.
 */
#include "platform/fileprovider/ContentFetch.h"

#include <cerrno>

namespace fp {

using namespace std::chrono;

void ContentFetch::landed(quint64 offset, quint64 length)
{
    {
        std::lock_guard lock(m_mutex);
        // Cut at the size: with size 100, offset 90 and length 20 this gives [90, 100). A range
        // wholly past the end becomes empty and is ignored below.
        quint64 start = std::min(offset, m_size);
        quint64 end = std::min(offset + length, m_size);
        if (m_ended || start >= end)
            return;
        // Merge with the ranges it touches.
        auto it = m_in.upper_bound(start);
        // upper_bound() skips a range that starts at or before `start`, yet that one may reach it.
        // With [0, 10) and [20, 30) in, landing [10, 20) steps back to the first, and the loop
        // absorbs both into [0, 30).
        if (it != m_in.begin() && std::prev(it)->second >= start)
            --it;
        while (it != m_in.end() && it->first <= end) {
            start = std::min(start, it->first);
            end = std::max(end, it->second);
            // Absorbed ranges are counted out first, so bytes that land twice count once.
            m_bytesIn -= it->second - it->first;
            it = m_in.erase(it);
        }
        m_in.emplace(start, end);
        m_bytesIn += end - start;
    }
    m_condition.notify_all();
}

void ContentFetch::end(int error)
{
    {
        std::lock_guard lock(m_mutex);
        // The first end wins: a later one cannot change the error that waiters were given.
        if (m_ended)
            return;
        m_ended = true;
        m_error = error;
    }
    m_condition.notify_all();
}

bool ContentFetch::isInLocked(quint64 offset, quint64 end) const
{
    if (offset >= end)
        return true;
    // Ranges are merged, so one range alone must cover the request: the last that starts at or
    // before `offset`.
    auto it = m_in.upper_bound(offset);
    if (it == m_in.begin())
        return false;
    --it;
    return it->first <= offset && it->second >= end;
}

int ContentFetch::waitFor(quint64 offset, quint64 length, milliseconds limit, const std::function<bool()>& interrupted)
{
    const quint64 end = std::min(offset + length, m_size);
    const auto deadline = steady_clock::now() + limit;
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Looked at before the end and the deadline, so bytes already in are served after a
        // failure or with a limit of zero.
        if (isInLocked(std::min(offset, end), end))
            return 0;
        if (m_ended)
            return m_error ? m_error : EIO;
        if (steady_clock::now() >= deadline)
            return ETIMEDOUT;
        // Called with the mutex held, so `interrupted` must not call back into this fetch.
        if (interrupted && interrupted())
            return EINTR;
        m_condition.wait_until(lock, std::min(deadline, steady_clock::now() + milliseconds(200)));
    }
}

int ContentFetch::waitEnd(milliseconds limit, const std::function<bool()>& interrupted)
{
    const auto deadline = steady_clock::now() + limit;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_ended)
            return m_error;
        if (steady_clock::now() >= deadline)
            return ETIMEDOUT;
        if (interrupted && interrupted())
            return EINTR;
        m_condition.wait_until(lock, std::min(deadline, steady_clock::now() + milliseconds(200)));
    }
}

bool ContentFetch::isIn(quint64 offset, quint64 length) const
{
    std::lock_guard lock(m_mutex);
    const quint64 end = std::min(offset + length, m_size);
    return isInLocked(std::min(offset, end), end);
}

quint64 ContentFetch::contiguous() const
{
    std::lock_guard lock(m_mutex);
    const auto first = m_in.find(0);
    return first == m_in.end() ? 0 : first->second;
}

bool ContentFetch::isEnded() const
{
    std::lock_guard lock(m_mutex);
    return m_ended;
}

int ContentFetch::attach()
{
    std::lock_guard lock(m_mutex);
    return ++m_holders;
}

int ContentFetch::detach()
{
    std::lock_guard lock(m_mutex);
    return --m_holders;
}

bool ContentFetch::isNearlyDone() const
{
    std::lock_guard lock(m_mutex);
    const quint64 missing = m_size - m_bytesIn;
    // Either bound is enough: a 100 MiB file counts from 90 MiB in, a 20 MiB file from 16 MiB in.
    return missing <= 4 * 1024 * 1024 || missing * 10 <= m_size;
}

void ContentFetch::setProgress(const std::shared_ptr<Progress>& progress)
{
    bool cancelNow = false;
    {
        std::lock_guard lock(m_mutex);
        m_progress = progress;
        // A cancel may come before there is a progress to pass it to; it is remembered and carried
        // out here.
        cancelNow = m_cancelled;
    }
    if (cancelNow && progress)
        progress->cancel();
}

void ContentFetch::cancel()
{
    std::shared_ptr<Progress> progress;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        progress = m_progress;
    }
    // Outside the lock, since cancelling may run end() at once, which takes the same mutex.
    if (progress)
        progress->cancel();
}

bool ContentFetch::claimPartial(quint64 offset)
{
    std::lock_guard lock(m_mutex);
    return m_partials.emplace(offset, true).second;
}

} // namespace fp
