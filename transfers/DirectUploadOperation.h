#pragma once

#include "transfers/UploadBlockOperation.h"

#include <QString>

/// One block of a direct upload, sent to the storage service through the upload link. A
/// block the service refuses, or one the local file no longer holds in full, fails with
/// "Upload error"; the attempt then decides.
class DirectUploadOperation : public UploadBlockOperation
{
public:
    DirectUploadOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath, const QString& provider,
                          const QString& uploadLink, const QString& localFilePath, quint64 startIndex, quint64 count);

    /// The storage provider text; a text outside the five providers sends nothing and fails.
    const QString provider;
    /// Only Azure Blob storage reads it.
    QString blockId;
    /// Size of the whole file (Graph ranges name it).
    quint64 totalSize = 0;

protected:
    bool send(const QByteArray& data) override;

private:
    // A credential: it goes on the wire, never into a log line or the description.
    const QString m_uploadLink;
};
