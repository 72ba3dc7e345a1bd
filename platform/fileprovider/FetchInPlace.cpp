/*
 * Builds the in-place fetch of ReplicatedExtension on its ordinary fetchContents: the contents
 * arrive in a file of their own, are copied into the caller's target, and that file is then
 * removed. The target gets its bytes only after the whole download. Partial fetches are refused as
 * unsupported.
 */
#include "platform/fileprovider/FileProviderExtension.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace fp {
namespace {

/// Copies `from` over the existing file `to` (never created here: it is the host's); the bytes
/// copied, or nothing with errno set.
std::optional<quint64> copyInto(const QString& from, const QString& to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return std::nullopt;
    // O_TRUNC empties the target here, so a copy that fails later leaves it cut short. O_NOFOLLOW
    // makes the open fail when the target is a symbolic link.
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) {
        // Kept because close() may overwrite errno.
        const int code = errno;
        ::close(in);
        errno = code;
        return std::nullopt;
    }
    quint64 copied = 0;
    char buffer[65536];
    bool failed = false;
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        ssize_t put = 0;
        // write() may take less than asked: of 65536 bytes it may take 40960, and the next round
        // writes the other 24576.
        while (put < got) {
            const ssize_t n = ::write(out, buffer + put, size_t(got - put));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            put += n;
        }
        if (put < got) {
            failed = true;
            break;
        }
        copied += quint64(got);
    }
    const int code = errno;
    ::close(in);
    // Some file systems report a failed write only at close, so its result decides the success of
    // the copy too.
    const bool closed = ::close(out) == 0;
    if (failed || !closed) {
        errno = failed ? code : errno;
        return std::nullopt;
    }
    return copied;
}

} // namespace

std::shared_ptr<Progress> ReplicatedExtension::fetchContentsInPlace(const ItemIdentifier& identifier, const ItemPtr&,
                                                                    const QString& target, FetchRangesObserver landed,
                                                                    const Request& request,
                                                                    FetchInPlaceCompletion completion)
{
    return fetchContents(
        identifier, std::nullopt, request,
        [target, landed = std::move(landed), completion = std::move(completion),
         done = std::make_shared<std::atomic<bool>>(false)](
            const std::optional<QString>& contents, const ItemPtr& item, const std::optional<Error>& error) {
            // A repeated completion brings a file that nobody will read, so it is removed and the
            // caller is not told again.
            if (done->exchange(true)) {
                if (contents)
                    QFile::remove(*contents);
                return;
            }
            if (error || !contents) {
                completion(error ? nullptr : item, error);
                return;
            }
            const std::optional<quint64> copied = copyInto(*contents, target);
            // Read before the remove below, which may change errno.
            const int code = errno;
            QFile::remove(*contents);
            if (!copied) {
                completion(nullptr, Error::posix(code ? code : EIO));
                return;
            }
            // An empty file has no range to report; one of 10 bytes gives landed(0, 10), before
            // the completion.
            if (*copied > 0 && landed)
                landed(0, *copied);
            completion(item, std::nullopt);
        });
}

std::shared_ptr<Progress> ReplicatedExtension::fetchPartialContents(const ItemIdentifier&, const ItemVersion&,
                                                                    const QString&, quint64, quint64, const Request&,
                                                                    PartialFetchCompletion completion)
{
    auto progress = std::make_shared<Progress>(1);
    // Completes before the progress is returned, so a caller must be ready for its completion
    // during the call.
    completion(Error::featureUnsupported());
    return progress;
}

} // namespace fp
