#pragma once

#include <QWidget>

class DuoEnrollViewDelegate;
class QLabel;
class QPushButton;

/// The enrolment window: shows the service's message and waits for OK. Its close tells the
/// delegate once whether OK was pressed.
class DuoEnrollViewController : public QWidget
{
    Q_OBJECT
public:
    explicit DuoEnrollViewController(QWidget* parent = nullptr);

    QString labelText = QStringLiteral("Enroll an authentication device to proceed");
    DuoEnrollViewDelegate* delegate = nullptr;
    bool success = false;

    QLabel* label() const { return m_label; }
    QPushButton* okButton() const { return m_ok; }

    /// Clears the outcome, watches the window again and shows labelText.
    void setup();
    void onOkButton();

private:
    void windowClosing();

    QLabel* m_label = nullptr;
    QPushButton* m_ok = nullptr;
    bool m_observing = false;
};
