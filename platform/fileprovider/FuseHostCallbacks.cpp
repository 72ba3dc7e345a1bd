// The FUSE callbacks: each request handed to the host's handlers.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/TemplateItem.h"
#include "platform/core/Log.h"

#include <QFile>

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {
namespace {

using namespace std::chrono;

constexpr fuse_ino_t rootIno = FUSE_ROOT_ID;

FuseHost& hostOf(fuse_req_t req)
{
    return *static_cast<FuseHost*>(fuse_req_userdata(req));
}

Request requestOf(fuse_req_t req)
{
    const fuse_ctx* context = fuse_req_ctx(req);
    return Request::forProcess(context ? context->pid : 0);
}

timespec timespecOf(const std::optional<QDateTime>& date)
{
    timespec value{};
    if (date && date->isValid()) {
        const qint64 ms = date->toMSecsSinceEpoch();
        value.tv_sec = ms / 1000;
        value.tv_nsec = (ms % 1000) * 1000000;
        if (value.tv_nsec < 0) {
            value.tv_sec -= 1;
            value.tv_nsec += 1000000000;
        }
    }
    return value;
}

struct stat attributesOf(const ItemPtr& item, fuse_ino_t ino)
{
    struct stat st {};
    st.st_ino = ino;
    // Asked for every entry shown: the host's ids do not change while it runs.
    static const uid_t uid = getuid();
    static const gid_t gid = getgid();
    st.st_uid = uid;
    st.st_gid = gid;
    const Capabilities caps = item->capabilities();
    const bool writable = caps & Capability::allowsWriting;
    if (item->isFolder()) {
        st.st_mode = S_IFDIR | (caps == 0 ? 0000 : writable ? 0755 : 0555);
        st.st_nlink = 2;
    } else {
        // As the kernel's SMB client shows a Windows share's files: a program built here runs from here.
        st.st_mode = S_IFREG | (caps == 0 ? 0000 : writable ? 0755 : 0555);
        st.st_nlink = 1;
        st.st_size = off_t(item->documentSize().value_or(0));
    }
    // cp and most tools size their writes by this: fewer requests through the kernel. (1 MiB measured
    // slower here than 512 KiB.) A folder's sizes the C library's buffer for each opendir() of it: a page,
    // as on a local disk, not half a megabyte of the program's heap for every folder it walks.
    st.st_blksize = item->isFolder() ? 4096 : 512 * 1024;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim = timespecOf(item->contentModificationDate());
    st.st_ctim = st.st_mtim;
    st.st_atim = timespecOf(item->lastUsedDate() ? item->lastUsedDate() : item->contentModificationDate());
    return st;
}

struct DirHandle {
    ItemIdentifier folder;
    quint64 since = 0;   // the item epoch before the entries were taken
    std::vector<std::pair<ItemIdentifier, ItemPtr>> entries;
    int readAheadDepth = 0;   // at the first readdir
};

} // namespace

struct FuseHost::Handlers {
    /// The item's attributes with its local copy's size and date while it waits for the server. A
    /// copy that went to the server after the item was taken is gone from the staged ones by now:
    /// the item the write-back left counts instead of the older one.
    static struct stat shownAttributes(FuseHost& host, const ItemIdentifier& identifier, const ItemPtr& item,
                                       fuse_ino_t ino, std::optional<quint64> since)
    {
        struct stat st = attributesOf(item, ino);
        if (!host.applyStaged(identifier, &st) && since) {
            if (const ItemPtr settled = host.m_listings.preferSettled(*since, item); settled != item) {
                st = attributesOf(settled, ino);
                host.applyStaged(identifier, &st);
            }
        }
        if (S_ISDIR(st.st_mode))
            if (const std::optional<QDateTime> own = host.m_listings.ownDate(identifier))
                st.st_atim = st.st_ctim = st.st_mtim = timespecOf(own);
        return st;
    }

    /// `since`: the item epoch before `item` was taken from a listing or node.
    static fuse_entry_param entryOf(FuseHost& host, const ItemPtr& item, fuse_ino_t ino,
                                    std::optional<quint64> since = std::nullopt)
    {
        return entryOf(host, item, item->itemIdentifier(), ino, since);
    }

    /// `identifier`: the item's own, made once per entry (an item builds it on every call).
    static fuse_entry_param entryOf(FuseHost& host, const ItemPtr& item, const ItemIdentifier& identifier, fuse_ino_t ino,
                                    std::optional<quint64> since)
    {
        return entryWith(host, identifier, ino, shownAttributes(host, identifier, item, ino, since));
    }

    static fuse_entry_param entryWith(FuseHost& host, const ItemIdentifier& identifier, fuse_ino_t ino,
                                      const struct stat& attributes)
    {
        fuse_entry_param e{};
        e.ino = ino;
        e.generation = 1;
        e.attr = attributes;
        e.attr_timeout = e.entry_timeout = kernelTimeout(host, identifier);
        return e;
    }

    /// As long as the host itself would answer without asking, at least the kernel's own second: a
    /// colleague's change shows as late as before (the window and a second), and a change the host
    /// learns of meanwhile drops the kernel's entry (the invalidation queue).
    static double kernelTimeout(FuseHost& host, const ItemIdentifier& identifier)
    {
        if (!host.m_connected.load())
            return host.m_options.kernelCacheSeconds;
        const double known = double(host.m_listings.knownFor(identifier).count()) / 1000.0;
        return std::max(host.m_options.kernelCacheSeconds, known);
    }

    static void replyError(fuse_req_t req, int error) { fuse_reply_err(req, error); }

    static void init(void* userdata, fuse_conn_info* conn)
    {
        if (conn->capable & FUSE_CAP_SPLICE_WRITE)
            conn->want |= FUSE_CAP_SPLICE_WRITE;
        // Written bytes are spliced from the kernel through a pipe, whose size a user may raise
        // only to 1 MiB: a request with its header has to fit, or the library reads every write.
        if (conn->capable & FUSE_CAP_SPLICE_READ) {
            conn->want |= FUSE_CAP_SPLICE_READ;
            conn->max_write = std::min<unsigned>(conn->max_write, 1024 * 1024 - 4096);
        }
        if (conn->capable & FUSE_CAP_READDIRPLUS)
            conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }

    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        // Every call naming such an entry (stat, create, unlink, link, mknod...) starts here.
        if (std::strlen(name) > nameMax)
            return replyError(req, ENAMETOOLONG);
        FuseHost& host = hostOf(req);
        host.m_lookups += 1;
        const auto parentNode = host.m_nodes.node(parent);
        if (!parentNode)
            return replyError(req, ENOENT);
        int error = 0;
        const quint64 since = host.m_listings.epoch();
        // What the drive wrote, or what the server told a moment ago, answers without asking.
        ItemPtr found = host.m_connected.load() ? host.m_listings.known(parentNode->identifier, QString::fromUtf8(name))
                                                : nullptr;
        if (found)
            host.m_folderUse.listed(parentNode->identifier);
        else
            found = host.shownEntry(parentNode->identifier, QString::fromUtf8(name), requestOf(req), &error, parent);
        if (error)
            return replyError(req, error);
        if (!found) {
            // Not kept by the kernel: it compares names by their bytes, and would go on answering that the
            // name is missing once the share has it in another case.
            fuse_entry_param e{};
            fuse_reply_entry(req, &e);
            return;
        }
        const ItemPtr item = host.m_listings.preferSettled(since, found);
        const ItemIdentifier identifier = item->itemIdentifier();
        const QString asked = QString::fromUtf8(name);
        const bool spelledOtherwise = item->filename() != asked;
        const fuse_ino_t ino =
            spelledOtherwise ? host.m_nodes.rememberSpelling(childIdentifier(item->parentItemIdentifier(), asked),
                                                             identifier, item, since)
                             : host.m_nodes.remember(identifier, item, true, since);
        fuse_entry_param e = entryOf(host, item, identifier, ino, since);
        // Looked up again on every use: the kernel is not told when the item this spelling reaches is
        // renamed or replaced.
        if (spelledOtherwise)
            e.entry_timeout = 0;
        if (fuse_reply_entry(req, &e) != 0)
            host.m_nodes.forget(ino, 1);
    }

    static void forgetNode(FuseHost& host, fuse_ino_t ino, uint64_t nlookup)
    {
        host.m_nodes.forget(ino, nlookup);
        // The last handle on an unlinked file is closed: its copy goes.
        if (!host.m_nodes.node(ino))
            host.dropUnlinkedCopy(ino);
    }

    static void forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
    {
        forgetNode(hostOf(req), ino, nlookup);
        fuse_reply_none(req);
    }

    static void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets)
    {
        for (size_t i = 0; i < count; ++i)
            forgetNode(hostOf(req), forgets[i].ino, forgets[i].nlookup);
        fuse_reply_none(req);
    }

    /// What a stat of the node shows, and how long the kernel may keep it; ENOENT when it is gone.
    /// `since`: the item epoch before the request looked at anything.
    static int nodeAttributes(FuseHost& host, fuse_ino_t ino, quint64 since, struct stat* st, double* timeout)
    {
        const auto node = host.m_nodes.node(ino);
        if (!node || !node->item)
            return ENOENT;
        *st = attributesOf(node->item, ino);
        // Deleted while the kernel still holds it (an open descriptor): no name links to it, and a new
        // file of its name is not it.
        *timeout = host.m_options.kernelCacheSeconds;
        if (ino != rootIno && !host.m_nodes.currentIdentifier(ino)) {
            host.unlinkedAttributes(ino, st);
            st->st_nlink = 0;
        } else {
            *st = shownAttributes(host, node->identifier, node->item, ino, since);
            *timeout = kernelTimeout(host, node->identifier);
        }
        return 0;
    }

    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
    {
        FuseHost& host = hostOf(req);
        struct stat st {};
        double timeout = 0;
        if (const int error = nodeAttributes(host, ino, host.m_listings.epoch(), &st, &timeout))
            return replyError(req, error);
        fuse_reply_attr(req, &st, timeout);
    }

    static void access(fuse_req_t req, fuse_ino_t ino, int mask)
    {
        const auto node = hostOf(req).m_nodes.node(ino);
        if (!node || !node->item)
            return replyError(req, ENOENT);
        const Capabilities caps = node->item->capabilities();
        if (((mask & R_OK) && !(caps & Capability::allowsReading)) || ((mask & W_OK) && !(caps & Capability::allowsWriting))
            || ((mask & X_OK) && !(node->item->isFolder() && (caps & Capability::allowsReading))))
            return replyError(req, EACCES);
        replyError(req, 0);
    }

    static void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
    {
        FuseHost& host = hostOf(req);
        const auto node = host.m_nodes.node(ino);
        if (!node || !node->item)
            return replyError(req, ENOENT);
        if (!node->item->isFolder())
            return replyError(req, ENOTDIR);
        if (!(node->item->capabilities() & Capability::allowsReading))
            return replyError(req, EACCES);
        const quint64 since = host.m_listings.epoch();
        if (!host.m_connected.load())
            return replyError(req, EIO);
        host.m_folderUse.listed(node->identifier);
        const Request request = requestOf(req);
        ItemIdentifier folder = node->identifier;
        bool old = false;
        if (const int error = host.loadFolderForProgram(ino, &folder, request, 0, &old))
            return replyError(req, error);
        const QList<ItemPtr> items = host.m_listings.shown(folder);
        auto handle = std::make_unique<DirHandle>();
        handle->folder = folder;
        // A program listing folders one after the other (rm -rf, cp -r, tar c) finds the next ones read;
        // one opening a folder only to work from it (tar x -C) is no walk of what is beside its work.
        handle->readAheadDepth = old ? 3 : 1;
        handle->since = since;
        handle->entries.reserve(size_t(items.size()));
        for (const ItemPtr& item : items)
            handle->entries.emplace_back(item->itemIdentifier(), item);
        fi->fh = reinterpret_cast<uint64_t>(handle.get());
        fi->cache_readdir = 0;
        host.m_folderUse.opened(handle->folder);
        if (fuse_reply_open(req, fi) != 0) {
            host.m_folderUse.closed(handle->folder);
            return;
        }
        handle.release();
    }

    static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi, bool plus)
    {
        FuseHost& host = hostOf(req);
        auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
        if (handle->readAheadDepth > 0)
            host.readAhead(handle->folder, requestOf(req), std::exchange(handle->readAheadDepth, 0));
        // The kernel asks for up to a megabyte a call: a new buffer was mapped and zeroed on each.
        thread_local std::vector<char> buffer;
        if (buffer.size() < size)
            buffer.resize(size);
        size_t used = 0;
        // Offsets: 1 and 2 follow "." and "..", 3 + i follows entry i.
        for (off_t next = offset; next < off_t(handle->entries.size()) + 2; ++next) {
            struct stat st {};
            size_t added = 0;
            char* at = buffer.data() + used;
            const size_t left = size - used;
            if (next < 2) {
                st.st_ino = ino;
                st.st_mode = S_IFDIR;
                const char* dotName = next == 0 ? "." : "..";
                if (plus) {
                    fuse_entry_param e{};
                    e.attr = st;
                    added = fuse_add_direntry_plus(req, at, left, dotName, &e, next + 1);
                } else {
                    added = fuse_add_direntry(req, at, left, dotName, &st, next + 1);
                }
            } else {
                const auto& [identifier, listed] = handle->entries[size_t(next - 2)];
                const ItemPtr item = host.m_listings.preferSettled(handle->since, listed);
                const QByteArray name = item->filename().toUtf8();
                if (plus) {
                    const fuse_ino_t remembered = host.m_nodes.remember(identifier, item, true, handle->since);
                    const fuse_entry_param e = item == listed ? entryOf(host, item, identifier, remembered, handle->since)
                                                              : entryOf(host, item, remembered, handle->since);
                    const fuse_ino_t entryIno = e.ino;
                    added = fuse_add_direntry_plus(req, at, left, name.constData(), &e, next + 1);
                    if (added > left)
                        host.m_nodes.forget(entryIno, 1);
                } else {
                    st.st_ino = host.m_nodes.remember(identifier, item, false, handle->since);
                    st.st_mode = item->isFolder() ? S_IFDIR : S_IFREG;
                    added = fuse_add_direntry(req, at, left, name.constData(), &st, next + 1);
                }
            }
            if (added > left)
                break;
            used += added;
        }
        fuse_reply_buf(req, buffer.data(), used);
    }

    static void readdirPlain(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi)
    {
        readdir(req, ino, size, offset, fi, false);
    }

    static void readdirPlus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi)
    {
        readdir(req, ino, size, offset, fi, true);
    }

    static void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
    {
        std::unique_ptr<DirHandle> handle(reinterpret_cast<DirHandle*>(fi->fh));
        hostOf(req).m_folderUse.closed(handle->folder);
        fuse_reply_err(req, 0);
    }

    static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
    {
        FuseHost& host = hostOf(req);
        const auto node = host.m_nodes.node(ino);
        if (!node || !node->item)
            return replyError(req, ENOENT);
        if (node->item->isFolder())
            return replyError(req, EISDIR);
        if (!host.m_connected.load())
            return replyError(req, EIO);
        const Request request = requestOf(req);
        const bool wantsWrite = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC);
        // The item's current state decides, the lock state included (what the server last told when it
        // cannot be asked); a new file not on the server yet is only here.
        ItemIdentifier identifier = node->identifier;
        ItemResult lookedUp{host.m_listings.local(identifier), std::nullopt};
        if (!lookedUp.item && !wantsWrite)
            lookedUp.item = host.heldForReading(identifier, request);
        // Read below a rename the server has not made yet: looked up where the server has it, and the
        // rename not waited for.
        bool elsewhere = false;
        if (!lookedUp.item) {
            const quint64 since = host.m_listings.epoch();
            const ItemIdentifier onServer = host.m_changes.serverPathOf(identifier);
            if (!wantsWrite && onServer != identifier && host.m_changes.renameCovers(identifier)) {
                lookedUp = calls::item(*host.m_extension, onServer, request, host.m_options.requestTimeout);
                elsewhere = lookedUp.item != nullptr;
                if (elsewhere)
                    lookedUp.item = TemplateItem::at(*lookedUp.item, identifier);
                else if (!lookedUp.error || lookedUp.error->isNoSuchItem())
                    // The rename was being sent, and may be there now.
                    lookedUp = calls::item(*host.m_extension, identifier, request, host.m_options.requestTimeout);
            } else {
                host.settleRenames(identifier);
                // A hung server is an outage: what the drive holds opens once the look-up is not answered in time.
                std::optional<ItemResult> answer;
                if (!wantsWrite && (node->item->capabilities() & Capability::allowsReading)
                    && host.holdsContents(identifier, node->item)) {
                    answer = host.lookUpHeld(identifier, request);
                    if (!answer)
                        return openKnown(req, host, *node, fi, ETIMEDOUT);
                }
                lookedUp = answer ? *answer : calls::item(*host.m_extension, identifier, request, host.m_options.requestTimeout);
            }
            // A folder above was renamed on the server before the node followed: asked again by its new path.
            for (int again = 0; again < 3 && lookedUp.error && lookedUp.error->isNoSuchItem(); ++again) {
                const auto moved = host.movedSince(ino, identifier);
                if (!moved)
                    break;
                identifier = *moved;
                lookedUp = {host.m_listings.local(identifier), std::nullopt};
                if (!lookedUp.item)
                    lookedUp = calls::item(*host.m_extension, identifier, request, host.m_options.requestTimeout);
            }
            if (lookedUp.error && lookedUp.error->isNoSuchItem() && host.hasUnsentChanges(identifier)) {
                // Its save is still on the way (a rename's target whose server entry went first): the
                // local copy is the file.
                lookedUp = {node->item, std::nullopt};
            } else if (lookedUp.error && lookedUp.error->isNoSuchItem() && host.m_changes.renameCovers(identifier)) {
                // A rename above waits: the server has it under the path it had before, as the mount knows it.
                lookedUp = {node->item, std::nullopt};
            } else if (lookedUp.error && lookedUp.error->isNoSuchItem()) {
                // A listing from before a change of ours or a colleague's still showed it: it goes, and the
                // kernel looks the name up again (an open with O_CREAT then makes the file).
                host.m_listings.apply({}, {identifier}, since);
                return replyError(req, ESTALE);
            } else if (lookedUp.error || !lookedUp.item) {
                const int error = lookedUp.error ? lookedUp.error->errnoValue() : EIO;
                // The server could not be asked: a file read before opens as it was then, and a save over
                // it goes up once the server answers (over the version it was made from, else beside it).
                const bool known = error != ENOENT && (node->item->capabilities() & Capability::allowsReading);
                if (known && !wantsWrite)
                    return openKnown(req, host, *node, fi, error);
                if (!known || !lookedUp.error || !lookedUp.error->serverUnreachable
                    || !(node->item->capabilities() & Capability::allowsWriting))
                    return replyError(req, error);
                lookedUp = {node->item, std::nullopt};
                BKH_LOG_INFO(QStringLiteral("the server cannot be asked; opened for writing as last known: ") + identifier);
            } else if (!elsewhere) {
                lookedUp.item = host.m_listings.preferSettled(since, lookedUp.item);
                host.m_listings.replaceItem(lookedUp.item);
            }
        }
        const Capabilities caps = lookedUp.item->capabilities();
        if (!(caps & Capability::allowsReading) || (wantsWrite && !(caps & Capability::allowsWriting)))
            return replyError(req, EACCES);
        auto handle = std::make_unique<FileHandle>();
        handle->writable = wantsWrite;
        bool keepCache = false;
        int error = 0;
        // A folder rename above moved the file while it was opened (its contents went from under the old
        // path: ENOENT, ESTALE, or EIO once they kept going): opened again where it is now.
        for (int again = 0; again < 4; ++again) {
            handle->identifier = identifier;
            error = wantsWrite ? host.openForWriting(identifier, lookedUp.item, fi->flags & O_TRUNC, request, req,
                                                     &handle->fd, &handle->changes)
                               : host.openContents(identifier, lookedUp.item, request, req, &handle->fd, &keepCache,
                                                   &handle->contentsInUse, &handle->fetch);
            if (error != ESTALE && error != ENOENT && error != EIO)
                break;
            const auto moved = host.movedSince(ino, identifier);
            if (!moved)
                break;
            identifier = *moved;
        }
        if (error)
            return replyError(req, error);
        if (wantsWrite) {
            handle->sizeLimit = host.m_extension->fileSizeLimit();
            handle->changes->openedThrough(ino);
        }
        fi->keep_cache = keepCache && !wantsWrite;
        // A reader's close has nothing to commit: the kernel sends no FLUSH for it.
        fi->noflush = !wantsWrite;
        fi->fh = reinterpret_cast<uint64_t>(handle.get());
        handle->folder = lookedUp.item->parentItemIdentifier();
        host.m_folderUse.opened(handle->folder);
        if (fuse_reply_open(req, fi) != 0) {
            const ItemIdentifier openedAs = handle->identifier;
            releaseHandle(host, std::move(handle), openedAs);
            return;
        }
        handle.release();
    }

    /// Closes a file handle: its staged copy is released, its folder and cached file are no longer
    /// held open by it.
    static void releaseHandle(FuseHost& host, std::unique_ptr<FileHandle> handle,
                              const std::optional<ItemIdentifier>& writtenAs = std::nullopt)
    {
        ::close(handle->fd);
        if (handle->writable && writtenAs)
            host.releaseWriter(*writtenAs, handle->changes);
        if (!handle->folder.isEmpty())
            host.m_folderUse.closed(handle->folder);
        const bool wasReading = handle->contentsInUse != nullptr;
        if (handle->fetch)
            host.letGoOf(handle->fetch);
        handle.reset();
        // A file larger than the cache's limit goes once it is closed.
        if (wasReading)
            host.m_contents.evictOverflow();
    }

    /// Opens the node's last known contents for reading, or answers `otherwise`.
    static void openKnown(fuse_req_t req, FuseHost& host, const Node& node, fuse_file_info* fi, int otherwise)
    {
        auto handle = std::make_unique<FileHandle>();
        handle->identifier = node.identifier;
        bool keepCache = false;
        const QByteArray version = node.item->itemVersion().contentVersion;
        int error = host.openKnownContents(node.identifier, version, &handle->fd, &keepCache, &handle->contentsInUse);
        // Read a moment ago, its fetch not ended yet (the host busy): that end is waited for.
        if (error && host.m_contents.fetchOf(node.identifier, version))
            error = host.openContents(node.identifier, node.item, requestOf(req), req, &handle->fd, &keepCache,
                                      &handle->contentsInUse, &handle->fetch);
        if (error)
            return replyError(req, otherwise);
        BKH_LOG_INFO(QStringLiteral("the server cannot be asked; opened the known contents of ") + node.identifier);
        fi->keep_cache = keepCache;
        fi->noflush = 1;
        fi->fh = reinterpret_cast<uint64_t>(handle.get());
        handle->folder = node.item->parentItemIdentifier();
        host.m_folderUse.opened(handle->folder);
        if (fuse_reply_open(req, fi) != 0) {
            releaseHandle(host, std::move(handle));
            return;
        }
        handle.release();
    }

    static FileHandle& handleOf(fuse_file_info* fi) { return *reinterpret_cast<FileHandle*>(fi->fh); }

    static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi)
    {
        FileHandle& handle = handleOf(fi);
        // A file still being fetched: the read waits for its own bytes only.
        if (handle.fetch) {
            if (const int error = hostOf(req).readFetched(*handle.fetch, quint64(offset), quint64(size), handle.identifier,
                                                          requestOf(req), req))
                return replyError(req, error == ETIMEDOUT || error == EINTR ? error : EIO);
        }
        fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
        buffer.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        buffer.buf[0].fd = handle.fd;
        buffer.buf[0].pos = offset;
        fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
    }

    // The written bytes may come in a pipe spliced from the kernel: they go into the copy without
    // passing through our memory.
    static void writeBuf(fuse_req_t req, fuse_ino_t ino, fuse_bufvec* data, off_t offset, fuse_file_info* fi)
    {
        const size_t size = fuse_buf_size(data);
        FileHandle& handle = handleOf(fi);
        if (!handle.writable)
            return replyError(req, EBADF);
        if (handle.sizeLimit && quint64(offset) + size > *handle.sizeLimit) {
            // Refused now, not after the upload: the server never sees any of it.
            if (const auto identifier = hostOf(req).m_nodes.currentIdentifier(ino))
                hostOf(req).refuseStaged(*identifier);
            return replyError(req, EFBIG);
        }
        // The handle holds its staged copy whatever the copy is renamed to meanwhile.
        ssize_t written = 0;
        int error = 0;
        fuse_bufvec copy = FUSE_BUFVEC_INIT(size);
        copy.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        copy.buf[0].fd = handle.fd;
        copy.buf[0].pos = offset;
        handle.changes->apply([&] {
            written = fuse_buf_copy(&copy, data, fuse_buf_copy_flags(0));
            error = written < 0 ? int(-written) : 0;
            return written > 0;
        });
        // A failed local write leaves a copy that is not what the program meant; its later writes and
        // flush make it whole again.
        if (error) {
            handle.changes->broken.store(true);
            return replyError(req, error);
        }
        handle.changes->broken.store(false);
        fuse_reply_write(req, size_t(written));
    }

    // A close returns once the copy and its journal record are written: the write-back queue sends it.
    static void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
    {
        FileHandle& handle = handleOf(fi);
        const auto identifier = handle.writable ? hostOf(req).m_nodes.currentIdentifier(ino) : std::nullopt;
        replyError(req, identifier ? hostOf(req).commitStaged(*identifier, handle.changes, false) : 0);
    }

    // As on a local disk: copy and record are on the disk when it returns.
    static void fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi)
    {
        FileHandle& handle = handleOf(fi);
        const auto identifier = handle.writable ? hostOf(req).m_nodes.currentIdentifier(ino) : std::nullopt;
        if (!identifier)
            return replyError(req, 0);
        if (::fdatasync(handle.fd) != 0)
            return replyError(req, errno);
        replyError(req, hostOf(req).commitStaged(*identifier, handle.changes, true));
    }

    static void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
    {
        std::unique_ptr<FileHandle> handle(&handleOf(fi));
        // A deleted file's staged copy went with it.
        const auto identifier = handle->writable ? hostOf(req).m_nodes.currentIdentifier(ino) : std::nullopt;
        releaseHandle(hostOf(req), std::move(handle), identifier);
        fuse_reply_err(req, 0);
    }

    static void statfs(fuse_req_t req, fuse_ino_t)
    {
        struct statvfs st {};
        st.f_bsize = 4096;
        st.f_frsize = 4096;
        st.f_blocks = st.f_bfree = st.f_bavail = quint64(1) << 32;
        st.f_files = st.f_ffree = st.f_favail = quint64(1) << 32;
        st.f_namemax = nameMax;
        fuse_reply_statfs(req, &st);
    }

    static void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi)
    {
        FuseHost& host = hostOf(req);
        quint64 ino = 0;
        ItemPtr item;
        auto handle = std::make_unique<FileHandle>();
        const int error =
            host.createEntry(parent, QString::fromUtf8(name), false, requestOf(req), &ino, &item, &handle->fd, &handle->changes);
        // The share has the name in another case, which the kernel had not been told: it looks the name up
        // again on ESTALE and opens that file.
        if (error == EEXIST && !(fi->flags & O_EXCL))
            return replyError(req, ESTALE);
        if (error)
            return replyError(req, error);
        handle->identifier = item->itemIdentifier();
        handle->writable = true;
        handle->changes->openedThrough(ino);
        handle->folder = item->parentItemIdentifier();
        host.m_folderUse.opened(handle->folder);
        handle->sizeLimit = host.m_extension->fileSizeLimit();
        host.m_listings.changedHere(handle->folder);
        // The item was made from the open copy a moment ago: its size and date are the copy's.
        const fuse_entry_param e = entryWith(host, handle->identifier, ino, attributesOf(item, ino));
        fi->fh = reinterpret_cast<uint64_t>(handle.get());
        if (fuse_reply_create(req, &e, fi) != 0) {
            const ItemIdentifier identifier = handle->identifier;
            releaseHandle(host, std::move(handle), identifier);
            host.m_nodes.forget(ino, 1);
            return;
        }
        handle.release();
    }

    static void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t)
    {
        FuseHost& host = hostOf(req);
        quint64 ino = 0;
        ItemPtr item;
        const int error = host.createEntry(parent, QString::fromUtf8(name), true, requestOf(req), &ino, &item, nullptr, nullptr);
        if (error)
            return replyError(req, error);
        // What is made in it is looked up without listing it first.
        host.m_listings.listEmpty(item->itemIdentifier());
        host.m_listings.changedHere(item->parentItemIdentifier());
        const fuse_entry_param e = entryOf(host, item, ino);
        if (fuse_reply_entry(req, &e) != 0)
            host.m_nodes.forget(ino, 1);
    }

    /// The folders' dates move with what a program changed in them, as on a local disk.
    static void changedIn(FuseHost& host, std::initializer_list<fuse_ino_t> folders)
    {
        for (const fuse_ino_t folder : folders)
            if (const auto node = host.m_nodes.node(folder))
                host.m_listings.changedHere(node->identifier);
    }

    static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        FuseHost& host = hostOf(req);
        const int error = host.removeEntry(parent, QString::fromUtf8(name), false, requestOf(req));
        if (!error)
            changedIn(host, {parent});
        replyError(req, error);
    }

    static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        FuseHost& host = hostOf(req);
        const int error = host.removeEntry(parent, QString::fromUtf8(name), true, requestOf(req));
        if (!error)
            changedIn(host, {parent});
        replyError(req, error);
    }

    static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                       unsigned int flags)
    {
        FuseHost& host = hostOf(req);
        const int error =
            host.renameEntry(parent, QString::fromUtf8(name), newParent, QString::fromUtf8(newName), flags, requestOf(req));
        if (!error)
            changedIn(host, {parent, newParent});
        replyError(req, error);
    }

    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi)
    {
        FuseHost& host = hostOf(req);
        const quint64 since = host.m_listings.epoch();
        const Request request = requestOf(req);
        if (toSet & FUSE_SET_ATTR_SIZE) {
            int error = 0;
            if (fi && fi->fh && handleOf(fi).writable) {
                FileHandle& handle = handleOf(fi);
                if (handle.sizeLimit && quint64(attr->st_size) > *handle.sizeLimit) {
                    if (const auto identifier = host.m_nodes.currentIdentifier(ino))
                        host.refuseStaged(*identifier);
                    return replyError(req, EFBIG);
                }
                handle.changes->apply([&] {
                    error = ::ftruncate(handle.fd, attr->st_size) == 0 ? 0 : errno;
                    return error == 0;
                });
            } else {
                error = host.truncate(ino, quint64(attr->st_size), request);
            }
            if (error)
                return replyError(req, error);
        }
        if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
            timespec modified = attr->st_mtim;
            if (toSet & FUSE_SET_ATTR_MTIME_NOW)
                ::clock_gettime(CLOCK_REALTIME, &modified);
            int error = 0;
            if (fi && fi->fh && handleOf(fi).writable) {
                // Through the program's own handle (cp -p): its copy carries the date to the server.
                FileHandle& handle = handleOf(fi);
                const timespec times[2] = {{0, UTIME_OMIT}, modified};
                handle.changes->apply([&] {
                    error = ::futimens(handle.fd, times) == 0 ? 0 : errno;
                    return error == 0;
                });
            } else {
                error = host.touch(ino, modified, request);
            }
            if (error)
                return replyError(req, error);
        }
        // Modes and owners are the capabilities' to say; changing them is accepted and changes nothing.
        // The answer is what a stat would show now, kept as long: a stat after the change need not ask.
        struct stat st {};
        double timeout = 0;
        if (const int error = nodeAttributes(host, ino, since, &st, &timeout))
            return replyError(req, error);
        fuse_reply_attr(req, &st, timeout);
    }
};

const fuse_lowlevel_ops* FuseHost::operations()
{
    static const fuse_lowlevel_ops table = [] {
        fuse_lowlevel_ops ops{};
        ops.init = Handlers::init;
        ops.lookup = Handlers::lookup;
        ops.forget = Handlers::forget;
        ops.forget_multi = Handlers::forgetMulti;
        ops.getattr = Handlers::getattr;
        ops.setattr = Handlers::setattr;
        ops.access = Handlers::access;
        ops.opendir = Handlers::opendir;
        ops.readdir = Handlers::readdirPlain;
        ops.readdirplus = Handlers::readdirPlus;
        ops.releasedir = Handlers::releasedir;
        ops.open = Handlers::open;
        ops.read = Handlers::read;
        ops.release = Handlers::release;
        ops.statfs = Handlers::statfs;
        ops.create = Handlers::create;
        ops.mkdir = Handlers::mkdir;
        ops.unlink = Handlers::unlink;
        ops.rmdir = Handlers::rmdir;
        ops.write_buf = Handlers::writeBuf;
        ops.flush = Handlers::flush;
        ops.fsync = Handlers::fsync;
        ops.rename = Handlers::rename;
        return ops;
    }();
    return &table;
}

} // namespace fp
