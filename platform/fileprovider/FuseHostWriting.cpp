// The host's write side: the local copies files are written into (sent by the write-back queue),
// truncation and dates.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/core/Log.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {

int FuseHost::changeFailure(const Error& error)
{
    return error.errnoValue() == ENOENT ? EIO : error.errnoValue();
}

int FuseHost::openForWriting(const ItemIdentifier& identifier, const ItemPtr& item, bool truncate, const Request& request,
                             void* interruptibleRequest, int* fd, std::shared_ptr<StagedChanges>* changes,
                             bool originFollows)
{
    const std::shared_ptr<std::mutex> load = m_contents.fileLock(identifier);
    std::shared_ptr<const bool> cachedInUse;
    for (int attempt = 0; attempt < 3; ++attempt) {
        {
            // Checked and opened under the file's lock, so that a copy being finished is never
            // replaced by a new empty one.
            std::lock_guard loading(*load);
            const bool staged = m_writeBack.isStaged(identifier);
            const QString cached = m_contents.cachedPath(identifier);
            if (staged || truncate || (attempt > 0 && !cached.isEmpty())) {
                QByteArray baseVersion = item->itemVersion().contentVersion;
                std::optional<quint64> baseSize = item->documentSize();
                // An item shown as our own change left it carries no version; the copy starts from the
                // cached contents, whose version is known. Without a base no colleague's save is seen.
                if (!staged && baseVersion.isEmpty() && !cached.isEmpty()) {
                    struct stat st {};
                    baseVersion = m_contents.cachedVersion(identifier);
                    baseSize = ::stat(QFile::encodeName(cached).constData(), &st) == 0 ? std::optional<quint64>(st.st_size)
                                                                                       : std::nullopt;
                }
                // Still none for a file the server has: the server's version now, of the cached copy's size.
                if (!staged && baseVersion.isEmpty() && !cached.isEmpty() && !m_writeBack.isLocalOnly(identifier)
                    && !m_listings.local(identifier)) {
                    const ItemResult now = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
                    if (now.item && !now.item->isFolder() && now.item->documentSize() == baseSize)
                        baseVersion = now.item->itemVersion().contentVersion;
                }
                // Renamed above since the caller took the path: it opens again where the file is now.
                std::shared_lock moving(m_pathsMoving);
                if (!m_nodes.inoOf(parentOf(identifier)))
                    return ESTALE;
                return m_writeBack.openWriter(identifier, staged ? QString() : cached, baseVersion, baseSize, truncate, fd,
                                              changes, originFollows && !staged);
            }
        }
        // The staged copy starts from the current contents: fetched (or found) first, and kept from
        // eviction until copied.
        int contents = -1;
        bool keep = false;
        if (const int error = openContents(identifier, item, request, interruptibleRequest, &contents, &keep, &cachedInUse))
            return error;
        ::close(contents);
    }
    return EIO;
}

bool FuseHost::applyStaged(const ItemIdentifier& identifier, struct stat* attributes)
{
    const QString path = m_writeBack.shownPath(identifier);
    if (path.isEmpty()) {
        // A date set alone, until the server has it: a listing read meanwhile has the server's.
        if (const auto date = m_changes.shownDate(identifier)) {
            attributes->st_mtim = timespec{date->toSecsSinceEpoch(), 0};
            attributes->st_ctim = attributes->st_mtim;
        }
        return false;
    }
    // The staged copy is what the mount shows until the server has it.
    struct stat staged {};
    if (::stat(QFile::encodeName(path).constData(), &staged) != 0)
        return true;
    attributes->st_size = staged.st_size;
    attributes->st_blocks = (staged.st_size + 511) / 512;
    // To the second, as the server keeps it: the date does not move when the save lands.
    attributes->st_mtim = timespec{staged.st_mtim.tv_sec, 0};
    attributes->st_ctim = attributes->st_mtim;
    return true;
}

int FuseHost::commitStaged(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes, bool durable)
{
    const std::shared_ptr<std::mutex> load = m_contents.fileLock(identifier);
    std::lock_guard loading(*load);
    const int failed = m_writeBack.commit(identifier, changes, durable);
    // The save carries the file's date: one queued alone before it is not sent.
    if (!failed)
        m_changes.takeBackDate(identifier);
    return failed;
}

