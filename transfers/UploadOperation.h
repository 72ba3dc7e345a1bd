#pragma once

#include "common/FileSystemInfo.h"
#include "transfers/UploadBlockOperation.h"

#include <functional>

/// One block of a legacy upload ("WriteFile3"); ServerAPI lets one such block through at a time.
class UploadOperation : public UploadBlockOperation
{
public:
    /// `answered` gets the server file's record that answers the block, when one does.
    UploadOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath, const QString& localFilePath,
                    quint64 startIndex, quint64 count,
                    std::function<void(const FileSystemInfoEx2&)> answered = {});

protected:
    /// Streams the block from the local file: blocks waiting for their turn hold none of their
    /// bytes. True when the server answered with the file's record.
    bool sendBlock() override;

private:
    std::function<void(const FileSystemInfoEx2&)> m_answered;
};
