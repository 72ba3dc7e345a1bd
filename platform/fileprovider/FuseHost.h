#pragma once

#include "platform/fileprovider/ContentStore.h"
#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/FileProviderExtension.h"
#include "platform/fileprovider/FolderUse.h"
#include "platform/fileprovider/InvalidationQueue.h"
#include "platform/fileprovider/KeptState.h"
#include "platform/fileprovider/ListingStore.h"
#include "platform/fileprovider/MountWatchdog.h"
#include "platform/fileprovider/NamespaceQueue.h"
#include "platform/fileprovider/NodeTable.h"
#include "platform/fileprovider/WriteBackQueue.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

struct fuse_session;
struct fuse_lowlevel_ops;
struct stat;
struct timespec;

namespace fp {

/// Serves one domain's extension as a FUSE file system (low-level API, multithreaded loop): the FUSE
/// adapter over five owners of state, each with its own lock — the node table, the listings, the
/// content store, the write-back queue and the invalidation queue. A change that touches several
/// (a rename above all) is one sequence here, taking their locks in one order: a file's lock, then
/// the write-back queue's, the listings', the nodes', the contents'; the invalidation queue's last.
///
/// Plays the system's part: asks the extension for listings through enumerators (pages, then
/// change enumerations once a listing is older than `listingLifetime`), looks an item up on
/// an open for writing or of an entry not confirmed within that window, fetches contents into its
/// content cache and reads from there, and enforces the items' capabilities itself, since
/// permission bits do not stop root. Kernel entry and attribute caches are short and dropped, from a thread of their own, whenever a change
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
        /// The attribute window: for this long after a folder's listing, a look-up of an entry or our own
        /// change to it, look-ups and reads take what it told without asking the server (as NFS's
        /// attribute cache); then a look-up refreshes the folder's listing. In a folder the drive made, whose reads
        /// from the server told of no change but ours, the look-up takes what it holds while that refresh runs: a
        /// colleague's change there shows after the window and one refresh, read once the programs on the mount
        /// pause (at most another window later). BKH_ATTRIBUTE_WINDOW_MS sets it.
        std::chrono::milliseconds listingLifetime{3000};
        /// Programs that made no request to the mount for this long have paused: the reads behind them wait
        /// for that. BKH_PROGRAMS_PAUSE_MS sets it.
        std::chrono::milliseconds programsPause{100};
        double kernelCacheSeconds = 1.0;
        /// The longest a file-system request waits for the extension (and so the server); then
        /// it answers ETIMEDOUT. The extension's own request goes on and its result still counts.
        std::chrono::milliseconds requestTimeout{30000};
        /// After a failed refresh of a listing, what is known answers without asking again for this long.
        std::chrono::milliseconds listingRetryAfterFailure{5000};
        /// The longest a look-up or listing waits for the refresh of a listing the mount holds; then that
        /// listing answers while the refresh goes on, and until a request is answered again later ones
        /// do not wait (a hung server is an outage). An open for reading of a file whose contents the drive
        /// holds waits as long for its look-up, then opens those; a stop, for the requests in flight, then
        /// cancels them. BKH_LISTING_WAIT_MS sets it.
        std::chrono::milliseconds listingWait{3000};
        std::chrono::milliseconds fetchTimeout{3600000};
        /// The content cache's size limit in bytes; 0: none.
        quint64 cacheLimitBytes = 0;
        /// A folder neither open nor listed for this long is no longer in use.
        std::chrono::seconds folderIdleAfter{300};
        /// How often the listings of folders no longer in use are let go.
        std::chrono::milliseconds sweepInterval{60000};
        /// Saves moving bytes at a time (more may wait out the server's pause before their end).
        int maxWriteBacks = 8;
        /// A failed save waits this long before its next try, twice as long after each failure.
        std::chrono::milliseconds retryFirst{5000};
        std::chrono::milliseconds retryLongest{600000};
        /// How long an unmount waits for pending saves; the rest stay in the journal.
        std::chrono::milliseconds unmountFlush{10000};
        /// A save starts once its file was left alone this long (another close restarts the wait),
        /// and at the latest this long after its first close.
        std::chrono::milliseconds quietPeriod{1000};
        std::chrono::milliseconds quietLongest{10000};
        /// A save failing the same way this many times in a row goes to the unsent folder.
        int giveUpAfter = 5;
        /// Checks the owners' invariants (write-back queue, nodes, contents) after every change and logs what breaks them.
        bool checkInvariants = false;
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
    /// the transfers' ends): what it could not send stays in the journal for the next start. Requests
    /// still unanswered after the listing wait (none while the server is silent) are cancelled.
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

