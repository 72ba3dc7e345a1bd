#pragma once

#include "browser/DLPItem.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <optional>

/// "dd MMMM, HH:mm" in the user's locale and time zone; no year.
QString infoDateText(const QDateTime& date);

/// The information block both the preview pane and the Get-Info window show for an item.
struct ItemInfoFields {
    QPointer<QLabel> imageView;
    QPointer<QLabel> titleTextField;
    QPointer<QLabel> subtitleTextField;
    QPointer<QLabel> sizeTextField;
    QPointer<QLabel> infoKindTextField;
    QPointer<QLabel> infoSizeTextField;
    QPointer<QLabel> infoWhereTextField;
    QPointer<QLabel> infoCreatedTextField;
    QPointer<QLabel> infoModifiedTextField;

    /// Lays the fields out in `parent` (header with icon, name, date and size; then the grid).
    void build(QWidget* parent, int iconSize);
    void fill(const DLPItem& item);
};

/// The Get-Info window of one item: title "<Name> Info" and the information block.
class InfoWindow : public QWidget
{
    Q_OBJECT
public:
    explicit InfoWindow(QWidget* parent = nullptr);

    DLPItemRef dlpItem;
    ItemInfoFields fields;

    /// Fills the window from dlpItem (nothing without one) and shows it.
    void showWindow();
};

/// The pane beside a selected file: a preview of the local copy by its type (images, PDF and
/// text; a large icon otherwise) above the information block.
class PreviewController : public QWidget
{
    Q_OBJECT
public:
    explicit PreviewController(QWidget* parent = nullptr);

    std::optional<QString> filePath;
    DLPItemRef dlpItem;
    ItemInfoFields fields;

    /// Builds the preview for filePath and fills the block; a second look after five seconds
    /// shows a copy that finished downloading meanwhile.
    void viewDidLoad();
    /// Loads the preview of filePath again.
    void refreshPreview();
    QWidget* previewContainer() const { return m_previewContainer; }
    /// What the preview shows: "image", "pdf", "text", "icon" or "" before loading.
    QString previewKind() const { return m_previewKind; }

private:
    QWidget* m_previewContainer = nullptr;
    QWidget* m_previewView = nullptr;
    QString m_previewKind;
};
