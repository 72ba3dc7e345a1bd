#pragma once

#include "transfers/TransferRangeOperation.h"

#include <QByteArray>
#include <QString>

#include <memory>

/// One byte range of a file download: reads it from the server ("ReadFile2") and writes it into
/// the local file at its offset, through a file handle of its own. `count` is a full range (the
/// server sends what lies before the end of the file).
class DownloadOperation : public TransferRangeOperation
{
public:
    DownloadOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath, const QString& localFilePath,
                      quint64 startIndex, quint64 count, quint64 expected);

    /// Bytes the range must bring: the file's length past `startIndex`, at most `count`.
    quint64 expected = 0;

    /// Writes `fileData` at `startIndex` of the existing file; true when every byte was written.
    /// With `keepSameAttributes` the file's attributes are put back afterwards.
    static bool WriteFileBlock(const QString& filePath, const QByteArray& fileData, quint64 startIndex,
                               bool keepSameAttributes);

protected:
    void main() override;
};