    /// Sends every pending save now, waiting up to `limit`, not once the server is silent; the number still pending.
    int writeBackAll(std::chrono::milliseconds limit);
    /// Pending saves waiting for a retry are tried again now.
    void retryWriteBacksNow();
    /// Saves closed on the mount and not yet on the server.
    int pendingWriteBacks() const;
    /// Changes made on the mount (saves, removals, renames) the server has not got yet, and when the
    /// oldest of the name changes was made.
    int pendingChanges() const;
    std::optional<QDateTime> oldestPendingChange() const;
    /// True while the item has a local copy the server does not have yet, or one open for writing:
    /// its contents must stay where they are.
    bool hasPendingWriteBack(const ItemIdentifier& identifier) const;
    /// True while the item has changes the server has not got yet.
    bool hasUnsentChanges(const ItemIdentifier& identifier) const;
    /// The keep-both name an earlier try of the save of `identifier` being sent took, with what that try
    /// left there (the extension asks before the upload); nothing: a free one.
    std::optional<KeptBothName> keptBothName(const ItemIdentifier& identifier) const;
    /// Journals the keep-both name the save of `identifier` being sent takes, before the upload writes
    /// there; false when it cannot, or no save of it is being sent.
    bool claimKeptBothName(const ItemIdentifier& identifier, const ItemIdentifier& kept);
    /// Where saves that belong to another user or server are moved at sign-in.
    static QString unsentFolder() { return WriteBackQueue::unsentFolder(); }

    /// Once unmounted (sign-out): deletes the fetched contents and the extension's temporary folder and
    /// empties the tables. The staged copies stay, since they may hold changes the server lacks.
    void discardCache();
    /// Lets go of the listings of folders no longer in use: their enumerators are invalidated and the
    /// kernel forgets their entries. The working set is signalled with only the folders still in use.
    void releaseIdleFolders();
    /// A signalled listing's failure, noted: listings are not let go until one is read again.
    Error heard(const Error& failure);

    // The request handlers, called by the FUSE callbacks.
    struct Handlers;

private:
    /// The callbacks' table (FuseHostCallbacks.cpp).
    static const fuse_lowlevel_ops* operations();

    using Node = NodeTable::Node;
    struct FileHandle {
        int fd = -1;
        ItemIdentifier identifier;
        ItemIdentifier folder;   // counted as in use while the file is open
        bool writable = false;
        std::shared_ptr<StagedChanges> changes;   // set when writable
        std::shared_ptr<const bool> contentsInUse;   // set when reading the content cache
        std::shared_ptr<ContentFetch> fetch;          // set while reading a file being fetched
        std::optional<quint64> sizeLimit;
    };

    /// The errno that refuses a new entry's name (ENAMETOOLONG over 255 bytes, EINVAL when it cannot
    /// be shown or a Windows share could not hold it), 0 when it may be made.
    static int newNameError(const QString& name);
    /// The errno a change the extension refused ends with: its "no such item" becomes EIO, as ENOENT
    /// would say the path the caller named is missing from the mount.
    static int changeFailure(const Error& error);

