/*
 * Keeps fetched files in one folder and the tables that say what each of them is. A fetch writes
 * to a file of its own, which endFetch() renames to the item's path and enters in the cache table
 * and the budget together; place() does the same for a finished file, and eviction or drop() takes
 * entries out again. One mutex guards the tables, while cancelling fetches and most of the
 * deleting wait until it is released. At a start, adopt() rebuilds the tables from the list that
 * kept() gave and must run before any fetch.
 */
#include "platform/fileprovider/ContentStore.h"

#include "platform/fileprovider/ItemPaths.h"
#include "platform/core/Log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fp {

namespace {

void unlinkFile(const QString& path)
{
    if (!path.isEmpty())
        ::unlink(QFile::encodeName(path).constData());
}

} // namespace

QString ContentStore::pathOf(const ItemIdentifier& identifier) const
{
    // Hashing gives any identifier a name of 64 hex digits, without slashes and of a length the
    // file system takes.
    return m_folder + QLatin1Char('/')
           + QString::fromLatin1(QCryptographicHash::hash(identifier.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::shared_ptr<std::mutex> ContentStore::fileLock(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    if (m_fileLocks.size() >= m_fileLocksPruneAt && !m_fileLocks.contains(identifier)) {
        // A lock no one holds guards nothing: it goes, or every file ever touched keeps one (rm -rf of a
        // tree left one a file). Handed out under this lock, so none is taken while it goes.
        m_fileLocks.removeIf([](const auto& it) { return it.value().use_count() == 1; });
        // The next pruning waits until the table has doubled, so its cost spreads over many calls:
        // with 900 locks still held it comes at 1,800, with 10 at the floor of 1,024.
        m_fileLocksPruneAt = std::max<qsizetype>(fileLocksPruneFloor, 2 * m_fileLocks.size());
    }
    auto& slot = m_fileLocks[identifier];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    // The caller's copy raises the use count above one, which keeps the lock from pruning and the
    // file from eviction even before the mutex is locked.
    return slot;
}

qsizetype ContentStore::fileLocksKept() const
{
    std::lock_guard lock(m_mutex);
    return m_fileLocks.size();
}

int ContentStore::open(const ItemIdentifier& identifier, const QByteArray& version, int* fd, bool* keepCache,
                       std::shared_ptr<const bool>* inUse)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_cached.find(identifier);
    if (found == m_cached.end() || (!version.isNull() && found->version != version))
        return ENOENT;
    *fd = ::open(QFile::encodeName(found->path).constData(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0)
        return ENOENT;
    *keepCache = found->kernelHasVersion;
    // The caller was given the old value: the first open of a new copy says the pages are stale,
    // later ones that they are good, until markUnseen() resets it.
    found->kernelHasVersion = true;
    if (inUse)
        *inUse = found->inUse;
    m_budget.touch(identifier);
    return 0;
}

QString ContentStore::cachedPath(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return m_cached.value(identifier).path;
}

QByteArray ContentStore::cachedVersion(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_mutex);
    return m_cached.value(identifier).version;
}

bool ContentStore::place(const ItemIdentifier& identifier, const QString& from, const QByteArray& version,
                         bool kernelHasVersion)
{
    Cached entry{version, pathOf(identifier), kernelHasVersion, {}};
    {
        // Taken back before the rename: a dropped copy still at the path is replaced, and the freeing,
        // which renames aside only what it still holds, leaves the new one.
        std::lock_guard lock(m_mutex);
        m_dropped.remove(entry.path);
    }
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(entry.path).constData()) != 0)
        return false;
    // A file that cannot be looked at counts as 0 bytes and keeps inode 0, which makes kept()
    // leave it out.
    const quint64 bytes = identify(entry.path, &entry.file) ? quint64(entry.file.size) : 0;
    {
        std::lock_guard lock(m_mutex);
        // Declared after the lock and so destroyed before it: the change callback and the check
        // run with the mutex still held. The same order matters wherever this guard is used.
        const CheckedChange checked{*this, "place"};
        m_cached.insert(identifier, std::move(entry));
        m_budget.add(identifier, bytes);
    }
    // Takes the mutex itself, which is not recursive, so the block above has to end first.
    evictOverflow();
    return true;
}

void ContentStore::markUnseen(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    if (const auto found = m_cached.find(identifier); found != m_cached.end())
        found->kernelHasVersion = false;
}

