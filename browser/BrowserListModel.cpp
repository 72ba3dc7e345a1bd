/*
 * Serves folder levels to Qt's views from a cache filled on demand. Two hashes carry the state:
 * the rows of each level read so far, and the parent of each item in those rows; they must change
 * together. An index holds its row and a raw pointer to its parent item, so turning it into an
 * item means looking up the parent's rows, which may call the provider. Reloading drops cached
 * levels between Qt's begin and end signals. Edits, drags and drops are passed on to handlers, and
 * these features stay off while no handler is set.
 */
#include "browser/BrowserListModel.h"

#include <QMimeData>

#include "browser/FileTypes.h"
#include "browser/ItemTexts.h"

#include <QFileInfo>

namespace {

// The order must follow the Column enum, because positions in this list are used as column numbers
// both ways.
const QStringList& identifiers()
{
    static const QStringList ids{QStringLiteral("Name"), QStringLiteral("Kind"), QStringLiteral("Length"),
                                 QStringLiteral("dateModified")};
    return ids;
}

// The size check matters: QString::left with a negative length returns the whole text, not an
// empty one.
QString dropLast(const QString& text, qsizetype count)
{
    return text.size() <= count ? QString() : text.left(text.size() - count);
}

} // namespace

BrowserListModel::BrowserListModel(QObject* parent) : QAbstractItemModel(parent) {}

QString BrowserListModel::columnIdentifier(int column)
{
    return column >= 0 && column < identifiers().size() ? identifiers().at(column) : QString();
}

int BrowserListModel::columnOf(const QString& identifier)
{
    return int(identifiers().indexOf(identifier));
}

// Nothing is read here. The views ask again after the reset, and rowsOf then fetches levels as
// they are needed.
void BrowserListModel::reloadData()
{
    beginResetModel();
    m_rows.clear();
    m_parents.clear();
    endResetModel();
}

void BrowserListModel::reloadItem(const DLPItem* item)
{
    if (!item)
        return;
    // The item's own row first: a rename changes what it shows.
    if (const QModelIndex own = indexOf(item); own.isValid())
        emit dataChanged(own, indexOf(item, ColumnCount - 1));
    if (!m_rows.contains(item))
        return;
    const QModelIndex parentIndex = indexOf(item);
    if (!parentIndex.isValid())
        return;
    const qsizetype oldCount = m_rows.value(item).size();
    // Qt's row signals need a last row no smaller than the first, so an empty level changes
    // without them. Three old rows are announced as 0 to 2.
    if (oldCount > 0) {
        beginRemoveRows(parentIndex, 0, int(oldCount - 1));
        forget(item);
        endRemoveRows();
    } else {
        forget(item);
    }
    // The index still resolves after forget, which drops what lies below the item but not the
    // item's own entry.
    const QList<DLPItemRef> fresh = m_children ? m_children(itemAt(parentIndex)) : QList<DLPItemRef>();
    if (fresh.isEmpty()) {
        // The empty list is stored too: it marks the level as read, so rowsOf does not ask the
        // provider again.
        m_rows.insert(item, fresh);
        return;
    }
    beginInsertRows(parentIndex, 0, int(fresh.size() - 1));
    m_rows.insert(item, fresh);
    for (const DLPItemRef& child : fresh)
        m_parents.insert(child.get(), item);
    endInsertRows();
}

// Works down through the opened folders below, so no parent link is left behind for a dropped row.
// Taking the list out first keeps the children alive while their pointers serve as keys.
void BrowserListModel::forget(const DLPItem* parent)
{
    const QList<DLPItemRef> rows = m_rows.take(parent);
    for (const DLPItemRef& child : rows) {
        m_parents.remove(child.get());
        if (m_rows.contains(child.get()))
            forget(child.get());
    }
}

