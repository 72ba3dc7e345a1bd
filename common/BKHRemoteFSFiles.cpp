// The file and folder operations of BKHRemoteFS.
#include "common/BKHRemoteFS.h"
#include "common/QueryValues.h"

#include "common/JsonDecode.h"
#include "common/Session.h"
#include "common/Version.h"
#include "platform/core/Log.h"
#include "platform/core/PathText.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

using queryvalue::pathKey;

// Puts "dav" directly before the path, so the path's own leading slash is what separates the two.
// "/a/b/" becomes "dav\a\b", and the root "/" becomes plain "dav" because its only separator is
// chopped off.
QString listingPath(const QString& path)
{
    QString result = QStringLiteral("dav") + BKHRemoteFS::backslashPath(path);
    if (result.endsWith(QLatin1Char('\\')))
        result.chop(1);
    return result;
}

// The separator is added without looking for an existing one, so the path should come without a
// trailing slash: "/a" gives "\a\".
QString folderPath(const QString& path)
{
    return BKHRemoteFS::backslashPath(path) + QLatin1Char('\\');
}

// Decodes a body into a record. An absent body means that nothing was received and gives nothing
// without a log line, while a body that does not decode is logged with its reason. The HTTP status
// is no longer known here, so an error page is handled like any other body.
template <class T>
std::optional<T> decodeReply(const std::optional<QByteArray>& body)
{
    if (!body)
        return std::nullopt;
    QString why;
    std::optional<T> record = JsonDecode::decodeDocument<T>(*body, &why);
    if (!record)
        BKH_LOG_ERROR(why);
    return record;
}

// The listing's size limit in whole bytes; none when the session sets none.
std::optional<quint64> listingSizeLimit()
{
    // The mapped-drive limit wins whenever it is set, even if it is the larger one; the server's
    // file limit is only the fallback.
    std::optional<double> limit = Session::mapDriveSizeLimit();
    if (!limit)
        limit = Session::serverFileSizeLimit();
    // 18446744073709551616 is 2^64, the first value a quint64 cannot hold, and converting it or
    // NaN would be undefined behaviour. Such limits count as none.
    if (!limit || std::isnan(*limit) || *limit >= 18446744073709551616.0)
        return std::nullopt;
    // The fraction is cut off, so 10.7 becomes 10. Zero and negative limits become 0, which every
    // non-empty file exceeds.
    return *limit <= 0 ? 0 : quint64(*limit);
}

std::shared_ptr<BKHItem> placeholder(const BKHItem& item, const QString& name)
{
    auto stand = std::make_shared<BKHItem>(BKHItem::IType::File, name, item.createdAt, item.changedAt);
    stand->isPlaceholder = true;
    return stand;
}

// An absent list and an empty one both mean that there is no lock.
bool hasEntries(const std::optional<QList<LockInfo>>& locks)
{
    return locks && !locks->isEmpty();
}

/// The "ExceptionMessage" of an error reply, or the reply's text when it is no such object.
QString exceptionMessage(const QByteArray& body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // An object without "ExceptionMessage" gives an empty string, not its whole JSON text, and
    // replyFailure then falls back to the status.
    if (document.isObject())
        return document.object().value(QStringLiteral("ExceptionMessage")).toString();
    // Trimming matters to replyFailure, which tests for equality and for a prefix: a line break
    // around the text would defeat both.
    return queryvalue::utf8Text(body).value_or(QString()).trimmed();
}

// A record that says the path is not there; an absent "Exists" counts as existing.
bool recordExists(const FileSystemInfoEx& record)
{
    // An empty optional compares unequal to false, so only an explicit false makes the record
    // missing.
    return record.exists != false;
}

bool recordExists(const FileSystemInfoEx3& record)
{
    return record.Exists.value_or(true);
}

} // namespace

