// The context menu shared by the views: which item it acts on and which entries show.

#include "browser/DLPController.h"
#include "browser/BKHOutlineView.h"
#include "browser/BrowserListModel.h"

#include "common/BKHFileUtils.h"

#include <QAction>
#include <QListView>
#include <QMenu>

namespace {

QIcon menuImage(const QString& name)
{
    // The pictures are ours to choose: the theme's office document and web icons.
    return QIcon::fromTheme(name == QLatin1String("office365") ? QStringLiteral("x-office-document")
                                                               : QStringLiteral("text-html"));
}

} // namespace

QAction* DLPController::menuEntry(const QString& name) const
{
    return m_menuEntries.value(name);
}

void DLPController::buildContextMenu()
{
    m_contextMenu = new QMenu(this);
    m_contextMenu->setObjectName(QStringLiteral("contextMenu"));
    const auto add = [this](QMenu* menu, const char* name, const QString& title, std::function<void()> action) {
        QAction* entry = menu->addAction(title);
        entry->setObjectName(QString::fromLatin1(name));
        if (action)
            connect(entry, &QAction::triggered, this, action);
        m_menuEntries.insert(entry->objectName(), entry);
        return entry;
    };
    add(m_contextMenu, "openOnlineMenuItem", QStringLiteral("Open Online"), [this] { openOnlinePressed(); });
    add(m_contextMenu, "editLocalMenuItem", QStringLiteral("Edit Locally"), [this] { editLocallyPressed(); });
    add(m_contextMenu, "coEditMenuItem", QStringLiteral("Co-Edit"), [this] { coEditPressed(); });
    m_contextMenu->addSeparator();
    auto* newMenu = new QMenu(QStringLiteral("New"), m_contextMenu);
    QAction* newEntry = m_contextMenu->addMenu(newMenu);
    newEntry->setObjectName(QStringLiteral("newSubMenuItem"));
    m_menuEntries.insert(newEntry->objectName(), newEntry);
    add(newMenu, "newFolderMenuItem", QStringLiteral("Folder"), [this] { createNewFolder(); });
    add(newMenu, "wordMenuItem", QStringLiteral("Word Document"), [this] { createOfficeDocument(QStringLiteral("docx")); });
    add(newMenu, "excelMenuItem", QStringLiteral("Excel Workbook"), [this] { createOfficeDocument(QStringLiteral("xlsx")); });
    add(newMenu, "powerpointMenuItem", QStringLiteral("PowerPoint Presentation"),
        [this] { createOfficeDocument(QStringLiteral("pptx")); });
    m_contextMenu->addSeparator();
    add(m_contextMenu, "cutMenuItem", QStringLiteral("Cut"), [this] { copyOperation(true); });
    add(m_contextMenu, "copyMenuItem", QStringLiteral("Copy"), [this] { copyOperation(false); });
    add(m_contextMenu, "pasteMenuItem", QStringLiteral("Paste"), [this] { pasteItems(); });
    m_contextMenu->addSeparator();
    add(m_contextMenu, "renameMenuItem", QStringLiteral("Rename"), [this] { renamePressed(); });
    add(m_contextMenu, "saveMenuItem", QStringLiteral("Save a Copy"), [this] { saveCopyPressed(); });
    add(m_contextMenu, "deleteMenuItem", QStringLiteral("Delete"), [this] { deleteSelectedItems(); });
    m_contextMenu->addSeparator();
    auto* shareMenu = new QMenu(QStringLiteral("Share"), m_contextMenu);
    QAction* shareEntry = m_contextMenu->addMenu(shareMenu);
    shareEntry->setObjectName(QStringLiteral("shareMenuItem"));
    m_menuEntries.insert(shareEntry->objectName(), shareEntry);
    add(shareMenu, "shareInternallyMenuItem", QStringLiteral("Share Internally"), [this] { shareInternally(); });
    add(shareMenu, "sharePubliclyMenuItem", QStringLiteral("Share Publicly"), [this] { sharePublicly(); });
    add(m_contextMenu, "infoMenuItem", QStringLiteral("Get Info"), [this] { infoPressed(); });

    // The standard keys of the window reach the same operations.
    const auto shortcut = [this](QKeySequence keys, std::function<void()> action) {
        auto* entry = new QAction(this);
        entry->setShortcut(keys);
        entry->setShortcutContext(Qt::WindowShortcut);
        connect(entry, &QAction::triggered, this, action);
        addAction(entry);
    };
    shortcut(QKeySequence::Cut, [this] { copyOperation(true); });
    shortcut(QKeySequence::Copy, [this] { copyOperation(false); });
    shortcut(QKeySequence::Paste, [this] { pasteItems(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_N), [this] { newFolderWithSelectionPressed(); });
    // Rename and delete by key only where the menu would offer them for the same selection.
    const auto offered = [this](const char* entry) {
        menuWillOpen();
        return menuEntry(QString::fromLatin1(entry))->isVisible();
    };
    shortcut(QKeySequence(Qt::Key_F2), [this, offered] {
        if (offered("renameMenuItem"))
            renamePressed();
    });
    shortcut(QKeySequence(Qt::Key_Delete), [this, offered] {
        if (!selectedItems().isEmpty() && offered("deleteMenuItem"))
            deleteSelectedItems();
    });
    shortcut(QKeySequence(Qt::Key_F5), [this] { refreshCurrentItem(); });

    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_outlineView), static_cast<QAbstractItemView*>(m_collectionView)}) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& point) {
            menuWillOpen(view == m_outlineView ? m_outlineView->indexAt(point) : QModelIndex());
            m_contextMenu->popup(view->viewport()->mapToGlobal(point));
        });
    }
    m_listModel->renameHandler = [this](const DLPItemRef& item, const QString& text) {
        m_menuSelectedItem = item;
        renameItem(item, text);
    };
}

