#pragma once

#include "transfers/UploadFileOperationBase.h"

#include "common/ServerAPI.h"

#include <atomic>
#include <chrono>

/// One attempt of a WriteFile5/WriteFile6 upload: opens the upload, sends the blocks on the
/// attempt's queue "upload." + path, and closes the upload once every block is accepted.
class UploadFileOperation5 : public UploadFileOperationBase
{
public:
    /// The block queue is "upload." + the server path, user-initiated, "uploadThreads" wide when
    /// `allowMultiThreads` is set and one block at a time otherwise.
    UploadFileOperation5(WriteFileMethod method, std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                         const QString& localFilePath, bool allowMultiThreads);

    /// The upload id from the open request, without its quotes.
    std::optional<QString> fileId;
    /// Lower-case hexadecimal SHA-1 of the file, when the session asks for it.
    std::optional<QString> sha1Checksum;
    const bool allowMultiThreads;
    const WriteFileMethod method;

    /// The fixed pause between the last accepted block and the close request.
    static constexpr std::chrono::milliseconds finalizeDelay{4000};
    /// How long this attempt paused before its close request; zero when it never got there.
    std::chrono::milliseconds pausedFor() const { return m_pausedFor.load(); }

protected:
    void main() override;
    void allBlocksWritten() override;
    /// After the pause: the close request, then the date stamp.
    void closeUpload();

private:
    std::atomic<std::chrono::milliseconds> m_pausedFor{std::chrono::milliseconds(0)};
};

/// The SHA-1 digest (20 bytes) of a local file, read 1 MiB at a time; nothing when unreadable.
std::optional<QByteArray> sha1OfFile(const QString& path);
/// Each byte as two upper-case hexadecimal digits.
QString hexString(const QByteArray& data);
