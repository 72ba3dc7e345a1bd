/*
 * Paints and sizes name cells that carry a label, an upload bar or both, and hands plain cells to
 * Qt's own delegate. What a cell carries comes from two roles of BrowserListModel, which answers
 * them in its name column. The size hint adds the same widths that painting sets aside, so a
 * change to one must be made in the other. Editing goes through the base class, which supplies the
 * name editor.
 */
#include "browser/BrowserItemDelegate.h"

#include "browser/BrowserListModel.h"
#include "platform/gui/BKHFileNameTextField.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>

namespace {

constexpr int labelGap = 6;
constexpr int progressWidth = 60;

QFont labelFont(const QFont& base)
{
    QFont font = base;
    // A 10 point font becomes 8.5 points. Qt reports -1 for a font sized in pixels, and that value
    // is not scaled.
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.85 : base.pointSizeF());
    return font;
}

} // namespace

QWidget* FileNameDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    auto* editor = new BKHFileNameTextField(parent);
    editor->setFrame(false);
    // Only folders have children in the browser's models.
    editor->setContainsFolderName(index.model() && index.model()->hasChildren(index));
    return editor;
}

void BrowserItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool restricted = index.data(BrowserListModel::RestrictedRole).toBool();
    const QVariant progress = index.data(BrowserListModel::UploadProgressRole);
    if (!restricted && !progress.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }

    // Room on the right for the label and the progress bar; the name is elided before them.
    QStyleOptionViewItem opt = option;
    // Fills in the text, font and icon from the model; the measuring below needs them.
    initStyleOption(&opt, index);
    const QFont smallFont = labelFont(opt.font);
    const int labelWidth = restricted ? QFontMetrics(smallFont).horizontalAdvance(restrictedLabel()) + labelGap : 0;
    const int barWidth = progress.isValid() ? progressWidth + labelGap : 0;

    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
    const int nameWidth = QFontMetrics(opt.font).horizontalAdvance(opt.text);
    // With a 200 pixel text area and a bar alone, 200 - 66 leaves 134 for the name. A longer name
    // is elided to that, the bar starts at 134 + 6 = 140 and ends at 200. The clamp keeps the
    // width from going negative in a narrow column.
    const int available = qMax(0, textRect.width() - labelWidth - barWidth);
    opt.text = QFontMetrics(opt.font).elidedText(opt.text, opt.textElideMode, available);
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);

    int x = textRect.left() + qMin(nameWidth, available) + labelGap;
    painter->save();
    if (restricted) {
        painter->setFont(smallFont);
        const QPalette::ColorRole role = (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::PlaceholderText;
        painter->setPen(opt.palette.color(QPalette::Active, role));
        const QRect labelRect(x, textRect.top(), labelWidth, textRect.height());
        painter->drawText(labelRect, Qt::AlignVCenter | Qt::AlignLeft, restrictedLabel());
        x += labelWidth;
    }
    if (progress.isValid()) {
        QStyleOptionProgressBar bar;
        bar.rect = QRect(x, textRect.center().y() - 5, progressWidth, 10);
        bar.minimum = 0;
        bar.maximum = 1000;
        // The style option takes whole numbers, so 0.375 becomes 375 of 1000; values outside 0 to
        // 1 are clamped first.
        bar.progress = int(qBound(0.0, progress.toDouble(), 1.0) * 1000);
        bar.state = QStyle::State_Enabled | QStyle::State_Horizontal;
        bar.palette = opt.palette;
        style->drawControl(QStyle::CE_ProgressBar, &bar, painter, opt.widget);
    }
    painter->restore();
}

QSize BrowserItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    if (index.data(BrowserListModel::RestrictedRole).toBool())
        size.rwidth() += QFontMetrics(labelFont(option.font)).horizontalAdvance(restrictedLabel()) + labelGap;
    if (index.data(BrowserListModel::UploadProgressRole).isValid())
        size.rwidth() += progressWidth + labelGap;
    return size;
}
