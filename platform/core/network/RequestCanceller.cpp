/*
 * Passes an abort callback from the thread that binds it to the one that cancels; whichever of
 * cancel() and bind() comes second runs it.
 */
#include "platform/core/network/RequestCanceller.h"

namespace platform {

void RequestCanceller::cancel()
{
    std::function<void()> abort;
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelled)
            return;
        m_cancelled = true;
        abort = std::move(m_abort);
    }
    // Runs after the lock is released, so an abort that calls unbind() cannot deadlock on the
    // mutex.
    if (abort)
        abort();
}

bool RequestCanceller::isCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

void RequestCanceller::bind(std::function<void()> abort)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_cancelled) {
            m_abort = std::move(abort);
            return;
        }
    }
    abort();
}

void RequestCanceller::unbind()
{
    std::lock_guard lock(m_mutex);
    m_abort = nullptr;
}

} // namespace platform
