#include "platform/core/MainThread.h"
#include "platform/core/Queues.h"

#include <QTest>
#include <QThread>
#include <atomic>
#include <random>
#include <thread>

using platform::BlockOperation;
using platform::Operation;
using platform::OperationQueue;
using platform::Priority;
using platform::SerialQueue;

namespace {

// Holds operations inside their work until opened, and counts how many are inside.
class Gate {
public:
    void enter()
    {
        std::unique_lock lock(m_mutex);
        ++m_inside;
        m_maxInside = std::max(m_maxInside, m_inside);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_passes > 0; });
        --m_passes;
        --m_inside;
        m_changed.notify_all();
    }
    void letThrough(int count)
    {
        std::lock_guard lock(m_mutex);
        m_passes += count;
        m_changed.notify_all();
    }
    bool waitForInside(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return m_inside == count; });
    }
    int inside() const
    {
        std::lock_guard lock(m_mutex);
        return m_inside;
    }
    int takeMaxInside()
    {
        std::lock_guard lock(m_mutex);
        const int max = m_maxInside;
        m_maxInside = m_inside;
        return max;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inside = 0;
    int m_maxInside = 0;
    int m_passes = 0;
};

} // namespace

class tst_Queues : public QObject {
    Q_OBJECT

private slots:
    void cancelAllUnderLoadCompletesEveryOperationOnce();
    void cancelledBeforeStartIsNotRunButCompletes();
    void widthHoldsAndChangesWhileRunning();
    void workRunsOffTheMainThread();
    void finishedOperationIsNotCountedInItsCompletion();
    void queueReleasedByItsOwnOperation();
    void serialQueueKeepsOrderAndRunsOneAtATime();
    void serialSyncFromItsOwnQueueRunsInline();
    void mainThreadHelpers();
};

void tst_Queues::cancelAllUnderLoadCompletesEveryOperationOnce()
{
    constexpr int total = 3000;
    OperationQueue queue(QStringLiteral("stress"), 4, Priority::UserInitiated);
    std::vector<std::atomic<int>> completions(total);
    std::vector<std::atomic<bool>> ran(total);
    std::vector<std::shared_ptr<Operation>> operations;
    std::atomic<bool> stop{false};

    // The width changes all the time while work runs and is cancelled.
    std::thread widthChanger([&] {
        std::minstd_rand random(7);
        while (!stop.load())
            queue.setMaxConcurrentOperationCount(1 + int(random() % 8));
    });

    for (int i = 0; i < total; ++i) {
        auto operation = std::make_shared<BlockOperation>([&ran, i](Operation& self) {
            ran[i].store(true);
            volatile int spin = 0;
            for (int k = 0; k < 2000 && !self.isCancelled(); ++k)
                spin = spin + k;
        });
        operation->setCompletionBlock([&completions, i] { completions[i].fetch_add(1); });
        if (i % 7 == 0)
            operation->cancel();
        operations.push_back(operation);
        queue.addOperation(operation);
        if (i == total / 3 || i == 2 * total / 3)
            queue.cancelAllOperations();
    }
    queue.cancelAllOperations();
    queue.waitUntilAllOperationsAreFinished();
    stop.store(true);
    widthChanger.join();

    QCOMPARE(queue.operationCount(), 0);
    int cancelledAtEnd = 0;
    for (int i = 0; i < total; ++i) {
        QVERIFY2(completions[i].load() == 1, qPrintable(QStringLiteral("operation %1 completed %2 times")
                                                            .arg(i).arg(completions[i].load())));
        QVERIFY(operations[i]->isFinished());
        if (i % 7 == 0)
            QVERIFY2(!ran[i].load(), qPrintable(QStringLiteral("cancelled operation %1 ran").arg(i)));
        cancelledAtEnd += operations[i]->isCancelled();
    }
    // Everything still queued at the last cancel-all was cancelled.
    QVERIFY(cancelledAtEnd >= total / 7);
    // The queue takes work again after a cancel-all.
    std::atomic<int> after{0};
    queue.addOperation([&](Operation&) { after.fetch_add(1); });
    queue.waitUntilAllOperationsAreFinished();
    QCOMPARE(after.load(), 1);
}

