#pragma once

#include "platform/fileprovider/FileProviderProgress.h"
#include "platform/fileprovider/SenderPool.h"
#include "platform/fileprovider/WriteBackJournal.h"

#include <QDateTime>
#include <QHash>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace fp {

/// Shared by a staged copy and its handles. Every change counts one generation, made under the gate
/// held shared; a write-back holds it alone to read the generation its upload carries (and takes the
/// queue's lock under it; never the other way round).
struct StagedChanges {
    std::shared_mutex gate;
    std::atomic<quint64> generation{0};
    /// A local write failed since: the copy is not a state the program meant to save.
    std::atomic<bool> broken{false};
    /// Opened for writing and unchanged since no record names it: the first change journals the copy
    /// as open (`journalOpen`, set once before the copy is handed out), so that a kill sets aside only
    /// copies that were changed.
    std::atomic<bool> unjournaled{false};
    std::function<void()> journalOpen;
    /// The kernel's number of the file whose writable opens wrote the copy (`severalNumbers` when more
    /// than one did). Such an open drops the kernel's cached pages, so what it caches since is these bytes.
    std::atomic<quint64> writtenThrough{0};
    static constexpr quint64 severalNumbers = ~quint64(0);
    void openedThrough(quint64 ino)
    {
        quint64 none = 0;
        if (!writtenThrough.compare_exchange_strong(none, ino) && none != ino)
            writtenThrough.store(severalNumbers);
    }
    /// A change to the copy, under the gate; false (nothing counted) when `change` failed.
    template <typename Change>
    bool apply(Change&& change)
    {
        if (unjournaled.load() && journalOpen)
            journalOpen();
        std::shared_lock lock(gate);
        if (!change())
            return false;
        generation.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
};

/// The local copies of files written on the mount until the server has them (staged copies), their
/// journal, and the queue that sends them.
///
/// Invariants, under its one lock:
/// - every entry with a journal record is exactly one of: in flight (with a live attempt once it has
///   started), waiting (queued, with a due time), held by a rename or a delete, open for writing
///   (its upload waits for the last writer), or refused; `check()` says which entry breaks this;
/// - an upload starts only once no writable handle holds the file, it was left alone for `quietPeriod`
///   and the drive's writing paused for `writingPause` (at most `quietLongest` after its first close);
/// - the journal names only closed states: a copy being written again after a journaled close is a
///   working copy of its own until that handle's flush, and an attempt sends, and counts as sent, only
///   the closed copy's generation (sentGeneration()), also when the handle opened as the attempt began;
///   a date alone, whole at once, changes a closed copy in place (stampClosed()) as one generation;
/// - an attempt reports its end to the entry wherever a rename moved it (entries are found by serial);
/// - a try that goes beside a colleague's file has its keep-both name journaled before it writes there
///   (claimKeptName()), and the entry's later tries go there until one is sent or kept beside; a save
///   deleted, given up, refused for its size, renamed onto another file or left out of the queue at a
///   replay leaves that name as a new file leaves its own (below);
/// - a server entry a save removes once it is up (a file renamed over another) goes only while it holds the
///   version the mount had there or what a try of ours left, journaled with it (`removeVersions`, texts of
///   RemovableVersion; none named: a try was under way, and it goes whatever it holds); every such version
///   names one of the entry's removals;
/// - one path holds one entry, and no entry is written over by another: only a program's rename over
///   the file replaces its save (moveOnto()); one a move finds in its way goes to the unsent folder;
/// - a save the server refuses the same way `giveUpAfter` times in a row leaves the queue for the unsent
///   folder (a refusal of its name, path or rights comes back the same each time), its tries spaced by
///   its back-off, which no retryNow() shortens; one that could not reach the server stays, backing off,
///   and no retryNow() shortens that while the server stays unreachable: it goes again when the server
///   answers (serverAnswers()) or its back-off ends.
/// - a waiting entry that may go (not in flight, held or open) has its due time in the due index; one
///   timer thread sleeps until the earliest and starts what is due, at most `maxWriteBacks` moving bytes
///   and `maxWriteBacks + maxPausing` in flight; an attempt holds no thread while the server answers
///   (senders, at most `maxWriteBacks`, run its steps and end when none is left), so an idle queue has
///   no thread but the timer, and the timer no deadline.
/// - what a new file's tries left at a name it left for good is journaled until a file of the mount takes
///   it or its removal has gone (takeLeftNames()); an attempt's requests are known as over by its number,
///   whatever renames did to the names meanwhile.
/// - no attempt starts at a name (the entry's, or its keep-both name) while the requests of an earlier
///   attempt there are open: a stopped try's late length would change the new save on the server. Such
///   an entry leaves the due index for `m_awaitingRequests` until requestsOver() puts it back.
/// Lock order: taken after a file's lock and before the listings', the nodes' and the contents'. The
/// requests gate's lock is taken alone: an attempt's requests-hold may be let go under any lock.
/// Not called while holding the lock: an attempt's progress (a cancel runs the extension's end of the
/// request at once), `send`, `tell`, whole-file copies; `onStaged` and `onLeft` are the calls out made under it.
/// Guarded by the lock: every member below `m_mutex`; `m_options` and `m_journal`'s folder are read only.
class WriteBackQueue {
public:
    struct Options {
        QString stagingFolder;
        QString journalFolder;
        /// Saves moving bytes at a time; up to `maxPausing` more may wait out the server's pause
        /// before their end (their upload's progress at its end, short of finished, says so).
        int maxWriteBacks = 8;
        int maxPausing = 64;
        std::chrono::milliseconds quietPeriod{1000};
        std::chrono::milliseconds quietLongest{10000};
        /// How long the drive's writing (closes and flushes of any file) must pause before saves start.
        std::chrono::milliseconds writingPause{250};
        std::chrono::milliseconds retryFirst{5000};
        std::chrono::milliseconds retryLongest{600000};
        int giveUpAfter = 5;
        bool checkInvariants = false;
        /// An attempt still running this long is stopped and counts as failed.
        std::chrono::milliseconds attemptLongest{3600000};
        /// Told, under the queue's lock, when an item gains or loses its staged copy.
        std::function<void(const ItemIdentifier&, bool staged)> onStaged;
        /// Told, under the queue's lock, when a name starts or stops holding on the server what only tries
        /// of ours left there for good (takeLeftNames()), with the sizes those tries may have left: until
        /// its removal has decided, a file of one of those sizes there is not shown.
        std::function<void(const ItemIdentifier&, bool left, const QList<quint64>& sizes)> onLeft;
    };