// Reads a level on first use, hence the mutable hashes. The provider wants a DLPItemRef, so a raw
// parent is first found again through its own index, which can read the level above. A parent no
// longer listed gets an empty level. The returned reference lasts until m_rows next changes, so
// don't keep it across another lookup.
const QList<DLPItemRef>& BrowserListModel::rowsOf(const DLPItem* parent) const
{
    auto it = m_rows.find(parent);
    if (it == m_rows.end()) {
        DLPItemRef parentRef;
        if (parent) {
            const QModelIndex parentIndex = indexOf(parent);
            parentRef = itemAt(parentIndex);
        }
        QList<DLPItemRef> rows = m_children && (parentRef || !parent) ? m_children(parentRef) : QList<DLPItemRef>();
        for (const DLPItemRef& child : rows)
            m_parents.insert(child.get(), parent);
        it = m_rows.insert(parent, rows);
    }
    return it.value();
}

// Gives null for an invalid index or a row past the end, as an index kept from before a reload can
// have.
DLPItemRef BrowserListModel::itemAt(const QModelIndex& index) const
{
    if (!index.isValid())
        return nullptr;
    const auto* parent = static_cast<const DLPItem*>(index.internalPointer());
    const QList<DLPItemRef>& rows = rowsOf(parent);
    return index.row() < rows.size() ? rows.at(index.row()) : nullptr;
}

// Finds items of levels already read; an item whose level was not read, or was forgotten, gives an
// invalid index. The search is linear in the level's rows.
QModelIndex BrowserListModel::indexOf(const DLPItem* item, int column) const
{
    if (!item || !m_parents.contains(item))
        return {};
    const DLPItem* parent = m_parents.value(item);
    const QList<DLPItemRef>& rows = rowsOf(parent);
    for (qsizetype row = 0; row < rows.size(); ++row) {
        if (rows.at(row).get() == item)
            return createIndex(int(row), column, const_cast<DLPItem*>(parent));
    }
    return {};
}

// An index's internal pointer is its parent item, so that a row can be found again by position.
QModelIndex BrowserListModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= ColumnCount)
        return {};
    const DLPItem* parentItem = nullptr;
    if (parent.isValid()) {
        const DLPItemRef ref = itemAt(parent);
        if (!ref)
            return {};
        parentItem = ref.get();
    }
    if (row >= rowsOf(parentItem).size())
        return {};
    return createIndex(row, column, const_cast<DLPItem*>(parentItem));
}

QModelIndex BrowserListModel::parent(const QModelIndex& index) const
{
    if (!index.isValid())
        return {};
    const auto* parentItem = static_cast<const DLPItem*>(index.internalPointer());
    return parentItem ? indexOf(parentItem) : QModelIndex();
}

int BrowserListModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return 0;
    if (!parent.isValid())
        return int(rowsOf(nullptr).size());
    const DLPItemRef item = itemAt(parent);
    // Counting a folder's rows reads it through the provider, whereas hasChildren answers from the
    // item alone, so a closed folder can show as openable unread.
    return item && !item->IsFile ? int(rowsOf(item.get()).size()) : 0;
}

int BrowserListModel::columnCount(const QModelIndex&) const
{
    return ColumnCount;
}

// Every folder can be opened; opening it lists it.
bool BrowserListModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return true;
    if (parent.column() > 0)
        return false;
    const DLPItemRef item = itemAt(parent);
    return item && !item->IsFile;
}

QVariant BrowserListModel::data(const QModelIndex& index, int role) const
{
    const DLPItemRef item = itemAt(index);
    if (!item)
        return {};
    switch (index.column()) {
    case NameColumn:
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return item->Name;
        if (role == Qt::DecorationRole) {
            const QIcon icon = item->IsFile ? fileTypeIcon(item->Name) : folderIcon();
            return icon.isNull() ? QVariant() : QVariant(icon);
        }
        if (role == RestrictedRole)
            return item->downloadDisabled;
        // Without a value this falls through to the invalid variant, which tells the delegate to
        // draw no bar.
        if (role == UploadProgressRole && m_progress) {
            if (const std::optional<double> value = m_progress(*item))
                return *value;
        }
        return {};
    case KindColumn:
        return role == Qt::DisplayRole ? QVariant(kindColumnText(*item)) : QVariant();
    case LengthColumn:
        if (role == Qt::DisplayRole)
            return item->IsFile ? byteCountText(item->Length) : QStringLiteral("--");
        return {};
    case DateColumn:
        return role == Qt::DisplayRole ? QVariant(dateModifiedText(item->dateModified)) : QVariant();
    default:
        return {};
    }
}

