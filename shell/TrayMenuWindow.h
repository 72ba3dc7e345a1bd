#pragma once

#include <QHash>
#include <QWidget>

class QAbstractButton;
class QAction;
class QMenu;

/// The tray menu's entries as a small window of ours, for desktops where no tray host runs:
/// one button per entry (a check box for the entries that are switches), each triggering the
/// entry's own action and following its text, enabled and checked states.
class TrayMenuWindow : public QWidget
{
    Q_OBJECT
public:
    explicit TrayMenuWindow(QMenu* menu, QWidget* parent = nullptr);

    /// The button that stands for `action`; null for an action not in the menu.
    QAbstractButton* buttonFor(QAction* action) const { return m_buttons.value(action); }

private:
    QHash<QAction*, QAbstractButton*> m_buttons;
};
