#include "browser/DLPController.h"

#include "browser/BKHOutlineView.h"
#include "browser/BrowserColumnView.h"
#include "browser/BrowserListModel.h"
#include "browser/ItemOrdering.h"
#include "common/Session.h"
#include "platform/core/Log.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QMenu>

#include <cstdio>

void DLPController::loadDirectory(const DLPItemRef& item, ListingCompletion completion)
{
    if (!item || item->IsFile || !Session::token())
        return;
    setIsLoading(true);
    ++m_listingsInFlight;
    QPointer<DLPController> self(this);
    sendFolderListing(item, [self, item, completion](const QList<DLPItemRef>& items, const std::optional<QString>& error) {
        // A window that went away takes nothing more; the request itself has ended.
        if (!self)
            return;
        --self->m_listingsInFlight;
        self->setIsLoading(false);
        self->noteListingResult(item, error);
        completion(items, error);
    });
}

// An empty folder and a folder that could not be listed must never look alike.
void DLPController::noteListingResult(const DLPItemRef& item, const std::optional<QString>& error)
{
    if (error) {
        m_failedListing = item;
        m_listingFailureLabel->setText(
            QStringLiteral("“%1” could not be listed: %2. Check your connection to the server, then press Refresh.")
                .arg(item->Name, *error));
        m_listingFailureLabel->show();
    } else if (m_failedListing == item) {
        m_failedListing = nullptr;
        m_listingFailureLabel->hide();
    }
}

void DLPController::refreshCurrentItem()
{
    if (m_currentItem) {
        std::printf("refreshCurrentItem: %s\n", m_currentItem->fullPath.toUtf8().constData());
        std::fflush(stdout);
        if (m_currentItem->fullPath == QLatin1String("dav")) {
            reloadRoot();
        } else {
            const DLPItemRef item = m_currentItem;
            loadDirectory(item, [this, item](const QList<DLPItemRef>& items, const std::optional<QString>& error) {
                // A failed refresh keeps what the folder showed.
                if (!error)
                    item->child = mergeItems(item->child, items);
                if (m_currentItem)
                    sort(m_sortKey, *m_currentItem);
                QMetaObject::invokeMethod(this, &DLPController::reloadViews, Qt::QueuedConnection);
            });
        }
    }
    if (m_menuSelectedItem) {
        const DLPItemRef item = m_menuSelectedItem;
        loadDirectory(item, [this, item](const QList<DLPItemRef>& items, const std::optional<QString>& error) {
            if (!error)
                item->child = mergeItems(item->child, items);
            sort(m_sortKey, *item);
            QMetaObject::invokeMethod(this, &DLPController::reloadViews, Qt::QueuedConnection);
        });
    }
}

void DLPController::sort(const QString& key, DLPItem& item)
{
    sortItemTree(item, key, m_sortKey, m_ascending);
}

QList<DLPItemRef> DLPController::displayedChildren(const DLPItemRef& item) const
{
    if (!item)
        return {};
    const QString text = m_searchTextField->text();
    return text.isEmpty() ? item->child : filterItems(item->child, text);
}

QList<DLPItemRef> DLPController::selectedItems() const
{
    QList<DLPItemRef> items;
    if (viewType() == ListView) {
        const QItemSelectionModel* selection = m_outlineView->selectionModel();
        for (QModelIndex row = m_listModel->index(0, 0); row.isValid(); row = m_outlineView->indexBelow(row)) {
            if (selection->isSelected(row)) {
                if (const DLPItemRef item = m_listModel->itemAt(row))
                    items.append(item);
            }
        }
        return items;
    }
    if (!m_currentItem)
        return items;
    const QList<DLPItemRef> shown = displayedChildren(m_currentItem);
    QList<int> positions;
    for (const QModelIndex& index : m_collectionView->selectionModel()->selectedIndexes()) {
        // A row selected whole holds one index per column; the icons show one of them.
        if (index.column() == m_collectionView->modelColumn() && !index.parent().isValid())
            positions.append(index.row());
    }
    std::sort(positions.begin(), positions.end());
    for (int position : positions) {
        if (position < shown.size())
            items.append(shown.at(position));
    }
    return items;
}

