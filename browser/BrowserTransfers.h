#pragma once

#include "browser/DLPItem.h"

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class DLPController;
class QMimeData;
class QTemporaryDir;
class ServerAPI;

/// Items leaving the browser (drags, copy and cut) and files and items coming in (drops, paste):
/// moves on the server, uploads of local files and folders, downloads into a private staging
/// folder when no drive is mounted. Lives as a child of its window; server calls run on workers.
class BrowserTransfers : public QObject
{
    Q_OBJECT
public:
    static inline const QString itemsMimeType = QStringLiteral("application/x-brackenhold-dlpitem");
    static inline const QString gnomeCopiedFilesType = QStringLiteral("x-special/gnome-copied-files");

    /// Makes the window's transfers and lets its list and icon views drag and drop.
    static BrowserTransfers* install(DLPController* window);
    static BrowserTransfers* of(DLPController* window);

    /// The drive's mount point; items then leave as paths inside it. None: staged downloads.
    void setMountPath(const std::optional<QString>& path) { m_mountPath = path; }
    std::optional<QString> mountPath() const { return m_mountPath; }

    /// The data a drag or the clipboard carries for the items (the caller owns it): the browser's
    /// own form of all of them, file addresses of those that may leave. Without the drive the
    /// addresses are filled when a receiver first asks for them.
    QMimeData* mimeDataFor(const QList<DLPItemRef>& items, bool forClipboard, bool cut);
    /// A drop on `target` (none: nothing to drop on). Internal drops move, others upload.
    bool acceptDrop(const QMimeData* data, const DLPItemRef& target, bool internal);
    /// Uploads local files (overwrite) and folders (skip, server folder made first) into the
    /// target's folder; false when nothing can start.
    bool uploadFiles(const QList<QUrl>& urls, const DLPItemRef& target);

    /// Downloads the items into a new staging folder and returns their local paths, waiting with
    /// a progress dialog (the downloads run on their workers). Failed and restricted items are left out.
    QList<QUrl> stageItems(const QList<DLPItemRef>& items);

    int uploadsInFlight() const { return m_uploadsInFlight; }
    int movesInFlight() const { return m_movesInFlight; }

signals:
    /// Once for each dropped or pasted file or folder, when its uploads have all finished (a
    /// folder that could not be made on the server: at once).
    void uploadEnded(const QString& serverPath);
    void movesEnded();
    void stagingFailed(const QString& name);

private:
    explicit BrowserTransfers(DLPController* window);
    void moveItems(const QList<DLPItemRef>& items, const DLPItemRef& target);
    /// `ended` runs on the window's thread once the upload has finished, whatever its outcome.
    void startUpload(const std::shared_ptr<class UploaderProtocol>& uploader, const QStringList& keys,
                     std::function<void()> ended);
    void setProgress(const QStringList& keys, double fraction);
    void uploadFinished(const QStringList& keys);

    DLPController* m_window;
    std::optional<QString> m_mountPath;
    QList<std::shared_ptr<QTemporaryDir>> m_staging;
    int m_uploadsInFlight = 0;
    int m_movesInFlight = 0;
};

/// The items that may leave the browser as files: every one that is not download-disabled.
QList<DLPItemRef> itemsThatMayLeave(const QList<DLPItemRef>& items);

/// A name from the server as a single local file name: never a path or "." or "..".
QString safeLocalFileName(const QString& name);
