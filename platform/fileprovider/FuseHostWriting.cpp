// The host's write side: staged copies written back through modifyItem, and attribute changes.
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/core/Log.h"

#include <QCryptographicHash>
#include <QFile>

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

namespace {

/// Copies `from` into a new `to` (replaced whole by rename).
bool copyFile(const QString& from, const QString& to)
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

/// A copy of the staged file with its modification date, which the server gets.
bool snapshotOf(const QString& staged, const QString& snapshot)
{
    struct stat st {};
    if (::stat(QFile::encodeName(staged).constData(), &st) != 0 || !copyFile(staged, snapshot))
        return false;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(snapshot).constData(), times, 0) == 0;
}

} // namespace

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

void FuseHost::applyStaged(const ItemIdentifier& identifier, struct stat* attributes)
{
    QString path;
    {
        std::lock_guard lock(m_contentsMutex);
        const auto found = m_staged.constFind(identifier);
        if (found == m_staged.constEnd())
            return;
        path = found->path;
    }
    // The staged copy is what the mount shows until the server has it.
    struct stat staged {};
    if (::stat(QFile::encodeName(path).constData(), &staged) != 0)
        return;
    attributes->st_size = staged.st_size;
    attributes->st_blocks = (staged.st_size + 511) / 512;
    attributes->st_mtim = staged.st_mtim;
    attributes->st_ctim = staged.st_mtim;
}

int FuseHost::writeBack(const ItemIdentifier& identifier, const Request& request)
{
    const std::shared_ptr<std::mutex> load = contentLock(identifier);
    std::lock_guard loading(*load);
    QString path;
    std::shared_ptr<StagedChanges> changes;
    {
        std::lock_guard lock(m_contentsMutex);
        const auto found = m_staged.constFind(identifier);
        if (found == m_staged.constEnd() || !found->dirty())
            return 0;
        path = found->path;
        changes = found->changes;
    }
    const QString snapshot = path + QStringLiteral(".sent");
    for (int attempt = 0;; ++attempt) {
        // First in place; when writes came in while that upload read the copy, the server may have got
        // a mix, so the second goes from a snapshot no writer touches.
        const bool fromSnapshot = attempt > 0;
        quint64 generation = 0;
        {
            std::unique_lock gate(changes->gate);
            generation = changes->generation.load();
            if (fromSnapshot && !snapshotOf(path, snapshot)) {
                BKH_LOG_ERROR(QStringLiteral("write-back of ") + identifier + QStringLiteral(" could not take a snapshot"));
                return EIO;
            }
        }
        ItemPtr result;
        const int error = sendContents(identifier, fromSnapshot ? snapshot : path, request, &result);
        if (fromSnapshot)
            ::unlink(QFile::encodeName(snapshot).constData());
        bool changedMeanwhile = false;
        if (!fromSnapshot) {
            std::unique_lock gate(changes->gate);
            changedMeanwhile = changes->generation.load() != generation;
        }
        if (changedMeanwhile) {
            BKH_LOG_INFO(QStringLiteral("write-back of ") + identifier
                         + QStringLiteral(" changed while it was sent; sending it again from a snapshot"));
            continue;
        }
        if (error) {
            BKH_LOG_ERROR(QStringLiteral("write-back of ") + identifier + QStringLiteral(" failed, kept for a later try"));
            return error;
        }
        {
            // Changes after the snapshot keep the copy dirty for the next write-back.
            std::lock_guard lock(m_contentsMutex);
            const auto found = m_staged.find(identifier);
            if (found != m_staged.end() && found->changes == changes)
                found->sent = generation;
        }
        replaceItem(result);
        BKH_LOG_INFO(QStringLiteral("written back ") + identifier);
        return 0;
    }
}

