/*
 * Shows an item's details, either in a window of their own or below a preview of the local file.
 * Both widgets share one set of labels, which build() creates once and fill() writes from an item.
 * The owner sets the item, and for a preview the file path, before calling showWindow() or
 * viewDidLoad(); until then the labels hold no item data. The preview picks its view by MIME type
 * and ends with a type icon when nothing better can be shown.
 */
#include "browser/InfoWindow.h"

#include "browser/FileTypes.h"
#include "browser/ItemTexts.h"

#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLocale>
#include <QMimeDatabase>
#include <QPainter>
#include <QPdfDocument>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

// Local time with the system's month names and no year, such as "01 March, 10:20".
QString infoDateText(const QDateTime& date)
{
    return QLocale::system().toString(date.toLocalTime(), QStringLiteral("dd MMMM, HH:mm"));
}

// Must run before fill(), which uses the labels without checking them. The labels are children of
// `parent` and go away with it.
void ItemInfoFields::build(QWidget* parent, int iconSize)
{
    auto* layout = new QVBoxLayout;
    auto* header = new QHBoxLayout;
    imageView = new QLabel(parent);
    imageView->setObjectName(QStringLiteral("imageView"));
    imageView->setFixedSize(iconSize, iconSize);
    // Kept on the label so that fill() can ask for an icon of the same size without a field for
    // it.
    imageView->setProperty("iconSize", iconSize);
    header->addWidget(imageView);
    auto* titles = new QVBoxLayout;
    titleTextField = new QLabel(parent);
    titleTextField->setObjectName(QStringLiteral("titleTextField"));
    QFont bold = titleTextField->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    titleTextField->setFont(bold);
    titleTextField->setWordWrap(true);
    subtitleTextField = new QLabel(parent);
    subtitleTextField->setObjectName(QStringLiteral("subtitleTextField"));
    sizeTextField = new QLabel(parent);
    sizeTextField->setObjectName(QStringLiteral("sizeTextField"));
    titles->addWidget(titleTextField);
    titles->addWidget(subtitleTextField);
    titles->addWidget(sizeTextField);
    header->addLayout(titles, 1);
    layout->addLayout(header);

    auto* grid = new QFormLayout;
    grid->setLabelAlignment(Qt::AlignRight);
    const auto addRow = [&](QPointer<QLabel>& field, const char* name, const QString& label) {
        // The dashes stay visible for each value that fill() does not write.
        field = new QLabel(QStringLiteral("--"), parent);
        field->setObjectName(QString::fromLatin1(name));
        field->setTextInteractionFlags(Qt::TextSelectableByMouse);
        field->setWordWrap(true);
        grid->addRow(label, field);
    };
    addRow(infoKindTextField, "infoKindTextField", QStringLiteral("Kind:"));
    addRow(infoSizeTextField, "infoSizeTextField", QStringLiteral("Size:"));
    addRow(infoWhereTextField, "infoWhereTextField", QStringLiteral("Where:"));
    addRow(infoCreatedTextField, "infoCreatedTextField", QStringLiteral("Created:"));
    addRow(infoModifiedTextField, "infoModifiedTextField", QStringLiteral("Modified:"));
    layout->addLayout(grid);
    layout->addStretch(1);
    // A widget refuses a second layout, so an existing one has to go first.
    delete parent->layout();
    parent->setLayout(layout);
}

// Writes the labels from one item. An absent date leaves its label as it was, which is "--" in the
// rows after build().
void ItemInfoFields::fill(const DLPItem& item)
{
    const int iconSize = imageView->property("iconSize").toInt();
    // Folders skip the lookup by name, so a folder called "a.pdf" does not get a document icon.
    const QIcon icon = item.IsFile ? fileTypeIcon(item.Name) : folderIcon();
    imageView->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(iconSize, iconSize));
    titleTextField->setText(item.Name);
    if (item.dateModified)
        subtitleTextField->setText(QStringLiteral("Modified: ") + infoDateText(*item.dateModified));
    if (item.IsFile) {
        infoKindTextField->setText(typeDescription(item.Name).value_or(QStringLiteral("Document")));
        sizeTextField->setText(byteCountText(item.Length));
        infoSizeTextField->setText(byteCountText(item.Length));
    } else {
        infoKindTextField->setText(QStringLiteral("Folder"));
        sizeTextField->setText(QStringLiteral("--"));
        infoSizeTextField->setText(QStringLiteral("--"));
    }
    // Paths are built with both separators; the user reads one.
    infoWhereTextField->setText(QString(item.fullPath).replace(u'\\', u'/'));
    if (item.dateCreated)
        infoCreatedTextField->setText(infoDateText(*item.dateCreated));
    if (item.dateModified)
        infoModifiedTextField->setText(infoDateText(*item.dateModified));
}

InfoWindow::InfoWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("InfoWindow"));
    // The window deletes itself when closed, so it must be created with new, and a pointer kept to
    // it dangles after that.
    setAttribute(Qt::WA_DeleteOnClose);
    fields.build(this, 64);
    resize(360, 300);
}