void FuseHost::releaseWriter(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes)
{
    m_writeBack.releaseWriter(identifier, changes);
    finishStaged(identifier);
}

void FuseHost::refuseStaged(const ItemIdentifier& identifier)
{
    if (m_writeBack.refuse(identifier))
        m_extension->reportFileTooLarge(identifier);
    // What a try left under its keep-both name goes now, unless a try's requests still run.
    queueLeftRemovals();
}

void FuseHost::holdWriteBack(const ItemIdentifier& identifier, bool tree, bool cancel)
{
    m_writeBack.hold(identifier, tree, cancel);
    finishStaged(identifier, true);
}

void FuseHost::releaseWriteBack(const ItemIdentifier& identifier, bool tree)
{
    m_writeBack.release(identifier, tree);
    // A save that landed before the change is done with: it does not stay behind under the new path.
    for (const ItemIdentifier& entry : m_writeBack.entriesAt(identifier, tree))
        finishStaged(entry);
}

void FuseHost::finishStaged(const ItemIdentifier& identifier, bool heldToo)
{
    const std::shared_ptr<std::mutex> load = m_contents.fileLock(identifier);
    std::unique_lock loading(*load);
    const auto known = m_nodes.inoOf(identifier);
    const auto current = known ? m_nodes.node(*known) : std::nullopt;
    const auto finished = m_writeBack.takeFinished(identifier, heldToo);
    if (!finished)
        return;
    // On the server now: the copy becomes the cached contents of our upload's own result where known (the
    // item shown may be the change as made here, unversioned), else of the item's current version. The
    // kernel may have forgotten the file already: its listed entry is what the save left.
    const ItemPtr item = current && current->item ? current->item : m_listings.listed(parentOf(identifier), identifier);
    // The kernel's pages of the file that wrote the copy are these bytes: a read after the save keeps them.
    // Under the file's lock: no writer opens it meanwhile, so no program's write comes between.
    struct stat copy {};
    const bool kernelHasIt =
        !finished->drop && ::stat(QFile::encodeName(finished->path).constData(), &copy) == 0
        && kernelHoldsWritten(identifier, finished->writtenThrough, quint64(copy.st_size))
        && storeWrittenPages(finished->path, finished->writtenThrough);
    const bool placed =
        !finished->drop && (item || !finished->version.isEmpty())
        && m_contents.place(identifier, finished->path,
                            finished->version.isEmpty() ? item->itemVersion().contentVersion : finished->version,
                            kernelHasIt);
    if (!placed) {
        // An older cached copy must not pass for these contents: fetched afresh when next opened.
        ::unlink(QFile::encodeName(finished->path).constData());
        m_contents.drop(identifier);
    }
    loading.unlock();
    // Dropped: the server's entry is what the mount shows, or nothing for a file it never had.
    if (finished->drop)
        m_listings.dropLocal(identifier);
    if (finished->drop && known)
        m_invalidations.inode(*known);
    // The kernel may keep the name as long as a look-up would have answered it: it goes now.
    if (finished->drop)
        if (const auto parentIno = m_nodes.inoOf(parentOf(identifier)))
            m_invalidations.entry(*parentIno, nameOf(identifier));
    if (finished->leftTries)
        queueLeftRemovals();
    m_contents.evictOverflow();
}

bool FuseHost::kernelHoldsWritten(const ItemIdentifier& identifier, quint64 through, std::optional<quint64> size) const
{
    return through && through != StagedChanges::severalNumbers && size && *size <= keptWhole
           && m_nodes.numbersOf(identifier) == QList<quint64>{through};
}

bool FuseHost::storeWrittenPages(const QString& path, quint64 ino)
{
    QFile contents(path);
    if (!contents.open(QIODevice::ReadOnly) || quint64(contents.size()) > keptWhole)
        return false;
    const QByteArray bytes = contents.readAll();
    return bytes.size() == contents.size() && (bytes.isEmpty() || m_invalidations.store(ino, 0, bytes));
}

