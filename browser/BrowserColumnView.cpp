#include "browser/BrowserColumnView.h"

#include "browser/BrowserTransfers.h"
#include "browser/DLPController.h"
#include "browser/FileTypes.h"
#include "browser/InfoWindow.h"
#include "browser/ItemOrdering.h"
#include "common/Session.h"

#include <QColumnView>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QProxyStyle>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

class ImmediateScrolling : public QProxyStyle
{
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget, QStyleHintReturn* data) const override
    {
        if (hint == QStyle::SH_Widget_Animation_Duration)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// The columns with what the window needs of them: the window's menu on every column, and the
// preview's column laid out again once it has its width.
class PreviewColumns : public QColumnView
{
public:
    explicit PreviewColumns(QWidget* parent) : QColumnView(parent)
    {
        // Scrolls at once: while an animated scroll runs the view ignores the next one, which
        // left a preview opened quickly after a folder cut off at the right edge.
        auto* style = new ImmediateScrolling;
        style->setParent(this);
        setStyle(style);
    }
    std::function<void(QAbstractItemView* column, const QPoint& point)> menuRequested;

    void scrollTo(const QModelIndex& index, ScrollHint hint) override
    {
        QColumnView::scrollTo(index, hint);
        // The view completes a change of column (shows the new column, hands the selection on)
        // at the end of its scroll animation, or at once when it need not scroll and the column
        // is not the first. Scrolling without an animation, or from the first column, nothing
        // completes it and the new column stays hidden: complete it here.
        if (index.isValid())
            QMetaObject::invokeMethod(this, "_q_changeCurrentColumn");
    }

    void relayout()
    {
        QResizeEvent event(size(), size());
        QColumnView::resizeEvent(&event);
    }

protected:
    QAbstractItemView* createColumn(const QModelIndex& index) override
    {
        QAbstractItemView* column = QColumnView::createColumn(index);
        column->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(column, &QWidget::customContextMenuRequested, this, [this, column](const QPoint& point) {
            if (menuRequested)
                menuRequested(column, point);
        });
        return column;
    }
};

} // namespace

BrowserColumnModel::BrowserColumnModel(DLPController* window, QObject* parent)
    : QAbstractItemModel(parent), m_window(window)
{
}

const QList<DLPItemRef>& BrowserColumnModel::rowsOf(const DLPItem* folder) const
{
    auto found = m_rows.find(folder);
    if (found != m_rows.end())
        return *found;
    QList<DLPItemRef> rows = folder ? folder->child : QList<DLPItemRef>{};
    if (folder) {
        DLPItem sorted;
        sorted.child = rows;
        sortItemTree(sorted, QStringLiteral("Name"), QStringLiteral("Name"), m_window->ascending());
        rows = sorted.child;
    }
    for (const DLPItemRef& row : rows)
        m_parentOf.insert(row.get(), folder);
    return *m_rows.insert(folder, rows);
}

QModelIndex BrowserColumnModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0)
        return {};
    const DLPItem* folder = parent.isValid() ? static_cast<const DLPItem*>(parent.internalPointer()) : m_window->root().get();
    const QList<DLPItemRef>& rows = rowsOf(folder);
    if (row >= rows.size())
        return {};
    return createIndex(row, 0, rows.at(row).get());
}

QModelIndex BrowserColumnModel::parent(const QModelIndex& index) const
{
    if (!index.isValid())
        return {};
    const DLPItem* folder = m_parentOf.value(static_cast<const DLPItem*>(index.internalPointer()));
    if (!folder || folder == m_window->root().get())
        return {};
    return indexOf(folder);
}

QModelIndex BrowserColumnModel::indexOf(const DLPItem* item) const
{
    if (!item || item == m_window->root().get() || !m_parentOf.contains(item))
        return {};
    const DLPItem* folder = m_parentOf.value(item);
    const QList<DLPItemRef>& rows = rowsOf(folder);
    for (int row = 0; row < rows.size(); ++row) {
        if (rows.at(row).get() == item)
            return createIndex(row, 0, rows.at(row).get());
    }
    return {};
}

int BrowserColumnModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return 0;
    const DLPItem* folder = parent.isValid() ? static_cast<const DLPItem*>(parent.internalPointer()) : m_window->root().get();
    if (!folder || folder->IsFile)
        return 0;
    return int(rowsOf(folder).size());
}

