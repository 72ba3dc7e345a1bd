// Sending the name changes the mount made at once (removals; renames in FuseHostRenames.cpp), and what the mount shows once the
// server has them or will not take them.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/core/Log.h"

#include <unistd.h>

namespace fp {

NamespaceQueue::Outcome FuseHost::sendChange(const NamespaceQueue::Change& change, QString* why)
{
    if (change.kind == NamespaceQueue::Kind::rename)
        return sendRename(change, why);
    const Request request = Request::forProcess(getpid());
    const ItemIdentifier& identifier = change.identifier;
    if (change.kind == NamespaceQueue::Kind::removeFolder) {
        // The server removes a folder with what it holds: only when it holds nothing the mount did not
        // show but what the program removed (a colleague's file added meanwhile stays, and the folder).
        const ItemResult folder = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
        if (folder.error && folder.error->serverUnreachable)
            return NamespaceQueue::Outcome::unreachable;
        if (folder.item) {
            QList<ItemPtr> onServer;
            if (const int error = m_listings.readServer(identifier, request, &onServer)) {
                *why = QStringLiteral("its listing could not be read (%1)").arg(QString::fromLocal8Bit(strerror(error)));
                return NamespaceQueue::Outcome::refused;
            }
            for (const ItemPtr& entry : onServer)
                if (entry && !m_listings.isHidden(entry->itemIdentifier())) {
                    BKH_LOG_INFO(QStringLiteral("not removed, the server's folder holds ") + entry->itemIdentifier());
                    *why = QStringLiteral("the folder was not deleted: it holds ") + nameOf(entry->itemIdentifier())
                           + QStringLiteral(", added on the server");
                    return NamespaceQueue::Outcome::kept;
                }
        }
    }
    if (const auto failed = calls::deleteItem(*m_extension, identifier, {}, request, m_options.requestTimeout);
        failed && !failed->isNoSuchItem()) {
        *why = failed->text();
        return failed->serverUnreachable ? NamespaceQueue::Outcome::unreachable : NamespaceQueue::Outcome::refused;
    }
    // Unlisted before it is no longer hidden: no look-up may find it in between. A rename queued after
    // it shows the entry under its new path.
    const ItemIdentifier shown = m_changes.mountPathOf(identifier);
    m_listings.apply({}, {shown});
    m_listings.unhide(shown);
    m_writeBack.forgetLeftTries(shown);
    m_writeBack.serverAnswers();
    return NamespaceQueue::Outcome::done;
}

void FuseHost::changeNotSent(const NamespaceQueue::Change& change, const QString& why)
{
    if (change.kind == NamespaceQueue::Kind::rename)
        return renameNotSent(change, why);
    // The server keeps the item: the mount shows it again, as the listing's next refresh reads it.
    const ItemIdentifier shown = m_changes.mountPathOf(change.identifier);
    m_listings.unhide(shown);
    if (const auto ino = m_nodes.inoOf(parentOf(shown)))
        m_invalidations.entry(*ino, nameOf(shown));
    signalEnumerator(parentOf(shown));
    tellUnsent(shown, why);
}

bool FuseHost::settleRemoval(const ItemIdentifier& identifier)
{
    if (!m_changes.queued(identifier))
        return true;
    if (m_changes.settle(identifier, m_options.requestTimeout))
        return true;
    BKH_LOG_WARNING(QStringLiteral("the removal of ") + identifier
                    + QStringLiteral(" has not reached the server: nothing else of its name can be made before"));
    return false;
}

int FuseHost::pendingChanges() const
{
    return m_writeBack.pending() + m_changes.pending();
}

std::optional<QDateTime> FuseHost::oldestPendingChange() const
{
    return m_changes.oldestChange();
}

} // namespace fp
