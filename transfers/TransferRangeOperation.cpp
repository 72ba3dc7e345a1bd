/*
 * Holds what an upload block and a download range share: the byte range, its log text and the way
 * it ends. A cancel reaches the request in flight through the canceller that the subclass hands to
 * it, and a failure is recorded here and then turned into a cancel.
 */
#include "transfers/TransferRangeOperation.h"

#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"
#include "transfers/TransferSupport.h"

TransferRangeOperation::TransferRangeOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                                               const QString& localFilePath, quint64 startIndex, quint64 count)
    : serverAPI(std::move(serverAPI))
    , serverFilePath(serverFilePath)
    , localFilePath(localFilePath)
    , startIndex(startIndex)
    , count(count)
    , m_canceller(std::make_shared<platform::RequestCanceller>())
{
}

void TransferRangeOperation::cancelled()
{
    m_canceller->cancel();
}

QString TransferRangeOperation::description() const
{
    return QStringLiteral("{ serverFilePath: %1 localFilePath: %2 startIndex: %3 count: %4 }")
        .arg(transfers::optionalDescription(serverFilePath), transfers::optionalDescription(localFilePath))
        .arg(startIndex)
        .arg(count);
}

void TransferRangeOperation::logStart(const QString& operationName) const
{
    BKH_LOG_INFO(operationName + QStringLiteral(" is starting: ") + description());
}

void TransferRangeOperation::fail(const QString& operationName)
{
    BKH_LOG_ERROR(QStringLiteral("error in ") + operationName + QStringLiteral(": ") + description());
    // The message and the outage flag are set before cancel(), so a completion that finds the
    // range cancelled can still tell a failure from a plain cancel.
    m_errorMsg = QStringLiteral("Upload error");
    m_serverUnreachable.store(platform::HttpSession::lastSendUnreachable());
    cancel();
}