    /// What an upload is made of, read when it starts.
    struct Attempt {
        quint64 serial = 0;
        std::shared_ptr<StagedChanges> changes;
        QString path;
        bool onServer = true;
        QByteArray baseVersion;
        std::optional<quint64> baseSize;
        QList<ItemIdentifier> removeAfter;
        /// The version each of those is removed at; one not named goes whatever it holds.
        QHash<ItemIdentifier, QByteArray> removeVersions;
        /// What the uploads of ours tried since the base left on the server, when they wrote.
        QList<WriteBackJournal::Mark> marks;
        /// The server's file was made from nothing by tries of ours: zeros no try's bytes reached are ours.
        bool triesMadeFile = false;
        /// The keep-both name an earlier try took beside a colleague's file (claimKeptName()); empty: none.
        ItemIdentifier keptName;
        /// Held by the attempt's steps until its end is told: stop() waits until every one is let go.
        std::shared_ptr<void> running;
        /// Held while a request of the attempt may still change the server: its upload's requests go on
        /// after a cancel has ended the attempt.
        std::shared_ptr<void> requests;
    };
    /// `failed`: the server answered and refused; `unreachable`: it could not be asked (an outage).
    enum class Outcome { sent, keptBoth, failed, unreachable, cancelled, gaveUp, waitingForRoom };
    /// A copy that no longer needs to stay: it becomes the cached contents unless `drop`.
    struct Finished {
        QString path;
        bool drop = false;
        /// The server's version our last upload left, when known.
        QByteArray version;
        /// What its tries made at its name is to be removed (takeLeftNames()): a new file refused for its size.
        bool leftTries = false;
        /// StagedChanges::writtenThrough of the copy.
        quint64 writtenThrough = 0;
    };
    /// The base of a save after one of ours that landed but could not be read back: no server version
    /// is it, so the server's file is the base only when it carries that upload's mark.
    static inline const QByteArray ourUpload = QByteArrayLiteral("<our last upload>");
    /// What a replay brought back, for the listings.
    struct Replayed {
        ItemIdentifier identifier;
        bool onServer = true;
        QList<ItemIdentifier> removeAfter;
        /// Set aside unsent: the server entry it was to write over is to be removed instead, at `version`.
        bool removeInstead = false;
        QByteArray version;
    };

