// Contents: fetched into the content cache and read from there.
#define FUSE_USE_VERSION 312
#include "platform/fileprovider/FuseHost.h"

#include "platform/fileprovider/ExtensionCalls.h"
#include "platform/fileprovider/ItemPaths.h"
#include "platform/fileprovider/TestPause.h"
#include "platform/core/Log.h"

#include <QFile>

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace fp {

namespace {

/// The program asking is gone, or its request interrupted. A read the kernel makes on its own behalf
/// (a read-ahead) is never interrupted, and holds the file open until answered: its process is looked at.
bool requesterGone(fuse_req_t req)
{
    if (!req)
        return false;
    if (fuse_req_interrupted(req))
        return true;
    const fuse_ctx* context = fuse_req_ctx(req);
    return context && context->pid > 0 && ::kill(context->pid, 0) != 0 && errno == ESRCH;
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

ItemPtr FuseHost::heldForReading(const ItemIdentifier& identifier, const Request& request)
{
    ItemPtr item = m_listings.knownItem(identifier);
    if (!item && answersFromOwnListing(parentOf(identifier), request))
        item = m_listings.shownItem(identifier);
    if (!item || !(item->capabilities() & Capability::allowsWriting))
        return nullptr;
    const QByteArray version = item->itemVersion().contentVersion;
    if (!m_writeBack.shownPath(identifier).isEmpty() || (!version.isEmpty() && m_contents.cachedVersion(identifier) == version))
        return item;
    return nullptr;
}

bool FuseHost::holdsContents(const ItemIdentifier& identifier, const ItemPtr& item) const
{
    if (!item || item->isFolder())
        return false;
    const QByteArray version = item->itemVersion().contentVersion;
    return !m_writeBack.shownPath(identifier).isEmpty() || (!version.isEmpty() && m_contents.cachedVersion(identifier) == version);
}

std::optional<ItemResult> FuseHost::lookUpHeld(const ItemIdentifier& identifier, const Request& request)
{
    using namespace std::chrono;
    const quint64 since = m_listings.epoch();
    const milliseconds wait = m_listings.serverSilent() ? milliseconds(0) : std::min(m_listings.listingWait(), m_options.requestTimeout);
    const std::shared_ptr<FetchEnds> ends = m_fetchEnds;
    std::optional<ItemResult> answer =
        calls::item(*m_extension, identifier, request, wait, [ends, identifier, since](const ItemResult& late) {
            std::lock_guard lock(ends->mutex);
            if (!ends->listings || (late.error && late.error->serverUnreachable))
                return;
            ends->listings->serverAnswered();
            // What the program was shown meanwhile is corrected: the kernel's pages go when the version moved.
            // A change of ours at that path since makes the answer no longer its; a newer read confirmed the entry.
            const bool newerKnown = ends->listings->knownItem(identifier) || ends->listings->local(identifier)
                                   || (ends->changes && (ends->changes->queued(identifier) || ends->changes->renameCovers(identifier)));
            if (late.item && !late.item->isFolder() && late.item->itemIdentifier() == identifier && !newerKnown)
                ends->listings->replaceItem(ends->listings->preferSettled(since, late.item));
        });
    if (!answer)
        m_listings.lookUpUnanswered(identifier);
    else if (!answer->error || !answer->error->serverUnreachable)
        m_listings.serverAnswered();
    return answer;
}

ItemIdentifier FuseHost::fetchPathOf(const ItemIdentifier& identifier, const ItemIdentifier& failed)
{
    if (!m_changes.renameCovers(identifier))
        return identifier;
    const ItemIdentifier before = m_changes.serverPathOf(identifier);
    if (before == identifier) {
        // The server's item of this path is renamed away first: what the mount shows here comes after it.
        settleRenames(identifier);
        return identifier;
    }
    return failed == before ? identifier : before;
}

std::shared_ptr<ContentFetch> FuseHost::fetchFor(const ItemIdentifier& identifier, const ItemIdentifier& from,
                                                const ItemPtr& item, const Request& request, int* error)
{
    const QByteArray version = item->itemVersion().contentVersion;
    if (auto running = m_contents.fetchOf(identifier, version))
        return running;
    std::shared_ptr<ContentFetch> fetch;
    if ((*error = m_contents.startFetch(identifier, version, item->documentSize().value_or(0), &fetch)))
        return nullptr;
    if (from != identifier || m_changes.renameCovers(identifier))
        fetch->setUnsettled();
    // The fetch goes on in the background; reads wait for their bytes only.
    const std::shared_ptr<FetchEnds> ends = m_fetchEnds;
    const auto progress = m_extension->fetchContentsInPlace(
        from, item, fetch->path(), [fetch](quint64 offset, quint64 length) { fetch->landed(offset, length); },
        request, [ends, fetch, identifier, from, version](const ItemPtr& fetched, const std::optional<Error>& failure) {
            if (failure && !failure->isUserCancelled())
                BKH_LOG_ERROR(QStringLiteral("fetch of ") + identifier + QStringLiteral(" failed: ") + failure->text());
            testPause("fetchEnding");
            std::lock_guard lock(ends->mutex);
            int error = failure ? (failure->errnoValue() ? failure->errnoValue() : EIO) : 0;
            // Read at the path the server had before a rename that landed meanwhile: a later range may
            // have come from another file that took that path since. Fetched again.
            if (!error && from != identifier && ends->changes && ends->changes->serverPathOf(identifier) != from) {
                BKH_LOG_INFO(QStringLiteral("fetched from ") + from + QStringLiteral(" while it was renamed: again"));
                error = ECANCELED;
            }
            if (ends->contents)
                ends->contents->endFetch(fetch, fetched ? fetched->itemVersion().contentVersion : version, error);
            else
                fetch->end(error ? error : ECANCELED);
        });
    fetch->setProgress(progress);
    return fetch;
}

void FuseHost::letGoOf(const std::shared_ptr<ContentFetch>& fetch)
{
    // The last reader gone: a fetch far from its end is not worth finishing for nobody.
    if (fetch->detach() <= 0 && !fetch->isEnded() && !fetch->isNearlyDone())
        fetch->cancel();
}

int FuseHost::openContents(const ItemIdentifier& identifier, const ItemPtr& item, const Request& request,
                           void* interruptibleRequest, int* fd, bool* keepCache, std::shared_ptr<const bool>* inUse,
                           std::shared_ptr<ContentFetch>* streaming)
{
    const QByteArray version = item->itemVersion().contentVersion;
    auto* req = static_cast<fuse_req_t>(interruptibleRequest);
    // An unmount does not wait out a fetch the server holds: the loop ends once its requests have.
    const auto interrupted = [this, req] { return !m_mounted.load() || requesterGone(req); };
    const std::shared_ptr<std::mutex> load = m_contents.fileLock(identifier);
    ItemIdentifier failed;
    for (int round = 0; round < 8; ++round) {
        // Below a rename the server has not made yet: fetched where the server has it, not after the rename.
        ItemIdentifier from = identifier;
        if (m_changes.renameCovers(identifier) && m_writeBack.shownPath(identifier).isEmpty()
            && m_contents.cachedVersion(identifier) != version)
            from = fetchPathOf(identifier, failed);
        std::shared_ptr<ContentFetch> fetch;
        bool unsettled = false;
        {
            std::lock_guard loading(*load);
            if (const int known = openKnownContents(identifier, version, fd, keepCache, inUse); known != ENOENT)
                return known;
            int error = 0;
            fetch = fetchFor(identifier, from, item, request, &error);
            if (!fetch)
                return error;
            fetch->attach();
            // A fetch whose server path may change under it is read once whole.
            unsettled = fetch->isUnsettled() || m_changes.renameCovers(identifier);
            if (streaming && !unsettled) {
                // Answered at once: the reads wait for their bytes.
                *fd = ::open(QFile::encodeName(fetch->path()).constData(), O_RDONLY | O_CLOEXEC);
                if (*fd >= 0) {
                    *keepCache = false;
                    *streaming = fetch;
                    if (inUse)
                        *inUse = fetch->inUse();
                    return 0;
                }
                // It ended and went into the cache just now: opened from there.
                letGoOf(fetch);
                continue;
            }
        }
        const int error = fetch->waitEnd(m_options.fetchTimeout, interrupted);
        letGoOf(fetch);
        if (error && interrupted())
            return m_mounted.load() ? EINTR : EIO;
        // The rename above it may have landed meanwhile: asked once more, at the other path.
        if (error && error != ECANCELED && unsettled && failed.isEmpty()) {
            failed = from;
            continue;
        }
        if (error && error != ECANCELED)
            return error;
        // What the fetch just brought is the server's file now, even where its version moved on since
        // the item was taken (a save of ours cut short changed its date).
        if (!error) {
            std::lock_guard loading(*load);
            if (m_contents.open(identifier, QByteArray(), fd, keepCache, inUse) == 0)
                return 0;
        }
    }
    return EIO;
}

int FuseHost::readFetched(ContentFetch& fetch, quint64 offset, quint64 size, const ItemIdentifier& identifier,
                          const Request& request, void* interruptibleRequest)
{
    if (fetch.isIn(offset, size))
        return 0;
    // A read far ahead of the fetch (a player or an archive tool seeking to the end) does not wait
    // for the middle: its range is asked for on its own.
    constexpr quint64 farAhead = 8 * 1024 * 1024;
    constexpr quint64 partial = 2 * 1024 * 1024;
    if (offset > fetch.contiguous() + farAhead) {
        const quint64 start = offset / partial * partial;
        for (quint64 at = start; at < offset + size && at < fetch.size(); at += partial) {
            if (!fetch.claimPartial(at))
                continue;
            const std::shared_ptr<ContentFetch> held = m_contents.fetchOf(identifier, fetch.version());
            if (!held)
                break;
            m_extension->fetchPartialContents(identifier, ItemVersion{fetch.version(), fetch.version()}, fetch.path(), at,
                                              partial, request, [held, at](const std::optional<Error>& failure) {
                                                  if (!failure)
                                                      held->landed(at, partial);
                                              });
        }
    }
    auto* req = static_cast<fuse_req_t>(interruptibleRequest);
    const int error = fetch.waitFor(offset, size, m_options.fetchTimeout,
                                    [this, req] { return !m_mounted.load() || requesterGone(req); });
    return error == EINTR && !m_mounted.load() ? EIO : error;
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
