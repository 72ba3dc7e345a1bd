#pragma once

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/InvalidationQueue.h"
#include "platform/fileprovider/NodeTable.h"
#include "platform/fileprovider/SenderPool.h"

#include <QHash>
#include <QSet>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <sys/stat.h>

namespace fp {

/// The folders' listings as the mount shows them: the server's entries (loaded through enumerators,
/// changed by change enumerations, signals and our own changes), the new files only here (local
/// entries), the server entries that wait to be removed (hidden), and what our own changes settled
/// on the server.
///
/// Invariants, under its one lock:
/// - a folder's entries are kept in place, indexed by name and by identifier: a look-up costs the same
///   in a folder of 10 or 10,000 entries, and no change rebuilds a folder;
/// - in one folder a name names at most one server entry and an identifier at most one; names that differ
///   only in case are different names (a share on a case-sensitive disk lists both);
/// - a server entry only tries of ours may have made at a name the mount left (holdLeft()), of a size they
///   may have left, is not shown, a local entry of its identifier is in its place;
/// - a hidden entry stays listed (a new file of its name takes it over) but is not shown unless a local
///   entry of the same identifier stands for it; a hidden entry that leaves by a queued removal or rename
///   may be replaced instead by a new local entry of its identifier or of another spelling of its name,
///   shown in its place (replaceHidden());
///   a local entry is shown only where no server entry of its identifier is, or one it replaces; a local entry is a new file only here, or an item whose rename waits (the
///   server lists it under its old path, hidden), and a folder at or below such a rename is listed from
///   the server's path under the mount's;
/// - a tree moved over a leaving entry takes its place whole (displaceBelow()): what waits for its removal
///   below it is displaced, hiding nothing, its removal's landing unlisting nothing;
/// - a server answer asked for at item epoch E never undoes what our own changes settled after E;
/// - a deleted folder's own listing, and those below it, go with it;
/// - a folder made here (a local entry, until the server has it) has a listing whenever one is asked for,
///   never refreshed nor let go;
/// - an entry is known (answers without asking) for the listing lifetime after its folder's listing, a
///   look-up of it or our own change to it; a new file only here is known until its save lands;
/// - a listing a run before kept (restoreKept()) is never fresh nor known: a program waits for its read (one
///   running already too), and takes it as it is only when that read fails or keeps it waiting, as an old one;
/// - a listing let go while idle (release()) stays for the next start only, never shown, as it was when
///   let go, moved and removed with its folder like a listing, at most `keptLetGoLongest` entries of them
///   (the oldest let go first);
/// - a folder made here keeps its listing once the server has it, made of our own changes only, until a
///   read from the server tells of another change (answerOwnListing()); the date of a folder in it is none
///   (what is made or removed in that folder moves it, and its own listing tells of that);
/// - a folder made here shows the date it was given here (moved by our own changes in it, changedHere()) while
///   it is only here or its listing is made of our own changes only (ownDate()): the server stamps its folders
///   as it makes what we made in them, later, and a program must not see that date move under it.
/// Lock order: it calls the node table and the invalidation queue while holding its lock, never the
/// other way round. Never called while holding it: the extension (a listing or a look-up waits on the
/// server; loads run with the lock let go), the write-back queue, the content store, a file's lock. The
/// write-back queue calls holdLeft() under its own lock.
/// Guarded by the lock: `m_folders`, `m_loads`, `m_localItems`, `m_localByFolder`, `m_madeHere`, `m_ownDates`, `m_hidden`, `m_replaced`, `m_displaced`, `m_left`,
/// `m_settled`, `m_settledOrder`, `m_confirmed`, the listings let go and what the folders hold; `m_options`, `m_nodes`, `m_invalidations` and `m_onChange` are
/// read only, `m_entriesCopied`, `m_silent` and `m_behindRunning` are atomic. A refresh a program stopped waiting for
/// runs on `m_behind` holding its folder's `running`, and applies through the same checks as any.
class ListingStore {
public:
    struct Options {
        std::chrono::milliseconds listingLifetime{3000};
        std::chrono::milliseconds retryAfterFailure{5000};
        std::chrono::milliseconds requestTimeout{30000};
        /// The longest a program waits for the refresh of a listing it holds: then that listing answers
        /// while the refresh goes on behind.
        std::chrono::milliseconds listingWait{3000};
    };

