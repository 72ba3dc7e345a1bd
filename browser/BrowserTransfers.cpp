/*
 * Moves items in and out of the browser window: it wires the list model's drag and drop handlers,
 * builds the data for drags and the clipboard, and turns drops into moves or uploads. Outgoing
 * items get addresses inside the mount when there is one, and are otherwise downloaded to a
 * temporary directory when a receiver asks. Moves and folder creation run on a shared background
 * queue and post their results back to the application's thread, where the counters, the progress
 * map and the views are touched. Callbacks hold a QPointer to the object and check it before using
 * it, since the window may close before they run.
 */
#include "browser/BrowserTransfers.h"

#include "browser/BKHOutlineView.h"
#include "browser/BrowserListModel.h"
#include "browser/DLPController.h"
#include "browser/ElapsedTime.h"
#include "common/BKHAPIClient.h"
#include "common/BKHFileUtils.h"
#include "common/BKHRemoteFS.h"
#include "common/ServerAPI.h"
#include "platform/core/Log.h"
#include "platform/core/Queues.h"
#include "transfers/Downloader.h"
#include "transfers/FolderUploader.h"
#include "transfers/UploaderChoice.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListView>
#include <QMimeData>
#include <QPointer>
#include <QProgressDialog>
#include <QTemporaryDir>

namespace {

std::shared_ptr<ServerAPI> sessionServerAPI()
{
    const std::shared_ptr<BKHAPIClient> client = BKHAPIClient::fromSession();
    if (!client)
        return nullptr;
    return std::make_shared<ServerAPI>(BKHRemoteFS::create(*client));
}

// One queue, made on first use and shared by moves and the creation of dropped folders, keeps that
// server work off the application's thread.
platform::SerialQueue& workQueue()
{
    static platform::SerialQueue queue(QStringLiteral("processUrl"), platform::Priority::Background);
    return queue;
}

// The server folder a drop lands in: the folder itself, or the folder holding a file.
QString targetFolder(const DLPItem& target)
{
    if (!target.IsFile)
        return target.fullPath;
    // Server paths may use either separator, so the later of the two counts: "\Docs/plan.pdf" is
    // cut at position 5, giving "\Docs".
    const qsizetype cut = std::max(target.fullPath.lastIndexOf(u'\\'), target.fullPath.lastIndexOf(u'/'));
    return cut > 0 ? target.fullPath.left(cut) : target.fullPath;
}

// Makes a key for the progress map, with the forward slashes uploadProgressValue looks up:
// "\Docs\plan.pdf" with a count of 4 becomes "/Docs/plan". A text shorter than the count gives an
// empty key.
QString cutAndSlash(const QString& text, qsizetype count)
{
    QString key = text.left(std::max<qsizetype>(0, text.size() - count));
    return key.replace(u'\\', u'/');
}

QJsonArray encodeItems(const QList<DLPItemRef>& items)
{
    QJsonArray array;
    for (const DLPItemRef& item : items)
        array.append(item->encode());
    return array;
}

QByteArray uriList(const QList<QUrl>& urls)
{
    QByteArray list;
    for (const QUrl& url : urls)
        list += url.toEncoded() + "\r\n";
    return list;
}

QByteArray gnomeCopiedFiles(const QList<QUrl>& urls, bool cut)
{
    QByteArray text = cut ? "cut" : "copy";
    for (const QUrl& url : urls)
        text += '\n' + url.toEncoded();
    return text;
}

// The items' file addresses are made only when a receiver asks: the downloads are the costly part.
// Only the items that may leave get addresses; the browser's own form names them all.
class StagedItemsMimeData : public QMimeData
{
public:
    StagedItemsMimeData(BrowserTransfers* owner, const QList<DLPItemRef>& items, bool forClipboard, bool cut)
        : m_owner(owner), m_items(itemsThatMayLeave(items)), m_forClipboard(forClipboard), m_cut(cut)
    {
        setData(BrowserTransfers::itemsMimeType, QJsonDocument(encodeItems(items)).toJson(QJsonDocument::Compact));
    }

