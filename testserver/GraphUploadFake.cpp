// The Microsoft Graph upload-session fake: byte ranges PUT in order with Content-Range, 202 with the
// next expected range until the last one, which answers 201 (new file) or 200 (replaced) with the item.
#include "testserver/CloudFakes.h"

#include "testserver/BlockUploads.h"
#include "testserver/Exchange.h"
#include "testserver/FileRecords.h"
#include "testserver/ServerState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {

constexpr qint64 kFragmentUnit = 327680;                 // 320 KiB
constexpr qint64 kMaxFragment = 60LL * 1024 * 1024;      // the service's limit per request

QString expiry()
{
    return filerecords::utcText(QDateTime::currentDateTimeUtc().addSecs(3600));
}

}  // namespace

void CloudFakes::handleGraph(Exchange& ex)
{
    const QString id = ex.path().mid(qsizetype(qstrlen(graphPrefix())));
    std::shared_ptr<GraphSession> session;
    {
        std::lock_guard lock(m_mutex);
        session = m_graphSessions.value(id);
    }
    if (!session) {
        replyJsonError(ex, 404, QStringLiteral("itemNotFound"), QStringLiteral("The upload session was not found."));
        return;
    }
    if (ex.method() == QLatin1String("DELETE")) {
        std::lock_guard lock(m_mutex);
        m_graphSessions.remove(id);
        ex.replyRaw(204, QByteArray(), "application/json");
        return;
    }
    if (ex.method() != QLatin1String("PUT")) {
        replyJsonError(ex, 405, QStringLiteral("invalidRequest"), QStringLiteral("The method is not supported."));
        return;
    }

    static const QRegularExpression rangeForm(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+)$"));
    const QRegularExpressionMatch range = rangeForm.match(ex.header("Content-Range"));
    if (!range.hasMatch()) {
        replyJsonError(ex, 400, QStringLiteral("invalidRequest"),
                       QStringLiteral("The Content-Range header is missing or malformed."));
        return;
    }
    const qint64 start = range.captured(1).toLongLong();
    const qint64 end = range.captured(2).toLongLong();
    const qint64 total = range.captured(3).toLongLong();
    const qint64 length = end - start + 1;

    std::lock_guard lock(session->mutex);
    if (end < start || end >= total || (session->total >= 0 && total != session->total)) {
        replyJsonError(ex, 400, QStringLiteral("invalidRange"),
                       QStringLiteral("The Content-Range does not describe bytes of the file."));
        return;
    }
    if (ex.header("Content-Length").toLongLong() != length) {
        replyJsonError(ex, 400, QStringLiteral("invalidRequest"),
                       QStringLiteral("The Content-Length does not match the Content-Range."));
        return;
    }
    if (length > kMaxFragment) {
        replyJsonError(ex, 413, QStringLiteral("requestTooLarge"), QStringLiteral("The fragment is too large."));
        return;
    }
    if (start < session->received) {
        replyJsonError(ex, 416, QStringLiteral("invalidRange"),
                       QStringLiteral("The uploaded fragment overlaps with data that has already been received."));
        return;
    }
    if (start > session->received) {
        replyJsonError(ex, 400, QStringLiteral("invalidRange"),
                       QStringLiteral("Fragments must be uploaded in order: the fragment leaves a gap."));
        return;
    }
    const bool last = end + 1 == total;
    if (!last && length % kFragmentUnit != 0) {
        replyJsonError(ex, 400, QStringLiteral("invalidRange"),
                       QStringLiteral("A fragment that is not the last must be a multiple of 320 KiB."));
        return;
    }
    if (!session->staged) {
        session->total = total;
        session->staged = std::make_shared<StagedUpload>(
            id, QString(), session->target, total, m_state.staging.filePath(QStringLiteral("graph-") + id));
        if (!session->staged->open()) {
            session->staged.reset();
            replyJsonError(ex, 500, QStringLiteral("generalException"), QStringLiteral("The upload could not be stored."));
            return;
        }
    }
    qint64 offset = start;
    bool ok = true;
    const bool received = ex.streamBody([&](const char* data, size_t size) {
        ok = ok && session->staged->write(offset, data, size);
        offset += qint64(size);
        return true;
    });
    if (!ok || !received || offset != end + 1) {
        replyJsonError(ex, 400, QStringLiteral("invalidRequest"), QStringLiteral("The fragment did not arrive whole."));
        return;
    }
    session->received = end + 1;

    if (!last) {
        ex.replyJson(QJsonObject{{QStringLiteral("expirationDateTime"), expiry()},
                                 {QStringLiteral("nextExpectedRanges"),
                                  QJsonArray{QStringLiteral("%1-%2").arg(session->received).arg(total - 1)}}},
                     202);
        return;
    }
    const ServerRoot::Item& target = session->target;
    const bool replaced = QFileInfo::exists(target.local);
    if (!QDir().mkpath(m_state.root.parentOf(target).local) || !session->staged->commit(QDateTime())) {
        replyJsonError(ex, 409, QStringLiteral("nameAlreadyExists"), QStringLiteral("The item could not be stored."));
        return;
    }
    {
        std::lock_guard sessions(m_mutex);
        m_graphSessions.remove(id);
    }
    struct stat st;
    const quint64 itemId = ::stat(QFile::encodeName(target.local).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
    ex.replyJson(QJsonObject{{QStringLiteral("id"), QString::number(itemId)},
                             {QStringLiteral("name"), target.name()},
                             {QStringLiteral("size"), total},
                             {QStringLiteral("file"), QJsonObject()}},
                 replaced ? 200 : 201);
}
