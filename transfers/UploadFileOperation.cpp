#include "transfers/UploadFileOperation.h"

#include "common/ServerAPI.h"
#include "platform/core/Log.h"
#include "transfers/TransferSupport.h"
#include "transfers/UploadOperation.h"

UploadFileOperation::UploadFileOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                         const QString& localFilePath)
    : UploadFileOperationBase(std::move(serverAPI), serverFilePath, localFilePath,
                              std::make_shared<platform::OperationQueue>(QString(), transfers::uploadThreadCount(),
                                                                         platform::Priority::Default))
{
}

void UploadFileOperation::main()
{
    if (!prepare())
        return;
    const QString path = serverFilePath.value_or(QString());
    // The first request that changes the server file: the last moment to find it changed.
    if (reportIfServerFileChanged())
        return;
    // Blocks written over a file whose length was refused would leave the old tail behind them.
    if (!serverAPI->SetFileLength(path, qint64(totalSize))) {
        BKH_LOG_ERROR(QStringLiteral("the server refused the length %1 of %2").arg(totalSize).arg(path));
        reportFailedRequest(true, setLengthRefusedMessage());
        return;
    }
    queueBlocks(uploadBufferSize, EmptyFile::oneEmptyBlock, [this, path](quint64 startIndex, quint64 count) {
        // Each block's answer holds the file's record: the length check at the end needs no request of its own.
        return std::make_shared<UploadOperation>(serverAPI, path, localFilePath.value_or(QString()), startIndex, count,
                                                 [this](const FileSystemInfoEx2& written) {
                                                     if (!written.Exists || written.Length != totalSize)
                                                         m_otherLength.store(true);
                                                     m_lengthTold.store(true);
                                                     std::lock_guard lock(m_writtenMutex);
                                                     if (!written.LastWriteTimeUtc)
                                                         m_undated = true;
                                                     else if (!m_writtenAt || *written.LastWriteTimeUtc > *m_writtenAt)
                                                         m_writtenAt = written.LastWriteTimeUtc;
                                                 });
    });
}

void UploadFileOperation::allBlocksWritten()
{
    if (reportIfFileChanged())
        return;
    // No closing request answers for the file as a whole: its length on the server does.
    const QString path = serverFilePath.value_or(QString());
    bool rightLength = m_lengthTold.load() && !m_otherLength.load();
    if (!m_lengthTold.load()) {
        const std::optional<FileSystemInfoEx2> written = serverAPI->GetFileInfo(path);
        rightLength = written && written->Exists && written->Length == totalSize;
    }
    if (!rightLength) {
        BKH_LOG_ERROR(QStringLiteral("%1 is not %2 bytes long on the server after its upload").arg(path).arg(totalSize));
        reportFailedRequest(true, setLengthRefusedMessage());
        return;
    }
    stampThenReportComplete();
}

std::optional<QDateTime> UploadFileOperation::committedDate() const
{
    std::lock_guard lock(m_writtenMutex);
    return m_undated ? std::nullopt : m_writtenAt;
}

QString UploadFileOperation::setLengthRefusedMessage()
{
    return QStringLiteral("Error while setting the file length (SetLength)");
}