std::shared_ptr<BKHItem> BKHRemoteFS::makeItem(const std::optional<FileSystemInfoEx>& info)
{
    // Stricter than recordExists: an absent "exists" is refused here. lookUpItemInfo can therefore
    // have an answer where getItemInfo returns null for the same record.
    if (!info || !info->name || info->exists != true)
        return nullptr;
    // The folder flag is tested first, so a record flagged as both becomes a Dir. Its length stays
    // 0, which keeps folders clear of the size limit in a listing.
    if (info->isFolder == true)
        return std::make_shared<BKHItem>(BKHItem::IType::Dir, *info->name, info->creationTimeUtc,
                                         info->lastWriteTimeUtc);
    if (info->isFile != true)
        return nullptr;
    auto item = std::make_shared<BKHItem>(BKHItem::IType::File, *info->name, info->creationTimeUtc,
                                          info->lastWriteTimeUtc);
    item->length = info->length.value_or(0);
    item->wopiEditUrl = info->wopiEditUrl;
    item->downloadDisabled = info->downloadDisabled == true;
    item->isReadOnly = info->attributes == FileAttributesD::ReadOnly;
    // The flag or an entry in either list is enough to mark the item locked.
    item->isLocked = info->isLocked == true || hasEntries(info->xmlLocks) || hasEntries(info->Locks);
    return item;
}

std::optional<RequestFailure> BKHRemoteFS::replyFailure(const platform::HttpResponse& reply, bool* missing)
{
    // Cleared before the early returns, so the caller's flag is defined on every path.
    if (missing)
        *missing = false;
    if (reply.isTransportError())
        return RequestFailure::transport(reply);
    if (reply.isSuccessStatus())
        return std::nullopt;
    const QString message = exceptionMessage(reply.body);
    if (message == maxPathText())
        return RequestFailure::program(BKHError::MaxPathExceeded());
    // Prefixes are compared because the rest of such a message varies with the path. A missing
    // path still returns a status failure; the flag alone tells it apart, and askServer then drops
    // the failure.
    if (missing)
        *missing = message.startsWith(QLatin1String("Could not find file"))
                   || message.startsWith(QLatin1String("Could not find a part of the path"));
    return RequestFailure::serverStatus(reply.status);
}

// When nothing is returned, result holds either a failure or missing, never both. The path is sent
// with the separators it has, so callers convert it first.
template <typename Answer>
std::optional<platform::HttpResponse> BKHRemoteFS::askServer(const QString& endpointPath, const QString& path,
                                                             ServerLookup<Answer>& result)
{
    const std::optional<QUrl> url = requestURL(endpointPath, {{pathKey, path}});
    if (!url) {
        result.failure = RequestFailure::invalidRequest(QStringLiteral("Invalid params"));
        return std::nullopt;
    }
    platform::HttpResponse reply = sendSynchronousRequest(platform::HttpRequest("GET", *url));
    // The assignment stores the failure and tests it in one step; on success it leaves failure
    // empty and missing false.
    if ((result.failure = replyFailure(reply, &result.missing))) {
        if (result.missing)
            result.failure.reset();
        return std::nullopt;
    }
    return reply;
}

template <typename Record>
ServerLookup<Record> BKHRemoteFS::lookUpRecord(const QString& endpointPath, const QString& path)
{
    // Exactly one of answer, missing and failure is set on return. A record with "Exists" false
    // ends as missing, just like a "Could not find file" error reply.
    ServerLookup<Record> result;
    const std::optional<platform::HttpResponse> reply = askServer(endpointPath, path, result);
    if (!reply)
        return result;
    QString why;
    std::optional<Record> record = JsonDecode::decodeDocument<Record>(reply->body, &why);
    if (!record) {
        BKH_LOG_ERROR(why);
        result.failure = RequestFailure::decoding(why);
    } else if (!recordExists(*record)) {
        result.missing = true;
    } else {
        result.answer = std::move(record);
    }
    return result;
}

ServerLookup<FileSystemInfoEx> BKHRemoteFS::lookUpItemInfo(const QString& path)
{
    // The leading backslash stays: "/a/b" is sent as "\a\b", whereas getItemInfoEx sends "a\b" to
    // the same endpoint.
    return lookUpRecord<FileSystemInfoEx>(QStringLiteral("/api/v1/file/GetFileInfo"), backslashPath(path));
}

ServerLookup<FileSystemInfoEx3> BKHRemoteFS::lookUpDirectoryInfo(const QString& path)
{
    return lookUpRecord<FileSystemInfoEx3>(QStringLiteral("/api/v1/folder/GetDirectoryInfo"), relativeBackslashPath(path));
}