int BrowserColumnModel::columnCount(const QModelIndex&) const
{
    return 1;
}

bool BrowserColumnModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return true;
    // Folders not listed yet still open a column; it fills when the listing answers.
    return !static_cast<const DLPItem*>(parent.internalPointer())->IsFile;
}

QVariant BrowserColumnModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    const auto* item = static_cast<const DLPItem*>(index.internalPointer());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return item->Name;
    case Qt::DecorationRole:
        return item->IsFile ? fileTypeIcon(item->Name) : folderIcon();
    default:
        return {};
    }
}

Qt::ItemFlags BrowserColumnModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractItemModel::flags(index);
    if (index.isValid() && static_cast<const DLPItem*>(index.internalPointer())->IsFile)
        flags |= Qt::ItemIsEditable | Qt::ItemNeverHasChildren;
    return flags;
}

DLPItemRef BrowserColumnModel::itemAt(const QModelIndex& index) const
{
    if (!index.isValid())
        return nullptr;
    const DLPItem* folder = m_parentOf.value(static_cast<const DLPItem*>(index.internalPointer()));
    const QList<DLPItemRef>& rows = rowsOf(folder);
    return index.row() < rows.size() ? rows.at(index.row()) : nullptr;
}

void BrowserColumnModel::replaceChildren(const DLPItemRef& folder, const QList<DLPItemRef>& items)
{
    const QModelIndex parent = indexOf(folder.get());
    if (folder.get() != m_window->root().get() && !parent.isValid()) {
        folder->child = items;
        return;
    }
    const int old = int(rowsOf(folder.get()).size());
    if (old > 0) {
        beginRemoveRows(parent, 0, old - 1);
        m_rows.remove(folder.get());
        m_rows.insert(folder.get(), {});
        endRemoveRows();
    }
    folder->child = items;
    m_rows.remove(folder.get());
    DLPItem sorted;
    sorted.child = items;
    sortItemTree(sorted, QStringLiteral("Name"), QStringLiteral("Name"), m_window->ascending());
    if (!sorted.child.isEmpty()) {
        beginInsertRows(parent, 0, int(sorted.child.size()) - 1);
        for (const DLPItemRef& row : sorted.child)
            m_parentOf.insert(row.get(), folder.get());
        m_rows.insert(folder.get(), sorted.child);
        endInsertRows();
    } else {
        m_rows.insert(folder.get(), {});
    }
}

void BrowserColumnModel::refreshChildren(const DLPItemRef& folder)
{
    if (!folder || (folder.get() != m_window->root().get() && !indexOf(folder.get()).isValid()))
        return;
    if (!m_rows.contains(folder.get()))
        return;
    DLPItem sorted;
    sorted.child = folder->child;
    sortItemTree(sorted, QStringLiteral("Name"), QStringLiteral("Name"), m_window->ascending());
    const QList<DLPItemRef>& shown = m_rows[folder.get()];
    if (shown == sorted.child) {
        // The same rows in the same order: only what they show may have changed.
        if (!shown.isEmpty()) {
            const QModelIndex parent = indexOf(folder.get());
            emit dataChanged(index(0, 0, parent), index(int(shown.size()) - 1, 0, parent));
        }
        return;
    }
    replaceChildren(folder, folder->child);
}

void BrowserColumnModel::reset()
{
    beginResetModel();
    m_rows.clear();
    m_parentOf.clear();
    endResetModel();
}

