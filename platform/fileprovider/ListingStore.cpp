// Folder listings: loaded through enumerators, changed in place by change enumerations, signals and
// our own changes.
#include "platform/fileprovider/ListingStore.h"

#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/fileprovider/TestPause.h"
#include "platform/core/Log.h"
#include "platform/core/WindowsNames.h"

#include <QFile>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace fp {

using namespace std::chrono;

namespace {

constexpr size_t nameMax = 255;

} // namespace

ListingStore::ListingStore(Options options, NodeTable& nodes, InvalidationQueue& invalidations)
    : m_options(options), m_nodes(nodes), m_invalidations(invalidations)
{
}

bool ListingStore::isShowableName(const QString& name)
{
    // "\\" separates the server path's components: such a name would stand for another path.
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0))
           && size_t(name.toUtf8().size()) <= nameMax;
}

bool ListingStore::attributesDiffer(const Item& old, const Item& fresh)
{
    return !(old.itemVersion() == fresh.itemVersion()) || old.capabilities() != fresh.capabilities()
           || old.documentSize() != fresh.documentSize() || old.filename() != fresh.filename();
}

bool ListingStore::sameFolderEntry(const Item& old, const Item& fresh)
{
    return old.capabilities() == fresh.capabilities() && old.filename() == fresh.filename();
}

bool ListingStore::isFreshLocked(const ItemIdentifier& container) const
{
    const auto folder = m_folders.value(container);
    // The root changes only when signalled.
    return folder && !folder->kept && (container == rootContainer || steady_clock::now() - folder->fetched < m_options.listingLifetime);
}

bool ListingStore::localFolderLocked(const ItemIdentifier& container)
{
    if (!m_madeHere.contains(container))
        return false;
    if (!m_folders.contains(container)) {
        auto folder = std::make_shared<Folder>();
        folder->fetched = steady_clock::now();
        m_folders.insert(container, folder);
    }
    return true;
}

int ListingStore::load(const ItemIdentifier& container, const Request& request, bool ahead)
{
    // What a read of a folder that moved meanwhile found says nothing of what is at its path now: the
    // folder there is read again.
    int outcome = 0;
    for (int again = 0; again < 8; ++again) {
        bool moved = false;
        outcome = loadOnce(container, request, ahead, &moved);
        if (!moved)
            break;
    }
    return outcome;
}

int ListingStore::loadOnce(const ItemIdentifier& container, const Request& request, bool ahead, bool* moved)
{
    std::shared_ptr<Load> load;
    quint64 attemptsSeen = 0;
    bool known = false;
    bool kept = false;
    {
        std::lock_guard lock(m_mutex);
        // The server has nothing to list yet.
        if (isFreshLocked(container) || localFolderLocked(container))
            return 0;
        auto& slot = m_loads[container];
        if (!slot)
            slot = std::make_shared<Load>();
        load = slot;
        // Shortly after a failed refresh the server is not asked again.
        if (load->lastError && load->lastError != EAGAIN && steady_clock::now() - load->failedAt < m_options.retryAfterFailure)
            return afterFailedRefreshLocked(container, load->lastError);
        attemptsSeen = load->attempts;
        const auto folder = m_folders.value(container);
        known = folder != nullptr;
        kept = folder && folder->kept;
    }
    // One refresh per folder at a time. While one runs, what is known answers; without that, a
    // caller waits and takes the refresh's outcome.
    if (ahead)
        load->readingAhead += 1;
    const auto aheadDone = qScopeGuard([&] {
        if (ahead)
            load->readingAhead -= 1;
    });
    if (!known) {
        load->running.acquire();
    } else if (!load->running.try_acquire()) {
        // A refresh read ahead of the program is as good as its own: it waits for that one, as long as
        // it would wait for its own. What a run before listed answers only when the server does not.
        if (ahead || (load->readingAhead.load() == 0 && !kept))
            return 0;
        if (m_silent.load() || !load->running.try_acquire_for(m_options.listingWait)) {
            if (takenAsSilent(container))
                return 0;
            load->running.acquire();
        }
    }
    {
        std::unique_lock lock(m_mutex);
        if (isFreshLocked(container) || localFolderLocked(container)) {
            lock.unlock();
            load->running.release();
            return 0;
        }
        if (load->attempts != attemptsSeen && load->lastError) {
            const int outcome = afterFailedRefreshLocked(container, *load, load->lastError, moved);
            lock.unlock();
            load->running.release();
            return outcome;
        }
        known = m_folders.contains(container);
    }
    if (known && !ahead)
        return refreshBehind(container, request, load, moved);
    const auto done = qScopeGuard([&] { load->running.release(); });
    const int failure = refreshNoted(container, request, load);
    if (!failure)
        return 0;
    std::lock_guard lock(m_mutex);
    return afterFailedRefreshLocked(container, *load, failure, moved);
}

int ListingStore::refreshNoted(const ItemIdentifier& container, const Request& request, const std::shared_ptr<Load>& load)
{
    const int failure = refresh(container, request, load);
    {
        std::lock_guard lock(m_mutex);
        ++load->attempts;
        load->lastError = failure;
        // A read a rename cut short is no failure of the server's: the next one asks again.
        if (failure && failure != EAGAIN)
            load->failedAt = steady_clock::now();
    }
    if (!failure || failure == ENOENT)
        serverAnswered();
    return failure;
}

int ListingStore::refreshBehind(const ItemIdentifier& container, const Request& request, const std::shared_ptr<Load>& load,
                                bool* moved)
{
    // While the server is silent one refresh at a time asks whether it answers again.
    if (m_silent.load() && m_behindRunning.load() > 0) {
        load->running.release();
        return 0;
    }
    auto ended = std::make_shared<Pending<int>>();
    m_behindRunning += 1;
    m_behind.post([this, container, request, load, ended] {
        const int failure = refreshNoted(container, request, load);
        load->running.release();
        m_behindRunning -= 1;
        ended->complete(failure);
    });
    std::optional<int> failure = ended->wait(m_silent.load() ? milliseconds(0) : m_options.listingWait);
    if (!failure) {
        if (takenAsSilent(container))
            return 0;
        // Let go meanwhile: only the refresh can tell what is there.
        while (!(failure = ended->wait(m_options.requestTimeout))) {
        }
    }
    if (!*failure)
        return 0;
    std::lock_guard lock(m_mutex);
    return afterFailedRefreshLocked(container, *load, *failure, moved);
}

bool ListingStore::takenAsSilent(const ItemIdentifier& container)
{
    if (!m_silent.exchange(true))
        BKH_LOG_WARNING(QStringLiteral("no answer to the listing of ") + container
                        + QStringLiteral(" in time: what the drive holds answers until the server does"));
    std::lock_guard lock(m_mutex);
    return m_folders.contains(container);
}

void ListingStore::lookUpUnanswered(const ItemIdentifier& identifier)
{
    if (!m_silent.exchange(true))
        BKH_LOG_WARNING(QStringLiteral("no answer to the look-up of ") + identifier
                        + QStringLiteral(" in time: what the drive holds answers until the server does"));
}

void ListingStore::serverAnswered()
{
    if (m_silent.exchange(false))
        BKH_LOG_INFO(QStringLiteral("the server answers again: look-ups wait for old listings' refreshes"));
}

ListingStore::OwnListing ListingStore::answerOwnListing(const ItemIdentifier& container)
{
    std::lock_guard lock(m_mutex);
    const auto folder = m_folders.value(container);
    if (!folder || !folder->ownOnly || isFreshLocked(container) || m_madeHere.contains(container))
        return OwnListing::wait;
    auto& load = m_loads[container];
    if (!load)
        load = std::make_shared<Load>();
    return load->refreshingBehind.exchange(true) ? OwnListing::answer : OwnListing::answerAndRefresh;
}

