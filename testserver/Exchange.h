#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <httplib.h>

#include <functional>
#include <utility>

/// One request and its reply as the endpoint handlers see them.
///
/// Bodies are not read up front: a handler either reads a small body whole or streams a large one
/// (block writes), and whatever it leaves unread is drained afterwards so the connection stays usable.
class Exchange
{
public:
    Exchange(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader* reader);

    const httplib::Request& request;
    httplib::Response& response;

    QString method() const { return QString::fromStdString(request.method); }
    /// The decoded URL path, e.g. "/api/v1/file/GetFileInfo".
    QString path() const { return QString::fromStdString(request.path); }
    /// The decoded query parameters.
    const QMap<QString, QString>& query() const { return m_query; }
    /// A query parameter looked up without regard to case (the server's parameter names are case-blind).
    QString param(const QString& name) const;
    bool hasParam(const QString& name) const;
    /// A request header; empty when absent.
    QString header(const char* name) const;
    bool hasHeader(const char* name) const { return request.has_header(name); }

    /// The session this request runs in (set by the session check).
    QString session;
    /// The server path a fault or a record refers to (set by the endpoints that know it).
    QString subjectKey;

    /// Reads the whole body, at most `limit` bytes; false when it is larger or the transfer broke.
    bool readBody(QByteArray* body, qint64 limit = 64 * 1024 * 1024);
    /// Hands the body to `sink` piece by piece; false when the sink refused or the transfer broke.
    bool streamBody(const std::function<bool(const char*, size_t)>& sink);
    /// Writes the body to a file at `offset` as it arrives; false on a write error or a broken transfer
    /// (the body is read to its end either way).
    bool writeBodyTo(int fd, qint64 offset);
    /// Reads and drops whatever body is left.
    void drainBody();
    qint64 bodyBytes() const { return m_bodyBytes; }
    /// The body when the handler read it whole and it is small.
    const QByteArray& keptBody() const { return m_keptBody; }

    // Replies.
    void replyRaw(int status, const QByteArray& body, const char* contentType);
    /// The four bytes "true" or "false".
    void replyBool(bool value);
    void replyJson(const QJsonValue& value, int status = 200);
    /// A JSON string: the text in double quotes.
    void replyQuoted(const QString& text);
    /// HTTP 500 with an "ExceptionMessage" object, as the server reports its exceptions.
    void replyException(const QString& message, int status = 500);
    void replySessionExpired();
    /// The "Access to the path ... is denied." exception of a path that leaves the root.
    void replyAccessDenied(const QString& serverPath);
    void replyNotFound(const QString& serverPath);

private:
    QMap<QString, QString> m_query;
    const httplib::ContentReader* m_reader;
    bool m_bodyConsumed = false;
    qint64 m_bodyBytes = 0;
    QByteArray m_keptBody;
};

/// The exception object the server answers with (HTTP 500).
QByteArray exceptionBody(const QString& message);

/// The name=value pairs of an application/x-www-form-urlencoded text in their order, decoded as a
/// browser encodes them ("+" a blank, "%XX" a byte); a pair without "=" has an empty value.
QList<std::pair<QString, QString>> formFields(const QByteArray& text);
