#pragma once

#include "transfers/UploadBlockOperation.h"

/// One block of a legacy upload ("WriteFile3"); ServerAPI lets one such block through at a time.
class UploadOperation : public UploadBlockOperation
{
public:
    UploadOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath, const QString& localFilePath,
                    quint64 startIndex, quint64 count);

protected:
    /// Streams the block from the local file: blocks waiting for their turn hold none of their
    /// bytes. True when the server answered with the file's record.
    bool sendBlock() override;
};
