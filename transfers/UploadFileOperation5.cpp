#include "transfers/UploadFileOperation5.h"

#include "common/Session.h"
#include "platform/core/Log.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploadOperation5.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstdio>
#include <thread>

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
        if (const std::optional<QByteArray> digest = sha1OfFile(localFilePath.value_or(QString())))
            sha1Checksum = hexString(*digest).toLower();
    }
    const QString checksum = validateChecksum ? sha1Checksum.value_or(QString()) : QString();
    const QString path = serverFilePath.value_or(QString());
    const QString reply = serverAPI->WriteFile5Start(method, path, checksum, qint64(totalSize), modificationDate);
    fileId = reply.size() >= 2 ? reply.mid(1, reply.size() - 2) : QString();

    queueBlocks(uploadBufferSize, EmptyFile::oneEmptyBlock, [this, path](quint64 startIndex, quint64 count) {
        return std::make_shared<UploadOperation5>(serverAPI, path, localFilePath.value_or(QString()),
                                                  fileId.value_or(QString()), startIndex, count, method);
    });
}

void UploadFileOperation5::allBlocksWritten()
{
    std::this_thread::sleep_for(finalizeDelay);
    if (reportIfCancelled())
        return;
    const QString result = serverAPI->WriteFile5End(method, serverFilePath.value_or(QString()),
                                                    fileId.value_or(QString()), sha1Checksum.value_or(QString()),
                                                    qint64(totalSize));
    if (result == QLatin1String("true"))
        report(false, false, QStringLiteral("complete"));
    else
        report(true, true, QStringLiteral("Error while finalizing write operations (WriteFile5End)"));
    stampModificationDate();
}

std::optional<QByteArray> sha1OfFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::printf("%s\n", qPrintable(file.errorString()));
        return std::nullopt;
    }
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (;;) {
        const QByteArray chunk = file.read(1048576);
        if (chunk.isEmpty())
            break;
        hash.addData(chunk);
    }
    return hash.result();
}

QString hexString(const QByteArray& data)
{
    return QString::fromLatin1(data.toHex().toUpper());
}
