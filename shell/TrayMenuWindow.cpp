/*
 * Mirrors a menu as a column of buttons, with lines for its separators. Clicks go to the menu's
 * actions, and changes of an action flow back to its button, so the action holds the state.
 */
#include "shell/TrayMenuWindow.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QAbstractButton* makeButton(QAction* action, QWidget* parent)
{
    QAbstractButton* button = nullptr;
    if (action->isCheckable()) {
        button = new QCheckBox(parent);
    } else {
        auto* push = new QPushButton(parent);
        push->setFlat(true);
        push->setStyleSheet(QStringLiteral("text-align: left; padding: 4px 8px;"));
        button = push;
    }
    const auto follow = [button, action] {
        button->setText(action->text());
        button->setEnabled(action->isEnabled());
        button->setVisible(action->isVisible());
        // setChecked does not emit clicked, so showing the state cannot trigger the action again.
        if (action->isCheckable())
            button->setChecked(action->isChecked());
    };
    follow();
    // The button is the context object, so this connection ends when the button is destroyed.
    QObject::connect(action, &QAction::changed, button, follow);
    // The action decides the new state; the check box then shows it.
    QObject::connect(button, &QAbstractButton::clicked, action, [action, follow] {
        action->trigger();
        follow();
    });
    return button;
}

} // namespace

TrayMenuWindow::TrayMenuWindow(QMenu* menu, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setWindowTitle(QStringLiteral("Brackenhold"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(2);
    // The menu is read once; entries added to it later get no button.
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            auto* line = new QFrame(this);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            layout->addWidget(line);
            continue;
        }
        QAbstractButton* button = makeButton(action, this);
        m_buttons.insert(action, button);
        layout->addWidget(button);
    }
    // Keeps the window at its layout's size, so it shrinks or grows as entries hide or appear.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}