void DLPController::didClickTableColumn(const QString& identifier)
{
    if (identifier.isEmpty())
        return;
    if (identifier == m_sortKey)
        m_ascending = !m_ascending;
    else
        m_sortKey = identifier;
    sort(m_sortKey, *(m_currentItem ? m_currentItem : m_root));
    updateSortIndicator();
    reloadListKeepingExpansion();
}

// The arrow shows what the user sees: names A to Z, but sizes and dates largest and newest first.
void DLPController::updateSortIndicator()
{
    const int column = BrowserListModel::columnOf(m_sortKey);
    const bool inverted = m_sortKey == QLatin1String("Length") || m_sortKey == QLatin1String("dateModified");
    const bool upwards = m_ascending != inverted;
    m_outlineView->header()->setSortIndicator(column, upwards ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void DLPController::toggleColumn(const QString& identifier)
{
    QAction* entry = nullptr;
    for (QAction* action : m_headerMenu->actions()) {
        if (action->objectName() == identifier)
            entry = action;
    }
    if (!entry)
        return;
    const int column = BrowserListModel::columnOf(identifier);
    // A triggered checkable entry has flipped its own state already.
    if (column >= 0)
        m_outlineView->setColumnHidden(column, !entry->isChecked());
}

void DLPController::reloadViews()
{
    reloadListKeepingExpansion();
    m_browserView->reloadLastColumn();
}

// Folders the user opened stay open across a reload; reopening them does not list them again.
void DLPController::reloadListKeepingExpansion()
{
    QList<DLPItemRef> expanded;
    std::function<void(const QModelIndex&)> collect = [&](const QModelIndex& parent) {
        for (int row = 0; row < m_listModel->rowCount(parent); ++row) {
            const QModelIndex index = m_listModel->index(row, 0, parent);
            if (m_outlineView->isExpanded(index)) {
                expanded.append(m_listModel->itemAt(index));
                collect(index);
            }
        }
    };
    collect({});
    m_listModel->reloadData();
    m_restoringExpansion = true;
    m_listModel->rowCount({});
    for (const DLPItemRef& item : expanded) {
        const QModelIndex index = m_listModel->indexOf(item.get());
        if (index.isValid()) {
            m_outlineView->expand(index);
            m_listModel->rowCount(index);
        }
    }
    m_restoringExpansion = false;
}

void DLPController::listExpanded(const QModelIndex& index)
{
    if (m_restoringExpansion)
        return;
    const DLPItemRef item = m_listModel->itemAt(index);
    if (!item || item->IsFile)
        return;
    loadDirectory(item, [this, item](const QList<DLPItemRef>& items, const std::optional<QString>& error) {
        if (!error)
            item->child = mergeItems(item->child, items);
        sort(m_sortKey, *item);
        m_listModel->reloadItem(item.get());
    });
}

void DLPController::listDoubleClicked(const QModelIndex& index)
{
    enterItem(m_listModel->itemAt(index));
}

void DLPController::iconDoubleClicked(const QModelIndex& index)
{
    const DLPItemRef item = m_listModel->itemAt(index);
    if (!item)
        return;
    m_menuSelectedItem = item;
    if (item->IsFile) {
        openItem(item);
        return;
    }
    if (m_currentItem)
        m_navigationStack.storage.append(m_currentItem);
    setCurrentItem(item);
    loadDirectory(item, [this, item](const QList<DLPItemRef>& items, const std::optional<QString>& error) {
        if (!error)
            item->child = items;
        if (m_currentItem)
            sort(m_sortKey, *m_currentItem);
        QMetaObject::invokeMethod(this, [this, item] {
            // The list view opens the folder too, where it shows it as a row.
            if (const QModelIndex row = m_listModel->indexOf(item.get()); row.isValid())
                m_outlineView->expand(row);
            reloadListKeepingExpansion();
        }, Qt::QueuedConnection);
    });
}

void DLPController::searchTextChanged()
{
    // A search starts with the first character typed and ends when the field is empty again.
    const bool searching = !m_searchTextField->text().isEmpty();
    if (searching && !m_searching)
        BKH_LOG_INFO(QStringLiteral("searchFieldDidStartSearching"));
    BKH_LOG_INFO(QStringLiteral("searchField controlTextDidChange"));
    if (!searching && m_searching)
        BKH_LOG_INFO(QStringLiteral("searchFieldDidEndSearching"));
    m_searching = searching;
    reloadListKeepingExpansion();
}