int FuseHost::sendContents(const ItemIdentifier& identifier, const QString& contents, const Request& request,
                           ItemPtr* result)
{
    const auto known = inoOf(identifier);
    const auto current = known ? node(*known) : std::nullopt;
    struct stat st {};
    if (!current || !current->item || ::stat(QFile::encodeName(contents).constData(), &st) != 0) {
        BKH_LOG_ERROR(QStringLiteral("write-back of ") + identifier + QStringLiteral(" found no item or no staged copy"));
        return EIO;
    }
    auto changed = TemplateItem::of(*current->item);
    changed->identifier = identifier;
    changed->size = quint64(st.st_size);
    changed->modified = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec, Qt::UTC);
    ItemFields fields = ItemField::contents | ItemField::contentModificationDate;
    std::optional<QString> sent = contents;
    *result = changed;
    // One kind of change per request, for as long as the extension hands fields back.
    for (int round = 0; fields && round < 8; ++round) {
        const calls::ChangeResult done = calls::modifyItem(*m_extension, *result, fields, sent, request, m_options.fetchTimeout);
        if (done.error) {
            BKH_LOG_ERROR(QStringLiteral("sending ") + identifier + QStringLiteral(" failed: ") + done.error->text());
            return changeFailure(*done.error);
        }
        if (fields & ItemField::contents)
            sent.reset();
        fields = done.pending & ~ItemField::contents;
        *result = done.item;
    }
    return 0;
}

void FuseHost::releaseWriter(const ItemIdentifier& identifier, const Request& request)
{
    writeBack(identifier, request);
    {
        std::lock_guard lock(m_contentsMutex);
        auto found = m_staged.find(identifier);
        if (found != m_staged.end())
            found->writers = std::max(0, found->writers - 1);
    }
    finishStaged(identifier);
}

void FuseHost::finishStaged(const ItemIdentifier& identifier)
{
    const std::shared_ptr<std::mutex> load = contentLock(identifier);
    std::lock_guard loading(*load);
    const auto known = inoOf(identifier);
    const auto current = known ? node(*known) : std::nullopt;
    std::unique_lock lock(m_contentsMutex);
    auto found = m_staged.find(identifier);
    if (found == m_staged.end() || found->writers > 0 || found->dirty())
        return;
    // On the server now: the copy becomes the cached contents of the item's current version.
    const QString target = contentPath(identifier);
    struct stat st {};
    if (current && current->item && ::stat(QFile::encodeName(found->path).constData(), &st) == 0
        && ::rename(QFile::encodeName(found->path).constData(), QFile::encodeName(target).constData()) == 0) {
        m_contents.insert(identifier, CachedContents{current->item->itemVersion().contentVersion, target, false});
        m_budget.add(identifier, quint64(st.st_size));
    } else {
        ::unlink(QFile::encodeName(found->path).constData());
    }
    m_staged.erase(found);
    lock.unlock();
    evictOverflow();
}

int FuseHost::writeBackAll()
{
    QList<ItemIdentifier> dirty;
    {
        std::lock_guard lock(m_contentsMutex);
        for (auto it = m_staged.constBegin(); it != m_staged.constEnd(); ++it)
            if (it->dirty())
                dirty.append(it.key());
    }
    int failed = 0;
    const Request request = Request::forProcess(getpid());
    for (const ItemIdentifier& identifier : dirty) {
        if (writeBack(identifier, request) != 0)
            ++failed;
        else
            finishStaged(identifier);
    }
    return failed;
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
    bool otherWriters = false;
    {
        std::lock_guard lock(m_contentsMutex);
        otherWriters = m_staged.value(current->identifier).writers > 1;
    }
    if (otherWriters) {
        // An open handle writes it back when it closes.
        std::lock_guard lock(m_contentsMutex);
        m_staged[current->identifier].writers -= 1;
        return result;
    }
    const int written = writeBack(current->identifier, request);
    releaseWriter(current->identifier, request);
    return result ? result : written;
}

int FuseHost::touch(quint64 ino, const QDateTime& modified, const Request& request)
{
    const auto current = node(ino);
    if (!current || !current->item)
        return ENOENT;
    if (!(current->item->capabilities() & Capability::allowsWriting))
        return EACCES;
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
