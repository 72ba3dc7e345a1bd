// Entries made, removed and renamed: folders on the server at once, files through the write-back queue.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/core/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace fp {

ItemIdentifier FuseHost::childIdentifier(const ItemIdentifier& parent, const QString& name)
{
    return parent == rootContainer ? name : parent + QLatin1Char('\\') + name;
}

ItemIdentifier FuseHost::parentOf(const ItemIdentifier& identifier)
{
    const int at = identifier.lastIndexOf(QLatin1Char('\\'));
    return at < 0 ? rootContainer : identifier.left(at);
}

QString FuseHost::nameOf(const ItemIdentifier& identifier)
{
    return identifier.mid(identifier.lastIndexOf(QLatin1Char('\\')) + 1);
}

int FuseHost::createEntry(quint64 parent, const QString& name, bool folder, const Request& request, quint64* ino,
                          ItemPtr* item, int* fd, std::shared_ptr<StagedChanges>* changes)
{
    const auto parentNode = node(parent);
    if (!parentNode || !parentNode->item)
        return ENOENT;
    if (!(parentNode->item->capabilities() & Capability::allowsWriting))
        return EACCES;
    if (const int refused = newNameError(name))
        return refused;
    if (!m_connected.load())
        return EIO;
    const ItemIdentifier identifier = childIdentifier(parentNode->identifier, name);
    if (!m_extension->acceptsNewIdentifier(identifier))
        return ENAMETOOLONG;
    if (!folder) {
        // Only here until its first write-back creates it on the server with its contents.
        bool known = false;
        {
            std::lock_guard lock(m_contentsMutex);
            known = m_staged.contains(identifier);
        }
        auto fresh = std::make_shared<TemplateItem>();
        fresh->identifier = identifier;
        fresh->parent = parentNode->identifier;
        fresh->name = name;
        fresh->size = 0;
        if (const int error = openForWriting(identifier, fresh, true, request, nullptr, fd, changes))
            return error;
        const ItemPtr taken = takeOverHidden(parentNode->identifier, identifier);
        std::lock_guard lock(m_contentsMutex);
        if (!known) {
            Staged& entry = m_staged[identifier];
            entry.onServer = taken != nullptr;
            entry.baseVersion = taken ? taken->itemVersion().contentVersion : QByteArray();
        }
    }
    if (!folder) {
        *item = addLocalItem(identifier, stagingPath(identifier));
        *ino = remember(identifier, *item, true);
        return 0;
    }
    auto itemTemplate = std::make_shared<TemplateItem>();
    itemTemplate->parent = parentNode->identifier;
    itemTemplate->name = name;
    itemTemplate->identifier = identifier;
    itemTemplate->type = contentTypeFolder;
    itemTemplate->size = 0;
    const calls::ChangeResult created =
        calls::createItem(*m_extension, itemTemplate, ItemField::filename, std::nullopt, request, m_options.requestTimeout);
    if (created.error)
        return changeFailure(*created.error);
    applyChanges({created.item}, {}, {});
    *item = created.item;
    *ino = remember(created.item->itemIdentifier(), created.item, true);
    return 0;
}

ItemPtr FuseHost::takeOverHidden(const ItemIdentifier& parent, const ItemIdentifier& identifier)
{
    // The files whose write-back would remove that entry wait, so that none removes it after this.
    QList<ItemIdentifier> removers;
    {
        std::lock_guard lock(m_contentsMutex);
        for (auto it = m_staged.constBegin(); it != m_staged.constEnd(); ++it)
            if (it->removeAfter.contains(identifier))
                removers.append(it.key());
    }
    for (const ItemIdentifier& remover : removers)
        holdWriteBack(remover);
    const auto released = qScopeGuard([&] {
        for (const ItemIdentifier& remover : removers)
            releaseWriteBack(remover);
    });
    ItemPtr taken;
    {
        std::lock_guard listings(m_listingsMutex);
        if (!m_hiddenItems.remove(identifier))
            return nullptr;
        if (const ListingPtr shown = m_listings.value(parent))
            if (const int index = shown->byIdentifier.value(identifier, -1); index >= 0)
                taken = shown->items.at(index);
    }
    if (!taken) {
        // Shown as the file being written, which the user may do anything with.
        auto item = std::make_shared<TemplateItem>();
        item->identifier = identifier;
        item->parent = parent;
        item->name = nameOf(identifier);
        item->granted = localCapabilities;
        taken = item;
    }
    std::lock_guard lock(m_contentsMutex);
    for (auto it = m_staged.begin(); it != m_staged.end(); ++it)
        if (it->removeAfter.removeAll(identifier) > 0) {
            if (it->journaled)
                m_journal.write(recordOf(it.key(), *it), false);
        }
    return taken;
}

