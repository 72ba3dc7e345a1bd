// Contents: fetched into the content cache and read from there.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/core/Log.h"

#include <QFile>

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fp {
namespace {

void interrupted(fuse_req_t, void* data)
{
    static_cast<Progress*>(data)->cancel();
}

} // namespace

int FuseHost::openKnownContents(const ItemIdentifier& identifier, const QByteArray& version, int* fd, bool* keepCache,
                                std::shared_ptr<const bool>* inUse)
{
    // A copy being written, or not yet on the server, is what the mount shows.
    if (const QString staged = m_writeBack.shownPath(identifier); !staged.isEmpty()) {
        *fd = ::open(QFile::encodeName(staged).constData(), O_RDONLY | O_CLOEXEC);
        *keepCache = false;
        return *fd >= 0 ? 0 : EIO;
    }
    return m_contents.open(identifier, version, fd, keepCache, inUse);
}

int FuseHost::openContents(const ItemIdentifier& identifier, const ItemPtr& item, const Request& request,
                           void* interruptibleRequest, int* fd, bool* keepCache, std::shared_ptr<const bool>* inUse)
{
    const QByteArray version = item->itemVersion().contentVersion;
    const std::shared_ptr<std::mutex> load = m_contents.fileLock(identifier);
    std::lock_guard loading(*load);
    if (const int known = openKnownContents(identifier, version, fd, keepCache, inUse); known != ENOENT)
        return known;
    auto* req = static_cast<fuse_req_t>(interruptibleRequest);
    std::shared_ptr<Progress> progress;
    const FetchResult fetched = calls::fetchContents(
        *m_extension, identifier, request, m_options.fetchTimeout, [&](const std::shared_ptr<Progress>& started) {
            progress = started;
            if (req)
                fuse_req_interrupt_func(req, interrupted, started.get());
        });
    if (req && progress)
        fuse_req_interrupt_func(req, nullptr, nullptr);
    if (fetched.error || !fetched.contents) {
        if (fetched.error)
            BKH_LOG_ERROR(QStringLiteral("fetch of ") + identifier + QStringLiteral(" failed: ") + fetched.error->text());
        return fetched.error ? fetched.error->errnoValue() : EIO;
    }
    const QString target = m_contents.pathOf(identifier);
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
    m_contents.add(identifier, fetchedVersion, true, inUse);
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
    m_contents.markUnseen(identifier);
    return std::nullopt;
}

std::optional<QString> FuseHost::userVisiblePath(const ItemIdentifier& identifier) const
{
    return m_listings.userVisiblePath(identifier, m_options.mountPoint);
}

} // namespace fp
