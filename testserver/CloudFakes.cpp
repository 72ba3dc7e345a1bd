// Upload links, their signatures, and the Azure Files fake (Create File and Put Range).
#include "testserver/CloudFakes.h"

#include "testserver/BlockUploads.h"
#include "testserver/Exchange.h"
#include "testserver/ServerState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qint64 kMaxPutRange = 4 * 1024 * 1024;
constexpr qint64 kMaxAzureFileSize = 4LL * 1024 * 1024 * 1024 * 1024;

QString encodedPath(const ServerRoot::Item& item)
{
    QStringList parts;
    for (const QString& component : item.components)
        parts.append(QString::fromLatin1(QUrl::toPercentEncoding(component)));
    return parts.join(QLatin1Char('/'));
}

}  // namespace

void replyAzureError(Exchange& ex, int status, const QString& code, const QString& message)
{
    const QString xml = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>%1</Code>"
                                       "<Message>%2</Message></Error>")
                            .arg(code, message.toHtmlEscaped());
    ex.response.set_header("x-ms-error-code", code.toStdString());
    ex.replyRaw(status, xml.toUtf8(), "application/xml");
}

void replyJsonError(Exchange& ex, int status, const QString& code, const QString& message)
{
    ex.response.set_header("x-ms-error-code", code.toStdString());
    ex.replyJson(QJsonObject{{QStringLiteral("error"),
                              QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}},
                 status);
}

CloudFakes::CloudFakes(ServerState& state)
    : m_state(state)
{
}

CloudFakes::~CloudFakes() = default;

QString CloudFakes::issueLink(const QString& provider, const ServerRoot::Item& target)
{
    const QString base = m_state.baseUrl();
    if (provider == QLatin1String("AzureFileShare") || provider == QLatin1String("AzureDataLakeStorage")) {
        const bool files = provider == QLatin1String("AzureFileShare");
        const QString signature = randomToken(43);
        {
            std::lock_guard lock(m_mutex);
            m_signatures.insert(signature, provider + QLatin1Char('|') + target.key());
        }
        return base + QLatin1String(files ? azureFilesPrefix() : dataLakePrefix()) + encodedPath(target)
               + QStringLiteral("?sv=%1&sr=f&sp=rcw&sig=%2")
                     .arg(files ? QStringLiteral("2021-10-04") : QStringLiteral("2024-08-04"), signature);
    }
    if (provider == QLatin1String("OneDrive") || provider == QLatin1String("SharePoint")) {
        const QString id = randomToken(32);
        auto session = std::make_shared<GraphSession>();
        session->target = target;
        std::lock_guard lock(m_mutex);
        m_graphSessions.insert(id, session);
        return base + QLatin1String(graphPrefix()) + id + QStringLiteral("?guid=") + randomToken(16);
    }
    return QString();
}

ServerRoot::Item CloudFakes::itemOf(const Exchange& ex, const char* prefix) const
{
    const QString path = ex.path().mid(qsizetype(qstrlen(prefix)));
    return m_state.root.resolve(path.split(QLatin1Char('/'), Qt::SkipEmptyParts));
}

QString CloudFakes::subjectOf(const Exchange& ex) const
{
    const QString path = ex.path().toLower();
    if (path.startsWith(QString::fromLatin1(graphPrefix()).toLower())) {
        std::lock_guard lock(m_mutex);
        const auto session = m_graphSessions.value(ex.path().mid(qsizetype(qstrlen(graphPrefix()))));
        return session ? session->target.key() : QString();
    }
    const char* prefix = path.startsWith(QLatin1String(azureFilesPrefix())) ? azureFilesPrefix() : dataLakePrefix();
    return itemOf(ex, prefix).key();
}

bool CloudFakes::authorize(Exchange& ex, const char* prefix, const QString& provider, ServerRoot::Item* item)
{
    *item = itemOf(ex, prefix);
    QString granted;
    {
        std::lock_guard lock(m_mutex);
        granted = m_signatures.value(ex.param(QStringLiteral("sig")));
    }
    if (!item->valid || item->components.isEmpty() || granted != provider + QLatin1Char('|') + item->key()) {
        replyAzureError(ex, 403, QStringLiteral("AuthenticationFailed"),
                        QStringLiteral("Server failed to authenticate the request. Make sure the value of "
                                       "Authorization header is formed correctly including the signature."));
        return false;
    }
    return true;
}

