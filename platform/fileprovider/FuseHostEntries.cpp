// Entries made, removed and renamed: files through the write-back queue, folders, removals and renames
// through the name-change queue. Each is one sequence over the owners, in the host's lock order.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/RemovableVersion.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/fileprovider/TestPause.h"
#include "platform/core/Log.h"

#include <QFile>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fp {

namespace {

// How long a new entry waits for a removal of its name being sent, to take it back: a server that
// cannot be reached ends the try at once; one that holds it has the new entry made after it.
constexpr std::chrono::milliseconds takeBackWait{2000};

} // namespace

int FuseHost::createEntry(quint64 parent, const QString& name, bool folder, const Request& request, quint64* ino,
                          ItemPtr* item, int* fd, std::shared_ptr<StagedChanges>* changes)
{
    // The folder was renamed while the entry was made under its old path: made again under the new one,
    // as a program working in it through an open handle expects.
    for (int again = 0;; ++again) {
        const std::optional<ItemIdentifier> folderWas = m_nodes.currentIdentifier(parent);
        const int error = createEntryOnce(parent, name, folder, request, ino, item, fd, changes);
        const std::optional<ItemIdentifier> folderIs = m_nodes.currentIdentifier(parent);
        // Renamed back again in between, it is the same path but the attempt still lost it (ESTALE).
        const bool moved = folderIs && (folderIs != folderWas || error == ESTALE);
        if ((error != ESTALE && error != ENOENT) || again == 8 || !folderWas || !moved)
            return error;
    }
}

int FuseHost::createEntryOnce(quint64 parent, const QString& name, bool folder, const Request& request, quint64* ino,
                              ItemPtr* item, int* fd, std::shared_ptr<StagedChanges>* changes)
{
    const auto parentNode = m_nodes.node(parent);
    if (!parentNode || !parentNode->item)
        return ENOENT;
    if (!(parentNode->item->capabilities() & Capability::allowsWriting))
        return EACCES;
    if (const int refused = newNameError(name))
        return refused;
    if (!m_connected.load())
        return EIO;
    // The kernel asks for names it holds as missing; the share may have them in another case. A folder the
    // drive made answers as for a look-up: a colleague's file of that name meanwhile has ours go up beside it.
    int error = 0;
    if (shownEntry(parentNode->identifier, name, request, &error, 0, true))
        return EEXIST;
    if (error)
        return error;
    if (folder) {
        // A folder removed and made again before the removal went: the server's folder stays as it is.
        // One whose removal is being sent is made again after it.
        const ItemIdentifier removed = childIdentifier(parentNode->identifier, name);
        if (m_changes.queued(removed) == NamespaceQueue::Kind::removeFolder && m_listings.isHidden(removed)
            && !m_listings.hasShownEntries(removed)) {
            if (const ItemPtr kept = m_listings.listed(parentNode->identifier, removed);
                kept && m_changes.takeBackIdle(removed, takeBackWait)) {
                m_listings.unhide(removed);
                *item = kept;
                *ino = m_nodes.remember(removed, kept, true, m_listings.epoch());
                return 0;
            }
        }
    }
    if ((error = freeHiddenName(parentNode->identifier, name, folder, request, true)))
        return error;
    const ItemIdentifier identifier =
        folder ? childIdentifier(parentNode->identifier, name) : m_listings.identifierFor(parentNode->identifier, name);
    if (!m_extension->acceptsNewIdentifier(identifier))
        return ENAMETOOLONG;
    if (!folder) {
        // Only here until its first write-back creates it on the server with its contents.
        const bool known = m_writeBack.isStaged(identifier);
        auto fresh = std::make_shared<TemplateItem>();
        fresh->identifier = identifier;
        fresh->parent = parentNode->identifier;
        fresh->name = nameOf(identifier);
        fresh->size = 0;
        // A save the server has not got yet is this file, though the mount no longer showed its name (a
        // listing without it): opened as it is, not emptied.
        const bool waiting = m_writeBack.hasUnsentChanges(identifier);
        if (const int error = openForWriting(identifier, fresh, !waiting, request, nullptr, fd, changes, !known))
            return error;
        testPause("createOpened");
        const ItemPtr taken = takeOverHidden(parentNode->identifier, identifier, false, nullptr, true);
        // A rename of a folder above may have moved the copy since it was opened: the file is shown where
        // the copy is, and nothing moves it while it is.
        std::shared_lock moving(m_pathsMoving);
        const ItemIdentifier at = m_writeBack.identifierOf(identifier, *changes).value_or(identifier);
        // A server entry of ours that waited to be removed is overwritten as it was when removed: a
        // colleague's save of it since is kept beside ours.
        if (!known)
            m_writeBack.setOrigin(at, taken != nullptr, taken ? taken->itemVersion().contentVersion : QByteArray(),
                                  taken ? taken->documentSize() : std::nullopt);
        // The create's answer gives the kernel this entry: no name to invalidate.
        struct stat copy {};
        *item = m_listings.addLocal(at, ::fstat(*fd, &copy) == 0 ? &copy : nullptr, false);
        *ino = m_nodes.remember(at, *item, true, m_listings.epoch());
        return 0;
    }
    // Shown at once and made on the server in the background, before anything made in it (sendChange()).
    // Queued and shown in one step: a make landing in between would leave the folder shown as only here.
    {
        std::unique_lock moving(m_pathsMoving);
        if (const int failed = m_changes.add(NamespaceQueue::Kind::makeFolder, identifier, {}))
            return failed;
        testPause("folderQueued");
        *item = m_listings.addLocalFolder(identifier, QDateTime::currentDateTimeUtc());
        *ino = m_nodes.remember(identifier, *item, true, m_listings.epoch());
    }
    return 0;
}

