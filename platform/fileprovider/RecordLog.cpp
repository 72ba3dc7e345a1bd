/*
 * Keeps keyed records in one file of checksummed frames, with an index in memory of where each
 * live frame lies. load() opens the file and replays its frames into that index; until then an
 * append fails with EBADF. put() writes through appendLocked() at m_size, as does drop() unless it
 * empties the file, and both then adjust m_live and m_liveBytes. compactLocked() copies the live
 * frames into a new file and swaps the descriptor, which sync() notices by m_generation. The two
 * free functions at the end build JSON text and do not touch the log.
 */
#include "platform/fileprovider/RecordLog.h"

#include "platform/core/Log.h"

#include <QDir>
#include <QFile>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fp {
namespace {

constexpr char putOp = 'P';
constexpr char dropOp = 'D';
constexpr qint64 headerLength = 8;   // the body's length and its checksum, little-endian
// appendLocked() refuses a longer body and load() takes a longer length for damage. Lowering it
// would make load() stop at the first longer record already in a file and leave out all that
// follows.
constexpr qint64 longestBody = 1 << 20;
/// Rewritten once at least this long and four times what is live: each byte is copied a bounded number of times.
constexpr qint64 compactAfter = 256 * 1024;

quint32 crc32(const char* data, qint64 length)
{
    // Built on first use; C++ has other threads wait while one builds it.
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> built{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int bit = 0; bit < 8; ++bit)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            built[i] = c;
        }
        return built;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (qint64 i = 0; i < length; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void putWord(char* at, quint32 word)
{
    // Lowest byte first whatever the machine's order: 258 (0x0102) becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i)
        at[i] = char((word >> (8 * i)) & 0xFF);
}

quint32 wordAt(const char* at)
{
    quint32 word = 0;
    // The cast to quint8 comes first since char may be signed: 0x80 would otherwise widen to
    // 0xFFFFFF80 and fill the higher bytes.
    for (int i = 0; i < 4; ++i)
        word |= quint32(quint8(at[i])) << (8 * i);
    return word;
}

bool writeAll(int fd, const char* data, qint64 length, qint64 offset)
{
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, data, size_t(length), off_t(offset));
        if (written < 0 && errno == EINTR)
            continue;
        // A write of nothing sets no errno, yet the callers report one.
        if (written <= 0) {
            if (written == 0)
                errno = ENOSPC;
            return false;
        }
        data += written;
        length -= written;
        offset += written;
    }
    return true;
}

} // namespace

RecordLog::RecordLog(QString folder, QString name)
    : m_folder(std::move(folder)), m_path(m_folder + QLatin1Char('/') + name)
{
}

RecordLog::~RecordLog()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RecordLog::load(std::map<QByteArray, QByteArray>* records)
{
    std::lock_guard lock(m_mutex);
    records->clear();
    m_live.clear();
    m_liveBytes = 0;
    m_size = 0;
    // m_fd is -1 before anything below can fail, so the destructor never closes the old descriptor
    // a second time.
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    if (!QDir().mkpath(m_folder) || ::chmod(QFile::encodeName(m_folder).constData(), 0700) != 0)
        return false;
    const QByteArray path = QFile::encodeName(m_path);
    // A rewrite a kill cut short: the log itself is whole.
    ::unlink((path + ".part").constData());
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    m_generation += 1;
    if (m_fd < 0)
        return false;
    struct stat st {};
    if (::fstat(m_fd, &st) != 0)
        return false;
    // A read that fails is no torn end: the load fails rather than rewrite the log without the rest.
    QByteArray bytes(qint64(st.st_size), Qt::Uninitialized);
    for (qint64 read = 0; read < bytes.size();) {
        const ssize_t got = ::pread(m_fd, bytes.data() + read, size_t(bytes.size() - read), off_t(read));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // The file ended before the size fstat() gave: only what was read is parsed, not the
            // uninitialised rest.
            if (got == 0)
                bytes.truncate(read);
            else
                return false;
            break;
        }
        read += got;
    }
    qint64 at = 0;
    while (bytes.size() - at >= headerLength) {
        const char* frame = bytes.constData() + at;
        const qint64 length = wordAt(frame);
        // The length is checked before the checksum reads that many bytes, so a damaged one cannot
        // lead past the buffer. The least body is 3 bytes: the operation, the key's length and one
        // byte of key.
        if (length < 3 || length > longestBody || length > bytes.size() - at - headerLength
            || wordAt(frame + 4) != crc32(frame + headerLength, length))
            break;
        const char* body = frame + headerLength;
        const qint64 keyLength = quint8(body[1]);
        if ((body[0] != putOp && body[0] != dropOp) || keyLength == 0 || 2 + keyLength > length)
            break;
        const QByteArray key(body + 2, keyLength);
        // A later frame replaces an earlier one of its key. Put a, put b, drop a leaves only b
        // live, and the other two frames are dead bytes.
        if (const auto found = m_live.find(key); found != m_live.end()) {
            m_liveBytes -= found->second.length;
            m_live.erase(found);
            records->erase(key);
        }
        if (body[0] == putOp) {
            m_live[key] = Span{at, headerLength + length};
            m_liveBytes += headerLength + length;
            (*records)[key] = QByteArray(body + 2 + keyLength, length - 2 - keyLength);
        }
        at += headerLength + length;
    }
    if (at < bytes.size())
        BKH_LOG_WARNING(QStringLiteral("%1: %2 bytes after the last whole record are left out").arg(m_path).arg(bytes.size() - at));
    // Set before the rewrite, which reads this many bytes; if it fails, appends go on from here.
    m_size = at;
    // Left as it is when it cannot be rewritten (a full disk): what is appended goes after the last whole record.
    if (m_liveBytes != bytes.size() && !compactLocked() && at < bytes.size())
        static_cast<void>(::ftruncate(m_fd, at));
    return true;
}

