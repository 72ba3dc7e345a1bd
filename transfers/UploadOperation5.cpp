#include "transfers/UploadOperation5.h"

#include "platform/core/network/HttpSession.h"

UploadOperation5::UploadOperation5(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                   const QString& localFilePath, const QString& fileId, quint64 startIndex,
                                   quint64 count, WriteFileMethod method)
    : UploadBlockOperation(std::move(serverAPI), serverFilePath, localFilePath, startIndex, count)
    , fileId(fileId)
    , method(method)
{
}

bool UploadOperation5::send(const QByteArray& data)
{
    // ServerAPI::WriteFile5 counts any answer as written; the status decides here, so the request
    // is the same one, sent with its status kept.
    QMap<QString, QString> parameters{
        {QStringLiteral("fileId"), fileId},
        {QStringLiteral("startIndex"), QString::number(startIndex)},
    };
    if (method == WriteFileMethod::writeFile5)
        parameters.insert(QStringLiteral("unlockFileAfterWrite"), QStringLiteral("false"));
    const QString endpoint = method == WriteFileMethod::writeFile5 ? QStringLiteral("/api/v1/file/WriteFile5")
                                                                   : QStringLiteral("/api/v1/file/WriteFile6");
    const std::optional<QUrl> url = serverAPI->bkhRemoteFS()->requestURL(endpoint, parameters);
    if (!url)
        return false;
    platform::HttpRequest request("POST", *url);
    request.body = data;
    const platform::HttpResponse reply = platform::HttpSession::shared().send(request);
    BKHRemoteFS::checkResponseErrors(reply);
    return !reply.isTransportError() && reply.isSuccessStatus();
}
