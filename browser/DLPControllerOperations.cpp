// The window's server file operations. The server calls run one after the other on the window's
// operation queue; each operation then reports back here and refreshes the view.

#include "browser/DLPController.h"
#include "browser/BKHOutlineView.h"
#include "browser/BrowserColumnView.h"
#include "browser/BrowserListModel.h"
#include "browser/InfoWindow.h"

#include "common/BKHAPIClient.h"
#include "common/BKHFileUtils.h"
#include "common/BKHRemoteFS.h"
#include "common/RequestFailure.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/Queues.h"

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListView>
#include <QMimeData>
#include "browser/BrowserTransfers.h"

namespace {

// Marks clipboard data that holds a JSON array of encoded items. pasteItems prefers this format
// and treats data with file addresses alone as an upload.
const QString itemsMimeType = QStringLiteral("application/x-brackenhold-dlpitem");

/// Base name and extension by the last "."; a name without one has an empty extension.
std::pair<QString, QString> splitExtension(const QString& name)
{
    // Only the last dot counts: "a.tar.gz" splits into "a.tar" and "gz", and ".profile" into an
    // empty base and "profile".
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0)
        return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

// "report.docx" becomes "report Copy.docx" and "notes" becomes "notes Copy". A name that ends in a
// dot loses it, so "a." becomes "a Copy".
QString copyName(const QString& name)
{
    const auto [base, extension] = splitExtension(name);
    // A share cannot hold a name that ends in ".", so a name without an extension takes no dot.
    if (extension.isEmpty())
        return base + QStringLiteral(" Copy");
    return base + QStringLiteral(" Copy.") + extension;
}

// The text becomes the last part of a path. A separator in it would point into another folder, and
// ".." would climb out of the current one.
bool usableName(const QString& text)
{
    return !text.isEmpty() && text != QLatin1String(".") && text != QLatin1String("..")
        && !text.contains(u'/') && !text.contains(u'\\');
}

} // namespace

// Runs work on the operation queue and then done on the main thread. Exceptions from work are
// logged and go no further, so done also runs after a failure; an operation that must tell the
// difference shares a flag between the two, as renameItem does. Without a session client nothing
// is queued, and neither done nor operationFinished follows.
void DLPController::runOperation(const QString& name, std::function<void(BKHRemoteFS&)> work, std::function<void()> done)
{
    const auto client = BKHAPIClient::fromSession();
    if (!client)
        return;
    // Made on first use and then kept. One serial queue for the window is what makes its
    // operations run in the order they were started.
    if (!m_operationQueue)
        m_operationQueue = std::make_unique<platform::SerialQueue>(QStringLiteral("fileOperations"), platform::Priority::UserInitiated);
    const std::shared_ptr<BKHRemoteFS> remote = BKHRemoteFS::create(*client);
    // Goes up before the job is queued and down after done, so the count includes waiting
    // operations as well as the running one.
    ++m_operationsInFlight;
    QPointer<DLPController> self(this);
    // The shared pointer keeps remote alive until the job has run. self is only passed along here
    // and is tested on the main thread, where the window lives.
    m_operationQueue->async([remote, name, work = std::move(work), done = std::move(done), self] {
        try {
            work(*remote);
        } catch (const RequestFailure& failure) {
            BKH_LOG_ERROR(name + QStringLiteral(": ") + failure.localizedDescription());
        } catch (const std::exception& failure) {
            BKH_LOG_ERROR(name + QStringLiteral(": ") + QString::fromUtf8(failure.what()));
        }
        // If the window is gone, done is skipped as well. That is why the callers' done callbacks
        // can capture a plain this.
        platform::postToMain([self, name, done] {
            if (!self)
                return;
            if (done)
                done();
            // The count and the signal come after done, so by the time listeners hear of the end,
            // done has already returned.
            --self->m_operationsInFlight;
            emit self->operationFinished(name);
        });
    });
}

// The folder goes into the item chosen in the menu, or into the folder shown if there is none. The
// search for a free name and the creation share one job, so another operation of this window
// cannot take the name in between.
void DLPController::createNewFolder()
{
    const DLPItemRef parent = m_menuSelectedItem ? m_menuSelectedItem : m_currentItem;
    if (!parent)
        return;
    // A file cannot hold a folder: the new folder goes beside it, into the file's own folder.
    QString parentPath = parent->fullPath;
    if (parent->IsFile) {
        // "\Share\Docs\a.txt" gives "\Share\Docs". With no separator, or only one at position 0,
        // there is no parent folder left to use and nothing is created.
        const qsizetype separator = parentPath.lastIndexOf(u'\\');
        if (separator <= 0)
            return;
        parentPath.truncate(separator);
    }
    runOperation(QStringLiteral("createNewFolder"), [parentPath](BKHRemoteFS& remote) {
        // An answer that lacks the Exists field counts as taken; no answer counts as free.
        const auto taken = [&remote](const QString& path) {
            const auto info = remote.getDirectoryInfo(path);
            return info && info->Exists.value_or(true);
        };
        QString candidate = parentPath + QStringLiteral("/Untitled Folder");
        // Tries "Untitled Folder", then "Untitled Folder 1", "Untitled Folder 2" and so on until
        // one is free. A failure thrown by the lookup is not caught here but ends the whole job in
        // runOperation.
        for (int number = 1; taken(candidate); ++number)
            candidate = parentPath + QStringLiteral("/Untitled Folder ") + QString::number(number);
        // Stays "none" if the request throws, which sets a failed request apart from a refused one
        // in the log.
        QString outcome = QStringLiteral("none");
        try {
            outcome = remote.createDirectory(candidate) ? QStringLiteral("true") : QStringLiteral("false");
        } catch (const RequestFailure&) {
        }
        BKH_LOG_INFO(QStringLiteral("create new folder result - ") + outcome);
    }, [this] { refreshCurrentItem(); });
}

