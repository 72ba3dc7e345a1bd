/*
 * The base class handles the double click first, while the field is still read-only.
 */
#include "platform/gui/DoubleClickableTextField.h"

DoubleClickableTextField::DoubleClickableTextField(QWidget* parent)
    : QLineEdit(parent)
{
    setReadOnly(true);
}

void DoubleClickableTextField::mouseDoubleClickEvent(QMouseEvent* event)
{
    QLineEdit::mouseDoubleClickEvent(event);
    setReadOnly(false);
}
