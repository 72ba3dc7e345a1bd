#define FUSE_USE_VERSION 312
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/core/Log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstring>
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
    st.st_uid = getuid();
    st.st_gid = getgid();
    const Capabilities caps = item->capabilities();
    const bool writable = caps & Capability::allowsWriting;
    if (item->isFolder()) {
        st.st_mode = S_IFDIR | (caps == 0 ? 0000 : writable ? 0755 : 0555);
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | (caps == 0 ? 0000 : writable ? 0644 : 0444);
        st.st_nlink = 1;
        st.st_size = off_t(item->documentSize().value_or(0));
    }
    // cp and most tools size their writes by this: fewer requests through the kernel. (1 MiB measured
    // slower here than 512 KiB.)
    st.st_blksize = 512 * 1024;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim = timespecOf(item->contentModificationDate());
    st.st_ctim = st.st_mtim;
    st.st_atim = timespecOf(item->lastUsedDate() ? item->lastUsedDate() : item->contentModificationDate());
    return st;
}

struct DirHandle {
    ItemIdentifier folder;
    std::vector<std::pair<ItemIdentifier, ItemPtr>> entries;
};

} // namespace

// ---- The FUSE callbacks ----

struct FuseHost::Handlers {
    static fuse_entry_param entryOf(FuseHost& host, const ItemPtr& item, fuse_ino_t ino)
    {
        fuse_entry_param e{};
        e.ino = ino;
        e.generation = 1;
        e.attr = attributesOf(item, ino);
        host.applyStaged(item->itemIdentifier(), &e.attr);
        e.attr_timeout = host.m_options.kernelCacheSeconds;
        e.entry_timeout = host.m_options.kernelCacheSeconds;
        return e;
    }

    static void replyError(fuse_req_t req, int error) { fuse_reply_err(req, error); }

    static void init(void* userdata, fuse_conn_info* conn)
    {
        if (conn->capable & FUSE_CAP_SPLICE_WRITE)
            conn->want |= FUSE_CAP_SPLICE_WRITE;
        if (conn->capable & FUSE_CAP_READDIRPLUS)
            conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    }