bool ListingStore::holdsAlreadyLocked(const Folder& folder, const QList<ItemPtr>& updated,
                                      const QList<ItemIdentifier>& deleted) const
{
    for (const ItemPtr& item : updated) {
        if (!item)
            continue;
        const auto found = folder.byIdentifier.constFind(item->itemIdentifier());
        if (found == folder.byIdentifier.constEnd())
            return false;
        // A folder's date moves with what is made or removed in it: its own listing tells of that.
        const Item& held = *folder.entries.at(*found);
        if (held.isFolder() && item->isFolder() ? !sameFolderEntry(held, *item) : attributesDiffer(held, *item))
            return false;
    }
    return std::none_of(deleted.cbegin(), deleted.cend(),
                        [&](const ItemIdentifier& gone) { return folder.byIdentifier.contains(gone); });
}

void ListingStore::refreshedBehind(const ItemIdentifier& container)
{
    std::lock_guard lock(m_mutex);
    if (const auto load = m_loads.value(container))
        load->refreshingBehind = false;
}

int ListingStore::readServer(const ItemIdentifier& container, const Request& request, QList<ItemPtr>* onServer)
{
    std::shared_ptr<Load> load;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_loads[container];
        if (!slot)
            slot = std::make_shared<Load>();
        load = slot;
    }
    load->running.acquire();
    const auto done = qScopeGuard([&] { load->running.release(); });
    EnumeratorPtr enumerator = enumeratorOf(container);
    if (!enumerator) {
        if (const int failure = refresh(container, request, load))
            return failure;
        if (!(enumerator = enumeratorOf(container)))
            return EIO;
    }
    // A change enumeration lists the folder on the server; a new enumerator's first page may not.
    const quint64 since = m_itemEpoch.load();
    const ChangesResult changes = calls::changes(enumerator, m_options.requestTimeout);
    if (changes.error) {
        BKH_LOG_ERROR(QStringLiteral("changes of ") + container + QStringLiteral(": ") + changes.error->text());
        return changes.error->errnoValue();
    }
    apply(changes.updated, changes.deleted, since);
    *onServer = changes.updated;
    serverAnswered();
    {
        std::lock_guard lock(m_mutex);
        if (const auto folder = m_folders.value(container)) {
            folder->fetched = steady_clock::now();
            if (folder->ownOnly)
                endOwnDateLocked(container);
            folder->ownOnly = false;
            folder->kept = false;
        }
    }
    dropGoneUnlisted(container, request);
    return 0;
}

void ListingStore::dropGoneUnlisted(const ItemIdentifier& container, const Request& request)
{
    QList<ItemIdentifier> unlisted;
    {
        std::lock_guard lock(m_mutex);
        if (const auto folder = m_folders.value(container))
            unlisted = folder->unlisted.values();
    }
    // Under a rename of ours the server has them by other paths: asked once it has ended.
    if (unlisted.isEmpty() || (m_renameInFlight && m_renameInFlight(container)))
        return;
    const quint64 since = m_itemEpoch.load();
    QList<ItemIdentifier> gone;
    for (const ItemIdentifier& identifier : std::as_const(unlisted)) {
        const ItemResult there = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
        if (there.error && there.error->isNoSuchItem())
            gone.append(identifier);
        else if (there.error)
            break;   // the server could not say: nothing is known of the rest either
    }
    if (gone.isEmpty())
        return;
    apply({}, gone, since);
    std::lock_guard lock(m_mutex);
    if (const auto folder = m_folders.value(container); folder && folder->ownOnly) {
        endOwnDateLocked(container);
        folder->ownOnly = false;
    }
}

int ListingStore::afterFailedRefreshLocked(const ItemIdentifier& container, const Load& load, int failure, bool* moved)
{
    // The folder moved while it was read: the read no longer stands for the path. One the mount shows
    // there again is read again; otherwise the path is stale, not missing: the caller finds the folder
    // where it is now (it may be back by then).
    const bool letGo = failure == EAGAIN && !m_folders.contains(container);
    if (m_loads.value(container).get() != &load || letGo) {
        if (m_folders.contains(container))
            return 0;
        const ItemPtr shown = container == rootContainer ? nullptr : findLocked(parentOf(container), nameOf(container), false);
        *moved = shown && shown->isFolder() && shown->itemIdentifier() == container;
        // A listing let go in place stands for nothing the mount shows any more: the folder is gone.
        return *moved ? failure : letGo && m_loads.value(container).get() == &load ? ENOENT : ESTALE;
    }
    return afterFailedRefreshLocked(container, failure);
}

int ListingStore::afterFailedRefreshLocked(const ItemIdentifier& container, int failure)
{
    if (failure == ENOENT) {
        m_folders.remove(container);
        forgetLetGoBelowLocked(container);
        return failure;
    }
    return m_folders.contains(container) ? 0 : failure;
}

bool ListingStore::stillThere(const ItemIdentifier& onServer, const Request& request) const
{
    // A rename is one step on the server: a folder still at its old path after the read was there
    // all through it, so the read is whole (a rename held by the server, or sent again after a restart).
    const ItemResult there = calls::item(*m_extension, onServer, request, m_options.requestTimeout);
    return there.item && there.item->isFolder();
}