void DLPController::menuWillOpen(const QModelIndex& clickedRow)
{
    if (viewType() == ListView) {
        QItemSelectionModel* selection = m_outlineView->selectionModel();
        if (clickedRow.isValid())
            selection->select(clickedRow, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        const QModelIndexList rows = selection->selectedRows();
        if (!rows.isEmpty()) {
            // The lowest selected row, as the list shows it.
            QModelIndex lowest;
            for (QModelIndex row = m_listModel->index(0, 0); row.isValid(); row = m_outlineView->indexBelow(row)) {
                if (selection->isSelected(row)) {
                    lowest = row;
                    break;
                }
            }
            if (const DLPItemRef item = m_listModel->itemAt(lowest))
                m_menuSelectedItem = item;
        }
    }
    const bool several = viewType() == ListView ? m_outlineView->selectionModel()->selectedRows().size() > 1
                                                : m_collectionView->selectionModel()->selectedIndexes().size() > 1;
    static const char* hiddenFirst[] = {"shareMenuItem", "saveMenuItem", "pasteMenuItem", "deleteMenuItem", "copyMenuItem",
                                        "cutMenuItem", "infoMenuItem", "renameMenuItem", "openOnlineMenuItem",
                                        "editLocalMenuItem", "coEditMenuItem"};
    for (const char* name : hiddenFirst)
        menuEntry(QString::fromLatin1(name))->setVisible(false);
    const auto show = [this](const char* name, bool visible) { menuEntry(QString::fromLatin1(name))->setVisible(visible); };
    const bool currentAllows = !m_currentItem || !m_currentItem->downloadDisabled;

    if (several) {
        show("copyMenuItem", currentAllows);
        show("cutMenuItem", currentAllows);
        show("deleteMenuItem", currentAllows);
        return;
    }
    const DLPItemRef item = m_menuSelectedItem;
    if (!item) {
        show("newSubMenuItem", currentAllows);
        show("pasteMenuItem", true);
        return;
    }
    if (item->IsFile && item->blocked)
        return;
    const bool allows = !item->downloadDisabled;
    for (const char* name : {"copyMenuItem", "cutMenuItem", "deleteMenuItem", "renameMenuItem", "saveMenuItem",
                             "editLocalMenuItem", "newSubMenuItem"})
        show(name, allows);
    show("pasteMenuItem", true);
    show("infoMenuItem", true);
    show("shareMenuItem", item->provider != QLatin1String("OneDrive"));
    show("coEditMenuItem", item->coEditUrl.has_value());
    QAction* openOnline = menuEntry(QStringLiteral("openOnlineMenuItem"));
    if (item->IsFile) {
        const QString image = isOfficeDocument(item->Name) && item->wopiLink ? QStringLiteral("office365") : QStringLiteral("smallIcon");
        openOnline->setIcon(menuImage(image));
        openOnline->setProperty("imageName", image);
        openOnline->setVisible(item->wopiLink.has_value());
    }
}