int FuseHost::removeEntry(quint64 parent, const QString& name, bool folder, const Request& request)
{
    const auto parentNode = node(parent);
    if (!parentNode)
        return ENOENT;
    int error = 0;
    const ListingPtr parentListing = listing(parentNode->identifier, request, &error);
    if (!parentListing)
        return error;
    const int index = parentListing->byName.value(name, -1);
    if (index < 0)
        return ENOENT;
    const ItemPtr item = parentListing->items.at(index);
    if (folder != item->isFolder())
        return folder ? ENOTDIR : EISDIR;
    if (!(item->capabilities() & Capability::allowsDeleting))
        return EACCES;
    const ItemIdentifier identifier = item->itemIdentifier();
    if (folder) {
        // The server deletes a folder with everything in it; rmdir must not.
        const ListingPtr children = listing(identifier, request, &error);
        if (!children)
            return error;
        if (!children->items.isEmpty())
            return ENOTEMPTY;
    }
    holdWriteBack(identifier);
    bool localOnly = false;
    QList<ItemIdentifier> removals;
    {
        std::lock_guard lock(m_contentsMutex);
        const auto staged = m_staged.constFind(identifier);
        localOnly = staged != m_staged.constEnd() && !staged->onServer;
        if (staged != m_staged.constEnd())
            removals = staged->removeAfter;
    }
    // A file the server has never seen goes without a word to it.
    if (!localOnly) {
        if (const auto failed =
                calls::deleteItem(*m_extension, identifier, item->itemVersion(), request, m_options.requestTimeout)) {
            releaseWriteBack(identifier);
            return failed->errnoValue();
        }
    }
    // The files renamed over this one while its save waited were to go with that save: they go now.
    for (const ItemIdentifier& gone : removals)
        if (const auto failed = removeHidden(gone, request))
            BKH_LOG_ERROR(QStringLiteral("cannot remove ") + gone + QStringLiteral(" from the server: ") + failed->text());
    dropLocalItem(identifier);
    applyChanges({}, {identifier}, {});
    {
        // The kernel may hold the deleted node a while: a new file of that name is a new node,
        // and so is anything made again below a deleted folder.
        std::lock_guard lock(m_nodesMutex);
        m_inoByIdentifier.remove(identifier);
        const QString below = identifier + QLatin1Char('\\');
        m_inoByIdentifier.removeIf([&below](const auto& entry) { return entry.key().startsWith(below); });
    }
    std::lock_guard lock(m_contentsMutex);
    if (const auto staged = m_staged.take(identifier); !staged.path.isEmpty()) {
        ::unlink(QFile::encodeName(staged.path).constData());
        m_journal.remove(QFileInfo(staged.path).fileName());
    }
    if (const auto cached = m_contents.take(identifier); !cached.path.isEmpty())
        ::unlink(QFile::encodeName(cached.path).constData());
    m_budget.remove(identifier);
    m_writeBackCondition.notify_all();
    return 0;
}