int ListingStore::refresh(const ItemIdentifier& container, const Request& request, const std::shared_ptr<Load>& load)
{
    const quint64 since = m_itemEpoch.load();
    if (const EnumeratorPtr current = enumeratorOf(container)) {
        const bool renaming = m_renameInFlight && m_renameInFlight(container);
        const ChangesResult changes = calls::changes(current, m_options.requestTimeout);
        testPause(QByteArrayLiteral("listingChangesRead:").append(container.toUtf8()).constData());
        if (changes.error && !changes.error->serverUnreachable
            && (renaming || m_itemEpoch.load() != since || (m_renameInFlight && m_renameInFlight(container)))) {
            // A rename of it may have cut the changes short: read afresh once it is over.
            BKH_LOG_INFO(QStringLiteral("changes of ") + container + QStringLiteral(" read again: ") + changes.error->text());
            if (m_settleRenames)
                m_settleRenames(container);
            setEnumerator(container, nullptr);
            current->invalidate();
            return refresh(container, request, load);
        }
        if (changes.error) {
            BKH_LOG_ERROR(QStringLiteral("changes of ") + container + QStringLiteral(": ") + changes.error->text());
            return changes.error->errnoValue();
        }
        bool stillOwn = false;
        {
            std::lock_guard lock(m_mutex);
            if (const auto folder = m_folders.value(container); folder && folder->ownOnly) {
                QList<ItemPtr> updated = changes.updated;
                QList<ItemIdentifier> deleted = changes.deleted;
                preferSettledLocked(since, &updated, &deleted, std::nullopt);
                stillOwn = holdsAlreadyLocked(*folder, updated, deleted);
            }
        }
        apply(changes.updated, changes.deleted, since);
        {
            std::lock_guard lock(m_mutex);
            const auto folder = m_folders.value(container);
            // Let go while its changes were read (the folder, or one above, removed or replaced meanwhile): the
            // server did not fail; what is at the path now is read again, if anything.
            if (!folder)
                return EAGAIN;
            folder->fetched = steady_clock::now();
            if (folder->ownOnly && !stillOwn)
                endOwnDateLocked(container);
            folder->ownOnly = folder->ownOnly && stillOwn;
            folder->kept = false;
        }
        dropGoneUnlisted(container, request);
        return 0;
    }
    // A folder whose rename waits is listed where the server has it, under the paths the mount shows;
    // asked again where the rename put it when it landed meanwhile.
    const auto serverPath = [&] { return m_serverPath ? m_serverPath(container) : container; };
    ItemIdentifier onServer;
    // The rename may have been under way: once it has ended, the server's path may be another.
    const auto movedMeanwhile = [&] {
        if (m_settleRenames)
            m_settleRenames(container);
        return serverPath() != onServer;
    };
    EnumeratorPtr enumerator;
    ListingResult result;
    for (int attempt = 0;; ++attempt) {
        onServer = serverPath();
        // Renamed there and back on the server while it was read, it may end at the same path: the
        // read that missed it is made again once those renames are over.
        const quint64 settledBefore = m_itemEpoch.load();
        const bool renaming = m_renameInFlight && m_renameInFlight(container);
        const auto readAgain = [&](const Error& failure) {
            if (attempt >= 2)
                return false;
            if (onServer != container)
                return movedMeanwhile();
            if (failure.serverUnreachable
                || (!renaming && m_itemEpoch.load() == settledBefore && !(m_renameInFlight && m_renameInFlight(container))))
                return false;
            movedMeanwhile();
            return true;
        };
        Error enumeratorError;
        enumerator = calls::enumerator(*m_extension, onServer, request, m_options.requestTimeout, &enumeratorError);
        if (!enumerator) {
            if (readAgain(enumeratorError))
                continue;
            BKH_LOG_ERROR(QStringLiteral("no enumerator for ") + container + QStringLiteral(": ") + enumeratorError.text());
            return enumeratorError.errnoValue();
        }
        result = calls::allItems(enumerator, m_options.requestTimeout);
        if (!result.error && onServer != container && m_renameInFlight && m_renameInFlight(container)
            && serverPath() == onServer && stillThere(onServer, request))
            break;
        if (!result.error && onServer != container && ((m_renameInFlight && m_renameInFlight(container)) || serverPath() != onServer)) {
            // The rename may have moved the folder while it was read: what was read may miss entries. A
            // folder already known answers as it is; one not known is read again once the rename is over.
            enumerator->invalidate();
            bool known = false;
            {
                std::lock_guard lock(m_mutex);
                known = m_folders.contains(container);
            }
            if (!known && attempt < 2 && movedMeanwhile())
                continue;
            return EAGAIN;
        }
        if (!result.error)
            break;
        // Not kept: the extension can let the folder go.
        enumerator->invalidate();
        if (readAgain(*result.error))
            continue;
        BKH_LOG_ERROR(QStringLiteral("listing of ") + container + QStringLiteral(" failed: ") + result.error->text());
        return result.error->errnoValue();
    }
    testPause(QByteArrayLiteral("listingRead:").append(container.toUtf8()).constData());
    QList<ItemPtr> items = result.items;
    if (onServer != container) {
        // Its enumerator names the server's paths: not kept, the next refresh lists afresh.
        enumerator->invalidate();
        for (ItemPtr& item : items) {
            if (!item)
                continue;
            auto moved = TemplateItem::of(*item);
            moved->identifier = childIdentifier(container, item->filename());
            moved->parent = container;
            moved->granted = item->capabilities();
            item = moved;
        }
    }
    const auto made = [&] {
        auto folder = std::make_shared<Folder>();
        folder->enumerator = onServer == container ? enumerator : nullptr;
        folder->fetched = steady_clock::now();
        return folder;
    };
    // Filled before the lock, which every look-up takes: filled again only when our own changes settled
    // meanwhile. The listing it replaces goes once the lock is let go.
    auto folder = made();
    fill(*folder, items);
    std::shared_ptr<Folder> old;
    std::unique_lock lock(m_mutex);
    if (m_loads.value(container) != load) {
        // The folder moved or was let go meanwhile: this listing names paths no longer there.
        lock.unlock();
        enumerator->invalidate();
        return ENOENT;
    }
    // After the early return: the check reads the store, and must not once the lock is let go.
    const CheckedChange checked{*this, "refresh"};
    if (m_settledOrder.upper_bound(since) != m_settledOrder.cend()) {
        QSet<ItemIdentifier> listed;
        for (const ItemPtr& item : std::as_const(items))
            if (item)
                listed.insert(item->itemIdentifier());
        preferSettledLocked(since, &items, nullptr, container);
        folder = made();
        fill(*folder, items);
        for (const ItemPtr& item : std::as_const(items))
            if (item && !listed.contains(item->itemIdentifier()) && folder->byIdentifier.contains(item->itemIdentifier()))
                folder->unlisted.insert(item->itemIdentifier());
    }
    old = m_folders.value(container);
    if (old && old->ownOnly) {
        folder->ownOnly = holdsAlreadyLocked(*old, items, {})
                          && std::count(items.cbegin(), items.cend(), nullptr) + qsizetype(old->entries.size()) == items.size();
        if (!folder->ownOnly)
            endOwnDateLocked(container);
    }
    m_folders.insert(container, folder);
    return 0;
}

void ListingStore::fill(Folder& folder, const QList<ItemPtr>& items) const
{
    folder.byIdentifier.reserve(items.size());
    folder.byName.reserve(items.size());
    m_entriesCopied += quint64(items.size());
    for (const ItemPtr& item : items)
        if (item)
            insertLocked(folder, item);
}

bool ListingStore::insertLocked(Folder& folder, const ItemPtr& item) const
{
    const QString name = item->filename();
    if (!isShowableName(name)) {
        BKH_LOG_WARNING(QStringLiteral("left out an entry whose name cannot be a file name: ") + name);
        return false;
    }
    if (folder.byName.contains(name) || folder.byIdentifier.contains(item->itemIdentifier()))
        return false;
    const quint64 order = folder.nextOrder++;
    folder.entries.emplace(order, item);
    folder.byName.insert(name, order);
    folder.byShareName[shareNameKey(name)].append(order);
    folder.byIdentifier.insert(item->itemIdentifier(), order);
    return true;
}

ItemPtr ListingStore::removeLocked(Folder& folder, const ItemIdentifier& identifier)
{
    const auto found = folder.byIdentifier.constFind(identifier);
    if (found == folder.byIdentifier.constEnd())
        return nullptr;
    const auto entry = folder.entries.find(*found);
    const ItemPtr item = entry->second;
    folder.byName.remove(item->filename());
    const QString key = shareNameKey(item->filename());
    if (const auto same = folder.byShareName.find(key); same != folder.byShareName.end()) {
        same->removeOne(*found);
        if (same->isEmpty())
            folder.byShareName.erase(same);
    }
    folder.entries.erase(entry);
    folder.byIdentifier.erase(found);
    folder.unlisted.remove(identifier);
    return item;
}

bool ListingStore::isShownLocked(const ItemPtr& item) const
{
    // Asked for every entry listed: with nothing hidden or left, the identifier is not built.
    if (m_hidden.isEmpty() && m_left.isEmpty())
        return true;
    return isShownLocked(item, item->itemIdentifier());
}

bool ListingStore::isShownLocked(const ItemPtr& item, const ItemIdentifier& identifier) const
{
    // A hidden entry only waits for its removal, unless a new file of its name stands for it (and is
    // not a new item in its place).
    if (isLeftLocked(item))
        return false;
    return !m_hidden.contains(identifier) || (m_localItems.contains(identifier) && !m_replaced.contains(identifier));
}

bool ListingStore::isLeftLocked(const ItemPtr& item) const
{
    if (m_left.isEmpty())
        return false;
    const auto left = m_left.constFind(item->itemIdentifier());
    return left != m_left.constEnd() && !item->isFolder() && left->contains(item->documentSize().value_or(0));
}

bool ListingStore::isLocalShownLocked(const Folder& folder, const ItemPtr& local) const
{
    const ItemIdentifier& identifier = local->itemIdentifier();
    const auto server = folder.byIdentifier.constFind(identifier);
    return server == folder.byIdentifier.constEnd() || m_replaced.contains(identifier)
           || isLeftLocked(folder.entries.at(*server));
}

