#include "browser/DLPController.h"

#include "browser/BKHOutlineView.h"
#include "browser/BrowserListModel.h"
#include "browser/FileTypes.h"
#include "browser/ItemOrdering.h"
#include "common/Session.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QToolButton>
#include <QTreeWidget>

void DLPController::setCurrentItem(const DLPItemRef& item, bool listed)
{
    if (item && !listed && (!m_currentItem || item->hashValue() != m_currentItem->hashValue())) {
        loadDirectory(item, [this, item](const QList<DLPItemRef>& items, const std::optional<QString>& error) {
            // A failed listing keeps what the folder showed.
            if (!error)
                item->child = mergeItems(item->child, items);
            sort(m_sortKey, *item);
            QMetaObject::invokeMethod(this, &DLPController::reloadViews, Qt::QueuedConnection);
        });
    }
    // A failure about the folder left behind no longer concerns what the window shows.
    if (m_failedListing && m_failedListing != item)
        noteListingResult(m_failedListing, std::nullopt);
    m_currentItem = item;
    if (item) {
        m_titleLabel->setText(item->Name);
        followShareInSideList(item->fullPath);
    }
    QMetaObject::invokeMethod(this, [this] { m_listModel->reloadData(); }, Qt::QueuedConnection);
    if (m_currentItem)
        updatePathMenu(m_currentItem->fullPath);
}

void DLPController::goBack()
{
    navigate(m_navigationStack, m_navigationBackStack);
}

void DLPController::goForward()
{
    navigate(m_navigationBackStack, m_navigationStack);
}

void DLPController::navigate(Stack<DLPItemRef>& from, Stack<DLPItemRef>& to)
{
    if (from.storage.isEmpty())
        return;
    const DLPItemRef item = from.storage.takeLast();
    to.storage.append(m_currentItem);
    setCurrentItem(item);
}

void DLPController::showSharesAtRoot()
{
    // The share list has no dates; the rows the root showed keep theirs.
    for (const DLPItemRef& share : std::as_const(m_dlpFolders)) {
        if (share->dateModified)
            continue;
        for (const DLPItemRef& shown : std::as_const(m_root->child)) {
            if (shown->Name == share->Name && shown->dateModified) {
                share->dateModified = shown->dateModified;
                break;
            }
        }
    }
    m_root->child = m_dlpFolders;
}

void DLPController::reloadRoot()
{
    reloadShares();
    showSharesAtRoot();
    m_navigationStack.storage.append(m_root);
    setCurrentItem(m_root);
}

void DLPController::enterItem(const DLPItemRef& item)
{
    if (!item)
        return;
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
        m_menuSelectedItem = nullptr;
        QMetaObject::invokeMethod(this, [this] { m_listModel->reloadData(); }, Qt::QueuedConnection);
    });
}

void DLPController::listRootThen(const std::function<void()> next)
{
    const bool sent = Session::token().has_value();
    loadDirectory(m_root, [this, next](const QList<DLPItemRef>& items, const std::optional<QString>& error) {
        if (!error) {
            QList<DLPItemRef> restricted;
            for (const DLPItemRef& item : items) {
                if (item->downloadDisabled)
                    restricted.append(item);
            }
            m_root->child = restricted;
        }
        sort(m_sortKey, *m_root);
        m_listModel->reloadData();
        next();
    });
    // Without a session nothing is listed and nothing can be shown.
    if (!sent)
        loading = false;
}

void DLPController::open(const QString& path, bool showIcons)
{
    if (showIcons)
        changeViewType(IconView);
    if (m_root->child.isEmpty())
        listRootThen([this, path] { selectShare(path); });
    else
        selectShare(path);
}

void DLPController::selectShare(const QString& path)
{
    QList<DLPItemRef> candidates = m_currentItem ? displayedChildren(m_currentItem) : QList<DLPItemRef>();
    candidates += m_root->child;
    // The root's own listing replaces the share roots ("dav\\Share" paths) until the next share
    // refresh; the side list's shares must still be found meanwhile.
    candidates += m_dlpFolders;
    DLPItemRef share;
    for (const DLPItemRef& candidate : candidates) {
        if (candidate->fullPath == path) {
            share = candidate;
            break;
        }
    }
    // Nothing to show: the shell may open the window again.
    if (!share || !Session::token()) {
        loading = false;
        return;
    }
    loadDirectory(share, [this, share, path](const QList<DLPItemRef>& items, const std::optional<QString>& error) {
        if (!error)
            share->child = items;
        setCurrentItem(share);
        loading = false;
        if (!share->IsFile)
            selectShareRow(path.mid(1));
        QMetaObject::invokeMethod(this, &DLPController::showWindow, Qt::QueuedConnection);
    });
}

// "/Sales\\Reports" and "dav\\Sales\\Reports" are both in the share "Sales"; the root is in none.
void DLPController::followShareInSideList(const QString& path)
{
    QStringList components = path.split(QLatin1Char('\\'));
    if (components.first() == QLatin1String("dav"))
        components.removeFirst();
    QString share = components.isEmpty() ? QString() : components.first();
    if (share.startsWith(QLatin1Char('/')))
        share.remove(0, 1);
    QTreeWidgetItem* row = nullptr;
    for (int i = 0; i < m_sharesRow->childCount() && i < m_dlpFolders.size(); ++i) {
        if (!share.isEmpty() && m_dlpFolders.at(i)->Name == share) {
            row = m_sharesRow->child(i);
            break;
        }
    }
    if (row && row->isSelected() && m_sideOutlineView->selectedItems().size() == 1)
        return;
    m_updatingSideList = true;
    m_sideOutlineView->clearSelection();
    if (row)
        row->setSelected(true);
    m_updatingSideList = false;
}

