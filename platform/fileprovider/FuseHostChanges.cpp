// Sending the name changes the mount made at once (folders made, removals; renames in
// FuseHostRenames.cpp), and what the mount shows once the server has them or will not take them.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/RemovableVersion.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"

#include <unistd.h>

namespace fp {

std::chrono::milliseconds FuseHost::changeTimeout() const
{
    return m_options.requestTimeout + platform::HttpSession::shared().defaultTimeout();
}

NamespaceQueue::Outcome FuseHost::sendChange(const NamespaceQueue::Change& change, QString* why)
{
    if (change.kind == NamespaceQueue::Kind::rename)
        return sendRename(change, why);
    if (change.leftTries)
        return removeLeftTries(change, why);
    const Request request = Request::forProcess(getpid());
    const ItemIdentifier& identifier = change.identifier;
    if (change.kind == NamespaceQueue::Kind::makeFolder)
        return makeFolder(change, why);
    if (change.kind == NamespaceQueue::Kind::setDate)
        return sendDate(change, why);
    if (change.kind == NamespaceQueue::Kind::removeFolder) {
        // The server removes a folder with what it holds: only when it holds nothing the mount did not
        // show but what the program removed (a colleague's file added meanwhile stays, and the folder).
        const ItemResult folder = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
        if (folder.error && folder.error->serverUnreachable)
            return NamespaceQueue::Outcome::notSent;
        // Not there (a folder of ours whose making may have been lost): nothing to delete.
        if (!folder.item && folder.error && folder.error->isNoSuchItem())
            return removed(change);
        if (folder.item) {
            QList<ItemPtr> onServer;
            if (m_listings.isReplaced(identifier) || m_changes.serverPathOf(identifier) != identifier) {
                // The mount shows another item at that path by now: the server's folder is read itself.
                Error notListed;
                std::optional<Error> failure;
                if (const EnumeratorPtr enumerator =
                        calls::enumerator(*m_extension, identifier, request, m_options.requestTimeout, &notListed)) {
                    const ListingResult listed = calls::allItems(enumerator, m_options.requestTimeout);
                    enumerator->invalidate();
                    onServer = listed.items;
                    failure = listed.error;
                } else {
                    failure = notListed;
                }
                if (failure) {
                    *why = QStringLiteral("its listing could not be read (") + failure->text() + QStringLiteral(")");
                    return failure->serverUnreachable ? NamespaceQueue::Outcome::notSent : NamespaceQueue::Outcome::refused;
                }
            } else if (const int error = m_listings.readServer(identifier, request, &onServer)) {
                *why = QStringLiteral("its listing could not be read (%1)").arg(QString::fromLocal8Bit(strerror(error)));
                return NamespaceQueue::Outcome::refused;
            }
            for (const ItemPtr& entry : onServer) {
                if (!entry)
                    continue;
                // A file whose removal is queued after this one (with a save of a file renamed out over
                // another, or in this queue) is held back by it: it goes here instead, as that removal would.
                if (const auto outcome = removeQueuedLater(*entry, change.serial, request, why)) {
                    if (*outcome == NamespaceQueue::Outcome::done)
                        continue;
                    if (*outcome != NamespaceQueue::Outcome::kept)
                        return *outcome;
                } else if (m_listings.isHidden(entry->itemIdentifier())) {
                    continue;
                }
                // What a stopped try of ours left there goes first, here: its own removal is queued after this
                // one and would wait for it. A late request of that try cannot make it again once the folder
                // is gone; a colleague's file found there instead keeps the folder.
                if (const auto marks = m_writeBack.leftTriesAt(m_changes.mountPathOf(entry->itemIdentifier()))) {
                    const auto outcome = removeOurs(entry->itemIdentifier(), *marks, why);
                    if (outcome != NamespaceQueue::Outcome::done)
                        return outcome;
                    const ItemResult there = calls::item(*m_extension, entry->itemIdentifier(), request, m_options.requestTimeout);
                    if (there.error && there.error->serverUnreachable)
                        return NamespaceQueue::Outcome::notSent;
                    if (!there.item && there.error && there.error->isNoSuchItem())
                        continue;
                }
                BKH_LOG_INFO(QStringLiteral("not removed, the server's folder holds ") + entry->itemIdentifier());
                *why = QStringLiteral("the folder was not deleted: it holds ") + nameOf(entry->itemIdentifier())
                       + QStringLiteral(", added on the server");
                return NamespaceQueue::Outcome::kept;
            }
        }
    }
    if (change.kind == NamespaceQueue::Kind::removeFile && !RemovableVersion::any(change.version)) {
        // The server removes whatever the file holds: only the version the user had goes.
        const ItemResult there = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
        if (there.error && there.error->serverUnreachable)
            return NamespaceQueue::Outcome::notSent;
        if (!there.item && there.error && there.error->isNoSuchItem())
            return removed(change);
        std::optional<Error> unread;
        if (there.item && !there.item->isFolder()
            && !mayRemove(identifier, m_changes.mountPathOf(identifier), *there.item, change.version, request, &unread)) {
            if (unread) {
                *why = unread->text();
                return NamespaceQueue::Outcome::notSent;
            }
            BKH_LOG_INFO(QStringLiteral("not removed, changed on the server since it was shown: ") + identifier);
            *why = QStringLiteral("the file was not deleted: it was changed on the server");
            return NamespaceQueue::Outcome::kept;
        }
    }
    if (const auto failed = calls::deleteItem(*m_extension, identifier, {}, request, changeTimeout());
        failed && !failed->isNoSuchItem()) {
        *why = failed->text();
        return failed->serverUnreachable ? NamespaceQueue::Outcome::unreachable : NamespaceQueue::Outcome::refused;
    }
    return removed(change);
}

std::optional<NamespaceQueue::Outcome> FuseHost::removeQueuedLater(const Item& entry, quint64 serial,
                                                                    const Request& request, QString* why)
{
    if (entry.isFolder())
        return std::nullopt;
    const ItemIdentifier shown = m_changes.mountPathOf(entry.itemIdentifier());
    std::optional<NamespaceQueue::Change> later;
    QByteArray version;
    if (!m_writeBack.removersOf(shown).isEmpty())
        version = m_writeBack.removalVersion(shown);
    else if ((later = m_changes.laterRemoval(serial, entry.itemIdentifier())))
        version = later->version;
    else
        return std::nullopt;
    // Only as the mount had it: a colleague's save there keeps the folder.
    std::optional<Error> unread;
    if (!RemovableVersion::any(version) && !mayRemove(entry.itemIdentifier(), shown, entry, version, request, &unread)) {
        if (unread) {
            *why = unread->text();
            return NamespaceQueue::Outcome::notSent;
        }
        return NamespaceQueue::Outcome::kept;
    }
    if (const auto failed = calls::deleteItem(*m_extension, entry.itemIdentifier(), {}, request, changeTimeout());
        failed && !failed->isNoSuchItem()) {
        *why = failed->text();
        return failed->serverUnreachable ? NamespaceQueue::Outcome::unreachable : NamespaceQueue::Outcome::refused;
    }
    BKH_LOG_INFO(QStringLiteral("removed ") + entry.itemIdentifier() + QStringLiteral(" before its folder, for the removal queued after it"));
    if (later)
        m_changes.dropRemoval(later->serial);
    else
        m_writeBack.dropRemoval(shown);
    unlistGone(shown);
    m_writeBack.forgetLeftTries(shown);
    return NamespaceQueue::Outcome::done;
}

NamespaceQueue::Outcome FuseHost::removed(const NamespaceQueue::Change& change)
{
    // A rename queued after it shows the entry under its new path. Under the paths' lock: a tree moved
    // over it (displaceBelow()) is so all before or all after.
    std::unique_lock moving(m_pathsMoving);
    const ItemIdentifier shown = m_changes.mountPathOf(change.identifier);
    unlistGone(shown);
    moving.unlock();
    m_writeBack.forgetLeftTries(shown);
    m_writeBack.serverAnswers();
    return NamespaceQueue::Outcome::done;
}

NamespaceQueue::Outcome FuseHost::makeFolder(const NamespaceQueue::Change& change, QString* why)
{
    // A folder of that name on the server already is the same folder (a share holds one entry per name,
    // and making it again succeeds there): ours merges into it, and the files made in it go up beside
    // what it holds under the saves' own rules for names taken.
    auto folder = std::make_shared<TemplateItem>();
    folder->identifier = change.identifier;
    folder->parent = parentOf(change.identifier);
    folder->name = nameOf(change.identifier);
    folder->type = contentTypeFolder;
    folder->size = 0;
    const Request request = Request::forProcess(getpid());
    if (change.lookFirst) {
        // An earlier try may have made it, or the server did not answer the last request: asked first, so
        // that a try that cannot reach the server is known to have made nothing, and one made is not made again.
        const ItemResult there = calls::item(*m_extension, change.identifier, request, m_options.requestTimeout);
        if (there.error && there.error->serverUnreachable) {
            *why = there.error->text();
            return NamespaceQueue::Outcome::notSent;
        }
        if (there.item && there.item->isFolder())
            return madeFolder(change, there.item);
    }
    const calls::ChangeResult created = calls::createItem(*m_extension, folder, ItemField::filename, std::nullopt,
                                                          request, changeTimeout());
    if (created.error || !created.item) {
        *why = created.error ? created.error->text() : QStringLiteral("the server made no folder");
        // Unreachable once its request went: it may have been made.
        return created.error && created.error->serverUnreachable ? NamespaceQueue::Outcome::unreachable
                                                                 : NamespaceQueue::Outcome::refused;
    }
    return madeFolder(change, created.item);
}

NamespaceQueue::Outcome FuseHost::sendDate(const NamespaceQueue::Change& change, QString* why)
{
    const Request request = Request::forProcess(getpid());
    const ItemResult server = calls::item(*m_extension, change.identifier, request, m_options.requestTimeout);
    if (server.error && server.error->serverUnreachable)
        return NamespaceQueue::Outcome::notSent;
    if (!server.item || server.item->isFolder()) {
        *why = server.error && !server.error->isNoSuchItem() ? server.error->text() : QStringLiteral("it is no longer on the server");
        return NamespaceQueue::Outcome::refused;
    }
    auto changed = TemplateItem::of(*server.item);
    changed->identifier = change.identifier;
    changed->modified = change.modified;
    const calls::ChangeResult done = calls::modifyItem(*m_extension, changed, ItemField::contentModificationDate,
                                                       std::nullopt, request, changeTimeout());
    if (done.error) {
        *why = done.error->text();
        return dateNotSetForOutage(*done.error, change.identifier, request) ? NamespaceQueue::Outcome::unreachable
                                                                             : NamespaceQueue::Outcome::refused;
    }
    // A rename queued after it lists the file where the mount shows it when it lands. A save that waited
    // for it starts from what it left, not from a colleague's change.
    std::unique_lock moving(m_pathsMoving);
    const ItemIdentifier shown = m_changes.mountPathOf(change.identifier);
    if (done.item && shown == change.identifier)
        m_listings.replaceItem(done.item);
    if (done.item)
        m_writeBack.rebase(shown, server.item->itemVersion().contentVersion, done.item->itemVersion().contentVersion);
    return NamespaceQueue::Outcome::done;
}

bool FuseHost::dateNotSetForOutage(const Error& error, const ItemIdentifier& identifier, const Request& request)
{
    if (error.serverUnreachable)
        return true;
    // The extension's refusal of a date does not say whether the server answered: it is asked again.
    const ItemResult again = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
    return again.error && again.error->serverUnreachable;
}

NamespaceQueue::Outcome FuseHost::madeFolder(const NamespaceQueue::Change& change, const ItemPtr& made)
{
    // The server's item replaces the one made here: listed before the local one goes. One a queued rename
    // moves away shows where the rename puts it until that is on the server too. Under the paths' lock:
    // the rename is queued and the mount moved in one step.
    std::unique_lock moving(m_pathsMoving);
    if (m_changes.isRenameSource(change.identifier))
        return NamespaceQueue::Outcome::done;
    const ItemIdentifier at = made->itemIdentifier();
    if (at != change.identifier && parentOf(at) == parentOf(change.identifier)) {
        // The share had a folder of the name in another case (a colleague's, made meanwhile): ours is that
        // one, under the server's name. What the mount holds of ours moves there, in the lock order: the
        // queue, the listings, the nodes, the contents; a program working in it goes on there.
        m_writeBack.moveTree(change.identifier, at);
        m_changes.moveTree(change.identifier, at);
        const QList<EnumeratorPtr> released = m_listings.moveTree(change.identifier, at);
        m_nodes.moveTree(change.identifier, at, made, m_listings.epoch());
        m_contents.moveTree(change.identifier, at);
        m_listings.forgetLocal(at, made);
        moving.unlock();
        for (const EnumeratorPtr& enumerator : released)
            enumerator->invalidate();
        if (const auto ino = m_nodes.inoOf(parentOf(at))) {
            m_invalidations.entry(*ino, nameOf(change.identifier));
            m_invalidations.entry(*ino, nameOf(at));
        }
        return NamespaceQueue::Outcome::done;
    }
    if (at == change.identifier)
        m_listings.forgetLocal(change.identifier, made, true);
    else
        m_listings.apply({made}, {});
    return NamespaceQueue::Outcome::done;
}

void FuseHost::changeLanded(const NamespaceQueue::Change&)
{
    // The saves made in the folder, or at the path, waited for it.
    m_writeBack.serverAnswers();
}

void FuseHost::changeNotSent(const NamespaceQueue::Change& change, const QString& why)
{
    if (change.kind == NamespaceQueue::Kind::rename)
        return renameNotSent(change, why);
    // Nothing the mount shows or the user made: the server keeps what our tries left, as without it.
    if (change.leftTries) {
        BKH_LOG_WARNING(QStringLiteral("what tries of ours left at ") + change.identifier + QStringLiteral(" stays (") + why
                        + QStringLiteral(")"));
        m_listings.holdLeft(m_changes.mountPathOf(change.identifier), false);
        return;
    }
    if (change.kind == NamespaceQueue::Kind::setDate) {
        // The server keeps its date: the mount reads it again. A save that waited for it goes.
        const ItemIdentifier shown = m_changes.mountPathOf(change.identifier);
        if (const auto ino = m_nodes.inoOf(shown))
            m_invalidations.inode(*ino);
        m_writeBack.serverAnswers();
        signalEnumerator(parentOf(shown));
        tellUnsent(shown, QStringLiteral("its date could not be set (") + why + QStringLiteral(")"));
        return;
    }
    if (change.kind == NamespaceQueue::Kind::makeFolder) {
        // The server will not have the folder: it goes from the mount. What was written in it stays a
        // save of its own, which goes up or to the unsent files under the saves' rules.
        m_listings.dropLocal(change.identifier);
        m_listings.apply({}, {change.identifier});
        if (const auto ino = m_nodes.inoOf(parentOf(change.identifier)))
            m_invalidations.entry(*ino, nameOf(change.identifier));
        m_writeBack.serverAnswers();
        tellUnsent(change.identifier, why);
        return;
    }
    // The server keeps the item: the mount shows it again, as the listing's next refresh reads it. A new
    // item of its name made meanwhile goes up beside it (its save waited for this removal).
    m_writeBack.serverAnswers();
    showKept(m_changes.mountPathOf(change.identifier), nullptr, why);
}

void FuseHost::unlistGone(const ItemIdentifier& shown)
{
    // Unlisted before it is no longer hidden: no look-up may find it in between. One a tree moved over
    // is unlisted already: what is listed at its path is that tree's.
    if (m_listings.undisplace(shown))
        return;
    m_listings.apply({}, {shown});
    m_listings.unhide(shown);
}

void FuseHost::showKept(const ItemIdentifier& shown, const ItemPtr& current, const QString& why)
{
    // One a tree moved over stays as the mount shows it now: only told.
    if (m_listings.undisplace(shown)) {
        tellUnsent(shown, why);
        return;
    }
    if (current)
        m_listings.apply({current}, {});
    m_listings.unhide(shown);
    if (const auto ino = m_nodes.inoOf(parentOf(shown)))
        m_invalidations.entry(*ino, nameOf(shown));
    signalEnumerator(parentOf(shown));
    tellUnsent(shown, why);
}

QByteArray FuseHost::removableVersion(const ItemIdentifier& identifier, const Item& shown) const
{
    const QByteArray removable =
        m_writeBack.removableVersion(identifier, shown.itemVersion().contentVersion, shown.documentSize());
    const std::optional<QDateTime> date = m_changes.shownDate(identifier);
    if (!date || removable.isEmpty())
        return removable;
    // A date of ours still on its way changes the server's version: the file as that date leaves it is ours too.
    RemovableVersion dated = RemovableVersion::read(removable);
    dated.marks.append({shown.documentSize().value_or(0), date->toSecsSinceEpoch()});
    return dated.text();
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
    const std::optional<QDateTime> names = m_changes.oldestChange();
    const std::optional<QDateTime> saves = m_writeBack.oldestPending();
    if (names && saves)
        return std::min(*names, *saves);
    return names ? names : saves;
}

} // namespace fp