void FuseHost::keepUnlinkedCopy(quint64 ino, const QString& path)
{
    if (path.isEmpty())
        return;
    // As on a local disk: the bytes stay for the handles open on the file, and nothing of them is sent.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::lock_guard lock(m_unlinkedMutex);
    if (const auto [at, added] = m_unlinkedCopies.try_emplace(ino, fd); !added) {
        ::close(at->second);
        at->second = fd;
    }
}

bool FuseHost::unlinkedAttributes(quint64 ino, struct stat* attributes) const
{
    std::lock_guard lock(m_unlinkedMutex);
    const auto found = m_unlinkedCopies.find(ino);
    struct stat copy {};
    if (found == m_unlinkedCopies.end() || ::fstat(found->second, &copy) != 0)
        return false;
    attributes->st_size = copy.st_size;
    attributes->st_blocks = (copy.st_size + 511) / 512;
    attributes->st_mtim = copy.st_mtim;
    attributes->st_ctim = copy.st_mtim;
    return true;
}

void FuseHost::dropUnlinkedCopy(quint64 ino)
{
    std::lock_guard lock(m_unlinkedMutex);
    if (const auto found = m_unlinkedCopies.find(ino); found != m_unlinkedCopies.end()) {
        ::close(found->second);
        m_unlinkedCopies.erase(found);
    }
}

bool FuseHost::isLeaving(const ItemIdentifier& identifier) const
{
    return m_changes.removalQueued(identifier) || m_changes.isRenameSource(identifier);
}

int FuseHost::replaceLeaving(const ItemIdentifier& identifier)
{
    // Journaled on the removal before the new item's save is: a kill in between never takes that save
    // for one the removal came after.
    m_listings.replaceHidden(identifier);
    const int failed = m_changes.markReused(identifier);
    if (failed)
        BKH_LOG_ERROR(QStringLiteral("cannot journal that a new item takes the name of ") + identifier
                      + QStringLiteral(": errno %1").arg(failed));
    return failed;
}

