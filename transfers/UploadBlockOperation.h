#pragma once

#include "transfers/TransferRangeOperation.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

/// One block of an upload attempt: sends its byte range of the local file (`count` bytes, all of
/// which the local file must still hold). The protocols differ only in how a block is sent
/// (sendBlock(), or send() of the bytes read).
class UploadBlockOperation : public TransferRangeOperation
{
public:
    /// Up to `count` bytes from `startIndex`, each call with its own file handle; empty when the
    /// file cannot be opened or read. Fewer bytes come back at the end of the file.
    static QByteArray ReadFileBlock(const QString& filePath, quint64 startIndex, quint64 count);

protected:
    UploadBlockOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                         const QString& localFilePath, quint64 startIndex, quint64 count);

    void main() override;
    /// Sends the block; true only when the server took every byte of it. The default reads the
    /// block (readBlock()) and hands it to send().
    virtual bool sendBlock();
    /// Sends the block's bytes. Protocols that stream the block from the file override
    /// sendBlock() instead and leave this refusing.
    virtual bool send(const QByteArray& data);
    /// The block's bytes, or nothing when the local file no longer holds all of them (a block
    /// sent short would leave a hole at the server).
    std::optional<QByteArray> readBlock() const;
};