    // Reading (FuseHostContents.cpp).
    /// Opens the cached contents for reading, fetching them first when missing or stale. *inUse, when
    /// given, keeps the cached file from eviction while it is held.
    /// With `streaming`, answers as soon as the fetch has begun: the handle reads through
    /// readFetched(), and lets go with letGoOf().
    int openContents(const ItemIdentifier& identifier, const ItemPtr& item, const Request& request,
                     void* interruptibleRequest, int* fd, bool* keepCache,
                     std::shared_ptr<const bool>* inUse = nullptr, std::shared_ptr<ContentFetch>* streaming = nullptr);
    /// The item a read opens without asking: one whose state a listing, a look-up or a save of ours told
    /// within the attribute window, or that a folder the drive made answers for past it (as its look-ups),
    /// and whose contents are here. A file that a fetch would look up anyway, or that may not be written
    /// (a lock's release shows when it is looked up), is asked for.
    ItemPtr heldForReading(const ItemIdentifier& identifier, const Request& request);
    /// The drive holds what `item` shows: its own copy, or the cached contents of its version.
    bool holdsContents(const ItemIdentifier& identifier, const ItemPtr& item) const;
    /// The look-up before a read of what the drive holds: waited for as long as a listing's refresh at most,
    /// not at all while the server is silent; nothing when it did not come in time. A later answer applies.
    std::optional<ItemResult> lookUpHeld(const ItemIdentifier& identifier, const Request& request);
    /// Under the file's lock: the fetch under way of the item's version, or a new one from `from`.
    std::shared_ptr<ContentFetch> fetchFor(const ItemIdentifier& identifier, const ItemIdentifier& from,
                                           const ItemPtr& item, const Request& request, int* error);
    /// Where to fetch what the mount shows at `identifier` from: where the server has it before the renames
    /// above it that are still queued (not waited for). `failed`: the path a try failed at; a rename sent
    /// may be on the server already though not answered, and the other path is tried.
    ItemIdentifier fetchPathOf(const ItemIdentifier& identifier, const ItemIdentifier& failed);
    /// Waits until [offset, offset + size) of the fetch is in, asking for a range far ahead on its own;
    /// 0 or the errno the read answers.
    int readFetched(ContentFetch& fetch, quint64 offset, quint64 size, const ItemIdentifier& identifier,
                    const Request& request, void* interruptibleRequest);
    void letGoOf(const std::shared_ptr<ContentFetch>& fetch);
    /// Opens the staged copy, or the cached contents of `version`; ENOENT when there is neither.
    int openKnownContents(const ItemIdentifier& identifier, const QByteArray& version, int* fd, bool* keepCache,
                          std::shared_ptr<const bool>* inUse = nullptr);
    void sweepLoop();
    void returnFreedMemory();

    // Writing (FuseHostWriting.cpp). Each answers an errno, 0 on success.
    int openForWriting(const ItemIdentifier& identifier, const ItemPtr& item, bool truncate, const Request& request,
                       void* interruptibleRequest, int* fd, std::shared_ptr<StagedChanges>* changes,
                       bool originFollows = false);
    /// The size and times of the item's staged copy, when it has one (true); else the date queued for it.
    bool applyStaged(const ItemIdentifier& identifier, struct stat* attributes);
    /// Journals the copy `changes` a handle writes, wherever it is now (`identifier`: where it was looked up).
    int commitStaged(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes, bool durable);
    void releaseWriter(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes);
    /// A copy no handle holds and the server has becomes the cached contents; a refused or discarded
    /// one goes.
    void finishStaged(const ItemIdentifier& identifier, bool heldToo = false);
    /// The kernel reaches the identifier by the one number `through` only, which wrote its copy of at most
    /// `keptWhole` bytes: its pages of it are the copy's bytes, once storeWrittenPages() made them whole.
    bool kernelHoldsWritten(const ItemIdentifier& identifier, quint64 through, std::optional<quint64> size) const;
    /// Gives the kernel's pages of `ino` every byte of the copy at `path`: it keeps only the whole pages a
    /// program wrote, and a reader opened before may have read older ones. False when not done.
    bool storeWrittenPages(const QString& path, quint64 ino);
    static constexpr quint64 keptWhole = 256 * 1024;
    /// Keeps the write-back off the entries (and, with `tree`, those below) until released; a copy
    /// that is only to be dropped goes at once, so that the change does not carry it along.
    void holdWriteBack(const ItemIdentifier& identifier, bool tree = false, bool cancel = false);
    /// Lets the write-back go on with the entries a hold kept; those already sent finish.
    void releaseWriteBack(const ItemIdentifier& identifier, bool tree = false);
    /// A write past the size limit: the file's save is refused whole and the user told.
    void refuseStaged(const ItemIdentifier& identifier);
    int truncate(quint64 ino, quint64 size, const Request& request);
    /// Opens the file's copy, applies `change` (an errno) to it and saves it as a close would.
    int changeClosed(const ItemIdentifier& identifier, const ItemPtr& item, bool truncate, const Request& request,
                     const std::function<int(int fd)>& change);
    /// Sets a file's modification date: on its waiting copy, else on the server's file, or queued for it
    /// when the server cannot be asked now or a change before it waits.
    int touch(quint64 ino, const timespec& modified, const Request& request);
    /// Queues the file's date, shown on the mount at once; 0 or the errno of its journal.
    int queueDate(const ItemIdentifier& identifier, const ItemPtr& item, const QDateTime& date);

