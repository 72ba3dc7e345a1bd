#pragma once

#include "transfers/BlockUploader.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

class DirectUploadFileOperation;

/// Uploads one local file straight into the cloud storage behind a cloud share (Azure Files,
/// Azure Blob storage, Azure Data Lake Storage, OneDrive, SharePoint) through the upload link
/// the server issues for the target; the server itself sees only the existence check and the
/// link request. createUploader builds it and sets its provider.
///
/// A failed block, create or commit, or a missing link, repeats the whole file while the
/// session's retry count allows; the caller hears one end per start().
class DirectUploader : public BlockUploader
{
public:
    /// A stopped uploader; `queue` runs its per-file attempts (the shared upload queue).
    static std::shared_ptr<DirectUploader> create(std::shared_ptr<platform::OperationQueue> queue,
                                                  std::shared_ptr<ServerAPI> serverApi,
                                                  const QString& serverFilePath, const QString& localFilePath,
                                                  UploadOption option);

    /// Reports progress 0.0, then queues the first attempt. Ignored while a run is under way.
    void start() override;
    /// Queues a new attempt of the whole file (used by start() and by each retry); nothing outside a run.
    void createOperation();

    /// The storage provider text of the target's folder ("AzureFileShare", "OneDrive", …).
    QString provider() const;
    void setProvider(const QString& provider);
    /// The current attempt.
    std::shared_ptr<DirectUploadFileOperation> operation() const;

protected:
    void attemptFinished(quint64 run, bool error, bool retry, const QString& message) override;

private:
    DirectUploader(std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<ServerAPI> serverApi,
                   const QString& serverFilePath, const QString& localFilePath, UploadOption option);

    mutable std::mutex m_mutex;
    QString m_provider;
    // Where the run's first attempt settled (the keep-both name under keep): a restart writes
    // there again instead of taking its own partial file for someone else's.
    std::optional<QString> m_resumeTarget;
};