void tst_Queues::cancelledBeforeStartIsNotRunButCompletes()
{
    OperationQueue queue(QStringLiteral("one"), 1);
    Gate gate;
    queue.addOperation([&](Operation&) { gate.enter(); });
    QVERIFY(gate.waitForInside(1));

    bool waitingRan = false;
    std::atomic<int> waitingCompletions{0};
    auto waiting = std::make_shared<BlockOperation>([&](Operation&) { waitingRan = true; });
    waiting->setCompletionBlock([&] { waitingCompletions.fetch_add(1); });
    queue.addOperation(waiting);
    QCOMPARE(queue.operationCount(), 2);

    waiting->cancel();
    gate.letThrough(1);
    waiting->waitUntilFinished();
    QVERIFY(!waitingRan);
    QCOMPARE(waitingCompletions.load(), 1);
    QVERIFY(waiting->isFinished());

    // Started directly, the same rules hold, and a second start does nothing.
    int directCompletions = 0;
    bool directRan = false;
    auto direct = std::make_shared<BlockOperation>([&](Operation&) { directRan = true; });
    direct->setCompletionBlock([&] { ++directCompletions; });
    direct->cancel();
    direct->start();
    direct->start();
    QVERIFY(!directRan);
    QCOMPARE(directCompletions, 1);

    // Adding one operation twice runs it once.
    std::atomic<int> twiceRuns{0};
    auto twice = std::make_shared<BlockOperation>([&](Operation&) { twiceRuns.fetch_add(1); });
    queue.addOperation(twice);
    queue.addOperation(twice);
    queue.waitUntilAllOperationsAreFinished();
    QCOMPARE(twiceRuns.load(), 1);
}

void tst_Queues::widthHoldsAndChangesWhileRunning()
{
    OperationQueue queue(QStringLiteral("width"), 2);
    QCOMPARE(queue.name(), QStringLiteral("width"));
    Gate gate;
    for (int i = 0; i < 12; ++i)
        queue.addOperation([&](Operation&) { gate.enter(); });

    QVERIFY(gate.waitForInside(2));
    QCOMPARE(queue.operationCount(), 12);
    QCOMPARE(gate.takeMaxInside(), 2);

    queue.setMaxConcurrentOperationCount(5);
    QVERIFY(gate.waitForInside(5));
    QCOMPARE(gate.takeMaxInside(), 5);

    // Narrowing lets the running ones finish and starts new ones only below the width.
    queue.setMaxConcurrentOperationCount(1);
    gate.letThrough(5);
    QVERIFY(gate.waitForInside(1));
    gate.takeMaxInside();
    gate.letThrough(7);
    queue.waitUntilAllOperationsAreFinished();
    QCOMPARE(gate.takeMaxInside(), 1);
    QCOMPARE(queue.operationCount(), 0);
}

void tst_Queues::workRunsOffTheMainThread()
{
    OperationQueue queue;
    std::atomic<int> onMain{0};
    for (int i = 0; i < 50; ++i) {
        auto operation = std::make_shared<BlockOperation>([&](Operation&) {
            onMain.fetch_add(platform::isMainThread());
        });
        operation->setCompletionBlock([&] { onMain.fetch_add(platform::isMainThread()); });
        queue.addOperation(operation);
    }
    SerialQueue serial(QStringLiteral("serial"));
    serial.sync([&] { onMain.fetch_add(platform::isMainThread()); });
    queue.waitUntilAllOperationsAreFinished();
    QCOMPARE(onMain.load(), 0);
}

