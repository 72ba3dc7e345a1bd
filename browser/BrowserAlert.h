#pragma once

#include <QString>

class QMessageBox;
class QWidget;

/// An alert over `parent`: `title`, `text` and one OK button, modal to that window only and shown
/// without a nested event loop. It deletes itself when closed; tests find it as the child "alert".
QMessageBox* openWindowAlert(QWidget* parent, const QString& title, const QString& text);
