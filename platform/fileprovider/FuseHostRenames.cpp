// Renames and moves of items the server has: made on the mount at once, journaled, and sent in the
// background in the order of the changes; until then the mount shows the item under its new path and
// asks the server about it under the old one.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/fileprovider/TestPause.h"
#include "platform/core/Log.h"

#include <unistd.h>
#include <utility>

namespace fp {

namespace {

// How long a rename taken back waits for a try of it that is being sent: one that cannot reach the
// server ends at once.
constexpr std::chrono::milliseconds renameBackWait{2000};

} // namespace

int FuseHost::renameLater(const ItemPtr& item, const ItemIdentifier& folder, const QString& newName,
                          const Request& request, bool leavesHidden)
{
    const ItemIdentifier from = item->itemIdentifier();
    const ItemIdentifier to = childIdentifier(folder, newName);
    if (!m_extension->acceptsNewIdentifier(to))
        return ENAMETOOLONG;
    // Nothing becomes read-only by the move, what the folder holds included.
    if (item->isFolder() && to.size() > from.size())
        if (const int refused = descendantsFit(from, to, request))
            return refused;
    NamespaceQueue::Change change;
    change.identifier = from;
    change.target = to;
    change.folder = item->isFolder();
    change.version = item->itemVersion().contentVersion;
    change.size = item->documentSize();
    change.modified = item->contentModificationDate();
    const std::shared_ptr<std::mutex> load = m_contents.fileLock(from);
    std::lock_guard loading(*load);
    // Queued and shown in one step: a change landing meanwhile finds the paths all before or all after it.
    std::unique_lock moving(m_pathsMoving);
    // Over a removed folder (asked before the rename hides that removal's path).
    const bool overRemoved = item->isFolder() && m_changes.removalQueued(to);
    // A folder the server has not got is made under its new name instead: nothing to rename there.
    const bool madeHere = item->isFolder() && m_changes.renameMadeFolder(from, to);
    // One moved here by a rename not sent yet goes straight to its new path: the server never has it here.
    const bool extended = !madeHere && m_changes.extendRename(change);
    // Journaled before the mount moves: a kill in between leaves the rename, which the next start shows.
    if (!madeHere && !extended)
        if (const int failed = m_changes.addRename(change))
            return failed;
    testPause("renameQueued");
    if (extended) {
        std::lock_guard lock(m_movedEnumeratorsMutex);
        if (const QList<EnumeratorPtr> moved = m_movedEnumerators.take(from); !moved.isEmpty())
            m_movedEnumerators[to] += moved;
    }
    auto shown = TemplateItem::of(*item);
    shown->identifier = to;
    shown->parent = folder;
    shown->name = newName;
    shown->granted = item->capabilities();
    moveShown(from, shown, !madeHere && !extended, moving, leavesHidden, overRemoved);
    return 0;
}

int FuseHost::descendantsFit(const ItemIdentifier& from, const ItemIdentifier& to, const Request& request)
{
    QList<ItemIdentifier> pending{from};
    while (!pending.isEmpty()) {
        const ItemIdentifier next = pending.takeFirst();
        if (m_listings.load(next, request) != 0)
            continue;
        for (const ItemPtr& child : m_listings.shown(next)) {
            const ItemIdentifier identifier = child->itemIdentifier();
            if (!m_extension->acceptsNewIdentifier(to + identifier.mid(from.size())))
                return ENAMETOOLONG;
            if (child->isFolder())
                pending.append(identifier);
        }
    }
    return 0;
}

void FuseHost::moveShown(const ItemIdentifier& from, const ItemPtr& shown, bool serverHasIt,
                         std::unique_lock<std::shared_mutex>& moving, bool leavesHidden, bool overRemoved)
{
    const ItemIdentifier to = shown->itemIdentifier();
    QList<EnumeratorPtr> released;
    {
        // In the lock order: the queue, the listings, the nodes, the contents.
        m_writeBack.moveTree(from, to);
        // What a removed folder there still holds on the server is not the moved tree's. (One renamed away
        // took what it holds along.)
        if (overRemoved)
            released = m_listings.displaceBelow(to, true);
        released += m_listings.moveTree(from, to, leavesHidden);
        // The server's entry stays listed under its old name, hidden, until the rename is there (or, one
        // the moved folder stood for, until its own change is).
        if (!leavesHidden)
            m_listings.apply({}, {from});
        if (serverHasIt)
            m_listings.hide(from);
        m_listings.addLocal(shown, true);
        m_nodes.moveTree(from, to, shown, m_listings.epoch());
        m_contents.moveTree(from, to);
    }
    moving.unlock();
    if (!serverHasIt) {
        for (const EnumeratorPtr& enumerator : released)
            enumerator->invalidate();
        return;
    }
    std::lock_guard lock(m_movedEnumeratorsMutex);
    m_movedEnumerators[to] += released;
}

void FuseHost::releaseMovedEnumerators(const ItemIdentifier& target)
{
    QList<EnumeratorPtr> released;
    {
        std::lock_guard lock(m_movedEnumeratorsMutex);
        released = m_movedEnumerators.take(target);
    }
    for (const EnumeratorPtr& enumerator : released)
        enumerator->invalidate();
}

NamespaceQueue::Outcome FuseHost::sendRename(const NamespaceQueue::Change& change, QString* why)
{
    const Request request = Request::forProcess(getpid());
    const ItemIdentifier& to = change.target;
    ItemIdentifier at = change.identifier;
    // A stopped upload's request still open at the source would write there once the file has moved
    // away: a file of its size where a new file of that name is to go. It ends first.
    if (!change.folder && m_writeBack.requestsOpenAt(at)) {
        *why = QStringLiteral("a stopped upload's requests are still open at ") + at;
        return NamespaceQueue::Outcome::later;
    }
    ItemResult source = calls::item(*m_extension, at, request, m_options.requestTimeout);
    if (source.error && source.error->serverUnreachable)
        return NamespaceQueue::Outcome::notSent;
    if (!source.item) {
        // A try whose answer was lost may have made it, whole or its first step (the name, not the folder).
        const ItemIdentifier halfway = childIdentifier(parentOf(at), nameOf(to));
        const ItemIdentifier movedFirst = childIdentifier(parentOf(to), nameOf(at));
        for (const ItemIdentifier& made : {to, halfway, movedFirst}) {
            if (made == at)
                continue;
            const ItemResult there = calls::item(*m_extension, made, request, m_options.requestTimeout);
            if (there.error && there.error->serverUnreachable)
                return NamespaceQueue::Outcome::notSent;
            if (there.item && there.item->isFolder() == change.folder
                && (change.folder || there.item->itemVersion().contentVersion == change.version)) {
                source = there;
                at = made;
                break;
            }
        }
        if (!source.item) {
            *why = QStringLiteral("it is no longer on the server");
            return NamespaceQueue::Outcome::refused;
        }
    }
    if (!change.folder)
        if (const auto freed = freeForRename(to, why); freed != NamespaceQueue::Outcome::done)
            return freed;
    ItemPtr current = source.item;
    ItemFields fields = 0;
    if (nameOf(at) != nameOf(to))
        fields |= ItemField::filename;
    if (parentOf(at) != parentOf(to))
        fields |= ItemField::parentItemIdentifier;
    // The server takes a new name and folder in two steps, the name first: an entry of the new name
    // still in the old folder (one a save of ours removes once this rename is there) refuses it. The
    // move goes first then, when the new folder has nothing of the old name.
    bool moveFirst = false;
    if ((fields & ItemField::filename) && (fields & ItemField::parentItemIdentifier)) {
        const ItemResult nameTaken = calls::item(*m_extension, childIdentifier(parentOf(at), nameOf(to)), request,
                                                 m_options.requestTimeout);
        if (nameTaken.error && nameTaken.error->serverUnreachable)
            return NamespaceQueue::Outcome::notSent;
        if (nameTaken.item) {
            const ItemResult moveTaken = calls::item(*m_extension, childIdentifier(parentOf(to), nameOf(at)), request,
                                                     m_options.requestTimeout);
            if (moveTaken.error && moveTaken.error->serverUnreachable)
                return NamespaceQueue::Outcome::notSent;
            moveFirst = !moveTaken.item;
        }
    }
    for (int round = 0; fields && round < 4; ++round) {
        const bool moveOnly = std::exchange(moveFirst, false);
        auto changed = TemplateItem::of(*current);
        changed->identifier = at;
        changed->name = moveOnly ? nameOf(at) : nameOf(to);
        changed->parent = parentOf(to);
        const ItemFields sent = moveOnly ? ItemFields(ItemField::parentItemIdentifier) : fields;
        const calls::ChangeResult done =
            calls::modifyItem(*m_extension, changed, sent, std::nullopt, request, changeTimeout());
        if (done.error) {
            *why = done.error->text();
            return done.error->serverUnreachable ? NamespaceQueue::Outcome::unreachable : NamespaceQueue::Outcome::refused;
        }
        current = done.item;
        at = current->itemIdentifier();
        fields = done.pending & (ItemField::filename | ItemField::parentItemIdentifier);
        if (moveOnly && nameOf(at) != nameOf(to))
            fields |= ItemField::filename;
    }
    // The server's entry is listed before the one the mount made goes. A later rename of the item keeps
    // that one (hidden under the path the mount has moved on from); a later rename of a folder above lists
    // the entry where the mount shows it.
    std::unique_lock moving(m_pathsMoving);
    const ItemIdentifier shownAt = m_changes.mountPathOf(at);
    testPause("renameLanding");
    // A new item the mount made where the item was, once it had left that name again (it stands
    // replaced), stays in the server entry's place.
    const bool replacedHere = m_listings.isReplaced(shownAt) && m_listings.local(shownAt);
    if (shownAt == at && !replacedHere) {
        m_listings.forgetLocal(at, current);
    } else if (shownAt == at || m_changes.isRenameSource(at) || m_changes.renamesLater(at)) {
        m_listings.apply({current}, {});
    } else if (!replacedHere) {
        m_listings.forgetLocal(shownAt, TemplateItem::at(*current, shownAt));
    } else {
        m_listings.apply({TemplateItem::at(*current, shownAt)}, {});
    }
    // The old name is free on the server. Its hidden entry moved with any folder renamed above it since
    // (queued after this change): it goes there too, or a new item of that name would be taken for it.
    // One a save of ours is to remove stays hidden: a rename queued after this one brings the server an
    // entry there again, which the mount moved over another file meanwhile.
    const ItemIdentifier left = listedSourceOf(change.identifier);
    for (const ItemIdentifier& gone : left == change.identifier ? QList{left} : QList{change.identifier, left}) {
        if (m_listings.undisplace(gone))
            continue;
        m_listings.apply({}, {gone});
        if (m_writeBack.removersOf(gone).isEmpty())
            m_listings.unhide(gone);
    }
    moving.unlock();
    releaseMovedEnumerators(to);
    m_writeBack.serverAnswers();
    return NamespaceQueue::Outcome::done;
}

void FuseHost::renameNotSent(const NamespaceQueue::Change& change, const QString& why)
{
    // The server keeps the item under its old path: the mount follows, and what waits below it too.
    // Both paths as the mount shows them: a rename of a folder above queued after this one moved them.
    const ItemIdentifier from = m_changes.mountPathOf(change.target);
    const ItemIdentifier back = m_changes.mountPathOf(change.identifier);
    if (m_listings.isReplaced(back)) {
        // A new item took its old name meanwhile: the server's item shows there again, and the new one
        // goes up beside it under the saves' rules; the name the rename wanted shows nothing.
        m_listings.dropLocal(from);
        m_listings.apply({}, {from});
        m_nodes.unlinkTree(from);
        m_listings.unhide(back);
        releaseMovedEnumerators(change.target);
        if (const auto ino = m_nodes.inoOf(parentOf(from)))
            m_invalidations.entry(*ino, nameOf(from));
        if (const auto ino = m_nodes.inoOf(parentOf(back)))
            m_invalidations.entry(*ino, nameOf(back));
        m_writeBack.serverAnswers();
        signalEnumerator(parentOf(back));
        tellUnsent(back, QStringLiteral("it could not be renamed to ") + nameOf(change.target) + QStringLiteral(" (") + why
                             + QStringLiteral(")"));
        return;
    }
    // Changes queued before a folder rename above name the server's paths of their time, later ones
    // the mount's.
    m_changes.moveTree(change.target, change.identifier);
    m_changes.moveTree(from, back);
    putBack(change, from, back);
    tellUnsent(back, QStringLiteral("it could not be renamed to ") + nameOf(change.target) + QStringLiteral(" (") + why
                         + QStringLiteral("): it keeps its name"));
}

void FuseHost::putBack(const NamespaceQueue::Change& change, const ItemIdentifier& from, const ItemIdentifier& back,
                       bool onRequest)
{
    holdWriteBack(from, change.folder, true);
    {
        const std::shared_ptr<std::mutex> load = m_contents.fileLock(from);
        std::lock_guard loading(*load);
        std::unique_lock moving(m_pathsMoving);
        m_writeBack.moveTree(from, back);
        const QList<EnumeratorPtr> released = m_listings.moveTree(from, back);
        // A file renamed over the one there is listed at that name as a server entry, not a local one.
        if (from != back)
            m_listings.apply({}, {from});
        m_listings.unhide(back);
        ItemPtr shown = m_listings.listed(parentOf(back), back);
        if (!shown) {
            auto item = std::make_shared<TemplateItem>();
            item->identifier = back;
            item->parent = parentOf(back);
            item->name = nameOf(back);
            item->type = change.folder ? contentTypeFolder : contentTypeItem;
            item->version = ItemVersion{change.version, change.version};
            item->size = change.size;
            item->modified = change.modified;
            item->granted = change.folder ? ListingStore::localFolderCapabilities : ListingStore::localCapabilities;
            shown = item;
            m_listings.apply({shown}, {});
        }
        m_nodes.moveTree(from, back, shown, m_listings.epoch());
        m_contents.moveTree(from, back);
        for (const EnumeratorPtr& enumerator : released)
            enumerator->invalidate();
    }
    releaseWriteBack(back, change.folder);
    releaseMovedEnumerators(change.target);
    if (const auto ino = m_nodes.inoOf(parentOf(from)))
        m_invalidations.entry(*ino, nameOf(from));
    if (const auto ino = m_nodes.inoOf(parentOf(back)))
        m_invalidations.entry(*ino, nameOf(back));
    // A rename taken back never reached the server: its listing has nothing new to tell.
    if (!onRequest)
        signalEnumerator(parentOf(back));
}

int FuseHost::renameBack(const ItemPtr& item, const ItemIdentifier& folder, const QString& newName)
{
    const ItemIdentifier from = item->itemIdentifier();
    const ItemIdentifier back = childIdentifier(folder, newName);
    if (!m_listings.isHidden(back) || m_listings.isReplaced(back) || !m_changes.isRenameSource(back))
        return -1;
    // No save below it starts at the path the server never gets meanwhile.
    holdWriteBack(from, item->isFolder(), true);
    const std::optional<NamespaceQueue::Change> change = m_changes.takeBackRename(back, from, renameBackWait);
    if (!change) {
        m_writeBack.release(from, item->isFolder());
        return -1;
    }
    putBack(*change, from, back, true);
    m_writeBack.release(back, item->isFolder());
    return 0;
}

bool FuseHost::settleRenames(const ItemIdentifier& identifier)
{
    if (!m_changes.renameCovers(identifier))
        return true;
    if (m_changes.settleRenames(identifier, m_options.requestTimeout))
        return true;
    BKH_LOG_INFO(QStringLiteral("a rename at or above ") + identifier + QStringLiteral(" has not reached the server yet"));
    return false;
}

ItemIdentifier FuseHost::listedSourceOf(const ItemIdentifier& source) const
{
    return childIdentifier(m_changes.mountPathOf(parentOf(source)), nameOf(source));
}

void FuseHost::showReplayedRename(const NamespaceQueue::Change& change, QHash<ItemIdentifier, bool>* shownByReplay)
{
    // Left where it was, a folder made here would show under its old name too, for good: the server's
    // listings never had it there.
    ItemPtr madeHereSource;
    QList<std::pair<ItemIdentifier, bool>> moving;
    for (auto it = shownByReplay->cbegin(); it != shownByReplay->cend(); ++it)
        if (movedIdentifier(it.key(), change.identifier, change.identifier))
            moving.append({it.key(), it.value()});
    std::sort(moving.begin(), moving.end());
    for (const auto& [from, madeHere] : moving) {
        shownByReplay->remove(from);
        const ItemPtr item = m_listings.local(from);
        if (!item)
            continue;
        m_listings.dropLocal(from);
        const ItemIdentifier to = *movedIdentifier(from, change.identifier, change.target);
        if (from == change.identifier) {
            madeHereSource = madeHere ? item : nullptr;
            continue;
        }
        if (madeHere)
            m_listings.addLocalFolder(to, item->contentModificationDate().value_or(QDateTime()));
        else
            m_listings.addLocal(TemplateItem::at(*item, to), false);
        shownByReplay->insert(to, madeHere);
    }
    shownByReplay->insert(change.target, madeHereSource != nullptr);
    // The listings kept for a start are where the server has them already.
    if (change.folder && m_changes.removalQueuedBefore(change.serial, change.target))
        m_listings.displaceBelow(change.target, false);
    // The server may have the folder under its old name already (its create's answer lost to the kill).
    m_listings.hide(change.identifier);
    // A folder above renamed after it lists the server's entry where that rename put the folder.
    if (const ItemIdentifier left = listedSourceOf(change.identifier); left != change.identifier)
        m_listings.hide(left);
    if (madeHereSource) {
        m_listings.addLocalFolder(change.target, madeHereSource->contentModificationDate().value_or(QDateTime()));
        return;
    }
    // Renamed on over another file since: that file's save removes it there once the rename has landed.
    if (!change.folder && !m_writeBack.removersOf(change.target).isEmpty()) {
        m_listings.hide(change.target);
        return;
    }
    auto shown = std::make_shared<TemplateItem>();
    shown->identifier = change.target;
    shown->parent = parentOf(change.target);
    shown->name = nameOf(change.target);
    shown->type = change.folder ? contentTypeFolder : contentTypeItem;
    shown->version = ItemVersion{change.version, change.version};
    shown->size = change.size;
    shown->modified = change.modified;
    shown->granted = change.folder ? ListingStore::localFolderCapabilities : ListingStore::localCapabilities;
    m_listings.addLocal(shown, false);
}

} // namespace fp
