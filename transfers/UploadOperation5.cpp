#include "transfers/UploadOperation5.h"

#include "common/Utilities.h"
#include "platform/core/network/HttpSession.h"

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
    // ServerAPI::WriteFile5 counts any answer as written; the status decides here, so the request
    // is the same one, sent with its status kept and its body read from the file as it goes.
    QMap<QString, QString> parameters{
        {QStringLiteral("fileId"), fileId},
        {QStringLiteral("startIndex"), QString::number(startIndex)},
    };
    if (method == WriteFileMethod::writeFile5)
        parameters.insert(QStringLiteral("unlockFileAfterWrite"), QStringLiteral("false"));
    const QString endpoint = method == WriteFileMethod::writeFile5 ? QStringLiteral("/api/v1/file/WriteFile5")
                                                                   : QStringLiteral("/api/v1/file/WriteFile6");
    const std::optional<QUrl> url = serverAPI->bkhRemoteFS()->requestURL(endpoint, parameters);
    // The body device would send a block cut short by a shrunken file as it is.
    const QString localPath = localFilePath.value_or(QString());
    if (!url || fileSize(localPath) < startIndex + count)
        return false;
    platform::HttpRequest request("POST", *url);
    request.bodyFilePath = localPath;
    request.bodyFileOffset = qint64(startIndex);
    request.bodyFileLength = qint64(count);
    const platform::HttpResponse reply = platform::HttpSession::shared().send(request);
    BKHRemoteFS::checkResponseErrors(reply);
    return !reply.isTransportError() && reply.isSuccessStatus();
}
