// The host's write side: the local copies files are written into (sent by the write-back queue),
// truncation and dates.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/core/Log.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {

QString FuseHost::stagingPath(const ItemIdentifier& identifier) const
{
    return m_options.cacheDirectory + QStringLiteral("/staging/")
           + QString::fromLatin1(QCryptographicHash::hash(identifier.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool FuseHost::copyFile(const QString& from, const QString& to)
{
    const QString part = to + QStringLiteral(".part");
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(QFile::encodeName(part).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (copied == 0)
            break;
        if (copied < 0) {
            ok = false;
            break;
        }
    }
    ::close(in);
    ok = ::close(out) == 0 && ok;
    if (ok)
        ok = ::rename(QFile::encodeName(part).constData(), QFile::encodeName(to).constData()) == 0;
    if (!ok)
        ::unlink(QFile::encodeName(part).constData());
    return ok;
}

bool FuseHost::snapshotOf(const QString& staged, const QString& snapshot)
{
    struct stat st {};
    if (::stat(QFile::encodeName(staged).constData(), &st) != 0 || !copyFile(staged, snapshot))
        return false;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(snapshot).constData(), times, 0) == 0;
}

int FuseHost::changeFailure(const Error& error)
{
    return error.errnoValue() == ENOENT ? EIO : error.errnoValue();
}

int FuseHost::openForWriting(const ItemIdentifier& identifier, const ItemPtr& item, bool truncate, const Request& request,
                             void* interruptibleRequest, int* fd, std::shared_ptr<StagedChanges>* changes)
{
    const QString path = stagingPath(identifier);
    const std::shared_ptr<std::mutex> load = contentLock(identifier);
    std::shared_ptr<const bool> cachedInUse;
    for (int attempt = 0; attempt < 3; ++attempt) {
        {
            // Checked and opened under the file's lock, so that a copy being finished is never
            // replaced by a new empty one.
            std::lock_guard loading(*load);
            bool staged = false;
            QString cached;
            {
                std::lock_guard lock(m_contentsMutex);
                staged = m_staged.contains(identifier);
                cached = m_contents.value(identifier).path;
            }
            if (staged || truncate || (attempt > 0 && !cached.isEmpty())) {
                if (!staged && !truncate && !copyFile(cached, path))
                    return EIO;
                *fd = ::open(QFile::encodeName(path).constData(),
                             O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
                if (*fd < 0)
                    return EIO;
                std::lock_guard lock(m_contentsMutex);
                if (!staged)
                    m_staged[identifier].baseVersion = item->itemVersion().contentVersion;
                Staged& entry = m_staged[identifier];
                entry.path = path;
                entry.writers += 1;
                if (truncate)
                    entry.changes->generation.fetch_add(1);
                if (changes)
                    *changes = entry.changes;
                return 0;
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
    QString path;
    {
        std::lock_guard lock(m_contentsMutex);
        const auto found = m_staged.constFind(identifier);
        if (found == m_staged.constEnd())
            return false;
        path = found->path;
    }
    // The staged copy is what the mount shows until the server has it.
    struct stat staged {};
    if (::stat(QFile::encodeName(path).constData(), &staged) != 0)
        return true;
    attributes->st_size = staged.st_size;
    attributes->st_blocks = (staged.st_size + 511) / 512;
    attributes->st_mtim = staged.st_mtim;
    attributes->st_ctim = staged.st_mtim;
    return true;
}

void FuseHost::releaseWriter(const ItemIdentifier& identifier, const std::shared_ptr<StagedChanges>& changes)
{
    {
        // Only the copy this handle opened: a late release must not count off a newer copy's writer.
        std::lock_guard lock(m_contentsMutex);
        auto found = m_staged.find(identifier);
        if (found != m_staged.end() && found->changes == changes)
            found->writers = std::max(0, found->writers - 1);
    }
    finishStaged(identifier);
}

void FuseHost::refuseStaged(const ItemIdentifier& identifier)
{
    {
        std::lock_guard lock(m_contentsMutex);
        auto found = m_staged.find(identifier);
        if (found == m_staged.end() || found->refused)
            return;
        found->refused = true;
        found->queued = false;
        m_journal.remove(QFileInfo(found->path).fileName());
    }
    m_extension->reportFileTooLarge(identifier);
}

void FuseHost::finishStaged(const ItemIdentifier& identifier)
{
    const std::shared_ptr<std::mutex> load = contentLock(identifier);
    std::unique_lock loading(*load);
    const auto known = inoOf(identifier);
    const auto current = known ? node(*known) : std::nullopt;
    std::unique_lock lock(m_contentsMutex);
    auto found = m_staged.find(identifier);
    if (found == m_staged.end() || found->writers > 0 || found->inFlight || found->held > 0)
        return;
    const bool drop = found->refused || found->discard;
    if (!drop && found->dirty())
        return;
    // On the server now: the copy becomes the cached contents of the item's current version.
    const QString target = contentPath(identifier);
    struct stat st {};
    if (!drop && current && current->item && ::stat(QFile::encodeName(found->path).constData(), &st) == 0
        && ::rename(QFile::encodeName(found->path).constData(), QFile::encodeName(target).constData()) == 0) {
        m_contents.insert(identifier, CachedContents{current->item->itemVersion().contentVersion, target, false});
        m_budget.add(identifier, quint64(st.st_size));
    } else {
        // An older cached copy must not pass for these contents: fetched afresh when next opened.
        ::unlink(QFile::encodeName(found->path).constData());
        if (const auto cached = m_contents.take(identifier); !cached.path.isEmpty())
            ::unlink(QFile::encodeName(cached.path).constData());
        m_budget.remove(identifier);
    }
    const bool local = !found->onServer;
    m_journal.remove(QFileInfo(found->path).fileName());
    m_staged.erase(found);
    lock.unlock();
    loading.unlock();
    if (drop && local)
        dropLocalItem(identifier);
    if (drop && known)
        queueInvalidation(Invalidation{0, {}, *known, nullptr});
    evictOverflow();
}

int FuseHost::truncate(quint64 ino, quint64 size, const Request& request)
{
    const auto current = node(ino);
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
    int fd = -1;
    std::shared_ptr<StagedChanges> changes;
    if (const int error = openForWriting(current->identifier, current->item, size == 0, request, nullptr, &fd, &changes))
        return error;
    int result = 0;
    changes->apply([&] {
        result = ::ftruncate(fd, off_t(size)) == 0 ? 0 : errno;
        return result == 0;
    });
    ::close(fd);
    const int committed = result ? 0 : commitStaged(current->identifier, false);
    releaseWriter(current->identifier, changes);
    return result ? result : committed;
}

int FuseHost::touch(quint64 ino, const QDateTime& modified, const Request& request)
{
    const auto current = node(ino);
    if (!current || !current->item)
        return ENOENT;
    if (!(current->item->capabilities() & Capability::allowsWriting))
        return EACCES;
    {
        // A copy waiting for its write-back (a new file among them, which the server does not know
        // yet) keeps its date, as the server keeps its own.
        std::lock_guard lock(m_contentsMutex);
        if (m_staged.contains(current->identifier))
            return 0;
    }
    auto changed = TemplateItem::of(*current->item);
    changed->identifier = current->identifier;
    changed->modified = modified;
    const calls::ChangeResult done = calls::modifyItem(*m_extension, changed, ItemField::contentModificationDate, std::nullopt,
                                                request, m_options.requestTimeout);
    if (done.error)
        return changeFailure(*done.error);
    replaceItem(done.item);
    return 0;
}

} // namespace fp
