#pragma once

#include "transfers/UploadBlockOperation.h"

#include "common/ServerAPI.h"

/// One block of a WriteFile5/WriteFile6 upload, posted under the upload's file id.
class UploadOperation5 : public UploadBlockOperation
{
public:
    UploadOperation5(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath, const QString& localFilePath,
                     const QString& fileId, quint64 startIndex, quint64 count, WriteFileMethod method);

    const QString fileId;
    const WriteFileMethod method;

protected:
    /// Streams the block from the local file; a block the server refuses or leaves unanswered fails.
    bool sendBlock() override;
};