BrowserColumnView::BrowserColumnView(DLPController* window, QWidget* parent)
    : QWidget(parent), m_window(window)
{
    setObjectName(QStringLiteral("browserView"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* columns = new PreviewColumns(this);
    m_columnView = columns;
    m_columnView->setObjectName(QStringLiteral("columnView"));
    m_model = new BrowserColumnModel(window, this);
    m_columnView->setModel(m_model);
    m_columnView->setIconSize(QSize(22, 22));
    // Editing starts only from a double click on a file (below).
    m_columnView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_preview = new PreviewController;
    m_preview->setMinimumWidth(200);
    m_columnView->setPreviewWidget(m_preview);
    columns->menuRequested = [this](QAbstractItemView* column, const QPoint& point) {
        // The menu acts on the row it opens over, as that row now shows selected.
        if (const DLPItemRef item = m_model->itemAt(column->indexAt(point)))
            m_window->setMenuSelectedItem(item);
        m_window->menuWillOpen();
        m_window->contextMenu()->popup(column->viewport()->mapToGlobal(point));
    };
    layout->addWidget(m_columnView, 1);
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("columnError"));
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: #b00020; padding: 4px;"));
    m_error->hide();
    layout->addWidget(m_error);

    connect(m_columnView, &QAbstractItemView::clicked, this, &BrowserColumnView::selectAction);
    connect(m_columnView, &QColumnView::updatePreviewWidget, this, &BrowserColumnView::showPreview);
    connect(m_columnView, &QAbstractItemView::doubleClicked, this, &BrowserColumnView::doubleAction);
}

BrowserColumnView::~BrowserColumnView()
{
    dropPreviewCopy();
}

QString BrowserColumnView::errorText() const
{
    return m_error->isVisible() || !m_error->isHidden() ? m_error->text() : QString();
}

void BrowserColumnView::reloadRoot()
{
    m_model->reset();
}

void BrowserColumnView::reloadLastColumn()
{
    m_model->refreshChildren(m_window->currentItem());
}

void BrowserColumnView::openAt(const DLPItemRef& folder)
{
    if (!folder || folder == m_window->root())
        return;
    // "/Sales\\Reports" or "dav\\Sales\\Reports": a share, then the folders down to this one.
    QStringList names = folder->fullPath.split(u'\\');
    if (names.first() == QLatin1String("dav"))
        names.removeFirst();
    if (names.isEmpty())
        return;
    if (names.first().startsWith(u'/'))
        names.first().remove(0, 1);
    QModelIndex shown;
    for (qsizetype level = 0; level < names.size(); ++level) {
        QModelIndex found;
        for (int row = 0; row < m_model->rowCount(shown); ++row) {
            const QModelIndex candidate = m_model->index(row, 0, shown);
            if (candidate.data().toString() == names.at(level)) {
                found = candidate;
                break;
            }
        }
        if (!found.isValid())
            break;
        shown = found;
        const DLPItemRef item = m_model->itemAt(found);
        // The window may hold the same folder as another object (the share list's own share,
        // a folder reached from the path menu); the column shows what the window shows.
        if (level == names.size() - 1) {
            if (item != folder)
                m_model->replaceChildren(item, folder->child);
        } else if (level == 0 && m_model->rowCount(found) == 0) {
            for (const DLPItemRef& share : m_window->dlpFolders()) {
                if (share->Name == item->Name && share != item && !share->child.isEmpty()) {
                    m_model->replaceChildren(item, share->child);
                    break;
                }
            }
        }
    }
    if (shown.isValid()) {
        m_columnView->setCurrentIndex(shown);
        m_columnView->scrollTo(shown);
    }
}

void BrowserColumnView::selectAction(const QModelIndex& index)
{
    const DLPItemRef item = m_model->itemAt(index);
    if (!item)
        return;
    m_window->setMenuSelectedItem(item);
    if (item->IsFile)
        return;
    // Only the newest click's listing is wanted; earlier answers are dropped when they come.
    const quint64 generation = ++m_clickGeneration;
    m_pendingListings = 1;
    QPointer<BrowserColumnView> self(this);
    m_window->loadDirectory(item, [self, item, generation](const QList<DLPItemRef>& items, const std::optional<QString>& error) {
        if (!self || generation != self->m_clickGeneration)
            return;
        self->m_pendingListings = 0;
        if (error) {
            // The folder keeps what it showed; the user sees why nothing changed.
            self->m_error->setText(QObject::tr("“%1” could not be listed: %2").arg(item->Name, *error));
            self->m_error->show();
            emit self->listingEnded(item->fullPath, false);
            return;
        }
        self->m_error->hide();
        self->m_model->replaceChildren(item, items);
        // One listing per click: the folder has just been listed.
        self->m_window->setCurrentItem(item, true);
        self->m_window->reloadViews();
        emit self->listingEnded(item->fullPath, true);
    });
}

void BrowserColumnView::dropPreviewCopy()
{
    if (m_previewDownload && m_previewPath) {
        // A preview copy is never edited, so its private folder goes whole.
        QDir folder = QFileInfo(*m_previewPath).dir();
        while (!folder.dirName().startsWith(QLatin1String("bkh_")) && folder.cdUp()) {
        }
        if (folder.dirName().startsWith(QLatin1String("bkh_")))
            folder.removeRecursively();
    }
    m_previewDownload.reset();
    m_previewPlaceholder.reset();
    m_previewPath.reset();
}

QAbstractItemView* BrowserColumnView::columnOf(const QModelIndex& index) const
{
    for (QAbstractItemView* column : m_columnView->viewport()->findChildren<QAbstractItemView*>(Qt::FindDirectChildrenOnly)) {
        if (column->isVisible() && column->rootIndex() == index.parent() && column->model() == m_model)
            return column;
    }
    return nullptr;
}

void BrowserColumnView::doubleAction(const QModelIndex& index)
{
    const DLPItemRef item = m_model->itemAt(index);
    if (!item || !item->IsFile)
        return;
    // The name is edited in place; the column view renames nothing from it.
    if (QAbstractItemView* column = columnOf(index))
        column->edit(index);
}

int BrowserColumnView::previewColumnWidth() const
{
    QWidget* column = m_preview->parentWidget() ? m_preview->parentWidget()->parentWidget() : nullptr;
    return column && column != m_columnView ? column->width() : 0;
}

void BrowserColumnView::fitColumnsBesidePreview()
{
    QList<int> widths = m_columnView->columnWidths();
    if (widths.size() < 2)
        return;
    // The folders' columns share what the preview leaves, down to the least a column takes,
    // so that the share's column stays in sight beside the preview.
    const qsizetype folders = widths.size() - 1;
    const int room = m_columnView->viewport()->width() - previewWidth;
    int used = 0;
    for (qsizetype i = 0; i < folders; ++i)
        used += widths.at(i);
    if (used <= room)
        return;
    const int each = std::max(leastColumnWidth, int(room / folders));
    int total = previewWidth;
    for (qsizetype i = 0; i < folders; ++i) {
        widths[i] = std::min(widths.at(i), each);
        total += widths.at(i);
    }
    widths.last() = previewWidth;
    m_columnView->setColumnWidths(widths);
    static_cast<PreviewColumns*>(m_columnView)->relayout();
    // Too deep a folder for all to fit: the preview wins.
    QScrollBar* bar = m_columnView->horizontalScrollBar();
    bar->setValue(total <= m_columnView->viewport()->width() ? 0 : bar->maximum());
}

void BrowserColumnView::showPreview(const QModelIndex& index)
{
    const DLPItemRef item = m_model->itemAt(index);
    if (!item || !item->IsFile)
        return;
    // The preview's column (the preview sits in its viewport) gets its width before the view
    // scrolls to show it, so that it is shown whole.
    QWidget* column = m_preview->parentWidget() ? m_preview->parentWidget()->parentWidget() : nullptr;
    if (column && column != m_columnView && column->width() != previewWidth) {
        column->resize(previewWidth, column->height());
        static_cast<PreviewColumns*>(m_columnView)->relayout();
    }
    fitColumnsBesidePreview();
    dropPreviewCopy();
    const std::optional<QString> server = Session::serverURL();
    if (item->Length <= previewDownloadLimit && !item->downloadDisabled && server) {
        m_previewDownload = LocalEditController::create(*server, item->fullPath);
        QPointer<PreviewController> preview(m_preview);
        m_previewPath = m_previewDownload->initiateDownload(false, true, [preview](const QString&, const QUrl&, bool ok) {
            if (preview && ok)
                preview->refreshPreview();
        });
        if (!m_previewPath)
            m_previewDownload.reset();
    } else {
        // A restricted share's file is never fetched; a large one is not worth it.
        m_previewPlaceholder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/bkh_preview_XXXXXX"));
        if (m_previewPlaceholder->isValid()) {
            const QString path = m_previewPlaceholder->filePath(safeLocalFileName(item->Name));
            QFile file(path);
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                m_previewPath = path;
        }
    }
    m_preview->filePath = m_previewPath;
    m_preview->dlpItem = item;
    m_preview->viewDidLoad();
}
