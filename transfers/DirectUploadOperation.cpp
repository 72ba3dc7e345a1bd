#include "transfers/DirectUploadOperation.h"

#include "transfers/CloudUploadRequests.h"

DirectUploadOperation::DirectUploadOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                             const QString& provider, const QString& uploadLink,
                                             const QString& localFilePath, quint64 startIndex, quint64 count)
    : UploadBlockOperation(std::move(serverAPI), serverFilePath, localFilePath, startIndex, count)
    , provider(provider)
    , m_uploadLink(uploadLink)
{
}

bool DirectUploadOperation::send(const QByteArray& data)
{
    const auto request = cloudBlockRequest(provider, m_uploadLink, startIndex, data, blockId, totalSize);
    if (!request)
        return false;
    const platform::HttpResponse response = sendCloudRequest(*request, QStringLiteral("UploadOperation"));
    return !response.isTransportError() && cloudBlockAccepted(provider, response.status);
}
