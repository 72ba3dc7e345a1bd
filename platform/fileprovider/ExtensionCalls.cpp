/*
 * Turns the extension's callback-style operations into calls that block for a bounded time. A call
 * usually shares a one-shot Pending with the completion callback, starts the operation on a pool
 * thread and waits; whichever side finishes last releases the Pending, so a late completion never
 * touches a dead stack frame. Listings and change queries repeat that step, page by page or batch
 * by batch, against one deadline. Create and modify also have a form that does not wait, and their
 * waiting forms are built on it. The in-place and partial fetches add a cancel on time-out that
 * works even when the request has not yet returned its progress.
 */
#include "platform/fileprovider/ExtensionCalls.h"

#include <QFile>
#include <QThreadPool>

#include <atomic>
#include <cerrno>

namespace fp::calls {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative: once the deadline has passed the result is 0, and a wait of 0 still picks up a
// value that is already there. The cast drops fractions, so 0.9 ms left counts as 0.
std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Gathers one page: items add up over several didEnumerate calls until the first finish, which
// hands them over through `result`. It takes a single finish, so each page needs an observer of
// its own.
class PageObserver : public EnumerationObserver {
public:
    struct Page {
        QList<ItemPtr> items;
        std::optional<fp::Page> nextPage;
        std::optional<Error> error;
    };

    void didEnumerate(const QList<ItemPtr>& items) override
    {
        std::lock_guard lock(m_mutex);
        // Items that come after the finish are dropped, as the list has already been moved out by
        // then.
        if (!m_finished)
            m_items += items;
    }
    void finishEnumerating(const std::optional<fp::Page>& nextPage) override { finish(nextPage, std::nullopt); }
    void finishEnumeratingWithError(const Error& error) override { finish(std::nullopt, error); }
    std::optional<qint64> suggestedPageSize() const override { return std::nullopt; }

    Pending<Page> result;

private:
    void finish(const std::optional<fp::Page>& nextPage, const std::optional<Error>& error)
    {
        QList<ItemPtr> items;
        {
            std::lock_guard lock(m_mutex);
            if (m_finished)
                return;
            m_finished = true;
            items = std::move(m_items);
        }
        // Completed after m_mutex is released, so the waiter is not woken while this observer is
        // still locked. The flag set above lets only one thread get here.
        result.complete(Page{items, nextPage, error});
    }

    std::mutex m_mutex;
    bool m_finished = false;
    QList<ItemPtr> m_items;
};

// Gathers one batch of changes. Unlike PageObserver it keeps the result itself: `finished` is only
// the signal, and the waiter then reads the batch with take().
class CollectingChangeObserver : public ChangeObserver {
public:
    void didUpdate(const QList<ItemPtr>& items) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_finished)
            m_result.updated += items;
    }
    void didDeleteItems(const QList<ItemIdentifier>& identifiers) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_finished)
            m_result.deleted += identifiers;
    }
    void finishEnumeratingChanges(const SyncAnchor& anchor, bool moreComing) override
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        m_result.anchor = anchor;
        m_moreComing = moreComing;
        m_finished = true;
        // Signalled with m_mutex still held, after every field is set. A waiter that wakes at once
        // blocks in take() until this method returns, and so sees the whole batch.
        finished.complete(true);
    }
    void finishEnumeratingWithError(const Error& error) override
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        // What was gathered before the error stays in m_result beside it; the anchor stays empty,
        // since only a good finish sets it.
        m_result.error = error;
        m_finished = true;
        finished.complete(true);
    }

    // Meant to be called after `finished` has completed; before that it would give a partial
    // batch. It copies, so the observer keeps its own result.
    ChangesResult take(bool* moreComing)
    {
        std::lock_guard lock(m_mutex);
        *moreComing = m_moreComing;
        return m_result;
    }

    Pending<bool> finished;

private:
    std::mutex m_mutex;
    bool m_finished = false;
    bool m_moreComing = false;
    ChangesResult m_result;
};

/// Runs `work` on a thread of the calls' own, so that the caller's wait can end before it does.
void runDetached(std::function<void()> work)
{
    // Threads that wait on the server a while: many, and gone once idle. Its end at exit waits
    // for them, and they end once the network session is stopped.
    static QThreadPool pool;
    // Runs once, on the first call and before any work is started. The pool's default limit
    // follows the number of processor cores, so a few calls blocked on the server would hold up
    // all the others.
    static const bool configured = [] {
        pool.setMaxThreadCount(256);
        pool.setExpiryTimeout(30000);
        return true;
    }();
    Q_UNUSED(configured);
    // With all 256 threads busy the work is queued, and the time it spends in the queue counts
    // against the caller's time-out.
    pool.start(std::move(work));
}