ItemPtr FuseHost::takeOverHidden(const ItemIdentifier& parent, const ItemIdentifier& identifier, bool folder, int* error,
                                 bool creating)
{
    // A file replacing a removed file overwrites the server's entry when the removal is not being sent:
    // it need not go. Anything else of that name leaving the server by a queued removal or rename keeps
    // its change, and the new entry is made after it, without waiting for the server; so does an item
    // renamed onto the name (its rename goes after that change).
    const bool fileOverFile = !folder && m_changes.queued(identifier) == NamespaceQueue::Kind::removeFile;
    const bool takenBack =
        fileOverFile && (creating ? m_changes.takeBackIdle(identifier, takeBackWait) : m_changes.takeBack(identifier));
    if (!takenBack && isLeaving(identifier) && !m_changes.arrivesLast(identifier)) {
        if (const int failed = replaceLeaving(identifier); failed && error)
            *error = failed;
        return nullptr;
    }
    if (m_changes.queued(identifier) && !settleRemoval(identifier)) {
        if (error)
            *error = EIO;
        return nullptr;
    }
    const std::shared_ptr<void> held = holdRemovers(identifier);
    if (!m_listings.unhide(identifier))
        return nullptr;
    // A queued rename brings another item here: the listing's entry is the server's older one there.
    ItemPtr taken = m_changes.isRenameTarget(identifier) ? nullptr : m_listings.listed(parent, identifier);
    if (!taken) {
        // Shown as the file being written, which the user may do anything with.
        auto item = std::make_shared<TemplateItem>();
        item->identifier = identifier;
        item->parent = parent;
        item->name = nameOf(identifier);
        item->granted = ListingStore::localCapabilities;
        // Not listed as the mount had it (a try of ours made it, or a rename brings it): the version its
        // removal was to go at is what is taken over, so that a colleague's save there since is told from it.
        const RemovableVersion removable = RemovableVersion::read(m_writeBack.removalVersion(identifier));
        if (removable.version != WriteBackQueue::ourUpload) {
            item->version = ItemVersion{removable.version, removable.version};
            item->size = removable.size;
        }
        taken = item;
    }
    m_writeBack.dropRemoval(identifier);
    return taken;
}

std::shared_ptr<void> FuseHost::holdRemovers(const ItemIdentifier& hidden)
{
    // The files whose write-back would remove that entry wait, so that none removes it after this.
    const QList<ItemIdentifier> removers = m_writeBack.removersOf(hidden);
    for (const ItemIdentifier& remover : removers)
        m_writeBack.hold(remover, false, true);
    return std::shared_ptr<void>(nullptr, [this, removers](void*) {
        for (const ItemIdentifier& remover : removers)
            m_writeBack.release(remover);
    });
}

int FuseHost::freeHiddenName(const ItemIdentifier& parent, const QString& name, bool folder, const Request& request,
                             bool creating)
{
    // A new entry keeps the case it is given, and a folder cannot be written into a file: a server entry
    // that only waits for its removal under another case of the name (or, for a folder, under any) goes
    // first, as the share lets a name go, instead of being taken over.
    const ItemIdentifier own = childIdentifier(parent, name);
    const ItemIdentifier hidden = m_listings.identifierFor(parent, name);
    if (!folder && hidden == own)
        return 0;
    // One of this name leaving by a queued removal or rename: the new entry is made after that, as is an
    // item renamed onto a name a queued rename frees. Another case of it is the same name to the share.
    if (m_listings.isHidden(hidden) && isLeaving(hidden))
        return replaceLeaving(hidden);
    // One whose removal is queued goes first, so that the queue never removes the new entry after it;
    // one renamed away is no longer there once its rename is.
    if (!settleRemoval(hidden) || (m_changes.isRenameSource(hidden) && !settleRenames(hidden)))
        return EIO;
    const std::shared_ptr<void> held = holdRemovers(hidden);
    if (!m_listings.isHidden(hidden))
        return 0;
    // Only what a save of ours is to remove goes from the server here. An entry hidden by no change
    // still to be sent is out of date (the server has the item elsewhere by now, as the mount shows):
    // deleting it there could take a folder with everything in it.
    if (m_writeBack.removersOf(hidden).isEmpty()) {
        BKH_LOG_INFO(QStringLiteral("no change waits for ") + hidden + QStringLiteral(": its name is free without a word to the server"));
        m_listings.apply({}, {hidden});
        m_listings.unhide(hidden);
        return 0;
    }
    const QByteArray version = m_writeBack.removalVersion(hidden);
    if (creating || hidden != own) {
        // A new folder of this very name, or anything of another case of it: the save's removal of the
        // entry goes through the names' queue instead, journaled with its version before the save lets it
        // go, and the new entry is made after it. Nothing here waits for the server.
        std::unique_lock moving(m_pathsMoving);
        if (const int failed = m_changes.add(NamespaceQueue::Kind::removeFile, hidden, version))
            return failed;
        m_writeBack.dropRemoval(hidden);
        return replaceLeaving(hidden);
    }
    bool kept = false;
    if (const auto failed = removeHidden(hidden, request, version, &kept))
        return failed->errnoValue();
    m_writeBack.dropRemoval(hidden);
    // A colleague's file has the name now, shown again.
    return kept ? EEXIST : 0;
}

