#include "testserver/BlockUploads.h"

#include "testserver/ServerState.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void ReceivedRanges::add(qint64 start, qint64 end)
{
    if (end <= start)
        return;
    auto it = m_ranges.upper_bound(start);
    if (it != m_ranges.begin()) {
        auto previous = std::prev(it);
        if (previous->second >= start) {
            start = previous->first;
            end = std::max(end, previous->second);
            it = m_ranges.erase(previous);
        }
    }
    while (it != m_ranges.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = m_ranges.erase(it);
    }
    m_ranges.emplace(start, end);
}

bool ReceivedRanges::covers(qint64 length) const
{
    if (length == 0)
        return true;
    return m_ranges.size() == 1 && m_ranges.begin()->first == 0 && m_ranges.begin()->second >= length;
}

qint64 ReceivedRanges::bytes() const
{
    qint64 total = 0;
    for (const auto& [start, end] : m_ranges)
        total += end - start;
    return total;
}

StagedUpload::StagedUpload(QString id, QString session, ServerRoot::Item target, qint64 length,
                           QString stagingPath)
    : id(std::move(id))
    , session(std::move(session))
    , target(std::move(target))
    , length(length)
    , m_stagingPath(std::move(stagingPath))
{
}

StagedUpload::~StagedUpload()
{
    if (m_fd >= 0)
        ::close(m_fd);
    QFile::remove(m_stagingPath);
}

bool StagedUpload::open()
{
    m_fd = ::open(QFile::encodeName(m_stagingPath).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return m_fd >= 0 && ::ftruncate(m_fd, length) == 0;
}

bool StagedUpload::write(qint64 offset, const char* data, size_t size)
{
    if (offset < 0 || offset + qint64(size) > length)
        return false;
    while (size > 0) {
        const ssize_t written = ::pwrite(m_fd, data, size, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
        offset += written;
    }
    return true;
}

QString StagedUpload::sha1() const
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 offset = 0;
    while (offset < length) {
        const ssize_t got = ::pread(m_fd, buffer.data(), size_t(buffer.size()), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), got));
        offset += got;
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool StagedUpload::commit(const QDateTime& lastWrite)
{
    if (QFileInfo(target.local).isDir())
        return false;
    const QByteArray from = QFile::encodeName(m_stagingPath);
    const QByteArray to = QFile::encodeName(target.local);
    if (::rename(from.constData(), to.constData()) != 0) {
        // The staging folder may lie on another file system than the served tree.
        if (errno != EXDEV)
            return false;
        const QString partial = target.local + QStringLiteral(".partial-") + id;
        if (!QFile::copy(m_stagingPath, partial))
            return false;
        if (::rename(QFile::encodeName(partial).constData(), to.constData()) != 0) {
            QFile::remove(partial);
            return false;
        }
        QFile::remove(m_stagingPath);
    }
    if (lastWrite.isValid()) {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = lastWrite.toSecsSinceEpoch();
        times[1].tv_nsec = (lastWrite.toMSecsSinceEpoch() % 1000) * 1000000;
        ::utimensat(AT_FDCWD, to.constData(), times, 0);
    }
    return true;
}

BlockUploads::BlockUploads(ServerState& state)
    : m_state(state)
{
}

std::shared_ptr<StagedUpload> BlockUploads::start(const QString& session, const ServerRoot::Item& target,
                                                  qint64 length)
{
    const QString id = randomToken(24);
    auto upload = std::make_shared<StagedUpload>(id, session, target, length,
                                                 m_state.staging.filePath(QStringLiteral("upload-") + id));
    if (!upload->open())
        return nullptr;
    std::lock_guard lock(m_mutex);
    m_open.insert(id, upload);
    m_pathKeys.insert(id, target.key());
    return upload;
}

std::shared_ptr<StagedUpload> BlockUploads::find(const QString& id) const
{
    std::lock_guard lock(m_mutex);
    return m_open.value(id);
}

void BlockUploads::finish(const QString& id, const QString& status)
{
    std::lock_guard lock(m_mutex);
    m_open.remove(id);
    m_finished.insert(id, status);
}

QString BlockUploads::status(const QString& id) const
{
    std::lock_guard lock(m_mutex);
    if (m_open.contains(id))
        return QStringLiteral("InProgress");
    return m_finished.value(id);
}

QString BlockUploads::pathKeyOf(const QString& id) const
{
    std::lock_guard lock(m_mutex);
    return m_pathKeys.value(id);
}
