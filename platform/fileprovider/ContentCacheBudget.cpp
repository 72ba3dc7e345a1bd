/*
 * Keeps the byte total of cached items and picks the least recently used ones to drop once it
 * exceeds the limit. One map holds size and last use by identifier; the other orders identifiers
 * by a counter that rises with each add and touch. Both maps and the total must change together.
 * takeOverflow() only takes entries off these books and returns their identifiers.
 */
#include "platform/fileprovider/ContentCacheBudget.h"

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>

namespace fp {

void ContentCacheBudget::add(const ItemIdentifier& identifier, quint64 bytes)
{
    // Adding a known identifier replaces it: 10 bytes added again as 30 count as 30, not 40.
    remove(identifier);
    const quint64 use = ++m_clock;
    m_entries.insert(identifier, Entry{bytes, use});
    m_byLastUse.emplace(use, identifier);
    m_total += bytes;
}

void ContentCacheBudget::touch(const ItemIdentifier& identifier)
{
    const auto found = m_entries.find(identifier);
    if (found == m_entries.end())
        return;
    // Every open of a cached file comes here: the node moves to the end, not freed and made again.
    auto node = m_byLastUse.extract(found->lastUse);
    found->lastUse = ++m_clock;
    if (node.empty()) {
        m_byLastUse.emplace_hint(m_byLastUse.end(), found->lastUse, identifier);
        return;
    }
    node.key() = found->lastUse;
    m_byLastUse.insert(m_byLastUse.end(), std::move(node));
}

void ContentCacheBudget::remove(const ItemIdentifier& identifier)
{
    const auto found = m_entries.find(identifier);
    if (found == m_entries.end())
        return;
    m_byLastUse.erase(found->lastUse);
    m_total -= found->bytes;
    m_entries.erase(found);
}

void ContentCacheBudget::rename(const ItemIdentifier& from, const ItemIdentifier& to)
{
    const auto found = m_entries.constFind(from);
    if (found == m_entries.constEnd() || from == to)
        return;
    // Copied first, because remove() erases the entry `found` points to. The last use is kept, so
    // a rename does not count as a use.
    const Entry entry = *found;
    remove(from);
    remove(to);
    m_entries.insert(to, entry);
    m_byLastUse.emplace(entry.lastUse, to);
    m_total += entry.bytes;
}

void ContentCacheBudget::clear()
{
    m_entries.clear();
    m_byLastUse.clear();
    m_total = 0;
}

QList<ItemIdentifier> ContentCacheBudget::takeOverflow(const std::function<bool(const ItemIdentifier&)>& mustStay)
{
    QList<ItemIdentifier> dropped;
    // A limit of 0 means no limit.
    if (m_limit == 0)
        return dropped;
    // With a limit of 100 and sizes 50, 40 and 30 from the oldest, only the 50 goes. Entries that
    // must stay are skipped, so the total can remain above the limit.
    for (auto it = m_byLastUse.begin(); m_total > m_limit && it != m_byLastUse.end();) {
        const ItemIdentifier identifier = it->second;
        // Steps on before remove() erases this node and invalidates its iterator.
        ++it;
        if (mustStay(identifier))
            continue;
        remove(identifier);
        dropped.append(identifier);
    }
    return dropped;
}

quint64 ContentCacheBudget::defaultLimitMiB(const QString& folder)
{
    constexpr quint64 least = 1024;
    constexpr quint64 most = 20480;
    // The cache folder may not exist yet: the disk of its nearest existing parent decides.
    QString existing = QDir::cleanPath(folder);
    while (!QFileInfo::exists(existing) && existing != QDir::rootPath())
        existing = QFileInfo(existing).absolutePath();
    const QStorageInfo disk(existing);
    // A 100 GiB disk gives 10240 MiB; a 5 GiB disk gives 512, raised to 1024.
    const quint64 tenth = disk.isValid() && disk.bytesTotal() > 0 ? quint64(disk.bytesTotal()) / 10 / (1024 * 1024) : least;
    return std::clamp(tenth, least, most);
}

} // namespace fp
