/*
 * Turns one HTTP request and its reply into Qt types for the endpoint handlers. Query parameters
 * are copied on construction, while the body is pulled later through streamBody, on which
 * readBody, writeBodyTo and drainBody are all built. A shared flag lets the body be read just
 * once, and a byte count follows it. The reply helpers all end in replyRaw, so a later reply
 * replaces an earlier one completely.
 */
#include "testserver/Exchange.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <cerrno>
#include <unistd.h>

namespace {
// Largest body, 65536 bytes, that readBody keeps a copy of for keptBody().
constexpr qint64 kKeptBodyLimit = 64 * 1024;
}

QByteArray exceptionBody(const QString& message)
{
    const QJsonObject object{
        {QStringLiteral("Message"), QStringLiteral("An error has occurred.")},
        {QStringLiteral("ExceptionMessage"), message},
        {QStringLiteral("ExceptionType"), QStringLiteral("System.Exception")},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QList<std::pair<QString, QString>> formFields(const QByteArray& text)
{
    QList<std::pair<QString, QString>> fields;
    for (const QByteArray& pair : text.split('&')) {
        // Empty pieces, as in "a=1&&b=2" or an empty text, give no field.
        if (pair.isEmpty())
            continue;
        // The first "=" divides the pair, so "k=a=b" gives the value "a=b".
        const qsizetype equals = pair.indexOf('=');
        // The plus signs must go before the percent decoding, or an encoded plus would turn into a
        // blank: "a+b%2Bc" becomes "a b+c".
        const auto decode = [](QByteArray part) { return QUrl::fromPercentEncoding(part.replace('+', ' ')); };
        fields.append({decode(pair.left(equals)), equals < 0 ? QString() : decode(pair.mid(equals + 1))});
    }
    return fields;
}

Exchange::Exchange(const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader* reader)
    : request(request)
    , response(response)
    , m_reader(reader)
{
    // Of several parameters with the same spelling the last one stays, since insert replaces the
    // value.
    for (const auto& [key, value] : request.params)
        m_query.insert(QString::fromStdString(key), QString::fromStdString(value));
    // Without a reader the body is already in memory and its size is known; otherwise streamBody
    // counts the bytes as they arrive.
    if (!reader)
        m_bodyBytes = qint64(request.body.size());
}

QString Exchange::param(const QString& name) const
{
    // The map is ordered by exact spelling, so a direct lookup would miss "Path" when asked for
    // "path". An absent parameter gives the same empty text as an empty one; hasParam tells them
    // apart.
    for (auto it = m_query.cbegin(); it != m_query.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return QString();
}

bool Exchange::hasParam(const QString& name) const
{
    for (auto it = m_query.cbegin(); it != m_query.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString Exchange::header(const char* name) const
{
    return QString::fromStdString(request.get_header_value(name));
}

bool Exchange::readBody(QByteArray* body, qint64 limit)
{
    body->clear();
    bool fits = true;
    const bool ok = streamBody([&](const char* data, size_t length) {
        // Checked before appending, so the buffer never grows past the limit; a body of exactly
        // `limit` bytes still fits.
        if (body->size() + qint64(length) > limit) {
            fits = false;
            return false;
        }
        body->append(data, qsizetype(length));
        return true;
    });
    if (ok && body->size() <= kKeptBodyLimit)
        m_keptBody = *body;
    return ok && fits;
}

bool Exchange::streamBody(const std::function<bool(const char*, size_t)>& sink)
{
    // A second read reports success without calling the sink, so drainBody can follow a handler
    // that has already read the body.
    if (m_bodyConsumed)
        return true;
    m_bodyConsumed = true;
    if (!m_reader) {
        if (request.body.empty())
            return true;
        return sink(request.body.data(), request.body.size());
    }
    return (*m_reader)([&](const char* data, size_t length) {
        // Counted before the sink sees the piece, so a refused piece is included.
        m_bodyBytes += qint64(length);
        return sink(data, length);
    });
}

bool Exchange::writeBodyTo(int fd, qint64 offset)
{
    bool ok = true;
    const bool received = streamBody([&](const char* data, size_t size) {
        // pwrite may take less than it was given. With 8192 bytes for offset 4096 and 5000
        // written, the next round writes 3192 bytes at 9096. The offset carries over to the next
        // piece, and after an error later pieces are skipped.
        while (ok && size > 0) {
            const ssize_t written = ::pwrite(fd, data, size, offset);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                ok = false;
                break;
            }
            data += written;
            size -= size_t(written);
            offset += written;
        }
        return true;  // keep reading so that the connection stays in step
    });
    return ok && received;
}

void Exchange::drainBody()
{
    streamBody([](const char*, size_t) { return true; });
}

void Exchange::replyRaw(int status, const QByteArray& body, const char* contentType)
{
    // A reply that replaces a streamed one (a fault after the handler) drops the stream and its file.
    if (response.content_provider_resource_releaser_)
        response.content_provider_resource_releaser_(false);
    // Cleared once called, so that the response does not release the same resource a second time.
    response.content_provider_resource_releaser_ = nullptr;
    response.content_provider_ = nullptr;
    response.content_length_ = 0;
    response.is_chunked_content_provider_ = false;
    response.status = status;
    response.set_content(body.constData(), size_t(body.size()), contentType);
}

void Exchange::replyBool(bool value)
{
    replyRaw(200, value ? QByteArrayLiteral("true") : QByteArrayLiteral("false"),
             "application/json; charset=utf-8");
}

void Exchange::replyJson(const QJsonValue& value, int status)
{
    QByteArray body;
    if (value.isObject())
        body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    else if (value.isArray())
        body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        body = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    replyRaw(status, body, "application/json; charset=utf-8");
}

void Exchange::replyQuoted(const QString& text)
{
    replyJson(QJsonValue(text));
}

void Exchange::replyException(const QString& message, int status)
{
    replyRaw(status, exceptionBody(message), "application/json; charset=utf-8");
}

void Exchange::replySessionExpired()
{
    replyException(QStringLiteral("Session is expired!"));
}

void Exchange::replyAccessDenied(const QString& serverPath)
{
    replyException(QStringLiteral("Access to the path '%1' is denied.").arg(serverPath));
}

void Exchange::replyNotFound(const QString& serverPath)
{
    replyException(QStringLiteral("Could not find a part of the path '%1'.").arg(serverPath));
}