int FuseHost::renameEntry(quint64 parent, const QString& name, quint64 newParent, const QString& newName,
                          unsigned int flags, const Request& request)
{
    if (flags & RENAME_EXCHANGE)
        return EINVAL;
    if (const int refused = newNameError(newName))
        return refused;
    const auto from = node(parent);
    const auto to = node(newParent);
    if (!from || !to || !to->item)
        return ENOENT;
    int error = 0;
    const ListingPtr source = listing(from->identifier, request, &error);
    if (!source)
        return error;
    const int index = source->byName.value(name, -1);
    if (index < 0)
        return ENOENT;
    const ItemPtr item = source->items.at(index);
    const Capabilities caps = item->capabilities();
    const bool moving = parent != newParent;
    const bool renaming = name != newName;
    if ((renaming && !(caps & Capability::allowsRenaming)) || (moving && !(caps & Capability::allowsReparenting))
        || (moving && !(to->item->capabilities() & Capability::allowsWriting)))
        return EACCES;
    const ListingPtr target = listing(to->identifier, request, &error);
    if (!target)
        return error;
    const int existing = target->byName.value(newName, -1);
    if (existing >= 0) {
        const ItemPtr replaced = target->items.at(existing);
        if (replaced->itemIdentifier() == item->itemIdentifier())
            return 0;
        if (flags & RENAME_NOREPLACE)
            return EEXIST;
        if (replaced->isFolder() != item->isFolder())
            return replaced->isFolder() ? EISDIR : ENOTDIR;
        // Editors save by writing a temporary file and renaming it over the file. A folder takes
        // the place of an empty folder only: removeEntry refuses one with entries (ENOTEMPTY).
        if (!replaced->isFolder())
            return replaceEntry(item, replaced, request);
        if (const int removed = removeEntry(newParent, newName, true, request))
            return removed;
    }
    // A server entry that only waits to be removed is replaced like a shown one.
    if (const ItemPtr taken = takeOverHidden(to->identifier, childIdentifier(to->identifier, newName)))
        return replaceEntry(item, taken, request);
    const ItemIdentifier identifier = item->itemIdentifier();
    holdWriteBack(identifier);
    bool localOnly = false;
    {
        std::lock_guard lock(m_contentsMutex);
        const auto staged = m_staged.constFind(identifier);
        localOnly = staged != m_staged.constEnd() && !staged->onServer;
    }
    if (localOnly) {
        // Not on the server yet: renamed here, created under its new name by its write-back.
        const ItemIdentifier renamed = childIdentifier(to->identifier, newName);
        if (!m_extension->acceptsNewIdentifier(renamed)) {
            releaseWriteBack(identifier);
            return ENAMETOOLONG;
        }
        {
            const std::shared_ptr<std::mutex> load = contentLock(identifier);
            std::lock_guard loading(*load);
            rekey(identifier, addLocalItem(renamed, stagingPath(identifier)), true);
        }
        releaseWriteBack(renamed);
        return 0;
    }

    ItemPtr current = item;
    ItemIdentifier currentIdentifier = identifier;
    ItemFields fields = 0;
    if (renaming)
        fields |= ItemField::filename;
    if (moving)
        fields |= ItemField::parentItemIdentifier;
    for (int round = 0; fields && round < 4; ++round) {
        auto changed = TemplateItem::of(*current);
        changed->identifier = currentIdentifier;
        changed->name = newName;
        changed->parent = to->identifier;
        const calls::ChangeResult done = calls::modifyItem(*m_extension, changed, fields, std::nullopt, request, m_options.requestTimeout);
        if (done.error) {
            releaseWriteBack(currentIdentifier);
            return changeFailure(*done.error);
        }
        {
            // The pending save moves with the file: it goes to the new path only.
            const std::shared_ptr<std::mutex> load = contentLock(currentIdentifier);
            std::lock_guard loading(*load);
            rekey(currentIdentifier, done.item, false);
        }
        current = done.item;
        currentIdentifier = done.item->itemIdentifier();
        fields = done.pending & (ItemField::filename | ItemField::parentItemIdentifier);
    }
    releaseWriteBack(currentIdentifier);
    return 0;
}

