#pragma once

#include "transfers/UploadFileOperationBase.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>

/// One attempt at a direct upload, run on the shared upload queue: the checks every upload
/// makes, then the upload link and the provider's create request; it queues the blocks on its
/// own block queue, which sends one at a time in file order, and the last block's completion
/// commits the file where the service needs it.
///
/// Every attempt reports exactly one end through progressFinished, on the main thread.
class DirectUploadFileOperation : public UploadFileOperationBase
{
public:
    DirectUploadFileOperation(std::shared_ptr<ServerAPI> serverAPI, const QString& serverFilePath,
                              const QString& localFilePath);

    /// The storage provider text; set before the attempt is queued.
    QString provider;
    /// A restart of a run whose earlier attempt already settled on this target: it writes over
    /// whatever that attempt left there, whatever the option says.
    bool resume = false;

    /// True once the existence check and its option have settled `serverFilePath`.
    bool targetSettled() const { return m_settled.load(); }

    /// The ids of the queued blocks, in file order.
    QStringList blockIds() const;

protected:
    void main() override;
    void allBlocksWritten() override;

private:
    std::optional<QString> requestUploadLink();

    mutable std::mutex m_mutex;
    QString m_link;
    QStringList m_blockIds;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_settled{false};
};