int FuseHost::truncate(quint64 ino, quint64 size, const Request& request)
{
    const auto current = m_nodes.node(ino);
    if (!current || !current->item)
        return ENOENT;
    if (current->item->isFolder())
        return EISDIR;
    if (!(current->item->capabilities() & Capability::allowsWriting))
        return EACCES;
    if (const auto limit = m_extension->fileSizeLimit(); limit && size > *limit) {
        m_extension->reportFileTooLarge(current->identifier);
        return EFBIG;
    }
    return changeClosed(current->identifier, current->item, size == 0, request,
                        [size](int fd) { return ::ftruncate(fd, off_t(size)) == 0 ? 0 : errno; });
}

int FuseHost::changeClosed(const ItemIdentifier& identifier, const ItemPtr& item, bool truncate, const Request& request,
                           const std::function<int(int fd)>& change)
{
    int fd = -1;
    std::shared_ptr<StagedChanges> changes;
    if (const int error = openForWriting(identifier, item, truncate, request, nullptr, &fd, &changes))
        return error;
    int result = 0;
    changes->apply([&] {
        result = change(fd);
        return result == 0;
    });
    ::close(fd);
    // A change of a closed file is a save of its own: flushed and released at once. Made while another
    // handle writes the file (tar's futimens before its close), it is one of that handle's changes,
    // journaled at its flush as its writes are.
    if (!result && !m_writeBack.othersWriting(identifier, changes))
        result = commitStaged(identifier, changes, false);
    releaseWriter(identifier, changes);
    return result;
}

int FuseHost::touch(quint64 ino, const timespec& modified, const Request& request)
{
    const auto current = m_nodes.node(ino);
    if (!current || !current->item)
        return ENOENT;
    if (!(current->item->capabilities() & Capability::allowsWriting))
        return EACCES;
    if (current->item->isFolder())
        return 0;   // folders keep the server's dates
    const ItemIdentifier& identifier = current->identifier;
    const QDateTime date = QDateTime::fromSecsSinceEpoch(modified.tv_sec, Qt::UTC);
    // Below a rename the server has not made yet, a copy here carries the date with a save that waits for
    // the rename, as any change made there does; without one, the date waits in the name changes' order.
    const bool renamed = m_changes.renameCovers(identifier);
    if (m_writeBack.isStaged(identifier) || (renamed && !m_contents.cachedPath(identifier).isEmpty())) {
        // The copy waiting for its save carries the date; the upload stamps it on the server.
        {
            const std::shared_ptr<std::mutex> load = m_contents.fileLock(identifier);
            std::lock_guard loading(*load);
            if (const auto stamped = m_writeBack.stampClosed(identifier, modified)) {
                // The save carries the file's date: one queued alone before it is not sent.
                if (!*stamped)
                    m_changes.takeBackDate(identifier);
                return *stamped;
            }
        }
        const timespec times[2] = {{0, UTIME_OMIT}, modified};
        return changeClosed(identifier, current->item, false, request,
                            [&times](int fd) { return ::futimens(fd, times) == 0 ? 0 : errno; });
    }
    if (renamed || m_serverSilent.load() || m_changes.shownDate(identifier))
        return queueDate(identifier, current->item, date);
    // A closed file's date alone: stamped on the server's file, which keeps its bytes.
    auto changed = TemplateItem::of(*current->item);
    changed->identifier = identifier;
    changed->modified = date;
    const calls::ChangeResult done = calls::modifyItem(*m_extension, changed, ItemField::contentModificationDate,
                                                       std::nullopt, request, m_options.requestTimeout);
    if (done.error)
        return dateNotSetForOutage(*done.error, identifier, request) ? queueDate(identifier, current->item, date)
                                                                     : changeFailure(*done.error);
    m_listings.replaceItem(done.item);
    return 0;
}

int FuseHost::queueDate(const ItemIdentifier& identifier, const ItemPtr& item, const QDateTime& date)
{
    if (const int failed = m_changes.addDate(identifier, item->itemVersion().contentVersion, date))
        return failed;
    auto shown = TemplateItem::at(*item, identifier);
    shown->modified = date;
    m_listings.replaceItem(shown);
    return 0;
}

} // namespace fp
