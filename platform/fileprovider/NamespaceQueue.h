#pragma once

#include "platform/fileprovider/FileProviderTypes.h"
#include "platform/fileprovider/RecordLog.h"
#include "platform/fileprovider/SenderPool.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace fp {

/// The changes to the drive's names that the mount shows already and the server does not have yet
/// (folders made, deletes of files and folders, renames and moves, and a closed file's date set alone),
/// journaled one record each in one log (RecordLog) so that a kill loses none, and sent in the background
/// in the order they were made.
///
/// Identifiers are server paths: a change names the path its item has on the server once every change
/// queued before it is there. So a queued rename rewrites the paths of what is queued after it: those
/// changes are made under the mount's new paths from the start, and the write-back's entries at and below
/// a renamed item move to the new paths with it (and wait until the rename is on the server, see
/// renameCovers()). A rename answered at once, or given up, moves what is queued below it (moveTree());
/// one whose item goes back before the server may have it is taken back (takeBackRename()).
/// A change goes only when no earlier change at, above or below its paths (a rename's source and
/// target) is still queued: a folder's contents go before the folder, a change of an item after the
/// one that made or renamed it.
/// A removal of what tries of ours left at a name (addRemovalOfOurs()) is queued only once those tries'
/// requests are over, last, at the mount's path: it never waits in the queue for them, holding back a
/// rename of a folder above.
/// A name a queued removal or rename frees may be taken again at once: a folder made there, or an item
/// renamed there, is queued after that change, a new file's save waits for it (removalQueued(),
/// renameCovers()); what takes the name may be removed or renamed away in its turn, and so on: each change
/// at the path goes, in its order. A folder the server has not got is renamed by making it under its new name
/// (renameMadeFolder()).
/// The look-ups by a path the mount shows (queued(), removalQueued(), the take-backs, settle()) follow
/// the renames queued after each change: a removal queued before its folder was renamed frees the name
/// under the folder's new path, not under the old one, where a new item may be now.
/// A file's date waits here only while no save of the file does: a save journaled after it carries the
/// date itself (takeBackDate()), and one journaled before it carries it too (the host dates its copy).
///
/// Invariants, under its one lock:
/// - every queued change has its journal record (keyed by its serial); the removals and the folders to
///   make are indexed at the paths they name, several at one path in their order; a rename's source and
///   target differ;
/// - where the mount shows them, a path's removals and folders to make take turns as the mount made
///   them (a folder made where a removal freed the name, a removal of what is there): none repeats the
///   one before it, and a removal of a folder to make takes that folder back (takeBackFolder()) unless a
///   change queued after the folder names a path in it: the folder is made for that change, then removed;
/// - a change is waiting (with a due time) or in flight, never both; one in flight has no earlier change
///   at, above or below its paths, and was sent before any hold that covers it (a hold waits for it);
/// - a change's record is removed before it leaves the queue, so a replayed change that an earlier record
///   keeps back was never sent;
/// - a folder to make goes before every change made after it at or below its path (the order above), and
///   a new file's save below it waits until it has left the queue (awaitsFolder());
/// - a folder to make that the server may have made is never taken back without a word to the server:
///   its removal is queued instead (takeBackFolder());
/// - a change the server refuses the same way `giveUpAfter` times in a row while it answers leaves the
///   queue and is told; its tries are spaced by its back-off, which no retryNow(), settle() or
///   settleRenames() shortens. One that could not reach the server stays, backing off, and goes again
///   when the server answers (serverAnswers()).
/// Lock order: taken after the write-back queue's and before the listings' and the log's. Not called
/// while holding the lock: `send`, `tell`.
class NamespaceQueue {
public:
    enum class Kind { removeFile, removeFolder, rename, makeFolder, setDate };
    struct Change {
        quint64 serial = 0;
        Kind kind = Kind::removeFile;
        ItemIdentifier identifier;
        /// The server's version the mount showed when the change was made (a file's).
        QByteArray version;
        QDateTime made;
        /// A rename's new path; whether it moves a folder; the item's size and date as the mount showed them
        /// (a date set: the one to set).
        ItemIdentifier target;
        bool folder = false;
        std::optional<quint64> size;
        std::optional<QDateTime> modified;
        /// A removal whose name a new item took after it: the save queued at that name is the new item's.
        bool reused = false;
        /// A removal of what tries of ours left where their new file no longer is (addRemovalOfLeftTries()):
        /// the sender removes the server's file only when it is ours.
        bool leftTries = false;
        /// A rename: the serial of the one it took the place of (extendRename()), or 0.
        quint64 replaces = 0;
        /// Not journaled; set on the copy a try is given: an earlier try may have made it, or the server did
        /// not answer the last try of any change. A folder to make is then looked up before it is made.
        bool lookFirst = false;
        /// The paths the change touches on the server.
        QList<ItemIdentifier> paths() const
        {
            return kind == Kind::rename ? QList<ItemIdentifier>{identifier, target} : QList<ItemIdentifier>{identifier};
        }
    };
    /// `kept`: the server holds what the change would destroy (a colleague's file in a deleted folder):
    /// it is not sent, and told. `notSent`: unreachable before the change's own request went, so nothing
    /// of this try can be on the server. `later`: it waits for something of ours (a stopped upload's
    /// requests still open at its path); nothing was sent, and it goes again shortly, no failure counted.
    enum class Outcome { done, refused, unreachable, kept, notSent, later };
    struct Options {
        QString journalFolder;
        std::chrono::milliseconds retryFirst{5000};
        std::chrono::milliseconds retryLongest{600000};
        int giveUpAfter = 5;
        int maxSending = 8;
        bool checkInvariants = false;
        /// While the mount is being changed (a change here, or a file's write given by `lastWrite`), new
        /// removals and folders to make wait for this pause, at most `quietLongest` after they were made:
        /// sending beside a running rm -rf, checkout or tar x slows every call of it. 0: none.
        std::chrono::milliseconds changesPause{0};
        std::chrono::milliseconds quietLongest{10000};
        std::function<std::chrono::steady_clock::time_point()> lastWrite;
    };

