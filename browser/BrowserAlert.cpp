/*
 * Puts up a message box and returns while it is still open; the returned pointer dangles after the
 * box closes.
 */
#include "browser/BrowserAlert.h"

#include <QMessageBox>

QMessageBox* openWindowAlert(QWidget* parent, const QString& title, const QString& text)
{
    auto* alert = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::Ok, parent);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setObjectName(QStringLiteral("alert"));
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
    return alert;
}
