#pragma once

#include "platform/core/Workspace.h"
#include "transfers/DirectoryWatcher.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

enum class LocalEditState { noEdit, editing, finished };

/// One local-editing session of one server file: a copy downloaded into a private folder of
/// its own, opened in the user's application, written back when saved, removed at the end.
///
/// Server requests never run on the main thread; the uploaders and downloader it starts keep
/// themselves alive until they have reported their end.
class LocalEditController : public std::enable_shared_from_this<LocalEditController>
{
public:
    /// The copy's path, its edit folder, and whether the download completed.
    using DownloadCompletion = std::function<void(const QString& localFile, const QUrl& localDir, bool downloaded)>;
    using ProgressCallback = std::function<void(double)>;

    static std::shared_ptr<LocalEditController> create(const QString& server, const QString& filePath);
    virtual ~LocalEditController();

    /// Downloads the copy below a new private "bkh_" folder and returns the copy's path at once;
    /// nothing (and no completion) without a usable session server address. The completion runs
    /// once on the main thread with the cycle's "bkh_" folder and the outcome; after a failed
    /// download the folder is already removed.
    std::optional<QString> initiateDownload(bool shouldLock, bool toTempFolder, DownloadCompletion completion);
    /// Opens the copy and watches its folder for saves; `opened` is told on the main thread whether
    /// a program took the copy.
    virtual void startEditing(const QString& localFile, const QUrl& localDir,
                              platform::Workspace::OpenDone opened = {});
    /// Writes the copy back to filePath(). `finalWriteBack` (the editor has let go) removes the
    /// copy and its folder once the upload has succeeded, as an Office write-back always does;
    /// a failed upload keeps the copy and logs where it is.
    virtual void upload(const QString& localFile, const QUrl& localDir, bool finalWriteBack = false);
    /// Uploads any local file to a server path; `callback` runs after the end.
    void upload(const QString& serverPath, const QString& localFile, ProgressCallback progress,
                std::function<void()> callback);
    /// Removes the copy and its edit folder, unless the copy holds saves not yet written back.
    virtual void cleanup();
    /// Re-locks filePath() at the server (nothing schedules it).
    void lockTimerEvent();

    QString server() const { return m_server; }
    QString filePath() const { return m_filePath; }
    QString fileName() const { return m_fileName; }
    QString lockFileSuffix() const { return m_lockFileSuffix; }
    LocalEditState state() const { return m_state.load(); }
    bool isOfficeFile() const { return m_isOfficeFile.load(); }
    std::optional<QString> localFileToRemove() const;
    std::optional<QString> localDirToRemove() const;

protected:
    LocalEditController(const QString& server, const QString& filePath);

private:
    void folderChanged(const QString& localFile, const QUrl& localDir);
    /// Removes the copy, then the folder, when the folder is one of our own cycle folders.
    bool removeCopy(const QString& localFile, const QString& localDir, QString* error) const;

    const QString m_server;
    const QString m_filePath;
    const QString m_fileName;
    const QString m_lockFileSuffix;
    std::atomic<LocalEditState> m_state{LocalEditState::noEdit};
    std::atomic<bool> m_isOfficeFile{false};
    mutable std::mutex m_mutex;
    QDateTime m_initialModificationDate;
    /// The copy's modification date as last sent to the server (or as downloaded).
    QDateTime m_writtenBackModificationDate;
    std::optional<QString> m_localDirToRemove;
    std::optional<QString> m_localFileToRemove;
    std::unique_ptr<DirectoryWatcher> m_directoryWatcher;
};

/// The private folder below which every edit cycle gets its "bkh_" folder.
QString localEditRoot();
