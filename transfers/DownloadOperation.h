#pragma once

#include "platform/core/Queues.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class ServerAPI;

/// One byte range of a file download: reads it from the server ("ReadFile2") and writes it into
/// the local file at its offset, through a file handle of its own.
class DownloadOperation : public platform::Operation
{
public:
    DownloadOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath, const QString& localFilePath,
                      quint64 startIndex, quint64 count, quint64 expected);

    std::shared_ptr<ServerAPI> serverAPI;
    std::optional<QString> serverFilePath;
    std::optional<QString> localFilePath;
    /// Offset of the range.
    quint64 startIndex = 0;
    /// Bytes asked for (a full range; the server sends what lies before the end of the file).
    quint64 count = 0;
    /// Bytes the range must bring: the file's length past `startIndex`, at most `count`.
    quint64 expected = 0;

    /// "Upload error" once the range has failed; read by the file operation in the completion.
    std::optional<QString> errorMsg() const { return m_errorMsg; }

    /// "{ serverFilePath: Optional("…") localFilePath: Optional("…") startIndex: N count: N }".
    QString description() const;

    /// Writes `fileData` at `startIndex` of the existing file; true when every byte was written.
    /// With `keepSameAttributes` the file's attributes are put back afterwards.
    static bool WriteFileBlock(const QString& filePath, const QByteArray& fileData, quint64 startIndex,
                               bool keepSameAttributes);

protected:
    void main() override;

private:
    std::optional<QString> m_errorMsg;
};
