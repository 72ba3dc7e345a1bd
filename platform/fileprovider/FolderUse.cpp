/*
 * Keeps an open count and a last-use time per folder, from which a sweeper learns what has gone
 * idle and when to look next. listed(), opened() and closed() update the record under the lock,
 * take the one-shot watcher and run it once the lock is released, so it may call back in.
 */
#include "platform/fileprovider/FolderUse.h"

#include <QFile>

namespace fp {

FolderUse::Clock::time_point FolderUse::now()
{
    static const QString offsetFile = qEnvironmentVariable("BKH_USAGE_CLOCK_FILE");
    if (offsetFile.isEmpty())
        return Clock::now();
    // The variable is read once per process but the file at each call, so a new offset counts at
    // once; an unreadable one adds 0.
    QFile file(offsetFile);
    const qint64 seconds = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    return Clock::now() + std::chrono::seconds(seconds);
}

void FolderUse::listed(const ItemIdentifier& folder)
{
    const Clock::time_point at = now();
    std::function<void()> changed;
    {
        std::lock_guard lock(m_mutex);
        m_folders[folder].listed = at;
        changed = usedLocked();
    }
    if (changed)
        changed();
}

void FolderUse::opened(const ItemIdentifier& folder)
{
    const Clock::time_point at = now();
    std::function<void()> changed;
    {
        std::lock_guard lock(m_mutex);
        Use& use = m_folders[folder];
        use.listed = at;
        ++use.opens;
        changed = usedLocked();
    }
    if (changed)
        changed();
}

void FolderUse::closed(const ItemIdentifier& folder)
{
    const Clock::time_point at = now();
    std::function<void()> changed;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_folders.find(folder);
        // A folder forgotten while open is not brought back by its late close, and the watcher
        // stays set.
        if (found == m_folders.end())
            return;
        // Closing is the last use: the folder stays for the whole idle time after it.
        found->listed = at;
        // A surplus close must not leave -1, or the next open would only reach 0 and not count.
        found->opens = std::max(0, found->opens - 1);
        changed = usedLocked();
    }
    if (changed)
        changed();
}

bool FolderUse::inUse(const Use& use, Clock::time_point now) const
{
    // With 60 s to idle, a folder listed 59 s ago is in use and one listed exactly 60 s ago is
    // not, the very moment nextIdle() names.
    return use.opens > 0 || now - use.listed < m_idleAfter;
}

bool FolderUse::inUse(const ItemIdentifier& folder) const
{
    const Clock::time_point at = now();
    std::lock_guard lock(m_mutex);
    const auto found = m_folders.constFind(folder);
    return found != m_folders.constEnd() && inUse(*found, at);
}

QList<ItemIdentifier> FolderUse::takeIdle()
{
    const Clock::time_point at = now();
    QList<ItemIdentifier> idle;
    std::lock_guard lock(m_mutex);
    for (auto it = m_folders.begin(); it != m_folders.end();) {
        if (inUse(*it, at)) {
            ++it;
            continue;
        }
        idle.append(it.key());
        it = m_folders.erase(it);
    }
    return idle;
}

std::optional<FolderUse::Clock::time_point> FolderUse::nextIdle() const
{
    std::lock_guard lock(m_mutex);
    std::optional<Clock::time_point> next;
    // Open folders have no idle time until their close sets one. The result includes the offset of
    // now(), so compare it with that.
    for (const Use& use : m_folders)
        if (use.opens == 0 && (!next || use.listed + m_idleAfter < *next))
            next = use.listed + m_idleAfter;
    return next;
}

void FolderUse::watch(std::function<void()> changed)
{
    std::lock_guard lock(m_mutex);
    m_changed = std::move(changed);
}

void FolderUse::clear()
{
    std::lock_guard lock(m_mutex);
    m_folders.clear();
}

} // namespace fp
