#include "platform/core/Queues.h"

#include "platform/core/Log.h"

#include <QThread>
#include <chrono>
#include <future>
#include <map>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Idle workers of an operation queue wait this long for more work before they end.
constexpr auto workerIdleTime = std::chrono::seconds(5);
// The width of a queue without a fixed one.
constexpr int unlimitedWidth = 64;

// The queue whose worker runs on this thread, so a queue dropped by its own work does
// not wait for itself.
thread_local const void* currentQueue = nullptr;

void prepareWorkerThread(const QString& name, Priority priority)
{
    if (!name.isEmpty()) {
        // Thread names are limited to 15 bytes.
        const QByteArray bytes = name.toUtf8().left(15);
        pthread_setname_np(pthread_self(), bytes.constData());
    }
    if (priority == Priority::Background) {
        // Linux gives each thread its own nice value; raising it needs no privilege.
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        ::setpriority(PRIO_PROCESS, tid, 10);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// SerialQueue

struct SerialQueueState {
    QString name;
    Priority priority;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> blocks;
    std::thread thread;
    std::thread::id threadId;
    bool stopping = false;

    void run()
    {
        currentQueue = this;
        prepareWorkerThread(name, priority);
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || !blocks.empty(); });
            if (blocks.empty())
                return;
            auto block = std::move(blocks.front());
            blocks.pop_front();
            lock.unlock();
            block();
            // The block may hold the last reference to something that owns this queue.
            block = nullptr;
            lock.lock();
        }
    }
};

SerialQueue::SerialQueue(const QString& name, Priority priority)
    : m_state(std::make_shared<SerialQueueState>())
{
    m_state->name = name;
    m_state->priority = priority;
}

SerialQueue::~SerialQueue()
{
    std::unique_lock lock(m_state->mutex);
    m_state->stopping = true;
    m_state->wake.notify_all();
    if (!m_state->thread.joinable())
        return;
    lock.unlock();
    if (isCurrent())
        m_state->thread.detach(); // the thread holds the state until it ends
    else
        m_state->thread.join();
}

QString SerialQueue::name() const
{
    return m_state->name;
}

Priority SerialQueue::priority() const
{
    return m_state->priority;
}

void SerialQueue::async(std::function<void()> fn)
{
    std::lock_guard lock(m_state->mutex);
    m_state->blocks.push_back(std::move(fn));
    if (!m_state->thread.joinable()) {
        m_state->thread = std::thread([state = m_state] { state->run(); });
        m_state->threadId = m_state->thread.get_id();
    }
    m_state->wake.notify_one();
}

void SerialQueue::sync(std::function<void()> fn)
{
    if (isCurrent()) {
        fn();
        return;
    }
    std::promise<void> done;
    async([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const
{
    return currentQueue == m_state.get();
}

// ---------------------------------------------------------------------------------------
// Operation

void Operation::setCompletionBlock(std::function<void()> block)
{
    std::lock_guard lock(m_mutex);
    m_completionBlock = std::move(block);
}

void Operation::setName(const QString& name)
{
    std::lock_guard lock(m_mutex);
    m_name = name;
}

QString Operation::name() const
{
    std::lock_guard lock(m_mutex);
    return m_name;
}

bool Operation::runWork()
{
    State expected = State::Ready;
    if (!m_state.compare_exchange_strong(expected, State::Executing))
        return false;
    if (!isCancelled())
        main();
    m_state.store(State::Finished);
    return true;
}

void Operation::runCompletion()
{
    std::function<void()> block;
    {
        std::lock_guard lock(m_mutex);
        block = std::move(m_completionBlock);
        m_completionBlock = nullptr;
    }
    if (block)
        block();
    // The block may hold the operation's last outside reference; ours keeps it alive here.
    block = nullptr;
    std::lock_guard lock(m_mutex);
    m_completed = true;
    m_finishedCondition.notify_all();
}

void Operation::start()
{
    // Keeps the operation alive until its completion block has returned.
    std::shared_ptr<Operation> self = weak_from_this().lock();
    if (runWork())
        runCompletion();
}

void Operation::waitUntilFinished()
{
    std::unique_lock lock(m_mutex);
    m_finishedCondition.wait(lock, [this] { return m_completed; });
}

void BlockOperation::main()
{
    if (m_block)
        m_block(*this);
}

// ---------------------------------------------------------------------------------------
// OperationQueue

struct OperationQueueState : std::enable_shared_from_this<OperationQueueState> {
    mutable std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable changed;
    QString name;
    Priority priority = Priority::Default;
    int maxConcurrent = OperationQueue::defaultMaxConcurrentOperationCount;
    std::deque<std::shared_ptr<Operation>> pending;
    std::vector<std::shared_ptr<Operation>> running;
    int completing = 0; // operations whose completion block runs now
    int workers = 0;
    bool stopping = false;

    int width() const { return maxConcurrent < 0 ? unlimitedWidth : maxConcurrent; }
    bool canStart() const { return !pending.empty() && int(running.size()) < width(); }

    // Starts workers while queued operations wait for one and the width allows.
    void spawnWorkersLocked()
    {
        const int limit = std::min(width(), unlimitedWidth);
        while (workers < limit && workers - int(running.size()) < int(pending.size())) {
            ++workers;
            std::thread([self = shared_from_this()] { self->work(); }).detach();
        }
        workAvailable.notify_all();
    }

    void work()
    {
        currentQueue = this;
        std::unique_lock lock(mutex);
        prepareWorkerThread(name, priority);
        for (;;) {
            if (!workAvailable.wait_for(lock, workerIdleTime,
                                        [this] { return stopping || canStart(); }))
                break;
            if (stopping && pending.empty())
                break;
            if (!canStart())
                continue;
            std::shared_ptr<Operation> operation = std::move(pending.front());
            pending.pop_front();
            running.push_back(operation);
            lock.unlock();

            const bool ran = operation->runWork();

            lock.lock();
            std::erase(running, operation);
            ++completing;
            changed.notify_all();
            // The freed slot may let another worker start.
            workAvailable.notify_one();
            lock.unlock();

            if (ran)
                operation->runCompletion();
            operation.reset();

            lock.lock();
            --completing;
            changed.notify_all();
        }
        --workers;
        changed.notify_all();
    }
};

OperationQueue::OperationQueue(const QString& name, int maxConcurrent, Priority priority)
    : m_state(std::make_shared<OperationQueueState>())
{
    m_state->name = name;
    m_state->maxConcurrent = maxConcurrent;
    m_state->priority = priority;
}

OperationQueue::~OperationQueue()
{
    // A queue released by its own operation cannot wait for itself; its workers hold
    // the state and finish the queued work.
    const bool fromOwnWorker = currentQueue == m_state.get();
    if (!fromOwnWorker)
        waitUntilAllOperationsAreFinished();
    std::unique_lock lock(m_state->mutex);
    m_state->stopping = true;
    m_state->workAvailable.notify_all();
    if (!fromOwnWorker)
        m_state->changed.wait(lock, [this] { return m_state->workers == 0; });
}

QString OperationQueue::name() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->name;
}

void OperationQueue::setName(const QString& name)
{
    std::lock_guard lock(m_state->mutex);
    m_state->name = name;
}

Priority OperationQueue::priority() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->priority;
}

void OperationQueue::setPriority(Priority priority)
{
    std::lock_guard lock(m_state->mutex);
    m_state->priority = priority;
}

int OperationQueue::maxConcurrentOperationCount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->maxConcurrent;
}