ItemPtr ListingStore::find(const ItemIdentifier& container, const QString& name) const
{
    std::lock_guard lock(m_mutex);
    return findLocked(container, name, false);
}

ItemPtr ListingStore::known(const ItemIdentifier& container, const QString& name) const
{
    std::lock_guard lock(m_mutex);
    return findLocked(container, name, true);
}

ItemPtr ListingStore::findLocked(const ItemIdentifier& container, const QString& name, bool onlyKnown) const
{
    const auto folder = m_folders.value(container);
    if (!folder)
        return nullptr;
    if (const auto found = folder->byName.constFind(name); found != folder->byName.constEnd()) {
        const ItemPtr item = folder->entries.at(*found);
        // Every look-up comes here: the item builds its identifier on each call.
        const ItemIdentifier identifier = item->itemIdentifier();
        // A hidden entry of the name (one the mount renamed to another case, say) does not stop the
        // search: the name still reaches what the mount shows in another case.
        if (!m_replaced.contains(identifier) && !isLeftLocked(item) && isShownLocked(item, identifier))
            return !onlyKnown || isConfirmedLocked(*folder, identifier) ? item : nullptr;
    }
    // A file only here until its save lands: the server cannot tell more of it.
    const auto locals = m_localByFolder.constFind(container);
    const ItemPtr local = locals == m_localByFolder.constEnd() ? nullptr : locals->byName.value(name);
    if (local && isLocalShownLocked(*folder, local))
        return local;
    // Another case's entry might give way to this name's on the server: asked.
    if (onlyKnown)
        return nullptr;
    // The share finds the same name in another case.
    const QString key = shareNameKey(name);
    for (const quint64 order : folder->byShareName.value(key))
        if (const ItemPtr item = folder->entries.at(order); isShownLocked(item))
            return item;
    if (locals != m_localByFolder.constEnd())
        for (const QString& other : locals->byShareName.value(key))
            if (const ItemPtr item = locals->byName.value(other); isLocalShownLocked(*folder, item))
                return item;
    return nullptr;
}

QList<ItemPtr> ListingStore::shown(const ItemIdentifier& container) const
{
    QList<ItemPtr> items;
    std::lock_guard lock(m_mutex);
    const auto folder = m_folders.value(container);
    if (!folder)
        return items;
    items.reserve(qsizetype(folder->entries.size()));
    for (const auto& [order, item] : folder->entries)
        if (isShownLocked(item))
            items.append(item);
    // A new file waiting for its first write-back is listed beside the server's entries.
    if (const auto locals = m_localByFolder.constFind(container); locals != m_localByFolder.constEnd())
        for (const ItemPtr& local : locals->byName)
            if (isLocalShownLocked(*folder, local))
                items.append(local);
    m_entriesCopied += quint64(items.size());
    return items;
}

bool ListingStore::hasShownEntries(const ItemIdentifier& container) const
{
    std::lock_guard lock(m_mutex);
    const auto folder = m_folders.value(container);
    if (!folder)
        return false;
    for (const auto& [order, item] : folder->entries)
        if (isShownLocked(item))
            return true;
    if (const auto locals = m_localByFolder.constFind(container); locals != m_localByFolder.constEnd())
        for (const ItemPtr& local : locals->byName)
            if (isLocalShownLocked(*folder, local))
                return true;
    return false;
}

bool ListingStore::isConfirmedLocked(const Folder& folder, const ItemIdentifier& identifier) const
{
    // The root's listing is not refreshed by age: only its entries' own look-ups count.
    const auto now = steady_clock::now();
    if (parentOf(identifier) != rootContainer && !folder.kept && now - folder.fetched < m_options.listingLifetime)
        return true;
    const auto confirmed = m_confirmed.constFind(identifier);
    return confirmed != m_confirmed.constEnd() && now - *confirmed < m_options.listingLifetime;
}

void ListingStore::confirmLocked(const ItemIdentifier& identifier)
{
    const auto now = steady_clock::now();
    // Pruned when it has doubled: a look-up costs the same however many files were just written.
    if (m_confirmed.size() >= m_confirmedPruneAt) {
        m_confirmed.removeIf([&](const auto& entry) { return now - entry.value() >= m_options.listingLifetime; });
        m_confirmedPruneAt = std::max<qsizetype>(4096, 2 * m_confirmed.size());
    }
    m_confirmed.insert(identifier, now);
}

std::chrono::milliseconds ListingStore::knownFor(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    if (m_localItems.contains(identifier))
        return m_options.listingLifetime;
    const auto now = steady_clock::now();
    auto until = now;
    const ItemIdentifier parent = parentOf(identifier);
    if (const auto folder = m_folders.value(parent); folder && parent != rootContainer) {
        until = std::max(until, folder->fetched + m_options.listingLifetime);
        // A folder the drive made answers as it holds until the read behind the programs tells otherwise,
        // which drops what the kernel keeps of what changed.
        if (folder->ownOnly)
            until = std::max(until, now + m_options.listingLifetime);
    }
    if (const auto confirmed = m_confirmed.constFind(identifier); confirmed != m_confirmed.constEnd())
        until = std::max(until, *confirmed + m_options.listingLifetime);
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
}

ItemPtr ListingStore::knownItem(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return shownItemLocked(identifier, false);
}

ItemPtr ListingStore::shownItem(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return shownItemLocked(identifier, true);
}

ItemPtr ListingStore::shownItemLocked(const ItemIdentifier& identifier, bool anyAge) const
{
    const auto folder = m_folders.value(parentOf(identifier));
    if (!folder)
        return nullptr;
    const auto found = folder->byIdentifier.constFind(identifier);
    if (found == folder->byIdentifier.constEnd())
        return nullptr;
    const ItemPtr item = folder->entries.at(*found);
    return isShownLocked(item, identifier) && (anyAge || isConfirmedLocked(*folder, identifier)) ? item : nullptr;
}

ItemPtr ListingStore::listed(const ItemIdentifier& container, const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    const auto folder = m_folders.value(container);
    if (!folder)
        return nullptr;
    const auto found = folder->byIdentifier.constFind(identifier);
    return found == folder->byIdentifier.constEnd() ? nullptr : folder->entries.at(*found);
}

bool ListingStore::isFresh(const ItemIdentifier& container) const
{
    std::lock_guard lock(m_mutex);
    return isFreshLocked(container) || m_madeHere.contains(container);
}

QList<ItemIdentifier> ListingStore::staleSubfolders(const ItemIdentifier& container) const
{
    std::lock_guard lock(m_mutex);
    QList<ItemIdentifier> stale;
    const auto folder = m_folders.value(container);
    if (!folder)
        return stale;
    for (const auto& [order, item] : folder->entries) {
        if (!item->isFolder() || !isShownLocked(item))
            continue;
        const ItemIdentifier& identifier = item->itemIdentifier();
        const auto below = m_folders.value(identifier);
        if (below && !below->ownOnly && !isFreshLocked(identifier) && !m_madeHere.contains(identifier))
            stale.append(identifier);
    }
    return stale;
}

QList<ItemIdentifier> ListingStore::listedFolders() const
{
    std::lock_guard lock(m_mutex);
    return m_folders.keys();
}

EnumeratorPtr ListingStore::enumeratorOf(const ItemIdentifier& container) const
{
    std::lock_guard lock(m_mutex);
    const auto folder = m_folders.value(container);
    return folder ? folder->enumerator : nullptr;
}

void ListingStore::setEnumerator(const ItemIdentifier& container, EnumeratorPtr enumerator)
{
    std::lock_guard lock(m_mutex);
    if (const auto folder = m_folders.value(container)) {
        // Set once the server's listing is applied.
        folder->kept = folder->kept && !enumerator;
        folder->enumerator = std::move(enumerator);
    }
}