bool RecordLog::put(const QByteArray& key, const QByteArray& record)
{
    std::lock_guard lock(m_mutex);
    // Taken before the append moves m_size: the new frame starts here, and the difference
    // afterwards is its length.
    const qint64 offset = m_size;
    if (!appendLocked(putOp, key, record))
        return false;
    if (const auto found = m_live.find(key); found != m_live.end())
        m_liveBytes -= found->second.length;
    m_live[key] = Span{offset, m_size - offset};
    m_liveBytes += m_size - offset;
    // The record is in the file by now, so a failed rewrite does not fail the put. With 50,000
    // live bytes the rewrite comes past 262,144, with 100,000 past 400,000.
    if (m_size > compactAfter && m_size > 4 * m_liveBytes)
        compactLocked();
    return true;
}

void RecordLog::drop(const QByteArray& key)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_live.find(key);
    if (found == m_live.end())
        return;
    const qint64 length = found->second.length;
    // None live: one cut, as atomic as a rewrite, and no new file.
    if (m_live.size() == 1 && ::ftruncate(m_fd, 0) == 0) {
        m_size = 0;
    } else if (!appendLocked(dropOp, key, {})) {
        // The record stays in m_live, as its frame would still be read at the next load.
        BKH_LOG_ERROR(QStringLiteral("%1: cannot take a record out: %2").arg(m_path, QString::fromLocal8Bit(strerror(errno))));
        return;
    }
    m_live.erase(key);
    m_liveBytes -= length;
    if (m_size > compactAfter && m_size > 4 * m_liveBytes)
        compactLocked();
}

bool RecordLog::holds(const QByteArray& key) const
{
    std::lock_guard lock(m_mutex);
    return m_live.count(key) > 0;
}

