#include "fileprovider/ExtensionState.h"

#include "fileprovider/FileProviderItem.h"
#include "platform/fileprovider/ItemPaths.h"

#include "common/BKHCache.h"

ExtensionState& ExtensionState::instance()
{
    static ExtensionState state;
    return state;
}

std::optional<ExtensionState::Items> ExtensionState::children(const fp::ItemIdentifier& container) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_childrenByContainer.constFind(container);
    if (found == m_childrenByContainer.constEnd())
        return std::nullopt;
    return *found;
}

void ExtensionState::setChildren(const fp::ItemIdentifier& container, const Items& items)
{
    std::lock_guard lock(m_mutex);
    m_childrenByContainer.insert(container, items);
}

ExtensionState::Items ExtensionState::exchangeChildren(const fp::ItemIdentifier& container, const Items& items)
{
    std::lock_guard lock(m_mutex);
    Items old = m_childrenByContainer.value(container);
    m_childrenByContainer.insert(container, items);
    return old;
}

bool ExtensionState::isLockedByOther(const fp::ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return m_lockedByOtherItemIdentifiers.contains(identifier);
}

void ExtensionState::setLockedByOther(const fp::ItemIdentifier& identifier, bool locked)
{
    std::lock_guard lock(m_mutex);
    if (locked)
        m_lockedByOtherItemIdentifiers.insert(identifier);
    else
        m_lockedByOtherItemIdentifiers.remove(identifier);
}

void ExtensionState::clearLockedByOther()
{
    std::lock_guard lock(m_mutex);
    m_lockedByOtherItemIdentifiers.clear();
}

QList<BKHShare> ExtensionState::shares() const
{
    std::lock_guard lock(m_mutex);
    return m_shares;
}

ExtensionState::Items ExtensionState::takeChildren(const fp::ItemIdentifier& container)
{
    std::lock_guard lock(m_mutex);
    return m_childrenByContainer.take(container);
}

ExtensionState::Items ExtensionState::takeChildrenAtOrBelow(const fp::ItemIdentifier& folder)
{
    Items taken;
    std::lock_guard lock(m_mutex);
    m_childrenByContainer.removeIf([&](const auto& entry) {
        if (!fp::movedIdentifier(entry.key(), folder, folder))
            return false;
        taken += entry.value();
        return true;
    });
    return taken;
}

void ExtensionState::setShares(const QList<BKHShare>& shares)
{
    std::lock_guard lock(m_mutex);
    m_shares = shares;
}

void ExtensionState::cacheItem(const fp::ItemIdentifier& identifier, const std::shared_ptr<FileProviderItem>& item)
{
    sharedCache().setObject(item, identifier);
}

std::shared_ptr<FileProviderItem> ExtensionState::cachedItem(const fp::ItemIdentifier& identifier)
{
    const std::any value = sharedCache().object(identifier);
    if (const auto* item = std::any_cast<std::shared_ptr<FileProviderItem>>(&value))
        return *item;
    return nullptr;
}

void ExtensionState::uncacheItem(const fp::ItemIdentifier& identifier)
{
    sharedCache().removeObject(identifier);
}

void ExtensionState::updateCachedItem(const fp::ItemIdentifier& identifier,
                                      const std::function<std::shared_ptr<FileProviderItem>(const FileProviderItem&)>& change)
{
    sharedCache().updateObject(identifier, [&](const std::any& value) -> std::any {
        const auto* item = std::any_cast<std::shared_ptr<FileProviderItem>>(&value);
        if (!item || !*item)
            return {};
        const std::shared_ptr<FileProviderItem> changed = change(**item);
        return changed ? std::any(changed) : std::any();
    });
}

void ExtensionState::reset()
{
    std::lock_guard lock(m_mutex);
    m_childrenByContainer.clear();
    m_lockedByOtherItemIdentifiers.clear();
    m_shares.clear();
}

NoticeThrottle::NoticeThrottle(double now)
    : m_lastMsgTime(now)
{
}

bool NoticeThrottle::request(double now, const QString& itemIdentifier)
{
    std::lock_guard lock(m_mutex);
    const bool post = now > m_lastMsgTime + 10.0 && (!m_lastItemIdentifier || *m_lastItemIdentifier != itemIdentifier);
    if (post)
        m_lastMsgTime = now;
    m_lastItemIdentifier = itemIdentifier;
    return post;
}
