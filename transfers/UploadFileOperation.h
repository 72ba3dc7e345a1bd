#pragma once

#include "transfers/UploadFileOperationBase.h"

/// One attempt of a legacy upload: sets the server file's length, then writes the blocks
/// ("WriteFile3") on an unnamed queue "uploadThreads" wide; "complete" once every block is written.
/// With no closing request, the file is checked for changes before its last block goes and
/// again before "complete".
class UploadFileOperation : public UploadFileOperationBase
{
public:
    UploadFileOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                        const QString& localFilePath);

protected:
    void main() override;
    void allBlocksWritten() override;
    bool checksFileBeforeLastBlock() const override { return true; }
};