void tst_Queues::finishedOperationIsNotCountedInItsCompletion()
{
    // A file's last block finds its block queue empty from its own completion.
    OperationQueue blocks(QStringLiteral("blocks"), 1);
    std::vector<int> countsSeen(3, -1);
    for (int i = 0; i < 3; ++i) {
        auto block = std::make_shared<BlockOperation>([](Operation&) {});
        block->setCompletionBlock([&, i] { countsSeen[i] = blocks.operationCount(); });
        blocks.addOperation(block);
    }
    blocks.waitUntilAllOperationsAreFinished();
    QCOMPARE(countsSeen.back(), 0);
    for (int count : countsSeen)
        QVERIFY(count >= 0 && count <= 2);
}

void tst_Queues::queueReleasedByItsOwnOperation()
{
    // An operation that owns its queue, kept alive only by the completion blocks of the
    // operations on that queue, as a file download owns its range queue.
    struct Owner {
        std::unique_ptr<OperationQueue> queue = std::make_unique<OperationQueue>(
            QStringLiteral("ranges"), 2, Priority::Background);
    };
    std::atomic<int> completions{0};
    std::atomic<bool> ownerGone{false};
    {
        auto owner = std::shared_ptr<Owner>(new Owner, [&](Owner* o) {
            delete o;
            ownerGone.store(true);
        });
        for (int i = 0; i < 20; ++i) {
            auto range = std::make_shared<BlockOperation>([](Operation&) {});
            range->setCompletionBlock([owner, &completions] { completions.fetch_add(1); });
            owner->queue->addOperation(range);
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(ownerGone.load(), 60000);
    QCOMPARE(completions.load(), 20);
}

void tst_Queues::serialQueueKeepsOrderAndRunsOneAtATime()
{
    SerialQueue queue(QStringLiteral("bkh.watcher.local"), Priority::Background);
    QCOMPARE(queue.name(), QStringLiteral("bkh.watcher.local"));
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 500; ++i) {
        queue.async([&, i] {
            if (inside.fetch_add(1) != 0)
                overlapped.store(true);
            order.push_back(i);
            inside.fetch_sub(1);
        });
    }
    int seenInSync = 0;
    queue.sync([&] { seenInSync = int(order.size()); });
    QCOMPARE(seenInSync, 500);
    QVERIFY(!overlapped.load());
    for (int i = 0; i < 500; ++i)
        QCOMPARE(order[i], i);

    // Blocks queued before destruction still run.
    std::atomic<int> late{0};
    {
        SerialQueue shortLived;
        for (int i = 0; i < 10; ++i)
            shortLived.async([&] { late.fetch_add(1); });
    }
    QCOMPARE(late.load(), 10);
}

void tst_Queues::serialSyncFromItsOwnQueueRunsInline()
{
    SerialQueue queue;
    std::vector<QString> steps;
    queue.sync([&] {
        QVERIFY(queue.isCurrent());
        steps.push_back("outer");
        queue.sync([&] { steps.push_back("inner"); });
        steps.push_back("after");
    });
    QVERIFY(!queue.isCurrent());
    QCOMPARE(steps, (std::vector<QString>{"outer", "inner", "after"}));
}

void tst_Queues::mainThreadHelpers()
{
    QVERIFY(platform::isMainThread());
    bool inline_ = false;
    platform::runOnMainAndWait([&] { inline_ = true; });
    QVERIFY(inline_);

    std::vector<int> posted;
    bool waitedOnMain = false;
    bool workerSawMain = true;
    QThread* worker = QThread::create([&] {
        workerSawMain = platform::isMainThread();
        for (int i = 0; i < 5; ++i)
            platform::postToMain([&, i] { posted.push_back(i); });
        platform::runOnMainAndWait([&] { waitedOnMain = platform::isMainThread(); });
    });
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 60000);
    delete worker;
    QVERIFY(!workerSawMain);
    QVERIFY(waitedOnMain);
    QTRY_COMPARE_WITH_TIMEOUT(posted.size(), size_t(5), 60000);
    QCOMPARE(posted, (std::vector<int>{0, 1, 2, 3, 4}));
}

QTEST_GUILESS_MAIN(tst_Queues)
#include "tst_Queues.moc"