    // Names the address formats without making any address, so asking what is on offer starts no
    // download.
    QStringList formats() const override
    {
        QStringList list{BrowserTransfers::itemsMimeType};
        if (m_items.isEmpty())
            return list;
        list.append(QStringLiteral("text/uri-list"));
        if (m_forClipboard)
            list.append(BrowserTransfers::gnomeCopiedFilesType);
        return list;
    }
    bool hasFormat(const QString& type) const override { return formats().contains(type); }

protected:
    QVariant retrieveData(const QString& type, QMetaType kind) const override
    {
        if ((type == QLatin1String("text/uri-list") || type == BrowserTransfers::gnomeCopiedFilesType) && !m_items.isEmpty()) {
            // The first request for addresses downloads the items, and both formats share the
            // result. An empty result is kept as well, so a failed staging is not tried again for
            // the same data.
            if (!m_staged) {
                m_staged = m_owner ? m_owner->stageItems(m_items) : QList<QUrl>{};
            }
            if (type == BrowserTransfers::gnomeCopiedFilesType)
                return gnomeCopiedFiles(*m_staged, m_cut);
            if (kind.id() == QMetaType::QByteArray)
                return uriList(*m_staged);
            QVariantList urls;
            for (const QUrl& url : *m_staged)
                urls.append(url);
            return urls;
        }
        return QMimeData::retrieveData(type, kind);
    }

private:
    QPointer<BrowserTransfers> m_owner;
    QList<DLPItemRef> m_items;
    bool m_forClipboard;
    bool m_cut;
    mutable std::optional<QList<QUrl>> m_staged;
};

} // namespace

QList<DLPItemRef> itemsThatMayLeave(const QList<DLPItemRef>& items)
{
    QList<DLPItemRef> leaving;
    for (const DLPItemRef& item : items) {
        if (item && !item->downloadDisabled)
            leaving.append(item);
    }
    return leaving;
}

// Keeps a server name to one path component: "a/b\c" becomes "a_b_c". An empty name, "." and ".."
// become "item", because joined to a directory they would name that directory or its parent.
QString safeLocalFileName(const QString& name)
{
    QString safe = name;
    safe.replace(u'/', u'_').replace(u'\\', u'_');
    if (safe.isEmpty() || safe == QLatin1String(".") || safe == QLatin1String(".."))
        safe = QStringLiteral("item");
    return safe;
}

BrowserTransfers::BrowserTransfers(DLPController* window)
    : QObject(window), m_window(window)
{
    // This name is the key by which of() finds the object among the window's children.
    setObjectName(QStringLiteral("browserTransfers"));
}

BrowserTransfers* BrowserTransfers::of(DLPController* window)
{
    return window->findChild<BrowserTransfers*>(QStringLiteral("browserTransfers"), Qt::FindDirectChildrenOnly);
}

BrowserTransfers* BrowserTransfers::install(DLPController* window)
{
    auto* transfers = new BrowserTransfers(window);
    BrowserListModel* model = window->listModel();
    model->dragAllowed = [window] { return !(window->currentItem() && window->currentItem()->downloadDisabled); };
    model->dragHandler = [transfers](const QList<DLPItemRef>& items) { return transfers->mimeDataFor(items, false, false); };
    model->dropHandler = [transfers, window, model](const QMimeData* data, int row, const QModelIndex& parent) {
        // After the last item: the folder shown; between items: the item there; on an item: it.
        DLPItemRef target;
        if (row < 0)
            target = parent.isValid() ? model->itemAt(parent) : window->currentItem();
        else if (row < model->rowCount(parent))
            target = model->itemAt(model->index(row, 0, parent));
        else
            target = parent.isValid() ? model->itemAt(parent) : window->currentItem();
        // mimeDataFor puts the window's pointer on the data object. Data from another program
        // lacks it and data from another window holds a different one, so both count as external.
        const bool internal = data->property("bkhWindow").value<QObject*>() == window;
        return transfers->acceptDrop(data, target, internal);
    };
    // Before drag and drop is switched on: a static movement switches it off.
    window->collectionView()->setMovement(QListView::Static);
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(window->outlineView()),
                                    static_cast<QAbstractItemView*>(window->collectionView())}) {
        view->setDragEnabled(true);
        view->setAcceptDrops(true);
        view->viewport()->setAcceptDrops(true);
        view->setDropIndicatorShown(true);
        view->setDragDropMode(QAbstractItemView::DragDrop);
        view->setDefaultDropAction(Qt::CopyAction);
    }
    return transfers;
}

