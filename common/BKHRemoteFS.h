#pragma once

#include "common/BKHCache.h"
#include "common/BKHItem.h"
#include "common/FileSystemInfo.h"
#include "common/RequestFailure.h"
#include "common/BKHAPIClient.h"
#include "common/SharingRecords.h"
#include "platform/core/network/HttpRequest.h"
#include "platform/core/network/HttpResponse.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <source_location>

class QTimer;

/// What the server said of one path: its answer, that nothing is there, or why it could not be
/// asked. A look-up that fails never passes for "not there".
template <typename Answer>
struct ServerLookup {
    std::optional<Answer> answer;
    /// The server answered that the path does not exist.
    bool missing = false;
    /// The request failed: no reply, a time-out, an error status, a reply that does not decode.
    std::optional<RequestFailure> failure;

    bool found() const { return answer.has_value(); }
};

/// The client of the server's file API, one instance per piece of work, built from the session's
/// BKHAPIClient. Every endpoint method puts the client's token into "sessionId"; without a token
/// nothing is sent and the method reports its usual failure.
///
/// Lifetime: the instance lives as long as its owners hold it; asynchronous requests hold it until
/// their completion has run. Its 480-second lock-refresh timer lives on the main thread and goes
/// with the instance.
///
/// The synchronous methods block the calling thread until the reply has arrived (each request times
/// out after 60 seconds); they may be called from any thread, the main thread included.
class BKHRemoteFS : public std::enable_shared_from_this<BKHRemoteFS>
{
public:
    using TextCompletion = std::function<void(const std::optional<RequestFailure>& error,
                                              const std::optional<QString>& text)>;
    using ReplyCompletion = std::function<void(const platform::HttpResponse& reply)>;

    static constexpr double lockTimerInterval = 480.0;
    /// The server's answer to a path too long for it.
    static const QString& maxPathText();

    /// A new instance with its refresh timer scheduled on the main thread.
    static std::shared_ptr<BKHRemoteFS> create(const BKHAPIClient& client);
    ~BKHRemoteFS();
    BKHRemoteFS(const BKHRemoteFS&) = delete;
    BKHRemoteFS& operator=(const BKHRemoteFS&) = delete;

    const BKHAPIClient& client() const { return m_client; }
    /// Paths whose locks this instance renews.
    BKHCache& lockedFiles() { return m_lockedFiles; }
    /// Paths seen locked by another user.
    BKHCache& lockedOtherFiles() { return m_lockedOtherFiles; }

    // ---- Request frame ----

    /// `string` with the parameters as its query: every character but ASCII letters, digits and
    /// "-._~/?" percent-escaped as UTF-8, pairs sorted by their escaped "key=value" text and joined
    /// by "&" (appended after "&" when `string` already has a query). Nothing when the text is not
    /// a valid URL.
    static std::optional<QUrl> makeURL(const QString& string, const QMap<QString, QString>& parameters);

    /// The endpoint's address (base URL text + `endpointPath`) with "sessionId" = the client's token
    /// added to `parameters`, through makeURL. Nothing without a token or a valid address.
    std::optional<QUrl> requestURL(const QString& endpointPath, QMap<QString, QString> parameters) const;

    /// The path with every "/" replaced by a backslash, the server's separator.
    static QString backslashPath(const QString& path);
    /// backslashPath without one leading backslash.
    static QString relativeBackslashPath(const QString& path);

    /// Percent-escapes what the URL-query character set does not allow (letters, digits and
    /// "-._~!$&'()*+,;=:@/?" stay; "%" becomes "%25").
    static QString addingURLQueryEscapes(const QString& text);