/// As runDetached, holding the extension until the work is done.
void runOffCaller(ReplicatedExtension& extension, std::function<void(ReplicatedExtension&)> work)
{
    // Empty when no shared_ptr owns the extension. The work then runs on the caller's thread, and
    // the caller's time-out starts only after it has returned.
    std::shared_ptr<ReplicatedExtension> owner = extension.weak_from_this().lock();
    if (!owner) {
        // Not shared: nothing could keep it alive past the wait.
        work(extension);
        return;
    }
    // The closure owns a reference, so if the others are released meanwhile, the extension is
    // destroyed on the pool thread.
    runDetached([owner = std::move(owner), work = std::move(work)] { work(*owner); });
}

} // namespace

Error timedOut(const QString& what)
{
    Error error = Error::posix(ETIMEDOUT);
    error.description = what + QStringLiteral(" did not complete in time");
    // The server did not answer in time: an outage, as a request's own time-out is.
    error.serverUnreachable = true;
    return error;
}

ItemResult item(ReplicatedExtension& extension, const ItemIdentifier& identifier, const Request& request,
                std::chrono::milliseconds timeout)
{
    // Shared with the callback, which may run long after this function returned. For the same
    // reason the identifier and the request are captured by value.
    auto pending = std::make_shared<Pending<ItemResult>>();
    runOffCaller(extension, [pending, identifier, request](ReplicatedExtension& running) {
        running.item(identifier, request, [pending](const ItemPtr& item, const std::optional<Error>& error) {
            pending->complete(ItemResult{item, error});
        });
    });
    if (auto result = pending->wait(timeout))
        return *result;
    return {nullptr, timedOut(QStringLiteral("item lookup"))};
}

std::optional<ItemResult> item(ReplicatedExtension& extension, const ItemIdentifier& identifier, const Request& request,
                               std::chrono::milliseconds timeout, std::function<void(const ItemResult&)> late)
{
    // The answer goes to the waiter or, once it gave up, to `late`: to one of them, once.
    struct Answer {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<ItemResult> result;
        // Set by the first completion on either path, so that a repeated one is ignored even after
        // `late` was chosen.
        bool answered = false;
        bool gaveUp = false;
        std::function<void(const ItemResult&)> late;
    };
    auto answer = std::make_shared<Answer>();
    answer->late = std::move(late);
    runOffCaller(extension, [answer, identifier, request](ReplicatedExtension& running) {
        running.item(identifier, request, [answer](const ItemPtr& item, const std::optional<Error>& error) {
            // Declared outside the locked block so that the callback is moved out under the lock
            // but called without it; it may then take its own locks or call back in here.
            std::function<void(const ItemResult&)> late;
            {
                std::lock_guard lock(answer->mutex);
                if (answer->answered)
                    return;
                answer->answered = true;
                if (!answer->gaveUp) {
                    answer->result = ItemResult{item, error};
                    answer->arrived.notify_all();
                    return;
                }
                late = std::move(answer->late);
            }
            if (late)
                late(ItemResult{item, error});
        });
    });
    // Locked only now: runOffCaller may run the work on this very thread, and a completion inside
    // it takes the same mutex.
    std::unique_lock lock(answer->mutex);
    if (answer->arrived.wait_for(lock, timeout, [&] { return answer->result.has_value(); }))
        return answer->result;
    // The lock is held from the last check of `result` to the return, so no answer can slip in
    // between and be lost. A completion from here on goes to `late`, which may already be running
    // when the caller sees the empty return.
    answer->gaveUp = true;
    return std::nullopt;
}

EnumeratorPtr enumerator(ReplicatedExtension& extension, const ItemIdentifier& container, const Request& request,
                         std::chrono::milliseconds timeout, Error* error)
{
    // Carries the enumerator and its error together, as the pool thread must not write through the
    // caller's `error`: the caller may have left by then.
    struct Made {
        EnumeratorPtr enumerator;
        Error error;
    };
    auto pending = std::make_shared<Pending<Made>>();
    runOffCaller(extension, [pending, container, request](ReplicatedExtension& running) {
        Made made;
        made.enumerator = running.enumerator(container, request, &made.error);
        pending->complete(std::move(made));
    });
    const std::optional<Made> made = pending->wait(timeout);
    if (!made) {
        *error = timedOut(QStringLiteral("listing"));
        return nullptr;
    }
    // `*error` is written on failure only; on success it keeps whatever the caller had in it.
    if (!made->enumerator)
        *error = made->error;
    return made->enumerator;
}

