#pragma once

#include <QTreeView>

#include <functional>

/// The main list: a tree view that tells its owner when a click lands where there is no row,
/// so that the item the context menu acts on is cleared; and whose column fit is the widest
/// text of the column plus a margin.
class BKHOutlineView : public QTreeView
{
    Q_OBJECT
public:
    explicit BKHOutlineView(QWidget* parent = nullptr);

    /// Called on a click below the rows.
    std::function<void()> deselectDelegate;

    /// The row under the pointer at the last press, -1 for none.
    int prevRow() const { return m_prevRow; }

    /// Widest text of the column over the rows shown, plus 32 for the name column, 8 for others.
    int sizeHintForColumn(int column) const override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int m_prevRow = -1;
};