    explicit NamespaceQueue(Options options);
    ~NamespaceQueue();

    /// Makes the journal folder and reads its log, with the record files of earlier versions moved into it;
    /// false when it cannot.
    bool open();
    /// The changes a killed or stopped host left, in their order; those of another session are dropped.
    QList<Change> replay(const std::pair<QString, QString>& owner);
    /// `send` runs on a sender and answers how the server took the change (*why: its refusal).
    /// `landed`, when given, runs once a change the server took has left the queue.
    void start(std::function<Outcome(const Change&, QString* why)> send,
               std::function<void(const Change&, const QString& why)> tell,
               std::function<void(const Change&)> landed = {});
    void stop();

    /// Queues a change, journaled before it returns; 0 or the errno of the journal's write.
    int add(Kind kind, const ItemIdentifier& identifier, const QByteArray& version);
    /// Queues a rename (`change`'s identifier to its target), journaled before it returns; 0 or the errno.
    int addRename(Change change);
    /// Queues the removal of what tries of ours left at `identifier`, journaled, unless a removal of it is
    /// queued already; a removal add()ed after it takes its place. 0 or the errno.
    int addRemovalOfOurs(const ItemIdentifier& identifier);
    /// Queues the file's date, or gives it to the one queued last for the file when that is not being
    /// sent and nothing queued after it is at, above or below the file; journaled before it returns; 0 or
    /// the errno.
    int addDate(const ItemIdentifier& identifier, const QByteArray& version, const QDateTime& date);
    /// The date queued last for the file the mount shows at `identifier`, if any.
    std::optional<QDateTime> shownDate(const ItemIdentifier& identifier) const;
    /// Whether a date of the file the mount shows at `identifier` is queued (being sent or not).
    bool dateQueued(const ItemIdentifier& identifier) const;
    /// A save of the file the mount shows at `identifier` is journaled: the date queued for it and not
    /// being sent is taken back (the save carries the file's date). Waits for nothing.
    void takeBackDate(const ItemIdentifier& identifier);
    /// The kind of the last removal or folder to make queued for `identifier`, if any.
    std::optional<Kind> queued(const ItemIdentifier& identifier) const;
    /// Whether a removal of `identifier` is queued.
    bool removalQueued(const ItemIdentifier& identifier) const;
    /// Whether a removal was queued before the change `serial` at `identifier`, the path of its time.
    bool removalQueuedBefore(quint64 serial, const ItemIdentifier& identifier) const;
    /// A file's removal, not being sent, queued after the change `serial` at what the server has at
    /// `identifier` once the changes up to `serial` are made: a folder's removal sent first finds that file.
    std::optional<Change> laterRemoval(quint64 serial, const ItemIdentifier& identifier) const;
    /// The removal `serial` was made by the sender of an earlier change: its record goes; false when it is
    /// being sent or gone.
    bool dropRemoval(quint64 serial);
    /// A new item takes the name a queued removal frees (or, `reused` false, has left it again): journaled
    /// on the removal; 0 or the errno.
    int markReused(const ItemIdentifier& identifier, bool reused = true);
    /// The folder to make at `from`, never sent, is made at `to` instead, with what is queued at or
    /// below `from` after it, when nothing else queued after it is at, above or below `to` (in any case of
    /// its names: the share takes them for one); journaled.
    /// False (nothing changed) otherwise.
    bool renameMadeFolder(const ItemIdentifier& from, const ItemIdentifier& to);
    /// The item at `change`'s identifier got there by a queued rename not sent yet: that rename takes it
    /// to `change`'s target instead (the folder it went through may never be made), in its place or, when
    /// what is queued after it needs the target (in any case) first, last; only when nothing queued after
    /// it is at, above or below the paths it leaves, and not back to its source. Journaled; false (nothing changed)
    /// otherwise.
    bool extendRename(const Change& change);
    /// Whether a queued rename's source or target is `identifier` or above it: the server does not have
    /// that path as the mount shows it yet.
    bool renameCovers(const ItemIdentifier& identifier) const;
    /// Whether a queued rename moves the server's `identifier` away: its path is not free on the server yet.
    /// `identifier` is the path of the change's time or the mount's (a folder renamed after it moved it).
    bool isRenameSource(const ItemIdentifier& identifier) const;
    /// Whether a queued rename brings an item to `identifier` as the mount shows it.
    bool isRenameTarget(const ItemIdentifier& identifier) const;
    /// Whether the last queued change at `identifier` (as the mount shows it) brings an item there: what
    /// earlier changes move or remove from that name is not what the server has there once they are sent.
    bool arrivesLast(const ItemIdentifier& identifier) const;
    /// Whether a queued rename moves what the server has at `onServer` now, once the renames queued before
    /// it (of folders above) are there.
    bool renamesLater(const ItemIdentifier& onServer) const;
    /// Whether a rename whose source or target is at or above `identifier` is being sent.
    bool renameInFlight(const ItemIdentifier& identifier) const;
    /// Where the server has what the mount shows at `identifier`: before the queued renames above it.
    ItemIdentifier serverPathOf(const ItemIdentifier& identifier) const;
    /// Where the mount shows what the server has at `identifier` once the queued renames are made.
    ItemIdentifier mountPathOf(const ItemIdentifier& identifier) const;
    /// serverPathOf() for many paths at once, as the queue stands now: every path is mapped through the
    /// same renames, and the queue's lock is not held while they are.
    std::function<ItemIdentifier(const ItemIdentifier&)> serverPaths() const;
    /// Sends the renames covering `identifier` now and waits up to `limit` for them; false at once when
    /// one waits out an outage or a refusal's back-off, or when they are still queued after `limit`.
    bool settleRenames(const ItemIdentifier& identifier, std::chrono::milliseconds limit);
    /// Waits while the queued rename to `target` is being sent.
    void awaitRenameTo(const ItemIdentifier& target);
    /// The item renamed to `target` is removed before its rename was sent (and nothing queued after the
    /// rename is at or below `target`): the rename is taken back and the removal (`kind`) of its source
    /// takes its place in the order, its record written over the rename's. The source, when it was. Waits
    /// for nothing: a rename being sent stays (awaitRenameTo() first).
    std::optional<ItemIdentifier> replaceRename(const ItemIdentifier& target, Kind kind, const QByteArray& version);
    /// The item a queued rename took from `source` to `target` goes back to `source`: that rename is taken
    /// back unless the server may have it (a try sent, or waited for up to `limit` while one is in flight)
    /// or a change queued after it is at, above or below either path. The rename, when taken back.
    std::optional<Change> takeBackRename(const ItemIdentifier& source, const ItemIdentifier& target,
                                         std::chrono::milliseconds limit);
    /// Whether a folder at or above `identifier` is still to be made on the server.
    bool awaitsFolder(const ItemIdentifier& identifier) const;
    /// Takes back the last change of `identifier` (a removal or a folder to make) before it is sent
    /// (waiting for one in flight to end); true when it was taken back, false when none is queued any more.
    bool takeBack(const ItemIdentifier& identifier);
    /// What takeBackFolder() did.
    enum class FolderTakenBack { none, takenBack, removalQueued };
    /// Takes back the folder to make at `identifier` (waiting for a try in flight to end). One the server
    /// may have made (a try sent, its answer lost, or left by a killed host) is removed there instead: the
    /// removal is queued after what is queued now, journaled before the folder's record goes. One that a
    /// change queued after it goes through (a file renamed into it) stays, and its removal is queued.
    /// `none` when no folder to make is queued any more; *error is the journal's errno when its write failed.
    FolderTakenBack takeBackFolder(const ItemIdentifier& identifier, const QByteArray& version, int* error);
    /// Takes back the removal of `identifier` unless it is being sent: waited for up to `limit` (a try
    /// that cannot reach the server ends at once) unless the server answered a moment ago; false when it
    /// is, or none is queued.
    bool takeBackIdle(const ItemIdentifier& identifier, std::chrono::milliseconds limit);
    /// Sends the change of `identifier` now and waits up to `limit` for it to leave the queue; true
    /// when none is queued any more, false at once when it waits out a refusal's back-off.
    bool settle(const ItemIdentifier& identifier, std::chrono::milliseconds limit);
    /// Keeps the changes at or below `identifier` from starting (waiting for those in flight) until release().
    void hold(const ItemIdentifier& identifier);
    void release(const ItemIdentifier& identifier);
    /// The changes at or below `from` now name paths below `to`, their records with them; `onlyShown`:
    /// only those the mount shows there (none a rename queued after it moved away).
    void moveTree(const ItemIdentifier& from, const ItemIdentifier& to, bool onlyShown = false);

