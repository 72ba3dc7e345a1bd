#pragma once

#include "transfers/UploadFileOperationBase.h"

#include <atomic>
#include <mutex>

/// One attempt of a legacy upload: sets the server file's length, then writes the blocks
/// ("WriteFile3") on an unnamed queue "uploadThreads" wide; "complete" once every block is written.
/// With no closing request, the file is checked for changes before its last block goes and
/// again before "complete", and the server file must then have the local file's length.
class UploadFileOperation : public UploadFileOperationBase
{
public:
    UploadFileOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                        const QString& localFilePath);

    /// The retryable end of an attempt whose server file did not get the local file's length.
    static QString setLengthRefusedMessage();

protected:
    void main() override;
    void allBlocksWritten() override;
    bool checksFileBeforeLastBlock() const override { return true; }
    std::optional<QDateTime> committedDate() const override;

private:
    // What the blocks' answers told of the server file's length: whether one told it, whether one
    // told another length than the local file's.
    std::atomic<bool> m_lengthTold{false};
    std::atomic<bool> m_otherLength{false};
    // The latest change date the blocks' answers told: the one the last write left. Unknown once an
    // answer tells none.
    mutable std::mutex m_writtenMutex;
    std::optional<QDateTime> m_writtenAt;
    bool m_undated = false;
};
