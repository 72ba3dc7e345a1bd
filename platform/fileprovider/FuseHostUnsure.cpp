// Renames and deletes whose answer was lost in an outage: the server may have made them all the same
// (the request reached it, the answer did not come back). Once it answers again, the mount is made
// to show what the server did, so that no folder stays under a name the server no longer has.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/core/Log.h"

#include <unistd.h>

namespace fp {

namespace {

constexpr std::chrono::milliseconds unsureRetry{500};

} // namespace

void FuseHost::noteUnsure(UnsureChange change)
{
    BKH_LOG_WARNING(QStringLiteral("the server may have ") + (change.to ? QStringLiteral("renamed ") : QStringLiteral("deleted "))
                    + change.from + QStringLiteral(" though its answer was lost; asked again when it answers"));
    std::lock_guard lock(m_unsureMutex);
    if (m_stopUnsure)
        return;
    m_unsure.append(std::move(change));
    if (m_unsureRunning)
        return;
    if (m_unsureThread.joinable())
        m_unsureThread.join();   // it has let go of the lock for good
    m_unsureRunning = true;
    m_unsureThread = std::thread([this] { unsureLoop(); });
}

void FuseHost::unsureLoop()
{
    std::unique_lock lock(m_unsureMutex);
    while (!m_stopUnsure && !m_unsure.isEmpty()) {
        m_unsureCondition.wait_for(lock, unsureRetry, [this] { return m_stopUnsure; });
        if (m_stopUnsure)
            break;
        QList<UnsureChange> changes;
        changes.swap(m_unsure);
        lock.unlock();
        // In the order they were made: a later try of the same rename finds the first one's result.
        qsizetype settled = 0;
        while (settled < changes.size() && settleUnsure(changes.at(settled)))
            ++settled;
        lock.lock();
        m_unsure = changes.mid(settled) + m_unsure;
    }
    m_unsureRunning = false;
}

void FuseHost::stopUnsure()
{
    {
        std::lock_guard lock(m_unsureMutex);
        m_stopUnsure = true;
    }
    m_unsureCondition.notify_all();
    if (m_unsureThread.joinable())
        m_unsureThread.join();
}

bool FuseHost::settleUnsure(const UnsureChange& change)
{
    const Request request = Request::forProcess(getpid());
    const ItemResult source = calls::item(*m_extension, change.from, request, m_options.requestTimeout);
    if (source.error && source.error->serverUnreachable)
        return false;
    // Still there (or the server will not say): the change did not happen, as the caller was told.
    if (source.item || !source.error || !source.error->isNoSuchItem())
        return true;
    const auto ino = m_nodes.inoOf(change.from);
    if (!ino)
        return true;   // the mount no longer shows it either
    const std::optional<quint64> fromParent = m_nodes.inoOf(parentOf(change.from));
    if (change.to) {
        const ItemResult target = calls::item(*m_extension, *change.to, request, m_options.requestTimeout);
        if (target.error && target.error->serverUnreachable)
            return false;
        if (!target.item)
            return true;   // gone from both: a refresh of the listings shows that
        BKH_LOG_INFO(QStringLiteral("the server renamed ") + change.from + QStringLiteral(" to ") + *change.to
                     + QStringLiteral(" though its answer was lost: the mount follows"));
        // As a rename that was answered: the saves below follow it to the new path.
        holdWriteBack(change.from, change.tree, true);
        {
            std::lock_guard renaming(m_renamingMutex);
            m_renaming.append(change.from);
        }
        {
            const std::shared_ptr<std::mutex> load = m_contents.fileLock(change.from);
            std::lock_guard loading(*load);
            rekey(change.from, target.item, false);
        }
        {
            std::lock_guard renaming(m_renamingMutex);
            m_renaming.removeOne(change.from);
        }
        m_renamingDone.notify_all();
        releaseWriteBack(target.item->itemIdentifier(), change.tree);
        // The kernel was told the rename failed: it still holds the old name, and may hold the new as missing.
        if (fromParent)
            m_invalidations.entry(*fromParent, nameOf(change.from));
        if (const auto toParent = m_nodes.inoOf(parentOf(*change.to)))
            m_invalidations.entry(*toParent, nameOf(*change.to));
        return true;
    }
    // A save still to go keeps the file; it makes it again.
    if (!m_writeBack.entriesAt(change.from, true).isEmpty())
        return true;
    BKH_LOG_INFO(QStringLiteral("the server deleted ") + change.from
                 + QStringLiteral(" though its answer was lost: the mount follows"));
    m_listings.dropLocal(change.from);
    m_listings.apply({}, {change.from});
    m_nodes.unlinkTree(change.from);
    m_contents.drop(change.from);
    if (fromParent)
        m_invalidations.entry(*fromParent, nameOf(change.from));
    return true;
}

} // namespace fp
