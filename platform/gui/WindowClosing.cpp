/*
 * Gives a view two ways to close its window, both ending in the same lambda.
 */
#include "platform/gui/WindowClosing.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QShortcut>

QPushButton* addCloseControls(QWidget* view, QBoxLayout* layout)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, view);
    layout->addWidget(buttons);
    // The window is looked up when the lambda runs, so the view may be placed in its final window
    // after this call.
    const auto closeWindow = [view] { view->window()->close(); };
    QObject::connect(buttons, &QDialogButtonBox::rejected, view, closeWindow);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), view);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, view, closeWindow);
    return buttons->button(QDialogButtonBox::Close);
}