    /// GET without waiting; the failure mapping runs on the reply, then `completion` runs on the
    /// main thread with the reply unchanged.
    void sendDataTask(const QUrl& url, ReplyCompletion completion);
    /// GET and wait: the body (possibly empty) whatever the HTTP status; nothing on a transport error.
    std::optional<QByteArray> sendSynchronousGet(const QUrl& url, const std::source_location& caller = std::source_location::current());
    /// As sendSynchronousGet(url) for address text; text that is no URL sends nothing.
    std::optional<QByteArray> sendSynchronousGet(const QString& urlString,
                                                 const std::source_location& caller = std::source_location::current());
    /// GET and wait: true exactly when the body is the four bytes "true". A transport error is
    /// logged and thrown as a RequestFailure (POSIX 30 for "Access to the path" replies,
    /// BKHError::MaxPathExceeded for the server's path-too-long text).
    bool sendBooleanSynchronousGet(const QUrl& url, const std::source_location& caller = std::source_location::current());
    /// The endpoint's "true"/"false" through sendBooleanSynchronousGet, a failure to send taken
    /// as false; nothing, with nothing sent, when no address can be formed.
    std::optional<bool> booleanRequest(const QString& endpointPath, const QMap<QString, QString>& parameters);
    /// POST of `body` and wait; result as sendSynchronousGet.
    std::optional<QByteArray> sendSynchronousPost(const QUrl& url, const QByteArray& body,
                                                  const std::source_location& caller = std::source_location::current());
    /// Sends `request` on the metadata session and waits; the failure mapping runs on the reply,
    /// which comes back whole (status, body, transport error) for callers that judge the status
    /// themselves. Every synchronous sender of this class goes this way.
    platform::HttpResponse sendSynchronousRequest(const platform::HttpRequest& request,
                                                  const std::source_location& caller = std::source_location::current());
    /// As sendSynchronousRequest, on the session of content transfers (blocks), so that they
    /// and the metadata requests never wait behind each other.
    platform::HttpResponse sendContentRequest(const platform::HttpRequest& request,
                                              const std::source_location& caller = std::source_location::current());
    /// Form POST without waiting: the pairs as application/x-www-form-urlencoded (escaped here,
    /// callers pass plain values). No failure mapping; `completion` runs on the main thread.
    void postForm(const QUrl& url, const QList<QPair<QString, QString>>& parameters, ReplyCompletion completion);
    /// Form POST of a ready body to the address text (escaped for a query first) and wait; the
    /// failure mapping runs on the reply. The body whatever the status; nothing on a transport error.
    std::optional<QByteArray> sendSynchronousFormPost(const QString& urlString, const QByteArray& body,
                                                      const std::source_location& caller = std::source_location::current());

    /// The failure mapping of every reply: time-outs post "requestTimeout" (throttled), HTTP 500
    /// "Session is expired!" posts "sessionExpired", the server's "ExceptionMessage" objects post
    /// "providerUnathorized" or "azureADAuthError" (throttled).
    static void checkResponseErrors(const platform::HttpResponse& reply);
    /// Logs "Unexpected error ocurred: " + description at error level.
    static void processError(const QString& description);

    // ---- Locks ----

    /// Locks the file at the server (servers 5.3.0.0 and later); the outcome is logged and returned.
    bool lockFile(const QString& atPath, bool coEdit);
    /// Releases the lock (servers 5.3.0.0 and later); the outcome is logged and returned.
    bool unlockFile(const QString& atPath);
    /// The server's lock state of the file; nothing on any failure.
    std::optional<LockFile4Response> isLocked2(const QString& path);
    /// The refresh: re-locks every path of lockedFiles.
    void lockTimerEvent();

    // ---- Files and folders ----

