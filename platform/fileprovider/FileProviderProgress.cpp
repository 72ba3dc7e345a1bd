/*
 * Passes a cancel on to a request's handler and child requests, and separately reports when the
 * last hold on its server calls is gone. The two halves share no state: each has its own mutex,
 * and callbacks run with neither held.
 */
#include "platform/fileprovider/FileProviderProgress.h"

#include <utility>

namespace fp {

void Progress::setCancellationHandler(std::function<void()> handler)
{
    {
        std::lock_guard lock(m_cancelMutex);
        if (!m_cancelled) {
            m_handler = std::move(handler);
            return;
        }
    }
    // Reached only when already cancelled: the move above was skipped, so the handler is still
    // whole.
    if (handler)
        handler();
}

void Progress::cancel()
{
    std::function<void()> handler;
    std::vector<std::shared_ptr<Progress>> children;
    {
        std::lock_guard lock(m_cancelMutex);
        if (m_cancelled)
            return;
        m_cancelled = true;
        handler = std::move(m_handler);
        m_handler = nullptr;
        children = m_children;
    }
    // Outside the lock: a handler may ask isCancelled() or complete its request.
    if (handler)
        handler();
    for (const auto& child : children)
        child->cancel();
}

bool Progress::isCancelled() const
{
    std::lock_guard lock(m_cancelMutex);
    return m_cancelled;
}

void Progress::addChild(const std::shared_ptr<Progress>& child, qint64 pendingUnitCount)
{
    bool cancelled = false;
    {
        std::lock_guard lock(m_cancelMutex);
        m_children.push_back(child);
        cancelled = m_cancelled;
    }
    // No child is missed: one added before a cancel is in the list cancel() copies, one added
    // after it sees the flag here.
    if (cancelled)
        child->cancel();
    Q_UNUSED(pendingUnitCount);
}

std::shared_ptr<void> Progress::holdRequests()
{
    {
        std::lock_guard lock(m_requests->mutex);
        m_requests->held += 1;
    }
    // A null pointer kept for its deleter, which runs when the last copy goes. It captures the
    // shared count, not this, so a hold may outlive the Progress.
    return std::shared_ptr<void>(nullptr, [requests = m_requests](void*) {
        std::function<void()> ended;
        {
            std::lock_guard lock(requests->mutex);
            if (--requests->held == 0)
                ended = std::exchange(requests->ended, nullptr);
        }
        if (ended)
            ended();
    });
}

bool Progress::requestsRunning() const
{
    std::lock_guard lock(m_requests->mutex);
    return m_requests->held > 0;
}

void Progress::setOnRequestsEnded(std::function<void()> handler)
{
    {
        std::lock_guard lock(m_requests->mutex);
        if (m_requests->held > 0) {
            m_requests->ended = std::move(handler);
            return;
        }
    }
    if (handler)
        handler();
}

} // namespace fp
