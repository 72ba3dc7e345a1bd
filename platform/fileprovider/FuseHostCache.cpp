// Letting go of what is no longer in use: folders' listings, forgotten numbers, the cache at sign-out.
#include "platform/fileprovider/FuseHost.h"

#include "platform/core/Log.h"

#include <QDir>
#include <QSet>

#include <malloc.h>

namespace fp {

void FuseHost::releaseIdleFolders()
{
    // A folder let go is listed again at its next use: not while the server cannot be asked, which
    // would leave a folder the mount showed unusable until it answers.
    if (m_serverSilent.load() || m_listings.serverSilent())
        return;
    const QList<ItemIdentifier> idle = m_folderUse.takeIdle();
    if (idle.isEmpty())
        return;
    QList<EnumeratorPtr> released = m_listings.release(idle);
    for (const EnumeratorPtr& enumerator : released)
        enumerator->invalidate();
    BKH_LOG_INFO(QStringLiteral("let go of %1 folders no longer in use; %2 nodes known").arg(released.size()).arg(m_nodes.size()));
    released.clear();
    {
        std::lock_guard lock(m_sweepMutex);
        m_trimPending = true;
    }
    m_sweepCondition.notify_all();
}

void FuseHost::returnFreedMemory()
{
    const QList<ItemIdentifier> folders = m_listings.listedFolders();
    const QSet<ItemIdentifier> listed(folders.begin(), folders.end());
    const qsizetype nodes = m_nodes.trimForgotten([&](const ItemIdentifier& parent) { return listed.contains(parent); });
    m_listings.squeeze();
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
        // An idle host has no deadline here: the sweep waits for the soonest a folder could be let go, or
        // for the next use when none could. (Tests moving the usage clock forward are looked at each
        // interval.)
        static const bool shiftedClock = qEnvironmentVariableIsSet("BKH_USAGE_CLOCK_FILE");
        const auto next = shiftedClock ? std::nullopt : m_folderUse.nextIdle();
        bool woken = false;
        if (shiftedClock) {
            woken = m_sweepCondition.wait_for(lock, m_options.sweepInterval, [this] { return m_stopSweeps || m_trimPending; });
        } else if (next) {
            const auto until = std::chrono::steady_clock::now() + (*next - FolderUse::now());
            woken = m_sweepCondition.wait_until(lock, std::max(until, std::chrono::steady_clock::now() + 1s),
                                                [this] { return m_stopSweeps || m_trimPending; });
        } else {
            m_folderUsed = false;
            lock.unlock();
            m_folderUse.watch([this] {
                {
                    std::lock_guard used(m_sweepMutex);
                    m_folderUsed = true;
                }
                m_sweepCondition.notify_all();
            });
            // A use between the look above and the watch is seen here.
            const bool idleToCome = m_folderUse.nextIdle().has_value();
            lock.lock();
            if (!idleToCome)
                m_sweepCondition.wait(lock, [this] { return m_stopSweeps || m_trimPending || m_folderUsed; });
            continue;
        }
        if (woken)
            continue;
        lock.unlock();
        releaseIdleFolders();
        lock.lock();
    }
}

void FuseHost::discardCache()
{
    m_kept.remove();
    m_listings.clear();
    m_contents.clear();
    m_nodes.clear();
    m_folderUse.clear();
    // Only what the host made itself; the staged copies hold changes the server may not have yet.
    for (const QString& folder : {QStringLiteral("/contents"), QStringLiteral("/tmp")}) {
        QDir dir(m_options.cacheDirectory + folder);
        if (dir.exists() && !dir.removeRecursively())
            BKH_LOG_ERROR(QStringLiteral("cannot delete ") + dir.path());
    }
}

} // namespace fp
