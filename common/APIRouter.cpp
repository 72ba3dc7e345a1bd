#include "common/APIRouter.h"
#include "common/QueryValues.h"

#include "common/Session.h"
#include "platform/core/PathText.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

const QString sessionKey = QStringLiteral("SessionID");
const QString pathKey = QStringLiteral("Path");

using queryvalue::flag;

} // namespace

APIRouter::APIRouter(Case routeCase, QStringList payload) : m_case(routeCase), m_payload(std::move(payload)) {}

APIRouter APIRouter::getChildren(const QString& token, const QString& path)
{
    return APIRouter(Case::getChildren, {token, path});
}

APIRouter APIRouter::getSupportedFileTypes(const QString& token)
{
    return APIRouter(Case::getSupportedFileTypes, {token});
}

APIRouter APIRouter::getDirectoryInfo(const QString& token, const QString& path)
{
    return APIRouter(Case::getDirectoryInfo, {token, path});
}

APIRouter APIRouter::getItemInfo(const QString& token, const QString& path)
{
    return APIRouter(Case::getItemInfo, {token, path});
}

APIRouter APIRouter::isLocked(const QString& token, const QString& path)
{
    return APIRouter(Case::isLocked, {token, path});
}

APIRouter APIRouter::isLocked2(const QString& token, const QString& path)
{
    return APIRouter(Case::isLocked2, {token, path});
}

APIRouter APIRouter::moveFolder(const QString& token, const QString& source, const QString& destination)
{
    return APIRouter(Case::moveFolder, {token, source, destination});
}

APIRouter APIRouter::moveFile(const QString& token, const QString& source, const QString& destination)
{
    return APIRouter(Case::moveFile, {token, source, destination});
}

APIRouter APIRouter::copyFolder(const QString& token, const QString& source, const QString& destination)
{
    return APIRouter(Case::copyFolder, {token, source, destination});
}

APIRouter APIRouter::copyFile(const QString& token, const QString& second, const QString& third)
{
    return APIRouter(Case::copyFile, {token, second, third});
}

APIRouter APIRouter::deleteFolder(const QString& token, const QString& path)
{
    return APIRouter(Case::deleteFolder, {token, path});
}

APIRouter APIRouter::deleteFile(const QString& token, const QString& path)
{
    return APIRouter(Case::deleteFile, {token, path});
}

APIRouter APIRouter::createFolder(const QString& token, const QString& path, const QString& name)
{
    return APIRouter(Case::createFolder, {token, path, name});
}

APIRouter APIRouter::createFile2(const QString& token, const QString& path)
{
    return APIRouter(Case::createFile2, {token, path});
}

APIRouter APIRouter::createPublicLink(const QString& token, const QString& path, bool allowDownload, bool allowEdit,
                                      bool allowUpload, const QString& password, qint64 expiresAfterDays,
                                      qint64 maxNumberOfDownloads)
{
    return APIRouter(Case::createPublicLink,
                     {token, path, flag(allowDownload), flag(allowEdit), flag(allowUpload), password,
                      QString::number(expiresAfterDays), QString::number(maxNumberOfDownloads)});
}

APIRouter APIRouter::getSettingsMapper(const QString& token, const QString& path)
{
    return APIRouter(Case::getSettingsMapper, {token, path});
}

APIRouter APIRouter::getUploadLink(const QString& token, const QString& path)
{
    return APIRouter(Case::getUploadLink, {token, path});
}

APIRouter APIRouter::downloadTest(qint64 size)
{
    return APIRouter(Case::downloadTest, {QString::number(size)});
}

APIRouter APIRouter::adminLog(const QString& token, const QString& message)
{
    return APIRouter(Case::adminLog, {token, message});
}

QString APIRouter::escapedPath(const QString& path)
{
    QString escaped = path;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("%5C%5C"));
    return escaped;
}

