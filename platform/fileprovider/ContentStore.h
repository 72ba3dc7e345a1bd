#pragma once

#include "platform/fileprovider/ContentCacheBudget.h"
#include "platform/fileprovider/ContentFetch.h"
#include "platform/fileprovider/FileProviderTypes.h"
#include "platform/fileprovider/KeptState.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace fp {

/// The fetched contents of files (whole files, one per item, named by a hash of the identifier),
/// the per-file locks that order a file's fetch, copy and write-back, and the cache's size limit.
///
/// Invariants, under its one lock:
/// - every cached file is counted in the budget with its size, and nothing else is;
/// - a cached file that is open (a holder of its `inUse` besides the table), being loaded (its file
///   lock held), or pinned (a local copy of the item waits for the server) is never evicted;
/// - a file's cached contents are of the version recorded beside them;
/// - no cached file's path waits to be freed (a dropped copy's path is freed only while nothing is there);
/// - a file has at most one fetch under way; a fetch is in the table until its file is in the cache
///   (or gone), so that a look in between finds one or the other.
/// Innermost lock: it calls nothing of the host's while holding it, and never a fetch's cancel (that
/// runs the extension's end of the request at once, which comes back to endFetch()). A file lock
/// (fileLock()) is taken before every owner's; this one after every other.
/// Guarded by the lock: `m_cached`, `m_fileLocks`, `m_pinned`, `m_fetches`, `m_fetchSerial`, `m_budget`,
/// `m_dropped`, `m_freeingQueued`, `m_freedSerial`, `m_lastFreed`; `m_folder`, `m_later` and `m_onChange` are read only.
class ContentStore {
public:
    ContentStore(QString folder, quint64 limitBytes) : m_folder(std::move(folder)), m_budget(limitBytes) {}

    QString folder() const { return m_folder; }
    QString pathOf(const ItemIdentifier& identifier) const;
    /// The lock a file's fetch, copy and write-back take in turn (held first, before any other).
    std::shared_ptr<std::mutex> fileLock(const ItemIdentifier& identifier);
    /// The file locks kept: every one held, and at most as many again (or a floor) that no one holds.
    qsizetype fileLocksKept() const;

    /// Opens the cached contents of `version` (a null version: whichever there are); ENOENT when
    /// there are none. *keepCache: the kernel's
    /// pages of them are good; *inUse, when given, keeps them from eviction while held.
    int open(const ItemIdentifier& identifier, const QByteArray& version, int* fd, bool* keepCache,
             std::shared_ptr<const bool>* inUse = nullptr);
    /// The cached file's path, empty when none.
    QString cachedPath(const ItemIdentifier& identifier) const;
    /// The version the cached contents are of, empty when none (or not known).
    QByteArray cachedVersion(const ItemIdentifier& identifier) const;
    /// Moves the file at `from` to pathOf(identifier) as the contents of `version`, then evicts what
    /// passes the limit; false when it cannot be moved.
    bool place(const ItemIdentifier& identifier, const QString& from, const QByteArray& version, bool kernelHasVersion);
    /// The kernel has not seen this copy yet.
    void markUnseen(const ItemIdentifier& identifier);
    /// The file goes from the cache at once; its blocks are freed by a job given to `later` when set, once
    /// no file has been dropped for a moment.
    void drop(const ItemIdentifier& identifier);
    /// Runs a job on another thread. Set before the first drop().
    void setLater(std::function<void(std::function<void()>)> later) { m_later = std::move(later); }
    /// Runs after every change, under the lock: it may only take a lock of its own. Set before use.
    void setOnChange(std::function<void()> changed) { m_onChange = std::move(changed); }
    /// Everything at or below `from` moves below `to`.
    void moveTree(const ItemIdentifier& from, const ItemIdentifier& to);
    /// The fetch under way of the item's `version`, if any.
    std::shared_ptr<ContentFetch> fetchOf(const ItemIdentifier& identifier, const QByteArray& version) const;
    /// A new fetch into a new empty file of the folder's; errno or 0.
    int startFetch(const ItemIdentifier& identifier, const QByteArray& version, quint64 size,
                   std::shared_ptr<ContentFetch>* fetch);
    /// The fetch ended: whole (error 0), its file becomes the cached contents of `version` under the
    /// identifier the item has now; else its file goes.
    void endFetch(const std::shared_ptr<ContentFetch>& fetch, const QByteArray& version, int error);
    void pin(const ItemIdentifier& identifier);
    void unpin(const ItemIdentifier& identifier);
    /// Evicts the least recently used files that may go until the cache is within its limit.
    void evictOverflow();
    void clear();
    /// The cached files, for the next start.
    QList<KeptState::Contents> kept() const;
    /// Counts again the files a run before kept that are still as they were; every other file of the
    /// folder goes. Before anything is fetched.
    void adopt(const QList<KeptState::Contents>& kept);
    /// What breaks the invariants above that can be seen in the tables, empty when nothing does; with
    /// `checking`, every change checks them and logs what breaks.
    QString check() const;
    void setChecking(bool checking) { m_checking = checking; }

private:
    /// Checks once the change it guards is done, while the lock is still held.
    struct CheckedChange {
        const ContentStore& store;
        const char* where;
        ~CheckedChange()
        {
            if (store.m_onChange)
                store.m_onChange();
            store.checkLocked(where);
        }
    };
    QString checkLockedText() const;
    void freeDropped();
    void checkLocked(const char* where) const;
    /// The file at `path` as a kept file is told apart; false when there is none.
    static bool identify(const QString& path, KeptState::Contents* file);

    struct Cached {
        QByteArray version;
        QString path;
        bool kernelHasVersion = false;
        KeptState::Contents file;   // the file's identity when counted (its identifier and version unset)
        /// Held by every handle reading the file: the file stays while another holder exists.
        std::shared_ptr<const bool> inUse = std::make_shared<const bool>(true);
    };

    const QString m_folder;
    mutable std::mutex m_mutex;
    QHash<ItemIdentifier, Cached> m_cached;
    QHash<ItemIdentifier, std::shared_ptr<std::mutex>> m_fileLocks;
    static constexpr qsizetype fileLocksPruneFloor = 1024;
    qsizetype m_fileLocksPruneAt = fileLocksPruneFloor;
    QHash<ItemIdentifier, int> m_pinned;
    QHash<ItemIdentifier, std::shared_ptr<ContentFetch>> m_fetches;
    quint64 m_fetchSerial = 0;
    ContentCacheBudget m_budget;
    bool m_checking = false;
    std::function<void(std::function<void()>)> m_later;
    std::function<void()> m_onChange;
    static constexpr std::chrono::milliseconds freeingPause{250};
    std::chrono::steady_clock::time_point m_lastFreed;
    /// Dropped copies still at their paths, to be freed once drops pause (a start frees what a kill left,
    /// unless the state kept before still counted it: then it is that version's contents again).
    QSet<QString> m_dropped;
    bool m_freeingQueued = false;
    quint64 m_freedSerial = 0;
};

} // namespace fp
