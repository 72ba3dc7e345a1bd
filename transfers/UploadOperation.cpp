#include "transfers/UploadOperation.h"

#include "common/ServerAPI.h"

UploadOperation::UploadOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                 const QString& localFilePath, quint64 startIndex, quint64 count,
                                 std::function<void(const FileSystemInfoEx2&)> answered)
    : UploadBlockOperation(std::move(serverAPI), serverFilePath, localFilePath, startIndex, count)
    , m_answered(std::move(answered))
{
}

bool UploadOperation::sendBlock()
{
    const std::optional<FileSystemInfoEx2> written =
        serverAPI->WriteFile(serverFilePath.value_or(QString()), qint64(startIndex), localFilePath.value_or(QString()),
                             qint64(count), requestCanceller());
    if (written && m_answered)
        m_answered(*written);
    return written.has_value();
}
