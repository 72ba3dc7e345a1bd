#pragma once

#include <QString>

class QMessageBox;
class QWidget;

/// An alert of the windows: the product's title, `message` in bold type above `information`, and
/// one "OK" button. Shown modal to the whole application without a nested event loop; it deletes
/// itself when closed, and a test finds it among the parent's children.
QMessageBox* showWindowAlert(QWidget* parent, const QString& message, const QString& information);
