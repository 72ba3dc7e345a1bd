/*
 * Builds the browser's items from share lists and server listings, and sends the requests that
 * fetch them. A listing request takes its address and token from the session, decodes the reply
 * strictly and turns each entry into an item below the requested folder. Failures become a
 * readable text for the completion and, where they fit, notices for the rest of the program.
 * Restrictions pass from parent to child while items are made, so a folder's own flags must be
 * right before its listing arrives.
 */
#include "browser/FolderListing.h"

#include "common/BKHRemoteFS.h"
#include "common/Session.h"
#include "common/NotificationController.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"
#include "platform/core/network/HttpSession.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

namespace {

// Only "%20" is decoded; other percent sequences stay as they are.
QString withBlanks(QString text)
{
    return text.replace(QStringLiteral("%20"), QStringLiteral(" "));
}

DLPItemRef makeRoot(const QString& name, bool restricted)
{
    DLPItemRef item = DLPItem::make();
    item->Name = name;
    item->fullPath = QLatin1Char('/') + name;
    item->root = true;
    item->downloadDisabled = restricted;
    return item;
}

// Gives nothing without a token or a server address. The endpoint is appended to the address as
// plain text, and "sessionId" replaces a parameter of that name.
std::optional<QUrl> sessionRequestURL(const QString& endpointPath, QMap<QString, QString> parameters)
{
    const std::optional<QString> token = Session::token();
    const std::optional<QString> server = Session::serverURL();
    if (!token || !server)
        return std::nullopt;
    parameters.insert(QStringLiteral("sessionId"), *token);
    return BKHRemoteFS::makeURL(*server + endpointPath, parameters);
}

QString replyDescription(const QUrl& url, const platform::HttpResponse& reply, const QString& result)
{
    // The address holds the session id as a parameter, which is why it passes through logSafeUrl()
    // before it becomes log text.
    const QString status = reply.hasResponse() ? QString::number(reply.status) : QStringLiteral("no response");
    return QStringLiteral("GET %1 (%2): %3").arg(platform::logSafeUrl(url), status, result);
}

// Read by the user under the window's toolbar as well as in the log.
QString failureText(const platform::HttpResponse& reply)
{
    if (reply.isTransportError()) {
        return reply.errorText.isEmpty() ? QStringLiteral("the server could not be reached")
                                         : QStringLiteral("the server could not be reached (%1)").arg(reply.errorText);
    }
    // A body that is not a JSON object yields an empty message here, and the text then names the
    // status alone.
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    const QString message = document.object().value(QStringLiteral("ExceptionMessage")).toString();
    // The status is filled in first and the message last, so a "%1" inside the server's message is
    // not taken for a placeholder.
    if (!message.isEmpty())
        return QStringLiteral("the server refused it (status %1: %2)").arg(reply.status).arg(message);
    return QStringLiteral("the server refused it (status %1)").arg(reply.status);
}

// A refused listing may carry the server's error object; its notices go out as for any request.
void noteErrorBody(const platform::HttpResponse& reply)
{
    if (reply.body.isEmpty())
        return;
    QStringDecoder utf8(QStringDecoder::Utf8);
    // The decoder works only when its result becomes a QString, so hasError() means something only
    // after this line.
    const QString text = utf8(reply.body);
    if (utf8.hasError())
        return;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    if (!document.isObject())
        return;
    NotificationController::postServerErrorNotice(reply.body);
    BKH_LOG_INFO(text);
}

// Called for each listing that failed. An expired session is recognised by the text in a status
// 500 body, not by the status alone.
void noteFailure(const platform::HttpResponse& reply)
{
    if (reply.status == 500 && !reply.body.isEmpty()) {
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8(reply.body);
        if (!utf8.hasError() && text.contains(QLatin1String("Session is expired!"))) {
            BKH_LOG_ERROR(QStringLiteral("session error result: ") + text);
            platform::NotificationCenter::defaultCenter().post(QStringLiteral("sessionExpired"));
        }
    }
    // The session is asked only after a timeout, as the left side is tested first.
    if (reply.timedOut() && Session::shouldPostRequestTimeoutNotice())
        platform::DistributedNotificationCenter::instance().post(QStringLiteral("requestTimeout"));
}

// All or nothing: one entry that cannot be decoded rejects the whole listing, so a folder is not
// shown with items silently left out. `error` must not be null.
std::optional<QList<FileSystemInfoEx3>> decodeListing(const QByteArray& body, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Valid JSON of another kind, such as an object, also ends here; it has no parse error, hence
    // the separate text.
    if (!document.isArray()) {
        *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                              : QStringLiteral("expected an array");
        return std::nullopt;
    }
    QList<FileSystemInfoEx3> entries;
    for (const QJsonValue& value : document.array()) {
        std::optional<FileSystemInfoEx3> entry = FileSystemInfoEx3::decode(value, error);
        if (!entry)
            return std::nullopt;
        entries.append(*entry);
    }
    return entries;
}

// Decodes with the charset named in the Content-Type header, quoted or not: both charset=utf-8 and
// charset="utf-8" capture "utf-8". Without a charset, or with one the decoder does not know, the
// body is read as Latin-1, which accepts every byte.
QString textOfReply(const platform::HttpResponse& reply)
{
    static const QRegularExpression charsetPattern(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                                   QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = charsetPattern.match(QString::fromLatin1(reply.header("Content-Type")));
    if (match.hasMatch()) {
        QStringDecoder decoder(match.captured(1).toUtf8().constData());
        if (decoder.isValid())
            return decoder(reply.body);
    }
    return QString::fromLatin1(reply.body);
}

} // namespace

QList<DLPItemRef> makeShareRoots(const QList<BKHShare>& shares)
{
    QList<DLPItemRef> roots;
    for (const BKHShare& share : shares) {
        // An absent path counts as a name and gets the substitute text below; an empty path drops
        // the share's own root.
        const bool hasName = !share.sharePath || !share.sharePath->isEmpty();
        if (hasName && share.mapperClientEnabled.value_or(true)) {
            const QString name = share.sharePath ? withBlanks(*share.sharePath) : QStringLiteral("Unnamed DLP folder");
            // Comparing the optional with false means that an absent value leaves the share
            // unrestricted.
            roots.append(makeRoot(name, share.downloadEnabled == false));
        }
        // Runs even when the share itself gave no root, so its stacked shares can appear without
        // it.
        for (const BKHStackedShare& stacked : share.stackedShares.value_or(QList<BKHStackedShare>())) {
            if (!stacked.mapperClientEnabled.value_or(true))
                continue;
            // A stacked share is restricted unless it says otherwise.
            roots.append(makeRoot(withBlanks(stacked.shareName.value_or(QString())), stacked.downloadEnabled != true));
        }
    }
    return roots;
}

std::optional<QDateTime> parseListingDate(const QString& text)
{
    static const QRegularExpression fraction(QStringLiteral("\\.\\d+"));
    // The zone is required because Qt would read a text without one as local time. The hour range
    // also refuses "24:00:00", which ISO parsing can accept.
    static const QRegularExpression shape(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d(Z|[+-]\\d{2}:?\\d{2})$"));
    QString plain = text;
    plain.remove(fraction);
    if (!shape.match(plain).hasMatch())
        return std::nullopt;
    const QDateTime date = QDateTime::fromString(plain, Qt::ISODate);
    // The pattern checks digits, not the calendar, so a month 13 is caught here.
    if (!date.isValid())
        return std::nullopt;
    // "2024-03-01T10:20:30.5+02:00" loses ".5" and comes out as 08:20:30 UTC.
    return date.toUTC();
}

DLPItemRef makeListedItem(const FileSystemInfoEx3& entry, const DLPItem& parent)
{
    DLPItemRef item = DLPItem::make();
    item->Name = entry.Name;
    // Only files can be blocked by type; a folder named like a blocked file keeps its name.
    if (isFileTypeBlocked(entry.Name) && entry.IsFile.value_or(false)) {
        item->Name = QStringLiteral("[blocked file type][") + entry.Name + QLatin1Char(']');
        item->blocked = true;
        item->IsFile = true;
    } else {
        item->IsFile = entry.IsFile.value_or(false);
    }
    item->Length = entry.Length.value_or(0);
    // Uses the entry's own name, not the marked one, so the path still names the item on the
    // server. Below "/Share" an entry "a.txt" gets "/Share\a.txt".
    item->fullPath = parent.fullPath + QLatin1Char('\\') + entry.Name;
    if (entry.CreationTimeUtc)
        item->dateCreated = parseListingDate(*entry.CreationTimeUtc);
    if (entry.LastWriteTimeUtc)
        item->dateModified = parseListingDate(*entry.LastWriteTimeUtc);
    item->wopiLink = entry.WopiEditUrl;
    // A restriction can only be added on the way down: below a restricted folder every item is
    // restricted, whatever its entry says.
    item->downloadDisabled = entry.DownloadDisabled.value_or(false) || parent.downloadDisabled;
    item->publicShareDisabled = entry.PublicSharingDisabled.value_or(false);
    item->coEditUrl = entry.officeEditURL();

    // The mapped drive's limit wins whenever it is set, even if the server's limit is smaller.
    std::optional<double> limit = Session::mapDriveSizeLimit();
    if (!limit)
        limit = Session::serverFileSizeLimit();
    // The limit is rounded down and is itself allowed: with 100.7 a length of 100 passes and 101
    // is marked. A file that is also of a blocked type carries both markers, the size marker
    // outermost.
    if (limit && double(item->Length) > std::floor(*limit)) {
        item->Name = QStringLiteral("[exceeded max map drive file size][") + item->Name + QLatin1Char(']');
        item->blocked = true;
    }
    // This marker is not added here; it is recognised when the entry's name already begins with
    // it.
    if (item->Name.startsWith(QLatin1String("[exceeded max download size")))
        item->blocked = true;
    // The virtual root is known by its path, so direct children of "dav" count as roots.
    item->root = parent.fullPath == QLatin1String("dav");
    item->provider = entry.ProviderType;
    return item;
}

QList<DLPItemRef> makeListedItems(const QList<FileSystemInfoEx3>& entries, const DLPItem& parent)
{
    QList<DLPItemRef> items;
    for (const FileSystemInfoEx3& entry : entries)
        items.append(makeListedItem(entry, parent));
    return items;
}

QString folderListingEndpoint()
{
    const Version version = Session::serverVersion().value_or(Version(5, 0, 0, 0));
    return version >= Version(6, 4, 0, 0) ? QStringLiteral("/api/v1/folder/GetChildren4")
                                          : QStringLiteral("/api/v1/folder/GetChildren2");
}

// When the answer is true the completion will come, so a caller may start waiting on it; when
// false, it must not.
bool sendFolderListing(const DLPItemRef& folder, ListingCompletion completion)
{
    if (!folder || folder->IsFile || !Session::token())
        return false;
    const std::optional<QUrl> url = sessionRequestURL(folderListingEndpoint(), {{QStringLiteral("path"), folder->fullPath}});
    if (!url) {
        // No address to send to: report the failure like any other, so the caller's wait ends.
        BKH_LOG_ERROR(QStringLiteral("folder listing: no valid server address"));
        // Posted rather than called directly, so the completion does not run inside the caller's
        // own call.
        platform::postToMain([completion] { completion({}, QStringLiteral("invalid server address")); });
        return true;
    }
    platform::HttpSession::shared().sendAsync(
        platform::HttpRequest("GET", *url),
        [folder, completion, url = *url](const platform::HttpResponse& reply) {
            if (!reply.isTransportError() && !reply.isSuccessStatus())
                noteErrorBody(reply);

            // After this block either `error` or `entries` is set, which makes the dereference on
            // success valid.
            std::optional<QString> error;
            std::optional<QList<FileSystemInfoEx3>> entries;
            if (reply.isTransportError() || !reply.isSuccessStatus()) {
                error = failureText(reply);
            } else {
                QString why;
                entries = decodeListing(reply.body, &why);
                if (!entries)
                    error = QStringLiteral("the server's answer could not be read (%1)").arg(why);
            }
            BKH_LOG_INFO(QStringLiteral("folder listing reply: ")
                         + replyDescription(url, reply, error ? *error : QStringLiteral("success")));
            if (!error) {
                completion(makeListedItems(*entries, *folder), std::nullopt);
                return;
            }
            // The caller gets its error before "sessionExpired" or "requestTimeout" goes out, so
            // its wait has ended when observers of those notices react.
            completion({}, error);
            noteFailure(reply);
        });
    return true;
}

QStringList parseViewerFileTypes(const QString& text)
{
    QString plain = text;
    plain.remove(QLatin1Char('"'));
    QStringList pieces = plain.split(QLatin1Char('.'));
    // The text starts with a dot, so the first piece is empty: ".doc.pdf" splits into "", "doc",
    // "pdf" and gives "doc", "pdf". Empty text still splits into one piece, so there is something
    // to remove.
    pieces.removeFirst();
    return pieces;
}

bool sendViewerFileTypesRequest(ViewerTypesCompletion completion)
{
    if (!Session::token())
        return false;
    const std::optional<QUrl> url = sessionRequestURL(QStringLiteral("/api/v1/server/GetViewerSupportedFileTypes"), {});
    if (!url) {
        platform::postToMain([completion] { completion({}, QStringLiteral("invalid server address")); });
        return true;
    }
    platform::HttpSession::shared().sendAsync(
        platform::HttpRequest("GET", *url), [completion](const platform::HttpResponse& reply) {
            // Status 204 or 205 announces an empty body, so it clears the stored list; an empty
            // body with another status is a failure and keeps the list.
            const bool emptyOnPurpose = reply.status == 204 || reply.status == 205;
            if (reply.isTransportError() || (reply.body.isEmpty() && !emptyOnPurpose)) {
                const QString why = reply.isTransportError() ? failureText(reply) : QStringLiteral("empty reply");
                BKH_LOG_INFO(QStringLiteral("viewer file types: ") + why);
                completion({}, why);
                return;
            }
            const QStringList types = parseViewerFileTypes(textOfReply(reply));
            // Stored before the completion runs, so code called from there already finds the new
            // list in the session.
            Session::setViewerFileTypes(types);
            completion(types, std::nullopt);
        });
    return true;
}