void FuseHost::forgetName(quint64 parent, const ItemIdentifier& folder, const QString& name)
{
    // The kernel keeps names by their bytes, under the number it reached the folder by.
    QList<quint64> numbers = m_nodes.numbersOf(folder);
    if (!numbers.contains(parent))
        numbers.append(parent);
    for (const quint64 number : std::as_const(numbers))
        m_invalidations.entry(number, name);
}

bool FuseHost::reachedOtherwise(quint64 parent, const ItemIdentifier& folder) const
{
    const QList<quint64> numbers = m_nodes.numbersOf(folder);
    return numbers.size() > 1 || (numbers.size() == 1 && numbers.first() != parent);
}

void FuseHost::forgetOtherNames(quint64 parent, const ItemIdentifier& folder, const QString& given, const QString& own)
{
    // A file unlinked through another spelling of its folder would still be opened, and written to
    // nowhere, under the folder's own.
    const bool elsewhere = reachedOtherwise(parent, folder);
    if (given != own || elsewhere)
        forgetName(parent, folder, own);
    if (given != own && elsewhere)
        forgetName(parent, folder, given);
}

int FuseHost::removeEntry(quint64 parent, const QString& name, bool folder, const Request& request)
{
    // What tries of a new file removed here left on the server goes too, once they are over.
    const auto leftRemovals = qScopeGuard([this] { queueLeftRemovals(); });
    const auto parentNode = m_nodes.node(parent);
    if (!parentNode)
        return ENOENT;
    int error = 0;
    // Found as its look-up found it: a folder the drive made answers from its own listing while the
    // server's is read behind (the removal deletes only the version seen, whatever a colleague did).
    const ItemPtr item = shownEntry(parentNode->identifier, name, request, &error, parent);
    if (!item)
        return error ? error : ENOENT;
    if (folder != item->isFolder())
        return folder ? ENOTDIR : EISDIR;
    if (!(item->capabilities() & Capability::allowsDeleting))
        return EACCES;
    const ItemIdentifier identifier = item->itemIdentifier();
    if (folder) {
        // The server deletes a folder with everything in it; rmdir must not. A folder the drive made is as
        // empty as its own listing shows it to the program, as for a look-up in it.
        if (!answersFromOwnListing(identifier, request) && (error = m_listings.load(identifier, request)))
            return error;
        if (m_listings.hasShownEntries(identifier))
            return ENOTEMPTY;
        // What the server's folder holds is read just before its removal is sent (sendChange()).
    }
    holdWriteBack(identifier, false, true);
    // A folder not made on the server yet goes without a word to it; one whose making may have reached it
    // has its removal queued in its place.
    int notJournaled = 0;
    const auto folderTakenBack = folder ? m_changes.takeBackFolder(identifier, item->itemVersion().contentVersion, &notJournaled)
                                        : NamespaceQueue::FolderTakenBack::none;
    if (notJournaled) {
        m_writeBack.release(identifier);
        return notJournaled;
    }
    const bool localOnly = m_writeBack.isLocalOnly(identifier) || folderTakenBack == NamespaceQueue::FolderTakenBack::takenBack;
    const bool removalQueued = folderTakenBack == NamespaceQueue::FolderTakenBack::removalQueued;
    const QList<ItemIdentifier> removals = m_writeBack.removalsOf(identifier);
    // Gone from the mount at once; the server is told in the background, in the order of the changes.
    // A file the server has never seen goes without a word to it. Journaled before the save goes, so
    // that a kill in between leaves the removal, which wins at the next start.
    // A rename of it not sent yet is taken back: only the delete goes, at the path the server has.
    const auto kind = folder ? NamespaceQueue::Kind::removeFolder : NamespaceQueue::Kind::removeFile;
    // A file's removal deletes only the version the user had: a colleague's later save stays.
    const QByteArray seen =
        folder ? item->itemVersion().contentVersion : removableVersion(identifier, *item);
    // A folder holding the hidden source of a file renamed out over another is removed where the rename
    // put it, once there: the save's removal of that source names it there.
    const bool mayReplaceRename = !localOnly && !removalQueued && !(folder && m_writeBack.removesBelow(identifier));
    if (mayReplaceRename)
        m_changes.awaitRenameTo(identifier);
    // The queue and the mount change in one step: a rename landing meanwhile finds the paths all before
    // or all after it.
    std::unique_lock moving(m_pathsMoving);
    const std::optional<ItemIdentifier> renamedFrom =
        mayReplaceRename ? m_changes.replaceRename(identifier, kind, seen) : std::nullopt;
    // A new item took the name the rename was to free: the removal is followed by its save.
    if (renamedFrom && m_listings.isReplaced(*renamedFrom))
        replaceLeaving(*renamedFrom);
    if (!localOnly && !renamedFrom && !removalQueued) {
        if (const int failed = m_changes.add(kind, identifier, seen)) {
            moving.unlock();
            m_writeBack.release(identifier);
            return failed;
        }
    }
    // The files renamed over this one while its save waited were to go with that save: they go too. One
    // whose own rename there is not sent yet goes where the server has it instead: that rename may lead
    // into a folder the server never gets (made here, and removed once emptied).
    QList<ItemIdentifier> renamesReplaced;
    for (const ItemIdentifier& gone : removals) {
        const QByteArray version = m_writeBack.removalVersion(gone);
        if (const auto source = m_changes.replaceRename(gone, NamespaceQueue::Kind::removeFile, version)) {
            if (m_listings.isReplaced(*source))
                replaceLeaving(*source);
            m_listings.apply({}, {gone});
            m_listings.unhide(gone);
            renamesReplaced.append(gone);
        } else if (const int failed = m_changes.add(NamespaceQueue::Kind::removeFile, gone, version)) {
            BKH_LOG_ERROR(QStringLiteral("cannot journal the removal of ") + gone + QStringLiteral(": errno %1").arg(failed));
        }
    }
    if (!folder)
        if (const auto ino = m_nodes.inoOf(identifier); ino && m_nodes.node(*ino))
            keepUnlinkedCopy(*ino, m_writeBack.shownPath(identifier));
    m_listings.dropLocal(identifier);
    // The renamed item's server entry is hidden under its old path already; what a file renamed over it
    // listed at its new path, which the server never had, goes.
    if (localOnly || renamedFrom)
        m_listings.apply({}, {identifier});
    else
        m_listings.hide(identifier);
    m_nodes.unlinkTree(identifier, folder);
    moving.unlock();
    if (renamedFrom)
        releaseMovedEnumerators(identifier);
    for (const ItemIdentifier& gone : renamesReplaced)
        releaseMovedEnumerators(gone);
    // The kernel dropped the name it was given only, under the number it was given.
    forgetOtherNames(parent, parentNode->identifier, name, item->filename());
    m_writeBack.discard(identifier);
    m_contents.drop(identifier);
    return 0;
}