    // Sending (FuseHostWriteBack.cpp).
    /// One attempt's state between its steps.
    struct Sending {
        ItemIdentifier identifier;
        WriteBackQueue::Attempt attempt;
        Request request;
        QString snapshot;
        /// What the upload leaves on the server: the size and date it stamps.
        WriteBackJournal::Mark mark;
        quint64 generation = 0;
        bool keptBoth = false;
        bool sent = false;   // an upload was tried: the server may hold some of it
        std::mutex mutex;
        std::shared_ptr<Progress> progress;   // under `mutex`: set on the extension's thread
    };
    /// Takes the snapshot, checks the server's file and starts the upload; sentStaged() goes on once
    /// the server has answered it.
    void sendStaged(const ItemIdentifier& identifier, const WriteBackQueue::Attempt& attempt);
    void sentStaged(const std::shared_ptr<Sending>& sending, const calls::ChangeResult& done);
    /// A save waits for the name changes the server must have first: a folder above it still to be made,
    /// a queued rename of its path or of what it removes, a queued removal of its name, a date of it
    /// being set; true when it does.
    bool waitsForNames(const ItemIdentifier& identifier, const WriteBackQueue::Attempt& attempt);
    /// The server's file, neither the save's base nor a mark of ours, is what a try of ours writing in
    /// place left over the base: every part of it is the base's or one of our tries' bytes.
    /// `keptCopy`: the file at `identifier` is the copy an earlier try made beside a colleague's: no base
    /// under it, zeros where none of our bytes reached. `*unread`: the error when the server's bytes could
    /// not be read (false then, though it may be ours: nothing is to be decided on it).
    bool isOurPartialWrite(const ItemIdentifier& identifier, const Item& server, const WriteBackQueue::Attempt& attempt,
                           const Request& request, bool keptCopy = false, std::optional<Error>* unread = nullptr);
    /// What the keep-both name an earlier try of the save took holds now. Going beside again, *kept says
    /// where the upload goes: there, when it holds nothing or what that try left (never a colleague's file,
    /// nothing then: a new name). Otherwise (`removeOurs`) what that try left is removed and the name let
    /// go. The error of a server that could not be asked.
    std::optional<Error> lookAtKeptName(const WriteBackQueue::Attempt& attempt, const Request& request, bool removeOurs,
                                        std::optional<KeptBothName>* kept);
    /// The base's bytes as read here stay beside the tries' (they may be gone from the cache at the next try).
    void keepBase(const ItemIdentifier& identifier, const WriteBackQueue::Attempt& attempt, const Request& request);
    /// Removes a hidden entry from the server, then from the listings; the error unless it was gone already.
    /// Only while it holds `version` (a RemovableVersion's text, when given): otherwise it stays, shown
    /// again, the user told, *kept set.
    std::optional<Error> removeHidden(const ItemIdentifier& gone, const Request& request, const QByteArray& version,
                                      bool* kept = nullptr);
    /// Whether the server's entry at `identifier` (shown at `shown`) is one a removal at `version` may
    /// delete: that version, or what a try of ours left, by its mark or its bytes. `*unread` as for
    /// isOurPartialWrite().
    bool mayRemove(const ItemIdentifier& identifier, const ItemIdentifier& shown, const Item& server,
                   const QByteArray& version, const Request& request, std::optional<Error>* unread);
    /// The server kept an item the mount had removed: it shows again (as `current`, when given), and the
    /// user is told why.
    void showKept(const ItemIdentifier& shown, const ItemPtr& current, const QString& why);
    /// The server entry hidden at `shown` has left the server: no longer listed nor hidden.
    void unlistGone(const ItemIdentifier& shown);
    /// What a removal of the file may delete on the server (a RemovableVersion's text), given the item the
    /// mount shows; empty: whatever it holds (a change of ours may have made another).
    QByteArray removableVersion(const ItemIdentifier& identifier, const Item& shown) const;
    /// Queues the removals of what tries of ours left at names their new files left for good, once no
    /// request of those tries can change the server any more (WriteBackQueue::takeLeftNames()).
    void queueLeftRemovals();
    /// Sends such a removal: the server's file goes only when it is ours by our tries' marks or bytes,
    /// and while no file of the mount has taken the name (and the tries with it).
    NamespaceQueue::Outcome removeLeftTries(const NamespaceQueue::Change& change, QString* why);
    /// Removes the server's file at `identifier` when it is what tries of ours (`marks`) left there.
    /// `renamedThere`: a rename brings a server entry there, which the tries may have left their traces in.
    NamespaceQueue::Outcome removeOurs(const ItemIdentifier& identifier, const QList<WriteBackJournal::Mark>& marks,
                                       QString* why, bool renamedThere = false);
    /// Before a file is moved onto `target`: waits for our stopped tries' requests there, removes their bytes.
    NamespaceQueue::Outcome freeForRename(const ItemIdentifier& target, QString* why);
    void tellUnsent(const ItemIdentifier& identifier, const QString& why);