    /// What the user may do with a file only here.
    static constexpr Capabilities localCapabilities = Capability::allowsReading | Capability::allowsWriting
                                                      | Capability::allowsDeleting | Capability::allowsRenaming
                                                      | Capability::allowsReparenting;
    /// What the user may do with a folder only here: what the server grants its folders (they never
    /// change parent).
    static constexpr Capabilities localFolderCapabilities = Capability::allowsReading | Capability::allowsWriting
                                                            | Capability::allowsDeleting | Capability::allowsRenaming;

    ListingStore(Options options, NodeTable& nodes, InvalidationQueue& invalidations);

    void setExtension(std::shared_ptr<ReplicatedExtension> extension) { m_extension = std::move(extension); }
    /// Where the server has a folder the mount shows (a rename of it or above waits to be sent): its
    /// listing is read from there. Set before the first load.
    /// `settle` waits for those renames to reach the server; `inFlight` says whether one is being sent.
    void setServerPath(std::function<ItemIdentifier(const ItemIdentifier&)> serverPath,
                       std::function<void(const ItemIdentifier&)> settle, std::function<bool(const ItemIdentifier&)> inFlight)
    {
        m_serverPath = std::move(serverPath);
        m_settleRenames = std::move(settle);
        m_renameInFlight = std::move(inFlight);
    }
    quint64 epoch() const { return m_itemEpoch.load(); }

    /// A refresh went unanswered past `listingWait`: look-ups take what is held without waiting until
    /// a request is answered again (serverAnswered()).
    bool serverSilent() const { return m_silent.load(); }
    void serverAnswered();
    /// A look-up went unanswered past `listingWait`: the server is taken as silent, as after a refresh.
    void lookUpUnanswered(const ItemIdentifier& identifier);
    std::chrono::milliseconds listingWait() const { return m_options.listingWait; }
    std::chrono::milliseconds listingLifetime() const { return m_options.listingLifetime; }
    /// Returns once no refresh runs behind a program any more. At unmount, before the extension goes.
    void drainBehind() { m_behind.drain(); }

    /// Makes sure the container has a listing, refreshed when older than its lifetime. While a refresh
    /// runs, and when it fails for want of the server, what is known answers; without that, the
    /// refresh's errno answers every request that waited for it. A program's refresh of a listing held
    /// runs behind it and is waited for `listingWait` at most, not at all while the server is silent.
    /// 0 when a listing is there; ESTALE when the folder left the path while it was read (the caller asks
    /// again where it is now).
    /// `ahead`: read for a program that has not asked yet; a program that asks meanwhile waits for it
    /// (`listingWait` at most) rather than take what is older than the lifetime.
    int load(const ItemIdentifier& container, const Request& request, bool ahead = false);
    /// What a program's look-up or listing takes from the listing of a folder the drive made itself, whose
    /// reads from the server told of no change but ours: past its lifetime it answers as it is while it is
    /// read again behind the program (`answerAndRefresh`: the caller starts that read, one at a time, and
    /// ends it with refreshedBehind()); otherwise the program waits for load() as in any folder.
    enum class OwnListing { wait, answer, answerAndRefresh };
    OwnListing answerOwnListing(const ItemIdentifier& container);
    void refreshedBehind(const ItemIdentifier& container);
    /// Reads the container's listing from the server now, whatever the listing's age, and applies it;
    /// *onServer: the server's entries as it answered. 0, or the errno of a listing that failed.
    int readServer(const ItemIdentifier& container, const Request& request, QList<ItemPtr>* onServer);
    /// The entry shown under that name as the share finds it: of that exact name, otherwise of the same
    /// name in another case (the server's entry listed first, then one only here); or nothing.
    ItemPtr find(const ItemIdentifier& container, const QString& name) const;
    /// The shown entries, the server's in the extension's order, then the local ones.
    QList<ItemPtr> shown(const ItemIdentifier& container) const;
    bool hasShownEntries(const ItemIdentifier& container) const;
    /// What the mount knows of the name without asking: the shown entry of exactly that name whose server
    /// state its folder's listing, a look-up or our own change confirmed within the listing lifetime, or
    /// a new file only here; otherwise nothing.
    ItemPtr known(const ItemIdentifier& container, const QString& name) const;
    /// The shown server entry of that identifier when its state was confirmed within the listing lifetime.
    ItemPtr knownItem(const ItemIdentifier& identifier) const;
    /// The shown server entry of that identifier, however old its folder's listing.
    ItemPtr shownItem(const ItemIdentifier& identifier) const;
    /// How much longer a look-up of the entry answers without asking: the rest of its listing's or its
    /// confirmation's window, the whole window for a file or folder only here or in a folder the drive made
    /// (answerOwnListing()); zero when past.
    std::chrono::milliseconds knownFor(const ItemIdentifier& identifier) const;
    /// The server's entry of that identifier, hidden or not.
    ItemPtr listed(const ItemIdentifier& container, const ItemIdentifier& identifier) const;
    /// The listing is younger than its lifetime (or never refreshed).
    bool isFresh(const ItemIdentifier& container) const;
    /// The folders shown in the container whose own listings are older than their lifetime: a program
    /// walking the tree lists them next. Not those the drive made, which answer at once (answerOwnListing()).
    QList<ItemIdentifier> staleSubfolders(const ItemIdentifier& container) const;
    /// The folders listed, and their enumerators.
    QList<ItemIdentifier> listedFolders() const;
    EnumeratorPtr enumeratorOf(const ItemIdentifier& container) const;
    void setEnumerator(const ItemIdentifier& container, EnumeratorPtr enumerator);
    QList<ItemIdentifier> listedIdentifiers(const ItemIdentifier& container) const;