    /// How many changes wait, and when the oldest was made.
    int pending() const;
    std::optional<QDateTime> oldestChange() const;
    /// The server answered a request: changes waiting out an outage go now.
    void serverAnswers();
    /// Changes waiting go now, unless the server is known to be unreachable or refused them (their
    /// back-off runs its course).
    void retryNow();
    /// Sends what is queued, waiting up to `limit`; the number still queued.
    /// `giveUp` ends the wait early once it is true (asked every tenth of a second, under the lock: it takes none).
    int sendAll(std::chrono::milliseconds limit, const std::function<bool()>& giveUp = {});
    /// The change that breaks the invariants above, and how; empty when none.
    QString check() const;

private:
    struct Entry {
        Change change;
        bool inFlight = false;
        quint64 started = 0;   // when it was sent, in the order of m_events
        std::chrono::steady_clock::time_point due;
        std::chrono::milliseconds backoff{0};
        QString lastFailure;
        int sameFailures = 0;
        bool unreachable = false;
        /// Answered "later" at its last try: it goes again at that pace, not when a caller hurries it.
        bool deferred = false;
        /// Its own request sent at least once, or left by an earlier host: the server may have made it
        /// though no answer said so.
        bool maybeMade = false;
        /// Done with: in flight until its record is removed, then erased.
        bool leaving = false;
        /// Made on the mount now: waits for the mount's changes to pause (see Options::changesPause).
        bool waitsForPause = false;
        std::chrono::steady_clock::time_point added;
    };