QList<ItemIdentifier> ListingStore::listedIdentifiers(const ItemIdentifier& container) const
{
    std::lock_guard lock(m_mutex);
    const auto folder = m_folders.value(container);
    return folder ? folder->byIdentifier.keys() : QList<ItemIdentifier>{};
}

void ListingStore::dropListingsBelowLocked(const ItemIdentifier& identifier, QList<EnumeratorPtr>* released)
{
    m_folders.removeIf([&](const auto& entry) {
        if (!movedIdentifier(entry.key(), identifier, identifier))
            return false;
        if (entry.value()->enumerator)
            released->append(entry.value()->enumerator);
        m_ownDates.remove(entry.key());
        return true;
    });
    forgetLetGoBelowLocked(identifier);
}

void ListingStore::forgetLetGoBelowLocked(const ItemIdentifier& identifier)
{
    if (m_letGo.isEmpty())
        return;
    m_letGoOrder.removeIf([&](const ItemIdentifier& key) {
        if (!movedIdentifier(key, identifier, identifier))
            return false;
        m_letGoEntries -= m_letGo.take(key).size() + 1;
        return true;
    });
}

void ListingStore::apply(const QList<ItemPtr>& serverUpdated, const QList<ItemIdentifier>& serverDeleted,
                         std::optional<quint64> fetchedSince, bool ownBytes)
{
    QList<ItemPtr> updated = serverUpdated;
    QList<ItemIdentifier> deleted = serverDeleted;
    QList<EnumeratorPtr> released;
    {
        std::lock_guard lock(m_mutex);
        const CheckedChange checked{*this, "apply"};
        if (fetchedSince) {
            preferSettledLocked(*fetchedSince, &updated, &deleted, std::nullopt);
        } else {
            // Our own change: an answer the server gave before it must not undo it.
            const auto now = steady_clock::now();
            for (const ItemIdentifier& identifier : deleted) {
                settleLocked(identifier, nullptr, now);
                m_confirmed.remove(identifier);
            }
            for (const ItemPtr& item : updated) {
                if (!item)
                    continue;
                settleLocked(item->itemIdentifier(), item, now);
                confirmLocked(item->itemIdentifier());
            }
        }
        for (const ItemIdentifier& identifier : deleted) {
            const ItemIdentifier parent = parentOf(identifier);
            if (const auto folder = m_folders.value(parent)) {
                if (const ItemPtr gone = removeLocked(*folder, identifier)) {
                    m_invalidations.entry(m_nodes.inoOf(parent).value_or(0), gone->filename());
                    m_invalidations.inode(m_nodes.inoOf(identifier).value_or(0));
                }
            }
            // A folder replaced by another of its name must not answer with its old entries.
            dropListingsBelowLocked(identifier, &released);
        }
        for (const ItemPtr& item : updated) {
            if (!item)
                continue;
            const auto folder = m_folders.value(item->parentItemIdentifier());
            if (!folder)
                continue;
            const auto listed = qScopeGuard([&] {
                if (!folder->byIdentifier.contains(item->itemIdentifier()))
                    return;
                if (fetchedSince)
                    folder->unlisted.remove(item->itemIdentifier());
                else
                    folder->unlisted.insert(item->itemIdentifier());
            });
            const quint64 parentIno = m_nodes.inoOf(item->parentItemIdentifier()).value_or(0);
            const auto found = folder->byIdentifier.constFind(item->itemIdentifier());
            if (found == folder->byIdentifier.constEnd()) {
                if (!insertLocked(*folder, item))
                    continue;
                // A folder made here is the kernel's entry already, and may be a program's working
                // directory, which an entry's invalidation takes away: its attributes only.
                const ItemPtr local = m_localItems.value(item->itemIdentifier());
                if (item->isFolder() && local && local->isFolder() && local->filename() == item->filename())
                    m_invalidations.inode(m_nodes.inoOf(item->itemIdentifier()).value_or(0));
                // So is a file of ours whose save landed: forgotten, the kernel would lose its pages too.
                else if (ownBytes && local && !local->isFolder() && local->filename() == item->filename())
                    m_invalidations.attributes(m_nodes.inoOf(item->itemIdentifier()).value_or(0));
                else
                    m_invalidations.entry(parentIno, item->filename());
                continue;
            }
            const ItemPtr old = folder->entries.at(*found);
            if (old->filename() != item->filename()) {
                removeLocked(*folder, item->itemIdentifier());
                insertLocked(*folder, item);
                m_invalidations.entry(parentIno, old->filename());
                m_invalidations.entry(parentIno, item->filename());
            } else {
                folder->entries[*found] = item;
            }
            if (attributesDiffer(*old, *item) && ownBytes)
                m_invalidations.attributes(m_nodes.inoOf(item->itemIdentifier()).value_or(0));
            else if (attributesDiffer(*old, *item))
                m_invalidations.inode(m_nodes.inoOf(item->itemIdentifier()).value_or(0));
        }
        // A server answer is as new as when it was asked for.
        const quint64 epoch = fetchedSince.value_or(m_itemEpoch.load());
        for (const ItemPtr& item : updated)
            if (item)
                m_nodes.updateItem(item->itemIdentifier(), item, epoch, [](const Item&, const Item&) { return false; });
    }
    for (const EnumeratorPtr& enumerator : released)
        enumerator->invalidate();
}

void ListingStore::replaceItem(const ItemPtr& item, bool ownBytes)
{
    // The kernel's attributes are out of date (a lock taken or released, new contents); unchanged items
    // keep the kernel's pages.
    if (const auto changed = m_nodes.updateItem(item->itemIdentifier(), item, m_itemEpoch.load(), attributesDiffer))
        ownBytes ? m_invalidations.attributes(*changed) : m_invalidations.inode(*changed);
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "replaceItem"};
    const auto folder = m_folders.value(item->parentItemIdentifier());
    if (!folder)
        return;
    const auto found = folder->byIdentifier.constFind(item->itemIdentifier());
    if (found != folder->byIdentifier.constEnd() && folder->entries.at(*found)->filename() == item->filename()) {
        folder->entries[*found] = item;
        confirmLocked(item->itemIdentifier());
    }
}

void ListingStore::pruneSettledLocked() const
{
    // No answer is asked for longer than a request may run.
    const auto now = steady_clock::now();
    // At most once a second: every look-up comes here, and a clone leaves thousands of entries.
    if (now - m_settledPruned < seconds(1))
        return;
    m_settledPruned = now;
    // The oldest settled first: their epochs grow with their times.
    for (auto oldest = m_settledOrder.begin(); oldest != m_settledOrder.end();) {
        const auto entry = m_settled.find(oldest->second);
        if (now - entry->at <= 2 * m_options.requestTimeout)
            break;
        m_settled.erase(entry);
        oldest = m_settledOrder.erase(oldest);
    }
}

void ListingStore::settleLocked(const ItemIdentifier& identifier, const ItemPtr& item, steady_clock::time_point at)
{
    const quint64 epoch = ++m_itemEpoch;
    if (const auto before = m_settled.constFind(identifier); before != m_settled.constEnd())
        m_settledOrder.erase(before->epoch);
    m_settled.insert(identifier, Settled{epoch, item, at});
    m_settledOrder.emplace(epoch, identifier);
}

void ListingStore::preferSettledLocked(quint64 since, QList<ItemPtr>* items, QList<ItemIdentifier>* deleted,
                                       const std::optional<ItemIdentifier>& listedFolder) const
{
    if (m_settled.isEmpty())
        return;
    pruneSettledLocked();
    // Only what settled after the answer was asked for is walked: after a clone thousands settled before.
    const auto newest = m_settledOrder.upper_bound(since);
    if (newest == m_settledOrder.cend())
        return;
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
        for (auto it = newest; it != m_settledOrder.cend(); ++it)
            if (const Settled& settled = m_settled.constFind(it->second).value();
                settled.item && settled.item->parentItemIdentifier() == *listedFolder && !present.contains(it->second))
                items->append(settled.item);
}