std::shared_ptr<BKHItem> BKHRemoteFS::getItemInfo(const QString& path)
{
    // Null covers a missing path, a failed request and a record that makeItem refuses. Use
    // lookUpItemInfo where the difference matters.
    return makeItem(lookUpItemInfo(path).answer);
}

// Gives the record as decoded, whatever the HTTP status. Unlike lookUpItemInfo it does not test
// "Exists", so the caller has to check it.
std::optional<FileSystemInfoEx> BKHRemoteFS::getItemInfoEx(const QString& path)
{
    const std::optional<QUrl> url =
        requestURL(QStringLiteral("/api/v1/file/GetFileInfo"), {{pathKey, relativeBackslashPath(path)}});
    if (!url)
        return std::nullopt;
    return decodeReply<FileSystemInfoEx>(sendSynchronousGet(*url));
}

std::shared_ptr<BKHItem> BKHRemoteFS::getItemInfoNoEncoding(const QString& path)
{
    const std::optional<QString> token = client().token();
    if (!token)
        return nullptr;
    // The address is put together by hand because requestURL would escape the path again, turning
    // "a%20b" into "a%2520b". An unescaped "&" or "#" in the path would end the value early, and a
    // raw space makes the strict parsing in sendSynchronousGet refuse the address.
    const QString address = client().endpointAddress(QStringLiteral("/api/v1/file/GetFileInfo")) + QStringLiteral("?path=")
        + path + QStringLiteral("&sessionId=") + *token;
    return makeItem(decodeReply<FileSystemInfoEx>(sendSynchronousGet(address)));
}

std::optional<FileSystemInfoEx3> BKHRemoteFS::getDirectoryInfo(const QString& path)
{
    const std::optional<QUrl> url =
        requestURL(QStringLiteral("/api/v1/folder/GetDirectoryInfo"), {{pathKey, relativeBackslashPath(path)}});
    if (!url)
        return std::nullopt;
    return decodeReply<FileSystemInfoEx3>(sendSynchronousGet(*url));
}

QList<std::shared_ptr<BKHItem>> BKHRemoteFS::GetContentsOfDirectory(const QString& path)
{
    return contentsOfDirectory(path).value_or(QList<std::shared_ptr<BKHItem>>());
}

std::optional<QList<std::shared_ptr<BKHItem>>> BKHRemoteFS::contentsOfDirectory(const QString& path)
{
    return lookUpContentsOfDirectory(path).answer;
}

ServerLookup<QList<std::shared_ptr<BKHItem>>> BKHRemoteFS::lookUpContentsOfDirectory(const QString& path)
{
    ServerLookup<QList<std::shared_ptr<BKHItem>>> result;
    const Version version = Session::serverVersion().value_or(Version(5, 0, 0, 0));
    const QString endpointPath = version >= Version(6, 4, 0, 0) ? QStringLiteral("/api/v1/folder/GetChildren4")
                                                                : QStringLiteral("/api/v1/folder/GetChildren2");
    const std::optional<platform::HttpResponse> reply = askServer(endpointPath, listingPath(path), result);
    if (!reply) {
        // For a missing folder askServer leaves failure empty, hence the "not found" text.
        BKH_LOG_ERROR(QStringLiteral("GetContentsOfDirectory failed for ") + path + QStringLiteral(": ")
                      + (result.failure ? result.failure->localizedDescription() : QStringLiteral("not found")));
        return result;
    }
    QString why;
    const std::optional<QList<FileSystemInfoEx>> entries =
        JsonDecode::decodeDocumentArray<FileSystemInfoEx>(reply->body, &why);
    if (!entries) {
        BKH_LOG_ERROR(QStringLiteral("decoding in GetContentsOfDirectory error - ") + why);
        result.failure = RequestFailure::decoding(why);
        return result;
    }

    // Read once before the loop, so one listing is judged by a single limit.
    const std::optional<quint64> limit = listingSizeLimit();
    QList<std::shared_ptr<BKHItem>> items;
    for (const FileSystemInfoEx& entry : *entries) {
        const std::shared_ptr<BKHItem> item = makeItem(entry);
        if (!item)
            continue;
        // The type is judged before the size, so a file that fails both tests gets the blocked
        // name. A blocked "x.exe" appears as "[blocked file type][x.exe].txt". With a limit of 10,
        // an 11-byte "a.bin" becomes "[exceeded max map drive file size][a.bin]", while one of
        // exactly 10 bytes is listed normally.
        if (item->type == BKHItem::IType::File && !BKHItem::isAllowedItem(item->name))
            items.append(placeholder(*item, QStringLiteral("[blocked file type][") + item->name + QStringLiteral("].txt")));
        else if (limit && item->length > *limit)
            items.append(placeholder(*item, QStringLiteral("[exceeded max map drive file size][") + item->name
                                                + QLatin1Char(']')));
        else
            items.append(item);
    }
    // An empty list is an answer too, so found() is true for an empty folder.
    result.answer = items;
    return result;
}