    /// Applies server changes (`fetchedSince`: the item epoch when the server was asked) or, without
    /// it, our own change, which later answers from before it must not undo.
    void apply(const QList<ItemPtr>& updated, const QList<ItemIdentifier>& deleted,
               std::optional<quint64> fetchedSince = std::nullopt, bool ownBytes = false);
    /// A fresh server item of a listed entry (its lock, its version); the node is updated too.
    void replaceItem(const ItemPtr& item, bool ownBytes = false);
    /// The item our own changes left on the server after `since`, or `item`.
    ItemPtr preferSettled(quint64 since, const ItemPtr& item) const;

    /// A folder we have just made: its listing is known, and empty, without asking.
    void listEmpty(const ItemIdentifier& container);
    /// A new file only here, shown in its folder; `tellKernel` when the kernel may hold its name as absent.
    ItemPtr addLocal(const ItemIdentifier& identifier, const QString& staged, bool tellKernel);
    /// The same from the copy's attributes the caller has (an open copy's fstat: no walk of its path).
    ItemPtr addLocal(const ItemIdentifier& identifier, const struct stat* staged, bool tellKernel);
    /// An item the server has under another path (its rename waits to be sent), shown as `item` meanwhile.
    void addLocal(const ItemPtr& item, bool tellKernel);
    /// A folder only here until its make-folder change lands: shown in its folder, its own listing
    /// empty and never asked of the server (what is made in it is local too).
    ItemPtr addLocalFolder(const ItemIdentifier& identifier, const QDateTime& made);
    /// The server has the item now: its entry is listed before the local one goes. `listingOwn`: a folder
    /// made here that the server made as asked, its listing our own changes only (answerOwnListing()).
    /// `ownBytes`: our save's result, whose bytes the kernel's pages of the file hold: they stay.
    void forgetLocal(const ItemIdentifier& identifier, const ItemPtr& fresh, bool listingOwn = false, bool ownBytes = false);
    void dropLocal(const ItemIdentifier& identifier);
    ItemPtr local(const ItemIdentifier& identifier) const;
    /// The date a folder made here shows instead of the server's, while its reads from the server tell of no
    /// change but ours; none otherwise.
    std::optional<QDateTime> ownDate(const ItemIdentifier& folder) const;
    /// A program made, removed or renamed an entry in the folder: a date it shows as its own moves now, as on
    /// a local disk.
    void changedHere(const ItemIdentifier& folder);

