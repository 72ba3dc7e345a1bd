// Contents fetched into the host's own file while the host already answers reads from it.
#include "fileprovider/FileProviderExtension.h"

#include "common/ServerAPI.h"
#include "platform/core/Log.h"
#include "platform/core/Queues.h"
#include "platform/core/network/HttpSession.h"
#include "platform/core/network/RequestCanceller.h"
#include "transfers/Downloader.h"
#include "transfers/PartFile.h"
#include "transfers/TransferSupport.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

/// The host's observer and completion of one in-place fetch: ranges told one at a time and
/// never once the end has begun, the end told once.
class InPlaceReports {
public:
    InPlaceReports(fp::FetchRangesObserver landed, fp::FetchInPlaceCompletion completion)
        : m_landed(std::move(landed))
        , m_completion(std::move(completion))
    {
    }

    void landed(quint64 offset, quint64 length)
    {
        std::lock_guard lock(m_mutex);
        if (!m_ended && m_landed)
            m_landed(offset, length);
    }
    void complete(const fp::ItemPtr& item, const std::optional<fp::Error>& error)
    {
        {
            // Waits for a range being told: none is told after this.
            std::lock_guard lock(m_mutex);
            if (m_ended)
                return;
            m_ended = true;
        }
        m_completion(item, error);
        m_completion = nullptr;
    }

private:
    std::mutex m_mutex;
    bool m_ended = false;
    const fp::FetchRangesObserver m_landed;
    fp::FetchInPlaceCompletion m_completion;
};

/// Empties the host's existing file (never creates one); the errno of a failure, else 0.
int truncateExisting(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    return ::close(fd) == 0 ? 0 : errno;
}

/// Reads [offset, offset + length) of the server file into `fd` at the same offset, in ranges of
/// the download range size; a range the server answers short is the end of the file.
std::optional<fp::Error> readRanges(ServerAPI& serverAPI, const QString& path, int fd, quint64 offset, quint64 length,
                                    const std::shared_ptr<platform::RequestCanceller>& canceller)
{
    const quint64 step = transfers::downloadRangeSize();
    const quint64 end = offset + length;
    for (quint64 start = offset; start < end;) {
        const quint64 count = std::min(step, end - start);
        quint64 received = 0;
        const auto sink = [&](const char* data, qint64 size, qint64 at) {
            if (quint64(at) + quint64(size) > count)
                return false;
            if (!transfers::writeAllAt(fd, data, size, start + quint64(at)))
                return false;
            received += quint64(size);
            return true;
        };
        const std::optional<QByteArray> answered = serverAPI.ReadFile(path, qint64(start), qint64(count), canceller, sink);
        if (canceller->isCancelled())
            return fp::Error::userCancelled();
        if (!answered) {
            BKH_LOG_ERROR(QStringLiteral("partial fetch of %1 failed at %2").arg(path).arg(start));
            return FileProviderExtension::downloadError(!platform::HttpSession::lastSendUnreachable());
        }
        if (received < count)
            break;
        start += count;
    }
    return std::nullopt;
}

platform::OperationQueue& partialReads()
{
    // A reader waits on each: never queued behind a whole fetch.
    static platform::OperationQueue queue(QStringLiteral("fetchPartialContents"), 16, platform::Priority::UserInitiated);
    return queue;
}

} // namespace