void DLPController::createOfficeDocument(const QString& extension)
{
    const DLPItemRef folder = m_menuSelectedItem ? m_menuSelectedItem : m_currentItem;
    // A file is turned down here, whereas createNewFolder goes to the folder that holds it.
    if (!folder || folder->IsFile)
        return;
    const QString path = folder->fullPath;
    runOperation(QStringLiteral("createOfficeDocument"),
                 [path, extension](BKHRemoteFS& remote) { remote.createEmptyOfficeFile(path, extension); },
                 [this] { refreshCurrentItem(); });
}

void DLPController::deleteSelectedItems()
{
    const QList<DLPItemRef> items = selectedItems();
    // The menu's item is forgotten before the deletion starts, so that a later menu action does
    // not work on an item that is gone. The list captured by the job keeps the items themselves
    // alive.
    if (!items.isEmpty())
        m_menuSelectedItem = nullptr;
    runOperation(QStringLiteral("deleteSelectedItems"), [items](BKHRemoteFS& remote) {
        for (const DLPItemRef& item : items) {
            // Each item has its own try block, so one failed request does not keep the remaining
            // items from being deleted.
            try {
                const bool deleted = item->IsFile ? remote.deleteFile(item->fullPath) : remote.deleteDirectory(item->fullPath);
                if (!deleted)
                    BKH_LOG_ERROR(QStringLiteral("deleteSelectedItems: not deleted ") + item->fullPath);
            } catch (const RequestFailure& failure) {
                BKH_LOG_ERROR(QStringLiteral("deleteSelectedItems: ") + failure.localizedDescription());
            }
        }
    }, [this] { refreshCurrentItem(); });
}

void DLPController::copyOperation(bool cut)
{
    // pasteItems reads this flag and clears it, so a cut leads to a move for one paste only.
    m_cutOperation = cut;
    // The file manager pastes the same items from the file addresses beside our own form.
    QGuiApplication::clipboard()->setMimeData(BrowserTransfers::of(this)->mimeDataFor(selectedItems(), true, cut));
}

// Handles two kinds of clipboard data: items in the browser's own format are copied or moved on
// the server, while plain file addresses are uploaded. The own format wins when both are present,
// as they can be after copyOperation.
void DLPController::pasteItems()
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data && !data->hasFormat(itemsMimeType) && data->hasUrls()) {
        // Files copied in the file manager arrive as uploads into the folder shown.
        BrowserTransfers::of(this)->uploadFiles(data->urls(), m_currentItem);
        return;
    }
    if (!data || !data->hasFormat(itemsMimeType))
        return;
    // Taken and cleared before the data is parsed, so a paste that fails below uses up the cut as
    // well.
    const bool cut = m_cutOperation;
    m_cutOperation = false;
    const QJsonDocument document = QJsonDocument::fromJson(data->data(itemsMimeType));
    if (!document.isArray() || !m_currentItem)
        return;
    QList<DLPItemRef> items;
    for (const QJsonValue& value : document.array()) {
        // One item that cannot be decoded cancels the whole paste. No server call has been made
        // yet, so nothing is left half pasted.
        const DLPItemRef item = DLPItem::decode(value);
        if (!item)
            return;
        items.append(item);
    }
    const QString target = m_currentItem->fullPath;
    runOperation(QStringLiteral("pasteItems"), [items, target, cut](BKHRemoteFS& remote) {
        const BKHFileUtils filter;
        for (const DLPItemRef& item : items) {
            QString destination = target + u'/' + item->Name;
            try {
                if (item->IsFile) {
                    // If the name is taken, the file lands beside the existing one: "a.txt"
                    // arrives as "a Copy.txt". This holds for a move as well as for a copy.
                    if (remote.getItemInfo(destination))
                        destination = target + u'/' + copyName(item->Name);
                    // A cut file that inLocals matches stays where it is. Copying does not ask the
                    // filter.
                    if (!cut)
                        remote.copyFile(item->fullPath, destination);
                    else if (!filter.inLocals(item->fullPath))
                        remote.moveFile(item->fullPath, destination);
                } else {
                    // A folder gets the suffix at the very end and not through copyName, because a
                    // dot in a folder name starts no extension: "v1.2" becomes "v1.2 Copy", not
                    // "v1 Copy.2".
                    if (const auto taken = remote.getDirectoryInfo(destination); taken && taken->Exists.value_or(true))
                        destination = target + u'/' + item->Name + QStringLiteral(" Copy");
                    if (cut)
                        remote.moveDirectory(item->fullPath, destination);
                    else
                        remote.copyFolder(item->fullPath, destination);
                }
            } catch (const RequestFailure& failure) {
                BKH_LOG_ERROR(QStringLiteral("pasteItems: ") + item->fullPath + QStringLiteral(": ") + failure.localizedDescription());
            }
        }
    }, [this] { refreshCurrentItem(); });
}

