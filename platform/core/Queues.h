#pragma once

#include "platform/core/Progress.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace platform {

/// Quality of service of a queue's threads. Background threads run at a lower CPU
/// priority; the others at the process's own.
enum class Priority { Background, Default, UserInitiated };

struct SerialQueueState;
struct OperationQueueState;

/// Runs blocks one at a time, in order, on one worker thread of its own (never the
/// main thread). Destroying the queue lets the queued blocks run first.
class SerialQueue {
public:
    explicit SerialQueue(const QString& name = QString(), Priority priority = Priority::Default);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    QString name() const;
    Priority priority() const;

    /// Queues fn and returns at once.
    void async(std::function<void()> fn);
    /// Queues fn and returns after it has run; runs inline when called from this queue.
    void sync(std::function<void()> fn);
    /// True when the caller runs on this queue's thread.
    bool isCurrent() const;

private:
    std::shared_ptr<SerialQueueState> m_state;
};

/// A unit of work with a cancel flag that the work checks. Started once (by a queue or
/// by start()); its completion block runs exactly once after the work, also when the
/// operation was cancelled before it started, in which case main() is not run.
class Operation : public std::enable_shared_from_this<Operation> {
public:
    Operation() = default;
    virtual ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    /// Sets the cancel flag; the running work is expected to check it and return.
    void cancel()
    {
        if (!m_cancelled.exchange(true))
            cancelled();
    }
    bool isCancelled() const { return m_cancelled.load(); }
    bool isExecuting() const { return m_state.load() == State::Executing; }
    /// True once main() has returned or was skipped; the completion block runs after.
    bool isFinished() const { return m_state.load() == State::Finished; }

    /// Runs once after the operation finishes, on the thread that ran it, when its queue
    /// no longer counts it. Set it before the operation starts.
    void setCompletionBlock(std::function<void()> block);

    void setName(const QString& name);
    QString name() const;

    /// Runs the operation on the calling thread: main() unless cancelled, then the
    /// completion block. Does nothing when it was already started.
    void start();
    /// Blocks until the operation has finished and its completion block has returned.
    /// Never call it from the operation or its completion block.
    void waitUntilFinished();

protected:
    /// The work. Check isCancelled() at sensible points.
    virtual void main() {}
    /// Runs once, on the cancelling thread, when the cancel flag is first set: work that waits
    /// on something it can stop (a request in flight) stops it here.
    virtual void cancelled() {}

private:
    friend struct OperationQueueState;
    friend class OperationQueue;
    enum class State { Ready, Executing, Finished };

    // The two halves of start(); a queue stops counting the operation between them.
    bool runWork();
    void runCompletion();

    std::atomic<bool> m_cancelled{false};
    std::atomic<State> m_state{State::Ready};
    std::atomic<bool> m_enqueued{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_finishedCondition;
    bool m_completed = false;
    std::function<void()> m_completionBlock;
    QString m_name;
};

/// An operation that runs a function given the operation, so the work can check
/// isCancelled().
class BlockOperation : public Operation {
public:
    explicit BlockOperation(std::function<void(Operation&)> block) : m_block(std::move(block)) {}

protected:
    void main() override;

private:
    std::function<void(Operation&)> m_block;
};

/// Runs operations on worker threads (never the main thread), at most
/// maxConcurrentOperationCount at a time, in the order they were added. The width may
/// change at any time: running operations go on, new ones start within the new width.
/// The destructor waits until every queued operation has finished.
class OperationQueue {
public:
    /// No fixed width: as many operations at once as the queue has threads for (64).
    static constexpr int defaultMaxConcurrentOperationCount = -1;

    explicit OperationQueue(const QString& name = QString(),
                            int maxConcurrent = defaultMaxConcurrentOperationCount,
                            Priority priority = Priority::Default);
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    QString name() const;
    void setName(const QString& name);
    Priority priority() const;
    /// Applies to threads the queue starts from now on.
    void setPriority(Priority priority);
    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);

    /// Queues operation. An operation that was already added to a queue is ignored.
    void addOperation(std::shared_ptr<Operation> operation);
    /// Queues a BlockOperation running block and returns it.
    std::shared_ptr<Operation> addOperation(std::function<void(Operation&)> block);

    /// Cancels every operation queued or running now. Queued ones still finish (their
    /// completion blocks run) without running their work.
    void cancelAllOperations();
    /// Operations queued or running; one whose work has ended no longer counts, also
    /// while its completion block runs.
    int operationCount() const;
    /// Blocks until every operation has finished and its completion block has returned.
    /// Never call it from one of its operations.
    void waitUntilAllOperationsAreFinished();

    /// The queue's progress counter; callers set its units.
    Progress& progress() { return m_progress; }

private:
    std::shared_ptr<OperationQueueState> m_state;
    Progress m_progress;
};

/// Runs fn on a worker of the process's background queue (never the main thread): work a
/// window starts that waits on the network, whose outcome it posts back to the main thread.
void runInBackground(std::function<void()> fn);
/// Runs fn as runInBackground() does once `delay` has passed. Nothing waits meanwhile but the
/// process's one timer thread, which sleeps with no deadline when nothing is due.
void runInBackgroundAfter(std::chrono::milliseconds delay, std::function<void()> fn);

} // namespace platform