    int addLocked(Change change);
    /// The queued rename whose item the mount shows at `target` (renames of folders above queued after it followed).
    std::optional<quint64> renameToLocked(const ItemIdentifier& target) const;
    /// The removals or the folders to make at each path they name, in their order.
    using PathIndex = QHash<ItemIdentifier, QList<quint64>>;
    /// The last removal or folder to make whose path the mount shows at `identifier`.
    std::optional<quint64> lastAtLocked(const ItemIdentifier& identifier) const;
    /// Whether a removal or folder to make (`kind`) at `identifier` would repeat the last one there.
    bool repeatsLocked(Kind kind, const ItemIdentifier& identifier) const;
    /// Where the mount shows `path`, named by the change `serial`: moved by the renames queued after it;
    /// none when one of them put another item at or above it, or, unless `itself` (the item at `path`
    /// is still there: a date's file), renamed what is at `path` (a folder to make renamed is made and
    /// renamed, and no change but that rename stands for it at its new path).
    std::optional<ItemIdentifier> shownPathLocked(quint64 serial, const ItemIdentifier& path, bool itself = false) const;
    /// The last change of `index` whose path the mount shows at `shown`.
    std::optional<quint64> shownInLocked(const PathIndex& index, const ItemIdentifier& shown) const;
    /// Whether a change queued after the folder to make `serial` and before `before` names a path in it
    /// (where the renames between them have moved it).
    bool passedThroughLocked(quint64 serial, quint64 before) const;
    bool madeAgainLocked(const ItemIdentifier& identifier, quint64 after, quint64 before) const;
    /// A change not sent leaves the queue and its record: the waiters and the timer are told.
    void takeOutLocked(quint64 serial, const char* caller);
    /// The queued dates of the file the mount shows at `identifier`, in their order.
    QList<quint64> datesShownAtLocked(const ItemIdentifier& identifier) const;
    void indexLocked(const Change& change);
    void eraseIndexLocked(const Change& change);
    void eraseLocked(quint64 serial);
    /// The first queued rename whose source or target is at or above `identifier` (any, for the root).
    std::optional<quint64> coveringRenameLocked(const ItemIdentifier& identifier) const;
    /// Whether a change with these earlier paths (and the folders above them) must wait; adds its own.
    /// Whether the change, or one before it that keeps it back, waits out the back-off of a refusal.
    bool refusedBeforeLocked(quint64 serial) const;
    static bool blockedLocked(const Change& change, QSet<ItemIdentifier>* earlier, QSet<ItemIdentifier>* aboveEarlier);
    bool writeRecord(const Change& change);
    void removeRecord(quint64 serial);
    /// A serial's key in the log, in the serials' order.
    static QByteArray recordKey(quint64 serial);
    /// Moves the record files of earlier versions into the log; false when the log cannot take them.
    bool importRecordFiles();
    /// Whether the entry may start now: no earlier entry at, above or below it, no hold over it.
    void dispatchLocked(std::chrono::steady_clock::time_point* next);
    void run(quint64 serial);
    void timerLoop();
    /// When the earliest hold over the identifier was placed, in the order of m_events.
    std::optional<quint64> heldSinceLocked(const ItemIdentifier& identifier) const;
    bool inFlightAtOrBelowLocked(const ItemIdentifier& identifier) const;
    QString checkLockedText() const;
    void checkLocked(const char* where) const;

