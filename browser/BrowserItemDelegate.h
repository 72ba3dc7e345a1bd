#pragma once

#include <QStyledItemDelegate>

/// Draws the name cell of the main list: the icon and the name, the "[restricted]" label of a
/// restricted item, and the progress of an upload under way.
class BrowserItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QString restrictedLabel() { return QStringLiteral("[restricted]"); }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