int FuseHost::replaceEntry(const ItemPtr& source, const ItemPtr& target, const Request& request)
{
    const ItemIdentifier from = source->itemIdentifier();
    const ItemIdentifier to = target->itemIdentifier();
    holdWriteBack(from);
    holdWriteBack(to);
    const auto released = [&] {
        releaseWriteBack(from);
        releaseWriteBack(to);
    };
    bool sourceStaged = false;
    {
        std::lock_guard lock(m_contentsMutex);
        sourceStaged = m_staged.contains(from);
    }
    if (!sourceStaged) {
        // A file written elsewhere: its bytes come from the server first.
        int fd = -1;
        bool keep = false;
        if (const int error = openContents(from, source, request, nullptr, &fd, &keep)) {
            released();
            return error;
        }
        ::close(fd);
    }
    const std::shared_ptr<std::mutex> sourceLoad = contentLock(from);
    const std::shared_ptr<std::mutex> targetLoad = contentLock(to);
    std::scoped_lock loading(*sourceLoad, *targetLoad);
    const QString path = stagingPath(to);
    std::unique_lock lock(m_contentsMutex);
    Staged entry;
    const auto staged = m_staged.find(from);
    if (staged != m_staged.end()) {
        entry = m_staged.take(from);
        m_journal.remove(QFileInfo(entry.path).fileName());
        if (::rename(QFile::encodeName(entry.path).constData(), QFile::encodeName(path).constData()) != 0) {
            m_staged.insert(from, entry);
            lock.unlock();
            released();
            return EIO;
        }
    } else {
        const QString cached = m_contents.value(from).path;
        if (cached.isEmpty() || !copyFile(cached, path)) {
            lock.unlock();
            released();
            return EIO;
        }
        entry.held = 1;
    }
    // The target keeps its server identity: its version is the one the save replaces.
    const std::optional<Staged> replaced = m_staged.contains(to) ? std::optional(m_staged.take(to)) : std::nullopt;
    const bool sourceOnServer = staged == m_staged.end() || entry.onServer;
    entry.path = path;
    entry.onServer = replaced ? replaced->onServer : true;
    entry.baseVersion = replaced ? replaced->baseVersion : target->itemVersion().contentVersion;
    // Entries renamed over either file before are still due to go, with the source's own.
    if (replaced)
        for (const ItemIdentifier& gone : replaced->removeAfter)
            if (!entry.removeAfter.contains(gone))
                entry.removeAfter.append(gone);
    if (sourceOnServer)
        entry.removeAfter.append(from);
    entry.queued = false;
    entry.inFlight = false;
    entry.attempt.reset();
    entry.backoff = {};
    entry.checkVersion = false;
    entry.changes->generation.fetch_add(1);
    entry.journaled = entry.changes->generation.load();
    if (!m_journal.write(recordOf(to, entry), false))
        BKH_LOG_ERROR(QStringLiteral("the rename over ") + to + QStringLiteral(" is not journaled"));
    m_staged.insert(to, entry);
    if (const auto cached = m_contents.take(to); !cached.path.isEmpty())
        ::unlink(QFile::encodeName(cached.path).constData());
    if (const auto cached = m_contents.take(from); !cached.path.isEmpty())
        ::unlink(QFile::encodeName(cached.path).constData());
    m_budget.remove(to);
    m_budget.remove(from);
    lock.unlock();

    // The source's node is the target now; the target's old node is gone.
    std::optional<quint64> replacedIno;
    {
        std::lock_guard nodes(m_nodesMutex);
        const quint64 sourceIno = m_inoByIdentifier.value(from, 0);
        replacedIno = m_inoByIdentifier.value(to, 0);
        m_inoByIdentifier.remove(from);
        m_inoByIdentifier.remove(to);
        if (sourceIno) {
            if (const auto moved = m_nodes.find(sourceIno); moved != m_nodes.end()) {
                moved->second.identifier = to;
                moved->second.item = target;
                moved->second.itemEpoch = m_itemEpoch.load();
            }
            m_inoByIdentifier.insert(to, sourceIno);
        }
    }
    // The source's server entry stays listed, hidden, so that a file made under its name takes it over;
    // the target stays listed whatever a refresh showed meanwhile.
    if (sourceOnServer) {
        std::lock_guard listings(m_listingsMutex);
        m_hiddenItems.insert(from);
    }
    dropLocalItem(from);
    applyChanges(entry.onServer ? QList<ItemPtr>{target} : QList<ItemPtr>{},
                 sourceOnServer ? QList<ItemIdentifier>{} : QList<ItemIdentifier>{from}, {});
    if (replacedIno && *replacedIno)
        queueInvalidation(Invalidation{0, {}, *replacedIno, nullptr});
    released();
    return 0;
}