    const Options m_options;
    std::pair<QString, QString> m_owner;
    /// Its "server" and "user" as every record holds them.
    QByteArray m_ownerJson;
    std::function<Outcome(const Change&, QString*)> m_send;
    std::function<void(const Change&, const QString&)> m_tell;
    std::function<void(const Change&)> m_landed;

    RecordLog m_log;
    /// What the log held at open(), until replay().
    std::map<QByteArray, QByteArray> m_loaded;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;   // takeBack, settle, hold, sendAll and stop wait here
    std::condition_variable m_timer;
    std::map<quint64, Entry> m_entries;   // by serial: the order they were made in
    PathIndex m_removals;
    PathIndex m_folders;   // to make
    QMultiHash<ItemIdentifier, quint64> m_dates;   // dates to set
    std::atomic<int> m_dateCount{0};   // m_dates.size(), read without the lock
    QList<quint64> m_renames;   // in their order
    struct Hold {
        int count = 0;
        quint64 since = 0;
    };
    QHash<ItemIdentifier, Hold> m_holds;
    quint64 m_events = 0;   // orders sends and holds
    quint64 m_nextSerial = 1;
    int m_inFlight = 0;
    bool m_stopped = true;
    bool m_kick = false;
    /// When the timer thread dispatches next, as it last decided (the end of time: only when kicked).
    std::chrono::steady_clock::time_point m_timerWakesAt = std::chrono::steady_clock::time_point::max();
    /// The last try that ended could not reach the server.
    bool m_serverSilent = false;
    /// When a try last ended with the server's answer.
    std::optional<std::chrono::steady_clock::time_point> m_lastAnswer;
    /// The last change queued; changes up to this serial go without waiting for a pause (a caller waits).
    std::chrono::steady_clock::time_point m_lastChange;
    quint64 m_urgentUpTo = 0;
    bool m_anyUnreachable = false;   // an entry may have `unreachable` set: the server's answers look for it
    std::thread m_timerThread;
    SenderPool m_senders;
};

} // namespace fp
