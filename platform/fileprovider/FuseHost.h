#pragma once

#include "platform/fileprovider/ContentCacheBudget.h"
#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/FileProviderExtension.h"
#include "platform/fileprovider/FolderUse.h"
#include "platform/fileprovider/WriteBackJournal.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

struct fuse_session;
struct fuse_lowlevel_ops;
struct stat;

namespace fp {

/// Serves one domain's extension as a FUSE file system (low-level API, multithreaded loop).
///
/// Plays the system's part: asks the extension for listings through enumerators (pages, then
/// change enumerations once a listing is older than `listingLifetime`), looks an item up on
/// every open, fetches contents into its content cache and reads from there, and enforces the
/// items' capabilities itself, since permission bits do not stop root. Kernel entry and
/// attribute caches are short and dropped, from a thread of their own, whenever a change
/// enumeration reports a change. The content cache keeps to its size limit by dropping the least
/// recently used files that are neither open nor waiting to be written back; listings of folders
/// no longer in use are let go.
class FuseHost {
public:
    struct Options {
        QString mountPoint;
        /// Holds the fetched contents ("contents/"), the copies being written ("staging/"), the
        /// write-back journal ("journal/") and the extension's temporary folder ("tmp/").
        QString cacheDirectory;
        int maxThreads = 32;
        std::chrono::milliseconds listingLifetime{3000};
        double kernelCacheSeconds = 1.0;
        /// The longest a file-system request waits for the extension (and so the server); then
        /// it answers ETIMEDOUT. The extension's own request goes on and its result still counts.
        std::chrono::milliseconds requestTimeout{30000};
        /// After a failed refresh of a listing, what is known answers without asking again for this long.
        std::chrono::milliseconds listingRetryAfterFailure{5000};
        std::chrono::milliseconds fetchTimeout{3600000};
        /// The content cache's size limit in bytes; 0: none.
        quint64 cacheLimitBytes = 0;
        /// A folder neither open nor listed for this long is no longer in use.
        std::chrono::seconds folderIdleAfter{300};
        /// How often the listings of folders no longer in use are let go.
        std::chrono::milliseconds sweepInterval{60000};
        /// Saves sent at a time.
        int maxWriteBacks = 8;
        /// A failed save waits this long before its next try, twice as long after each failure.
        std::chrono::milliseconds retryFirst{5000};
        std::chrono::milliseconds retryLongest{600000};
        /// How long an unmount waits for pending saves; the rest stay in the journal.
        std::chrono::milliseconds unmountFlush{10000};
    };

    /// The longest name, in bytes, as statfs tells.
    static constexpr size_t nameMax = 255;

    explicit FuseHost(Options options);
    ~FuseHost();
    FuseHost(const FuseHost&) = delete;
    FuseHost& operator=(const FuseHost&) = delete;

    /// The extension's temporary folder (made by mount()).
    QString temporaryDirectory() const;

    /// Mounts and starts serving with `extension` on threads of the host's own; false with
    /// *error set when the mount fails.
    bool mount(std::shared_ptr<ReplicatedExtension> extension, QString* error);
    /// Unmounts (when still mounted), waits for the loop, stops the write-back and invalidates the
    /// extension. Idempotent. Call writeBackAll() before (off the main thread, whose loop delivers
    /// the transfers' ends): what it could not send stays in the journal for the next start.
    void unmount();
    bool isMounted() const { return m_mounted.load(); }
    /// Runs once, on the loop's thread, when the loop ends by unmount() or from outside
    /// (fusermount3 -u).
    void setOnLoopEnded(std::function<void()> onEnded);

    /// Asks the extension for the container's changes and applies them; returns once the kernel
    /// has been told. The working set: every listed folder; the root: a fresh root enumerator
    /// and its difference with the shown root.
    std::optional<Error> signalEnumerator(const ItemIdentifier& container);

    /// While disconnected every request that needs the extension ends with EIO.
    void setConnected(bool connected) { m_connected.store(connected); }
    bool isConnected() const { return m_connected.load(); }

