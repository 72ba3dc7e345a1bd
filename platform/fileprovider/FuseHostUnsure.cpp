// Renames and deletes whose answer was lost in an outage: the server may have made them all the same
// (the request reached it, the answer did not come back). Once it answers again, the mount is made
// to show what the server did, so that no folder stays under a name the server no longer has.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/TemplateItem.h"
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
    if (source.item && change.began) {
        // The rename's first step went through, its second did not: the caller was told it failed,
        // so the item goes back to where it began.
        auto back = TemplateItem::of(*source.item);
        back->identifier = change.from;
        back->name = nameOf(*change.began);
        back->parent = parentOf(*change.began);
        ItemFields fields = 0;
        if (nameOf(change.from) != nameOf(*change.began))
            fields |= ItemField::filename;
        if (parentOf(change.from) != parentOf(*change.began))
            fields |= ItemField::parentItemIdentifier;
        ItemPtr current = source.item;
        ItemIdentifier at = change.from;
        for (int round = 0; fields && round < 4; ++round) {
            const calls::ChangeResult done = calls::modifyItem(*m_extension, back, fields, std::nullopt, request, m_options.requestTimeout);
            if (done.error)
                return !done.error->serverUnreachable;   // asked again later, unless refused
            followRename(at, done.item, change.tree);
            at = done.item->itemIdentifier();
            back = TemplateItem::of(*done.item);
            back->name = nameOf(*change.began);
            back->parent = parentOf(*change.began);
            fields = done.pending & (ItemField::filename | ItemField::parentItemIdentifier);
        }
        BKH_LOG_INFO(QStringLiteral("the half-made rename of ") + *change.began + QStringLiteral(" was undone"));
        return true;
    }
    // Still there (or the server will not say): the change did not happen, as the caller was told.
    if (source.item || !source.error || !source.error->isNoSuchItem())
        return true;
    if (!m_nodes.inoOf(change.from))
        return true;   // the mount no longer shows it either
    if (change.to) {
        const ItemResult target = calls::item(*m_extension, *change.to, request, m_options.requestTimeout);
        if (target.error && target.error->serverUnreachable)
            return false;
        if (!target.item)
            return true;   // gone from both: a refresh of the listings shows that
        BKH_LOG_INFO(QStringLiteral("the server renamed ") + change.from + QStringLiteral(" to ") + *change.to
                     + QStringLiteral(" though its answer was lost: the mount follows"));
        followRename(change.from, target.item, change.tree);
        return true;
    }
    // A save still to go keeps the file; it makes it again.
    if (!m_writeBack.entriesAt(change.from, true).isEmpty())
        return true;
    BKH_LOG_INFO(QStringLiteral("the server deleted ") + change.from
                 + QStringLiteral(" though its answer was lost: the mount follows"));
    const std::optional<quint64> parent = m_nodes.inoOf(parentOf(change.from));
    m_listings.dropLocal(change.from);
    m_listings.apply({}, {change.from});
    m_nodes.unlinkTree(change.from);
    m_contents.drop(change.from);
    if (parent)
        m_invalidations.entry(*parent, nameOf(change.from));
    return true;
}

void FuseHost::followRename(const ItemIdentifier& from, const ItemPtr& item, bool tree)
{
    const ItemIdentifier to = item->itemIdentifier();
    const std::optional<quint64> fromParent = m_nodes.inoOf(parentOf(from));
    // As a rename that was answered: the saves below follow it to the new path.
    holdWriteBack(from, tree, true);
    {
        std::lock_guard renaming(m_renamingMutex);
        m_renaming.append(from);
    }
    {
        const std::shared_ptr<std::mutex> load = m_contents.fileLock(from);
        std::lock_guard loading(*load);
        rekey(from, item, false);
    }
    {
        std::lock_guard renaming(m_renamingMutex);
        m_renaming.removeOne(from);
    }
    m_renamingDone.notify_all();
    releaseWriteBack(to, tree);
    // The kernel was told the rename failed: it still holds the old name, and may hold the new as missing.
    if (fromParent)
        m_invalidations.entry(*fromParent, nameOf(from));
    if (const auto toParent = m_nodes.inoOf(parentOf(to)))
        m_invalidations.entry(*toParent, nameOf(to));
}

} // namespace fp
