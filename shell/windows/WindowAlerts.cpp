/*
 * Shows a message box and returns before the user answers; the returned pointer must not be used
 * once the box has closed.
 */
#include "shell/windows/WindowAlerts.h"

#include <QMessageBox>

QMessageBox* showWindowAlert(QWidget* parent, const QString& message, const QString& information)
{
    auto* alert = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Brackenhold"), message, QMessageBox::Ok, parent);
    alert->setInformativeText(information);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::ApplicationModal);
    alert->show();
    return alert;
}
