#include "transfers/UploadFileOperation5.h"

#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/Queues.h"
#include "platform/core/network/HttpSession.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploadOperation5.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstdio>

UploadFileOperation5::UploadFileOperation5(WriteFileMethod method, std::shared_ptr<ServerAPI> serverAPI,
                                           const QString& serverFilePath, const QString& localFilePath,
                                           bool allowMultiThreads)
    : UploadFileOperationBase(std::move(serverAPI), serverFilePath, localFilePath,
                              std::make_shared<platform::OperationQueue>(
                                  QStringLiteral("upload.") + serverFilePath,
                                  allowMultiThreads ? transfers::uploadThreadCount() : 1,
                                  platform::Priority::UserInitiated))
    , allowMultiThreads(allowMultiThreads)
    , method(method)
{
}

void UploadFileOperation5::main()
{
    if (!prepare())
        return;

    const bool validateChecksum = Session::validateChecksumBeforeSave();
    if (validateChecksum) {
        const std::optional<QByteArray> digest = sha1OfFile(localFilePath.value_or(QString()));
        if (!digest) {
            // An empty checksum would have the server accept the file unchecked.
            BKH_LOG_ERROR(QStringLiteral("can't compute the checksum of ") + localFilePath.value_or(QString()));
            report(true, false, QStringLiteral("can't read file - checksum"));
            return;
        }
        sha1Checksum = hexString(*digest).toLower();
    }
    const QString checksum = validateChecksum ? sha1Checksum.value_or(QString()) : QString();
    const QString path = serverFilePath.value_or(QString());
    const QString reply = serverAPI->WriteFile5Start(method, path, checksum, qint64(totalSize), modificationDate);
    fileId = reply.size() >= 2 ? reply.mid(1, reply.size() - 2) : QString();
    if (fileId->isEmpty()) {
        // Blocks sent with no id would be refused one by one, or land nowhere.
        BKH_LOG_ERROR(QStringLiteral("error in WriteFile5Start: no upload id for ") + path);
        reportFailedRequest(true, QStringLiteral("Error while starting write operations (WriteFile5Start)"));
        return;
    }

    queueBlocks(uploadBufferSize, EmptyFile::oneEmptyBlock, [this, path](quint64 startIndex, quint64 count) {
        return std::make_shared<UploadOperation5>(serverAPI, path, localFilePath.value_or(QString()),
                                                  fileId.value_or(QString()), startIndex, count, method);
    });
}

void UploadFileOperation5::allBlocksWritten()
{
    // The pause holds no thread: the close request goes from a background worker once it is over.
    const auto self = std::static_pointer_cast<UploadFileOperation5>(shared_from_this());
    const auto pauseStart = std::chrono::steady_clock::now();
    platform::runInBackgroundAfter(finalizeDelay, [self, pauseStart] {
        self->m_pausedFor =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pauseStart);
        self->closeUpload();
    });
}

void UploadFileOperation5::closeUpload()
{
    if (reportIfCancelled() || reportIfFileChanged() || reportIfServerFileChanged())
        return;
    const QString result = serverAPI->WriteFile5End(method, serverFilePath.value_or(QString()),
                                                    fileId.value_or(QString()), sha1Checksum.value_or(QString()),
                                                    qint64(totalSize));
    const QString failed = QStringLiteral("Error while finalizing write operations (WriteFile5End)");
    if (result == QLatin1String("true")) {
        stampThenReportComplete();
        return;
    }
    if (platform::HttpSession::lastSendUnreachable()) {
        reportFailedRequest(true, failed);
        return;
    }
    // An end whose connection was cut after the server took it is sent again by the network layer, and
    // that second end is refused: the file as our commit leaves it says the first one landed.
    const std::optional<bool> landed = committedUnanswered();
    if (landed && *landed) {
        BKH_LOG_WARNING(QStringLiteral("the end of the upload of %1 was refused, but the server's file is as it leaves it")
                            .arg(serverFilePath.value_or(QString())));
        stampThenReportComplete();
    } else if (!landed) {
        reportFailedRequest(true, failed);
    } else {
        // Not stamped: the server file is still the one before this upload.
        report(true, true, failed);
    }
}

std::optional<QByteArray> sha1OfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        BKH_LOG_ERROR(QStringLiteral("can't read %1 for its checksum: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (;;) {
        const QByteArray chunk = file.read(1048576);
        if (chunk.isEmpty())
            break;
        hash.addData(chunk);
    }
    // A read error midway would give the checksum of part of the file.
    if (file.error() != QFileDevice::NoError) {
        BKH_LOG_ERROR(QStringLiteral("can't read %1 for its checksum: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    return hash.result();
}

QString hexString(const QByteArray& data)
{
    return QString::fromLatin1(data.toHex().toUpper());
}