    /// The item's path inside the mount, from the listings shown so far.
    std::optional<QString> userVisiblePath(const ItemIdentifier& identifier) const;
    /// Fetches the item's contents into the content cache.
    std::optional<Error> requestDownload(const ItemIdentifier& identifier);

    /// Sends every pending save now, waiting up to `limit`; the number still pending.
    int writeBackAll(std::chrono::milliseconds limit);
    /// Pending saves waiting for a retry are tried again now.
    void retryWriteBacksNow();
    /// Saves closed on the mount and not yet on the server.
    int pendingWriteBacks() const;
    /// True while the item has a local copy the server does not have yet, or one open for writing:
    /// its contents must stay where they are.
    bool hasPendingWriteBack(const ItemIdentifier& identifier) const;
    /// True while the item has changes the server has not got yet.
    bool hasUnsentChanges(const ItemIdentifier& identifier) const;
    /// Where saves that belong to another user or server are moved at sign-in.
    static QString unsentFolder();

    /// Once unmounted (sign-out): deletes the fetched contents and the extension's temporary folder and
    /// empties the tables. The staged copies stay, since they may hold changes the server lacks.
    void discardCache();
    /// Lets go of the listings of folders no longer in use: their enumerators are invalidated and the
    /// kernel forgets their entries. The working set is signalled with only the folders still in use.
    void releaseIdleFolders();

    // The request handlers, called by the FUSE callbacks.
    struct Handlers;

private:
    /// The callbacks' table (FuseHostCallbacks.cpp).
    static const fuse_lowlevel_ops* operations();

    struct Node {
        ItemIdentifier identifier;
        ItemPtr item;
        quint64 lookups = 0;
        quint64 itemEpoch = 0;   // the item epoch `item` is as new as
    };
    struct Listing {
        QList<ItemPtr> items;            // shown entries, in the extension's order
        QHash<QString, int> byName;
        QHash<ItemIdentifier, int> byIdentifier;
        std::chrono::steady_clock::time_point fetched;
        EnumeratorPtr enumerator;
    };
    using ListingPtr = std::shared_ptr<const Listing>;
    struct CachedContents {
        QByteArray version;
        QString path;
        bool kernelHasVersion = false;
        /// Held by every handle reading the file: the file stays while another holder exists.
        std::shared_ptr<const bool> inUse = std::make_shared<const bool>(true);
    };
    /// Shared by a staged copy and its handles. Every change counts one generation, made under the
    /// gate held shared; a write-back holds it alone to read the generation its upload carries.
    struct StagedChanges {
        std::shared_mutex gate;
        std::atomic<quint64> generation{0};
        /// A change to the copy, under the gate; false (nothing counted) when `change` failed.
        template <typename Change>
        bool apply(Change&& change)
        {
            std::shared_lock lock(gate);
            if (!change())
                return false;
            generation.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
    };
    struct FileHandle {
        int fd = -1;
        ItemIdentifier identifier;
        ItemIdentifier folder;   // counted as in use while the file is open
        bool writable = false;
        std::shared_ptr<StagedChanges> changes;   // set when writable
        std::shared_ptr<const bool> contentsInUse;   // set when reading the content cache
        std::optional<quint64> sizeLimit;
    };
    /// A file's local copy while it is written, until its contents are on the server.
    struct Staged {
        QString path;
        std::shared_ptr<StagedChanges> changes = std::make_shared<StagedChanges>();
        quint64 sent = 0;        // the generation the server has
        quint64 journaled = 0;   // the generation the journal names
        int writers = 0;
        bool onServer = true;    // false: a new file, created by its first write-back
        QByteArray baseVersion;  // the server's content version the copy started from
        QList<ItemIdentifier> removeAfter;   // server entries that go once the contents are up
        bool refused = false;    // over the size limit: never sent, dropped at the last close
        bool discard = false;    // the server keeps its own copy: dropped once no handle holds it
        // The write-back queue's state.
        bool queued = false;
        bool inFlight = false;
        int held = 0;            // a rename or a delete waits for the file
        bool checkVersion = false;
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds backoff{0};
        std::shared_ptr<Progress> attempt;
        bool dirty() const { return changes->generation.load() != sent; }
    };
    struct Invalidation {
        quint64 parent = 0;   // entry of (parent, name) when set, else the inode `ino`
        QByteArray name;
        quint64 ino = 0;
        std::shared_ptr<Pending<bool>> barrier;
    };