ItemPtr ListingStore::preferSettled(quint64 since, const ItemPtr& item) const
{
    if (m_itemEpoch.load() == since)
        return item;
    QList<ItemPtr> items{item};
    std::lock_guard lock(m_mutex);
    preferSettledLocked(since, &items, nullptr, std::nullopt);
    return items.isEmpty() ? item : items.first();
}

void ListingStore::listEmpty(const ItemIdentifier& container)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "listEmpty"};
    if (m_folders.contains(container))
        return;
    auto folder = std::make_shared<Folder>();
    folder->fetched = steady_clock::now();
    m_folders.insert(container, folder);
}

void ListingStore::LocalFolder::insert(const QString& name, const ItemPtr& item)
{
    if (!byName.contains(name))
        byShareName[shareNameKey(name)].append(name);
    byName.insert(name, item);
}

void ListingStore::LocalFolder::remove(const QString& name)
{
    if (!byName.remove(name))
        return;
    const QString key = shareNameKey(name);
    QStringList& same = byShareName[key];
    same.removeOne(name);
    if (same.isEmpty())
        byShareName.remove(key);
}

ItemPtr ListingStore::addLocal(const ItemIdentifier& identifier, const QString& staged, bool tellKernel)
{
    struct stat st {};
    const bool found = ::stat(QFile::encodeName(staged).constData(), &st) == 0;
    return addLocal(identifier, found ? &st : nullptr, tellKernel);
}

ItemPtr ListingStore::addLocal(const ItemIdentifier& identifier, const struct stat* staged, bool tellKernel)
{
    auto item = std::make_shared<TemplateItem>();
    item->identifier = identifier;
    item->parent = parentOf(identifier);
    item->name = nameOf(identifier);
    item->granted = localCapabilities;
    if (staged) {
        item->size = quint64(staged->st_size);
        item->modified = QDateTime::fromSecsSinceEpoch(staged->st_mtim.tv_sec, Qt::UTC);
    }
    {
        std::lock_guard lock(m_mutex);
        const CheckedChange checked{*this, "addLocal"};
        m_localItems.insert(identifier, item);
        m_localByFolder[item->parent].insert(item->name, item);
    }
    if (tellKernel)
        m_invalidations.entry(m_nodes.inoOf(item->parent).value_or(0), item->name);
    return item;
}

void ListingStore::addLocal(const ItemPtr& item, bool tellKernel)
{
    {
        std::lock_guard lock(m_mutex);
        const CheckedChange checked{*this, "addLocal"};
        m_localItems.insert(item->itemIdentifier(), item);
        m_localByFolder[item->parentItemIdentifier()].insert(item->filename(), item);
    }
    if (tellKernel)
        m_invalidations.entry(m_nodes.inoOf(item->parentItemIdentifier()).value_or(0), item->filename());
}

ItemPtr ListingStore::addLocalFolder(const ItemIdentifier& identifier, const QDateTime& made)
{
    auto item = std::make_shared<TemplateItem>();
    item->identifier = identifier;
    item->parent = parentOf(identifier);
    item->name = nameOf(identifier);
    item->type = contentTypeFolder;
    item->size = 0;
    item->modified = made;
    item->granted = localFolderCapabilities;
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "addLocalFolder"};
    m_localItems.insert(identifier, item);
    m_madeHere.insert(identifier);
    m_ownDates.insert(identifier, made);
    m_localByFolder[item->parent].insert(item->name, item);
    localFolderLocked(identifier);
    return item;
}

void ListingStore::forgetLocal(const ItemIdentifier& identifier, const ItemPtr& fresh, bool listingOwn, bool ownBytes)
{
    // Listed before the local entry goes, so that no look-up finds neither.
    apply({fresh}, {}, std::nullopt, ownBytes);
    replaceItem(fresh, ownBytes);
    {
        // The server's entry is the mount's item, whatever tries of ours left there before.
        std::lock_guard lock(m_mutex);
        m_left.remove(identifier);
        if (const auto folder = m_folders.value(identifier); folder && listingOwn && m_madeHere.contains(identifier))
            folder->ownOnly = true;
        else
            m_ownDates.remove(identifier);
    }
    dropLocal(identifier);
}

std::optional<QDateTime> ListingStore::ownDate(const ItemIdentifier& folder) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_ownDates.constFind(folder);
    if (found == m_ownDates.constEnd())
        return std::nullopt;
    const auto listing = m_folders.value(folder);
    if (m_madeHere.contains(folder) || (listing && listing->ownOnly))
        return *found;
    return std::nullopt;
}

void ListingStore::changedHere(const ItemIdentifier& folder)
{
    std::lock_guard lock(m_mutex);
    if (const auto found = m_ownDates.find(folder); found != m_ownDates.end())
        *found = QDateTime::currentDateTimeUtc();
}

void ListingStore::endOwnDateLocked(const ItemIdentifier& folder)
{
    // The kernel's attributes of it go at once: the colleague's change shows no later than its entries.
    if (m_ownDates.remove(folder))
        m_invalidations.inode(m_nodes.inoOf(folder).value_or(0));
}

void ListingStore::dropLocal(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "dropLocal"};
    m_madeHere.remove(identifier);
    m_replaced.remove(identifier);
    const ItemPtr gone = m_localItems.take(identifier);
    if (!gone)
        return;
    const auto folder = m_localByFolder.find(gone->parentItemIdentifier());
    if (folder == m_localByFolder.end())
        return;
    folder->remove(gone->filename());
    if (folder->byName.isEmpty())
        m_localByFolder.erase(folder);
}

ItemPtr ListingStore::local(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return m_localItems.value(identifier);
}

ItemIdentifier ListingStore::identifierFor(const ItemIdentifier& container, const QString& name) const
{
    const ItemIdentifier exact = childIdentifier(container, name);
    std::lock_guard lock(m_mutex);
    if (m_hidden.contains(exact))
        return exact;
    for (const ItemIdentifier& hidden : m_hidden)
        if (!m_replaced.contains(hidden) && parentOf(hidden) == container && isSameShareName(nameOf(hidden), name))
            return hidden;
    return exact;
}

QList<ItemIdentifier> ListingStore::hiddenSpellings(const ItemIdentifier& identifier) const
{
    QList<ItemIdentifier> spellings;
    const ItemIdentifier container = parentOf(identifier);
    const QString name = nameOf(identifier);
    std::lock_guard lock(m_mutex);
    for (const ItemIdentifier& hidden : m_hidden)
        if (hidden != identifier && parentOf(hidden) == container && isSameShareName(nameOf(hidden), name))
            spellings.append(hidden);
    return spellings;
}

void ListingStore::hide(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "hide"};
    m_hidden.insert(identifier);
}

void ListingStore::replaceHidden(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "replaceHidden"};
    if (m_hidden.contains(identifier))
        m_replaced.insert(identifier);
}

void ListingStore::holdLeft(const ItemIdentifier& identifier, bool left, const QList<quint64>& sizes)
{
    std::lock_guard lock(m_mutex);
    if (left)
        m_left.insert(identifier, sizes);
    else
        m_left.remove(identifier);
}

bool ListingStore::isReplaced(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return m_replaced.contains(identifier);
}

bool ListingStore::isHidden(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return m_hidden.contains(identifier);
}

QList<EnumeratorPtr> ListingStore::displaceBelow(const ItemIdentifier& to, bool dropListings)
{
    QList<EnumeratorPtr> released;
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "displaceBelow"};
    if (!m_hidden.contains(to))
        return released;
    // The old tree's listings answer for nothing there now, and what of it waits for its removal hides
    // nothing of the new one.
    if (dropListings)
        dropListingsBelowLocked(to, &released);
    for (const ItemIdentifier& key : QList<ItemIdentifier>(m_hidden.cbegin(), m_hidden.cend()))
        if (key != to && movedIdentifier(key, to, to)) {
            m_hidden.remove(key);
            m_replaced.remove(key);
            m_displaced.insert(key);
        }
    return released;
}