bool BKHRemoteFS::createDirectory(const QString& atPath)
{
    // Either separator is accepted. The path is brought to "/" to be split, and the parent is
    // turned back: "\a\b\new" is sent as parent "\a\b" and name "new".
    QString path = atPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString parent = backslashPath(platform::pathtext::deletingLastPathComponent(path));
    const QString name = platform::pathtext::lastPathComponent(path);
    const std::optional<QUrl> url =
        requestURL(QStringLiteral("/api/v1/folder/CreateDirectory"), {{pathKey, parent}, {QStringLiteral("name"), name}});
    if (!url)
        return false;
    return sendBooleanSynchronousGet(*url);
}

FileSystemInfoEx BKHRemoteFS::createFile2(const QString& path)
{
    const std::optional<QUrl> url = requestURL(QStringLiteral("/api/v1/file/CreateFile2"), {{pathKey, backslashPath(path)}});
    if (!url)
        throw RequestFailure::invalidRequest(QStringLiteral("Invalid params"));
    const platform::HttpResponse reply = sendSynchronousRequest(platform::HttpRequest("GET", *url));
    if (reply.isTransportError())
        throw RequestFailure::transport(reply);
    // Picks out the path-too-long answer. Other error statuses go on to the decoder and surface as
    // a decoding failure when their body is no file record.
    if (auto failure = replyFailure(reply); failure && failure->bkhError())
        throw *failure;
    QString why;
    std::optional<FileSystemInfoEx> record = JsonDecode::decodeDocument<FileSystemInfoEx>(reply.body, &why);
    if (!record) {
        BKH_LOG_ERROR(QStringLiteral("decoding in createFile2 error - ") + why);
        throw RequestFailure::decoding(why);
    }
    return *record;
}

void BKHRemoteFS::createEmptyOfficeFile(const QString& atPath, const QString& extension)
{
    const std::optional<QUrl> url =
        requestURL(QStringLiteral("/api/v1/file/CreateOfficeFile"),
                   {{QStringLiteral("folderPath"), folderPath(atPath)}, {QStringLiteral("extension"), extension}});
    if (!url)
        return;
    // Nothing is returned or thrown, so the log is the only trace of the outcome. The body is
    // logged at debug level even when it came with an error status.
    if (const std::optional<QByteArray> body = sendSynchronousGet(*url))
        BKH_LOG_DEBUG(QStringLiteral("createEmptyOfficeFile file: ") + atPath + QStringLiteral(", result: ")
                      + QString::fromUtf8(*body));
    else
        BKH_LOG_ERROR(QStringLiteral("createEmptyOfficeFile - no response"));
}

bool BKHRemoteFS::transferItem(const QString& endpointPath, const QMap<QString, QString>& parameters)
{
    const std::optional<QUrl> url = requestURL(endpointPath, parameters);
    if (!url)
        return false;
    // Transport and path-too-long failures are thrown inside this call and pass straight through.
    // Any other body but "true" becomes BoolResponseFalse, so a false return from transferItem
    // means only that no address could be formed.
    if (!sendBooleanSynchronousGet(*url)) {
        processError(endpointPath + QStringLiteral(" returns false"));
        throw RequestFailure::program(BKHError::BoolResponseFalse());
    }
    return true;
}

void BKHRemoteFS::moveFile(const QString& sourcePath, const QString& destPath)
{
    transferItem(QStringLiteral("/api/v1/file/MoveFile"),
                 {{QStringLiteral("sourcePath"), backslashPath(sourcePath)}, {QStringLiteral("destPath"), backslashPath(destPath)}});
}