    static std::shared_ptr<Listing> makeListing(const QList<ItemPtr>& items, EnumeratorPtr enumerator);
    /// A name the mount can show: a POSIX name of at most 255 bytes that names one server item.
    static bool isShowableName(const QString& name);
    /// The errno that refuses a new entry's name (ENAMETOOLONG over 255 bytes, EINVAL when it
    /// cannot be shown), 0 when it may be made.
    static int newNameError(const QString& name);

    /// The container's listing with the new files only here (withLocalItems()).
    ListingPtr listing(const ItemIdentifier& container, const Request& request, int* error);
    /// The container's listing, refreshed when older than its lifetime. While a refresh runs, and
    /// when it fails for want of the server, what is known answers; without that, the refresh's
    /// error answers every request that waited for it.
    ListingPtr loadListing(const ItemIdentifier& container, const Request& request, int* error);
    /// Asks the extension for the container's listing or its changes since `current`.
    ListingPtr refreshListing(const ItemIdentifier& container, const ListingPtr& current, const Request& request,
                              int* error);
    /// Under m_listingsMutex: what a failed refresh leaves to answer with, the known listing unless
    /// the folder is gone.
    ListingPtr afterFailedRefresh(const ItemIdentifier& container, const ListingPtr& current, int failure, int* error);
    /// `fetchedSince`: the item epoch when the server was asked, for answers from the server; what our
    /// own write-backs settled after it wins over them.
    void applyChanges(const QList<ItemPtr>& updated, const QList<ItemIdentifier>& deleted,
                      const QList<ItemIdentifier>& refreshedContainers, std::optional<quint64> fetchedSince = std::nullopt);
    void replaceItem(const ItemPtr& item);
    /// Under m_listingsMutex: a server answer asked for at `since` takes the items our write-backs put
    /// on the server after it; those of `listedFolder` it lacks are added.
    void preferSettledLocked(quint64 since, QList<ItemPtr>* items, QList<ItemIdentifier>* deleted,
                             const std::optional<ItemIdentifier>& listedFolder);
    ItemPtr preferSettled(quint64 since, const ItemPtr& item);
    static bool attributesDiffer(const Item& old, const Item& fresh);

    /// `since`: the item epoch before `item` was taken from a listing; an item set since stays.
    quint64 remember(const ItemIdentifier& identifier, const ItemPtr& item, bool countLookup,
                     std::optional<quint64> since = std::nullopt);
    void forget(quint64 ino, quint64 count);
    std::optional<Node> node(quint64 ino) const;
    std::optional<quint64> inoOf(const ItemIdentifier& identifier) const;
    /// The identifier an open file's node has now (renames re-key it); none once the file was deleted.
    std::optional<ItemIdentifier> currentIdentifier(quint64 ino) const;

    /// Opens the cached contents for reading, fetching them first when missing or stale. *inUse, when
    /// given, keeps the cached file from eviction while it is held.
    int openContents(const ItemIdentifier& identifier, const ItemPtr& item, const Request& request,
                     void* interruptibleRequest, int* fd, bool* keepCache,
                     std::shared_ptr<const bool>* inUse = nullptr);
    /// Counts a file newly in the content cache and evicts what passes the limit.
    void addToCache(const ItemIdentifier& identifier, CachedContents entry);
    /// Evicts the least recently used cached files, neither open nor being loaded nor staged, until
    /// the cache is within its limit.
    void evictOverflow();
    void sweepLoop();
    void returnFreedMemory();
    /// Under m_contentsMutex: opens the staged copy, or the cached contents of `version`; ENOENT
    /// when there is neither. *inUse as for openContents().
    int openKnownContentsLocked(const ItemIdentifier& identifier, const QByteArray& version, int* fd, bool* keepCache,
                                std::shared_ptr<const bool>* inUse = nullptr);
    std::shared_ptr<std::mutex> contentLock(const ItemIdentifier& identifier);
    QString contentPath(const ItemIdentifier& identifier) const;
    QString stagingPath(const ItemIdentifier& identifier) const;