// Only opens the in-place editor on the first selected entry of the current view. Nothing is sent
// to the server here.
void DLPController::renamePressed()
{
    if (viewType() == ListView) {
        const QModelIndexList rows = m_outlineView->selectionModel()->selectedRows(BrowserListModel::NameColumn);
        if (!rows.isEmpty())
            m_outlineView->edit(rows.first());
        return;
    }
    const QModelIndexList icons = m_collectionView->selectionModel()->selectedIndexes();
    if (!icons.isEmpty())
        m_collectionView->edit(icons.first());
}

// Renames by moving the item to a new path in the same parent folder. The item object, which the
// views share, is changed only in the done step on the main thread.
void DLPController::renameItem(const DLPItemRef& item, const QString& text)
{
    if (!item)
        return;
    if (!usableName(text)) {
        showAlert(QStringLiteral("Error"), QStringLiteral("The name “%1” cannot be used.").arg(text));
        return;
    }
    QString parentPath = item->fullPath;
    // Takes off the name and then the separator: "\Share\a.txt" leaves "\Share", and the new name
    // "b.txt" makes it "\Share\b.txt".
    if (parentPath.endsWith(item->Name))
        parentPath.chop(item->Name.size());
    if (parentPath.endsWith(u'\\'))
        parentPath.chop(1);
    const QString newPath = parentPath + u'\\' + text;
    const QString oldPath = item->fullPath;
    const bool isFile = item->IsFile;
    // Carries the result from the queue to the main thread. If the move throws, it stays false and
    // the item keeps its old path and name.
    auto moved = std::make_shared<bool>(false);
    runOperation(QStringLiteral("renameItem"), [oldPath, newPath, isFile, moved](BKHRemoteFS& remote) {
        if (isFile) {
            if (!BKHFileUtils().inLocals(oldPath))
                remote.moveFile(oldPath, newPath);
        } else {
            remote.moveDirectory(oldPath, newPath);
        }
        *moved = true;
    }, [this, item, newPath, text, moved] {
        if (*moved) {
            item->fullPath = newPath;
            item->Name = text;
        }
        // Reloaded after a failure too, so that the views show the name the item really has and
        // not the text typed.
        m_listModel->reloadItem(item.get());
        m_browserView->reloadLastColumn();
    });
}

void DLPController::saveCopyPressed()
{
    const DLPItemRef item = m_menuSelectedItem;
    if (!item)
        return;
    const QString source = item->fullPath;
    // Only the last component changes, even when the name also occurs in a folder above.
    QString destination = source;
    // Paths can mix both separators, so the later one counts: "\Share\Docs/a.txt" is cut after
    // "Docs/" and gives "\Share\Docs/a Copy.txt". With no separator the result is -1, and left(0)
    // leaves just the new name.
    const qsizetype cut = std::max(source.lastIndexOf(u'\\'), source.lastIndexOf(u'/'));
    destination = source.left(cut + 1) + copyName(item->Name);
    runOperation(QStringLiteral("saveCopyPressed"),
                 [source, destination](BKHRemoteFS& remote) { remote.copyFile(source, destination); }, {});
}

void DLPController::newFolderWithSelectionPressed()
{
    if (!m_currentItem)
        return;
    const QString folder = m_currentItem->fullPath + QStringLiteral("/Untitled Folder");
    const QList<DLPItemRef> items = selectedItems();
    // Set as soon as the folder exists. The view is then refreshed even if some items could not be
    // moved, and left alone if there is no new folder.
    auto made = std::make_shared<bool>(false);
    runOperation(QStringLiteral("newFolderWithSelection"), [folder, items, made](BKHRemoteFS& remote) {
        if (!remote.createDirectory(folder))
            return;
        *made = true;
        for (const DLPItemRef& item : items) {
            const QString destination = folder + u'/' + item->Name;
            try {
                if (item->IsFile)
                    remote.moveFile(item->fullPath, destination);
                else
                    remote.moveDirectory(item->fullPath, destination);
            } catch (const RequestFailure& failure) {
                BKH_LOG_ERROR(QStringLiteral("newFolderWithSelection: ") + failure.localizedDescription());
            }
        }
    }, [this, made] {
        if (*made)
            refreshCurrentItem();
    });
}

void DLPController::infoPressed()
{
    if (!m_menuSelectedItem)
        return;
    // The earlier info window is closed before the pointer to it is overwritten, so the window
    // does not pile them up.
    if (m_infoWindow)
        m_infoWindow->close();
    m_infoWindow = new InfoWindow(this);
    m_infoWindow->dlpItem = m_menuSelectedItem;
    m_infoWindow->showWindow();
}
