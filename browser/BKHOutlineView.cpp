/*
 * Sizes columns by their displayed text and reports clicks that hit no row; the row noted on press
 * decides whether the release reports too.
 */
#include "browser/BKHOutlineView.h"

#include <QMouseEvent>

BKHOutlineView::BKHOutlineView(QWidget* parent) : QTreeView(parent) {}

int BKHOutlineView::sizeHintForColumn(int column) const
{
    int widest = 0;
    if (model()) {
        const QFontMetrics metrics(font());
        // indexBelow walks expanded children as well, but skips those under collapsed rows.
        for (QModelIndex row = model()->index(0, 0, rootIndex()); row.isValid(); row = indexBelow(row))
            widest = qMax(widest, metrics.horizontalAdvance(row.siblingAtColumn(column).data(Qt::DisplayRole).toString()));
    }
    return widest + (column == 0 ? 32 : 8);
}

void BKHOutlineView::mousePressEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    const QModelIndex pressed = indexAt(point);
    m_prevRow = pressed.isValid() ? pressed.row() : -1;
    QTreeView::mousePressEvent(event);
    if (!indexAt(point).isValid() && deselectDelegate)
        deselectDelegate();
}

// Qt finishes selections and clicks on release, so the event still goes to the view.
void BKHOutlineView::mouseReleaseEvent(QMouseEvent* event)
{
    // A drag from a row into empty space keeps the item, as m_prevRow is then 0 or more; a plain
    // empty click calls deselectDelegate on press and again here.
    if (!indexAt(event->position().toPoint()).isValid() && m_prevRow == -1 && deselectDelegate)
        deselectDelegate();
    QTreeView::mouseReleaseEvent(event);
}
