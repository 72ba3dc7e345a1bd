#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class BKHRemoteFS;

// Settings, limits and local-file helpers shared by the uploaders and the downloader.
namespace transfers {

/// Upload block size in bytes: "uploadBuffer" MiB, 2 MiB when absent, not an integer or outside 1 to 256 MiB.
quint64 uploadBlockSize();
/// Blocks of one file in flight: "uploadThreads", 1 when absent, not an integer or below 1.
int uploadThreadCount();
/// Download range size in bytes: "downloadBuffer" MiB, 2 MiB when absent, not an integer or outside 1 to 256 MiB.
quint64 downloadRangeSize();
/// File operations, and ranges of one file, in flight: "downloadThreads", 1 when absent or below 1.
int downloadThreadCount();

/// True when a session size limit (map drive, then server file) is set and `size` is at or above
/// it. A limit that is not a finite number of at least 0 is ignored.
bool exceedsSizeLimit(quint64 size);

/// False for a file length no server file can have (beyond 2^48 bytes): a damaged record that
/// would otherwise plan billions of ranges or blocks.
bool isPlausibleLength(quint64 size);

/// Number of blocks of `blockSize` that cover `size` bytes; 0 for an empty file.
quint64 blockCount(quint64 size, quint64 blockSize);

/// The server folder that holds `serverFilePath` ("\" or "/" separated), "/"-separated.
QString serverParentFolder(const QString& serverFilePath);

/// Makes the server folder `serverFolder` ("\" or "/" separated), its missing folders below the share
/// first: the server makes none on the way. True once it is there; a failed request throws as
/// BKHRemoteFS::createDirectory() does.
bool makeServerFolder(BKHRemoteFS& remoteFS, const QString& serverFolder);

/// The share a server path lies in: its first component, whatever its separators ("/" or "\"),
/// a leading separator ignored; "\Cloud\a.txt", "/Cloud/Tree/a.txt" and "Cloud\Tree/a.txt" give "Cloud".
QString shareName(const QString& serverPath);

/// A name from a server listing that may be used as one local path component: not empty,
/// ".", "..", and without "/" or "\".
bool isSafeItemName(const QString& name);

/// What a local file looked like when an upload began: a later look that differs means the
/// file was written, truncated or replaced while its blocks were read.
struct LocalFileStamp {
    quint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    quint64 device = 0;
    quint64 inode = 0;

    /// The stamp of the item at `path` itself (a link not followed, as the uploaders measure the
    /// size they send); nothing, and errno set, when it cannot be examined.
    static std::optional<LocalFileStamp> of(const QString& path);
    bool operator==(const LocalFileStamp&) const = default;
};

/// The end message of an upload whose file changed while it went up.
QString fileChangedMessage();

/// The text of the C library's message for errno `code`.
QString errorText(int code);

/// Whether the local file can be opened for reading; the reason in `error` when it cannot.
bool isReadableFile(const QString& path, QString* error = nullptr);

/// Calls `finished` (when set) with the report on the main thread, later.
void postEnd(const std::function<void(bool error, bool retry, const QString& message)>& finished, bool error,
             bool retry, const QString& message);
/// Calls `progress` (when set) with the fraction on the main thread, later.
void postProgress(const std::function<void(double fraction)>& progress, double fraction);

/// Optional("text") or nil, the way the log lines write an optional text.
QString optionalDescription(const std::optional<QString>& text);

} // namespace transfers
