#include "transfers/UploadOperation5.h"

UploadOperation5::UploadOperation5(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                   const QString& localFilePath, const QString& fileId, quint64 startIndex,
                                   quint64 count, WriteFileMethod method)
    : UploadBlockOperation(std::move(serverAPI), serverFilePath, localFilePath, startIndex, count)
    , fileId(fileId)
    , method(method)
{
}

bool UploadOperation5::sendBlock()
{
    return serverAPI->WriteFile5(method, serverFilePath.value_or(QString()), fileId, qint64(startIndex),
                                 localFilePath.value_or(QString()), qint64(count), requestCanceller());
}