bool ListingStore::undisplace(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    return m_displaced.remove(identifier);
}

bool ListingStore::unhide(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "unhide"};
    m_replaced.remove(identifier);
    return m_hidden.remove(identifier);
}

QList<EnumeratorPtr> ListingStore::moveTree(const ItemIdentifier& from, const ItemIdentifier& to, bool hiddenStay)
{
    ItemPtr madeHere;
    {
        std::lock_guard lock(m_mutex);
        if (m_madeHere.contains(from))
            madeHere = m_localItems.value(from);
    }
    // A file made over a hidden server entry is listed as a local one although the server has it.
    dropLocal(from);
    QList<EnumeratorPtr> released;
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "moveTree"};
    // The listings at and below a moved folder move with it, their entries under the new paths: never
    // empty there while a new enumerator lists them. Their enumerators name the old paths: let go, the
    // next refresh lists afresh; refreshes of the old paths under way keep nothing.
    QList<std::pair<ItemIdentifier, std::shared_ptr<Folder>>> moved;
    m_folders.removeIf([&](const auto& entry) {
        if (!movedIdentifier(entry.key(), from, from))
            return false;
        moved.append({entry.key(), entry.value()});
        return true;
    });
    for (const auto& [key, old] : moved) {
        const ItemIdentifier renamed = *movedIdentifier(key, from, to);
        if (old->enumerator)
            released.append(old->enumerator);
        auto folder = std::make_shared<Folder>();
        folder->fetched = old->fetched;
        folder->kept = old->kept;
        for (const auto& [order, item] : old->entries) {
            auto entry = TemplateItem::of(*item);
            entry->identifier = childIdentifier(renamed, item->filename());
            entry->parent = renamed;
            entry->granted = item->capabilities();
            insertLocked(*folder, entry);
        }
        m_folders.insert(renamed, folder);
    }
    // Kept for the next start where the folder is now.
    QList<std::pair<ItemIdentifier, QList<ItemPtr>>> letGoMoved;
    for (const ItemIdentifier& key : std::as_const(m_letGoOrder))
        if (movedIdentifier(key, from, from))
            letGoMoved.append({key, m_letGo.value(key)});
    forgetLetGoBelowLocked(from);
    forgetLetGoBelowLocked(to);
    for (const auto& [key, items] : letGoMoved) {
        const ItemIdentifier renamed = *movedIdentifier(key, from, to);
        QList<ItemPtr> entries;
        for (const ItemPtr& item : items) {
            auto entry = TemplateItem::of(*item);
            entry->identifier = childIdentifier(renamed, item->filename());
            entry->parent = renamed;
            entry->granted = item->capabilities();
            entries.append(entry);
        }
        m_letGoEntries += entries.size() + 1;
        m_letGo.insert(renamed, std::move(entries));
        m_letGoOrder.append(renamed);
    }
    // What reads of the paths it takes over found, before it was there, is not its own.
    m_loads.removeIf([&](const auto& entry) {
        return movedIdentifier(entry.key(), from, from).has_value() || movedIdentifier(entry.key(), to, to).has_value();
    });
    for (const ItemIdentifier& key : m_localItems.keys()) {
        const auto renamed = movedIdentifier(key, from, to);
        if (!renamed || *renamed == to)
            continue;
        const ItemPtr old = m_localItems.take(key);
        m_localByFolder[old->parentItemIdentifier()].remove(old->filename());
        auto entry = std::make_shared<TemplateItem>(*std::static_pointer_cast<const TemplateItem>(old));
        entry->identifier = *renamed;
        entry->parent = parentOf(*renamed);
        m_localItems.insert(*renamed, entry);
        m_localByFolder[entry->parent].insert(entry->name, entry);
    }
    m_localByFolder.removeIf([](const auto& entry) { return entry.value().byName.isEmpty(); });
    // Folders made here stay so under their new paths until the server has them there (the caller shows
    // the moved one itself under its new path).
    for (const ItemIdentifier& key : QList<ItemIdentifier>(m_madeHere.cbegin(), m_madeHere.cend()))
        if (const auto renamed = movedIdentifier(key, from, to)) {
            m_madeHere.remove(key);
            m_madeHere.insert(*renamed);
        }
    if (madeHere) {
        const ItemPtr entry = TemplateItem::at(*madeHere, to);
        m_localItems.insert(to, entry);
        m_localByFolder[parentOf(to)].insert(nameOf(to), entry);
        m_madeHere.insert(to);
    }
    // A moved listing is no longer one of our own changes only; one only here still is.
    for (const auto& [key, old] : moved) {
        const std::optional<QDateTime> date = m_ownDates.contains(key) ? std::optional(m_ownDates.take(key)) : std::nullopt;
        if (const ItemIdentifier renamed = *movedIdentifier(key, from, to); date && m_madeHere.contains(renamed))
            m_ownDates.insert(renamed, *date);
    }
    // Server entries waiting for their removal moved with the folder on the server: still hidden there.
    if (hiddenStay)
        return released;
    for (const ItemIdentifier& key : QList<ItemIdentifier>(m_hidden.cbegin(), m_hidden.cend()))
        if (const auto renamed = movedIdentifier(key, from, to)) {
            m_hidden.remove(key);
            m_hidden.insert(*renamed);
            if (m_replaced.remove(key))
                m_replaced.insert(*renamed);
        }
    for (const ItemIdentifier& key : QList<ItemIdentifier>(m_displaced.cbegin(), m_displaced.cend()))
        if (const auto renamed = movedIdentifier(key, from, to)) {
            m_displaced.remove(key);
            m_displaced.insert(*renamed);
        }
    return released;
}

QList<EnumeratorPtr> ListingStore::release(const QList<ItemIdentifier>& folders)
{
    QList<EnumeratorPtr> released;
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "release"};
    for (const ItemIdentifier& container : folders) {
        // The root changes only when signalled; a folder being listed right now is in use. A folder made
        // here is never listed again: its listing is all the mount has of it (what was moved into it
        // too, while its own rename waits).
        if (container == rootContainer || m_madeHere.contains(container))
            continue;
        const auto load = m_loads.constFind(container);
        if (load != m_loads.constEnd() && load->use_count() > 1)
            continue;
        m_loads.remove(container);
        const auto folder = m_folders.take(container);
        if (!folder)
            continue;
        m_ownDates.remove(container);
        if (folder->enumerator)
            released.append(folder->enumerator);
        // A start while the server cannot be asked shows it still.
        if (m_letGo.contains(container)) {
            m_letGoEntries -= m_letGo.take(container).size() + 1;
            m_letGoOrder.removeOne(container);
        }
        QList<ItemPtr> items;
        items.reserve(qsizetype(folder->entries.size()));
        for (const auto& [order, item] : folder->entries)
            items.append(item);
        m_letGoEntries += items.size() + 1;
        m_letGo.insert(container, std::move(items));
        m_letGoOrder.append(container);
        while (m_letGoEntries > keptLetGoLongest && !m_letGoOrder.isEmpty())
            m_letGoEntries -= m_letGo.take(m_letGoOrder.takeFirst()).size() + 1;
        // The kernel lets go of the entries too, and then forgets their nodes. Not of a folder's: it may be
        // a program's working directory, which the invalidation takes away; the kernel asks again in time.
        if (const quint64 parent = m_nodes.inoOf(container).value_or(0))
            for (const auto& [order, item] : folder->entries)
                if (!item->isFolder())
                    m_invalidations.entry(parent, item->filename());
    }
    return released;
}

