#include "common/BKHCache.h"

std::any BKHCache::object(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    if (m_disabled)
        return {};
    return m_storage.value(key);
}

void BKHCache::setObject(const std::any& value, const QString& key)
{
    std::lock_guard lock(m_mutex);
    if (!m_disabled)
        m_storage.insert(key, value);
}

void BKHCache::removeObject(const QString& key)
{
    std::lock_guard lock(m_mutex);
    if (m_disabled)
        return;
    m_storage.remove(key);
    // A table that held many items (a drive's listings) gives the room back once most have gone.
    if (m_storage.capacity() > 4096 && m_storage.size() < m_storage.capacity() / 4)
        m_storage.squeeze();
}

void BKHCache::updateObject(const QString& key, const std::function<std::any(const std::any&)>& change)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_storage.find(key);
    if (m_disabled || found == m_storage.end())
        return;
    std::any replaced = change(found.value());
    if (replaced.has_value())
        found.value() = std::move(replaced);
}

bool BKHCache::isDisabled() const
{
    std::lock_guard lock(m_mutex);
    return m_disabled;
}

void BKHCache::setDisabled(bool disabled)
{
    std::lock_guard lock(m_mutex);
    m_disabled = disabled;
}

QStringList BKHCache::keys() const
{
    std::lock_guard lock(m_mutex);
    return m_storage.keys();
}

BKHCache& sharedCache()
{
    static BKHCache cache;
    return cache;
}
