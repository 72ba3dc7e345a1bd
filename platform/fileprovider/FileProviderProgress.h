#pragma once

#include "platform/core/Progress.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace fp {

/// The progress a request hands back: counts that any thread may update, and a cancellation
/// that runs its handler once, on the cancelling thread, and passes on to the children.
class Progress : public platform::Progress {
public:
    explicit Progress(qint64 totalUnitCount = 0) : platform::Progress(totalUnitCount) {}

    /// Runs at once when the progress is already cancelled.
    void setCancellationHandler(std::function<void()> handler);
    /// The first call runs the handler and cancels the children; later calls do nothing.
    void cancel();
    bool isCancelled() const;

    /// A child worth `pendingUnitCount` of this progress's units; cancelled with it.
    void addChild(const std::shared_ptr<Progress>& child, qint64 pendingUnitCount);

    /// Held by the request's calls to the server while one may still change it: a cancel completes the
    /// request at once, and a call already sent goes on.
    std::shared_ptr<void> holdRequests();
    /// Runs `handler` once, when no hold of holdRequests() is left (at once when none is).
    void setOnRequestsEnded(std::function<void()> handler);
    /// A hold of holdRequests() is left: a call to the server may still change it.
    bool requestsRunning() const;

private:
    struct Requests {
        std::mutex mutex;
        int held = 0;
        std::function<void()> ended;
    };
    const std::shared_ptr<Requests> m_requests = std::make_shared<Requests>();

    mutable std::mutex m_cancelMutex;
    bool m_cancelled = false;
    std::function<void()> m_handler;
    std::vector<std::shared_ptr<Progress>> m_children;
};

} // namespace fp
