#include "platform/core/network/BodyBufferPool.h"

#include <atomic>

namespace platform {

QByteArray BodyBufferPool::take(qsizetype capacity)
{
    auto best = m_kept.end();
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
        if (it->isDetached() && it->capacity() >= capacity && it->capacity() / 2 <= capacity
            && (best == m_kept.end() || it->capacity() < best->capacity()))
            best = it;
    }
    if (best == m_kept.end()) {
        QByteArray fresh;
        fresh.reserve(capacity);
        return fresh;
    }
    // The last reader let go on another thread: its reads happen before our writes.
    std::atomic_thread_fence(std::memory_order_acquire);
    QByteArray reused = std::move(*best);
    m_kept.erase(best);
    reused.truncate(0); // keeps the allocation
    return reused;
}

bool BodyBufferPool::keep(const QByteArray& body)
{
    if (body.capacity() < smallestKept || m_largestCount <= 0 || body.capacity() > m_largestBytes)
        return false;
    for (const QByteArray& kept : m_kept) {
        if (kept.constData() == body.constData())
            return true;
    }
    while (!m_kept.empty()
           && (int(m_kept.size()) >= m_largestCount || bytes() + body.capacity() > m_largestBytes))
        m_kept.erase(m_kept.begin());
    m_kept.push_back(body);
    return true;
}

qsizetype BodyBufferPool::bytes() const
{
    qsizetype total = 0;
    for (const QByteArray& kept : m_kept)
        total += kept.capacity();
    return total;
}

void BodyBufferPool::clear()
{
    m_kept.clear();
}

} // namespace platform
