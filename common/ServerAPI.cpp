#include "common/ServerAPI.h"
#include "common/QueryValues.h"

#include "common/JsonDecode.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "platform/core/PathText.h"
#include "platform/core/network/HttpSession.h"

#include <QStringDecoder>

namespace {

using queryvalue::number;
using queryvalue::pathKey;

} // namespace

ServerAPI::ServerAPI(std::shared_ptr<BKHRemoteFS> bkhRemoteFS) : m_bkhRemoteFS(std::move(bkhRemoteFS)) {}

ServerAPI::~ServerAPI() = default;

QString ServerAPI::replyText(const std::optional<QByteArray>& body)
{
    if (!body)
        return {};
    return queryvalue::utf8Text(*body).value_or(QString());
}

std::optional<FileSystemInfoEx2> ServerAPI::WriteFile(const QString& path, qint64 startIndex, const QByteArray& data)
{
    platform::HttpRequest request;
    request.body = data;
    return postWriteFile3(path, startIndex, data.size(), std::move(request));
}

std::optional<FileSystemInfoEx2> ServerAPI::WriteFile(const QString& path, qint64 startIndex,
                                                     const QString& localFilePath, qint64 count,
                                                     const std::shared_ptr<platform::RequestCanceller>& canceller)
{
    std::optional<platform::HttpRequest> request = fileBlockRequest(localFilePath, startIndex, count, canceller);
    if (!request)
        return std::nullopt;
    return postWriteFile3(path, startIndex, count, std::move(*request));
}

std::optional<platform::HttpRequest> ServerAPI::fileBlockRequest(const QString& localFilePath, qint64 startIndex,
                                                                 qint64 count,
                                                                 const std::shared_ptr<platform::RequestCanceller>& canceller)
{
    // The body is read as it goes out: a file that shrank would send a short block as it is.
    if (startIndex < 0 || count < 0 || fileSize(localFilePath) < quint64(startIndex) + quint64(count))
        return std::nullopt;
    platform::HttpRequest request;
    request.bodyFilePath = localFilePath;
    request.bodyFileOffset = startIndex;
    request.bodyFileLength = count;
    request.canceller = canceller;
    return request;
}

std::optional<FileSystemInfoEx2> ServerAPI::postWriteFile3(const QString& path, qint64 startIndex, qint64 length,
                                                           platform::HttpRequest request)
{
    if (m_bkhFileUtils.inLocals(path))
        return std::nullopt;
    std::lock_guard lock(m_writeLock);
    const std::optional<QUrl> url =
        m_bkhRemoteFS->requestURL(QStringLiteral("/api/v1/file/WriteFile3"),
                                  {{pathKey, BKHRemoteFS::backslashPath(path)},
                                   {QStringLiteral("startIndex"), number(startIndex)},
                                   {QStringLiteral("totalLength"), number(length)},
                                   {QStringLiteral("unlockFileAfterWrite"), QStringLiteral("false")},
                                   {QStringLiteral("getFileInfo"), QStringLiteral("true")}});
    if (!url)
        return std::nullopt;
    request.method = "POST";
    request.url = *url;
    const platform::HttpResponse reply = m_bkhRemoteFS->sendContentRequest(request);
    if (reply.isTransportError())
        return std::nullopt;
    QString why;
    std::optional<FileSystemInfoEx2> info = JsonDecode::decodeDocument<FileSystemInfoEx2>(reply.body, &why);
    if (!info) {
        BKH_LOG_ERROR(QStringLiteral("url: ") + platform::logSafeUrl(*url));
        BKH_LOG_ERROR(QStringLiteral("Can't decode FileSystemInfoEx2: ") + QString::fromUtf8(reply.body));
        BKH_LOG_ERROR(why);
    }
    return info;
}

std::optional<QByteArray> ServerAPI::ReadFile(
    const QString& path, qint64 startIndex, qint64 count, const std::shared_ptr<platform::RequestCanceller>& canceller,
    const std::function<bool(const char* data, qint64 size, qint64 offset)>& sink)
{
    if (m_bkhFileUtils.inLocals(path))
        return std::nullopt;
    const std::optional<QUrl> url =
        m_bkhRemoteFS->requestURL(QStringLiteral("/api/v1/file/ReadFile2"),
                                  {{pathKey, BKHRemoteFS::backslashPath(path)},
                                   {QStringLiteral("startIndex"), number(startIndex)},
                                   {QStringLiteral("count"), number(count)},
                                   {QStringLiteral("lockFile"), QStringLiteral("false")}});
    if (!url)
        return std::nullopt;
    // Ranges accept only 200 and raise no notices.
    platform::HttpRequest request("GET", *url);
    request.expectedBodySize = count;
    request.canceller = canceller;
    request.bodySink = sink;
    const platform::HttpResponse reply = platform::HttpSession::shared().send(request);
    if (reply.isTransportError() || reply.status != 200)
        return std::nullopt;
    return reply.body;
}

std::optional<FileSystemInfoEx2> ServerAPI::GetFileInfo(const QString& path)
{
    if (m_bkhFileUtils.inLocals(path))
        return std::nullopt;
    const std::optional<QUrl> url = m_bkhRemoteFS->requestURL(QStringLiteral("/api/v1/file/GetFileInfo"),
                                                              {{pathKey, BKHRemoteFS::backslashPath(path)}});
    if (!url)
        return std::nullopt;
    const std::optional<QByteArray> body = m_bkhRemoteFS->sendSynchronousGet(*url);
    if (!body)
        return std::nullopt;
    QString why;
    std::optional<FileSystemInfoEx2> info = JsonDecode::decodeDocument<FileSystemInfoEx2>(*body, &why);
    if (!info) {
        BKH_LOG_ERROR(QStringLiteral("Can't decode FileSystemInfoEx2"));
        BKH_LOG_ERROR(why);
    }
    return info;
}

