#pragma once

#include <QWidget>

class QLineEdit;

/// Tells the user this machine's device identifier, for an administrator to approve.
class DeviceViewController : public QWidget
{
    Q_OBJECT
public:
    explicit DeviceViewController(QWidget* parent = nullptr);

    QLineEdit* deviceTextField() const { return m_deviceTextField; }

    /// The identifier into the field; empty when the machine has none.
    void showDeviceId();
    /// The field's text onto the clipboard as plain text.
    void copyDeviceId();
    void closePressed();

private:
    QLineEdit* m_deviceTextField;
};