int FuseHost::renameEntry(quint64 parent, const QString& name, quint64 newParent, const QString& newName,
                          unsigned int flags, const Request& request)
{
    if (flags & RENAME_EXCHANGE)
        return EINVAL;
    // What tries of a new file renamed here left at its old name goes from the server, once they are over.
    const auto leftRemovals = qScopeGuard([this] { queueLeftRemovals(); });
    if (const int refused = newNameError(newName))
        return refused;
    const auto from = m_nodes.node(parent);
    const auto to = m_nodes.node(newParent);
    if (!from || !to || !to->item)
        return ENOENT;
    int error = 0;
    const ItemPtr item = shownEntry(from->identifier, name, request, &error);
    if (!item)
        return error ? error : ENOENT;
    const Capabilities caps = item->capabilities();
    // Two spellings of one folder are two numbers to the kernel.
    const bool moving = from->identifier != to->identifier;
    const bool renaming = item->filename() != newName;
    if ((renaming && !(caps & Capability::allowsRenaming)) || (moving && !(caps & Capability::allowsReparenting))
        || (moving && !(to->item->capabilities() & Capability::allowsWriting)))
        return EACCES;
    const ItemPtr replaced = shownEntry(to->identifier, newName, request, &error);
    if (error)
        return error;
    // A name that differs from the item's own only in case reaches the item itself: the name's case changes.
    const bool sameItem = replaced && replaced->itemIdentifier() == item->itemIdentifier();
    if (sameItem && !renaming)
        return 0;
    if (replaced && !sameItem) {
        if (flags & RENAME_NOREPLACE)
            return EEXIST;
        if (replaced->isFolder() != item->isFolder())
            return replaced->isFolder() ? EISDIR : ENOTDIR;
        // Editors save by writing a temporary file and renaming it over the file. A folder takes
        // the place of an empty folder only: removeEntry refuses one with entries (ENOTEMPTY).
        if (!replaced->isFolder()) {
            const int done = replaceEntry(item, replaced, request);
            // The kernel moved the names it was given: the items' own names, spelled otherwise, would still
            // lead to the nodes that changed places, and the name given would lead to the source's node under
            // a name the target does not have (a later rename of the target would leave it behind).
            if (!done && (name != item->filename() || newName != replaced->filename()
                          || reachedOtherwise(parent, from->identifier) || reachedOtherwise(newParent, to->identifier))) {
                forgetName(parent, from->identifier, item->filename());
                forgetName(newParent, to->identifier, replaced->filename());
                if (newName != replaced->filename())
                    forgetName(newParent, to->identifier, newName);
                if (name != item->filename())
                    forgetName(parent, from->identifier, name);
            }
            return done;
        }
        if (const int removed = removeEntry(newParent, newName, true, request))
            return removed;
    }
    // Back to the name a queued rename of it frees, before the server has that rename: it is taken back.
    if (!replaced && !m_writeBack.isLocalOnly(item->itemIdentifier()))
        if (const int back = renameBack(item, to->identifier, newName); back >= 0)
            return back;
    const ItemIdentifier identifier = item->itemIdentifier();
    const bool tree = item->isFolder();
    // An item the server has not got yet takes a name a queued removal or rename frees as a new one made
    // there does: it goes up after that change, and nothing waits for the server now.
    const auto isNew = [&] {
        return m_writeBack.isLocalOnly(identifier) || (tree && m_changes.queued(identifier) == NamespaceQueue::Kind::makeFolder);
    };
    // Saves in flight stop and go again under the new path: a rename never waits for an upload. A new
    // file's is held from here: it must not go up under its old name while the new one is freed.
    bool held = isNew();
    if (held)
        holdWriteBack(identifier, tree, true);
    const auto releaseHeld = qScopeGuard([&] {
        if (held)
            m_writeBack.release(identifier, tree);
    });
    const bool fresh = held && isNew();
    if ((error = freeHiddenName(to->identifier, newName, item->isFolder(), request, fresh)))
        return error;
    forgetOtherNames(parent, from->identifier, name, item->filename());
    // A server entry that only waits to be removed is replaced like a shown one.
    int takeError = 0;
    if (const ItemPtr taken = takeOverHidden(to->identifier, m_listings.identifierFor(to->identifier, newName),
                                             item->isFolder(), &takeError, fresh)) {
        // Held again there, with the entry it goes onto.
        if (std::exchange(held, false))
            m_writeBack.release(identifier, tree);
        return replaceEntry(item, taken, request);
    }
    if (takeError)
        return takeError;
    // A new file, or a folder made or renamed there, in the place of an entry whose removal or rename
    // waits leaves that change at the path and moves alone. Anything else there shares its path until
    // that has gone.
    const bool leavesChange = m_listings.isReplaced(identifier) && (tree || m_writeBack.isLocalOnly(identifier));
    if (m_listings.isReplaced(identifier) && !leavesChange
        && (!settleRemoval(identifier) || (m_changes.isRenameSource(identifier) && !settleRenames(identifier))))
        return EIO;
    if (!std::exchange(held, false))
        holdWriteBack(identifier, tree, true);
    if (m_writeBack.isLocalOnly(identifier)) {
        // Not on the server yet: renamed here, created under its new name by its write-back.
        const ItemIdentifier renamed = childIdentifier(to->identifier, newName);
        if (!m_extension->acceptsNewIdentifier(renamed)) {
            m_writeBack.release(identifier);
            return ENAMETOOLONG;
        }
        {
            const std::shared_ptr<std::mutex> load = m_contents.fileLock(identifier);
            std::lock_guard loading(*load);
            auto moved = std::make_shared<TemplateItem>();
            moved->identifier = renamed;
            rekey(identifier, moved, true, leavesChange);
        }
        if (leavesChange)
            m_changes.markReused(identifier, false);
        releaseWriteBack(renamed);
        return 0;
    }

    // Moved on the mount at once; the server is told in the background, in the order of the changes.
    const int renamed = renameLater(afterHold(item), to->identifier, newName, request, leavesChange);
    if (!renamed && leavesChange)
        m_changes.markReused(identifier, false);
    releaseWriteBack(renamed ? identifier : childIdentifier(to->identifier, newName), tree);
    return renamed;
}

