/*
 * Copies local files through a temporary neighbour and a rename, and compares them by content.
 * copyLocalFile sizes the new file first, then copyData walks the source's data regions and falls
 * back to copyByReading where the kernel's own copy is refused. The snapshot adds the dates to
 * such a copy. The comparison functions only read: isMixOf checks block by block, and
 * sameLocalFile uses it with a single source once size and date agree.
 */
#include "platform/fileprovider/LocalCopies.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {

namespace {

/// Copies [from, end) with reads and writes: copy_file_range refuses some pairs of file systems.
int copyByReading(int in, int out, off_t from, off_t end)
{
    std::vector<char> buffer(size_t(1) << 20);
    while (from < end) {
        // Explicit offsets leave both descriptors' file positions alone, so copyData can pass the
        // same offset for both files.
        const ssize_t got = ::pread(in, buffer.data(), size_t(std::min<off_t>(end - from, off_t(buffer.size()))), from);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        // The source ended before `end`, as when it shrank meanwhile; the rest of the target keeps
        // the zeros ftruncate gave it.
        if (got == 0)
            return 0;
        // pwrite may take only part of the buffer, so the loop goes on from what was written.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::pwrite(out, buffer.data() + written, size_t(got - written), from + written);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return errno;
            written += put;
        }
        from += got;
    }
    return 0;
}

/// Copies the data regions only: a sparse file (`truncate -s 8G`) costs no room.
int copyData(int in, int out, off_t size)
{
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        // ENXIO means no data from `at` to the end. With data only in the first 4096 bytes of an 8
        // GiB file, the second round starts at 4096, gets ENXIO and is done.
        if (data < 0)
            return errno == ENXIO ? 0 : errno;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            hole = size;
        off_t from = data;
        off_t to = data;
        while (from < hole) {
            const ssize_t copied = ::copy_file_range(in, &from, out, &to, size_t(hole - from), 0);
            if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                // `from` has moved past whatever was already copied, so only the remainder of this
                // region is read.
                if (const int failed = copyByReading(in, out, from, hole))
                    return failed;
                break;
            }
            if (copied < 0)
                return errno;
            if (copied == 0)
                break;
        }
        at = hole;
    }
    return 0;
}

} // namespace

int copyLocalFile(const QString& from, const QString& to)
{
    const QByteArray part = QFile::encodeName(to + QStringLiteral(".part"));
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(in);
        return error;
    }
    const int out = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    // The full length is set first: skipped holes then read as zeros, and a hole at the end still
    // counts in the size.
    int error = ::ftruncate(out, st.st_size) == 0 ? copyData(in, out, st.st_size) : errno;
    ::close(in);
    // A failed close can report a late write error, so it must be checked before the rename puts
    // the copy in place.
    if (::close(out) != 0 && !error)
        error = errno;
    if (!error && ::rename(part.constData(), QFile::encodeName(to).constData()) != 0)
        error = errno;
    if (error)
        ::unlink(part.constData());
    return error;
}

void copyLocalTimes(const QString& from, const QString& to)
{
    struct stat st {};
    if (::stat(QFile::encodeName(from).constData(), &st) != 0)
        return;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, QFile::encodeName(to).constData(), times, 0);
}

int snapshotLocalFile(const QString& staged, const QString& snapshot)
{
    struct stat st {};
    // The dates are read before the copy, since reading the staged file can move its access time.
    if (::stat(QFile::encodeName(staged).constData(), &st) != 0)
        return errno;
    if (const int error = copyLocalFile(staged, snapshot))
        return error;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return ::utimensat(AT_FDCWD, QFile::encodeName(snapshot).constData(), times, 0) == 0 ? 0 : errno;
}

bool isMixOf(const QString& mixed, const QStringList& sources, const QList<quint64>& cuts)
{
    constexpr qsizetype chunk = 4096;
    QFile file(mixed);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    std::vector<std::unique_ptr<QFile>> opened;
    for (const QString& source : sources) {
        opened.push_back(std::make_unique<QFile>(source));
        if (!opened.back()->open(QIODevice::ReadOnly))
            return false;
    }
    for (qint64 at = 0; !file.atEnd(); at += chunk) {
        const QByteArray part = file.read(chunk);
        bool matched = false;
        for (const auto& source : opened) {
            QByteArray theirs = source->seek(at) ? source->read(part.size()) : QByteArray();
            if (theirs.size() < part.size())
                theirs.append(QByteArray(part.size() - theirs.size(), '\0'));
            if (theirs == part) {
                matched = true;
                break;
            }
            for (const quint64 cut : cuts) {
                // A cut at or past the block's end changes nothing in this block, and the plain
                // comparison has already failed.
                if (cut >= quint64(at + part.size()))
                    continue;
                // The block's offset where zeros begin. For the block at 4096, a cut of 5000 keeps
                // 904 bytes and clears the other 3192; a cut of 4096 or less clears it all.
                const qsizetype from = cut <= quint64(at) ? 0 : qsizetype(cut - quint64(at));
                QByteArray cutShort = theirs;
                cutShort.replace(from, part.size() - from, QByteArray(part.size() - from, '\0'));
                if (cutShort == part) {
                    matched = true;
                    break;
                }
            }
            if (matched)
                break;
        }
        if (!matched)
            return false;
    }
    // An empty `mixed` skips the loop and counts as a match, provided the sources opened.
    return file.error() == QFileDevice::NoError;
}

bool sameLocalFile(const QString& one, const QString& other)
{
    struct stat a {};
    struct stat b {};
    if (::stat(QFile::encodeName(one).constData(), &a) != 0 || ::stat(QFile::encodeName(other).constData(), &b) != 0)
        return false;
    // Sizes must be compared here: isMixOf pads a shorter source with zeros and does not notice a
    // longer one.
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && isMixOf(one, {other});
}

} // namespace fp
