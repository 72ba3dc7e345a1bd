// The drive host's content cache limit, and letting go of what is no longer in use.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/FuseHost.h"

#include "platform/core/Log.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <fuse_lowlevel.h>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {

void FuseHost::addToCache(const ItemIdentifier& identifier, CachedContents entry)
{
    struct stat st {};
    const quint64 bytes = ::stat(QFile::encodeName(entry.path).constData(), &st) == 0 ? quint64(st.st_size) : 0;
    {
        std::lock_guard lock(m_contentsMutex);
        m_contents.insert(identifier, std::move(entry));
        m_budget.add(identifier, bytes);
    }
    evictOverflow();
}

void FuseHost::evictOverflow()
{
    QStringList doomed;
    {
        std::lock_guard lock(m_contentsMutex);
        if (m_budget.total() <= m_budget.limit())
            return;
        const auto mustStay = [this](const ItemIdentifier& identifier) {
            const auto cached = m_contents.constFind(identifier);
            if (cached == m_contents.constEnd())
                return false;
            // Open, being fetched or written, or holding changes the server may not have yet.
            const auto load = m_contentLoads.constFind(identifier);
            return cached->inUse.use_count() > 1 || (load != m_contentLoads.constEnd() && load->use_count() > 1)
                   || m_staged.contains(identifier);
        };
        for (const ItemIdentifier& identifier : m_budget.takeOverflow(mustStay)) {
            if (const CachedContents gone = m_contents.take(identifier); !gone.path.isEmpty())
                doomed.append(gone.path);
            m_contentLoads.remove(identifier);
        }
    }
    for (const QString& path : doomed)
        ::unlink(QFile::encodeName(path).constData());
}

void FuseHost::releaseIdleFolders()
{
    const QList<ItemIdentifier> idle = m_folderUse.takeIdle();
    if (idle.isEmpty())
        return;
    QList<EnumeratorPtr> released;
    QList<Invalidation> invalidations;
    {
        std::lock_guard lock(m_listingsMutex);
        for (const ItemIdentifier& folder : idle) {
            // The root changes only when signalled; a folder being listed right now is in use.
            if (folder == rootContainer)
                continue;
            const auto load = m_listingLoads.constFind(folder);
            if (load != m_listingLoads.constEnd() && load->use_count() > 1)
                continue;
            m_listingLoads.remove(folder);
            const ListingPtr listing = m_listings.take(folder);
            if (!listing)
                continue;
            if (listing->enumerator)
                released.append(listing->enumerator);
            // The kernel lets go of the entries too, and then forgets their nodes.
            const quint64 parent = inoOf(folder).value_or(0);
            if (parent)
                for (const ItemPtr& item : listing->items)
                    invalidations.append(Invalidation{parent, item->filename().toUtf8(), 0, nullptr});
        }
    }
    for (const EnumeratorPtr& enumerator : released)
        enumerator->invalidate();
    for (Invalidation& invalidation : invalidations)
        queueInvalidation(std::move(invalidation));
    qsizetype nodes = 0;
    {
        std::lock_guard lock(m_nodesMutex);
        nodes = qsizetype(m_nodes.size());
    }
    BKH_LOG_INFO(QStringLiteral("let go of %1 folders no longer in use; %2 nodes known").arg(released.size()).arg(nodes));
    released.clear();
    {
        std::lock_guard lock(m_sweepMutex);
        m_trimPending = true;
    }
    m_sweepCondition.notify_all();
}

void FuseHost::returnFreedMemory()
{
    QSet<ItemIdentifier> listed;
    {
        std::lock_guard lock(m_listingsMutex);
        for (auto it = m_listings.constBegin(); it != m_listings.constEnd(); ++it)
            listed.insert(it.key());
    }
    // Tables keep the room of their largest size until told otherwise.
    qsizetype nodes = 0;
    {
        std::lock_guard lock(m_nodesMutex);
        // An item the kernel forgot keeps its number while its folder is listed, so that it comes back
        // the same; in a folder no longer in use nothing holds it, and it gets a new one if seen again.
        m_inoByIdentifier.removeIf([&](const auto& entry) {
            if (m_nodes.count(entry.value()))
                return false;
            const ItemIdentifier parent = parentOf(entry.key());
            return parent != rootContainer && !listed.contains(parent);
        });
        m_inoByIdentifier.squeeze();
        m_nodes.rehash(0);
        nodes = qsizetype(m_nodes.size());
    }
    {
        std::lock_guard lock(m_listingsMutex);
        m_listings.squeeze();
        m_listingLoads.squeeze();
    }
    ::malloc_trim(0);
    BKH_LOG_INFO(QStringLiteral("memory returned; %1 nodes known").arg(nodes));
}

void FuseHost::sweepLoop()
{
    using namespace std::chrono_literals;
    std::unique_lock lock(m_sweepMutex);
    while (!m_stopSweeps) {
        if (m_trimPending) {
            m_trimPending = false;
            // The kernel forgets the entries let go a moment later; what their nodes and the listings
            // held then goes back to the system, not only to the allocator.
            if (m_sweepCondition.wait_for(lock, 2s, [this] { return m_stopSweeps; }))
                break;
            lock.unlock();
            returnFreedMemory();
            lock.lock();
            continue;
        }
        if (m_sweepCondition.wait_for(lock, m_options.sweepInterval, [this] { return m_stopSweeps || m_trimPending; }))
            continue;
        lock.unlock();
        releaseIdleFolders();
        lock.lock();
    }
}

void FuseHost::discardCache()
{
    {
        std::lock_guard lock(m_listingsMutex);
        m_listings.clear();
        m_listingLoads.clear();
    }
    {
        std::lock_guard lock(m_contentsMutex);
        m_contents.clear();
        m_contentLoads.clear();
        m_budget.clear();
    }
    {
        std::lock_guard lock(m_nodesMutex);
        m_nodes.clear();
        m_inoByIdentifier.clear();
    }
    m_folderUse.clear();
    // Only what the host made itself; the staged copies hold changes the server may not have yet.
    for (const QString& folder : {QStringLiteral("/contents"), QStringLiteral("/tmp")}) {
        QDir dir(m_options.cacheDirectory + folder);
        if (dir.exists() && !dir.removeRecursively())
            BKH_LOG_ERROR(QStringLiteral("cannot delete ") + dir.path());
    }
}

} // namespace fp
