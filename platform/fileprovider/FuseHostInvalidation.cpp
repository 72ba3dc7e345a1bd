// Kernel cache invalidation, told to the kernel from a thread of its own.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/core/Log.h"

#include <fuse_lowlevel.h>

namespace fp {

void FuseHost::queueInvalidation(Invalidation invalidation)
{
    {
        std::lock_guard lock(m_invalidationMutex);
        if (m_stopInvalidations) {
            // Once stopped, the loop may be gone, so a barrier completes here; otherwise
            // flushInvalidations would sit out its whole timeout.
            if (invalidation.barrier)
                invalidation.barrier->complete(true);
            return;
        }
        m_invalidations.push_back(std::move(invalidation));
    }
    m_invalidationCondition.notify_one();
}

void FuseHost::flushInvalidations()
{
    // The barrier queues behind earlier entries, so its completion means the loop has passed all
    // of them.
    auto barrier = std::make_shared<Pending<bool>>();
    queueInvalidation(Invalidation{0, {}, 0, barrier});
    barrier->wait(m_options.requestTimeout);
}

void FuseHost::invalidationLoop()
{
    for (;;) {
        Invalidation next;
        {
            std::unique_lock lock(m_invalidationMutex);
            m_invalidationCondition.wait(lock, [this] { return m_stopInvalidations || !m_invalidations.empty(); });
            // Reached empty only when stopping: entries still queued are worked off first,
            // barriers included.
            if (m_invalidations.empty()) {
                return;
            }
            // Taken out under the lock but told to the kernel after it is released, so
            // queueInvalidation does not wait on a notification.
            next = std::move(m_invalidations.front());
            m_invalidations.pop_front();
        }
        if (next.barrier) {
            next.barrier->complete(true);
        } else if (m_mounted.load() && next.parent) {
            fuse_lowlevel_notify_inval_entry(m_session, next.parent, next.name.constData(), size_t(next.name.size()));
        } else if (m_mounted.load() && next.ino) {
            // Offset 0 with length 0 drops the cached attributes and all cached data of the inode.
            fuse_lowlevel_notify_inval_inode(m_session, next.ino, 0, 0);
        }
    }
}

} // namespace fp