    explicit WriteBackQueue(Options options);
    ~WriteBackQueue();

    QString stagingPath(const ItemIdentifier& identifier) const;
    /// Where the bytes an upload sends are kept while what it left on the server may be part of them
    /// (a failed try writing in place), beside the staged copy at `staged`.
    static QString tryPath(const QString& staged, const WriteBackJournal::Mark& mark);
    /// The base's bytes, as read here, kept beside the tries' (a link to the cached contents).
    static QString basePath(const QString& staged) { return staged + QStringLiteral(".base"); }
    bool openJournal();
    QString journalFolder() const { return m_journal.folder(); }
    void setSessionOwner(std::pair<QString, QString> owner) { m_owner = std::move(owner); }

    /// Sends due entries through `send`, which must end each with finish(): `maxWriteBacks` moving
    /// bytes, and more while others wait out their pause. `send` runs on a sender and may hand the
    /// attempt's next step to later() rather than wait for the server.
    /// `requestsEnded` is told, on a sender, when names may be due from takeLeftNames().
    void start(std::function<void(const ItemIdentifier&, const Attempt&)> send,
               std::function<void(const ItemIdentifier&, const QString& why)> tell,
               std::function<void()> requestsEnded = {});
    void stop();

    // The copies being written. Callers hold the file's lock (a folder rename above may still move it).
    bool isStaged(const ItemIdentifier& identifier) const;
    /// StagedChanges::writtenThrough of its copy; 0 when none is staged.
    quint64 writtenThrough(const ItemIdentifier& identifier) const;
    /// The path the mount shows the file's contents from, empty when it has no local copy.
    QString shownPath(const ItemIdentifier& identifier) const;
    /// A writer's handle on the staged copy, made from `initial` (a file to copy, or empty for an empty
    /// one) when there is none yet; errno or 0 (ESTALE: a folder rename moved the file and what it was
    /// copied from meanwhile; open it again under its new identifier). `truncate` empties it.
    /// `originFollows`: setOrigin() comes next and writes the open record (once, with the origin).
    int openWriter(const ItemIdentifier& identifier, const QString& initial, const QByteArray& baseVersion,
                   std::optional<quint64> baseSize, bool truncate, int* fd, std::shared_ptr<StagedChanges>* changes,
                   bool originFollows = false);
    /// Sets where a new staged file comes from: `onServer` when a server entry of its name, one of ours
    /// that was to be removed, is taken over (set aside at a kill before its first close, the entry goes).
    void setOrigin(const ItemIdentifier& identifier, bool onServer, const QByteArray& baseVersion,
                   std::optional<quint64> baseSize);
    /// Where the copy `changes`, taken at `taken`, is now (a folder rename above moves it); none once it
    /// has gone.
    std::optional<ItemIdentifier> identifierOf(const ItemIdentifier& taken, const std::shared_ptr<StagedChanges>& changes) const;
    /// Our own change of the server's file other than a save (its date) took it from version `from` to
    /// `to`: a save based on `from` is based on `to` now, journaled.
    void rebase(const ItemIdentifier& identifier, const QByteArray& from, const QByteArray& to);
    /// Journals the copy's current state (a flush); `durable` also puts copy and record on the disk.
    /// `changes`: the writer's copy, found wherever a rename has moved it since `identifier` was taken.
    int commit(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes, bool durable);
    /// A date set on a closed save that no handle writes and no upload reads: stamped on its copy in place
    /// and journaled as a change, where a writer would copy the file first (a date is whole at once, so the
    /// copy never shows half of it). errno or 0; none when the save is not such a one (a writer changes it).
    std::optional<int> stampClosed(const ItemIdentifier& identifier, const timespec& modified);
    /// Another handle than the caller's (of `changes`) writes the file: its flush journals the copy.
    bool othersWriting(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes) const;
    /// The writer is gone; the save is due once the file is left alone.
    void releaseWriter(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes);
    /// Over the size limit: never sent, dropped at the last close; what its tries left under a keep-both name
    /// is left for takeLeftNames() (at the end of a try in flight). True the first time.
    bool refuse(const ItemIdentifier& identifier);
    /// Takes the entry out when nothing holds it any more and the server has it (or it is dropped; one the
    /// server kept its own copy for goes even while a rename or delete holds it, `heldToo`).
    std::optional<Finished> takeFinished(const ItemIdentifier& identifier, bool heldToo = false);