QString APIRouter::path() const
{
    switch (m_case) {
    case Case::getChildren:
        return QStringLiteral("/api/v1/folder/GetChildren4");
    case Case::getSupportedFileTypes:
        return QStringLiteral("/api/v1/server/GetViewerSupportedFileTypes");
    case Case::getDirectoryInfo:
        return QStringLiteral("/api/v1/folder/GetDirectoryInfo");
    case Case::getItemInfo:
        return QStringLiteral("/api/v1/file/GetFileInfo");
    case Case::isLocked:
        return QStringLiteral("/api/v1/file/IsLocked");
    case Case::isLocked2:
        return QStringLiteral("/api/v1/file/IsLocked2");
    case Case::moveFolder:
        return QStringLiteral("/api/v1/folder/MoveDirectory");
    case Case::moveFile:
        return QStringLiteral("/api/v1/file/MoveFile");
    case Case::copyFolder:
        return QStringLiteral("/api/v1/folder/CopyDirectory");
    case Case::copyFile:
        return QStringLiteral("/api/v1/file/CopyFile");
    case Case::deleteFolder:
        return QStringLiteral("/api/v1/folder/DeleteDirectory");
    case Case::deleteFile:
        return QStringLiteral("/api/v1/file/DeleteFile");
    case Case::createFolder:
        return QStringLiteral("/api/v1/folder/CreateDirectory");
    case Case::createFile2:
        return QStringLiteral("/api/v1/file/CreateFile2");
    case Case::createPublicLink:
        return QStringLiteral("/api/v1/PublicLink/CreateShareLinkMapper");
    case Case::getSettingsMapper:
        return QStringLiteral("/api/v1/PublicLink/GetSettingsMapper");
    case Case::getUploadLink:
        return QStringLiteral("/api/v1/file/GetUploadLink");
    case Case::downloadTest:
        return QStringLiteral("/api/v2/server/GetSpeedTestFile");
    case Case::adminLog:
        return QStringLiteral("/api/v1/AdminUtils/WriteLogEntry");
    }
    return {};
}

QByteArray APIRouter::method() const
{
    return m_case == Case::createPublicLink || m_case == Case::getSettingsMapper ? QByteArray("POST")
                                                                                   : QByteArray("GET");
}

QList<QPair<QString, QString>> APIRouter::parameters() const
{
    const QStringList& p = m_payload;
    switch (m_case) {
    case Case::getSupportedFileTypes:
        return {{sessionKey, p[0]}};
    case Case::getChildren:
    case Case::getDirectoryInfo:
    case Case::getItemInfo:
    case Case::isLocked:
    case Case::isLocked2:
    case Case::deleteFolder:
    case Case::deleteFile:
    case Case::createFile2:
        return {{sessionKey, p[0]}, {pathKey, escapedPath(p[1])}};
    case Case::moveFolder:
    case Case::moveFile:
    case Case::copyFolder:
        return {{sessionKey, p[0]},
                {QStringLiteral("sourcePath"), escapedPath(p[1])},
                {QStringLiteral("destPath"), escapedPath(p[2])}};
    case Case::copyFile:
        return {{sessionKey, p[0]},
                {QStringLiteral("destinationPath"), escapedPath(p[1])},
                {QStringLiteral("filePath"), escapedPath(p[2])}};
    case Case::createFolder:
        return {{sessionKey, p[0]}, {pathKey, escapedPath(p[1])}, {QStringLiteral("name"), escapedPath(p[2])}};
    case Case::createPublicLink:
        return {{sessionKey, p[0]},
                {pathKey, escapedPath(p[1])},
                {QStringLiteral("AllowDownload"), p[2]},
                {QStringLiteral("AllowEdit"), p[3]},
                {QStringLiteral("AllowUpload"), p[4]},
                {QStringLiteral("Password"), p[5]},
                {QStringLiteral("ExpiresAfterDays"), p[6]},
                {QStringLiteral("MaxNumberOfDownloads"), p[7]}};
    case Case::getSettingsMapper:
    case Case::getUploadLink:
        return {{sessionKey, p[0]}, {pathKey, p[1]}};
    case Case::downloadTest:
        return {{QStringLiteral("size"), p[0]}};
    case Case::adminLog:
        return {{QStringLiteral("token"), p[0]}, {QStringLiteral("message"), escapedPath(p[1])}};
    }
    return {};
}

std::optional<platform::HttpRequest> APIRouter::asURLRequest() const
{
    const std::optional<QString> serverURL = Session::serverURL();
    if (!serverURL)
        return std::nullopt;
    return asURLRequest(*serverURL);
}

std::optional<platform::HttpRequest> APIRouter::asURLRequest(const QString& serverURL) const
{
    QUrl url(serverURL, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    url.setPath(platform::pathtext::appendingPathComponent(url.path(), path()));

    QList<QPair<QString, QString>> pairs = parameters();
    platform::HttpRequest request(method(), url);
    if (request.method == "POST") {
        QJsonObject object;
        for (const auto& [key, value] : pairs)
            object.insert(key, value);
        request.body = QJsonDocument(object).toJson(QJsonDocument::Indented);
    } else if (!pairs.isEmpty()) {
        std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        QStringList components;
        for (const auto& [key, value] : pairs)
            components.append(queryvalue::escaped(key) + QLatin1Char('=') + queryvalue::escaped(value));
        url.setQuery(components.join(QLatin1Char('&')), QUrl::StrictMode);
        if (!url.isValid())
            return std::nullopt;
        request.url = url;
    }
    request.setHeader("Accept", "application/json");
    request.setHeader("Content-Type", "application/json");
    return request;
}