// Takes the entry, its count and any fetch out under one lock, so no other call sees the item half
// gone. The fetch is then cancelled, and endFetch(), finding it no longer in the table, deletes
// its partial file.
void ContentStore::drop(const ItemIdentifier& identifier)
{
    QString path;
    std::shared_ptr<ContentFetch> fetch;
    {
        std::lock_guard lock(m_mutex);
        const CheckedChange checked{*this, "drop"};
        path = m_cached.take(identifier).path;
        m_budget.remove(identifier);
        fetch = m_fetches.take(identifier);
    }
    // Outside the lock: a cancel ends the extension's request at once, and its end comes back here.
    if (fetch)
        fetch->cancel();
    if (path.isEmpty())
        return;
    if (!m_later)
        return unlinkFile(path);
    // Freeing a file's blocks waits for the disk, and even a rename aside was a fifth of an unlink's
    // time: the copy stays where it is until the program pauses. A copy placed at its path meanwhile
    // takes it back (place(), endFetch(), moveTree()), and the freeing leaves that one.
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        // One job serves a whole burst: the flag stays set until freeDropped() has emptied the
        // set, so ten quick drops queue one job.
        first = m_dropped.isEmpty() && !m_freeingQueued;
        m_dropped.insert(path);
        m_freeingQueued = true;
        // Each drop pushes the freeing back by the full pause.
        m_lastFreed = std::chrono::steady_clock::now();
    }
    if (first)
        m_later([this] { freeDropped(); });
}

void ContentStore::freeDropped()
{
    // Once the program pauses: freeing beside its next removals takes the folder's lock from them, and
    // a job per removal wakes a sender per removal.
    QStringList freeing;
    std::unique_lock lock(m_mutex);
    // Renamed aside under the lock, one at a time: no copy is placed at a path between its look and
    // its rename, and the program's calls wait for one rename at most.
    while (!m_dropped.isEmpty()) {
        // Looked at again after each sleep, since drops meanwhile move the time: with a drop at 0
        // ms and another at 200 ms, the freeing starts at 450 ms, not 250.
        if (const auto quiet = m_lastFreed + freeingPause; std::chrono::steady_clock::now() < quiet) {
            lock.unlock();
            std::this_thread::sleep_until(quiet);
            lock.lock();
            continue;
        }
        const QString path = *m_dropped.constBegin();
        m_dropped.erase(m_dropped.constBegin());
        // The serial gives each file its own name, so no rename replaces one still to be unlinked.
        // If the process dies before the unlinking, adopt() removes the file at the next start.
        const QString freed = m_folder + QStringLiteral("/freed-%1").arg(++m_freedSerial);
        if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(freed).constData()) == 0)
            freeing.append(freed);
        // Lets a waiting call have the mutex between two renames.
        lock.unlock();
        lock.lock();
    }
    // Cleared in the same hold of the lock that saw the set empty: a drop after this queues a new
    // job, and no path is left without one.
    m_freeingQueued = false;
    lock.unlock();
    for (const QString& file : std::as_const(freeing))
        unlinkFile(file);
}

void ContentStore::moveTree(const ItemIdentifier& from, const ItemIdentifier& to)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "moveTree"};
    // keys() is a copy, so the table can change during the loop. Only the key moves: the fetch
    // goes on writing to its old file, and endFetch() works out the target from the new key.
    for (const ItemIdentifier& key : m_fetches.keys())
        if (const auto renamed = movedIdentifier(key, from, to))
            m_fetches.insert(*renamed, m_fetches.take(key));
    for (const ItemIdentifier& key : m_cached.keys()) {
        const auto renamed = movedIdentifier(key, from, to);
        if (!renamed)
            continue;
        Cached entry = m_cached.take(key);
        const QString path = pathOf(*renamed);
        if (::rename(QFile::encodeName(entry.path).constData(), QFile::encodeName(path).constData()) == 0) {
            // A dropped copy may have been waiting at the new path. The rename replaced it, so the
            // path must no longer be freed.
            m_dropped.remove(path);
            entry.path = path;
            m_cached.insert(*renamed, entry);
            m_budget.rename(key, *renamed);
        } else {
            // A copy that cannot be moved is given up, since its path would no longer match the
            // identifier; the contents have to be fetched again.
            m_budget.remove(key);
            unlinkFile(entry.path);
        }
    }
}

std::shared_ptr<ContentFetch> ContentStore::fetchOf(const ItemIdentifier& identifier, const QByteArray& version) const
{
    std::lock_guard lock(m_mutex);
    const auto fetch = m_fetches.value(identifier);
    return fetch && fetch->version() == version ? fetch : nullptr;
}