    static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        FuseHost& host = hostOf(req);
        const auto parentNode = host.node(parent);
        if (!parentNode)
            return replyError(req, ENOENT);
        int error = 0;
        const ListingPtr listing = host.listing(parentNode->identifier, requestOf(req), &error);
        if (!listing)
            return replyError(req, error);
        const auto found = listing->byName.constFind(QString::fromUtf8(name));
        if (found == listing->byName.constEnd()) {
            fuse_entry_param e{};
            e.entry_timeout = host.m_options.kernelCacheSeconds;
            fuse_reply_entry(req, &e);
            return;
        }
        const ItemPtr item = listing->items.at(*found);
        const fuse_ino_t ino = host.remember(item->itemIdentifier(), item, true);
        const fuse_entry_param e = entryOf(host, item, ino);
        if (fuse_reply_entry(req, &e) != 0)
            host.forget(ino, 1);
    }

    static void forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
    {
        hostOf(req).forget(ino, nlookup);
        fuse_reply_none(req);
    }

    static void forgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets)
    {
        for (size_t i = 0; i < count; ++i)
            hostOf(req).forget(forgets[i].ino, forgets[i].nlookup);
        fuse_reply_none(req);
    }

    static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
    {
        FuseHost& host = hostOf(req);
        const auto node = host.node(ino);
        if (!node || !node->item)
            return replyError(req, ENOENT);
        struct stat st = attributesOf(node->item, ino);
        host.applyStaged(node->identifier, &st);
        fuse_reply_attr(req, &st, host.m_options.kernelCacheSeconds);
    }

    static void access(fuse_req_t req, fuse_ino_t ino, int mask)
    {
        const auto node = hostOf(req).node(ino);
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
        const auto node = host.node(ino);
        if (!node || !node->item)
            return replyError(req, ENOENT);
        if (!node->item->isFolder())
            return replyError(req, ENOTDIR);
        if (!(node->item->capabilities() & Capability::allowsReading))
            return replyError(req, EACCES);
        int error = 0;
        const ListingPtr listing = host.listing(node->identifier, requestOf(req), &error);
        if (!listing)
            return replyError(req, error);
        auto handle = std::make_unique<DirHandle>();
        handle->folder = node->identifier;
        handle->entries.reserve(listing->items.size());
        for (const ItemPtr& item : listing->items)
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
        std::vector<char> buffer(size);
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
                const auto& [identifier, item] = handle->entries[size_t(next - 2)];
                const QByteArray name = item->filename().toUtf8();
                if (plus) {
                    const fuse_ino_t entryIno = host.remember(identifier, item, true);
                    const fuse_entry_param e = entryOf(host, item, entryIno);
                    added = fuse_add_direntry_plus(req, at, left, name.constData(), &e, next + 1);
                    if (added > left)
                        host.forget(entryIno, 1);
                } else {
                    st.st_ino = host.remember(identifier, item, false);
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
        const auto node = host.node(ino);
        if (!node || !node->item)
            return replyError(req, ENOENT);
        if (node->item->isFolder())
            return replyError(req, EISDIR);
        if (!host.m_connected.load())
            return replyError(req, EIO);
        const Request request = requestOf(req);
        // The item's current state decides, the lock state included.
        const ItemResult lookedUp = calls::item(*host.m_extension, node->identifier, request, host.m_options.requestTimeout);
        if (lookedUp.error || !lookedUp.item)
            return replyError(req, lookedUp.error ? lookedUp.error->errnoValue() : EIO);
        host.replaceItem(lookedUp.item);
        const Capabilities caps = lookedUp.item->capabilities();
        const bool wantsWrite = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC);
        if (!(caps & Capability::allowsReading) || (wantsWrite && !(caps & Capability::allowsWriting)))
            return replyError(req, EACCES);
        auto handle = std::make_unique<FileHandle>();
        handle->identifier = node->identifier;
        handle->writable = wantsWrite;
        bool keepCache = false;
        const int error = wantsWrite ? host.openForWriting(node->identifier, lookedUp.item, fi->flags & O_TRUNC, request, req,
                                                           &handle->fd, &handle->changes)
                                     : host.openContents(node->identifier, lookedUp.item, request, req, &handle->fd,
                                                         &keepCache, &handle->contentsInUse);
        if (error)
            return replyError(req, error);
        fi->keep_cache = keepCache && !wantsWrite;
        fi->fh = reinterpret_cast<uint64_t>(handle.get());
        handle->folder = lookedUp.item->parentItemIdentifier();
        host.m_folderUse.opened(handle->folder);
        if (fuse_reply_open(req, fi) != 0) {
            const ItemIdentifier identifier = handle->identifier;
            releaseHandle(host, std::move(handle), request, identifier);
            return;
        }
        handle.release();
    }

    /// Closes a file handle: its staged copy is released, its folder and cached file are no longer
    /// held open by it.
    static void releaseHandle(FuseHost& host, std::unique_ptr<FileHandle> handle, const Request& request,
                              const std::optional<ItemIdentifier>& writtenAs = std::nullopt)
    {
        ::close(handle->fd);
        if (handle->writable && writtenAs)
            host.releaseWriter(*writtenAs, request);
        if (!handle->folder.isEmpty())
            host.m_folderUse.closed(handle->folder);
        const bool wasReading = handle->contentsInUse != nullptr;
        handle.reset();
        // A file larger than the cache's limit goes once it is closed.
        if (wasReading)
            host.evictOverflow();
    }

    static FileHandle& handleOf(fuse_file_info* fi) { return *reinterpret_cast<FileHandle*>(fi->fh); }

    static void read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi)
    {
        fuse_bufvec buffer = FUSE_BUFVEC_INIT(size);
        buffer.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
        buffer.buf[0].fd = handleOf(fi).fd;
        buffer.buf[0].pos = offset;
        fuse_reply_data(req, &buffer, FUSE_BUF_SPLICE_MOVE);
    }

    static void write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info* fi)
    {
        FileHandle& handle = handleOf(fi);
        if (!handle.writable)
            return replyError(req, EBADF);
        // The handle holds its staged copy whatever the copy is renamed to meanwhile.
        ssize_t written = 0;
        int error = 0;
        handle.changes->apply([&] {
            written = ::pwrite(handle.fd, data, size, offset);
            error = written < 0 ? errno : 0;
            return written > 0;
        });
        if (error)
            return replyError(req, error);
        fuse_reply_write(req, size_t(written));
    }

    static void flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
    {
        FileHandle& handle = handleOf(fi);
        const auto identifier = handle.writable ? hostOf(req).currentIdentifier(ino) : std::nullopt;
        // A save that does not reach the server fails the close; its copy stays for a later try.
        replyError(req, identifier ? hostOf(req).writeBack(*identifier, requestOf(req)) : 0);
    }

    static void fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi)
    {
        flush(req, ino, fi);
    }

    static void release(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
    {
        std::unique_ptr<FileHandle> handle(&handleOf(fi));
        // A deleted file's staged copy went with it.
        const auto identifier = handle->writable ? hostOf(req).currentIdentifier(ino) : std::nullopt;
        releaseHandle(hostOf(req), std::move(handle), requestOf(req), identifier);
        fuse_reply_err(req, 0);
    }

    static void statfs(fuse_req_t req, fuse_ino_t)
    {
        struct statvfs st {};
        st.f_bsize = 4096;
        st.f_frsize = 4096;
        st.f_blocks = st.f_bfree = st.f_bavail = quint64(1) << 32;
        st.f_files = st.f_ffree = st.f_favail = quint64(1) << 32;
        st.f_namemax = 255;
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
        if (error)
            return replyError(req, error);
        handle->identifier = item->itemIdentifier();
        handle->writable = true;
        handle->folder = item->parentItemIdentifier();
        host.m_folderUse.opened(handle->folder);
        const fuse_entry_param e = entryOf(host, item, ino);
        fi->fh = reinterpret_cast<uint64_t>(handle.get());
        if (fuse_reply_create(req, &e, fi) != 0) {
            const ItemIdentifier identifier = handle->identifier;
            releaseHandle(host, std::move(handle), requestOf(req), identifier);
            host.forget(ino, 1);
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
        const fuse_entry_param e = entryOf(host, item, ino);
        if (fuse_reply_entry(req, &e) != 0)
            host.forget(ino, 1);
    }

    static void unlink(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        replyError(req, hostOf(req).removeEntry(parent, QString::fromUtf8(name), false, requestOf(req)));
    }

    static void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        replyError(req, hostOf(req).removeEntry(parent, QString::fromUtf8(name), true, requestOf(req)));
    }

    static void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                       unsigned int flags)
    {
        replyError(req, hostOf(req).renameEntry(parent, QString::fromUtf8(name), newParent, QString::fromUtf8(newName),
                                                flags, requestOf(req)));
    }

    static void setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi)
    {
        FuseHost& host = hostOf(req);
        const Request request = requestOf(req);
        if (toSet & FUSE_SET_ATTR_SIZE) {
            int error = 0;
            if (fi && fi->fh && handleOf(fi).writable) {
                FileHandle& handle = handleOf(fi);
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
            const QDateTime modified = (toSet & FUSE_SET_ATTR_MTIME_NOW)
                                           ? QDateTime::currentDateTimeUtc()
                                           : QDateTime::fromMSecsSinceEpoch(qint64(attr->st_mtim.tv_sec) * 1000
                                                                                + attr->st_mtim.tv_nsec / 1000000,
                                                                            Qt::UTC);
            if (const int error = host.touch(ino, modified, request))
                return replyError(req, error);
        }
        // Modes and owners are the capabilities' to say; changing them is accepted and changes nothing.
        const auto node = host.node(ino);
        if (!node || !node->item)
            return replyError(req, ENOENT);
        struct stat st = attributesOf(node->item, ino);
        host.applyStaged(node->identifier, &st);
        fuse_reply_attr(req, &st, 0);
    }

    static void interrupted(fuse_req_t, void* data)
    {
        static_cast<Progress*>(data)->cancel();
    }
};

