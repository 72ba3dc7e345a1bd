// Folder listings: loaded through enumerators, changed by change enumerations and signals.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/core/Log.h"

#include <QFile>
#include <QSet>

#include <sys/stat.h>

#include <unistd.h>

namespace fp {

using namespace std::chrono;

bool FuseHost::isShowableName(const QString& name)
{
    // "\\" separates the server path's components: such a name would stand for another path.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0))
           && size_t(name.toUtf8().size()) <= nameMax;
}

int FuseHost::newNameError(const QString& name)
{
    if (size_t(name.toUtf8().size()) > nameMax)
        return ENAMETOOLONG;
    return isShowableName(name) ? 0 : EINVAL;
}

std::shared_ptr<FuseHost::Listing> FuseHost::makeListing(const QList<ItemPtr>& items, EnumeratorPtr enumerator)
{
    auto listing = std::make_shared<Listing>();
    listing->enumerator = std::move(enumerator);
    listing->fetched = steady_clock::now();
    listing->items.reserve(items.size());
    for (const ItemPtr& item : items) {
        if (!item)
            continue;
        const QString name = item->filename();
        if (!isShowableName(name)) {
            BKH_LOG_WARNING(QStringLiteral("left out an entry whose name cannot be a file name: ") + name);
            continue;
        }
        if (listing->byName.contains(name) || listing->byIdentifier.contains(item->itemIdentifier()))
            continue;
        listing->byName.insert(name, int(listing->items.size()));
        listing->byIdentifier.insert(item->itemIdentifier(), int(listing->items.size()));
        listing->items.append(item);
    }
    return listing;
}

FuseHost::ListingPtr FuseHost::listing(const ItemIdentifier& container, const Request& request, int* error)
{
    return withLocalItems(container, loadListing(container, request, error));
}

FuseHost::ListingPtr FuseHost::loadListing(const ItemIdentifier& container, const Request& request, int* error)
{
    if (!m_connected.load()) {
        *error = EIO;
        return nullptr;
    }
    m_folderUse.listed(container);
    const auto isFresh = [&](const ListingPtr& current) {
        // The root changes only when signalled.
        return current && (container == rootContainer || steady_clock::now() - current->fetched < m_options.listingLifetime);
    };
    std::shared_ptr<ListingLoad> load;
    quint64 attemptsSeen = 0;
    ListingPtr current;
    {
        std::lock_guard lock(m_listingsMutex);
        current = m_listings.value(container);
        if (isFresh(current))
            return current;
        auto& slot = m_listingLoads[container];
        if (!slot)
            slot = std::make_shared<ListingLoad>();
        load = slot;
        // Shortly after a failed refresh the server is not asked again.
        if (load->lastError && steady_clock::now() - load->failedAt < m_options.listingRetryAfterFailure)
            return afterFailedRefresh(container, current, load->lastError, error);
        attemptsSeen = load->attempts;
    }
    // One refresh per folder at a time. While one runs, what is known answers; without that, a
    // caller waits and takes the refresh's outcome.
    std::unique_lock running(load->running, std::defer_lock);
    if (!current)
        running.lock();
    else if (!running.try_lock())
        return current;
    {
        std::lock_guard lock(m_listingsMutex);
        current = m_listings.value(container);
        if (isFresh(current))
            return current;
        if (load->attempts != attemptsSeen && load->lastError)
            return afterFailedRefresh(container, current, load->lastError, error);
    }
    int failure = 0;
    const ListingPtr fresh = refreshListing(container, current, request, &failure);
    std::lock_guard lock(m_listingsMutex);
    ++load->attempts;
    load->lastError = failure;
    if (!failure)
        return fresh;
    load->failedAt = steady_clock::now();
    return afterFailedRefresh(container, current, failure, error);
}

FuseHost::ListingPtr FuseHost::afterFailedRefresh(const ItemIdentifier& container, const ListingPtr& current, int failure,
                                                  int* error)
{
    if (current && failure != ENOENT)
        return current;
    if (failure == ENOENT)
        m_listings.remove(container);
    *error = failure;
    return nullptr;
}

FuseHost::ListingPtr FuseHost::refreshListing(const ItemIdentifier& container, const ListingPtr& current,
                                              const Request& request, int* error)
{
    const quint64 since = m_itemEpoch.load();
    if (current && current->enumerator) {
        const ChangesResult changes = calls::changes(current->enumerator, m_options.requestTimeout);
        if (changes.error) {
            BKH_LOG_ERROR(QStringLiteral("changes of ") + container + QStringLiteral(" failed: ") + changes.error->text());
            *error = changes.error->errnoValue();
            return nullptr;
        }
        applyChanges(changes.updated, changes.deleted, {container}, since);
        std::lock_guard lock(m_listingsMutex);
        return m_listings.value(container);
    }
    Error enumeratorError;
    const EnumeratorPtr enumerator =
        calls::enumerator(*m_extension, container, request, m_options.requestTimeout, &enumeratorError);
    if (!enumerator) {
        BKH_LOG_ERROR(QStringLiteral("no enumerator for ") + container + QStringLiteral(": ") + enumeratorError.text());
        *error = enumeratorError.errnoValue();
        return nullptr;
    }
    const ListingResult result = calls::allItems(enumerator, m_options.requestTimeout);
    if (result.error) {
        BKH_LOG_ERROR(QStringLiteral("listing of ") + container + QStringLiteral(" failed: ") + result.error->text());
        *error = result.error->errnoValue();
        // Not kept: the extension can let the folder go.
        enumerator->invalidate();
        return nullptr;
    }
    QList<ItemPtr> items = result.items;
    std::lock_guard lock(m_listingsMutex);
    preferSettledLocked(since, &items, nullptr, container);
    const ListingPtr fresh = makeListing(items, enumerator);
    m_listings.insert(container, fresh);
    return fresh;
}

void FuseHost::replaceItem(const ItemPtr& item)
{
    const ItemIdentifier identifier = item->itemIdentifier();
    std::optional<quint64> changedIno;
    {
        std::lock_guard lock(m_nodesMutex);
        // A number the kernel let go of keeps its identifier but has no node to update.
        const auto known = m_nodes.find(m_inoByIdentifier.value(identifier, 0));
        if (known != m_nodes.end()) {
            const ItemPtr old = known->second.item;
            known->second.item = item;
            known->second.itemEpoch = m_itemEpoch.load();
            if (!old || attributesDiffer(*old, *item))
                changedIno = known->first;
        }
    }
    {
        std::lock_guard lock(m_listingsMutex);
        const ItemIdentifier parent = item->parentItemIdentifier();
        const ListingPtr current = m_listings.value(parent);
        if (current) {
            const auto found = current->byIdentifier.constFind(identifier);
            if (found != current->byIdentifier.constEnd() && current->items.at(*found)->filename() == item->filename()) {
                auto copy = std::make_shared<Listing>(*current);
                copy->items[*found] = item;
                m_listings.insert(parent, copy);
            }
        }
    }
    // The kernel's attributes are out of date (a lock taken or released, new contents); this
    // request's thread must not tell the kernel itself. Unchanged items keep the kernel's pages.
    if (changedIno)
        queueInvalidation(Invalidation{0, {}, *changedIno, nullptr});
}

bool FuseHost::attributesDiffer(const Item& old, const Item& fresh)
{
    return !(old.itemVersion() == fresh.itemVersion()) || old.capabilities() != fresh.capabilities()
           || old.documentSize() != fresh.documentSize() || old.filename() != fresh.filename();
}

void FuseHost::applyChanges(const QList<ItemPtr>& serverUpdated, const QList<ItemIdentifier>& serverDeleted,
                            const QList<ItemIdentifier>& refreshedContainers, std::optional<quint64> fetchedSince)
{
    QList<ItemPtr> updated = serverUpdated;
    QList<ItemIdentifier> deleted = serverDeleted;
    QList<Invalidation> invalidations;
    auto inoFor = [this](const ItemIdentifier& identifier) { return inoOf(identifier).value_or(0); };
    {
        std::lock_guard lock(m_listingsMutex);
        if (fetchedSince) {
            preferSettledLocked(*fetchedSince, &updated, &deleted, std::nullopt);
        } else {
            // Our own change: an answer the server gave before it must not undo it.
            const auto now = steady_clock::now();
            for (const ItemIdentifier& identifier : deleted)
                m_settled.insert(identifier, Settled{++m_itemEpoch, nullptr, now});
            for (const ItemPtr& item : updated)
                if (item)
                    m_settled.insert(item->itemIdentifier(), Settled{++m_itemEpoch, item, now});
        }
        QHash<ItemIdentifier, std::shared_ptr<Listing>> changed;
        auto editable = [&](const ItemIdentifier& container) -> std::shared_ptr<Listing> {
            if (auto found = changed.value(container))
                return found;
            const ListingPtr current = m_listings.value(container);
            if (!current)
                return nullptr;
            auto copy = std::make_shared<Listing>(*current);
            changed.insert(container, copy);
            return copy;
        };
        for (const ItemIdentifier& identifier : deleted) {
            for (auto it = m_listings.constBegin(); it != m_listings.constEnd(); ++it) {
                if (!it.value()->byIdentifier.contains(identifier))
                    continue;
                const auto listing = editable(it.key());
                const int index = listing->byIdentifier.value(identifier, -1);
                if (index < 0)
                    continue;
                const QString name = listing->items.at(index)->filename();
                listing->items.removeAt(index);
                invalidations.append(Invalidation{inoFor(it.key()), name.toUtf8(), 0, nullptr});
                const quint64 gone = inoFor(identifier);
                if (gone)
                    invalidations.append(Invalidation{0, {}, gone, nullptr});
                // Indexes shift: rebuild below.
                listing->byIdentifier.clear();
                for (int i = 0; i < listing->items.size(); ++i)
                    listing->byIdentifier.insert(listing->items.at(i)->itemIdentifier(), i);
            }
        }
        for (const ItemPtr& item : updated) {
            if (!item)
                continue;
            const auto listing = editable(item->parentItemIdentifier());
            if (!listing)
                continue;
            const int index = listing->byIdentifier.value(item->itemIdentifier(), -1);
            const quint64 parentIno = inoFor(item->parentItemIdentifier());
            if (index < 0) {
                listing->byIdentifier.insert(item->itemIdentifier(), int(listing->items.size()));
                listing->items.append(item);
                invalidations.append(Invalidation{parentIno, item->filename().toUtf8(), 0, nullptr});
                continue;
            }
            const ItemPtr old = listing->items.at(index);
            listing->items[index] = item;
            if (old->filename() != item->filename()) {
                invalidations.append(Invalidation{parentIno, old->filename().toUtf8(), 0, nullptr});
                invalidations.append(Invalidation{parentIno, item->filename().toUtf8(), 0, nullptr});
            }
            if (attributesDiffer(*old, *item)) {
                if (const quint64 ino = inoFor(item->itemIdentifier()))
                    invalidations.append(Invalidation{0, {}, ino, nullptr});
            }
        }
        for (const ItemIdentifier& container : refreshedContainers)
            editable(container);
        for (auto it = changed.constBegin(); it != changed.constEnd(); ++it) {
            // Rebuilt through the same filter as a first listing.
            const auto rebuilt = makeListing(it.value()->items, it.value()->enumerator);
            m_listings.insert(it.key(), rebuilt);
        }
    }
    {
        // A server answer is as new as when it was asked for.
        const quint64 epoch = fetchedSince.value_or(m_itemEpoch.load());
        std::lock_guard lock(m_nodesMutex);
        for (const ItemPtr& item : updated) {
            if (!item)
                continue;
            const auto known = m_nodes.find(m_inoByIdentifier.value(item->itemIdentifier(), 0));
            if (known != m_nodes.end() && epoch >= known->second.itemEpoch) {
                known->second.item = item;
                known->second.itemEpoch = epoch;
            }
        }
    }
    for (Invalidation& invalidation : invalidations) {
        if (invalidation.parent || invalidation.ino)
            queueInvalidation(std::move(invalidation));
    }
}

std::optional<Error> FuseHost::signalEnumerator(const ItemIdentifier& container)
{
    if (!m_mounted.load())
        return Error::posix(ENODEV);
    if (!m_connected.load())
        return Error::posix(EIO);
    const Request request = Request::forProcess(getpid());
    const quint64 since = m_itemEpoch.load();
    if (container == rootContainer) {
        Error error;
        const EnumeratorPtr enumerator = m_extension->enumerator(rootContainer, request, &error);
        if (!enumerator)
            return error;
        const ListingResult result = calls::allItems(enumerator, m_options.requestTimeout);
        if (result.error)
            return result.error;
        QList<ItemIdentifier> deleted;
        {
            std::lock_guard lock(m_listingsMutex);
            if (const ListingPtr current = m_listings.value(rootContainer)) {
                QSet<ItemIdentifier> fresh;
                for (const ItemPtr& item : result.items)
                    fresh.insert(item->itemIdentifier());
                for (const ItemPtr& item : current->items)
                    if (!fresh.contains(item->itemIdentifier()))
                        deleted.append(item->itemIdentifier());
            }
        }
        applyChanges(result.items, deleted, {}, since);
        {
            std::lock_guard lock(m_listingsMutex);
            if (const ListingPtr current = m_listings.value(rootContainer)) {
                auto copy = std::make_shared<Listing>(*current);
                copy->enumerator = enumerator;
                m_listings.insert(rootContainer, copy);
            }
        }
        flushInvalidations();
        return std::nullopt;
    }
    EnumeratorPtr enumerator;
    if (container == workingSet) {
        // Saves that failed before are tried again.
        retryWriteBacksNow();
        // Only the folders still in use are listed again.
        releaseIdleFolders();
        Error error;
        enumerator = m_extension->enumerator(workingSet, request, &error);
        if (!enumerator)
            return error;
    } else {
        std::lock_guard lock(m_listingsMutex);
        if (const ListingPtr current = m_listings.value(container))
            enumerator = current->enumerator;
    }
    if (!enumerator)
        return std::nullopt; // nothing shown of it yet
    const ChangesResult changes = calls::changes(enumerator, m_options.requestTimeout);
    if (changes.error)
        return changes.error;
    QList<ItemIdentifier> refreshed;
    if (container != workingSet)
        refreshed.append(container);
    applyChanges(changes.updated, changes.deleted, refreshed, since);
    flushInvalidations();
    return std::nullopt;
}

FuseHost::ListingPtr FuseHost::withLocalItems(const ItemIdentifier& container, ListingPtr listing) const
{
    if (!listing)
        return listing;
    QList<ItemPtr> items;
    {
        std::lock_guard lock(m_listingsMutex);
        // Read with the local and hidden entries: an entry removed from the server once it is no
        // longer hidden is gone from the newest listing, not from one read before.
        if (const ListingPtr newest = m_listings.value(container))
            listing = newest;
        if (m_localItems.isEmpty() && m_hiddenItems.isEmpty())
            return listing;
        bool changed = false;
        items.reserve(listing->items.size());
        for (const ItemPtr& item : listing->items) {
            if (m_hiddenItems.contains(item->itemIdentifier()) && !m_localItems.contains(item->itemIdentifier()))
                changed = true;
            else
                items.append(item);
        }
        for (auto it = m_localItems.constBegin(); it != m_localItems.constEnd(); ++it) {
            if (it.value()->parentItemIdentifier() != container || listing->byIdentifier.contains(it.key()))
                continue;
            items.append(it.value());
            changed = true;
        }
        if (!changed)
            return listing;
    }
    // A new file waiting for its first write-back is listed beside the server's entries.
    auto shown = makeListing(items, listing->enumerator);
    shown->fetched = listing->fetched;
    return shown;
}

ItemPtr FuseHost::addLocalItem(const ItemIdentifier& identifier, const QString& staged)
{
    auto item = std::make_shared<TemplateItem>();
    item->identifier = identifier;
    item->parent = parentOf(identifier);
    item->name = nameOf(identifier);
    item->granted = localCapabilities;
    struct stat st {};
    if (::stat(QFile::encodeName(staged).constData(), &st) == 0) {
        item->size = quint64(st.st_size);
        item->modified = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec, Qt::UTC);
    }
    quint64 parentIno = 0;
    {
        std::lock_guard lock(m_listingsMutex);
        m_localItems.insert(identifier, item);
    }
    parentIno = inoOf(item->parent).value_or(0);
    if (parentIno)
        queueInvalidation(Invalidation{parentIno, item->name.toUtf8(), 0, nullptr});
    return item;
}