void OperationQueue::setMaxConcurrentOperationCount(int count)
{
    std::lock_guard lock(m_state->mutex);
    m_state->maxConcurrent = count;
    m_state->spawnWorkersLocked();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation)
{
    if (!operation)
        return;
    if (operation->m_enqueued.exchange(true)) {
        BKH_LOG_ERROR(QStringLiteral("operation added to a queue twice; ignored"));
        return;
    }
    std::lock_guard lock(m_state->mutex);
    m_state->pending.push_back(std::move(operation));
    m_state->spawnWorkersLocked();
}

std::shared_ptr<Operation> OperationQueue::addOperation(std::function<void(Operation&)> block)
{
    auto operation = std::make_shared<BlockOperation>(std::move(block));
    addOperation(operation);
    return operation;
}

void OperationQueue::cancelAllOperations()
{
    std::lock_guard lock(m_state->mutex);
    for (const auto& operation : m_state->pending)
        operation->cancel();
    for (const auto& operation : m_state->running)
        operation->cancel();
}

int OperationQueue::operationCount() const
{
    std::lock_guard lock(m_state->mutex);
    return int(m_state->pending.size() + m_state->running.size());
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    std::unique_lock lock(m_state->mutex);
    m_state->changed.wait(lock, [this] {
        return m_state->pending.empty() && m_state->running.empty() && m_state->completing == 0;
    });
}

void runInBackground(std::function<void()> fn)
{
    // Never destroyed: its workers may still run while the process exits.
    static OperationQueue* queue = new OperationQueue(QStringLiteral("bkh.background"));
    queue->addOperation([fn = std::move(fn)](Operation&) { fn(); });
}

void runInBackgroundAfter(std::chrono::milliseconds delay, std::function<void()> fn)
{
    using Clock = std::chrono::steady_clock;
    struct Timer {
        std::mutex mutex;
        std::condition_variable changed;
        std::multimap<Clock::time_point, std::function<void()>> due;
    };
    // Never destroyed, as the background queue: its thread may still wait while the process exits.
    static Timer* timer = [] {
        auto* made = new Timer;
        std::thread([made] {
            std::unique_lock lock(made->mutex);
            for (;;) {
                if (made->due.empty()) {
                    made->changed.wait(lock);
                    continue;
                }
                const auto first = made->due.begin();
                if (first->first > Clock::now()) {
                    made->changed.wait_until(lock, first->first);
                    continue;
                }
                std::function<void()> run = std::move(first->second);
                made->due.erase(first);
                runInBackground(std::move(run));
            }
        }).detach();
        return made;
    }();
    {
        std::lock_guard lock(timer->mutex);
        timer->due.emplace(Clock::now() + delay, std::move(fn));
    }
    timer->changed.notify_one();
}

} // namespace platform