FetchResult fetchContents(ReplicatedExtension& extension, const ItemIdentifier& identifier, const Request& request,
                          std::chrono::milliseconds timeout,
                          const std::function<void(const std::shared_ptr<Progress>&)>& started)
{
    auto pending = std::make_shared<Pending<FetchResult>>();
    // The call is made on the caller's own thread, so the progress is at hand before the wait;
    // `timeout` starts counting once the call has returned.
    const std::shared_ptr<Progress> progress = extension.fetchContents(
        identifier, std::nullopt, request,
        [pending](const std::optional<QString>& contents, const ItemPtr& item, const std::optional<Error>& error) {
            if (!pending->complete(FetchResult{contents, item, error}) && contents)
                // A second completion's file has no taker.
                QFile::remove(*contents);
        });
    if (started && progress)
        started(progress);
    if (auto result = pending->wait(timeout))
        return *result;
    // If cancelling ends the request at once, its completion reaches `pending` before the time-out
    // does below, and the caller gets that result.
    if (progress)
        progress->cancel();
    // A completion that still comes finds the result taken and removes its file.
    if (!pending->complete(FetchResult{std::nullopt, nullptr, timedOut(QStringLiteral("fetch"))})) {
        // A real completion got in between the end of the wait and the line above. Its value is
        // already stored, so a wait of 0 returns it, and its file goes to the caller instead of
        // being left behind.
        if (auto result = pending->wait(std::chrono::milliseconds(0)))
            return *result;
    }
    return {std::nullopt, nullptr, timedOut(QStringLiteral("fetch"))};
}

ListingResult allItems(const EnumeratorPtr& enumerator, std::chrono::milliseconds timeout)
{
    // One budget for the whole listing, not for each page: with 10 s in all and a first page that
    // took 7 s, the second has 3 s.
    const Clock::time_point deadline = Clock::now() + timeout;
    ListingResult listing;
    fp::Page page = initialPageSortedByName();
    for (;;) {
        auto observer = std::make_shared<PageObserver>();
        // The copies keep the enumerator and the observer alive for a page that is still being
        // listed after this function gave up.
        runDetached([enumerator, observer, page] { enumerator->enumerateItems(observer, page); });
        const auto result = observer->result.wait(remaining(deadline));
        if (!result)
            return {{}, timedOut(QStringLiteral("listing"))};
        // An error or a time-out discards the pages already gathered, so a caller never takes part
        // of a folder for the whole.
        if (result->error)
            return {{}, result->error};
        listing.items += result->items;
        if (!result->nextPage)
            return listing;
        page = *result->nextPage;
    }
}

ChangesResult changes(const EnumeratorPtr& enumerator, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    // The two levels of optional differ: from wait(), an empty outer one means that time ran out,
    // an empty inner one that the enumerator answered without an anchor.
    auto anchorPending = std::make_shared<Pending<std::optional<SyncAnchor>>>();
    runDetached([enumerator, anchorPending] {
        enumerator->currentSyncAnchor(
            [anchorPending](const std::optional<SyncAnchor>& anchor) { anchorPending->complete(anchor); });
    });
    const auto anchorResult = anchorPending->wait(remaining(deadline));
    if (!anchorResult)
        return {{}, {}, std::nullopt, timedOut(QStringLiteral("sync anchor"))};
    // Without an anchor the changes are asked for from a default-constructed one.
    SyncAnchor anchor = anchorResult->value_or(SyncAnchor());

    ChangesResult all;
    for (;;) {
        auto observer = std::make_shared<CollectingChangeObserver>();
        runDetached([enumerator, observer, anchor] { enumerator->enumerateChanges(observer, anchor); });
        // Tests whether a value arrived, not the bool itself; errors are signalled through
        // `finished` too and are found in the batch below.
        if (!observer->finished.wait(remaining(deadline)))
            return {{}, {}, std::nullopt, timedOut(QStringLiteral("change listing"))};
        bool moreComing = false;
        ChangesResult part = observer->take(&moreComing);
        // Returns the failing batch alone: its error with whatever it had gathered. Changes of
        // earlier batches in `all` are dropped.
        if (part.error)
            return part;
        all.updated += part.updated;
        all.deleted += part.deleted;
        // Replaced by each batch, so the caller gets the last one's anchor. Three batches that say
        // more, more, done add up their changes and return the third anchor.
        all.anchor = part.anchor;
        // A batch that ended without an error has an anchor; the second test guards the
        // dereference below.
        if (!moreComing || !part.anchor)
            return all;
        anchor = *part.anchor;
    }
}

} // namespace fp::calls

