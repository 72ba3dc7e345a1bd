// The Azure Data Lake Storage Gen2 fake: Path Create (resource=file) and Path Update with the
// append and flush actions.
#include "testserver/CloudFakes.h"

#include "testserver/Exchange.h"
#include "testserver/ServerState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

namespace {

void replyPositionMismatch(Exchange& ex)
{
    replyJsonError(ex, 400, QStringLiteral("InvalidFlushPosition"),
                   QStringLiteral("The uploaded data is not contiguous or the position query parameter value is not "
                                  "equal to the length of the file after appending the uploaded data."));
}

bool truncateTo(const QString& local, qint64 length)
{
    return ::truncate(QFile::encodeName(local).constData(), length) == 0;
}

}  // namespace

void CloudFakes::handleDataLake(Exchange& ex)
{
    ServerRoot::Item item;
    if (!authorize(ex, dataLakePrefix(), QStringLiteral("AzureDataLakeStorage"), &item))
        return;
    const QString key = item.key();
    const QString method = ex.method();

    if (method == QLatin1String("PUT")) {
        if (ex.param(QStringLiteral("resource")) != QLatin1String("file")) {
            replyJsonError(ex, 400, QStringLiteral("InvalidQueryParameterValue"),
                           QStringLiteral("Value for one of the query parameters specified in the request URI is invalid."));
            return;
        }
        // The hierarchical namespace creates missing parent directories with the file.
        const QString parent = m_state.root.parentOf(item).local;
        if (QFileInfo(item.local).isDir() || !QDir().mkpath(parent)) {
            replyJsonError(ex, 409, QStringLiteral("PathConflict"), QStringLiteral("The specified path already exists as a directory."));
            return;
        }
        QFile file(item.local);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            replyJsonError(ex, 500, QStringLiteral("InternalError"), QStringLiteral("The file could not be created."));
            return;
        }
        file.close();
        {
            std::lock_guard lock(m_mutex);
            m_dataLake.insert(key, std::make_shared<DataLakeFile>());
        }
        ex.replyRaw(201, QByteArray(), "application/json");
        return;
    }
    if (method != QLatin1String("PATCH")) {
        replyJsonError(ex, 405, QStringLiteral("UnsupportedHttpVerb"), QStringLiteral("The resource doesn't support specified Http Verb."));
        return;
    }

    const QString action = ex.param(QStringLiteral("action"));
    bool positionOk = false;
    const qint64 position = ex.param(QStringLiteral("position")).toLongLong(&positionOk);
    if ((action != QLatin1String("append") && action != QLatin1String("flush")) || !positionOk || position < 0) {
        replyJsonError(ex, 400, QStringLiteral("InvalidQueryParameterValue"),
                       QStringLiteral("Value for one of the query parameters specified in the request URI is invalid."));
        return;
    }
    std::shared_ptr<DataLakeFile> found;
    {
        std::lock_guard lock(m_mutex);
        found = m_dataLake.value(key);
        const QFileInfo info(item.local);
        // A file that is already there (and was not created through this fake) appends at its end.
        if (!found && info.exists() && !info.isDir()) {
            found = std::make_shared<DataLakeFile>();
            found->flushed = found->appended = info.size();
            m_dataLake.insert(key, found);
        }
    }
    if (!found) {
        replyJsonError(ex, 404, QStringLiteral("PathNotFound"), QStringLiteral("The specified path does not exist."));
        return;
    }
    DataLakeFile& file = *found;
    std::lock_guard lock(file.mutex);

    if (action == QLatin1String("flush")) {
        if (position != file.appended) {
            replyPositionMismatch(ex);
            return;
        }
        file.flushed = position;
        truncateTo(item.local, position);
        ex.replyRaw(200, QByteArray(), "application/json");
        return;
    }

    if (position != file.appended) {
        replyPositionMismatch(ex);
        return;
    }
    // Appended data goes straight into the file; only the positions tell committed from appended.
    const int fd = ::open(QFile::encodeName(item.local).constData(), O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ex.writeBodyTo(fd, position);
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        file.appended = file.flushed;
        truncateTo(item.local, file.flushed);
        replyJsonError(ex, 500, QStringLiteral("InternalError"), QStringLiteral("The data could not be appended."));
        return;
    }
    file.appended = position + ex.bodyBytes();
    const bool flush = ex.param(QStringLiteral("flush")) == QLatin1String("true");
    if (flush)
        file.flushed = file.appended;
    ex.replyRaw(flush ? 200 : 202, QByteArray(), "application/json");
}