std::shared_ptr<fp::Progress> FileProviderExtension::fetchContentsInPlace(const fp::ItemIdentifier& identifier,
                                                                          const fp::ItemPtr& known, const QString& target,
                                                                          fp::FetchRangesObserver landed,
                                                                          const fp::Request& request,
                                                                          fp::FetchInPlaceCompletion completion)
{
    auto progress = std::make_shared<fp::Progress>(100);
    BKH_LOG_INFO(QStringLiteral("fetchContentsInPlace for item identifier: ") + identifier);
    auto reports = std::make_shared<InPlaceReports>(std::move(landed), std::move(completion));
    // Nothing writes the target yet.
    progress->setCancellationHandler([reports] { reports->complete(nullptr, fp::Error::userCancelled()); });

    // The host's own look-up of a moment ago stands; it has applied the Office lock rule too.
    std::shared_ptr<FileProviderItem> item = std::dynamic_pointer_cast<FileProviderItem>(known);
    if (!item || !item->remoteItem || item->itemIdentifier() != identifier) {
        fp::ItemPtr found;
        std::optional<fp::Error> lookupError;
        progress->addChild(this->item(identifier, request,
                                      [&](const fp::ItemPtr& looked, const std::optional<fp::Error>& error) {
                                          found = looked;
                                          lookupError = error;
                                      }),
                           5);
        if (lookupError || !found) {
            reports->complete(nullptr, lookupError.value_or(bkhError(QStringLiteral("fetchContents error: item is nil"))));
            return progress;
        }
        item = std::dynamic_pointer_cast<FileProviderItem>(found);
        if (!item || !item->remoteItem) {
            reports->complete(nullptr, bkhError(QStringLiteral("fetchContents error: can't cast to FileProviderItem")));
            return progress;
        }
    }
    if (item->remoteItem->type == BKHItem::IType::Dir) {
        progress->setCompletedUnitCount(95);
        reports->complete(item, std::nullopt);
        return progress;
    }
    // Restricted placeholders and empty files need no download.
    if (item->remoteItem->name.endsWith(restrictedSuffix) || item->remoteItem->length == 0) {
        if (const int error = truncateExisting(target)) {
            reports->complete(nullptr, bkhError(QStringLiteral("Download error or canceled - ") + transfers::errorText(error)));
            return progress;
        }
        progress->setCompletedUnitCount(95);
        reports->complete(item, std::nullopt);
        return progress;
    }
    const std::shared_ptr<BKHRemoteFS> client = remoteFS();
    if (!client) {
        reports->complete(nullptr, bkhError(QStringLiteral("Download error or canceled")));
        return progress;
    }

    const std::shared_ptr<Downloader> downloader = Downloader::create(std::make_shared<ServerAPI>(client), identifier,
                                                                      target, DownloadOption::overwrite, false, false);
    downloader->setInPlace(true);
    downloader->setKnownLength(item->remoteItem->length);
    // A reader waits for these ranges: they must not yield to every other busy program.
    downloader->setPriority(platform::Priority::UserInitiated);
    downloader->setRangeWritten([reports](quint64 offset, quint64 length) { reports->landed(offset, length); });
    std::weak_ptr<Downloader> weakDownloader = downloader;
    downloader->setFinished([reports, progress, item, weakDownloader](bool cancelled, bool failed, const QString& message) {
        BKH_LOG_INFO(QStringLiteral("download complete - cancel:") + (cancelled ? QStringLiteral("true") : QStringLiteral("false"))
                     + QStringLiteral(", error:") + (failed ? QStringLiteral("true") : QStringLiteral("false"))
                     + QStringLiteral(", msg: ") + message);
        progress->setCompletedUnitCount(95);
        if (progress->isCancelled())
            reports->complete(nullptr, fp::Error::userCancelled());
        else if (cancelled || failed) {
            const auto ended = weakDownloader.lock();
            reports->complete(nullptr, downloadError(!ended || ended->serverReached()));
        }
        else
            reports->complete(item, std::nullopt);
    });
    // From here the end comes from the download, once it writes the target no more.
    progress->setCancellationHandler([weakDownloader] {
        if (const auto running = weakDownloader.lock())
            running->cancel();
    });
    downloader->start();
    return progress;
}

std::shared_ptr<fp::Progress> FileProviderExtension::fetchPartialContents(const fp::ItemIdentifier& identifier,
                                                                          const fp::ItemVersion&, const QString& target,
                                                                          quint64 offset, quint64 length,
                                                                          const fp::Request&,
                                                                          fp::PartialFetchCompletion completion)
{
    auto progress = std::make_shared<fp::Progress>(1);
    const std::shared_ptr<BKHRemoteFS> client = remoteFS();
    if (!client) {
        completion(bkhError(QStringLiteral("Download error or canceled")));
        return progress;
    }
    auto canceller = std::make_shared<platform::RequestCanceller>();
    progress->setCancellationHandler([canceller] { canceller->cancel(); });
    auto serverAPI = std::make_shared<ServerAPI>(client);
    partialReads().addOperation(std::make_shared<platform::BlockOperation>(
        [=, completion = std::move(completion)](platform::Operation&) {
            std::optional<fp::Error> error;
            // Never created here: the host owns the file and may have dropped it meanwhile.
            const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                error = bkhError(QStringLiteral("Download error or canceled - ") + transfers::errorText(errno));
            } else {
                error = readRanges(*serverAPI, identifier, fd, offset, length, canceller);
                if (::close(fd) != 0 && !error)
                    error = bkhError(QStringLiteral("Download error or canceled - ") + transfers::errorText(errno));
            }
            progress->setCompletedUnitCount(1);
            completion(error);
        }));
    return progress;
}