    // The write side: staged copies (FuseHostWriting.cpp), entries (FuseHostEntries.cpp). Each answers an
    // errno, 0 on success.
    static ItemIdentifier childIdentifier(const ItemIdentifier& parent, const QString& name);
    static ItemIdentifier parentOf(const ItemIdentifier& identifier);
    static QString nameOf(const ItemIdentifier& identifier);
    /// The errno a change the extension refused ends with: its "no such item" becomes EIO, as ENOENT
    /// would say the path the caller named is missing from the mount.
    static int changeFailure(const Error& error);
    /// Copies `from` into a new `to` (replaced whole by rename).
    static bool copyFile(const QString& from, const QString& to);
    /// A copy of the staged file with its modification date, which the server gets.
    static bool snapshotOf(const QString& staged, const QString& snapshot);
    int openForWriting(const ItemIdentifier& identifier, const ItemPtr& item, bool truncate, const Request& request,
                       void* interruptibleRequest, int* fd, std::shared_ptr<StagedChanges>* changes);
    /// The size and times of the item's staged copy, when it has one.
    /// False when the item has no local copy waiting for the server.
    bool applyStaged(const ItemIdentifier& identifier, struct stat* attributes);
    void releaseWriter(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes);
    /// A copy no handle holds and the server has becomes the cached contents; a refused or discarded
    /// one goes.
    void finishStaged(const ItemIdentifier& identifier);
    /// A write past the size limit: the file's save is refused whole and the user told.
    void refuseStaged(const ItemIdentifier& identifier);

    // The write-back queue (FuseHostWriteBack.cpp).
    /// Journals the copy's current state and queues it; `durable` flushes copy and record to disk.
    int commitStaged(const ItemIdentifier& identifier, bool durable);
    WriteBackJournal::Record recordOf(const ItemIdentifier& identifier, const Staged& staged) const;
    /// Under m_contentsMutex.
    void queueLocked(Staged& staged, bool now);
    void startWriteBack();
    void stopWriteBack();
    void writeBackLoop();
    void sendStaged(const ItemIdentifier& identifier);
    void finishAttempt(const ItemIdentifier& identifier, quint64 generation, const std::optional<Error>& failure,
                       bool cancelled, bool keptBoth, const ItemPtr& fresh);
    /// Waits for an attempt in flight and keeps the queue off the file until releaseWriteBack().
    void holdWriteBack(const ItemIdentifier& identifier);
    /// Removes a hidden entry from the server, then from the listings; the error unless it was gone already.
    std::optional<Error> removeHidden(const ItemIdentifier& gone, const Request& request);
    void releaseWriteBack(const ItemIdentifier& identifier);
    void replayJournal();
    void keepUnsent(const WriteBackJournal::Record& record, const QString& staged);

