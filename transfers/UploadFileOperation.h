#pragma once

#include "transfers/UploadFileOperationBase.h"

/// One attempt of a legacy upload: sets the server file's length, then writes the blocks
/// ("WriteFile3") on an unnamed queue "uploadThreads" wide; "complete" once every block is written.
class UploadFileOperation : public UploadFileOperationBase
{
public:
    UploadFileOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                        const QString& localFilePath);

protected:
    void main() override;
    void allBlocksWritten() override;
};