void InfoWindow::showWindow()
{
    // Without an item the window still opens, with its dashes and no title of its own. With one,
    // each call fills the labels again.
    if (dlpItem) {
        setWindowTitle(dlpItem->Name + QStringLiteral(" Info"));
        fields.fill(*dlpItem);
    }
    show();
    raise();
}

PreviewController::PreviewController(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Preview"));
    auto* layout = new QVBoxLayout(this);
    m_previewContainer = new QWidget(this);
    m_previewContainer->setObjectName(QStringLiteral("previewContainer"));
    m_previewContainer->setLayout(new QVBoxLayout);
    m_previewContainer->layout()->setContentsMargins(0, 0, 0, 0);
    m_previewContainer->setMinimumHeight(220);
    // The stretch factors share the height 3 to 2 between preview and details.
    layout->addWidget(m_previewContainer, 3);
    auto* info = new QWidget(this);
    fields.build(info, 48);
    layout->addWidget(info, 2);
}

// Needs `filePath` for anything to happen. Without an item the preview is drawn once and the
// details stay blank.
void PreviewController::viewDidLoad()
{
    if (!filePath)
        return;
    refreshPreview();
    if (!dlpItem)
        return;
    fields.fill(*dlpItem);
    QPointer<PreviewController> self(this);
    // The file is read a second time after 5 seconds, so content that arrived or changed meanwhile
    // shows up. The timer is bound to this object and does not fire after its destruction.
    QTimer::singleShot(5000, this, [self] {
        if (self)
            self->refreshPreview();
    });
}

void PreviewController::refreshPreview()
{
    if (!filePath)
        return;
    // Cleared as well as deleted, because the test further down takes a null view to mean that
    // none was made yet. This also keeps a single view in the container on repeated calls.
    delete m_previewView;
    m_previewView = nullptr;
    const QString path = *filePath;
    // The lookup may read the file's content, so a wrong extension need not mislead it.
    const QString mime = QMimeDatabase().mimeTypeForFile(path).name();
    // Before the first layout pass the container can be very small; the lower bound keeps the
    // picture readable.
    const QSize box = m_previewContainer->size().expandedTo(QSize(320, 220));
    QImage picture;
    if (mime.startsWith(QLatin1String("image/"))) {
        QImageReader reader(path);
        // Applies the orientation stored in the image, so photos taken sideways appear upright.
        reader.setAutoTransform(true);
        picture = reader.read();
        m_previewKind = QStringLiteral("image");
    } else if (mime == QLatin1String("application/pdf")) {
        QPdfDocument document;
        if (document.load(path) == QPdfDocument::Error::None && document.pageCount() > 0) {
            const QSizeF page = document.pagePointSize(0);
            // Only the first page is drawn. A page of 612 x 792 points in a box of 320 x 220 is
            // limited by the height and becomes 170 x 220.
            const QSize size = page.scaled(box, Qt::KeepAspectRatio).toSize();
            picture = document.render(0, size).convertToFormat(QImage::Format_ARGB32);
            // A frame so that a white page stands out from the pane.
            QPainter painter(&picture);
            painter.setPen(QColor(160, 160, 160));
            // An outline reaches one pixel past its rectangle, so the rectangle is made smaller to
            // keep the right and bottom edges inside the picture.
            painter.drawRect(picture.rect().adjusted(0, 0, -1, -1));
        }
        // Set even if loading failed; the picture is then null and the fallback below changes the
        // kind to "icon".
        m_previewKind = QStringLiteral("pdf");
    } else if (mime.startsWith(QLatin1String("text/")) || QMimeDatabase().mimeTypeForName(mime).inherits(QStringLiteral("text/plain"))) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            auto* text = new QPlainTextEdit(m_previewContainer);
            text->setReadOnly(true);
            // Reads at most 262144 bytes, so a huge log does not stall the main thread. A
            // character cut in half at the end becomes a replacement mark.
            text->setPlainText(QString::fromUtf8(file.read(256 * 1024)));
            m_previewView = text;
            m_previewKind = QStringLiteral("text");
        }
    }
    // Reached for pictures, for other types and for text files that could not be opened.
    if (!m_previewView) {
        auto* label = new QLabel(m_previewContainer);
        label->setAlignment(Qt::AlignCenter);
        if (!picture.isNull()) {
            // Small images are enlarged too: 100 x 50 becomes 320 x 160 in a 320 x 220 box.
            label->setPixmap(QPixmap::fromImage(picture).scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        } else {
            // The item's name comes before the local path, since the local file may be named
            // differently.
            const QIcon icon = fileTypeIcon(QFileInfo(dlpItem ? dlpItem->Name : path).fileName());
            label->setPixmap(icon.pixmap(128, 128));
            m_previewKind = QStringLiteral("icon");
        }
        m_previewView = label;
    }
    m_previewView->setObjectName(QStringLiteral("previewView"));
    m_previewContainer->layout()->addWidget(m_previewView);
}