void FuseHost::forgetLocalItem(const ItemIdentifier& identifier, const ItemPtr& fresh)
{
    // Listed before the local entry goes, so that no look-up finds neither.
    applyChanges({fresh}, {}, {});
    replaceItem(fresh);
    std::lock_guard lock(m_listingsMutex);
    m_localItems.remove(identifier);
}

void FuseHost::preferSettledLocked(quint64 since, QList<ItemPtr>* items, QList<ItemIdentifier>* deleted,
                                   const std::optional<ItemIdentifier>& listedFolder)
{
    if (m_settled.isEmpty())
        return;
    // No answer is asked for longer than a request may run.
    const auto now = steady_clock::now();
    m_settled.removeIf([&](const auto& entry) { return now - entry.value().at > 2 * m_options.requestTimeout; });
    // A settled entry without an item: we removed it.
    const auto newer = [&](const ItemIdentifier& identifier) -> const Settled* {
        const auto found = m_settled.constFind(identifier);
        return found != m_settled.constEnd() && found->epoch > since ? &*found : nullptr;
    };
    QSet<ItemIdentifier> present;
    for (ItemPtr& item : *items) {
        if (!item)
            continue;
        present.insert(item->itemIdentifier());
        if (const Settled* settled = newer(item->itemIdentifier()))
            item = settled->item;
    }
    items->removeAll(nullptr);
    if (deleted)
        deleted->removeIf([&](const ItemIdentifier& identifier) {
            const Settled* settled = newer(identifier);
            return settled && settled->item;
        });
    if (listedFolder)
        for (auto it = m_settled.constBegin(); it != m_settled.constEnd(); ++it)
            if (it->epoch > since && it->item && it->item->parentItemIdentifier() == *listedFolder
                && !present.contains(it.key()))
                items->append(it->item);
}

