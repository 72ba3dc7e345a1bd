#pragma once

#include "platform/core/network/HttpRequest.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

/// One routed server request: its endpoint path, method and parameters, and the complete
/// HTTP request built from them against the session's server address. Build one with the
/// factory of its case; the payload order is the order of the factory's arguments.
class APIRouter
{
public:
    enum class Case {
        getChildren,
        getSupportedFileTypes,
        getDirectoryInfo,
        getItemInfo,
        isLocked,
        isLocked2,
        moveFolder,
        moveFile,
        copyFolder,
        copyFile,
        deleteFolder,
        deleteFile,
        createFolder,
        createFile2,
        createPublicLink,
        getSettingsMapper,
        getUploadLink,
        downloadTest,
        adminLog,
    };

    static APIRouter getChildren(const QString& token, const QString& path);
    static APIRouter getSupportedFileTypes(const QString& token);
    static APIRouter getDirectoryInfo(const QString& token, const QString& path);
    static APIRouter getItemInfo(const QString& token, const QString& path);
    static APIRouter isLocked(const QString& token, const QString& path);
    static APIRouter isLocked2(const QString& token, const QString& path);
    static APIRouter moveFolder(const QString& token, const QString& source, const QString& destination);
    static APIRouter moveFile(const QString& token, const QString& source, const QString& destination);
    static APIRouter copyFolder(const QString& token, const QString& source, const QString& destination);
    /// The second value goes to "destinationPath", the third to "filePath".
    static APIRouter copyFile(const QString& token, const QString& second, const QString& third);
    static APIRouter deleteFolder(const QString& token, const QString& path);
    static APIRouter deleteFile(const QString& token, const QString& path);
    static APIRouter createFolder(const QString& token, const QString& path, const QString& name);
    static APIRouter createFile2(const QString& token, const QString& path);
    static APIRouter createPublicLink(const QString& token, const QString& path, bool allowDownload, bool allowEdit,
                                      bool allowUpload, const QString& password, qint64 expiresAfterDays,
                                      qint64 maxNumberOfDownloads);
    static APIRouter getSettingsMapper(const QString& token, const QString& path);
    static APIRouter getUploadLink(const QString& token, const QString& path);
    static APIRouter downloadTest(qint64 size);
    static APIRouter adminLog(const QString& token, const QString& message);

    Case routeCase() const { return m_case; }
    /// The endpoint path, such as "/api/v1/file/GetUploadLink".
    QString path() const;
    /// "POST" for createPublicLink and getSettingsMapper, "GET" for every other case.
    QByteArray method() const;
    /// The parameters, in the order the route declares them (marked paths already escaped).
    QList<QPair<QString, QString>> parameters() const;

    /// The request against `Session::serverURL()`: the path appended as a path component; GET
    /// parameters in the query (keys sorted, values escaped), POST parameters as a pretty-printed
    /// JSON object; "Accept" and "Content-Type" set to "application/json". Nothing when no server
    /// address is set or it does not form an address.
    std::optional<platform::HttpRequest> asURLRequest() const;
    /// The same against an explicit server address.
    std::optional<platform::HttpRequest> asURLRequest(const QString& serverURL) const;

    /// Replaces each "\" by "%5C%5C", the form the server expects for marked path values.
    static QString escapedPath(const QString& path);

private:
    APIRouter(Case routeCase, QStringList payload);

    Case m_case;
    QStringList m_payload;
};