// With a mount the addresses can be worked out from the paths and are set at once; without one,
// StagedItemsMimeData puts off the downloads until they are asked for. The caller takes over the
// returned object.
QMimeData* BrowserTransfers::mimeDataFor(const QList<DLPItemRef>& items, bool forClipboard, bool cut)
{
    QMimeData* data = nullptr;
    if (m_mountPath) {
        data = new QMimeData;
        data->setData(itemsMimeType, QJsonDocument(encodeItems(items)).toJson(QJsonDocument::Compact));
        QList<QUrl> urls;
        for (const DLPItemRef& item : itemsThatMayLeave(items)) {
            QString inside = item->fullPath;
            inside.replace(u'\\', u'/');
            // With the mount at /mnt/x, "\Docs\a.txt" becomes /mnt/x/Docs/a.txt, while "../b"
            // cleans to /mnt/b and fails the test below. The slash in that test also keeps out a
            // sibling such as /mnt/xy.
            const QString path = QDir::cleanPath(*m_mountPath + u'/' + inside);
            // A server path that climbs out of the mount is not offered.
            if (path.startsWith(QDir::cleanPath(*m_mountPath) + u'/'))
                urls.append(QUrl::fromLocalFile(path));
        }
        if (!urls.isEmpty())
            data->setUrls(urls);
        if (forClipboard && !urls.isEmpty())
            data->setData(gnomeCopiedFilesType, gnomeCopiedFiles(urls, cut));
    } else {
        data = new StagedItemsMimeData(this, items, forClipboard, cut);
    }
    data->setProperty("bkhWindow", QVariant::fromValue<QObject*>(m_window));
    return data;
}

// Returns once the downloads have ended, because the receiver's request must be answered with the
// finished list. A local event loop keeps the interface running meanwhile, so other events can be
// handled before this call returns.
QList<QUrl> BrowserTransfers::stageItems(const QList<DLPItemRef>& requested)
{
    QList<QUrl> urls;
    const QList<DLPItemRef> items = itemsThatMayLeave(requested);
    const std::shared_ptr<ServerAPI> server = sessionServerAPI();
    if (!server || items.isEmpty())
        return urls;
    auto staging = std::make_shared<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/bkh_drag_XXXXXX"));
    if (!staging->isValid())
        return urls;
    // QTemporaryDir deletes its directory when destroyed, so the object is kept in m_staging for
    // the receiver to copy from later.
    m_staging.append(staging);
    QProgressDialog progress(tr("Preparing items…"), QString(), 0, int(items.size()), m_window);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(300);
    QEventLoop loop;
    int pending = 0;
    // The addresses keep the items' order whichever download ends first.
    QList<QUrl> placed(items.size());
    for (qsizetype position = 0; position < items.size(); ++position) {
        const DLPItemRef& item = items.at(position);
        const QString local = staging->filePath(safeLocalFileName(item->Name));
        auto downloader = Downloader::create(server, item->fullPath, local, DownloadOption::overwrite, !item->IsFile, false);
        if (!item->IsFile)
            downloader->setCreateFolder(true);
        ++pending;
        QPointer<BrowserTransfers> self(this);
        // The capture by reference reaches this call's locals; they stay alive because the call
        // does not return until pending is back at 0.
        downloader->setFinished([&, position, local, name = item->Name, self](bool error, bool retry, const QString& message) {
            BKH_LOG_INFO(QStringLiteral("local edit: download complete - cancel:") + (error ? u"true"_qs : u"false"_qs)
                         + QStringLiteral(", error: ") + (retry ? u"true"_qs : u"false"_qs) + QStringLiteral(", msg: ") + message);
            // A request to retry counts as a failure here: the local copy is removed, the item is
            // reported and its slot stays empty.
            if (error || retry) {
                // Nothing half-written stays where the receiver would copy from.
                QFileInfo(local).isDir() ? (void)QDir(local).removeRecursively() : (void)QFile::remove(local);
                if (self)
                    emit self->stagingFailed(name);
            } else {
                placed[position] = QUrl::fromLocalFile(local);
            }
            progress.setValue(progress.value() + 1);
            if (--pending == 0)
                loop.quit();
        });
        downloader->start();
    }
    // If the downloads all ended inside start(), pending is 0 already and the loop must not run:
    // the quit came before it and would not end it.
    if (pending > 0)
        loop.exec();
    // Failed items left empty slots: with the second of three failing, the first and third are
    // returned in that order.
    for (const QUrl& url : placed) {
        if (!url.isEmpty())
            urls.append(url);
    }
    return urls;
}