bool ServerAPI::setModificationDate(const QString& path, const std::optional<QDateTime>& creationTime,
                                    const std::optional<QDateTime>& lastAccessTime,
                                    const std::optional<QDateTime>& lastWriteTime)
{
    return m_bkhRemoteFS->setFileDateTimeStamp(path, creationTime, lastAccessTime, lastWriteTime);
}

bool ServerAPI::SetFileLength(const QString& path, qint64 length)
{
    if (m_bkhFileUtils.inLocals(path))
        return true;
    const std::optional<QUrl> url = m_bkhRemoteFS->requestURL(
        QStringLiteral("/api/v1/file/SetLength"),
        {{pathKey, BKHRemoteFS::backslashPath(path)}, {QStringLiteral("length"), number(length)}});
    if (!url)
        return false;
    const QString request = platform::logSafeUrl(*url);
    BKH_LOG_INFO(QStringLiteral("start SetFileLength: ") + request);
    bool done = false;
    try {
        done = m_bkhRemoteFS->sendBooleanSynchronousGet(*url);
    } catch (const RequestFailure&) {
        done = false;
    }
    BKH_LOG_INFO(QStringLiteral("end SetFileLength: ") + request);
    return done;
}

bool ServerAPI::isOfficeFile(const QString& atPath)
{
    static const QStringList suffixes{QStringLiteral(".xls"), QStringLiteral(".xlsx"), QStringLiteral(".doc"),
                                      QStringLiteral(".docx"), QStringLiteral(".ppt"), QStringLiteral(".pptx")};
    return std::any_of(suffixes.cbegin(), suffixes.cend(),
                       [&atPath](const QString& suffix) { return atPath.endsWith(suffix); });
}

bool ServerAPI::isOfficeTemporaryFile(const QString& name)
{
    using namespace platform::pathtext;
    const QString fileName = lastPathComponent(name);
    const QString fileExtension = pathExtension(fileName);
    const QString baseName = deletingPathExtension(fileName);
    return fileName.startsWith(QLatin1String("~$")) || fileExtension == QLatin1String("MACTF")
        || (name.contains(QLatin1String("ppt.sb-")) && fileExtension == QLatin1String("ppt"))
        || pathExtension(name) == QLatin1String("tmp") || baseName.contains(QLatin1String(".~WRD"))
        || baseName.contains(QLatin1String(".~WRL"));
}

bool ServerAPI::fileCanBeLocked(const QString& path)
{
    return isOfficeFile(path) && !isOfficeTemporaryFile(path);
}

void ServerAPI::lockFile(const QString& path)
{
    m_bkhRemoteFS->lockFile(path, false);
}

void ServerAPI::unlockFile(const QString& path)
{
    m_bkhRemoteFS->unlockFile(path);
}

void ServerAPI::putLockedFile(const QString& path)
{
    m_bkhRemoteFS->lockedFiles().setObject(QString(), path);
}

void ServerAPI::removeLockedFile(const QString& path)
{
    m_bkhRemoteFS->lockedFiles().removeObject(path);
}

bool ServerAPI::fileIsOwnLocked(const QString& path)
{
    return m_bkhRemoteFS->lockedFiles().object(path).has_value();
}

void ServerAPI::putOtherLockedFile(const QString& path)
{
    m_bkhRemoteFS->lockedOtherFiles().setObject(QString(), path);
}

void ServerAPI::removeOtherLockedFile(const QString& path)
{
    m_bkhRemoteFS->lockedOtherFiles().removeObject(path);
}

bool ServerAPI::fileIsLockedByOther(const QString& path)
{
    return m_bkhRemoteFS->lockedOtherFiles().object(path).has_value();
}

std::shared_ptr<BKHItem> ServerAPI::getItemInfo(const QString& path)
{
    return m_bkhRemoteFS->getItemInfo(path);
}

std::optional<FileSystemInfoEx3> ServerAPI::getDirectoryInfo(const QString& path)
{
    return m_bkhRemoteFS->getDirectoryInfo(path);
}

bool ServerAPI::isRemoteFileLocked(const QString& path)
{
    return m_bkhRemoteFS
        ->booleanRequest(QStringLiteral("/api/v1/file/IsLocked"), {{pathKey, BKHRemoteFS::backslashPath(path)}})
        .value_or(false);
}

std::optional<QString> ServerAPI::GetFileId(const QString& path)
{
    if (m_bkhFileUtils.inLocals(path))
        return std::nullopt;
    // The identifier request carries the path alone, as the server expects it.
    const std::optional<QUrl> url = BKHRemoteFS::makeURL(
        m_bkhRemoteFS->client().endpointAddress(QStringLiteral("/api/v1/AdminUtils/GetFileId")), {{pathKey, path}});
    if (!url)
        return std::nullopt;
    // An error page is no identifier.
    const platform::HttpResponse reply = m_bkhRemoteFS->sendSynchronousRequest(platform::HttpRequest("GET", *url));
    if (reply.isTransportError() || !reply.isSuccessStatus())
        return std::nullopt;
    std::optional<QString> text = queryvalue::utf8Text(reply.body);
    if (!text)
        return std::nullopt;
    return text->remove(QLatin1Char('"'));
}
