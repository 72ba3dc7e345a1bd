#pragma once

#include "browser/DLPItem.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QVariantMap>

#include <functional>
#include <optional>

/// The tree of the main list: the current folder's displayed children, and below every opened
/// folder its own. Each level's rows are read once from the provider and kept until that level
/// is reloaded, so that indexes stay valid while the items change underneath.
class BrowserListModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Column { NameColumn = 0, KindColumn, LengthColumn, DateColumn, ColumnCount };
    enum Role {
        RestrictedRole = Qt::UserRole + 1, ///< bool: show the "[restricted]" label
        UploadProgressRole,                 ///< double 0..1 while an upload of the item runs, else invalid
    };

    /// The rows below a parent; a null parent asks for the top level.
    using ChildrenProvider = std::function<QList<DLPItemRef>(const DLPItemRef& parent)>;
    using ProgressProvider = std::function<std::optional<double>(const DLPItem& item)>;

    explicit BrowserListModel(QObject* parent = nullptr);

    void setChildrenProvider(ChildrenProvider provider) { m_children = std::move(provider); }
    void setProgressProvider(ProgressProvider provider) { m_progress = std::move(provider); }

    /// The column's identifier, which is also its sort key: "Name", "Kind", "Length", "dateModified".
    static QString columnIdentifier(int column);
    static int columnOf(const QString& identifier);

    /// Reads every level afresh.
    void reloadData();
    /// Shows the item's own row again and reads the rows below it afresh (when that level was shown).
    void reloadItem(const DLPItem* item);

    DLPItemRef itemAt(const QModelIndex& index) const;
    QModelIndex indexOf(const DLPItem* item, int column = 0) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    /// A name edited in place goes here; the row changes when the rename has ended.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    std::function<void(const DLPItemRef& item, const QString& text)> renameHandler;
    /// Drags and drops, set by the window's transfers: the data for dragged items, whether the
    /// folder shown lets items be dragged out, and a drop before `row` of `parent` (-1: on it).
    std::function<QMimeData*(const QList<DLPItemRef>& items)> dragHandler;
    std::function<bool()> dragAllowed;
    std::function<bool(const QMimeData* data, int row, const QModelIndex& parent)> dropHandler;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column, const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column, const QModelIndex& parent) override;
    Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::CopyAction | Qt::MoveAction; }

private:
    const QList<DLPItemRef>& rowsOf(const DLPItem* parent) const;
    void forget(const DLPItem* parent);

    ChildrenProvider m_children;
    ProgressProvider m_progress;
    // Key nullptr: the top level.
    mutable QHash<const DLPItem*, QList<DLPItemRef>> m_rows;
    mutable QHash<const DLPItem*, const DLPItem*> m_parents;
};

/// The progress an upload of dropped files recorded for the item, looked up under the three
/// key forms the upload writes; nothing when none is a number.
std::optional<double> uploadProgressValue(const DLPItem& item, const QVariantMap& uploadProgress);