    // New files the server has not seen yet, shown in their folders' listings (FuseHostListings.cpp).
    /// What the user may do with a file only here.
    static constexpr Capabilities localCapabilities = Capability::allowsReading | Capability::allowsWriting
                                                      | Capability::allowsDeleting | Capability::allowsRenaming
                                                      | Capability::allowsReparenting;
    ItemPtr addLocalItem(const ItemIdentifier& identifier, const QString& staged);
    /// The server has the item now: its own entry replaces the local one.
    void forgetLocalItem(const ItemIdentifier& identifier, const ItemPtr& fresh);
    void dropLocalItem(const ItemIdentifier& identifier);
    ItemPtr localItem(const ItemIdentifier& identifier) const;
    ListingPtr withLocalItems(const ItemIdentifier& container, ListingPtr listing) const;
    int createEntry(quint64 parent, const QString& name, bool folder, const Request& request, quint64* ino,
                    ItemPtr* item, int* fd, std::shared_ptr<StagedChanges>* changes);
    int removeEntry(quint64 parent, const QString& name, bool folder, const Request& request);
    int renameEntry(quint64 parent, const QString& name, quint64 newParent, const QString& newName, unsigned int flags,
                    const Request& request);
    int truncate(quint64 ino, quint64 size, const Request& request);
    int touch(quint64 ino, const QDateTime& modified, const Request& request);
    /// The item and everything below it now live under newIdentifier; `local`: an item only here.
    /// Callers hold the file's content lock.
    void rekey(const ItemIdentifier& oldIdentifier, const ItemPtr& item, bool local);
    /// A file renamed over another: the source's bytes go onto the target's server path (the
    /// target keeps its identity), then the source's own entry goes.
    int replaceEntry(const ItemPtr& source, const ItemPtr& target, const Request& request);
    /// A new entry of this name replaces a server entry that waits to be removed: it stays, to be
    /// overwritten. The entry's item; nothing when the name hides no such entry.
    ItemPtr takeOverHidden(const ItemIdentifier& parent, const ItemIdentifier& identifier);

    void queueInvalidation(Invalidation invalidation);
    void flushInvalidations();
    void invalidationLoop();

    const Options m_options;
    std::shared_ptr<ReplicatedExtension> m_extension;
    fuse_session* m_session = nullptr;
    std::thread m_loop;
    std::atomic<bool> m_mounted{false};
    std::atomic<bool> m_connected{true};
    std::function<void()> m_onLoopEnded;

    mutable std::mutex m_nodesMutex;
    std::unordered_map<quint64, Node> m_nodes;
    QHash<ItemIdentifier, quint64> m_inoByIdentifier;
    quint64 m_nextIno = 2;

    mutable std::mutex m_listingsMutex;
    QHash<ItemIdentifier, std::shared_ptr<const Listing>> m_listings;
    /// One refresh per folder at a time, and the outcome of the last one for those that waited.
    struct ListingLoad {
        std::mutex running;
        quint64 attempts = 0;   // under m_listingsMutex, as the two below
        int lastError = 0;
        std::chrono::steady_clock::time_point failedAt;
    };
    QHash<ItemIdentifier, std::shared_ptr<ListingLoad>> m_listingLoads;
    QHash<ItemIdentifier, ItemPtr> m_localItems;
    /// Items as our own changes left them on the server (no item: removed), numbered by m_itemEpoch: a
    /// listing or look-up that was asked for before must not bring back the state from before the change.
    struct Settled {
        quint64 epoch = 0;
        ItemPtr item;
        std::chrono::steady_clock::time_point at;
    };
    QHash<ItemIdentifier, Settled> m_settled;
    std::atomic<quint64> m_itemEpoch{0};
    /// Entries renamed over another file whose server entry goes after the upload.
    QSet<ItemIdentifier> m_hiddenItems;

    mutable std::mutex m_contentsMutex;
    QHash<ItemIdentifier, CachedContents> m_contents;
    QHash<ItemIdentifier, std::shared_ptr<std::mutex>> m_contentLoads;
    QHash<ItemIdentifier, Staged> m_staged;
    ContentCacheBudget m_budget;

    FolderUse m_folderUse;
    std::mutex m_sweepMutex;
    std::condition_variable m_sweepCondition;
    bool m_stopSweeps = false;
    bool m_trimPending = false;
    std::thread m_sweepThread;
    std::condition_variable m_writeBackCondition;
    std::vector<std::thread> m_writeBackThreads;
    bool m_stopWriteBack = false;
    WriteBackJournal m_journal;
    /// The server and user of the session the journal's records belong to.
    std::pair<QString, QString> m_sessionOwner;

    std::mutex m_invalidationMutex;
    std::condition_variable m_invalidationCondition;
    std::deque<Invalidation> m_invalidations;
    bool m_stopInvalidations = false;
    std::thread m_invalidationThread;
};

} // namespace fp