void BKHRemoteFS::copyFile(const QString& sourcePath, const QString& destinationPath)
{
    // This endpoint calls its parameters "filePath" and "destinationPath"; the other three
    // transfers use "sourcePath" and "destPath".
    transferItem(QStringLiteral("/api/v1/file/CopyFile"),
                 {{QStringLiteral("filePath"), backslashPath(sourcePath)},
                  {QStringLiteral("destinationPath"), backslashPath(destinationPath)}});
}

void BKHRemoteFS::transferFolder(const QString& endpointPath, const QString& sourcePath, const QString& destPath)
{
    const bool sent = transferItem(endpointPath, {{QStringLiteral("sourcePath"), backslashPath(sourcePath)},
                                                  {QStringLiteral("destPath"), backslashPath(destPath)}});
    // Turns the missing address into an exception, so a folder transfer that returns normally was
    // confirmed by the server.
    if (!sent)
        throw RequestFailure::program(BKHError::Error(QStringLiteral("Invalid params")));
}

void BKHRemoteFS::moveDirectory(const QString& sourcePath, const QString& destPath)
{
    transferFolder(QStringLiteral("/api/v1/folder/MoveDirectory"), sourcePath, destPath);
}

void BKHRemoteFS::copyFolder(const QString& sourcePath, const QString& destPath)
{
    transferFolder(QStringLiteral("/api/v1/folder/CopyFolder"), sourcePath, destPath);
}

bool BKHRemoteFS::deleteItem(const QString& endpointPath, const QString& path)
{
    const std::optional<QUrl> url = requestURL(endpointPath, {{pathKey, backslashPath(path)}});
    if (!url)
        return false;
    // A refusal and a path that is not there both come back as false; tryDelete keeps them apart.
    return sendBooleanSynchronousGet(*url);
}

ServerLookup<bool> BKHRemoteFS::tryDelete(const QString& endpointPath, const QString& path)
{
    ServerLookup<bool> result;
    // A refusal is an answer as well: found() is then true and the answer false, so callers must
    // look at the value and not just at found().
    if (const std::optional<platform::HttpResponse> reply = askServer(endpointPath, backslashPath(path), result))
        result.answer = reply->body == "true";
    return result;
}

ServerLookup<bool> BKHRemoteFS::tryDeleteFile(const QString& path)
{
    return tryDelete(QStringLiteral("/api/v1/file/DeleteFile"), path);
}

ServerLookup<bool> BKHRemoteFS::tryDeleteDirectory(const QString& path)
{
    return tryDelete(QStringLiteral("/api/v1/folder/DeleteDirectory"), path);
}

bool BKHRemoteFS::deleteFile(const QString& path)
{
    return deleteItem(QStringLiteral("/api/v1/file/DeleteFile"), path);
}

bool BKHRemoteFS::deleteDirectory(const QString& path)
{
    return deleteItem(QStringLiteral("/api/v1/folder/DeleteDirectory"), path);
}

bool BKHRemoteFS::setFileDateTimeStamp(const QString& path, const std::optional<QDateTime>& creationTime,
                                       const std::optional<QDateTime>& lastAccessTime,
                                       const std::optional<QDateTime>& lastWriteTime)
{
    QMap<QString, QString> parameters{{pathKey, backslashPath(path)}};
    // An absent date adds no key, so the request names only the times that were given.
    const auto addDate = [&parameters](const QString& key, const std::optional<QDateTime>& date) {
        // The quoted Z is literal text, so the conversion to UTC has to come first: 15:07:09 at
        // +02:00 is sent as "13:07:09Z". Milliseconds are dropped.
        if (date)
            parameters.insert(key, date->toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")));
    };
    addDate(QStringLiteral("creationTimeUtc"), creationTime);
    addDate(QStringLiteral("lastAccessTimeUtc"), lastAccessTime);
    addDate(QStringLiteral("lastWriteTimeUtc"), lastWriteTime);
    const std::optional<QUrl> url = requestURL(QStringLiteral("/api/v1/file/SetFileDateTimeStamp"), parameters);
    if (!url)
        return false;
    // The plain GET is used, so a transport error gives false here instead of the exception that
    // deleteFile would throw.
    const std::optional<QByteArray> body = sendSynchronousGet(*url);
    return body && *body == "true";
}