std::optional<QString> ListingStore::userVisiblePath(const ItemIdentifier& identifier, const QString& mountPoint) const
{
    if (identifier == rootContainer)
        return mountPoint;
    QStringList names;
    ItemIdentifier current = identifier;
    std::lock_guard lock(m_mutex);
    for (int depth = 0; depth < 256 && current != rootContainer; ++depth) {
        const ItemIdentifier parent = parentOf(current);
        const auto folder = m_folders.value(parent);
        if (!folder)
            return std::nullopt;
        const auto found = folder->byIdentifier.constFind(current);
        if (found == folder->byIdentifier.constEnd())
            return std::nullopt;
        names.prepend(folder->entries.at(*found)->filename());
        current = parent;
    }
    return mountPoint + QLatin1Char('/') + names.join(QLatin1Char('/'));
}

void ListingStore::squeeze()
{
    std::lock_guard lock(m_mutex);
    m_folders.squeeze();
    m_loads.squeeze();
}

void ListingStore::clear()
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "clear"};
    m_folders.clear();
    m_loads.clear();
    m_ownDates.clear();
    m_confirmed.clear();
    m_letGo.clear();
    m_letGoOrder.clear();
    m_letGoEntries = 0;
}

QList<std::pair<ItemIdentifier, QList<ItemPtr>>> ListingStore::keptListings() const
{
    QList<std::pair<ItemIdentifier, QList<ItemPtr>>> listings;
    std::lock_guard lock(m_mutex);
    listings.reserve(m_folders.size());
    for (auto it = m_folders.constBegin(); it != m_folders.constEnd(); ++it) {
        // Shown from the journal's changes at the next start.
        if (m_madeHere.contains(it.key()))
            continue;
        QList<ItemPtr> items;
        items.reserve(qsizetype(it.value()->entries.size()));
        for (const auto& [order, item] : it.value()->entries)
            items.append(item);
        listings.append({it.key(), std::move(items)});
    }
    for (const ItemIdentifier& key : m_letGoOrder)
        if (!m_folders.contains(key) && !m_madeHere.contains(key))
            listings.append({key, m_letGo.value(key)});
    return listings;
}

void ListingStore::restoreKept(const QList<std::pair<ItemIdentifier, QList<ItemPtr>>>& listings)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "restoreKept"};
    for (const auto& [container, items] : listings) {
        if (m_folders.contains(container))
            continue;
        auto folder = std::make_shared<Folder>();
        folder->kept = true;
        fill(*folder, items);
        m_folders.insert(container, folder);
    }
}

QString ListingStore::checkLockedText() const
{
    for (auto it = m_folders.constBegin(); it != m_folders.constEnd(); ++it) {
        const Folder& folder = *it.value();
        const qsizetype entries = qsizetype(folder.entries.size());
        if (folder.byIdentifier.size() != entries || folder.byName.size() != entries)
            return it.key() + QStringLiteral(": %1 entries, %2 identifiers, %3 names")
                                  .arg(entries).arg(folder.byIdentifier.size()).arg(folder.byName.size());
        qsizetype spelled = 0;
        for (auto same = folder.byShareName.constBegin(); same != folder.byShareName.constEnd(); ++same) {
            spelled += same->size();
            for (const quint64 order : *same) {
                const auto entry = folder.entries.find(order);
                if (entry == folder.entries.end() || shareNameKey(entry->second->filename()) != same.key())
                    return it.key() + QStringLiteral(": the share's name ") + same.key()
                           + QStringLiteral(" indexes an entry not of that name");
            }
        }
        if (spelled != entries)
            return it.key() + QStringLiteral(": %1 entries, %2 indexed by the share's names").arg(entries).arg(spelled);
        for (const auto& [order, item] : folder.entries) {
            if (order >= folder.nextOrder)
                return item->itemIdentifier() + QStringLiteral(": an entry's place not given out yet");
            if (folder.byName.value(item->filename(), order + 1) != order
                || folder.byIdentifier.value(item->itemIdentifier(), order + 1) != order)
                return item->itemIdentifier() + QStringLiteral(": an entry the indexes do not find");
            if (item->parentItemIdentifier() != it.key())
                return item->itemIdentifier() + QStringLiteral(": listed in ") + it.key()
                       + QStringLiteral(", its parent is ") + item->parentItemIdentifier();
        }
    }
    qsizetype indexed = 0;
    for (auto folder = m_localByFolder.constBegin(); folder != m_localByFolder.constEnd(); ++folder) {
        if (folder->byName.isEmpty())
            return folder.key() + QStringLiteral(": an empty index of new files kept");
        qsizetype byShareName = 0;
        for (auto same = folder->byShareName.constBegin(); same != folder->byShareName.constEnd(); ++same) {
            byShareName += same->size();
            for (const QString& name : same.value())
                if (shareNameKey(name) != same.key() || !folder->byName.contains(name))
                    return folder.key() + QStringLiteral(": a new file indexed under another share name: ") + name;
        }
        if (byShareName != folder->byName.size())
            return folder.key() + QStringLiteral(": new files missing from the share names' index");
        for (auto entry = folder->byName.constBegin(); entry != folder->byName.constEnd(); ++entry) {
            ++indexed;
            const ItemPtr item = m_localItems.value(entry.value()->itemIdentifier());
            if (item != entry.value() || item->filename() != entry.key() || item->parentItemIdentifier() != folder.key())
                return entry.value()->itemIdentifier() + QStringLiteral(": a new file indexed where it is not");
        }
    }
    if (indexed != m_localItems.size())
        return QStringLiteral("%1 new files, %2 indexed by folder").arg(m_localItems.size()).arg(indexed);
    for (const ItemIdentifier& made : m_madeHere)
        if (!m_localItems.contains(made))
            return made + QStringLiteral(": a folder made here that is no local entry");
    for (const ItemIdentifier& replaced : m_replaced)
        if (!m_hidden.contains(replaced))
            return replaced + QStringLiteral(": a new item in the place of a server entry that is not hidden");
    qsizetype letGo = 0;
    for (const ItemIdentifier& key : m_letGoOrder) {
        const auto folder = m_letGo.constFind(key);
        if (folder == m_letGo.constEnd())
            return key + QStringLiteral(": let go, its listing not kept");
        letGo += folder->size() + 1;
        for (const ItemPtr& item : *folder)
            if (item->parentItemIdentifier() != key)
                return item->itemIdentifier() + QStringLiteral(": kept as let go in ") + key;
    }
    if (m_letGoOrder.size() != m_letGo.size() || letGo != m_letGoEntries || letGo > keptLetGoLongest)
        return QStringLiteral("%1 listings let go in order, %2 kept, %3 entries counted, %4 kept")
            .arg(m_letGoOrder.size()).arg(m_letGo.size()).arg(m_letGoEntries).arg(letGo);
    if (qsizetype(m_settledOrder.size()) != m_settled.size())
        return QStringLiteral("%1 settled entries, %2 in order").arg(m_settled.size()).arg(m_settledOrder.size());
    for (const auto& [epoch, identifier] : m_settledOrder)
        if (const auto settled = m_settled.constFind(identifier); settled == m_settled.constEnd() || settled->epoch != epoch
            || epoch > m_itemEpoch.load())
            return identifier + QStringLiteral(": settled at epoch %1, not so ordered").arg(epoch);
    return {};
}

QString ListingStore::check() const
{
    std::lock_guard lock(m_mutex);
    return checkLockedText();
}

void ListingStore::checkLocked(const char* where) const
{
    if (!m_checking)
        return;
    if (const QString broken = checkLockedText(); !broken.isEmpty())
        BKH_LOG_ERROR(QStringLiteral("listing store invariant broken after ") + QLatin1String(where)
                      + QStringLiteral(": ") + broken);
}

} // namespace fp
