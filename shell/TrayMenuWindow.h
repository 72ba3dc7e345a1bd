#pragma once

#include <QHash>
#include <QWidget>

class QAbstractButton;
class QAction;
class QMenu;
class QTimer;

/// The tray menu's entries as a small window of ours, for desktops where no tray host runs:
/// one button per entry (a check box for the entries that are switches), each triggering the
/// entry's own action and following its text, enabled and checked states. While shown it
/// watches for a tray host; when one appears it closes and says so.
class TrayMenuWindow : public QWidget
{
    Q_OBJECT
public:
    explicit TrayMenuWindow(QMenu* menu, QWidget* parent = nullptr);

    /// The button that stands for `action`; null for an action not in the menu.
    QAbstractButton* buttonFor(QAction* action) const { return m_buttons.value(action); }

signals:
    /// A tray host runs now; the window has closed.
    void trayAppeared();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* m_trayWatch = nullptr;
    QHash<QAction*, QAbstractButton*> m_buttons;
};
