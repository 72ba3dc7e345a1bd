#include "transfers/UploadFileOperation.h"

#include "common/ServerAPI.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploadOperation.h"

UploadFileOperation::UploadFileOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                         const QString& localFilePath)
    : UploadFileOperationBase(std::move(serverAPI), serverFilePath, localFilePath,
                              std::make_shared<platform::OperationQueue>(QString(), transfers::uploadThreadCount(),
                                                                         platform::Priority::Default))
{
}

void UploadFileOperation::main()
{
    if (!prepare())
        return;
    const QString path = serverFilePath.value_or(QString());
    serverAPI->SetFileLength(path, qint64(totalSize));
    queueBlocks(uploadBufferSize, EmptyFile::oneEmptyBlock, [this, path](quint64 startIndex, quint64 count) {
        return std::make_shared<UploadOperation>(serverAPI, path, localFilePath.value_or(QString()), startIndex, count);
    });
}

void UploadFileOperation::allBlocksWritten()
{
    if (reportIfFileChanged())
        return;
    reportThenStamp(false, false, QStringLiteral("complete"));
}