// An internal drop is a move whatever action was proposed, with its items decoded from the JSON
// form; entries that do not decode are left out. It counts as handled even without a target.
bool BrowserTransfers::acceptDrop(const QMimeData* data, const DLPItemRef& target, bool internal)
{
    if (internal) {
        QList<DLPItemRef> items;
        const QJsonDocument document = QJsonDocument::fromJson(data->data(itemsMimeType));
        for (const QJsonValue& value : document.array()) {
            if (const DLPItemRef item = DLPItem::decode(value))
                items.append(item);
        }
        if (target)
            moveItems(items, target);
        return true;
    }
    if (!data->hasUrls())
        return false;
    uploadFiles(data->urls(), target);
    return true;
}

void BrowserTransfers::moveItems(const QList<DLPItemRef>& items, const DLPItemRef& target)
{
    const QString folder = targetFolder(*target);
    ++m_movesInFlight;
    QPointer<BrowserTransfers> self(this);
    workQueue().async([self, items, folder] {
        const std::shared_ptr<ServerAPI> server = sessionServerAPI();
        const BKHFileUtils filter;
        for (const DLPItemRef& item : items) {
            if (!server)
                break;
            const QString destination = folder + u'/' + item->Name;
            try {
                if (!item->IsFile)
                    server->bkhRemoteFS()->moveDirectory(item->fullPath, destination);
                else if (!filter.inLocals(item->fullPath))
                    server->bkhRemoteFS()->moveFile(item->fullPath, destination);
            } catch (...) {
                // A refused move leaves the item where it is; the refresh shows that.
            }
        }
        // Posted once for the whole batch, even with no session or nothing moved, so movesEnded
        // follows each call while the object lives.
        QMetaObject::invokeMethod(qApp, [self] {
            if (!self)
                return;
            --self->m_movesInFlight;
            self->m_window->refreshCurrentItem();
            emit self->movesEnded();
        });
    });
}