ItemPtr FuseHost::preferSettled(quint64 since, const ItemPtr& item)
{
    if (m_itemEpoch.load() == since)
        return item;
    QList<ItemPtr> items{item};
    std::lock_guard lock(m_listingsMutex);
    preferSettledLocked(since, &items, nullptr, std::nullopt);
    return items.isEmpty() ? item : items.first();
}

ItemPtr FuseHost::localItem(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_listingsMutex);
    return m_localItems.value(identifier);
}

void FuseHost::dropLocalItem(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_listingsMutex);
    m_localItems.remove(identifier);
}

std::optional<QString> FuseHost::userVisiblePath(const ItemIdentifier& identifier) const
{
    if (identifier == rootContainer)
        return m_options.mountPoint;
    QStringList names;
    ItemIdentifier current = identifier;
    std::lock_guard lock(m_listingsMutex);
    for (int depth = 0; depth < 256 && current != rootContainer; ++depth) {
        bool found = false;
        for (auto it = m_listings.constBegin(); it != m_listings.constEnd(); ++it) {
            const int index = it.value()->byIdentifier.value(current, -1);
            if (index >= 0) {
                names.prepend(it.value()->items.at(index)->filename());
                current = it.key();
                found = true;
                break;
            }
        }
        if (!found)
            return std::nullopt;
    }
    return m_options.mountPoint + QLatin1Char('/') + names.join(QLatin1Char('/'));
}

} // namespace fp