    // Entries (FuseHostEntries.cpp).
    int createEntry(quint64 parent, const QString& name, bool folder, const Request& request, quint64* ino,
                    ItemPtr* item, int* fd, std::shared_ptr<StagedChanges>* changes);
    int createEntryOnce(quint64 parent, const QString& name, bool folder, const Request& request, quint64* ino,
                        ItemPtr* item, int* fd, std::shared_ptr<StagedChanges>* changes);
    int removeEntry(quint64 parent, const QString& name, bool folder, const Request& request);
    int renameEntry(quint64 parent, const QString& name, quint64 newParent, const QString& newName, unsigned int flags,
                    const Request& request);
    /// The item and everything below it now live under the item's identifier; `local`: an item only here.
    /// Callers hold the file's lock and the write-back's hold on the tree.
    void rekey(const ItemIdentifier& oldIdentifier, const ItemPtr& item, bool local, bool leavesHidden = false);
    /// A file renamed over another: the source's bytes go onto the target's server path (the
    /// target keeps its identity), then the source's own entry goes.
    int replaceEntry(const ItemPtr& source, const ItemPtr& target, const Request& request);
    /// The server's entry of a file as it is once its save is held: one that ended meanwhile left a newer one.
    ItemPtr afterHold(const ItemPtr& shown) const;
    /// A new entry of this name replaces a server entry that waits to be removed: it stays, to be
    /// overwritten. The entry's item; nothing when the name hides no such entry.
    /// A removal of a file not being sent is taken back (a file replacing a file); an entry leaving by a
    /// queued removal or rename otherwise keeps it, the new entry goes after it (replaceLeaving()).
    /// *error, when given, is set when that could not be journaled.
    /// `creating`: a new file or folder takes the name (a rename onto it waits for the server as before).
    ItemPtr takeOverHidden(const ItemIdentifier& parent, const ItemIdentifier& identifier, bool folder = false,
                           int* error = nullptr, bool creating = false);
    /// A new item takes the name of a server entry that leaves by a queued removal or rename: the mount
    /// shows the new item, and a kill keeps its save. 0 or the errno of the journal.
    int replaceLeaving(const ItemIdentifier& identifier);
    /// Whether the server's entry of that name leaves by a queued removal or rename.
    bool isLeaving(const ItemIdentifier& identifier) const;
    /// Keeps the write-back of the files that would remove the hidden entry waiting until the result goes.
    std::shared_ptr<void> holdRemovers(const ItemIdentifier& hidden);
    /// Removes from the server a hidden entry that a new entry of this name must not take over: one under
    /// another case of the name, or any for a folder, unless one of this very name leaves by a queued
    /// removal or rename (the new entry goes after it), or a new folder takes the name of one a save removes
    /// (that removal is queued, and the folder goes after it). 0 or the errno of the removal (EEXIST: the
    /// server's entry was changed since the mount showed it, and shows again).
    int freeHiddenName(const ItemIdentifier& parent, const QString& name, bool folder, const Request& request,
                       bool creating = false);
    /// Tells the kernel to drop `name` in the folder, under the number it used (`parent`) and every number
    /// the folder has (its own, and its other spellings').
    void forgetName(quint64 parent, const ItemIdentifier& folder, const QString& name);
    /// After the kernel dropped or moved `given` under `parent` only: the item's `own` name, and both names
    /// under the folder's other numbers, would still lead to the node that went.
    void forgetOtherNames(quint64 parent, const ItemIdentifier& folder, const QString& given, const QString& own);
    /// Whether the kernel may reach the folder by a number other than `parent` (another spelling of it).
    bool reachedOtherwise(quint64 parent, const ItemIdentifier& folder) const;
    /// A removal of that name still queued is sent first (a folder of that name is made); false when the
    /// server could not take it in time.
    bool settleRemoval(const ItemIdentifier& identifier);
    // Renames made on the mount at once and sent later (FuseHostRenames.cpp).
    /// Journals the rename of `item` to `newName` in `folder` and moves it on the mount; 0 or the errno.
    /// `leavesHidden`: a folder made here in the place of a server entry whose removal or rename waits moves
    /// alone, leaving that entry hidden at its path with its change.
    int renameLater(const ItemPtr& item, const ItemIdentifier& folder, const QString& newName, const Request& request,
                    bool leavesHidden = false);
    /// Whether everything below the folder `from` the mount knows, or can list now, keeps a writable
    /// identifier under `to`: 0 or ENAMETOOLONG. What cannot be listed (the server is gone) is the
    /// server's to refuse when the rename reaches it.
    int descendantsFit(const ItemIdentifier& from, const ItemIdentifier& to, const Request& request);
    /// The mount shows what was at `from` as `shown`, with the saves, listings, nodes and contents below it.
    /// `serverHasIt`: false for a folder made here whose make-folder change moved with it. `overRemoved`:
    /// a folder takes the place of one whose removal waits.
    void moveShown(const ItemIdentifier& from, const ItemPtr& shown, bool serverHasIt,
                   std::unique_lock<std::shared_mutex>& moving, bool leavesHidden = false, bool overRemoved = false);
    /// The enumerators the rename to `target` moved are let go.
    void releaseMovedEnumerators(const ItemIdentifier& target);
    /// Sends a queued rename; what the mount shows once the server has it.
    NamespaceQueue::Outcome sendRename(const NamespaceQueue::Change& change, QString* why);
    /// A rename the server will not make: the mount shows the item where the server keeps it, and the user is told.
    void renameNotSent(const NamespaceQueue::Change& change, const QString& why);
    /// The mount shows the item `change` renamed, now at `from`, at `back` again, where the server has it.
    /// `onRequest`: on a request's thread (a rename taken back), which must not wait for the kernel to be
    /// told (the request holds the folder's lock that needs): the folder is not read again there.
    void putBack(const NamespaceQueue::Change& change, const ItemIdentifier& from, const ItemIdentifier& back,
                 bool onRequest = false);
    /// `item` is renamed back to the name in `folder` that a queued rename of it frees, a rename the server
    /// has not got: that rename is taken back, nothing is sent. 0, or -1 when it is not such a rename.
    int renameBack(const ItemPtr& item, const ItemIdentifier& folder, const QString& newName);
    /// Sends the queued renames at or above `identifier` before the server is asked about it; false when
    /// they could not reach the server (it has the item under its old path still).
    bool settleRenames(const ItemIdentifier& identifier);
    /// The mount's item that a queued rename shows under `identifier`, made from the journal at a start.
    /// `shownByReplay`: the local entries the replayed changes before it made (true: a folder made here);
    /// those at or below its path move with it, as they did when it was made.
    void showReplayedRename(const NamespaceQueue::Change& change, QHash<ItemIdentifier, bool>* shownByReplay);
    /// Where the server's listing shows a queued rename's `source` meanwhile: moved with the folders
    /// renamed above it since.
    ItemIdentifier listedSourceOf(const ItemIdentifier& source) const;

