#pragma once

#include "common/BKHFileUtils.h"
#include "common/BKHItem.h"
#include "common/BKHRemoteFS.h"
#include "common/FileSystemInfo.h"
#include "platform/core/network/HttpRequest.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

/// The endpoint family of the block-write protocol: "WriteFile5…" or "WriteFile6…".
enum class WriteFileMethod { writeFile5, writeFile6 };

/// The synchronous block layer of the file API: byte-range reads, block writes (the legacy
/// WriteFile3 and the WriteFile5/6 families), file information, length and identifier, and the
/// lock bookkeeping of its BKHRemoteFS. Every operation blocks until the server has answered and
/// reports failure through its result; nothing is thrown. Safe to call from several threads;
/// legacy block writes of one instance go out one at a time.
class ServerAPI
{
public:
    /// `bkhRemoteFS` is required; the chain is built afresh for each piece of work.
    explicit ServerAPI(std::shared_ptr<BKHRemoteFS> bkhRemoteFS);
    virtual ~ServerAPI();
    ServerAPI(const ServerAPI&) = delete;
    ServerAPI& operator=(const ServerAPI&) = delete;

    const std::shared_ptr<BKHRemoteFS>& bkhRemoteFS() const { return m_bkhRemoteFS; }
    const BKHFileUtils& bkhFileUtils() const { return m_bkhFileUtils; }

    /// Legacy block write ("WriteFile3") of `data` at `startIndex`; the server's record of the file,
    /// nothing on any failure or for a local-only path.
    virtual std::optional<FileSystemInfoEx2> WriteFile(const QString& path, qint64 startIndex, const QByteArray& data);
    /// As above, with the block's `count` bytes read from `localFilePath` at `startIndex` while
    /// they are sent, never held whole. Nothing without a request when the file no longer holds
    /// them all. `canceller` may end the request in flight.
    std::optional<FileSystemInfoEx2> WriteFile(const QString& path, qint64 startIndex, const QString& localFilePath,
                                               qint64 count,
                                               const std::shared_ptr<platform::RequestCanceller>& canceller = {});
    /// Up to `count` bytes from `startIndex`; nothing unless the reply is HTTP 200, or for a
    /// local-only path. Posts no notices. `canceller` may end the request in flight. With `sink`
    /// the bytes go to it as they arrive (`HttpRequest::bodySink`) and the result is empty.
    virtual std::optional<QByteArray> ReadFile(
        const QString& path, qint64 startIndex, qint64 count,
        const std::shared_ptr<platform::RequestCanceller>& canceller = {},
        const std::function<bool(const char* data, qint64 size, qint64 offset)>& sink = {});
    /// The file's record; nothing when there is no reply or it does not decode.
    virtual std::optional<FileSystemInfoEx2> GetFileInfo(const QString& path);
    virtual bool setModificationDate(const QString& path, const std::optional<QDateTime>& creationTime,
                                     const std::optional<QDateTime>& lastAccessTime,
                                     const std::optional<QDateTime>& lastWriteTime);
    /// Sets the file's length; the server's answer (true for a local-only path without a request).
    virtual bool SetFileLength(const QString& path, qint64 length);
    /// An Office file that is not an editor's temporary file.
    virtual bool fileCanBeLocked(const QString& path);
    virtual void lockFile(const QString& path);
    virtual void unlockFile(const QString& path);
    virtual void putLockedFile(const QString& path);
    virtual void removeLockedFile(const QString& path);
    virtual bool fileIsOwnLocked(const QString& path);
    virtual void putOtherLockedFile(const QString& path);
    virtual void removeOtherLockedFile(const QString& path);
    virtual bool fileIsLockedByOther(const QString& path);
    virtual std::shared_ptr<BKHItem> getItemInfo(const QString& path);
    virtual std::optional<FileSystemInfoEx3> getDirectoryInfo(const QString& path);
    /// The server's "true"/"false" for the file; false on any failure.
    virtual bool isRemoteFileLocked(const QString& path);
    /// Ends with .xls, .xlsx, .doc, .docx, .ppt or .pptx (case-sensitive).
    virtual bool isOfficeFile(const QString& atPath);
    /// The file's identifier with its quotes removed; nothing on failure or for a local-only path.
    virtual std::optional<QString> GetFileId(const QString& path);

    // ---- Block-write-5/6 family (ServerApiWF5.cpp) ----

    /// Opens a block write. The reply text unchanged (the quoted file id); "" on any failure.
    /// writeFile5 sends `checksum`; writeFile6 sends the modification time (now when none).
    QString WriteFile5Start(WriteFileMethod method, const QString& path, const QString& checksum, qint64 fileLength,
                            const std::optional<QDateTime>& modificationDate);
    /// Posts one block. True only when the server accepted it (a 2xx reply other than "false"); a
    /// refused block, or one left unanswered, is false.
    bool WriteFile5(WriteFileMethod method, const QString& path, const QString& fileId, qint64 startIndex,
                    const QByteArray& data);
    /// As above, with the block's `count` bytes read from `localFilePath` at `startIndex` while
    /// they are sent, never held whole. False without a request when the file no longer holds them all.
    /// `canceller` may end the request in flight.
    bool WriteFile5(WriteFileMethod method, const QString& path, const QString& fileId, qint64 startIndex,
                    const QString& localFilePath, qint64 count,
                    const std::shared_ptr<platform::RequestCanceller>& canceller = {});
    /// Closes the block write; the reply text ("true" on success), "" on any failure.
    QString WriteFile5End(WriteFileMethod method, const QString& path, const QString& fileId,
                          const QString& checksum, qint64 size);
    /// The state of a WriteFile6 upload; the reply text, "" on failure.
    QString WriteFile6Status(const QString& fileId);

    /// An editing application's temporary file name ("~$…", ".MACTF", PowerPoint's "ppt.sb-…",
    /// ".tmp", Word's ".~WRD"/".~WRL").
    static bool isOfficeTemporaryFile(const QString& name);

private:
    /// The reply as UTF-8 text; "" when there is none or it is not UTF-8.
    static QString replyText(const std::optional<QByteArray>& body);
    std::optional<QUrl> blockWriteURL(WriteFileMethod method, const QString& suffix,
                                      const QMap<QString, QString>& parameters) const;
    /// A request whose body is `count` bytes of the local file from `startIndex`, read as it is
    /// sent; nothing when the file does not hold them all.
    static std::optional<platform::HttpRequest> fileBlockRequest(
        const QString& localFilePath, qint64 startIndex, qint64 count,
        const std::shared_ptr<platform::RequestCanceller>& canceller);
    /// Posts a legacy block of `length` bytes (the request's body) and decodes the file's record.
    std::optional<FileSystemInfoEx2> postWriteFile3(const QString& path, qint64 startIndex, qint64 length,
                                                    platform::HttpRequest request);
    /// Posts a block request to the block endpoint; true when the server accepted it.
    bool postBlock(WriteFileMethod method, const QString& fileId, qint64 startIndex, platform::HttpRequest request);

    std::shared_ptr<BKHRemoteFS> m_bkhRemoteFS;
    BKHFileUtils m_bkhFileUtils;
    std::mutex m_writeLock;
};
