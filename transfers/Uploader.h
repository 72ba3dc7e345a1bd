#pragma once

#include "transfers/BlockUploader.h"

#include <memory>

class UploadFileOperation;

/// Uploads one local file with the legacy protocol: the server file's length, then one
/// "WriteFile3" block after the other, then the date stamp. One attempt, repeated once only when
/// the file changed while it went up; the report's retry flag reaches the caller.
class Uploader : public BlockUploader
{
public:
    /// A stopped uploader; `queue` runs its attempt (the shared upload queue).
    static std::shared_ptr<Uploader> create(std::shared_ptr<platform::OperationQueue> queue,
                                            std::shared_ptr<ServerAPI> serverApi, const QString& serverFilePath,
                                            const QString& localFilePath, UploadOption option);

    /// Queues the attempt. Ignored while a run is under way.
    void start() override;

    /// The attempt; none once the run has ended.
    std::shared_ptr<UploadFileOperation> operation() const;

protected:
    void attemptFinished(quint64 run, bool error, bool retry, const QString& message) override;

private:
    void repeatAttempt();
    Uploader(std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<ServerAPI> serverApi,
             const QString& serverFilePath, const QString& localFilePath, UploadOption option);
};