    std::shared_ptr<BKHItem> getItemInfo(const QString& path);
    /// GetFileInfo, telling a record with "Exists" false (or the server's "Could not find" answer)
    /// from a request that failed.
    ServerLookup<FileSystemInfoEx> lookUpItemInfo(const QString& path);
    /// GetDirectoryInfo, as lookUpItemInfo.
    ServerLookup<FileSystemInfoEx3> lookUpDirectoryInfo(const QString& path);
    /// The folder's listing as contentsOfDirectory gives it, telling a folder the server does not
    /// know from a listing that failed.
    ServerLookup<QList<std::shared_ptr<BKHItem>>> lookUpContentsOfDirectory(const QString& path);
    /// How a reply failed; nothing for a successful status. A refusal says whether the server
    /// answered that the path does not exist (its "Could not find" texts).
    static std::optional<RequestFailure> replyFailure(const platform::HttpResponse& reply, bool* missing = nullptr);
    std::optional<FileSystemInfoEx> getItemInfoEx(const QString& path);
    /// The path goes into the query exactly as passed (callers pass it already escaped).
    std::shared_ptr<BKHItem> getItemInfoNoEncoding(const QString& path);
    std::optional<FileSystemInfoEx3> getDirectoryInfo(const QString& path);
    /// The folder's entries as items, blocked and oversized files replaced by placeholders;
    /// empty on any failure.
    QList<std::shared_ptr<BKHItem>> GetContentsOfDirectory(const QString& path);
    /// As GetContentsOfDirectory, but a listing that fails (no address, no reply, an HTTP error
    /// status, a body that is not a listing) gives nothing, so that it cannot pass for an empty folder.
    std::optional<QList<std::shared_ptr<BKHItem>>> contentsOfDirectory(const QString& path);
    /// Throws RequestFailure on a transport error.
    bool createDirectory(const QString& atPath);
    void createEmptyOfficeFile(const QString& atPath, const QString& extension);
    /// Creates an empty file (the drive host's call). Throws RequestFailure: an invalid request
    /// ("Invalid params") when no address can be formed, the transport failure, the server's
    /// path-too-long answer (BKHError::MaxPathExceeded), or the decoding failure of a reply that
    /// is no file record (logged).
    FileSystemInfoEx createFile2(const QString& path);
    /// The four transfers throw RequestFailure on a transport error and BKHError::BoolResponseFalse
    /// (as a RequestFailure) when the server refuses.
    void moveFile(const QString& sourcePath, const QString& destPath);
    void moveDirectory(const QString& sourcePath, const QString& destPath);
    void copyFile(const QString& sourcePath, const QString& destinationPath);
    void copyFolder(const QString& sourcePath, const QString& destPath);
    /// Throw RequestFailure on a transport error.
    bool deleteFile(const QString& path);
    bool deleteDirectory(const QString& path);
    /// The delete requests telling the server's "true" or "false" (the answer), its "Could not
    /// find" (missing) and a failed request apart.
    ServerLookup<bool> tryDeleteFile(const QString& path);
    ServerLookup<bool> tryDeleteDirectory(const QString& path);
    bool setFileDateTimeStamp(const QString& path, const std::optional<QDateTime>& creationTime,
                              const std::optional<QDateTime>& lastAccessTime,
                              const std::optional<QDateTime>& lastWriteTime);

    /// A server record as an item; nothing for a record without name, not existing, or neither
    /// file nor folder.
    static std::shared_ptr<BKHItem> makeItem(const std::optional<FileSystemInfoEx>& info);

    // ---- Office Online, web editing and public sharing ----

    /// Asks for a one-time password; `completion` runs on the main thread. Nothing is sent, and
    /// the completion never runs, when no address can be formed.
    void generateOneTimePassword(TextCompletion completion);
    /// Asks for the identifier of a file; as generateOneTimePassword.
    void getFileId(const QString& path, TextCompletion completion);
    /// Opens each file in Office Online through the server's page; returns at once.
    void openFileInOfficeOnline(const QStringList& paths, bool edit);
    /// Opens each file at its web-editing address; posts "noOfficeOnline" for one without.
    void openWopiEditUrl(const QStringList& paths);
    std::optional<SettingsMapperResponse> getSettingsMapper(const QString& path);
    /// May a public link be made for the item? False whenever the information is missing.
    bool isPublicSharingAllowed(const QString& path);

private:
    explicit BKHRemoteFS(const BKHAPIClient& client);
    void scheduleLockTimer();
    platform::HttpResponse sendAndMap(const QUrl& url, const QByteArray& method, const QByteArray& body = {},
                                      const QByteArray& contentType = {},
                                      const std::source_location& caller = std::source_location::current());
    /// `logValue` false keeps a secret (the one-time password) out of the log line.
    static void handleTextReply(const platform::HttpResponse& reply, const QString& logPrefix, bool logValue,
                                const TextCompletion& completion);
    /// False when no address can be formed; throws when the server refuses.
    bool transferItem(const QString& endpointPath, const QMap<QString, QString>& parameters);
    void transferFolder(const QString& endpointPath, const QString& sourcePath, const QString& destPath);
    bool deleteItem(const QString& endpointPath, const QString& path);
    ServerLookup<bool> tryDelete(const QString& endpointPath, const QString& path);
    /// Sends the GET with "path"; the reply when it answers, else nothing with `result` saying why.
    template <typename Answer>
    std::optional<platform::HttpResponse> askServer(const QString& endpointPath, const QString& path,
                                                    ServerLookup<Answer>& result);
    template <typename Record>
    ServerLookup<Record> lookUpRecord(const QString& endpointPath, const QString& path);

    BKHCache m_lockedFiles;
    BKHCache m_lockedOtherFiles;
    BKHAPIClient m_client;
    QPointer<QTimer> m_lockTimer;
};