    // The queue.
    /// Runs `job` on a sender: an attempt's step once the server has answered the one before.
    void later(std::function<void()> job);
    /// The generation of the copy at the entry's path, which an attempt sends: a working copy's changes are
    /// not in it until their flush. Read under the copy's gate, held alone; nothing once the entry is gone.
    std::optional<quint64> sentGeneration(quint64 serial) const;
    /// The attempt's progress, so that it can be cancelled (nothing: the attempt's request is over).
    void setProgress(quint64 serial, const std::shared_ptr<Progress>& progress);
    /// Journals what the attempt's upload will leave on the server before it writes; false when the
    /// journal could not take it (the upload must not start). Written before the upload, it outlives a
    /// kill; a save a program made durable (fsync) has it on the disk once flushMark(*flushKey) returns
    /// true, and the upload must not start before. Other saves' marks wait for the disk as their records do.
    bool markAttempt(quint64 serial, const WriteBackJournal::Mark& mark, QString* flushKey);
    bool flushMark(const QString& key);
    /// Journals the keep-both name the attempt's upload takes, before it writes there (empty: the save no
    /// longer has one); false when the journal could not take it (the upload must not write there).
    /// Like a mark, on the disk once flushMark(*flushKey) returns true. A sent or kept-both save lets it go.
    bool claimKeptName(quint64 serial, const ItemIdentifier& name, QString* flushKey);
    /// The attempt was stopped for running longer than `attemptLongest`.
    bool overran(quint64 serial) const;
    /// Whether `gone` is still to be removed by the attempt's entry.
    bool stillRemoves(quint64 serial, const ItemIdentifier& gone) const;
    /// Ends an attempt; `fresh`: the server's item after a successful one (or none), the next save's
    /// base. A failed one never moves the base: what it left is known by its mark. `give up` moves the
    /// entry to the unsent folder. The entry's identifier now, when it is still there.
    std::optional<ItemIdentifier> finish(quint64 serial, quint64 generation, Outcome outcome, const QString& why,
                                         const QByteArray& freshVersion, std::optional<quint64> freshSize = std::nullopt);
    /// The attempt's entry is out of flight (after the listings show its result).
    void endFlight(quint64 serial);
    /// Waits for an attempt in flight (cancelled when `cancel`) and keeps the queue off the entries at
    /// or below `identifier` until release().
    void hold(const ItemIdentifier& identifier, bool tree = false, bool cancel = false);
    void release(const ItemIdentifier& identifier, bool tree = false);
    /// The entries at (or, with `tree`, below) `identifier`.
    QList<ItemIdentifier> entriesAt(const ItemIdentifier& identifier, bool tree) const;
    /// Entries whose save would remove `identifier` from the server.
    QList<ItemIdentifier> removersOf(const ItemIdentifier& identifier) const;
    /// Whether a save would remove something below the folder `identifier` from the server.
    bool removesBelow(const ItemIdentifier& identifier) const;
    /// `identifier` is no longer to be removed by any save.
    void dropRemoval(const ItemIdentifier& identifier);
    /// The server entry at `identifier` is gone: what tries of ours left there is forgotten. `newFilesOnly`:
    /// only what new files' tries left there for good; a server entry's stay known (that entry may be
    /// on its way there by a rename, with its tries' traces).
    void forgetLeftTries(const ItemIdentifier& identifier, bool newFilesOnly = false);
    /// What tries of ours left at `identifier` when their file left the name (their marks, their bytes kept
    /// at stagingPath()); none once a file of the mount took them, or they were forgotten.
    std::optional<QList<WriteBackJournal::Mark>> leftTriesAt(const ItemIdentifier& identifier) const;
    /// The marks of what tries of ours may have left at `identifier`: left there (or at another case of the
    /// name, *leftAt), or taken by the file the mount shows there now, whose own tries join them; none when neither.
    std::optional<QList<WriteBackJournal::Mark>> triesAt(const ItemIdentifier& identifier, ItemIdentifier* leftAt) const;
    /// Whether a request of an attempt (a stopped one's too) may still change the server at `identifier`.
    bool requestsOpenAt(const ItemIdentifier& identifier) const;
    /// The names the share takes for `identifier` under another spelling where tries of ours were left for
    /// good and are not forgotten yet: those takeLeftNames() gave out already in *given, the others returned.
    QList<ItemIdentifier> leftInAnotherCase(const ItemIdentifier& identifier, QList<ItemIdentifier>* given) const;
    /// The names new files left where only tries of ours can have made a server entry, each once when no
    /// request of those tries can change the server any more: such an entry is to be removed, unless a file
    /// of the mount takes the name first (and the tries with it). Journaled from the moment they are left.
    QList<ItemIdentifier> takeLeftNames();
    /// The entry's state for a delete or rename: whether the server has never seen it, and what its
    /// save was to remove.
    bool isLocalOnly(const ItemIdentifier& identifier) const;
    QList<ItemIdentifier> removalsOf(const ItemIdentifier& identifier) const;
    /// The file is deleted: its copy and record go.
    void discard(const ItemIdentifier& identifier);
    /// Everything at or below `from` moves below `to`, copies and records with it. An entry already at a
    /// path it moves to, which the mount no longer shows there, is displaced (its save set aside unsent).
    /// `serverEntryMoves` false: the server keeps what it has at `from` (a new file renamed), which the
    /// saves that are to remove it remove there.
    void moveTree(const ItemIdentifier& from, const ItemIdentifier& to, bool serverEntryMoves = true);
    /// The source's copy (or `copyFrom`, the source's cached contents, when it has none) becomes the
    /// target's save over `targetVersion`. *sourceOnServer: the source had a server entry to remove, which
    /// goes once the save is up, while it holds `sourceVersion` (empty: whatever it holds).
    int moveOnto(const ItemIdentifier& from, const ItemIdentifier& to, const QString& copyFrom,
                 const QByteArray& targetVersion, std::optional<quint64> targetSize, const QByteArray& sourceVersion,
                 bool* sourceOnServer, bool* targetOnServer);
    /// The version a save is to remove the server entry `gone` at; empty: whatever it holds.
    QByteArray removalVersion(const ItemIdentifier& gone) const;