    /// A server entry that waits to be removed under the same name in any case (its own identifier: the
    /// share would write into it), otherwise the name's own identifier. The host takes over only one of the
    /// same spelling; one in another case goes first, so that the new entry keeps the case it is given.
    /// One in another case that a new entry replaces already (replaceHidden()) leaves the name to it.
    ItemIdentifier identifierFor(const ItemIdentifier& container, const QString& name) const;
    /// The hidden entries the share takes for `identifier` under another spelling.
    QList<ItemIdentifier> hiddenSpellings(const ItemIdentifier& identifier) const;
    void hide(const ItemIdentifier& identifier);
    bool isHidden(const ItemIdentifier& identifier) const;
    /// False when it was not hidden (it no longer stands replaced either).
    bool unhide(const ItemIdentifier& identifier);
    /// A hidden entry displaced by a tree moved over a leaving one above it (displaceBelow()) has left the
    /// server: false when it was none such. What is listed at its path is the moved tree's, left alone.
    bool undisplace(const ItemIdentifier& identifier);
    /// A tree is to take the place of the leaving entry at `to`: what of the old tree waits for its removal
    /// below it is displaced, and, with `dropListings`, its listings go (their enumerators returned).
    QList<EnumeratorPtr> displaceBelow(const ItemIdentifier& to, bool dropListings);
    /// The hidden entry leaves the server by a queued change: the local entry of its identifier is a new
    /// item in its place, not the server's entry, until it is unhidden or the local entry dropped.
    void replaceHidden(const ItemIdentifier& identifier);
    bool isReplaced(const ItemIdentifier& identifier) const;
    /// Only tries of ours may have made the server's entry at `identifier`, at a name no file of the mount
    /// holds (`left`): not shown, as if removed, until their removal has decided it is a colleague's. An
    /// entry of none of `sizes` (those the tries may have left) is a colleague's, shown at once.
    void holdLeft(const ItemIdentifier& identifier, bool left, const QList<quint64>& sizes = {});

    /// Everything at or below `from` now lives below `to`: listings of moved folders are let go (their
    /// enumerators returned, to be invalidated), local entries move along. `hiddenStay`: the hidden entries
    /// there are another item's, which leaves the server from there.
    QList<EnumeratorPtr> moveTree(const ItemIdentifier& from, const ItemIdentifier& to, bool hiddenStay = false);
    /// Lets go of the listings of these folders but the root, folders made here and those being loaded;
    /// the enumerators to invalidate. The kernel is told to forget their entries. What they held is kept
    /// for the next start (keptListings()), within `keptLetGoLongest` entries.
    QList<EnumeratorPtr> release(const QList<ItemIdentifier>& folders);
    std::optional<QString> userVisiblePath(const ItemIdentifier& identifier, const QString& mountPoint) const;
    void squeeze();
    void clear();

    /// The most entries of listings let go that are kept for the next start (a folder counts one more).
    static constexpr qsizetype keptLetGoLongest = 20000;
    /// Every listing's server entries, and those of the listings let go, for the next start.
    QList<std::pair<ItemIdentifier, QList<ItemPtr>>> keptListings() const;
    /// The listings a run before kept, before anything is listed: each is read again at its first use, and
    /// answers as it is only when that read fails or keeps the program waiting.
    void restoreKept(const QList<std::pair<ItemIdentifier, QList<ItemPtr>>>& listings);
    /// Runs after every change, under the lock: it may only take a lock of its own.
    void setOnChange(std::function<void()> changed) { m_onChange = std::move(changed); }

    /// What breaks the invariants above that can be seen in the tables, empty when nothing does; with
    /// `checking`, every change checks them and logs what breaks.
    QString check() const;
    void setChecking(bool checking) { m_checking = checking; }

    /// How many entries were copied out of or into folders so far: what look-ups and listings cost.
    quint64 entriesCopied() const { return m_entriesCopied.load(); }

    /// Over 255 bytes, "\\" or "/" or a NUL: no program could use the name.
    static bool isShowableName(const QString& name);
    static bool attributesDiffer(const Item& old, const Item& fresh);
    /// The same folder entry but for its date (which what is made or removed in the folder moves).
    static bool sameFolderEntry(const Item& old, const Item& fresh);

private:
    /// Checks once the change it guards is done, while the lock is still held.
    struct CheckedChange {
        const ListingStore& store;
        const char* where;
        ~CheckedChange()
        {
            if (store.m_onChange)
                store.m_onChange();
            store.checkLocked(where);
        }
    };
    QString checkLockedText() const;
    void checkLocked(const char* where) const;

