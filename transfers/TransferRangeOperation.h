#pragma once

#include "platform/core/Queues.h"
#include "platform/core/network/RequestCanceller.h"

#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class ServerAPI;

/// One byte range of a transfer, a block of an upload or a range of a download: what it moves,
/// how it is described in the log, and its failure.
class TransferRangeOperation : public platform::Operation
{
public:
    std::shared_ptr<ServerAPI> serverAPI;
    std::optional<QString> serverFilePath;
    std::optional<QString> localFilePath;
    /// Byte offset of the range.
    quint64 startIndex = 0;
    /// Bytes of the range.
    quint64 count = 0;

    /// "Upload error" once the range has failed (both directions use that word); read by the
    /// file's operation in the completion.
    std::optional<QString> errorMsg() const { return m_errorMsg; }
    /// Its request failed without reaching the server (an outage, not a refusal).
    bool serverUnreachable() const { return m_serverUnreachable.load(); }

    /// "{ serverFilePath: Optional("…") localFilePath: Optional("…") startIndex: N count: N }".
    QString description() const;

protected:
    TransferRangeOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                           const QString& localFilePath, quint64 startIndex, quint64 count);

    /// Ends the range's request in flight, so that a cancelled transfer neither waits for it nor
    /// sends it again.
    void cancelled() override;
    /// Hand it to the range's request: a cancel of the range ends that request.
    const std::shared_ptr<platform::RequestCanceller>& requestCanceller() const { return m_canceller; }

    /// Logs `operationName` + " is starting: " + the description.
    void logStart(const QString& operationName) const;
    /// Logs the failure under `operationName`, sets errorMsg() and serverUnreachable() (from this
    /// thread's last request: call it on the thread that sent) and cancels the range, so that its
    /// completion fails the file.
    void fail(const QString& operationName);

private:
    std::optional<QString> m_errorMsg;
    std::atomic<bool> m_serverUnreachable{false};
    const std::shared_ptr<platform::RequestCanceller> m_canceller;
};
