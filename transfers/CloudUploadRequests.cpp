#include "transfers/CloudUploadRequests.h"

#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"

#include <QRandomGenerator>
#include <QUrl>

namespace {

const QByteArray octetStream = "application/octet-stream";
// Each request is sent with the service version it was written against.
const QByteArray filesAndDataLakeVersion = "2024-08-04";
const QByteArray filesRangeVersion = "2021-10-04";
const QByteArray blobVersion = "2024-05-04";

constexpr quint64 azureBlockSize = 4194304;
constexpr quint64 dataLakeBlockSize = 10485760;
// Graph wants ranges in multiples of 327,680 bytes.
constexpr quint64 graphBlockSize = 100 * 327680;
constexpr int blockIdDigits = 48;

// The link already carries its query; the suffixes are appended as plain text.
QUrl linkUrl(const QString& link, const QString& suffix = QString())
{
    return QUrl(link + suffix, QUrl::TolerantMode);
}

QByteArray number(quint64 value)
{
    return QByteArray::number(value);
}

bool isGraph(const QString& provider)
{
    return provider == CloudProvider::oneDrive || provider == CloudProvider::sharePoint;
}

} // namespace

namespace CloudProvider {

const QStringList& names()
{
    static const QStringList all{local, oneDrive, sharePoint, azureFileShare, azureBlobStorage,
                                 azureDataLakeStorage};
    return all;
}

bool isUploadProvider(const QString& provider)
{
    return provider != local && names().contains(provider);
}

bool needsCreateRequest(const QString& provider)
{
    return provider == azureFileShare || provider == azureDataLakeStorage;
}

bool needsCommitRequest(const QString& provider)
{
    return provider == azureBlobStorage;
}

quint64 blockSize(const QString& provider, quint64 fallback)
{
    if (provider == azureDataLakeStorage)
        return dataLakeBlockSize;
    if (provider == azureBlobStorage || provider == azureFileShare)
        return azureBlockSize;
    if (isGraph(provider))
        return graphBlockSize;
    return fallback;
}

} // namespace CloudProvider

QString randomNumericString(int length)
{
    QString digits;
    digits.reserve(length);
    auto* random = QRandomGenerator::global();
    for (int i = 0; i < length; ++i)
        digits.append(QChar(u'0' + random->bounded(10)));
    return digits;
}

QString makeCloudBlockId()
{
    return QString::fromLatin1(randomNumericString(blockIdDigits).toUtf8().toBase64());
}

QString cleanUploadLink(const QString& link)
{
    QString cleaned = link;
    cleaned.remove(QLatin1Char('"'));
    return cleaned;
}

std::optional<platform::HttpRequest> cloudCreateRequest(const QString& provider, const QString& link,
                                                        quint64 totalSize)
{
    if (provider == CloudProvider::azureDataLakeStorage) {
        platform::HttpRequest request("PUT", linkUrl(link, QStringLiteral("&resource=file")));
        request.setHeader("x-ms-version", filesAndDataLakeVersion);
        return request;
    }
    if (provider == CloudProvider::azureFileShare) {
        platform::HttpRequest request("PUT", linkUrl(link, QStringLiteral("&resource=file")));
        request.setHeader("x-ms-version", filesAndDataLakeVersion)
            .setHeader("x-ms-type", "file")
            .setHeader("x-ms-content-length", number(totalSize))
            .setHeader("x-ms-file-permission", "Inherit")
            .setHeader("x-ms-file-attributes", "None");
        return request;
    }
    return std::nullopt;
}

std::optional<platform::HttpRequest> cloudBlockRequest(const QString& provider, const QString& link,
                                                       quint64 start, const QByteArray& data,
                                                       const QString& blockId, quint64 totalSize)
{
    if (data.isEmpty())
        return std::nullopt;
    const quint64 end = start + quint64(data.size()) - 1;
    platform::HttpRequest request;
    request.method = "PUT";
    request.body = data;
    if (provider == CloudProvider::azureDataLakeStorage) {
        request.method = "PATCH";
        request.url = linkUrl(link, QStringLiteral("&action=append&position=%1&flush=true").arg(start));
        request.setHeader("Content-Type", octetStream).setHeader("x-ms-version", filesAndDataLakeVersion);
    } else if (provider == CloudProvider::azureBlobStorage) {
        request.url = linkUrl(link, QStringLiteral("&comp=block&blockid=") + blockId);
        request.setHeader("Content-Type", octetStream).setHeader("x-ms-version", blobVersion);
    } else if (provider == CloudProvider::azureFileShare) {
        request.url = linkUrl(link, QStringLiteral("&comp=range"));
        request.setHeader("Content-Type", octetStream)
            .setHeader("x-ms-version", filesRangeVersion)
            .setHeader("x-ms-write", "update")
            .setHeader("x-ms-range", "bytes=" + number(start) + "-" + number(end));
    } else if (isGraph(provider)) {
        request.url = linkUrl(link);
        request.setHeader("Content-Type", octetStream)
            .setHeader("Content-Range",
                       "bytes " + number(start) + "-" + number(end) + "/" + number(totalSize));
    } else {
        return std::nullopt;
    }
    return request;
}

platform::HttpRequest cloudCommitRequest(const QString& link, const QStringList& blockIds)
{
    platform::HttpRequest request("PUT", linkUrl(link, QStringLiteral("&comp=blocklist")));
    request.setHeader("x-ms-version", blobVersion);
    QByteArray body = "<BlockList>";
    for (const QString& id : blockIds)
        body += "<Latest>" + id.toUtf8() + "</Latest>";
    body += "</BlockList>";
    request.body = body;
    return request;
}

bool cloudBlockAccepted(const QString& provider, int status)
{
    if (provider == CloudProvider::azureBlobStorage)
        return status == 201;
    return status >= 200 && status <= 299;
}

platform::HttpResponse sendCloudRequest(platform::HttpRequest request, const QString& what)
{
    const QString address = platform::logSafeUrl(request.url);
    request.uploadProgress = [what, address](qint64 sent, qint64 total) {
        BKH_LOG_VERBOSE(QStringLiteral("%1 %2: sent %3 of %4 bytes").arg(what, address).arg(sent).arg(total));
    };
    const platform::HttpResponse response = platform::HttpSession::shared().send(request);
    if (response.isTransportError()) {
        BKH_LOG_INFO(QStringLiteral("%1 %2 %3: no answer: %4")
                         .arg(what, QString::fromLatin1(request.method), address, response.errorText));
    } else {
        // The service's error code says why a request was refused without echoing the link.
        const QByteArray errorCode = response.header("x-ms-error-code");
        BKH_LOG_INFO(QStringLiteral("%1 %2 %3: status %4%5")
                         .arg(what, QString::fromLatin1(request.method), address)
                         .arg(response.status)
                         .arg(errorCode.isEmpty() ? QString() : QStringLiteral(" (") + QString::fromUtf8(errorCode) + QLatin1Char(')')));
    }
    return response;
}