ItemPtr FuseHost::afterHold(const ItemPtr& shown) const
{
    // Only a server entry has a version to be out of date (a file made here shows none).
    if (shown->isFolder() || shown->itemVersion().contentVersion.isEmpty())
        return shown;
    const ItemPtr listed = m_listings.listed(shown->parentItemIdentifier(), shown->itemIdentifier());
    if (!listed || listed == shown || listed->isFolder() || listed->itemVersion().contentVersion.isEmpty())
        return shown;
    // Where a queued rename brings an item, the listing's entry is the server's older one there.
    return m_changes.isRenameTarget(shown->itemIdentifier()) ? shown : listed;
}

int FuseHost::replaceEntry(const ItemPtr& source, const ItemPtr& shownTarget, const Request& request)
{
    const ItemIdentifier from = source->itemIdentifier();
    const ItemIdentifier to = shownTarget->itemIdentifier();
    holdWriteBack(from, false, true);
    holdWriteBack(to, false, true);
    // Replaced as its save left it, or that save would pass for a colleague's at the next one.
    const ItemPtr target = afterHold(shownTarget);
    const auto released = [&] {
        m_writeBack.release(from);
        releaseWriteBack(to);
    };
    if (!m_writeBack.isStaged(from)) {
        // A file written elsewhere: its bytes come from the server first.
        int fd = -1;
        bool keep = false;
        if (const int error = openContents(from, source, request, nullptr, &fd, &keep)) {
            released();
            return error;
        }
        ::close(fd);
    }
    bool sourceOnServer = true;
    bool targetOnServer = true;
    {
        const std::shared_ptr<std::mutex> sourceLoad = m_contents.fileLock(from);
        const std::shared_ptr<std::mutex> targetLoad = m_contents.fileLock(to);
        std::scoped_lock loading(*sourceLoad, *targetLoad);
        // A taken-over entry only waited for our removal: it is replaced as it was then.
        const QByteArray targetVersion = target->itemVersion().contentVersion;
        const std::optional<quint64> targetSize = target->documentSize();
        // The source's server entry goes once the target has its bytes, only as the mount had it.
        const QByteArray sourceVersion = removableVersion(from, *afterHold(source));
        if (const int error = m_writeBack.moveOnto(from, to, m_contents.cachedPath(from), targetVersion, targetSize,
                                                   sourceVersion, &sourceOnServer, &targetOnServer)) {
            released();
            return error == ENOSPC ? ENOSPC : EIO;
        }
        m_contents.drop(to);
        m_contents.drop(from);
    }
    // The source's node is the target now; the target's old node is gone.
    const std::optional<quint64> replacedIno = m_nodes.takeOver(from, to, target, m_listings.epoch());
    // The source's server entry stays listed, hidden, so that a file made under its name takes it over;
    // the target stays listed whatever a refresh showed meanwhile.
    if (sourceOnServer)
        m_listings.hide(from);
    m_listings.dropLocal(from);
    m_listings.apply(targetOnServer ? QList<ItemPtr>{target} : QList<ItemPtr>{},
                     sourceOnServer ? QList<ItemIdentifier>{} : QList<ItemIdentifier>{from});
    if (!targetOnServer)
        m_listings.addLocal(to, m_writeBack.stagingPath(to), true);
    if (replacedIno)
        m_invalidations.inode(*replacedIno);
    released();
    return 0;
}