QVariant BrowserListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case NameColumn: return QStringLiteral("Name");
    case KindColumn: return QStringLiteral("Kind");
    case LengthColumn: return QStringLiteral("Size");
    case DateColumn: return QStringLiteral("Date Modified");
    default: return {};
    }
}

Qt::ItemFlags BrowserListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == NameColumn && !hasChildren(index))
        flags |= Qt::ItemNeverHasChildren;
    if (index.column() == NameColumn && renameHandler)
        flags |= Qt::ItemIsEditable;
    if (dragHandler && (!dragAllowed || dragAllowed())) {
        // A restricted item never leaves the browser, not even by a drag inside it.
        const DLPItemRef item = itemAt(index);
        if (item && !item->downloadDisabled)
            flags |= Qt::ItemIsDragEnabled;
    }
    if (dropHandler)
        flags |= Qt::ItemIsDropEnabled;
    return flags;
}

QStringList BrowserListModel::mimeTypes() const
{
    return {QStringLiteral("application/x-brackenhold-dlpitem"), QStringLiteral("text/uri-list")};
}

QMimeData* BrowserListModel::mimeData(const QModelIndexList& indexes) const
{
    if (!dragHandler || (dragAllowed && !dragAllowed()))
        return nullptr;
    QList<DLPItemRef> items;
    for (const QModelIndex& index : indexes) {
        const DLPItemRef item = itemAt(index);
        // A selected row can bring an index per column, so one column stands for the row.
        if (item && index.column() == 0 && !item->downloadDisabled && !items.contains(item))
            items.append(item);
    }
    return items.isEmpty() ? nullptr : dragHandler(items);
}

bool BrowserListModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int, const QModelIndex&) const
{
    return dropHandler && data
           && (data->hasUrls() || data->hasFormat(QStringLiteral("application/x-brackenhold-dlpitem")));
}

bool BrowserListModel::dropMimeData(const QMimeData* data, Qt::DropAction, int row, int, const QModelIndex& parent)
{
    // Children hang below column 0, so a drop over another column is moved to it. An invalid
    // parent stays invalid.
    return dropHandler && data && dropHandler(data, row, parent.sibling(parent.row(), 0));
}

bool BrowserListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    const DLPItemRef item = itemAt(index);
    if (role != Qt::EditRole || !item || !renameHandler || value.toString() == item->Name)
        return false;
    renameHandler(item, value.toString());
    return false;
}

std::optional<double> uploadProgressValue(const DLPItem& item, const QVariantMap& uploadProgress)
{
    const QString& path = item.fullPath;
    const QString& name = item.Name;
    const QString base = path.endsWith(name) ? dropLast(path, name.size()) : path;
    const QString baseForKey1 = base.endsWith(QLatin1Char('\\')) ? dropLast(base, 1) : base;
    const qsizetype extension = QFileInfo(name).suffix().size();
    // For "\Docs\budget.xlsx" the first two keys both end up as "/Docs/budget." and the third,
    // cutting 4 + 5 characters, as "/Docs/bu". The first two part at the top level: a bare
    // "plan.pdf" gives "/plan" and "plan".
    QStringList keys{baseForKey1 + QLatin1Char('/') + dropLast(name, 4), base + dropLast(name, 4),
                     base + dropLast(name, extension + 5)};
    for (QString& key : keys) {
        key.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QVariant value = uploadProgress.value(key);
        if (value.typeId() == QMetaType::Double)
            return value.toDouble();
    }
    return std::nullopt;
}
