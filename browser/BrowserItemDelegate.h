#pragma once

#include <QStyledItemDelegate>

/// Names edited in place: a file's name comes up with the part before its extension selected,
/// a folder's whole.
class FileNameDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

/// Draws the name cell of the main list: the icon and the name, the "[restricted]" label of a
/// restricted item, and the progress of an upload under way.
class BrowserItemDelegate : public FileNameDelegate
{
    Q_OBJECT
public:
    using FileNameDelegate::FileNameDelegate;

    static QString restrictedLabel() { return QStringLiteral("[restricted]"); }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