namespace fp::calls {
namespace {

// Makes sure that a result without an item carries an error, so callers can test `error` alone.
// The pending fields pass through unchanged.
ChangeResult completed(ChangeResult result, const QString& what)
{
    if (!result.item && !result.error)
        result.error = Error{Error::posixDomain, EIO, what + QStringLiteral(" ended with neither an item nor an error")};
    return result;
}

// An empty `result` means that the wait ran out. The request is not cancelled for that and may
// still go through later; a caller that wants it stopped uses the progress given to `started`.
ChangeResult checked(std::optional<ChangeResult> result, const QString& what)
{
    if (!result)
        return {nullptr, 0, timedOut(what)};
    return *result;
}

/// The extension's completion, told once.
auto endedOnce(ChangeEnded ended, const QString& what)
{
    // The flag is shared because a std::function can be copied: all copies of the completion must
    // see the same one. The exchange lets one caller through even when two complete at the same
    // moment.
    return [once = std::make_shared<std::atomic<bool>>(false), ended = std::move(ended),
            what](const ItemPtr& item, ItemFields rest, bool, const std::optional<Error>& error) {
        if (!once->exchange(true))
            ended(completed(ChangeResult{item, rest, error}, what));
    };
}

} // namespace

void startCreateItem(ReplicatedExtension& extension, const ItemPtr& itemTemplate, ItemFields fields,
                     const std::optional<QString>& contents, const Request& request, const Started& started,
                     ChangeEnded ended)
{
    // Captures copies of all that the work uses, since this function may return before the work
    // has begun.
    runOffCaller(extension, [=](ReplicatedExtension& running) {
        const auto progress = running.createItem(itemTemplate, fields, contents, 0, request,
                                                 endedOnce(ended, QStringLiteral("create")));
        // Runs on the thread that made the call, after createItem has returned; a request that
        // ends quickly may have reported to `ended` before this.
        if (started && progress)
            started(progress);
    });
}

void startModifyItem(ReplicatedExtension& extension, const ItemPtr& item, ItemFields fields,
                     const std::optional<QString>& contents, const Request& request, ModifyItemOptions options,
                     const Started& started, ChangeEnded ended)
{
    runOffCaller(extension, [=](ReplicatedExtension& running) {
        // The item's own version is passed as the base of the change, so `item` must not be null.
        // It is read when the work runs, not when it is queued.
        const auto progress = running.modifyItem(item, item->itemVersion(), fields, contents, options, request,
                                                 endedOnce(ended, QStringLiteral("modify")));
        if (started && progress)
            started(progress);
    });
}

ChangeResult createItem(ReplicatedExtension& extension, const ItemPtr& itemTemplate, ItemFields fields,
                        const std::optional<QString>& contents, const Request& request, std::chrono::milliseconds timeout,
                        const Started& started)
{
    auto pending = std::make_shared<Pending<ChangeResult>>();
    startCreateItem(extension, itemTemplate, fields, contents, request, started,
                    [pending](ChangeResult result) { pending->complete(std::move(result)); });
    return checked(pending->wait(timeout), QStringLiteral("create"));
}

ChangeResult modifyItem(ReplicatedExtension& extension, const ItemPtr& item, ItemFields fields,
                        const std::optional<QString>& contents, const Request& request, std::chrono::milliseconds timeout,
                        ModifyItemOptions options, const Started& started)
{
    auto pending = std::make_shared<Pending<ChangeResult>>();
    startModifyItem(extension, item, fields, contents, request, options, started,
                    [pending](ChangeResult result) { pending->complete(std::move(result)); });
    return checked(pending->wait(timeout), QStringLiteral("modify"));
}

std::optional<Error> deleteItem(ReplicatedExtension& extension, const ItemIdentifier& identifier,
                                const ItemVersion& version, const Request& request, std::chrono::milliseconds timeout)
{
    auto pending = std::make_shared<Pending<std::optional<Error>>>();
    runOffCaller(extension, [=](ReplicatedExtension& running) {
        running.deleteItem(identifier, version, 0, request,
                           [pending](const std::optional<Error>& error) { pending->complete(error); });
    });
    // The outer optional tells whether the deletion completed in time; the inner one is its
    // outcome, empty on success.
    if (auto result = pending->wait(timeout))
        return *result;
    return timedOut(QStringLiteral("delete"));
}

} // namespace fp::calls