void DLPController::selectShareRow(const QString& name)
{
    for (qsizetype i = 0; i < m_dlpFolders.size(); ++i) {
        if (m_dlpFolders.at(i)->Name == name) {
            rebuildSideList({int(i) + 1});
            return;
        }
    }
}

void DLPController::updatePathMenu(const QString& path)
{
    QStringList components = path.split(QLatin1Char('\\'));
    components.removeLast();
    m_pathMenu->clear();
    const QIcon icon = folderIcon();
    for (qsizetype i = 0; i < components.size(); ++i) {
        QString title = components.at(i);
        if (title.startsWith(QLatin1Char('/')))
            title.remove(0, 1);
        QAction* action = m_pathMenu->addAction(title);
        if (!icon.isNull())
            action->setIcon(QIcon(icon.pixmap(16, 16)));
        action->setData(int(i));
        const int tag = int(i);
        connect(action, &QAction::triggered, this, [this, tag] { selectPathMenuEntry(tag); });
    }
}

void DLPController::showTitleMenu()
{
    if (!m_pathMenu->isEmpty())
        m_pathMenu->popup(m_titleLabel->mapToGlobal(QPoint(0, m_titleLabel->height())));
}

void DLPController::selectPathMenuEntry(int tag)
{
    if (!m_currentItem || tag < 0)
        return;
    const QStringList components = m_currentItem->fullPath.split(QLatin1Char('\\')).mid(0, tag + 1);
    DLPItemRef ancestor = DLPItem::make();
    ancestor->Name = components.last();
    if (ancestor->Name.startsWith(QLatin1Char('/')))
        ancestor->Name.remove(0, 1);
    ancestor->fullPath = components.join(QLatin1Char('\\'));
    loadDirectory(ancestor, [this, ancestor](const QList<DLPItemRef>& items, const std::optional<QString>&) {
        ancestor->child = items;
        setCurrentItem(ancestor);
        loading = false;
        m_navigationStack.storage.append(ancestor);
        selectShareRow(ancestor->fullPath.mid(1));
        QMetaObject::invokeMethod(this, &DLPController::showWindow, Qt::QueuedConnection);
    });
}

// ---- The side list ----

void DLPController::reloadShares()
{
    const QList<int> selected = selectedSideRows();
    const QList<DLPItemRef> fresh = makeShareRoots(sortShares(Session::shares().value_or(QList<BKHShare>())));
    m_dlpFolders = mergeItems(m_dlpFolders, fresh);
    rebuildSideList(selected);
}

QList<int> DLPController::selectedSideRows() const
{
    QList<int> rows;
    for (int i = 0; i < m_sharesRow->childCount(); ++i) {
        if (m_sharesRow->child(i)->isSelected())
            rows.append(i + 1);
    }
    return rows;
}

// Rows count from the "Shares" row (0); selections are restored by position, not by item.
void DLPController::rebuildSideList(const QList<int>& selectedRows)
{
    m_updatingSideList = true;
    m_sideOutlineView->clearSelection();
    qDeleteAll(m_sharesRow->takeChildren());
    for (qsizetype i = 0; i < m_dlpFolders.size(); ++i) {
        const DLPItemRef& share = m_dlpFolders.at(i);
        QString text = share->Name;
        if (share->downloadDisabled)
            text += QStringLiteral(" [restricted]");
        auto* row = new QTreeWidgetItem(m_sharesRow, {text});
        row->setData(0, Qt::UserRole, int(i));
    }
    m_sharesRow->setExpanded(true);
    for (int row : selectedRows) {
        if (row >= 1 && row <= m_sharesRow->childCount())
            m_sharesRow->child(row - 1)->setSelected(true);
    }
    m_updatingSideList = false;
}

void DLPController::sideSelectionChanged()
{
    if (m_updatingSideList)
        return;
    const QList<QTreeWidgetItem*> selected = m_sideOutlineView->selectedItems();
    if (selected.size() != 1)
        return;
    m_sidePressShown = QGuiApplication::mouseButtons() != Qt::NoButton;
    showShareOfRow(selected.first());
}

// Choosing the share that is already selected shows it again, as choosing any other does.
void DLPController::sideRowPressed(QTreeWidgetItem* row)
{
    if (m_sidePressShown) {
        m_sidePressShown = false;
        return;
    }
    if (row && row->isSelected())
        showShareOfRow(row);
}

void DLPController::showShareOfRow(QTreeWidgetItem* row)
{
    if (row->parent() != m_sharesRow)
        return;
    const int index = row->data(0, Qt::UserRole).toInt();
    if (index < 0 || index >= m_dlpFolders.size())
        return;
    const QString path = m_dlpFolders.at(index)->fullPath;
    // The root becomes current without a listing of its own; the share's listing follows.
    m_currentItem = m_root;
    if (!m_root->child.isEmpty())
        selectShare(path);
    else
        listRootThen([this, path] { selectShare(path); });
}
