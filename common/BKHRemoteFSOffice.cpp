// The Office Online and web-editing hand-off of BKHRemoteFS and its public-sharing checks.
#include "common/BKHRemoteFS.h"

#include "common/BrowserAddress.h"
#include "common/JsonDecode.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"
#include "platform/core/Queues.h"
#include "platform/core/UrlQuery.h"
#include "platform/core/Workspace.h"

namespace {

// One dispatched block per address, in the order they are handed over.
void openInBrowser(const QUrl& url)
{
    if (!mayOpenInBrowser(url))
        return;
    platform::postToMain([url] {
        platform::Workspace::shared()->openUrl(url, [url](bool opened) {
            if (opened)
                BKH_LOG_INFO(QStringLiteral("default browser was successfully opened"));
            else
                BKH_LOG_ERROR(QStringLiteral("the default browser could not open ") + platform::logSafeUrl(url));
        });
    });
}

} // namespace

void BKHRemoteFS::generateOneTimePassword(TextCompletion completion)
{
    const std::optional<QUrl> url = requestURL(QStringLiteral("/api/v1/file/GenerateOneTimePassword"), {});
    if (!url)
        return;
    sendDataTask(*url, [completion = std::move(completion)](const platform::HttpResponse& reply) {
        handleTextReply(reply, QStringLiteral("onetime password: "), false, completion);
    });
}

void BKHRemoteFS::getFileId(const QString& path, TextCompletion completion)
{
    const std::optional<QUrl> url =
        requestURL(QStringLiteral("/api/v1/AdminUtils/GetFileId"), {{QStringLiteral("path"), backslashPath(path)}});
    if (!url)
        return;
    sendDataTask(*url, [completion = std::move(completion)](const platform::HttpResponse& reply) {
        handleTextReply(reply, QStringLiteral("fileId: "), true, completion);
    });
}

void BKHRemoteFS::openFileInOfficeOnline(const QStringList& paths, bool edit)
{
    Q_UNUSED(edit) // the server's page always opens with "m=0"
    auto self = shared_from_this();
    generateOneTimePassword([self, paths](const std::optional<RequestFailure>& error,
                                          const std::optional<QString>& password) {
        if (error) {
            BKH_LOG_ERROR(QStringLiteral("open office online error: ") + error->localizedDescription());
            return;
        }
        if (!password) {
            BKH_LOG_ERROR(QStringLiteral("open office online error: can't decode password"));
            return;
        }
        for (const QString& path : paths) {
            const QString serverPath = backslashPath(path);
            self->getFileId(serverPath, [self, serverPath, password = *password](
                                            const std::optional<RequestFailure>& error,
                                            const std::optional<QString>& fileId) {
                if (error) {
                    BKH_LOG_ERROR(QStringLiteral("open office online error: ") + error->localizedDescription());
                    return;
                }
                if (!fileId) {
                    BKH_LOG_ERROR(QStringLiteral("open office online error: can't decode fileId"));
                    return;
                }
                const QString address = self->client().endpointAddress(QStringLiteral("/Office.aspx?id=")) + *fileId
                    + QStringLiteral("&src=") + addingURLQueryEscapes(serverPath) + QStringLiteral("&m=0&openToken=")
                    + password + QStringLiteral("&token=") + self->client().token().value_or(QString());
                // The server's page expects the whole address escaped once more ("%5C" arrives as "%255C").
                const QUrl url(addingURLQueryEscapes(address), QUrl::StrictMode);
                if (!url.isValid()) {
                    BKH_LOG_ERROR(QStringLiteral("open office online error: can't decode fileId"));
                    return;
                }
                openInBrowser(url);
            });
        }
    });
}

void BKHRemoteFS::openWopiEditUrl(const QStringList& paths)
{
    auto self = shared_from_this();
    generateOneTimePassword([self, paths](const std::optional<RequestFailure>& error,
                                          const std::optional<QString>& password) {
        if (error || !password || paths.isEmpty())
            return;
        // This completion runs on the main thread; the look-ups wait on the network.
        platform::runInBackground([self, paths, password = *password] {
            for (const QString& path : paths) {
                const std::shared_ptr<BKHItem> item = self->getItemInfoNoEncoding(path);
                if (!item || !item->wopiEditUrl) {
                    platform::postToMain(
                        [] { platform::NotificationCenter::defaultCenter().post(QStringLiteral("noOfficeOnline")); });
                    return;
                }
                const QUrl url(*item->wopiEditUrl + QStringLiteral("&openToken=") + password, QUrl::StrictMode);
                if (!url.isValid() || url.scheme().isEmpty())
                    continue;
                openInBrowser(url);
            }
        });
    });
}

std::optional<SettingsMapperResponse> BKHRemoteFS::getSettingsMapper(const QString& path)
{
    const std::optional<QString> token = client().token();
    if (!token)
        return std::nullopt;
    const QByteArray body = platform::formUrlEncode(
        {{QStringLiteral("Path"), relativeBackslashPath(path)}, {QStringLiteral("SessionID"), *token}});
    const std::optional<QByteArray> reply =
        sendSynchronousFormPost(client().endpointAddress(QStringLiteral("/api/v1/PublicLink/GetSettingsMapper")), body);
    if (!reply)
        return std::nullopt;
    QString why;
    std::optional<SettingsMapperResponse> settings = JsonDecode::decodeDocument<SettingsMapperResponse>(*reply, &why);
    if (!settings)
        BKH_LOG_ERROR(why);
    return settings;
}

bool BKHRemoteFS::isPublicSharingAllowed(const QString& path)
{
    if (const std::optional<FileSystemInfoEx> info = getItemInfoEx(path); info && info->isFile == true)
        return info->publicSharingDisabled == false;
    if (const std::optional<SettingsMapperResponse> settings = getSettingsMapper(path);
        settings && !settings->publicSharingAllowFolderSharing)
        return false;
    const std::optional<FileSystemInfoEx3> folder = getDirectoryInfo(path);
    return folder && folder->PublicSharingDisabled == false;
}
