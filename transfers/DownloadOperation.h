#pragma once

#include "transfers/TransferRangeOperation.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace transfers {
class PartFile;
}

/// One byte range of a file download: reads it from the server ("ReadFile2") and writes it at its
/// offset into the download's part file. `count` is a full range (the server sends what lies
/// before the end of the file). A range never writes the local file by its path: without an open
/// part file (the download has ended) it asks nothing and writes nothing.
class DownloadOperation : public TransferRangeOperation
{
public:
    DownloadOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath, const QString& localFilePath,
                      quint64 startIndex, quint64 count, quint64 expected);

    /// Bytes the range must bring: the file's length past `startIndex`, at most `count`.
    quint64 expected = 0;
    /// Where the range is written; set by the file's operation before the range is queued.
    std::shared_ptr<transfers::PartFile> partFile;
    /// Told of the range's bytes once they are in the file, from its start in disjoint pieces of at
    /// least `pieceSize` (the last one shorter), on the range's thread: a reader waiting for the first
    /// bytes need not wait for the whole range. The last piece is told before the range ends.
    std::function<void(quint64 offset, quint64 length)> written;
    static constexpr quint64 pieceSize = 128 * 1024;

    /// Writes `fileData` at `startIndex` of the existing file; true when every byte was written.
    /// With `keepSameAttributes` the file's attributes are put back afterwards.
    static bool WriteFileBlock(const QString& filePath, const QByteArray& fileData, quint64 startIndex,
                               bool keepSameAttributes);

protected:
    void main() override;
};