namespace fp::calls {
namespace {

/// The progress of a request started off the caller's thread, cancelled however late it comes
/// once the caller has given up.
class StartedRequest {
public:
    void started(const std::shared_ptr<Progress>& progress)
    {
        bool cancel;
        {
            std::lock_guard lock(m_mutex);
            m_progress = progress;
            // Storing the progress and reading the flag under one lock pairs with giveUp():
            // whichever of the two comes second sees what the first wrote, so the cancel is
            // neither missed nor made twice.
            cancel = m_givenUp;
        }
        // Called without the lock, as cancelling may run a completion on this thread.
        if (cancel && progress)
            progress->cancel();
    }
    void giveUp()
    {
        std::shared_ptr<Progress> progress;
        {
            std::lock_guard lock(m_mutex);
            m_givenUp = true;
            progress = m_progress;
        }
        // Null when the call has not returned its progress yet; started() then does the
        // cancelling.
        if (progress)
            progress->cancel();
    }

private:
    std::mutex m_mutex;
    std::shared_ptr<Progress> m_progress;
    bool m_givenUp = false;
};

/// How long a caller that gave up still waits for the cancelled request's end.
constexpr std::chrono::milliseconds endAfterCancel(2000);

/// Starts `call` off the caller's thread and waits for what it completes `pending` with; on
/// time-out cancels it and waits a little for its end.
template <typename T>
std::optional<T> waitForRequest(ReplicatedExtension& extension, const std::shared_ptr<Pending<T>>& pending,
                                std::function<std::shared_ptr<Progress>(ReplicatedExtension&)> call,
                                std::chrono::milliseconds timeout, const Started& started)
{
    auto request = std::make_shared<StartedRequest>();
    runOffCaller(extension, [request, call = std::move(call), started](ReplicatedExtension& running) {
        const std::shared_ptr<Progress> progress = call(running);
        if (started && progress)
            started(progress);
        // Also reached when the caller has already given up; the progress is then cancelled right
        // here.
        request->started(progress);
    });
    if (auto result = pending->wait(timeout))
        return result;
    request->giveUp();
    // The outcome of this second wait is ignored: even a request that ends well in it is reported
    // as timed out. It adds at most 2 s, and no more than the time-out itself: 30 s can become 32
    // s, 500 ms can become 1 s.
    pending->wait(std::min(timeout, endAfterCancel));
    return std::nullopt;
}

} // namespace

ItemResult fetchContentsInPlace(ReplicatedExtension& extension, const ItemIdentifier& identifier, const ItemPtr& known,
                                const QString& target, FetchRangesObserver landed, const Request& request,
                                std::chrono::milliseconds timeout, const Started& started)
{
    auto pending = std::make_shared<Pending<ItemResult>>();
    const auto result = waitForRequest<ItemResult>(
        extension, pending,
        [=](ReplicatedExtension& running) {
            return running.fetchContentsInPlace(identifier, known, target, landed, request,
                                                [pending](const ItemPtr& item, const std::optional<Error>& error) {
                                                    pending->complete(ItemResult{item, error});
                                                });
        },
        timeout, started);
    if (!result)
        return {nullptr, timedOut(QStringLiteral("fetch"))};
    // A completion that carries nothing is turned into a failure, so that a null item never passes
    // for success.
    if (!result->item && !result->error)
        return {nullptr, Error{Error::posixDomain, EIO, QStringLiteral("fetch ended with neither an item nor an error")}};
    return *result;
}

std::optional<Error> fetchPartialContents(ReplicatedExtension& extension, const ItemIdentifier& identifier,
                                          const ItemVersion& version, const QString& target, quint64 offset,
                                          quint64 length, const Request& request, std::chrono::milliseconds timeout,
                                          const Started& started)
{
    auto pending = std::make_shared<Pending<std::optional<Error>>>();
    // Empty on time-out; otherwise it holds the extension's own answer, which is itself empty on
    // success.
    const auto result = waitForRequest<std::optional<Error>>(
        extension, pending,
        [=](ReplicatedExtension& running) {
            return running.fetchPartialContents(identifier, version, target, offset, length, request,
                                                [pending](const std::optional<Error>& error) { pending->complete(error); });
        },
        timeout, started);
    if (!result)
        return timedOut(QStringLiteral("partial fetch"));
    return *result;
}

} // namespace fp::calls
