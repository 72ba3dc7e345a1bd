#pragma once

#include <QWidget>

class QLineEdit;
class QPushButton;

/// The small window that shows an internal share link for copying.
class ShareController : public QWidget
{
    Q_OBJECT
public:
    explicit ShareController(QWidget* parent = nullptr);

    QLineEdit* shareUrlTextField() const { return m_shareUrlTextField; }
    QPushButton* copyButton() const { return m_copyButton; }
    QPushButton* closeButton() const { return m_closeButton; }

    /// Puts the link on the clipboard as plain text; the window stays open.
    void copyPressed();
    void closePressed();

private:
    QLineEdit* m_shareUrlTextField;
    QPushButton* m_copyButton;
    QPushButton* m_closeButton;
};
