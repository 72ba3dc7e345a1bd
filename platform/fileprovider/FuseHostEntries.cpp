// Entries made, removed and renamed on the server.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/TemplateItem.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace fp {

ItemIdentifier FuseHost::childIdentifier(const ItemIdentifier& parent, const QString& name)
{
    return parent == rootContainer ? name : parent + QLatin1Char('\\') + name;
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
    auto itemTemplate = std::make_shared<TemplateItem>();
    itemTemplate->parent = parentNode->identifier;
    itemTemplate->name = name;
    itemTemplate->identifier = childIdentifier(parentNode->identifier, name);
    itemTemplate->type = folder ? contentTypeFolder : contentTypeItem;
    itemTemplate->size = 0;
    const calls::ChangeResult created =
        calls::createItem(*m_extension, itemTemplate, ItemField::filename, std::nullopt, request, m_options.requestTimeout);
    if (created.error)
        return changeFailure(*created.error);
    applyChanges({created.item}, {}, {});
    *item = created.item;
    *ino = remember(created.item->itemIdentifier(), created.item, true);
    if (!folder && fd) {
        if (const int error = openForWriting(created.item->itemIdentifier(), created.item, true, request, nullptr, fd, changes))
            return error;
        // The server's new file is as empty as the copy.
        std::lock_guard lock(m_contentsMutex);
        Staged& entry = m_staged[created.item->itemIdentifier()];
        entry.sent = entry.changes->generation.load();
    }
    return 0;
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
    if (const auto failed = calls::deleteItem(*m_extension, identifier, item->itemVersion(), request, m_options.requestTimeout))
        return failed->errnoValue();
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
    if (const auto staged = m_staged.take(identifier); !staged.path.isEmpty())
        ::unlink(QFile::encodeName(staged.path).constData());
    if (const auto cached = m_contents.take(identifier); !cached.path.isEmpty())
        ::unlink(QFile::encodeName(cached.path).constData());
    m_budget.remove(identifier);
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
        if (const int removed = removeEntry(newParent, newName, replaced->isFolder(), request))
            return removed;
    }
    const ItemIdentifier identifier = item->itemIdentifier();
    if (const int failed = writeBack(identifier, request))
        return failed;

    ItemPtr current = item;
    ItemIdentifier currentIdentifier = identifier;
    ItemFields fields = (renaming ? ItemField::filename : 0) | (moving ? ItemField::parentItemIdentifier : 0);
    for (int round = 0; fields && round < 4; ++round) {
        auto changed = TemplateItem::of(*current);
        changed->identifier = currentIdentifier;
        changed->name = newName;
        changed->parent = to->identifier;
        const calls::ChangeResult done = calls::modifyItem(*m_extension, changed, fields, std::nullopt, request, m_options.requestTimeout);
        if (done.error)
            return changeFailure(*done.error);
        rekey(currentIdentifier, done.item);
        current = done.item;
        currentIdentifier = done.item->itemIdentifier();
        fields = done.pending & (ItemField::filename | ItemField::parentItemIdentifier);
    }
    return 0;
}

void FuseHost::rekey(const ItemIdentifier& oldIdentifier, const ItemPtr& item)
{
    const ItemIdentifier newIdentifier = item->itemIdentifier();
    if (newIdentifier == oldIdentifier) {
        replaceItem(item);
        return;
    }
    applyChanges({item}, {oldIdentifier}, {});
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
            if (*renamed == newIdentifier)
                found->second.item = item;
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
            const QString path = stagingPath(*renamed);
            if (::rename(QFile::encodeName(entry.path).constData(), QFile::encodeName(path).constData()) == 0)
                entry.path = path;
            m_staged.insert(*renamed, entry);
        }
}

} // namespace fp
