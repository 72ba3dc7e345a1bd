#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QMessageBox;
class QWidget;

/// Points the settings at a fresh private folder for as long as it lives.
class PrivateSettings
{
public:
    PrivateSettings();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

/// The alerts shown over `parent` and still open, oldest first.
QList<QMessageBox*> openAlerts(QWidget* parent);
/// "message | information" of each open alert over `parent`.
QStringList alertTexts(QWidget* parent);
/// Closes every open alert over `parent`.
void closeAlerts(QWidget* parent);

/// Saves what the widget's window shows as <build>/pictures/shell-windows/<name>.png; false when
/// it cannot be written.
bool savePicture(QWidget* widget, const QString& name);