    /// How long a name change's own request is waited for: to its end, which the network's time-out
    /// bounds. One given up on sooner may still be made by the server after what the queue sends next
    /// (a new file's save at the name it frees).
    std::chrono::milliseconds changeTimeout() const;
    /// Sends a queued name change (NamespaceQueue's `send`), and what the mount shows once it is done.
    NamespaceQueue::Outcome sendChange(const NamespaceQueue::Change& change, QString* why);
    /// Makes a folder made on the mount on the server (the extension's create).
    NamespaceQueue::Outcome makeFolder(const NamespaceQueue::Change& change, QString* why);
    /// Sets a file's date alone on the server (the extension's modify of the date).
    NamespaceQueue::Outcome sendDate(const NamespaceQueue::Change& change, QString* why);
    /// Whether the date of `identifier` failed with `error` because the server cannot be reached now.
    bool dateNotSetForOutage(const Error& error, const ItemIdentifier& identifier, const Request& request);
    /// The server has the folder `made`: it replaces the one the mount made.
    NamespaceQueue::Outcome madeFolder(const NamespaceQueue::Change& change, const ItemPtr& made);
    /// The server no longer has the removed item: the mount stops hiding its entry.
    NamespaceQueue::Outcome removed(const NamespaceQueue::Change& change);
    /// A file in a folder being removed (the change `serial`) whose removal waits behind it (one a save is to
    /// make once up, or one queued after it): removed now, at the version that removal carries, and that
    /// removal dropped; `kept` when the server's is not that version. None when no such removal waits.
    std::optional<NamespaceQueue::Outcome> removeQueuedLater(const Item& entry, quint64 serial, const Request& request,
                                                             QString* why);
    /// A change the server took has left the queue.
    void changeLanded(const NamespaceQueue::Change& change);
    /// A change that will not be sent: a removed item is shown again, a folder made here goes, a file's
    /// date is the server's again; the user is told.
    void changeNotSent(const NamespaceQueue::Change& change, const QString& why);
    /// A file unlinked while the kernel holds its node: its copy stays readable, for its size, until
    /// the kernel forgets the node (the last close).
    void keepUnlinkedCopy(quint64 ino, const QString& path);
    /// The kept copy's size and date; false when the node has none.
    bool unlinkedAttributes(quint64 ino, struct stat* attributes) const;
    void dropUnlinkedCopy(quint64 ino);
    /// The node's identifier when it is no longer `used`: a rename moved it meanwhile.
    std::optional<ItemIdentifier> movedSince(quint64 ino, const ItemIdentifier& used);
    /// The shown entry of that name in the node's folder, loading the listing when needed. With
    /// `folderIno`, a folder renamed while its listing was read is asked where it is then; with it or
    /// `ownListingAnswers`, a folder the drive made answers from its own listing (answersFromOwnListing()).
    ItemPtr shownEntry(const ItemIdentifier& folder, const QString& name, const Request& request, int* error,
                       quint64 folderIno = 0, bool ownListingAnswers = false);
    /// Loads the folder's listing for a program; when it was old, the listings below it that are old
    /// too are refreshed in the background, `depth` levels down, and *old (when given) says so.
    int loadForProgram(const ItemIdentifier& folder, const Request& request, int depth, bool* old = nullptr);
    /// loadForProgram() of the folder the kernel knows as `ino`: one that left *folder while it was read
    /// (ESTALE) is read again where it is now, and *folder says where. An old listing of a folder the drive
    /// made answers at once, read again behind the program (ListingStore::answerOwnListing()).
    int loadFolderForProgram(quint64 ino, ItemIdentifier* folder, const Request& request, int depth, bool* old = nullptr);
    /// An old listing of a folder the drive made answers for it, read again behind the program when due
    /// (ListingStore::answerOwnListing()); false when the program is to wait for the folder's listing.
    bool answersFromOwnListing(const ItemIdentifier& folder, const Request& request);
    /// Refreshes, on the read-ahead threads, the old listings of the folders shown in `folder`.
    void readAhead(const ItemIdentifier& folder, const Request& request, int depth);
    /// Returns once no program has made a request on the mount for `programsPause`, at `latest`, or at unmount.
    void waitForProgramsPause(std::chrono::steady_clock::time_point latest) const;


