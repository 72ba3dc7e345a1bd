#include "platform/gui/BKHFileNameTextField.h"

#include <QTimer>

BKHFileNameTextField::BKHFileNameTextField(QWidget* parent)
    : QLineEdit(parent)
{
}

qsizetype BKHFileNameTextField::selectionLength(const QString& text, bool containsFolderName)
{
    if (containsFolderName)
        return text.size();
    const qsizetype dot = text.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? dot : text.size();
}

void BKHFileNameTextField::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    // The line edit selects on its own after focus-in; set ours once it has.
    QTimer::singleShot(0, this, [this] { setSelection(0, int(selectionLength(text(), m_containsFolderName))); });
}
