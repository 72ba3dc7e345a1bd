// The routed requests (public links, upload links, the speed test and the admin log) and the few
// endpoints that need no session.
#include "testserver/Endpoints.h"

#include "testserver/CloudFakes.h"
#include "testserver/Exchange.h"
#include "testserver/FileRecords.h"
#include "testserver/Router.h"
#include "testserver/ServerState.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr qint64 kSpeedTestUnit = 1024 * 1024;
constexpr qint64 kSpeedTestMaxUnits = 100;

// Reads a JSON or form-urlencoded body into text values with their keys in lower case.
bool readFields(Exchange& ex, QHash<QString, QString>* fields)
{
    QByteArray body;
    if (!ex.readBody(&body, 1024 * 1024))
        return false;
    const QByteArray trimmed = body.trimmed();
    if (ex.header("Content-Type").startsWith(QLatin1String("application/json")) || trimmed.startsWith('{')) {
        const QJsonDocument document = QJsonDocument::fromJson(trimmed);
        if (!document.isObject())
            return false;
        const QJsonObject object = document.object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QJsonValue value = it.value();
            fields->insert(it.key().toLower(), value.isBool()     ? QString::fromLatin1(value.toBool() ? "true" : "false")
                                               : value.isDouble() ? QString::number(value.toDouble(), 'g', 17)
                                                                  : value.toString());
        }
        return true;
    }
    for (const auto& [name, value] : formFields(body))
        fields->insert(name.toLower(), value);
    return true;
}

// The routed POSTs carry their session and path in the body; answers the refusal and returns false
// when the body, the session or the path does not do.
bool readRoutedBody(Exchange& ex, ServerState& state, QHash<QString, QString>* fields, ServerRoot::Item* item)
{
    if (!readFields(ex, fields)) {
        ex.replyException(QStringLiteral("The request body is not valid."));
        return false;
    }
    ex.session = fields->value(QStringLiteral("sessionid"));
    if (!state.isKnownSession(ex.session)) {
        ex.replySessionExpired();
        return false;
    }
    // The create route names the item as "dav2/" + its share path.
    QString path = fields->value(QStringLiteral("path"));
    if (path.startsWith(QLatin1String("dav2/"), Qt::CaseInsensitive))
        path = path.mid(5);
    if (!resolveOrRefuse(ex, state, path, item))
        return false;
    if (QFileInfo::exists(item->local))
        return true;
    ex.replyNotFound(item->serverPath());
    return false;
}

void getSettingsMapper(Exchange& ex, ServerState& state)
{
    QHash<QString, QString> fields;
    ServerRoot::Item item;
    if (readRoutedBody(ex, state, &fields, &item))
        ex.replyJson(state.settingsMapper());
}

void createShareLinkMapper(Exchange& ex, ServerState& state)
{
    QHash<QString, QString> fields;
    ServerRoot::Item item;
    if (!readRoutedBody(ex, state, &fields, &item))
        return;
    const QJsonObject settings = state.settingsMapper();
    if (state.fixtures.flag(item.key(), QStringLiteral("PublicSharingDisabled"))
        || (QFileInfo(item.local).isDir() && !settings.value(QStringLiteral("PublicSharingAllowFolderSharing")).toBool())) {
        ex.replyException(QStringLiteral("Public sharing is not allowed for '%1'.").arg(item.serverPath()));
        return;
    }
    if (settings.value(QStringLiteral("PublicSharingPasswordIsRequired")).toBool()
        && fields.value(QStringLiteral("password")).isEmpty()) {
        ex.replyException(QStringLiteral("A password is required for public links."));
        return;
    }
    ex.replyJson(QJsonObject{
        {QStringLiteral("ShareLink"), state.baseUrl() + QStringLiteral("/public/") + randomToken(16)}});
}

void getUploadLink(Exchange& ex, ServerState& state, CloudFakes& cloud)
{
    ServerRoot::Item item;
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), &item))
        return;
    if (item.components.isEmpty() || QFileInfo(item.local).isDir()) {
        ex.replyException(QStringLiteral("'%1' is not a file path.").arg(item.serverPath()));
        return;
    }
    QString link = state.uploadLinkFor(item.key());
    if (link.isEmpty())
        link = cloud.issueLink(state.fixtures.value(item.key(), QStringLiteral("ProviderType")).toString(), item);
    if (link.isEmpty()) {
        ex.replyException(QStringLiteral("Upload sessions are not supported for '%1'.").arg(item.serverPath()));
        return;
    }
    ex.replyJson(QJsonObject{{QStringLiteral("Link"), link},
                             {QStringLiteral("ExpiresOnUtc"),
                              filerecords::utcText(QDateTime::currentDateTimeUtc().addSecs(3600))}});
}

void getSpeedTestFile(Exchange& ex)
{
    bool ok = false;
    const qint64 units = ex.param(QStringLiteral("size")).toLongLong(&ok);
    if (!ok || units < 0 || units > kSpeedTestMaxUnits) {
        ex.replyException(QStringLiteral("The value of 'size' is not valid."));
        return;
    }
    ex.response.status = 200;
    ex.response.set_content_provider(size_t(units * kSpeedTestUnit), "application/octet-stream",
                                     [](size_t, size_t size, httplib::DataSink& sink) {
                                         static const std::string zeros(64 * 1024, '\0');
                                         return sink.write(zeros.data(), std::min(size, zeros.size()));
                                     });
}

void writeLogEntry(Exchange& ex, ServerState& state)
{
    ex.session = ex.param(QStringLiteral("token"));
    if (!state.isKnownSession(ex.session)) {
        ex.replySessionExpired();
        return;
    }
    state.addLogEntry(ex.param(QStringLiteral("message")));
    ex.replyJson(QJsonObject());
}

}  // namespace

void registerRoutedEndpoints(Router& router, ServerState& state, CloudFakes& cloud)
{
    ServerState* s = &state;
    CloudFakes* c = &cloud;
    router.add(QStringLiteral("/api/v1/PublicLink/GetSettingsMapper"), SessionRule::None,
               [s](Exchange& ex) { getSettingsMapper(ex, *s); });
    router.add(QStringLiteral("/api/v1/PublicLink/CreateShareLinkMapper"), SessionRule::None,
               [s](Exchange& ex) { createShareLinkMapper(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/GetUploadLink"), SessionRule::Required,
               [s, c](Exchange& ex) { getUploadLink(ex, *s, *c); });
    router.add(QStringLiteral("/api/v2/server/GetSpeedTestFile"), SessionRule::None,
               [](Exchange& ex) { getSpeedTestFile(ex); });
    router.add(QStringLiteral("/api/v1/AdminUtils/WriteLogEntry"), SessionRule::None,
               [s](Exchange& ex) { writeLogEntry(ex, *s); });
    router.add(QStringLiteral("/api/v1/server/GetServerVersion"), SessionRule::None,
               [s](Exchange& ex) { ex.replyQuoted(s->version()); });
}

void registerCloudEndpoints(Router& router, CloudFakes& cloud)
{
    CloudFakes* c = &cloud;
    const auto subject = [c](const Exchange& ex) { return c->subjectOf(ex); };
    router.addPrefix(QLatin1String(CloudFakes::azureFilesPrefix()), [c](Exchange& ex) { c->handleAzureFiles(ex); }, subject);
    router.addPrefix(QLatin1String(CloudFakes::dataLakePrefix()), [c](Exchange& ex) { c->handleDataLake(ex); }, subject);
    router.addPrefix(QLatin1String(CloudFakes::graphPrefix()), [c](Exchange& ex) { c->handleGraph(ex); }, subject);
}
