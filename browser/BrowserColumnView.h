#pragma once

#include "browser/DLPItem.h"
#include "transfers/LocalEditController.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QPointer>
#include <QTemporaryDir>
#include <QWidget>

#include <memory>
#include <optional>

class DLPController;
class PreviewController;
class QAbstractItemView;
class QColumnView;
class QLabel;

/// The column view's model over the window's own items: the first column is the virtual
/// root's children; every folder shows its loaded children sorted by name, unfiltered.
class BrowserColumnModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    explicit BrowserColumnModel(DLPController* window, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    /// File names can be edited in place; nothing is renamed from that editing.
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    DLPItemRef itemAt(const QModelIndex& index) const;
    QModelIndex indexOf(const DLPItem* item) const;
    /// Replaces the folder's children wholesale and shows them.
    void replaceChildren(const DLPItemRef& folder, const QList<DLPItemRef>& items);
    /// Shows the folder's current children, when its column was shown.
    void refreshChildren(const DLPItemRef& folder);
    /// Reads the virtual root again (a new share list).
    void reset();

private:
    const QList<DLPItemRef>& rowsOf(const DLPItem* folder) const;

    DLPController* m_window;
    // The sorted rows each shown folder had when the view last asked, and who holds whom.
    mutable QHash<const DLPItem*, QList<DLPItemRef>> m_rows;
    mutable QHash<const DLPItem*, const DLPItem*> m_parentOf;
};

/// The column view with the preview pane at its right for a selected file.
class BrowserColumnView : public QWidget
{
    Q_OBJECT
public:
    /// Files up to this size are downloaded for their preview; larger ones get an empty stand-in.
    static constexpr quint64 previewDownloadLimit = 5242880;
    /// The width of the column that shows a file's preview.
    static constexpr int previewWidth = 500;
    /// The least width a folder's column is narrowed to beside a preview.
    static constexpr int leastColumnWidth = 100;

    explicit BrowserColumnView(DLPController* window, QWidget* parent = nullptr);
    ~BrowserColumnView() override;

    QColumnView* columnView() const { return m_columnView; }
    BrowserColumnModel* model() const { return m_model; }
    PreviewController* previewController() const { return m_preview; }
    /// The local path the preview shows, and whether it is being downloaded.
    std::optional<QString> previewPath() const { return m_previewPath; }
    bool previewDownloaded() const { return m_previewDownload != nullptr; }
    /// Listings sent by clicks whose answer is still awaited and still wanted.
    int pendingListings() const { return m_pendingListings; }
    QString errorText() const;

    /// A click on a row: the item becomes the menu's; a folder is listed, becomes the current
    /// item and its column is shown. A later click makes an earlier click's listing moot.
    void selectAction(const QModelIndex& index);
    /// Shows the preview of a file row.
    void showPreview(const QModelIndex& index);
    /// The share list changed.
    void reloadRoot();
    /// The folder shown (the window's current item) shows its current children.
    void reloadLastColumn();
    /// Selects the way down to `folder` so that its children show in the last column; as far
    /// down as the loaded folders reach. Lists nothing.
    void openAt(const DLPItemRef& folder);
    /// A double click on a row: a file's name becomes editable in its column.
    void doubleAction(const QModelIndex& index);
    /// The shown column holding `index`, if any.
    QAbstractItemView* columnOf(const QModelIndex& index) const;
    /// The width of the preview's column; 0 before it is first shown.
    int previewColumnWidth() const;

signals:
    void listingEnded(const QString& path, bool ok);

private:
    void dropPreviewCopy();
    void fitColumnsBesidePreview();

    DLPController* m_window;
    QColumnView* m_columnView;
    BrowserColumnModel* m_model;
    PreviewController* m_preview;
    QLabel* m_error;
    quint64 m_clickGeneration = 0;
    int m_pendingListings = 0;
    std::optional<QString> m_previewPath;
    std::shared_ptr<LocalEditController> m_previewDownload;
    std::unique_ptr<QTemporaryDir> m_previewPlaceholder;
};
