// Passes cache invalidations to the kernel through one worker thread. Callers put them on a shared
// queue, and loop() takes them off one by one and picks the notification by whichever of barrier,
// parent or ino is set. store() bypasses the queue. Nothing is accepted before start() or after
// stop().
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/InvalidationQueue.h"

#include <fuse_lowlevel.h>

namespace fp {

void InvalidationQueue::start(fuse_session* session)
{
    std::lock_guard lock(m_mutex);
    m_session = session;
    m_stopped = false;
    m_thread = std::thread([this] { loop(); });
}

void InvalidationQueue::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_condition.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void InvalidationQueue::entry(quint64 parent, const QString& name)
{
    // Zero is what callers such as ListingStore pass for a node they do not know; loop() would not
    // take it for an entry.
    if (parent)
        queue(Invalidation{parent, name.toUtf8(), 0, nullptr});
}

void InvalidationQueue::inode(quint64 ino)
{
    if (ino)
        queue(Invalidation{0, {}, ino, nullptr});
}

void InvalidationQueue::attributes(quint64 ino)
{
    if (ino) {
        Invalidation invalidation{0, {}, ino, nullptr};
        // loop() turns this into offset -1, for which libfuse drops the attributes only; offset 0
        // with length 0 drops all pages too.
        invalidation.attributesOnly = true;
        queue(std::move(invalidation));
    }
}

bool InvalidationQueue::store(quint64 ino, quint64 offset, const QByteArray& bytes)
{
    fuse_session* session = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return false;
        // Copied out so that the notification runs without the lock: while the kernel waits,
        // queue() and the worker can go on.
        session = m_session;
    }
    fuse_bufvec buffer = FUSE_BUFVEC_INIT(size_t(bytes.size()));
    buffer.buf[0].mem = const_cast<char*>(bytes.constData());
    return session && fuse_lowlevel_notify_store(session, ino, off_t(offset), &buffer, fuse_buf_copy_flags(0)) == 0;
}

void InvalidationQueue::flush(std::chrono::milliseconds limit)
{
    // Shared with the queue, since the worker still completes it after a wait that timed out.
    auto barrier = std::make_shared<Pending<bool>>();
    queue(Invalidation{0, {}, 0, barrier});
    barrier->wait(limit);
}

void InvalidationQueue::queue(Invalidation invalidation)
{
    {
        std::lock_guard lock(m_mutex);
        // Completed here, or a flush() after stop() would wait out its whole limit.
        if (m_stopped) {
            if (invalidation.barrier)
                invalidation.barrier->complete(true);
            return;
        }
        m_queue.push_back(std::move(invalidation));
    }
    m_condition.notify_one();
}

void InvalidationQueue::loop()
{
    for (;;) {
        Invalidation next;
        {
            std::unique_lock lock(m_mutex);
            m_condition.wait(lock, [this] { return m_stopped || !m_queue.empty(); });
            // Empty here means stopped: what was left at stop() is told first, one entry a pass.
            if (m_queue.empty())
                return;
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (next.barrier)
            next.barrier->complete(true);
        else if (next.parent)
            fuse_lowlevel_notify_inval_entry(m_session, next.parent, next.name.constData(), size_t(next.name.size()));
        else if (next.ino)
            fuse_lowlevel_notify_inval_inode(m_session, next.ino, next.attributesOnly ? -1 : 0, 0);
    }
}

} // namespace fp
