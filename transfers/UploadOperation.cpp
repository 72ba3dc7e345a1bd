#include "transfers/UploadOperation.h"

#include "common/ServerAPI.h"

UploadOperation::UploadOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                 const QString& localFilePath, quint64 startIndex, quint64 count)
    : UploadBlockOperation(std::move(serverAPI), serverFilePath, localFilePath, startIndex, count)
{
}

bool UploadOperation::sendBlock()
{
    return serverAPI
        ->WriteFile(serverFilePath.value_or(QString()), qint64(startIndex), localFilePath.value_or(QString()),
                    qint64(count), requestCanceller())
        .has_value();
}