void FuseHost::rekey(const ItemIdentifier& oldIdentifier, const ItemPtr& item, bool local)
{
    const ItemIdentifier newIdentifier = item->itemIdentifier();
    if (newIdentifier == oldIdentifier) {
        replaceItem(item);
        return;
    }
    // A file made over a hidden server entry is listed as a local one although the server has it.
    dropLocalItem(oldIdentifier);
    applyChanges(local ? QList<ItemPtr>{} : QList<ItemPtr>{item}, {oldIdentifier}, {});
    const QString oldPrefix = oldIdentifier + QLatin1Char('\\');
    auto moved = [&](const ItemIdentifier& identifier) -> std::optional<ItemIdentifier> {
        if (identifier == oldIdentifier)
            return newIdentifier;
        if (identifier.startsWith(oldPrefix))
            return newIdentifier + identifier.mid(oldIdentifier.size());
        return std::nullopt;
    };
    {
        // Numbers move with their items, those the kernel forgot included; deleted nodes the
        // kernel still holds have no number under their name and keep their old names.
        std::lock_guard lock(m_nodesMutex);
        for (const ItemIdentifier& key : m_inoByIdentifier.keys()) {
            const auto renamed = moved(key);
            if (!renamed)
                continue;
            const quint64 ino = m_inoByIdentifier.take(key);
            m_inoByIdentifier.insert(*renamed, ino);
            const auto found = m_nodes.find(ino);
            if (found == m_nodes.end())
                continue;
            found->second.identifier = *renamed;
            if (*renamed == newIdentifier) {
                found->second.item = item;
                found->second.itemEpoch = m_itemEpoch.load();
            }
        }
    }
    QList<EnumeratorPtr> released;
    {
        // Listings below a moved folder name their items by the old paths: listed afresh when needed.
        std::lock_guard lock(m_listingsMutex);
        for (const ItemIdentifier& key : m_listings.keys())
            if (moved(key))
                if (const ListingPtr gone = m_listings.take(key); gone->enumerator)
                    released.append(gone->enumerator);
    }
    // The extension stops listing the old paths with the working set.
    for (const EnumeratorPtr& enumerator : released)
        enumerator->invalidate();
    std::lock_guard lock(m_contentsMutex);
    for (const ItemIdentifier& key : m_contents.keys())
        if (const auto renamed = moved(key)) {
            CachedContents entry = m_contents.take(key);
            const QString path = contentPath(*renamed);
            if (::rename(QFile::encodeName(entry.path).constData(), QFile::encodeName(path).constData()) == 0) {
                entry.path = path;
                m_contents.insert(*renamed, entry);
                m_budget.rename(key, *renamed);
            } else {
                m_budget.remove(key);
            }
        }
    for (const ItemIdentifier& key : m_staged.keys())
        if (const auto renamed = moved(key)) {
            Staged entry = m_staged.take(key);
            const QString oldKey = QFileInfo(entry.path).fileName();
            const QString path = stagingPath(*renamed);
            if (::rename(QFile::encodeName(entry.path).constData(), QFile::encodeName(path).constData()) == 0)
                entry.path = path;
            // The journal follows at once: a restart sends the save to the new path only.
            if (entry.journaled && m_journal.write(recordOf(*renamed, entry), false))
                m_journal.remove(oldKey);
            m_staged.insert(*renamed, entry);
        }
    {
        std::lock_guard listings(m_listingsMutex);
        for (const ItemIdentifier& key : m_localItems.keys())
            if (const auto renamed = moved(key); renamed && *renamed != newIdentifier) {
                auto entry = std::make_shared<TemplateItem>(*std::static_pointer_cast<TemplateItem>(m_localItems.take(key)));
                entry->identifier = *renamed;
                entry->parent = parentOf(*renamed);
                m_localItems.insert(*renamed, entry);
            }
    }
}

} // namespace fp