std::optional<ItemIdentifier> FuseHost::movedSince(quint64 ino, const ItemIdentifier& used)
{
    const auto now = m_nodes.currentIdentifier(ino);
    if (!now || *now == used)
        return std::nullopt;
    return now;
}

void FuseHost::rekey(const ItemIdentifier& oldIdentifier, const ItemPtr& item, bool local, bool leavesHidden)
{
    const ItemIdentifier newIdentifier = item->itemIdentifier();
    if (newIdentifier == oldIdentifier) {
        m_listings.replaceItem(item);
        return;
    }
    QList<EnumeratorPtr> released;
    {
        std::unique_lock moving(m_pathsMoving);
        // In the lock order: the queue, the listings, the nodes, the contents.
        m_writeBack.moveTree(oldIdentifier, newIdentifier, !leavesHidden);
        // The server entry hidden at the old path stays there with its change, and so does what a folder
        // renamed since moved away from the path.
        if (leavesHidden) {
            m_listings.dropLocal(oldIdentifier);
        } else {
            m_changes.moveTree(oldIdentifier, newIdentifier, true);
            released = m_listings.moveTree(oldIdentifier, newIdentifier);
        }
        ItemPtr shown = item;
        if (local)
            shown = m_listings.addLocal(newIdentifier, m_writeBack.stagingPath(newIdentifier), true);
        m_listings.apply(local ? QList<ItemPtr>{} : QList<ItemPtr>{item},
                         leavesHidden ? QList<ItemIdentifier>{} : QList<ItemIdentifier>{oldIdentifier});
        m_nodes.moveTree(oldIdentifier, newIdentifier, shown, m_listings.epoch());
        m_contents.moveTree(oldIdentifier, newIdentifier);
    }
    // The extension stops listing the old paths with the working set.
    for (const EnumeratorPtr& enumerator : released)
        enumerator->invalidate();
}

} // namespace fp