    const Options m_options;
    const std::chrono::milliseconds m_programsPause;
    std::shared_ptr<ReplicatedExtension> m_extension;
    fuse_session* m_session = nullptr;
    std::thread m_loop;
    std::atomic<bool> m_mounted{false};
    std::atomic<bool> m_connected{true};
    /// The last listing signalled could not be read, or the last name change tried could not reach the
    /// server: listings let go now could not be read again.
    std::atomic<bool> m_serverSilent{false};
    /// Set by unmount(): what its cancels end is no answer of the server's.
    std::atomic<bool> m_stopping{false};
    std::function<void()> m_onLoopEnded;

    std::atomic<quint64> m_lookups{0};
    /// What the listings and the content cache hold, for a start while the server cannot be reached.
    KeptState m_kept;
    NodeTable m_nodes;
    InvalidationQueue m_invalidations;
    ListingStore m_listings;
    ContentStore m_contents;
    /// Where fetches and late look-ups end: let go at unmount, so that a late end finds no host.
    struct FetchEnds {
        std::mutex mutex;
        ContentStore* contents = nullptr;
        const NamespaceQueue* changes = nullptr;
        ListingStore* listings = nullptr;   // while mounted
    };
    std::shared_ptr<FetchEnds> m_fetchEnds = std::make_shared<FetchEnds>();
    WriteBackQueue m_writeBack;
    /// The saves whose upload the extension runs, by the identifier it names: the attempt, and the
    /// keep-both name an earlier try took that it may go to. Its lock is taken alone.
    struct SendingSave {
        quint64 serial = 0;
        std::optional<KeptBothName> kept;
    };
    mutable std::mutex m_sendingMutex;
    QHash<ItemIdentifier, SendingSave> m_sendingSaves;
    NamespaceQueue m_changes;
    FolderUse m_folderUse;
    /// Refreshes listings a program walking the tree is about to read, while it reads the ones before.
    SenderPool m_readAhead{4};
    /// The reads behind programs of the folders the drive made, each once the programs' requests pause.
    SenderPool m_readBehind{4};
    /// The start of the last request a program made on the mount (steady clock, ns).
    std::atomic<std::int64_t> m_lastRequestNs{0};
    /// Held while names of left tries go from the write-back to the names' queue (queueLeftRemovals()): a
    /// save waiting for such a removal finds it in one or the other. Taken after the paths' lock, before the owners'.
    std::mutex m_leftRemovalsMutex;
    mutable std::mutex m_unlinkedMutex;
    std::unordered_map<quint64, int> m_unlinkedCopies;   // node → descriptor of its unlinked copy
    MountWatchdog m_watchdog;
    std::mutex m_movedEnumeratorsMutex;
    // Exclusive while a path's entries move between the owners (queue, listings, nodes, contents); shared
    // while a writer is made, so that none is made at a path its folder's rename has just left.
    std::shared_mutex m_pathsMoving;
    /// By a waiting rename's target: the enumerators of the folders it moved, let go once it is over (the
    /// extension keeps a folder in its working set only when it moves it while the enumerator is alive).
    QHash<ItemIdentifier, QList<EnumeratorPtr>> m_movedEnumerators;
    std::mutex m_sweepMutex;
    std::condition_variable m_sweepCondition;
    bool m_stopSweeps = false;
    bool m_trimPending = false;
    bool m_folderUsed = false;   // a folder was used since the sweep slept with no deadline
    std::thread m_sweepThread;
};

} // namespace fp
