/*
 * Collects a download's bytes in a file that takes the target's place only at commit(). create()
 * opens a randomly named file in the target's folder, while openInPlace() works on the target
 * itself; both hand out a shared object holding one descriptor. Several threads may be in write()
 * together, until commit() or discard() sets m_done under the exclusive lock and so shuts them out
 * for good. claimKeepBothName() stands apart and reserves a free name.
 */
#include "transfers/PartFile.h"

#include "platform/core/Log.h"
#include "platform/core/PathText.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploaderProtocol.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace transfers {

namespace {

constexpr int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// For "/d/a.pdf" this gives "/d/.a.pdf.<hex>.part", with up to 16 hex digits. It stays in the
// target's folder, so that the later rename does not cross file systems.
QString partPath(const QString& target)
{
    namespace pt = platform::pathtext;
    // Hidden, unique, and short enough for NAME_MAX whatever the target's name.
    const QString name = pt::lastPathComponent(target).left(180);
    const QString folder = pt::deletingLastPathComponent(target);
    const QString random = QString::number(QRandomGenerator::system()->generate64(), 16);
    const QString file = QLatin1Char('.') + name + QLatin1Char('.') + random + QStringLiteral(".part");
    return folder.isEmpty() ? file : pt::appendingPathComponent(folder, file);
}

} // namespace

PartFile::PartFile(int fd, QString path, QString target, bool inPlace)
    : m_fd(fd)
    , m_path(std::move(path))
    , m_target(std::move(target))
    , m_inPlace(inPlace)
{
}

// Closes only. Removing an unfinished part file is up to discard() or a failing commit(), so the
// owner must end with one of them.
PartFile::~PartFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::shared_ptr<PartFile> PartFile::create(const QString& target, QString* error)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = partPath(target);
        const int fd = ::open(QFile::encodeName(path).constData(), createFlags, 0666);
        if (fd >= 0)
            return std::shared_ptr<PartFile>(new PartFile(fd, path, target));
        // A taken name is retried with new random digits; any other error would only repeat.
        if (errno != EEXIST) {
            if (error)
                *error = errorText(errno);
            return nullptr;
        }
    }
    if (error)
        *error = errorText(EEXIST);
    return nullptr;
}

std::shared_ptr<PartFile> PartFile::openInPlace(const QString& target, quint64 size, QString* error)
{
    // No O_CREAT: a late start must not bring back a file its owner has removed meanwhile.
    const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) {
        // errno is read before close(), which could overwrite it.
        if (error)
            *error = errorText(errno);
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<PartFile>(new PartFile(fd, target, target, true));
}

bool PartFile::isOpen() const
{
    std::shared_lock lock(m_mutex);
    return !m_done && m_fd >= 0;
}

bool PartFile::write(const QByteArray& data, quint64 offset)
{
    return write(data.constData(), data.size(), offset);
}

bool PartFile::write(const char* data, qint64 size, quint64 offset)
{
    // Shared, so ranges are written in parallel; pwrite() takes its own offset and leaves no
    // common file position to fight over.
    std::shared_lock lock(m_mutex);
    if (m_done || m_fd < 0)
        return false;
    return writeAllAt(m_fd, data, size, offset);
}

bool writeAllAt(int fd, const char* data, qint64 size, quint64 offset)
{
    // pwrite() may take less than asked: if 4 of 10 bytes for offset 100 go out, the next round
    // writes 6 at 104. A result of 0 counts as failure, or the loop might never end.
    qint64 done = 0;
    while (done < size) {
        const ssize_t put = ::pwrite(fd, data + done, size_t(size - done), off_t(offset + quint64(done)));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += put;
    }
    return true;
}

bool PartFile::commit(bool clearWriteBits, bool flush, QString* error)
{
    std::unique_lock lock(m_mutex);
    if (m_done) {
        if (error)
            *error = errorText(ECANCELED);
        return false;
    }
    // Set before the steps that can fail, so a failed commit is final too: later writes and a
    // second commit are refused.
    m_done = true;
    const auto failed = [&](const char* step) {
        const int code = errno;
        BKH_LOG_ERROR(QStringLiteral("can't finish %1 (%2): %3").arg(m_path, QLatin1String(step), errorText(code)));
        if (error)
            *error = errorText(code);
        if (!m_inPlace)
            ::unlink(QFile::encodeName(m_path).constData());
        return false;
    };
    // Turns mode 0644 into 0444. Done before the rename, so the file carries its final mode when
    // it appears under the target's name.
    if (clearWriteBits) {
        struct stat attributes {};
        if (::fstat(m_fd, &attributes) == 0)
            ::fchmod(m_fd, attributes.st_mode & 07777 & ~mode_t(0222));
    }
    // Must precede the rename, or a crash could leave the target's name on data that never reached
    // the disk.
    if (flush && ::fsync(m_fd) != 0)
        return failed("fsync");
    if (m_inPlace) {
        // Its owner may remove the file at once; no descriptor of ours keeps it.
        ::close(std::exchange(m_fd, -1));
        return true;
    }
    if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(m_target).constData()) != 0)
        return failed("rename");
    return true;
}

void PartFile::discard()
{
    std::unique_lock lock(m_mutex);
    if (m_done)
        return;
    // The unlinked file's descriptor stays open until the destructor; m_done alone keeps writers
    // out.
    m_done = true;
    if (m_inPlace)
        ::close(std::exchange(m_fd, -1));
    else
        ::unlink(QFile::encodeName(m_path).constData());
}

std::optional<QString> claimKeepBothName(const QString& path, QString* error)
{
    // Taken once, so that all candidates share one time and differ only by `n`.
    const QDateTime now = QDateTime::currentDateTime();
    for (int n = 1; n < 1000; ++n) {
        const QString candidate = keepBothFileName(path, n, now);
        const int fd = ::open(QFile::encodeName(candidate).constData(), createFlags, 0666);
        if (fd >= 0) {
            ::close(fd);
            // The empty file stays as the claim: a rival gets EEXIST for it and moves on to the
            // next `n`.
            return candidate;
        }
        if (errno != EEXIST) {
            if (error)
                *error = errorText(errno);
            return std::nullopt;
        }
    }
    if (error)
        *error = errorText(EEXIST);
    return std::nullopt;
}

} // namespace transfers
