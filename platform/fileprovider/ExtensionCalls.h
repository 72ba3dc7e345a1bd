#pragma once

#include "platform/fileprovider/FileProviderExtension.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace fp {

/// One result that the first completion delivers and later ones cannot change; a waiter that
/// gives up leaves it to be dropped by whoever completes last.
template <typename T>
class Pending {
public:
    /// True for the first call only.
    bool complete(T value)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_value)
                return false;
            m_value = std::move(value);
        }
        m_condition.notify_all();
        return true;
    }
    /// The value, or nothing when the time ran out first.
    std::optional<T> wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_condition.wait_for(lock, timeout, [this] { return m_value.has_value(); });
        return m_value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::optional<T> m_value;
};

struct ItemResult {
    ItemPtr item;
    std::optional<Error> error;
};

struct FetchResult {
    std::optional<QString> contents;
    ItemPtr item;
    std::optional<Error> error;
};

struct ListingResult {
    QList<ItemPtr> items;
    std::optional<Error> error;
};

struct ChangesResult {
    QList<ItemPtr> updated;
    QList<ItemIdentifier> deleted;
    std::optional<SyncAnchor> anchor;
    std::optional<Error> error;
};

/// Blocking calls into an extension, each ending with a time-out error (ETIMEDOUT) when the
/// extension does not complete in time. The extension's own blocking work (a look-up waiting for
/// the server) runs on a thread of the calls' own, so that the caller's wait really ends; a
/// result that comes later still lands in the extension's caches. Callers hold none of their
/// own locks.
namespace calls {

/// The time-out error: a POSIX ETIMEDOUT with a text that says so.
Error timedOut(const QString& what);

/// The extension's enumerator of `container`, made off the caller's thread (making one may list
/// the folder); nothing with *error set when there is none or it took too long.
EnumeratorPtr enumerator(ReplicatedExtension& extension, const ItemIdentifier& container, const Request& request,
                         std::chrono::milliseconds timeout, Error* error);

ItemResult item(ReplicatedExtension& extension, const ItemIdentifier& identifier, const Request& request,
                std::chrono::milliseconds timeout);
/// item(), waiting `timeout` at most: nothing when it ran out. The answer that comes after that goes to
/// `late` instead, once, on whichever thread the extension ends it.
std::optional<ItemResult> item(ReplicatedExtension& extension, const ItemIdentifier& identifier, const Request& request,
                               std::chrono::milliseconds timeout, std::function<void(const ItemResult&)> late);

/// `started` receives the request's progress before the wait begins, so that an interrupt can
/// cancel it.
FetchResult fetchContents(ReplicatedExtension& extension, const ItemIdentifier& identifier, const Request& request,
                          std::chrono::milliseconds timeout,
                          const std::function<void(const std::shared_ptr<Progress>&)>& started);

/// Every page, from the initial page sorted by name until the last; the enumerator stays alive
/// meanwhile.
ListingResult allItems(const EnumeratorPtr& enumerator, std::chrono::milliseconds timeout);

/// The changes since the enumerator's anchor, until a finish that says nothing more is coming.
ChangesResult changes(const EnumeratorPtr& enumerator, std::chrono::milliseconds timeout);

} // namespace calls
} // namespace fp

namespace fp::calls {

struct ChangeResult {
    ItemPtr item;
    ItemFields pending = 0;
    std::optional<Error> error;
};

using Started = std::function<void(const std::shared_ptr<Progress>&)>;
/// Called once with a change's result, on whichever thread the extension ends it.
using ChangeEnded = std::function<void(ChangeResult)>;

/// createItem without waiting: `ended` gets its result (neither an item nor an error is EIO); no
/// time-out of its own. `started` receives the request's progress, so that it can be cancelled.
void startCreateItem(ReplicatedExtension& extension, const ItemPtr& itemTemplate, ItemFields fields,
                     const std::optional<QString>& contents, const Request& request, const Started& started,
                     ChangeEnded ended);
/// modifyItem without waiting; as startCreateItem.
void startModifyItem(ReplicatedExtension& extension, const ItemPtr& item, ItemFields fields,
                     const std::optional<QString>& contents, const Request& request, ModifyItemOptions options,
                     const Started& started, ChangeEnded ended);

/// createItem, waiting; a completion with neither an item nor an error is a failure (EIO).
/// `started` receives the request's progress, so that it can be cancelled.
ChangeResult createItem(ReplicatedExtension& extension, const ItemPtr& itemTemplate, ItemFields fields,
                        const std::optional<QString>& contents, const Request& request, std::chrono::milliseconds timeout,
                        const Started& started = {});
/// modifyItem, waiting; as createItem.
ChangeResult modifyItem(ReplicatedExtension& extension, const ItemPtr& item, ItemFields fields,
                        const std::optional<QString>& contents, const Request& request, std::chrono::milliseconds timeout,
                        ModifyItemOptions options = 0, const Started& started = {});
std::optional<Error> deleteItem(ReplicatedExtension& extension, const ItemIdentifier& identifier,
                                const ItemVersion& version, const Request& request, std::chrono::milliseconds timeout);

/// fetchContentsInPlace, waiting for its completion; `landed` is handed on as it is (it runs on
/// the extension's threads while this waits). The call itself runs off the caller's thread;
/// `started` receives the request's progress there. On time-out the fetch is cancelled and the
/// wait goes on a little for its end, so that `target` is seldom still written after the return.
ItemResult fetchContentsInPlace(ReplicatedExtension& extension, const ItemIdentifier& identifier, const ItemPtr& known,
                                const QString& target, FetchRangesObserver landed, const Request& request,
                                std::chrono::milliseconds timeout, const Started& started = {});
/// fetchPartialContents, waiting as fetchContentsInPlace does; nothing when the range is in `target`.
std::optional<Error> fetchPartialContents(ReplicatedExtension& extension, const ItemIdentifier& identifier,
                                          const ItemVersion& version, const QString& target, quint64 offset,
                                          quint64 length, const Request& request, std::chrono::milliseconds timeout,
                                          const Started& started = {});

} // namespace fp::calls