bool RecordLog::sync()
{
    // Flushed outside the lock: every put would wait for the device meanwhile. A rewrite in between
    // made another file, which is flushed in turn.
    for (;;) {
        quint64 generation = 0;
        int fd = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_fd < 0)
                return false;
            // A duplicate, since a rewrite may close m_fd once the lock is let go, and its number
            // could then belong to another file.
            fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
            generation = m_generation;
        }
        if (fd < 0)
            return false;
        const bool flushed = ::fsync(fd) == 0;
        ::close(fd);
        if (!flushed)
            return false;
        std::lock_guard lock(m_mutex);
        // Appends do not change the generation, so they cause no further round, and a put made
        // during the flush may not be covered by it.
        if (generation == m_generation)
            break;
    }
    // Flushing a file does not cover its name: the folder holds the entry that a creation or a
    // rename changed.
    const int folder = ::open(QFile::encodeName(m_folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    const bool synced = ::fsync(folder) == 0;
    ::close(folder);
    return synced;
}

bool RecordLog::appendLocked(char op, const QByteArray& key, const QByteArray& record)
{
    // The key's length has one byte in the frame, and load() stops at an empty key.
    if (m_fd < 0 || key.isEmpty() || key.size() > 255) {
        errno = m_fd < 0 ? EBADF : EINVAL;
        return false;
    }
    const qint64 length = 2 + key.size() + record.size();
    if (length > longestBody) {
        errno = EFBIG;
        return false;
    }
    // On the stack when it fits: a block of each record's size took the allocator's lock most times.
    std::array<char, 2048> small;
    QByteArray large;
    // A 3-byte key with a 10-byte record makes a body of 15 and a frame of 23, which fits; `large`
    // then stays empty, and that selects the buffer below.
    if (headerLength + length > qint64(small.size()))
        large.resize(headerLength + length);
    char* const frame = large.isEmpty() ? small.data() : large.data();
    char* body = frame + headerLength;
    body[0] = op;
    body[1] = char(key.size());
    std::memcpy(body + 2, key.constData(), size_t(key.size()));
    if (!record.isEmpty())
        std::memcpy(body + 2 + key.size(), record.constData(), size_t(record.size()));
    putWord(frame, quint32(length));
    putWord(frame + 4, crc32(body, length));
    // One write, not flushed to the disk: a kill keeps it once it returned.
    if (!writeAll(m_fd, frame, headerLength + length, m_size)) {
        const int failure = errno;
        // What a failed write left would end the log at the next load, and hide what follows it.
        if (::ftruncate(m_fd, m_size) != 0)
            BKH_LOG_ERROR(QStringLiteral("%1: cannot cut a torn record: %2").arg(m_path, QString::fromLocal8Bit(strerror(errno))));
        // The caller reports why the write failed, not what the cut or the logging left in errno.
        errno = failure;
        return false;
    }
    // Moved only once the whole frame is written: after a failure the next append starts at the
    // same offset.
    m_size += headerLength + length;
    return true;
}

bool RecordLog::compactLocked()
{
    QByteArray old(m_size, Qt::Uninitialized);
    if (m_size > 0 && ::pread(m_fd, old.data(), size_t(m_size), 0) != ssize_t(m_size))
        return false;
    QByteArray fresh;
    fresh.reserve(m_liveBytes);
    std::map<QByteArray, Span> moved;
    // Frames are copied whole, header and checksum included. In key order, live frames of 23 and
    // 40 bytes land at 0 and 23.
    for (const auto& [key, span] : m_live) {
        moved[key] = Span{fresh.size(), span.length};
        fresh.append(old.constData() + span.offset, span.length);
    }
    const QByteArray path = QFile::encodeName(m_path);
    const QByteArray part = path + ".part";
    const int fd = ::open(part.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The rename follows the complete write, so the path names either the old file or a whole new
    // one. No member has changed yet, so a failure leaves the old file in use.
    if (!writeAll(fd, fresh.constData(), fresh.size(), 0) || ::rename(part.constData(), path.constData()) != 0) {
        const int failure = errno;
        ::close(fd);
        ::unlink(part.constData());
        BKH_LOG_ERROR(QStringLiteral("%1: cannot rewrite the log: %2").arg(m_path, QString::fromLocal8Bit(strerror(failure))));
        errno = failure;
        return false;
    }
    ::close(std::exchange(m_fd, fd));
    m_generation += 1;
    m_size = fresh.size();
    // The old offsets mean nothing in the new file, so the spans change under the same lock as the
    // descriptor.
    m_live = std::move(moved);
    return true;
}

void appendJsonString(QByteArray& out, QStringView value)
{
    out += '"';
    for (const char c : value.toUtf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

bool appendIsoDateUtc(QByteArray& out, qint64 ms)
{
    constexpr qint64 msPerDay = 86400000;
    // Division rounds toward zero, so a negative time would give a wrong day and a negative time
    // of day.
    if (ms < 0)
        return false;
    const qint64 days = ms / msPerDay;
    qint64 inDay = ms % msPerDay;
    // Days to a civil date (proleptic Gregorian), counted in eras of 400 years from 0000-03-01.
    const qint64 shifted = days + 719468;
    const qint64 era = shifted / 146097;
    const qint64 dayOfEra = shifted - era * 146097;
    // The quotients take out the leap days before dividing by 365. Day 0 of the epoch gives era 4,
    // day 135080 of it, year 369 and day 306; that is month 10 from March, so January 1, and 369 +
    // 1600 + 1 is 1970.
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const int month = int(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    // Years are counted from March, which puts the leap day last; January and February therefore
    // belong to the next civil year.
    const qint64 year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year > 9999)
        return false;
    const int millisecond = int(inDay % 1000);
    inDay /= 1000;
    char formatted[32];
    std::snprintf(formatted, sizeof formatted, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", int(year), month, day,
                  int(inDay / 3600), int(inDay / 60 % 60), int(inDay % 60), millisecond);
    out += formatted;
    return true;
}

} // namespace fp