// ---- The host ----

FuseHost::FuseHost(Options options)
    : m_options(std::move(options))
    , m_budget(m_options.cacheLimitBytes)
    , m_folderUse(m_options.folderIdleAfter)
{
}

FuseHost::~FuseHost()
{
    unmount();
}

QString FuseHost::temporaryDirectory() const
{
    return m_options.cacheDirectory + QStringLiteral("/tmp");
}

QString FuseHost::contentPath(const ItemIdentifier& identifier) const
{
    return m_options.cacheDirectory + QStringLiteral("/contents/")
           + QString::fromLatin1(QCryptographicHash::hash(identifier.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void FuseHost::setOnLoopEnded(std::function<void()> onEnded)
{
    m_onLoopEnded = std::move(onEnded);
}

bool FuseHost::mount(std::shared_ptr<ReplicatedExtension> extension, QString* error)
{
    if (m_mounted.load()) {
        *error = QStringLiteral("already mounted");
        return false;
    }
    QDir().mkpath(m_options.mountPoint);
    for (const QString& folder : {QStringLiteral("/contents"), QStringLiteral("/staging"), QStringLiteral("/tmp")}) {
        if (!QDir().mkpath(m_options.cacheDirectory + folder)) {
            *error = QStringLiteral("cannot make the cache folder ") + m_options.cacheDirectory + folder;
            return false;
        }
        QFile::setPermissions(m_options.cacheDirectory + folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                     | QFileDevice::ExeOwner);
    }
    // Files a run before left behind are known to no table: they would only take room.
    QDir contents(m_options.cacheDirectory + QStringLiteral("/contents"));
    for (const QString& name : contents.entryList(QDir::Files | QDir::Hidden | QDir::System))
        contents.remove(name);
    m_extension = std::move(extension);

    const ItemResult root = calls::item(*m_extension, rootContainer, Request::forProcess(getpid()), m_options.requestTimeout);
    if (!root.item) {
        *error = QStringLiteral("the extension has no root item");
        return false;
    }
    {
        std::lock_guard lock(m_nodesMutex);
        m_nodes[rootIno] = Node{rootContainer, root.item, 1};
        m_inoByIdentifier.insert(rootContainer, rootIno);
    }

    static const fuse_lowlevel_ops operations = [] {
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
        ops.write = Handlers::write;
        ops.flush = Handlers::flush;
        ops.fsync = Handlers::fsync;
        ops.rename = Handlers::rename;
        return ops;
    }();

    const QByteArray fsname = QByteArrayLiteral("-ofsname=brackenhold,subtype=brackenhold");
    char arg0[] = "BKHFileProvider";
    std::vector<char*> argv{arg0, const_cast<char*>(fsname.constData())};
    fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    m_session = fuse_session_new(&args, &operations, sizeof(operations), this);
    fuse_opt_free_args(&args);
    if (!m_session) {
        *error = QStringLiteral("fuse_session_new failed");
        return false;
    }
    if (fuse_session_mount(m_session, QFile::encodeName(m_options.mountPoint).constData()) != 0) {
        fuse_session_destroy(m_session);
        m_session = nullptr;
        *error = QStringLiteral("cannot mount at ") + m_options.mountPoint;
        return false;
    }
    m_mounted.store(true);
    m_stopInvalidations = false;
    m_invalidationThread = std::thread([this] { invalidationLoop(); });
    m_stopSweeps = false;
    m_sweepThread = std::thread([this] { sweepLoop(); });
    m_loop = std::thread([this] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, unsigned(m_options.maxThreads));
        fuse_loop_cfg_set_idle_threads(config, 8);
        fuse_session_loop_mt(m_session, config);
        fuse_loop_cfg_destroy(config);
        const bool wasMounted = m_mounted.exchange(false);
        if (wasMounted)
            BKH_LOG_INFO(QStringLiteral("unmounted from outside: ") + m_options.mountPoint);
        if (m_onLoopEnded)
            m_onLoopEnded();
    });
    BKH_LOG_INFO(QStringLiteral("mounted at ") + m_options.mountPoint);
    return true;
}

void FuseHost::unmount()
{
    if (!m_session)
        return;
    if (m_mounted.exchange(false)) {
        fuse_session_exit(m_session);
        fuse_session_unmount(m_session);
    }
    if (m_loop.joinable())
        m_loop.join();
    {
        std::lock_guard lock(m_sweepMutex);
        m_stopSweeps = true;
    }
    m_sweepCondition.notify_all();
    if (m_sweepThread.joinable())
        m_sweepThread.join();
    {
        std::lock_guard lock(m_invalidationMutex);
        m_stopInvalidations = true;
    }
    m_invalidationCondition.notify_all();
    if (m_invalidationThread.joinable())
        m_invalidationThread.join();
    fuse_session_unmount(m_session);
    fuse_session_destroy(m_session);
    m_session = nullptr;
    if (m_extension)
        m_extension->invalidate();
    BKH_LOG_INFO(QStringLiteral("unmounted ") + m_options.mountPoint);
}

// ---- Nodes ----

quint64 FuseHost::remember(const ItemIdentifier& identifier, const ItemPtr& item, bool countLookup)
{
    std::lock_guard lock(m_nodesMutex);
    quint64 ino = m_inoByIdentifier.value(identifier, 0);
    if (!ino) {
        ino = m_nextIno++;
        m_inoByIdentifier.insert(identifier, ino);
        m_nodes[ino] = Node{identifier, item, 0};
    }
    Node& node = m_nodes[ino];
    if (item)
        node.item = item;
    if (countLookup)
        ++node.lookups;
    return ino;
}

void FuseHost::forget(quint64 ino, quint64 count)
{
    if (ino == rootIno)
        return;
    std::lock_guard lock(m_nodesMutex);
    const auto found = m_nodes.find(ino);
    if (found == m_nodes.end())
        return;
    found->second.lookups -= std::min(found->second.lookups, count);
    if (found->second.lookups == 0) {
        // A deleted node the kernel still held may share its identifier with a newer node.
        if (m_inoByIdentifier.value(found->second.identifier, 0) == ino)
            m_inoByIdentifier.remove(found->second.identifier);
        m_nodes.erase(found);
    }
}

std::optional<FuseHost::Node> FuseHost::node(quint64 ino) const
{
    std::lock_guard lock(m_nodesMutex);
    const auto found = m_nodes.find(ino);
    if (found == m_nodes.end())
        return std::nullopt;
    return found->second;
}

std::optional<ItemIdentifier> FuseHost::currentIdentifier(quint64 ino) const
{
    std::lock_guard lock(m_nodesMutex);
    const auto found = m_nodes.find(ino);
    if (found == m_nodes.end() || m_inoByIdentifier.value(found->second.identifier, 0) != ino)
        return std::nullopt;
    return found->second.identifier;
}

std::optional<quint64> FuseHost::inoOf(const ItemIdentifier& identifier) const
{
    std::lock_guard lock(m_nodesMutex);
    const quint64 ino = m_inoByIdentifier.value(identifier, 0);
    return ino ? std::optional<quint64>(ino) : std::nullopt;
}

// ---- Listings ----

bool FuseHost::isShowableName(const QString& name)
{
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

std::shared_ptr<FuseHost::Listing> FuseHost::makeListing(const QList<ItemPtr>& items, EnumeratorPtr enumerator)
{
    auto listing = std::make_shared<Listing>();
    listing->enumerator = std::move(enumerator);
    listing->fetched = steady_clock::now();
    listing->items.reserve(items.size());
    for (const ItemPtr& item : items) {
        if (!item)
            continue;
        const QString name = item->filename();
        if (!isShowableName(name)) {
            BKH_LOG_WARNING(QStringLiteral("left out an entry whose name cannot be a file name: ") + name);
            continue;
        }
        if (listing->byName.contains(name) || listing->byIdentifier.contains(item->itemIdentifier()))
            continue;
        listing->byName.insert(name, int(listing->items.size()));
        listing->byIdentifier.insert(item->itemIdentifier(), int(listing->items.size()));
        listing->items.append(item);
    }
    return listing;
}

FuseHost::ListingPtr FuseHost::listing(const ItemIdentifier& container, const Request& request, int* error)
{
    if (!m_connected.load()) {
        *error = EIO;
        return nullptr;
    }
    m_folderUse.listed(container);
    std::shared_ptr<std::mutex> load;
    {
        std::lock_guard lock(m_listingsMutex);
        const ListingPtr current = m_listings.value(container);
        // The root changes only when signalled.
        if (current && (container == rootContainer || steady_clock::now() - current->fetched < m_options.listingLifetime))
            return current;
        auto& slot = m_listingLoads[container];
        if (!slot)
            slot = std::make_shared<std::mutex>();
        load = slot;
    }
    // One load per folder at a time; a caller that waited finds the fresh listing.
    std::lock_guard loading(*load);
    ListingPtr current;
    {
        std::lock_guard lock(m_listingsMutex);
        current = m_listings.value(container);
        if (current && (container == rootContainer || steady_clock::now() - current->fetched < m_options.listingLifetime))
            return current;
    }
    if (current && current->enumerator) {
        const ChangesResult changes = calls::changes(current->enumerator, m_options.requestTimeout);
        if (changes.error) {
            BKH_LOG_ERROR(QStringLiteral("changes of ") + container + QStringLiteral(" failed: ") + changes.error->text());
            *error = changes.error->errnoValue();
            return nullptr;
        }
        applyChanges(changes.updated, changes.deleted, {container});
        std::lock_guard lock(m_listingsMutex);
        return m_listings.value(container);
    }
    Error enumeratorError;
    const EnumeratorPtr enumerator = m_extension->enumerator(container, request, &enumeratorError);
    if (!enumerator) {
        BKH_LOG_ERROR(QStringLiteral("no enumerator for ") + container + QStringLiteral(": ") + enumeratorError.text());
        *error = enumeratorError.errnoValue();
        return nullptr;
    }
    const ListingResult result = calls::allItems(enumerator, m_options.requestTimeout);
    if (result.error) {
        BKH_LOG_ERROR(QStringLiteral("listing of ") + container + QStringLiteral(" failed: ") + result.error->text());
        *error = result.error->errnoValue();
        // Not kept: the extension can let the folder go.
        enumerator->invalidate();
        return nullptr;
    }
    const ListingPtr fresh = makeListing(result.items, enumerator);
    std::lock_guard lock(m_listingsMutex);
    m_listings.insert(container, fresh);
    return fresh;
}

void FuseHost::replaceItem(const ItemPtr& item)
{
    const ItemIdentifier identifier = item->itemIdentifier();
    std::optional<quint64> changedIno;
    {
        std::lock_guard lock(m_nodesMutex);
        const quint64 known = m_inoByIdentifier.value(identifier, 0);
        if (known) {
            const ItemPtr old = m_nodes[known].item;
            m_nodes[known].item = item;
            if (!old || attributesDiffer(*old, *item))
                changedIno = known;
        }
    }
    {
        std::lock_guard lock(m_listingsMutex);
        const ItemIdentifier parent = item->parentItemIdentifier();
        const ListingPtr current = m_listings.value(parent);
        if (current) {
            const auto found = current->byIdentifier.constFind(identifier);
            if (found != current->byIdentifier.constEnd() && current->items.at(*found)->filename() == item->filename()) {
                auto copy = std::make_shared<Listing>(*current);
                copy->items[*found] = item;
                m_listings.insert(parent, copy);
            }
        }
    }
    // The kernel's attributes are out of date (a lock taken or released, new contents); this
    // request's thread must not tell the kernel itself. Unchanged items keep the kernel's pages.
    if (changedIno)
        queueInvalidation(Invalidation{0, {}, *changedIno, nullptr});
}

bool FuseHost::attributesDiffer(const Item& old, const Item& fresh)
{
    return !(old.itemVersion() == fresh.itemVersion()) || old.capabilities() != fresh.capabilities()
           || old.documentSize() != fresh.documentSize() || old.filename() != fresh.filename();
}

void FuseHost::applyChanges(const QList<ItemPtr>& updated, const QList<ItemIdentifier>& deleted,
                            const QList<ItemIdentifier>& refreshedContainers)
{
    QList<Invalidation> invalidations;
    auto inoFor = [this](const ItemIdentifier& identifier) { return inoOf(identifier).value_or(0); };
    {
        std::lock_guard lock(m_listingsMutex);
        QHash<ItemIdentifier, std::shared_ptr<Listing>> changed;
        auto editable = [&](const ItemIdentifier& container) -> std::shared_ptr<Listing> {
            if (auto found = changed.value(container))
                return found;
            const ListingPtr current = m_listings.value(container);
            if (!current)
                return nullptr;
            auto copy = std::make_shared<Listing>(*current);
            changed.insert(container, copy);
            return copy;
        };
        for (const ItemIdentifier& identifier : deleted) {
            for (auto it = m_listings.constBegin(); it != m_listings.constEnd(); ++it) {
                if (!it.value()->byIdentifier.contains(identifier))
                    continue;
                const auto listing = editable(it.key());
                const int index = listing->byIdentifier.value(identifier, -1);
                if (index < 0)
                    continue;
                const QString name = listing->items.at(index)->filename();
                listing->items.removeAt(index);
                invalidations.append(Invalidation{inoFor(it.key()), name.toUtf8(), 0, nullptr});
                const quint64 gone = inoFor(identifier);
                if (gone)
                    invalidations.append(Invalidation{0, {}, gone, nullptr});
                // Indexes shift: rebuild below.
                listing->byIdentifier.clear();
                for (int i = 0; i < listing->items.size(); ++i)
                    listing->byIdentifier.insert(listing->items.at(i)->itemIdentifier(), i);
            }
        }
        for (const ItemPtr& item : updated) {
            if (!item)
                continue;
            const auto listing = editable(item->parentItemIdentifier());
            if (!listing)
                continue;
            const int index = listing->byIdentifier.value(item->itemIdentifier(), -1);
            const quint64 parentIno = inoFor(item->parentItemIdentifier());
            if (index < 0) {
                listing->byIdentifier.insert(item->itemIdentifier(), int(listing->items.size()));
                listing->items.append(item);
                invalidations.append(Invalidation{parentIno, item->filename().toUtf8(), 0, nullptr});
                continue;
            }
            const ItemPtr old = listing->items.at(index);
            listing->items[index] = item;
            if (old->filename() != item->filename()) {
                invalidations.append(Invalidation{parentIno, old->filename().toUtf8(), 0, nullptr});
                invalidations.append(Invalidation{parentIno, item->filename().toUtf8(), 0, nullptr});
            }
            if (attributesDiffer(*old, *item)) {
                if (const quint64 ino = inoFor(item->itemIdentifier()))
                    invalidations.append(Invalidation{0, {}, ino, nullptr});
            }
        }
        for (const ItemIdentifier& container : refreshedContainers)
            editable(container);
        for (auto it = changed.constBegin(); it != changed.constEnd(); ++it) {
            // Rebuilt through the same filter as a first listing.
            const auto rebuilt = makeListing(it.value()->items, it.value()->enumerator);
            m_listings.insert(it.key(), rebuilt);
        }
    }
    {
        std::lock_guard lock(m_nodesMutex);
        for (const ItemPtr& item : updated) {
            if (!item)
                continue;
            const quint64 ino = m_inoByIdentifier.value(item->itemIdentifier(), 0);
            if (ino)
                m_nodes[ino].item = item;
        }
    }
    for (Invalidation& invalidation : invalidations) {
        if (invalidation.parent || invalidation.ino)
            queueInvalidation(std::move(invalidation));
    }
}

std::optional<Error> FuseHost::signalEnumerator(const ItemIdentifier& container)
{
    if (!m_mounted.load())
        return Error::posix(ENODEV);
    if (!m_connected.load())
        return Error::posix(EIO);
    const Request request = Request::forProcess(getpid());
    if (container == rootContainer) {
        Error error;
        const EnumeratorPtr enumerator = m_extension->enumerator(rootContainer, request, &error);
        if (!enumerator)
            return error;
        const ListingResult result = calls::allItems(enumerator, m_options.requestTimeout);
        if (result.error)
            return result.error;
        QList<ItemIdentifier> deleted;
        {
            std::lock_guard lock(m_listingsMutex);
            if (const ListingPtr current = m_listings.value(rootContainer)) {
                QSet<ItemIdentifier> fresh;
                for (const ItemPtr& item : result.items)
                    fresh.insert(item->itemIdentifier());
                for (const ItemPtr& item : current->items)
                    if (!fresh.contains(item->itemIdentifier()))
                        deleted.append(item->itemIdentifier());
            }
        }
        applyChanges(result.items, deleted, {});
        {
            std::lock_guard lock(m_listingsMutex);
            if (const ListingPtr current = m_listings.value(rootContainer)) {
                auto copy = std::make_shared<Listing>(*current);
                copy->enumerator = enumerator;
                m_listings.insert(rootContainer, copy);
            }
        }
        flushInvalidations();
        return std::nullopt;
    }
    EnumeratorPtr enumerator;
    if (container == workingSet) {
        // Saves that failed before are tried again.
        writeBackAll();
        // Only the folders still in use are listed again.
        releaseIdleFolders();
        Error error;
        enumerator = m_extension->enumerator(workingSet, request, &error);
        if (!enumerator)
            return error;
    } else {
        std::lock_guard lock(m_listingsMutex);
        if (const ListingPtr current = m_listings.value(container))
            enumerator = current->enumerator;
    }
    if (!enumerator)
        return std::nullopt; // nothing shown of it yet
    const ChangesResult changes = calls::changes(enumerator, m_options.requestTimeout);
    if (changes.error)
        return changes.error;
    QList<ItemIdentifier> refreshed;
    if (container != workingSet)
        refreshed.append(container);
    applyChanges(changes.updated, changes.deleted, refreshed);
    flushInvalidations();
    return std::nullopt;
}

std::optional<QString> FuseHost::userVisiblePath(const ItemIdentifier& identifier) const
{
    if (identifier == rootContainer)
        return m_options.mountPoint;
    QStringList names;
    ItemIdentifier current = identifier;
    std::lock_guard lock(m_listingsMutex);
    for (int depth = 0; depth < 256 && current != rootContainer; ++depth) {
        bool found = false;
        for (auto it = m_listings.constBegin(); it != m_listings.constEnd(); ++it) {
            const int index = it.value()->byIdentifier.value(current, -1);
            if (index >= 0) {
                names.prepend(it.value()->items.at(index)->filename());
                current = it.key();
                found = true;
                break;
            }
        }
        if (!found)
            return std::nullopt;
    }
    return m_options.mountPoint + QLatin1Char('/') + names.join(QLatin1Char('/'));
}

// ---- Contents ----

std::shared_ptr<std::mutex> FuseHost::contentLock(const ItemIdentifier& identifier)
{
    std::lock_guard lock(m_contentsMutex);
    auto& slot = m_contentLoads[identifier];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    return slot;
}

int FuseHost::openContents(const ItemIdentifier& identifier, const ItemPtr& item, const Request& request,
                           void* interruptibleRequest, int* fd, bool* keepCache, std::shared_ptr<const bool>* inUse)
{
    const QByteArray version = item->itemVersion().contentVersion;
    const std::shared_ptr<std::mutex> load = contentLock(identifier);
    std::lock_guard loading(*load);
    {
        std::lock_guard lock(m_contentsMutex);
        // A copy being written, or not yet on the server, is what the mount shows.
        const auto staged = m_staged.constFind(identifier);
        if (staged != m_staged.constEnd()) {
            *fd = ::open(QFile::encodeName(staged->path).constData(), O_RDONLY | O_CLOEXEC);
            *keepCache = false;
            return *fd >= 0 ? 0 : EIO;
        }
        auto found = m_contents.find(identifier);
        if (found != m_contents.end() && found->version == version) {
            *fd = ::open(QFile::encodeName(found->path).constData(), O_RDONLY | O_CLOEXEC);
            if (*fd >= 0) {
                *keepCache = found->kernelHasVersion;
                found->kernelHasVersion = true;
                if (inUse)
                    *inUse = found->inUse;
                m_budget.touch(identifier);
                return 0;
            }
        }
    }
    auto* req = static_cast<fuse_req_t>(interruptibleRequest);
    std::shared_ptr<Progress> progress;
    const FetchResult fetched = calls::fetchContents(
        *m_extension, identifier, request, m_options.fetchTimeout, [&](const std::shared_ptr<Progress>& started) {
            progress = started;
            if (req)
                fuse_req_interrupt_func(req, Handlers::interrupted, started.get());
        });
    if (req && progress)
        fuse_req_interrupt_func(req, nullptr, nullptr);
    if (fetched.error || !fetched.contents) {
        if (fetched.error)
            BKH_LOG_ERROR(QStringLiteral("fetch of ") + identifier + QStringLiteral(" failed: ") + fetched.error->text());
        return fetched.error ? fetched.error->errnoValue() : EIO;
    }
    const QString target = contentPath(identifier);
    if (::rename(QFile::encodeName(*fetched.contents).constData(), QFile::encodeName(target).constData()) != 0) {
        const int error = errno;
        BKH_LOG_ERROR(QStringLiteral("cannot move the fetched file into the cache: ") + QString::fromLocal8Bit(strerror(error)));
        QFile::remove(*fetched.contents);
        return EIO;
    }
    const QByteArray fetchedVersion = fetched.item ? fetched.item->itemVersion().contentVersion : version;
    *fd = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_CLOEXEC);
    if (*fd < 0)
        return EIO;
    *keepCache = false;
    CachedContents entry{fetchedVersion, target, true};
    if (inUse)
        *inUse = entry.inUse;
    addToCache(identifier, std::move(entry));
    return 0;
}

std::optional<Error> FuseHost::requestDownload(const ItemIdentifier& identifier)
{
    if (!m_mounted.load())
        return Error::posix(ENODEV);
    const Request request = Request::forProcess(getpid());
    const ItemResult lookedUp = calls::item(*m_extension, identifier, request, m_options.requestTimeout);
    if (lookedUp.error || !lookedUp.item)
        return lookedUp.error.value_or(Error::noSuchItem());
    if (lookedUp.item->isFolder())
        return std::nullopt;
    int fd = -1;
    bool keepCache = false;
    const int error = openContents(identifier, lookedUp.item, request, nullptr, &fd, &keepCache);
    if (error)
        return Error::posix(error);
    ::close(fd);
    std::lock_guard lock(m_contentsMutex);
    // The kernel has not seen this copy yet.
    if (const auto found = m_contents.find(identifier); found != m_contents.end())
        found->kernelHasVersion = false;
    return std::nullopt;
}

// ---- Kernel cache invalidation ----

void FuseHost::queueInvalidation(Invalidation invalidation)
{
    {
        std::lock_guard lock(m_invalidationMutex);
        if (m_stopInvalidations) {
            if (invalidation.barrier)
                invalidation.barrier->complete(true);
            return;
        }
        m_invalidations.push_back(std::move(invalidation));
    }
    m_invalidationCondition.notify_one();
}

void FuseHost::flushInvalidations()
{
    auto barrier = std::make_shared<Pending<bool>>();
    queueInvalidation(Invalidation{0, {}, 0, barrier});
    barrier->wait(m_options.requestTimeout);
}

void FuseHost::invalidationLoop()
{
    for (;;) {
        Invalidation next;
        {
            std::unique_lock lock(m_invalidationMutex);
            m_invalidationCondition.wait(lock, [this] { return m_stopInvalidations || !m_invalidations.empty(); });
            if (m_invalidations.empty()) {
                return;
            }
            next = std::move(m_invalidations.front());
            m_invalidations.pop_front();
        }
        if (next.barrier) {
            next.barrier->complete(true);
        } else if (m_mounted.load() && next.parent) {
            fuse_lowlevel_notify_inval_entry(m_session, next.parent, next.name.constData(), size_t(next.name.size()));
        } else if (m_mounted.load() && next.ino) {
            fuse_lowlevel_notify_inval_inode(m_session, next.ino, 0, 0);
        }
    }
}

} // namespace fp