    bool hasEntry(const ItemIdentifier& identifier) const;
    /// What a removal of the file may delete on the server (a RemovableVersion's text), given the version
    /// and size the mount shows: its save's base, and the marks of its tries that may have written there;
    /// empty while a try of ours is under way (it goes whatever it holds).
    QByteArray removableVersion(const ItemIdentifier& identifier, const QByteArray& shown,
                                std::optional<quint64> shownSize) const;
    bool hasUnsentChanges(const ItemIdentifier& identifier) const;
    int pending() const;
    /// When the oldest of them was closed; none while nothing waits.
    std::optional<QDateTime> oldestPending() const;
    /// Saves waiting go now, but for those waiting out an outage or (unless `refusedToo`) a refusal's back-off.
    void retryNow(bool refusedToo = false);
    /// The server answered a request: saves waiting out an outage go now.
    void serverAnswers();
    /// Sends every pending save now, waiting up to `limit`; the number still pending.
    /// `giveUp` ends the wait early once it is true (asked every tenth of a second, under the lock: it takes none).
    int sendAll(std::chrono::milliseconds limit, const std::function<bool()>& giveUp = {});

    /// Queues the journal's saves again; those of another session, those left open when the host
    /// ended and unreadable records go to the unsent folder. `tell` is told of each such move.
    QList<Replayed> replay(const std::function<void(const ItemIdentifier&, const QString& why)>& tell);
    /// Where saves not to be sent are moved.
    static QString unsentFolder();
    /// "https://Host:443/" and "https://host" are the same server.
    static QString normalServer(const QString& server);
    /// Moves a copy into the unsent folder under `name`; the path it got, empty when it could not.
    static QString keepUnsent(const QString& copy, const QString& name);
    /// Where a given-up save's copy waits, under its own name, for its move to the unsent folder.
    QString parkedFolder() const;
    /// The last close or flush of any file (without the queue's lock).
    std::chrono::steady_clock::time_point lastWrite() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastWriteTicks.load()));
    }
    /// The entry that breaks the invariants above, and how; empty when none.
    QString check() const;

