#pragma once

#include "platform/core/Queues.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class ServerAPI;

/// One block of an upload attempt: sends its byte range of the local file. The protocols
/// differ only in how a block is sent (sendBlock(), or send() of the bytes read).
class UploadBlockOperation : public platform::Operation
{
public:
    std::shared_ptr<ServerAPI> serverAPI;
    std::optional<QString> serverFilePath;
    std::optional<QString> localFilePath;
    /// Byte offset of the block.
    quint64 startIndex = 0;
    /// Bytes of the block; the local file must still hold all of them.
    quint64 count = 0;

    /// "Upload error" once the block has failed; read by the attempt in the completion.
    std::optional<QString> errorMsg() const;

    /// "{ serverFilePath: Optional("…") localFilePath: Optional("…") startIndex: N count: N }".
    QString description() const;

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

private:
    std::optional<QString> m_errorMsg;
};