    struct Folder {
        std::map<quint64, ItemPtr> entries;   // server entries by arrival, the extension's order
        QHash<ItemIdentifier, quint64> byIdentifier;
        QHash<QString, quint64> byName;
        QHash<QString, QList<quint64>> byShareName;   // by shareNameKey, in arrival order
        quint64 nextOrder = 0;
        std::chrono::steady_clock::time_point fetched;
        EnumeratorPtr enumerator;
        bool ownOnly = false;   // a folder the drive made, its entries its own changes: the server's never told more
        QSet<ItemIdentifier> unlisted;   // entries our own changes put here that no read from the server listed
        bool kept = false;      // as a run before listed it: answers only while the server cannot be asked
    };
    /// One refresh per folder at a time, and the outcome of the last one for those that waited.
    struct Load {
        std::binary_semaphore running{1};   // let go by whichever thread ends the refresh
        std::atomic<int> readingAhead{0};   // loads `ahead` trying or holding `running`
        std::atomic<bool> refreshingBehind{false};
        quint64 attempts = 0;   // under m_mutex, as the two below
        int lastError = 0;
        std::chrono::steady_clock::time_point failedAt;
    };
    /// A folder's local entries, also by the name as the share compares it: a create in a folder of
    /// thousands of new files finds another case's entry without comparing every name.
    struct LocalFolder {
        QHash<QString, ItemPtr> byName;
        QHash<QString, QStringList> byShareName;   // by shareNameKey
        void insert(const QString& name, const ItemPtr& item);
        void remove(const QString& name);
    };
    struct Settled {
        quint64 epoch = 0;
        ItemPtr item;   // none: removed
        std::chrono::steady_clock::time_point at;
    };

    bool isFreshLocked(const ItemIdentifier& container) const;
    /// A local folder's listing, made empty when it has none; false when the container is no local folder.
    bool localFolderLocked(const ItemIdentifier& container);
    bool stillThere(const ItemIdentifier& onServer, const Request& request) const;
    /// load() once; *moved when the folder moved while it was read, and is to be read again.
    int loadOnce(const ItemIdentifier& container, const Request& request, bool ahead, bool* moved);
    int afterFailedRefreshLocked(const ItemIdentifier& container, int failure);
    /// The outcome of `load`'s refresh for the folder now at `container`.
    int afterFailedRefreshLocked(const ItemIdentifier& container, const Load& load, int failure, bool* moved);
    int refresh(const ItemIdentifier& container, const Request& request, const std::shared_ptr<Load>& load);
    /// After a read of the folder's changes: its entries our own changes put there that the read did not
    /// list are asked for, and those the server no longer has go. The extension tells of a removal only
    /// against its own last listing, which never held them.
    void dropGoneUnlisted(const ItemIdentifier& container, const Request& request);
    /// refresh() with its outcome noted in `load`, whose `running` it lets go.
    int refreshNoted(const ItemIdentifier& container, const Request& request, const std::shared_ptr<Load>& load);
    /// Refreshes a listing held on the pool behind the program, waiting `listingWait` at most (`running` taken).
    int refreshBehind(const ItemIdentifier& container, const Request& request, const std::shared_ptr<Load>& load,
                      bool* moved);
    /// A refresh of the container went unanswered past `listingWait`: the server is taken as silent.
    /// True when the container's listing is there to answer.
    bool takenAsSilent(const ItemIdentifier& container);
    /// A folder not in the store yet: no lock needed.
    void fill(Folder& folder, const QList<ItemPtr>& items) const;
    /// The server's answer tells nothing the folder's listing does not hold: no colleague's change.
    bool holdsAlreadyLocked(const Folder& folder, const QList<ItemPtr>& updated, const QList<ItemIdentifier>& deleted) const;
    /// False when the name cannot be shown or is taken by another identifier.
    bool insertLocked(Folder& folder, const ItemPtr& item) const;
    ItemPtr removeLocked(Folder& folder, const ItemIdentifier& identifier);
    void dropListingsBelowLocked(const ItemIdentifier& identifier, QList<EnumeratorPtr>* released);
    /// The listings let go at or below `identifier` go too.
    void forgetLetGoBelowLocked(const ItemIdentifier& identifier);
    void preferSettledLocked(quint64 since, QList<ItemPtr>* items, QList<ItemIdentifier>* deleted,
                             const std::optional<ItemIdentifier>& listedFolder) const;
    void pruneSettledLocked() const;
    /// Our own change of `identifier` (`item`, none when removed), newer than every answer asked for before.
    void settleLocked(const ItemIdentifier& identifier, const ItemPtr& item, std::chrono::steady_clock::time_point at);
    bool isShownLocked(const ItemPtr& item) const;
    /// `identifier`: the item's own, made once by the caller.
    bool isShownLocked(const ItemPtr& item, const ItemIdentifier& identifier) const;
    /// The server's entry `item` may be what tries of ours left at a name the mount left.
    bool isLeftLocked(const ItemPtr& item) const;
    bool isLocalShownLocked(const Folder& folder, const ItemPtr& local) const;
    /// find(), or with `onlyKnown` known().
    ItemPtr findLocked(const ItemIdentifier& container, const QString& name, bool onlyKnown) const;
    /// knownItem(), or with `anyAge` shownItem().
    ItemPtr shownItemLocked(const ItemIdentifier& identifier, bool anyAge) const;
    bool isConfirmedLocked(const Folder& folder, const ItemIdentifier& identifier) const;
    void confirmLocked(const ItemIdentifier& identifier);
    /// A read of the folder told of a change not ours: it shows the server's date from now on.
    void endOwnDateLocked(const ItemIdentifier& folder);