int ContentStore::startFetch(const ItemIdentifier& identifier, const QByteArray& version, quint64 size,
                             std::shared_ptr<ContentFetch>* fetch)
{
    std::shared_ptr<ContentFetch> older;
    {
        std::lock_guard lock(m_mutex);
        const CheckedChange checked{*this, "startFetch"};
        // A name of its own: an older fetch of another version may still be ending.
        const QString path = pathOf(identifier) + QStringLiteral(".fetch%1").arg(++m_fetchSerial);
        // Created before the table changes, so a failure here leaves an older fetch in place and
        // running.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return errno;
        ::close(fd);
        older = m_fetches.value(identifier);
        *fetch = std::make_shared<ContentFetch>(version, size, path);
        m_fetches.insert(identifier, *fetch);
    }
    // Cancelled once the new fetch has taken its place in the table: the older one's end then
    // finds no identifier and removes only its own file.
    if (older)
        older->cancel();
    return 0;
}

void ContentStore::endFetch(const std::shared_ptr<ContentFetch>& fetch, const QByteArray& version, int error)
{
    {
        std::lock_guard lock(m_mutex);
        const CheckedChange checked{*this, "endFetch"};
        ItemIdentifier identifier;
        // Searched by the fetch itself, not by identifier, because moveTree() may have changed its
        // key. The identifier stays empty when the fetch was dropped, replaced or cleared
        // meanwhile.
        for (auto it = m_fetches.constBegin(); it != m_fetches.constEnd(); ++it)
            if (it.value() == fetch)
                identifier = it.key();
        const QString target = identifier.isEmpty() ? QString() : pathOf(identifier);
        if (!error && !identifier.isEmpty()
            && ::rename(QFile::encodeName(fetch->path()).constData(), QFile::encodeName(target).constData()) == 0) {
            m_dropped.remove(target);
            KeptState::Contents file;
            const quint64 bytes = identify(target, &file) ? quint64(file.size) : 0;
            // Readers had its bytes from the fetch: the kernel's pages of it are good.
            m_cached.insert(identifier, Cached{version, target, true, file, fetch->inUse()});
            m_budget.add(identifier, bytes);
        } else {
            unlinkFile(fetch->path());
            // A whole fetch whose item is gone, or whose file could not be renamed, must not
            // report success, as nothing entered the cache.
            if (!error)
                error = EIO;
        }
        if (!identifier.isEmpty())
            m_fetches.remove(identifier);
    }
    // After the tables are done and the mutex is released: a reader that waitEnd() wakes with 0
    // can find the contents in the cache at once.
    fetch->end(error);
    evictOverflow();
}

void ContentStore::pin(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "pin"};
    // Pins add up from zero: two pins need two unpins before the file may go.
    m_pinned[identifier] += 1;
}

void ContentStore::unpin(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_mutex);
    const CheckedChange checked{*this, "unpin"};
    const auto found = m_pinned.find(identifier);
    // Erased at zero, not kept, because eviction asks only whether an entry exists. Unpinning an
    // item that has no pin does nothing.
    if (found != m_pinned.end() && --*found <= 0)
        m_pinned.erase(found);
}

void ContentStore::evictOverflow()
{
    QStringList doomed;
    {
        std::lock_guard lock(m_mutex);
        const CheckedChange checked{*this, "evictOverflow"};
        if (m_budget.total() <= m_budget.limit())
            return;
        // Runs inside takeOverflow() with the mutex held, so it reads the tables directly and must
        // not call a method that locks.
        const auto mustStay = [this](const ItemIdentifier& identifier) {
            const auto cached = m_cached.constFind(identifier);
            if (cached == m_cached.constEnd())
                return false;
            const auto load = m_fileLocks.constFind(identifier);
            // The tables hold one reference each, so a count above one means a handle is reading
            // the file or a caller has its lock.
            return cached->inUse.use_count() > 1 || (load != m_fileLocks.constEnd() && load->use_count() > 1)
                   || m_pinned.contains(identifier);
        };
        // takeOverflow() has already counted these out of the budget, so only the table entries
        // are left to remove.
        for (const ItemIdentifier& identifier : m_budget.takeOverflow(mustStay)) {
            doomed.append(m_cached.take(identifier).path);
            // No one else has this lock, or mustStay would have kept the file; removing it cannot
            // leave two threads with different mutexes for one item.
            m_fileLocks.remove(identifier);
        }
    }
    for (const QString& path : doomed)
        unlinkFile(path);
}

