// The block-write-5/6 family of ServerAPI: start, blocks and end of "WriteFile5…" / "WriteFile6…".
#include "common/ServerAPI.h"
#include "common/QueryValues.h"

#include "common/Utilities.h"

namespace {

using queryvalue::number;

bool isWriteFile5(WriteFileMethod method)
{
    return method == WriteFileMethod::writeFile5;
}

// "yyyy-MM-dd'T'HH:mm:ss.SSSSSS'Z'" in UTC; the clock's precision is milliseconds.
QString writeTimeText(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) + QStringLiteral("000Z");
}

} // namespace

std::optional<QUrl> ServerAPI::blockWriteURL(WriteFileMethod method, const QString& suffix,
                                             const QMap<QString, QString>& parameters) const
{
    const QString family = isWriteFile5(method) ? QStringLiteral("WriteFile5") : QStringLiteral("WriteFile6");
    return m_bkhRemoteFS->requestURL(QStringLiteral("/api/v1/file/") + family + suffix, parameters);
}

QString ServerAPI::WriteFile5Start(WriteFileMethod method, const QString& path, const QString& checksum,
                                   qint64 fileLength, const std::optional<QDateTime>& modificationDate)
{
    QMap<QString, QString> parameters{{QStringLiteral("path"), BKHRemoteFS::backslashPath(path)},
                                      {QStringLiteral("fileLength"), number(fileLength)},
                                      {QStringLiteral("overwriteExistingFile"), QStringLiteral("true")}};
    if (isWriteFile5(method))
        parameters.insert(QStringLiteral("checksum"), checksum);
    else
        parameters.insert(QStringLiteral("lastWriteTimeUtc"),
                          writeTimeText(modificationDate.value_or(QDateTime::currentDateTimeUtc())));
    const std::optional<QUrl> url = blockWriteURL(method, QStringLiteral("Start"), parameters);
    if (!url)
        return {};
    // An error page is no upload id.
    const platform::HttpResponse reply = m_bkhRemoteFS->sendSynchronousRequest(platform::HttpRequest("GET", *url));
    if (reply.isTransportError() || !reply.isSuccessStatus())
        return {};
    return replyText(reply.body);
}

bool ServerAPI::postBlock(WriteFileMethod method, const QString& fileId, qint64 startIndex,
                          platform::HttpRequest request)
{
    QMap<QString, QString> parameters{{QStringLiteral("fileId"), fileId},
                                      {QStringLiteral("startIndex"), number(startIndex)}};
    if (isWriteFile5(method))
        parameters.insert(QStringLiteral("unlockFileAfterWrite"), QStringLiteral("false"));
    const std::optional<QUrl> url = blockWriteURL(method, QString(), parameters);
    if (!url)
        return false;
    request.method = "POST";
    request.url = *url;
    // A refused block must not count as written: the close alone would not always notice.
    const platform::HttpResponse reply = m_bkhRemoteFS->sendContentRequest(request);
    return !reply.isTransportError() && reply.isSuccessStatus() && reply.body != "false";
}

bool ServerAPI::WriteFile5(WriteFileMethod method, const QString& path, const QString& fileId, qint64 startIndex,
                           const QByteArray& data)
{
    Q_UNUSED(path) // the file id names the upload
    platform::HttpRequest request;
    request.body = data;
    return postBlock(method, fileId, startIndex, std::move(request));
}

bool ServerAPI::WriteFile5(WriteFileMethod method, const QString& path, const QString& fileId, qint64 startIndex,
                           const QString& localFilePath, qint64 count,
                           const std::shared_ptr<platform::RequestCanceller>& canceller)
{
    Q_UNUSED(path) // the file id names the upload
    std::optional<platform::HttpRequest> request = fileBlockRequest(localFilePath, startIndex, count, canceller);
    return request && postBlock(method, fileId, startIndex, std::move(*request));
}

QString ServerAPI::WriteFile5End(WriteFileMethod method, const QString& path, const QString& fileId,
                                 const QString& checksum, qint64 size)
{
    Q_UNUSED(path) // the file id names the upload
    const std::optional<QUrl> url = blockWriteURL(method, QStringLiteral("End"),
                                                  {{QStringLiteral("fileId"), fileId},
                                                   {QStringLiteral("checksum"), checksum},
                                                   {QStringLiteral("modifiedDataLength"), number(size)},
                                                   {QStringLiteral("requiredFileLength"), number(size)}});
    if (!url)
        return {};
    return replyText(m_bkhRemoteFS->sendSynchronousGet(*url));
}

QString ServerAPI::WriteFile6Status(const QString& fileId)
{
    const std::optional<QUrl> url = m_bkhRemoteFS->requestURL(QStringLiteral("/api/v1/file/WriteFile6Status"),
                                                              {{QStringLiteral("fileId"), fileId}});
    if (!url)
        return {};
    return replyText(m_bkhRemoteFS->sendSynchronousGet(*url));
}
