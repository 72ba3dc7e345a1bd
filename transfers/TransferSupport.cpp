/*
 * Turns stored settings and session limits into values the transfers can plan with, and gives them
 * path, local-file and callback helpers. Block sizes and thread counts are brought into range
 * here, so blockCount() does not divide by zero when given a size from uploadBlockSize(). The
 * local-file checks look at the file system at the moment of the call and keep nothing. Reports
 * and progress are posted to the main thread instead of running on the worker that makes them.
 */
#include "transfers/TransferSupport.h"

#include "common/BKHRemoteFS.h"
#include "common/Preferences.h"
#include "common/Session.h"
#include "platform/core/MainThread.h"
#include "platform/core/PathText.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace transfers {

namespace {

constexpr quint64 mebibyte = 1048576;
constexpr qint64 defaultBufferMiB = 2;
// A block or range is held in memory while it moves; a stored size beyond this is a mistake.
constexpr qint64 largestBufferMiB = 256;

quint64 bufferBytes(qint64 mebibytes)
{
    // An out-of-range value falls back to the default, not to the nearest bound: 0 and 300 both
    // give 2 MiB, 2097152 bytes, while 256 is kept.
    if (mebibytes < 1 || mebibytes > largestBufferMiB)
        mebibytes = defaultBufferMiB;
    return quint64(mebibytes) * mebibyte;
}

int threadCount(qint64 stored)
{
    // The queues accept any width; a stored value below 1 would stop the transfer.
    if (stored < 1)
        return 1;
    // Capped before the narrowing to int: a stored 100 gives 64, and a huge value cannot wrap.
    return int(std::min<qint64>(stored, 64));
}

bool atOrAbove(quint64 size, const std::optional<double>& limit)
{
    if (!limit || !std::isfinite(*limit) || *limit < 0)
        return false;
    // This is 2^64 as a double: converting it or more to quint64 is undefined, and no size can
    // reach such a limit.
    if (*limit >= 18446744073709551615.0)
        return false;
    return size >= quint64(*limit);
}

} // namespace

quint64 uploadBlockSize()
{
    return bufferBytes(Preferences::uploadBuffer());
}

int uploadThreadCount()
{
    return threadCount(Preferences::uploadThreads());
}

quint64 downloadRangeSize()
{
    return bufferBytes(Preferences::downloadBuffer());
}

int downloadThreadCount()
{
    return threadCount(Preferences::downloadThreads());
}

bool exceedsSizeLimit(quint64 size)
{
    return atOrAbove(size, Session::mapDriveSizeLimit()) || atOrAbove(size, Session::serverFileSizeLimit());
}

bool isPlausibleLength(quint64 size)
{
    return size <= (quint64(1) << 48);
}

quint64 blockCount(quint64 size, quint64 blockSize)
{
    // Rounds up without adding to the size first, which could overflow: 5 MiB in 2 MiB blocks
    // gives 2 + 1 = 3. blockSize must not be 0.
    return size / blockSize + (size % blockSize ? 1 : 0);
}

QString serverParentFolder(const QString& serverFilePath)
{
    QString path = serverFilePath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return platform::pathtext::deletingLastPathComponent(path);
}

bool makeServerFolder(BKHRemoteFS& remoteFS, const QString& serverFolder)
{
    if (remoteFS.createDirectory(serverFolder))
        return true;
    // Refused: its parent may be missing. Never above a folder of the share.
    const QString parent = serverParentFolder(serverFolder);
    // For /Cloud/A/B the parent /Cloud/A has two components, so it is made and the folder tried
    // again; for /Cloud/A the parent is the share alone, and the recursion ends in failure.
    if (parent.split(QLatin1Char('/'), Qt::SkipEmptyParts).size() < 2 || !makeServerFolder(remoteFS, parent))
        return false;
    return remoteFS.createDirectory(serverFolder);
}

QString shareName(const QString& serverPath)
{
    return BKHRemoteFS::backslashPath(serverPath).section(QLatin1Char('\\'), 0, 0, QString::SectionSkipEmpty);
}

bool isSafeItemName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

std::optional<LocalFileStamp> LocalFileStamp::of(const QString& path)
{
    struct stat attributes {};
    if (::lstat(QFile::encodeName(path).constData(), &attributes) != 0)
        return std::nullopt;
    // Nanoseconds let two writes within one second still differ; the change time also moves when a
    // program sets the modification time back.
    const auto ns = [](const struct timespec& time) { return qint64(time.tv_sec) * 1000000000 + time.tv_nsec; };
    return LocalFileStamp{quint64(attributes.st_size), ns(attributes.st_mtim), ns(attributes.st_ctim),
                          quint64(attributes.st_dev), quint64(attributes.st_ino)};
}

QString fileChangedMessage()
{
    return QStringLiteral("the file changed while it was uploading");
}

QString errorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool isReadableFile(const QString& path, QString* error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = errorText(errno);
        return false;
    }
    ::close(fd);
    return true;
}

void postEnd(const std::function<void(bool error, bool retry, const QString& message)>& finished, bool error,
             bool retry, const QString& message)
{
    // The callback is copied into the posted task, so the caller may drop its own at once, as
    // report() does.
    if (finished)
        platform::postToMain([finished, error, retry, message] { finished(error, retry, message); });
}

void postProgress(const std::function<void(double fraction)>& progress, double fraction)
{
    if (progress)
        platform::postToMain([progress, fraction] { progress(fraction); });
}

QString optionalDescription(const std::optional<QString>& text)
{
    if (!text)
        return QStringLiteral("nil");
    return QStringLiteral("Optional(\"%1\")").arg(*text);
}

} // namespace transfers