void ContentStore::clear()
{
    QHash<ItemIdentifier, std::shared_ptr<ContentFetch>> fetches;
    {
        std::lock_guard lock(m_mutex);
        const CheckedChange checked{*this, "clear"};
        // Swapped out so that the cancels can run after the mutex is released; each fetch's end
        // then finds no entry and removes its own file. Pins are left as they are, since they
        // stand for waiting local copies, not for cached contents.
        fetches.swap(m_fetches);
        m_cached.clear();
        m_fileLocks.clear();
        m_budget.clear();
    }
    for (const auto& fetch : std::as_const(fetches))
        fetch->cancel();
}

// Inode, size and modification time together tell a file apart. A rename changes none of them, so
// the identity recorded at counting still holds after moveTree().
bool ContentStore::identify(const QString& path, KeptState::Contents* file)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    file->inode = quint64(st.st_ino);
    file->size = qint64(st.st_size);
    // Seconds and nanoseconds in one number: 5 s and 7 ns give 5,000,000,007.
    file->modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

QList<KeptState::Contents> ContentStore::kept() const
{
    QList<KeptState::Contents> files;
    std::lock_guard lock(m_mutex);
    files.reserve(m_cached.size());
    for (auto it = m_cached.constBegin(); it != m_cached.constEnd(); ++it) {
        // Without an identity the next start could not tell whether the file is still the same.
        if (!it->file.inode)
            continue;
        KeptState::Contents file = it->file;
        file.identifier = it.key();
        file.version = it->version;
        files.append(file);
    }
    return files;
}

void ContentStore::adopt(const QList<KeptState::Contents>& kept)
{
    QSet<QString> adopted;
    {
        std::lock_guard lock(m_mutex);
        const CheckedChange checked{*this, "adopt"};
        for (const KeptState::Contents& file : kept) {
            // The kernel is taken not to have this version, so the first open after a start does
            // not keep old pages.
            Cached entry{file.version, pathOf(file.identifier), false, {}};
            // Another file in its place (fetched or moved there after the state was kept) is not of that version.
            if (m_cached.contains(file.identifier) || !identify(entry.path, &entry.file) || entry.file.inode != file.inode
                || entry.file.size != file.size || entry.file.modifiedNs != file.modifiedNs)
                continue;
            adopted.insert(QFileInfo(entry.path).fileName());
            m_budget.add(file.identifier, quint64(file.size));
            m_cached.insert(file.identifier, std::move(entry));
        }
    }
    QDir folder(m_folder);
    // Whatever was not adopted goes, including partial fetches and files renamed aside for
    // freeing. A fetch already running would lose its file here.
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (!adopted.contains(name))
            folder.remove(name);
    // The limit may be lower than when these files were kept.
    evictOverflow();
}

QString ContentStore::checkLockedText() const
{
    // Equal counts, together with each cached file being counted as checked next, mean that the
    // budget holds nothing else.
    if (m_budget.count() != m_cached.size())
        return QStringLiteral("%1 cached files, %2 counted").arg(m_cached.size()).arg(m_budget.count());
    for (auto it = m_cached.constBegin(); it != m_cached.constEnd(); ++it)
        if (!m_budget.counts(it.key()))
            return it.key() + QStringLiteral(": cached, not counted");
    for (auto it = m_cached.constBegin(); it != m_cached.constEnd(); ++it)
        if (m_dropped.contains(it->path))
            return it.key() + QStringLiteral(": cached, and its file to be freed");
    for (auto it = m_pinned.constBegin(); it != m_pinned.constEnd(); ++it)
        if (it.value() <= 0)
            return it.key() + QStringLiteral(": pinned %1 times").arg(it.value());
    return {};
}

QString ContentStore::check() const
{
    std::lock_guard lock(m_mutex);
    return checkLockedText();
}

// Runs with the mutex held, so it uses checkLockedText(); check() would lock a second time. A
// broken invariant is logged and the program goes on.
void ContentStore::checkLocked(const char* where) const
{
    if (!m_checking)
        return;
    if (const QString broken = checkLockedText(); !broken.isEmpty())
        BKH_LOG_ERROR(QStringLiteral("content store invariant broken after ") + QLatin1String(where) + QStringLiteral(": ")
                      + broken);
}

} // namespace fp
