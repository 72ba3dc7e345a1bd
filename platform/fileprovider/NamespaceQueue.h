#pragma once

#include "platform/fileprovider/FileProviderTypes.h"
#include "platform/fileprovider/SenderPool.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace fp {

/// The changes to the drive's names that the mount shows already and the server does not have yet
/// (deletes of files and folders), journaled one record each so that a kill loses none, and sent in
/// the background in the order they were made.
///
/// Identifiers are server paths: a change names the path its item has on the server once every change
/// queued before it is there. So a rename of a folder rewrites the paths of the changes queued below
/// it (moveTree()), and a change goes only when no earlier change at, above or below its path is still
/// queued: a folder's contents go before the folder, a change of an item after the one that made it.
///
/// Invariants, under its one lock:
/// - every queued change has its journal record (named by its serial), and one identifier has at most
///   one change;
/// - a change is waiting (with a due time) or in flight, never both; one in flight has no earlier change
///   at, above or below its path, and was sent before any hold that covers it (a hold waits for it);
/// - a change the server refuses the same way `giveUpAfter` times in a row while it answers leaves the
///   queue and is told; one that could not reach the server stays, backing off, and goes again when
///   the server answers (serverAnswers()).
/// Lock order: taken after the write-back queue's and before the listings'. Not called while holding
/// the lock: `send`, `tell`.
class NamespaceQueue {
public:
    enum class Kind { removeFile, removeFolder };
    struct Change {
        quint64 serial = 0;
        Kind kind = Kind::removeFile;
        ItemIdentifier identifier;
        /// The server's version the mount showed when the change was made (a file's).
        QByteArray version;
        QDateTime made;
    };
    /// `kept`: the server holds what the change would destroy (a colleague's file in a deleted folder):
    /// it is not sent, and told.
    enum class Outcome { done, refused, unreachable, kept };
    struct Options {
        QString journalFolder;
        std::chrono::milliseconds retryFirst{5000};
        std::chrono::milliseconds retryLongest{600000};
        int giveUpAfter = 5;
        int maxSending = 8;
        bool checkInvariants = false;
    };

    explicit NamespaceQueue(Options options);
    ~NamespaceQueue();

    /// Makes the journal folder; false when it cannot.
    bool open();
    /// The changes a killed or stopped host left, in their order; those of another session are dropped.
    QList<Change> replay(const std::pair<QString, QString>& owner);
    /// `send` runs on a sender and answers how the server took the change (*why: its refusal).
    void start(std::function<Outcome(const Change&, QString* why)> send,
               std::function<void(const Change&, const QString& why)> tell);
    void stop();

    /// Queues a change, journaled before it returns; 0 or the errno of the journal's write.
    int add(Kind kind, const ItemIdentifier& identifier, const QByteArray& version);
    /// The kind of the change queued for `identifier`, if any.
    std::optional<Kind> queued(const ItemIdentifier& identifier) const;
    /// Takes back the change of `identifier` before it is sent (waiting for one in flight to end);
    /// true when it was taken back, false when none is queued any more.
    bool takeBack(const ItemIdentifier& identifier);
    /// Sends the change of `identifier` now and waits up to `limit` for it to leave the queue; true
    /// when none is queued any more.
    bool settle(const ItemIdentifier& identifier, std::chrono::milliseconds limit);
    /// Keeps the changes at or below `identifier` from starting (waiting for those in flight) until release().
    void hold(const ItemIdentifier& identifier);
    void release(const ItemIdentifier& identifier);
    /// The changes at or below `from` now name paths below `to`, their records with them.
    void moveTree(const ItemIdentifier& from, const ItemIdentifier& to);

    /// How many changes wait, and when the oldest was made.
    int pending() const;
    std::optional<QDateTime> oldestChange() const;
    /// The server answered a request: changes waiting out an outage go now.
    void serverAnswers();
    /// Changes that failed before go now, unless the server is known to be unreachable.
    void retryNow();
    /// Sends what is queued, waiting up to `limit`; the number still queued.
    int sendAll(std::chrono::milliseconds limit);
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
    };

    bool writeRecord(const Change& change) const;
    void removeRecord(quint64 serial) const;
    QString recordPath(quint64 serial) const;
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
    std::function<Outcome(const Change&, QString*)> m_send;
    std::function<void(const Change&, const QString&)> m_tell;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;   // takeBack, settle, hold, sendAll and stop wait here
    std::condition_variable m_timer;
    std::map<quint64, Entry> m_entries;   // by serial: the order they were made in
    QHash<ItemIdentifier, quint64> m_byIdentifier;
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
    std::thread m_timerThread;
    SenderPool m_senders;
};

} // namespace fp