void CloudFakes::handleAzureFiles(Exchange& ex)
{
    ServerRoot::Item item;
    if (!authorize(ex, azureFilesPrefix(), QStringLiteral("AzureFileShare"), &item))
        return;
    if (ex.method() != QLatin1String("PUT")) {
        replyAzureError(ex, 405, QStringLiteral("UnsupportedHttpVerb"),
                        QStringLiteral("The resource doesn't support specified Http Verb."));
        return;
    }
    const QByteArray local = QFile::encodeName(item.local);
    const QString comp = ex.param(QStringLiteral("comp"));

    if (comp.isEmpty()) {  // Create File
        if (ex.header("x-ms-type") != QLatin1String("file")) {
            replyAzureError(ex, 400, QStringLiteral("MissingRequiredHeader"),
                            QStringLiteral("An HTTP header that's mandatory for this request is not specified: x-ms-type."));
            return;
        }
        bool ok = false;
        const qint64 length = ex.header("x-ms-content-length").toLongLong(&ok);
        if (!ex.hasHeader("x-ms-content-length") || !ok || length < 0 || length > kMaxAzureFileSize) {
            replyAzureError(ex, 400, ex.hasHeader("x-ms-content-length") ? QStringLiteral("InvalidHeaderValue")
                                                                        : QStringLiteral("MissingRequiredHeader"),
                            QStringLiteral("The value for header x-ms-content-length is missing or not valid."));
            return;
        }
        if (!QFileInfo(m_state.root.parentOf(item).local).isDir()) {
            replyAzureError(ex, 404, QStringLiteral("ParentNotFound"), QStringLiteral("The specified parent path does not exist."));
            return;
        }
        if (QFileInfo(item.local).isDir()) {
            replyAzureError(ex, 409, QStringLiteral("ResourceTypeMismatch"),
                            QStringLiteral("The specified resource type does not match the type of the existing resource."));
            return;
        }
        const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool created = fd >= 0 && ::ftruncate(fd, length) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!created) {
            replyAzureError(ex, 500, QStringLiteral("InternalError"), QStringLiteral("The file could not be created."));
            return;
        }
        ex.replyRaw(201, QByteArray(), "application/xml");
        return;
    }
    if (comp != QLatin1String("range")) {
        replyAzureError(ex, 400, QStringLiteral("InvalidQueryParameterValue"),
                        QStringLiteral("Value for one of the query parameters specified in the request URI is invalid."));
        return;
    }

    // Put Range
    const QString write = ex.header("x-ms-write");
    if (!ex.hasHeader("x-ms-write") || (write != QLatin1String("update") && write != QLatin1String("clear"))) {
        replyAzureError(ex, 400, ex.hasHeader("x-ms-write") ? QStringLiteral("InvalidHeaderValue") : QStringLiteral("MissingRequiredHeader"),
                        QStringLiteral("The value for header x-ms-write is missing or not valid."));
        return;
    }
    const QString rangeText = ex.hasHeader("x-ms-range") ? ex.header("x-ms-range") : ex.header("Range");
    static const QRegularExpression rangeForm(QStringLiteral("^bytes=(\\d+)-(\\d+)$"));
    const QRegularExpressionMatch range = rangeForm.match(rangeText);
    if (!range.hasMatch()) {
        replyAzureError(ex, 400, rangeText.isEmpty() ? QStringLiteral("MissingRequiredHeader") : QStringLiteral("InvalidHeaderValue"),
                        QStringLiteral("The range header is missing or not of the form bytes=start-end."));
        return;
    }
    const qint64 start = range.captured(1).toLongLong();
    const qint64 end = range.captured(2).toLongLong();
    const QFileInfo info(item.local);
    if (!info.exists() || info.isDir()) {
        replyAzureError(ex, 404, QStringLiteral("ResourceNotFound"), QStringLiteral("The specified resource does not exist."));
        return;
    }
    if (end < start || end >= info.size()) {
        replyAzureError(ex, 416, QStringLiteral("InvalidRange"),
                        QStringLiteral("The range specified is invalid for the current size of the resource."));
        return;
    }
    const qint64 rangeLength = end - start + 1;
    const qint64 bodyLength = ex.header("Content-Length").toLongLong();
    if (write == QLatin1String("update") && rangeLength > kMaxPutRange) {
        replyAzureError(ex, 413, QStringLiteral("RequestBodyTooLarge"),
                        QStringLiteral("The request body is too large and exceeds the maximum permissible limit."));
        return;
    }
    if (bodyLength != (write == QLatin1String("update") ? rangeLength : 0)) {
        replyAzureError(ex, 400, QStringLiteral("InvalidHeaderValue"),
                        QStringLiteral("The value for one of the HTTP headers is not in the correct format: Content-Length."));
        return;
    }
    const int fd = ::open(local.constData(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok && write == QLatin1String("update")) {
        ok = ex.writeBodyTo(fd, start);
    } else if (ok) {
        const QByteArray zeros(64 * 1024, '\0');
        for (qint64 at = start; ok && at <= end; at += zeros.size())
            ok = ::pwrite(fd, zeros.constData(), size_t(std::min<qint64>(zeros.size(), end + 1 - at)), at) > 0;
    }
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        replyAzureError(ex, 500, QStringLiteral("InternalError"), QStringLiteral("The range could not be written."));
        return;
    }
    ex.replyRaw(201, QByteArray(), "application/xml");
}
