#pragma once

#include <functional>
#include <mutex>

namespace platform {

/// Cancels a request that another thread waits on in `HttpSession::send`. Set it on the
/// request (`HttpRequest::canceller`); cancel() then ends the request in flight with
/// `HttpError::Cancelled`, and a request sent after cancel() is not sent at all. Thread-safe.
class RequestCanceller
{
public:
    void cancel();
    bool isCancelled() const;

private:
    friend class HttpSession;
    /// Keeps how to end the request in flight; runs it at once when cancel() came first.
    void bind(std::function<void()> abort);
    void unbind();

    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    std::function<void()> m_abort;
};

} // namespace platform