// True means the uploads were handed on, not that they ended; uploadEnded reports the end of a
// dropped file or folder. A folder goes in three steps: created on the server from the queue,
// turned into uploaders by processFolderInBackground, then one startUpload per uploader.
bool BrowserTransfers::uploadFiles(const QList<QUrl>& urls, const DLPItemRef& target)
{
    const std::shared_ptr<ServerAPI> server = sessionServerAPI();
    if (!server || !target)
        return false;
    const QString folder = targetFolder(*target);
    for (const QUrl& url : urls) {
        if (!url.isLocalFile())
            return false;
        const QString local = QFileInfo(url.toLocalFile()).absoluteFilePath();
        const QString name = QFileInfo(local).fileName();
        if (name.isEmpty())
            continue;
        const QString serverPath = folder + u'/' + name;
        if (QFileInfo(local).isDir()) {
            // Counts the preparation itself. startUpload adds its own count before this one is
            // taken back, so a folder of three files goes 1, 4, 3 and the total does not reach 0
            // in between.
            ++m_uploadsInFlight;
            QPointer<BrowserTransfers> self(this);
            const bool timed = !target->IsFile;
            workQueue().async([self, server, local, serverPath, timed] {
                bool made = false;
                const std::uint64_t start = platform::absoluteTime();
                try {
                    made = server->bkhRemoteFS()->createDirectory(serverPath);
                } catch (...) {
                }
                if (timed)
                    printElapsed(start, platform::absoluteTimebase(), QStringLiteral("measure serverAPI.createDirectory"));
                QMetaObject::invokeMethod(qApp, [self, server, local, serverPath, made] {
                    if (!self)
                        return;
                    if (!made) {
                        --self->m_uploadsInFlight;
                        emit self->uploadEnded(serverPath);
                        return;
                    }
                    processFolderInBackground(local, server, local, serverPath, UploadOption::skip, true, QString(),
                                              [self, serverPath](QList<std::shared_ptr<UploaderProtocol>> uploaders) {
                        if (!self)
                            return;
                        // The folder's end is reported once, after the last of its files.
                        auto remaining = std::make_shared<int>(int(uploaders.size()));
                        for (const auto& uploader : uploaders) {
                            const QString path = uploader->serverFilePath().value_or(QString());
                            QString k1 = cutAndSlash(path, 4);
                            if (!k1.startsWith(u'/'))
                                k1.prepend(u'/');
                            const QString k2 = cutAndSlash(path.left(path.size() - QFileInfo(path).suffix().size()), 4);
                            self->startUpload(uploader, {k1, k2}, [self, serverPath, remaining] {
                                if (--*remaining == 0 && self)
                                    emit self->uploadEnded(serverPath);
                            });
                        }
                        --self->m_uploadsInFlight;
                        self->m_window->refreshCurrentItem();
                        // An empty folder has no last file to report its end, so it is reported
                        // here.
                        if (uploaders.isEmpty())
                            emit self->uploadEnded(serverPath);
                    });
                });
            });
        } else {
            ++m_uploadsInFlight;
            QPointer<BrowserTransfers> self(this);
            createUploaderInBackground(server, serverPath, local, UploadOption::overwrite,
                                       [self, serverPath](std::shared_ptr<UploaderProtocol> uploader) {
                if (!self)
                    return;
                --self->m_uploadsInFlight;
                if (uploader)
                    self->startUpload(uploader, {cutAndSlash(serverPath, 4)}, [self, serverPath] {
                        if (self)
                            emit self->uploadEnded(serverPath);
                    });
                else
                    emit self->uploadEnded(serverPath);
            });
        }
    }
    return true;
}

// The uploader's callbacks are posted to the application's thread, since they change the progress
// map and the views. On finishing, the keys and the counter are cleared before ended runs, so a
// listener to uploadEnded sees the state without this upload. ended runs even when this object is
// gone, so the functions passed in check for themselves.
void BrowserTransfers::startUpload(const std::shared_ptr<UploaderProtocol>& uploader, const QStringList& keys,
                                   std::function<void()> ended)
{
    ++m_uploadsInFlight;
    QPointer<BrowserTransfers> self(this);
    uploader->setProgress([self, keys](double fraction) {
        QMetaObject::invokeMethod(qApp, [self, keys, fraction] {
            if (self)
                self->setProgress(keys, fraction);
        });
    });
    uploader->setFinished([self, keys, ended](bool, bool, const QString&) {
        QMetaObject::invokeMethod(qApp, [self, keys, ended] {
            if (self)
                self->uploadFinished(keys);
            ended();
        });
    });
    uploader->start();
}

void BrowserTransfers::setProgress(const QStringList& keys, double fraction)
{
    for (const QString& key : keys)
        m_window->uploadProgress().insert(key, fraction);
    if (fraction > 0.1)
        m_window->reloadViews();
    else
        m_window->refreshCurrentItem();
}

// startUpload does not pass the outcome on, so success and failure end alike: the keys go, and
// with them the bar.
void BrowserTransfers::uploadFinished(const QStringList& keys)
{
    for (const QString& key : keys)
        m_window->uploadProgress().remove(key);
    --m_uploadsInFlight;
    m_window->refreshCurrentItem();
}