    const Options m_options;
    NodeTable& m_nodes;
    InvalidationQueue& m_invalidations;
    std::shared_ptr<ReplicatedExtension> m_extension;
    std::function<ItemIdentifier(const ItemIdentifier&)> m_serverPath;
    std::function<void(const ItemIdentifier&)> m_settleRenames;
    std::function<bool(const ItemIdentifier&)> m_renameInFlight;
    std::function<void()> m_onChange;

    mutable std::mutex m_mutex;
    QHash<ItemIdentifier, std::shared_ptr<Folder>> m_folders;
    QHash<ItemIdentifier, std::shared_ptr<Load>> m_loads;
    QHash<ItemIdentifier, ItemPtr> m_localItems;
    QHash<ItemIdentifier, LocalFolder> m_localByFolder;
    QSet<ItemIdentifier> m_hidden;
    QSet<ItemIdentifier> m_madeHere;   // local entries of folders the server does not have yet
    QHash<ItemIdentifier, QDateTime> m_ownDates;   // folders made here: the date they show (ownDate())
    QSet<ItemIdentifier> m_replaced;   // hidden entries a new local entry replaces
    QSet<ItemIdentifier> m_displaced;  // hidden entries below a leaving one a moved tree took the place of
    QHash<ItemIdentifier, QList<quint64>> m_left;   // holdLeft(): the sizes tries may have left there
    mutable QHash<ItemIdentifier, Settled> m_settled;
    mutable std::map<quint64, ItemIdentifier> m_settledOrder;   // m_settled's keys by their epochs
    mutable std::chrono::steady_clock::time_point m_settledPruned;
    QHash<ItemIdentifier, std::chrono::steady_clock::time_point> m_confirmed;   // by a look-up or our own change
    QHash<ItemIdentifier, QList<ItemPtr>> m_letGo;   // listings let go, for the next start
    QList<ItemIdentifier> m_letGoOrder;   // the keys of m_letGo, the oldest let go first
    qsizetype m_letGoEntries = 0;   // their entries, and one per folder
    qsizetype m_confirmedPruneAt = 4096;
    std::atomic<quint64> m_itemEpoch{0};
    mutable std::atomic<quint64> m_entriesCopied{0};
    bool m_checking = false;
    std::atomic<bool> m_silent{false};
    std::atomic<int> m_behindRunning{0};
    /// Last: its jobs end before the rest goes.
    SenderPool m_behind{8};
};

} // namespace fp