private:
    struct Staged {
        quint64 serial = 0;
        QString path;
        QString workingPath;     // a copy written again after a journaled close, until its flush
        quint64 closedGeneration = 0;   // while there is a working copy: the generation of the copy at `path`
        std::shared_ptr<StagedChanges> changes = std::make_shared<StagedChanges>();
        quint64 sent = 0;        // the generation the server has
        quint64 journaled = 0;   // the generation the journal names
        bool recorded = false;   // the journal holds a closed save of it
        bool durable = false;    // a program asked for it on the disk (fsync): its marks are flushed too
        bool openRecorded = false;   // the journal holds it as open for writing (changed, not yet flushed)
        int writers = 0;
        bool onServer = true;    // false: a new file, created by its first write-back
        bool takesOver = false;  // a new file over a server entry of ours to be removed, until it is sent
        bool madeByTries = false;   // a new file whose failed try made it on the server, until one is sent
        bool triesMadeFile = false;   // tries of ours made the server's file at its name, until one is sent
        QByteArray baseVersion;  // the server's content version the copy started from
        std::optional<quint64> baseSize;
        QList<ItemIdentifier> removeAfter;
        QHash<ItemIdentifier, QByteArray> removeVersions;   // the version each of those goes at, when known
        QList<WriteBackJournal::Mark> marks;   // of the uploads tried since the base
        ItemIdentifier keptName;   // the keep-both name its tries go to, journaled before they write there
        /// Attempts of the entries whose tries it took (at its name) that may still change the server there.
        QList<quint64> triedBefore;
        bool refused = false;    // over the size limit: never sent, dropped at the last close
        bool discard = false;    // the server keeps its own copy: dropped once no handle holds it
        bool sentBeside = false; // discarded as sent beside a colleague's: a handle's later writes go too
        bool queued = false;
        bool inFlight = false;
        int held = 0;
        std::chrono::steady_clock::time_point due;
        std::chrono::steady_clock::time_point quietSince;   // the first close the upload waits after
        bool quietStarted = false;
        QDateTime waitingSince;   // the first close the server does not have yet
        bool waitsForQuiet = false;   // due only once the drive's writing pauses too (within quietLongest)
        std::chrono::milliseconds backoff{0};
        QString lastFailure;
        bool toldNoRoom = false;
        int sameFailures = 0;
        bool unreachable = false;   // its last try could not reach the server
        std::shared_ptr<Progress> attempt;
        bool cancelAsked = false;   // a hold wants its attempt stopped, also one not begun yet
        std::optional<std::chrono::steady_clock::time_point> dueKey;   // its place in m_due
        std::chrono::steady_clock::time_point deadline;   // in flight: stopped after this
        bool overran = false;
        bool dirty() const { return changes->generation.load() != sent; }
        /// Closed and journaled, and nothing else has it: stampClosed() may change it in place.
        bool stampable() const
        {
            return recorded && workingPath.isEmpty() && writers == 0 && !inFlight && held == 0 && !refused && !discard
                   && !changes->broken.load();
        }
    };

    /// The first change to a copy opened for writing that no record names: it is journaled as open.
    void journalOpen(quint64 serial);
    WriteBackJournal::Record recordOf(const ItemIdentifier& identifier, const Staged& staged, bool open = false) const;
    QHash<ItemIdentifier, Staged>::iterator findSerialLocked(quint64 serial);
    /// The entry at `identifier`, and with `tree` those below it too.
    void forEachAtLocked(const ItemIdentifier& identifier, bool tree, const std::function<void(Staged&)>& visit);
    Staged& insertLocked(const ItemIdentifier& identifier, Staged staged);
    Staged takeLocked(const ItemIdentifier& identifier);
    /// Tells what a give-up moved, once the lock is let go.
    void tellMoved();
    /// Due after the quiet period, unless a writer holds it.
    void scheduleLocked(Staged& staged, bool now);
    /// A closed copy's new state journaled (when not yet) and its upload scheduled; errno or 0.
    int journalClosedLocked(const ItemIdentifier& identifier, Staged& staged);
    /// A queued entry takes its place in the due index (the timer is woken when it comes first).
    void keyLocked(Staged& staged);
    /// Starts what is due while there is room; the timer's next deadline, if any. Attempts that ran
    /// too long are added to `overrun`, to be cancelled once the lock is let go.
    std::optional<std::chrono::steady_clock::time_point> dispatchLocked(std::vector<std::shared_ptr<Progress>>* overrun);
    void startLocked(const ItemIdentifier& identifier, Staged& staged);
    /// The attempt's bytes are all sent: it waits out the server's pause without a place.
    void bytesSent(quint64 serial);
    void attemptOver(quint64 serial);
    void timerLoop();
    void giveUpLocked(const ItemIdentifier& identifier, Staged& staged, const QString& why);
    /// Moves `copy` beside the staged copies, to be moved to the unsent folder under the file's name
    /// once the lock is let go (tellMoved()); false when it could not.
    bool parkLocked(const ItemIdentifier& identifier, const QString& copy, const QString& why);
    /// The entry at `identifier` leaves it for another that takes its key (the mount shows that one
    /// there): a save it still had to send goes to the unsent folder, told, never dropped. Its attempt,
    /// if any, is added to `cancels`, to be stopped once the lock is let go.
    void displaceLocked(const ItemIdentifier& identifier, const QString& why,
                        std::vector<std::shared_ptr<Progress>>* cancels);
    void checkLocked(const char* where) const;
    void stopMovingLocked(quint64 serial);
    void serverAnswersLocked();
    /// The entry's tries are over: their kept bytes go.
    static void dropTries(const Staged& staged);
    /// The entry leaves `identifier`, whose server entry stays until it is removed or written over:
    /// what its tries left there stays known as ours (its marks, and the bytes kept beside them).
    void leaveTriesLocked(const ItemIdentifier& identifier, Staged& staged);
    /// The same for a file that leaves the name for good: when it is new, nothing else would ever remove
    /// what its tries made there, and the name is due from takeLeftNames() once their requests are over.
    void abandonTriesLocked(const ItemIdentifier& identifier, Staged& staged);
    /// What tries left at `identifier` is due from takeLeftNames() once the requests of the entry's
    /// attempts so far are over; journaled.
    void leftForGoodLocked(const ItemIdentifier& identifier, const Staged& staged);
    /// No try of the entry writes to its keep-both name again: what they left there is removed as a new
    /// file's left tries are (a colleague's file there stays).
    void abandonKeptNameLocked(Staged& staged);
    /// Journals the left tries at `identifier` that are to be removed (or takes their record out).
    void journalLeftLocked(const ItemIdentifier& identifier);
    QString leftKey(const ItemIdentifier& identifier) const;
    /// No request of `attempt` can change the server any more.
    void requestsOver(quint64 attempt);
    /// The attempts of the entry, and of those whose tries it took, whose requests may still change the server.
    QList<quint64> openAttemptsLocked(const Staged& staged) const;
    /// Whether an attempt's requests still open may change the server at the entry's names.
    bool requestsOpenAtLocked(const ItemIdentifier& identifier, const Staged& staged) const;
    /// What tries of ours left at `identifier` is to be removed (`left`), or no longer (onLeft).
    void tellLeftLocked(const ItemIdentifier& identifier, bool left) const;
    /// A new entry at `identifier` writes over the server entry another left there.
    void adoptTriesLocked(const ItemIdentifier& identifier, Staged& staged);
    /// The next try after a failure: twice the last wait, from `retryFirst` up to `retryLongest`.
    void backOffLocked(Staged& staged);
    QString checkLockedText() const;
    /// Something changed: waiters on an entry look again, and the timer when a start waited for room.
    void wakeLocked();

    const Options m_options;
    WriteBackJournal m_journal;
    std::pair<QString, QString> m_owner;
    std::function<void(const ItemIdentifier&, const Attempt&)> m_send;
    std::function<void(const ItemIdentifier&, const QString&)> m_tell;
    QList<std::pair<ItemIdentifier, QString>> m_toTell;   // under m_mutex
    /// Saves given up, their copies parked in the staging folder until moved to the unsent folder
    /// outside the lock (a move across disks is a whole-file copy).
    struct Parked {
        ItemIdentifier identifier;
        QString path;
        QString why;
    };
    QList<Parked> m_toSetAside;   // under m_mutex

    using DueKey = std::pair<std::chrono::steady_clock::time_point, quint64>;   // (time, serial)

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;   // holds, sendAll() and stop() wait here
    std::condition_variable m_timer;       // the timer thread waits here
    std::chrono::steady_clock::time_point m_lastWrite;   // the last close or flush of any file
    std::atomic<std::chrono::steady_clock::rep> m_lastWriteTicks{0};   // the same, for lastWrite()
    std::chrono::steady_clock::time_point m_timerUntil = std::chrono::steady_clock::time_point::min();
    bool m_roomWanted = false;   // a due entry waits for a place
    bool m_anyUnreachable = false;   // an entry may have `unreachable` set: the server's answers look for it
    /// False only while no entry removes anything after its save (`removeAfter`, which an entry gets only
    /// when inserted): the walks looking for one are skipped on every create and removal.
    bool m_anyRemoveAfter = false;
    QHash<ItemIdentifier, Staged> m_staged;
    QHash<quint64, ItemIdentifier> m_bySerial;
    struct LeftTries {
        QList<WriteBackJournal::Mark> marks;
        /// Left by a new file for good (journaled): removed from the server unless a file takes the name.
        bool abandoned = false;
        /// Tries that made the server's file from nothing (Staged::triesMadeFile).
        bool madeFile = false;
        /// Attempts tried there whose requests may still change the server, each on its own: a cancelled
        /// one can outlast a later one.
        QList<quint64> awaits;
        bool told = false;   // given by takeLeftNames()
    };
    QHash<ItemIdentifier, LeftTries> m_leftTries;   // server entries left by a moved entry
    /// Attempts whose requests may still change the server: their entries' serials, and the server paths
    /// they write (as when they started, or took a keep-both name; a rename since does not move a request).
    struct OpenRequests {
        quint64 serial = 0;
        QList<ItemIdentifier> names;
    };
    std::map<quint64, OpenRequests> m_requestsOpen;
    /// Waiting entries due but kept from starting by open requests at their names (serials).
    std::set<quint64> m_awaitingRequests;
    quint64 m_nextAttempt = 1;
    std::function<void()> m_requestsEnded;
    /// What an attempt's requests-hold reaches when it is let go: the queue until stop().
    struct RequestsGate {
        std::mutex mutex;
        WriteBackQueue* queue = nullptr;
    };
    const std::shared_ptr<RequestsGate> m_requestsGate = std::make_shared<RequestsGate>();
    QHash<quint64, ItemIdentifier> m_openings;   // first writers' copies being made, where they now belong
    quint64 m_lastOpening = 0;
    std::set<DueKey> m_due;         // waiting entries by due time
    std::vector<DueKey> m_parked;   // in m_due at their bound while the writing goes on; due when it pauses
    std::set<DueKey> m_deadlines;   // attempts in flight by the time they are stopped
    quint64 m_nextSerial = 1;
    std::set<quint64> m_moving;   // attempts moving bytes, counted against maxWriteBacks
    int m_attempts = 0;   // started and not yet over
    bool m_stopped = true;
    std::thread m_timerThread;
    SenderPool m_senders;   // its lock is taken after this one
};

} // namespace fp
