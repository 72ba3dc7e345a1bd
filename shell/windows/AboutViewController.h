#pragma once

#include "shell/windows/ApplicationInfo.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

/// The about window: title with version and build, the copyright line and this machine's device
/// identifier, which Copy puts on the clipboard. The labels are filled once, when it is made.
class AboutViewController : public QWidget
{
    Q_OBJECT
public:
    explicit AboutViewController(const ApplicationInfo& info = ApplicationInfo::current(),
                                 const std::optional<QString>& deviceIdentifier = currentDeviceIdentifier(),
                                 QWidget* parent = nullptr);

    /// Fills title, copyright and device identifier, in this order.
    void showAboutInfo();
    /// Replaces the clipboard's text by the device identifier (the empty text when there is none).
    void copyDeviceId();

    QLabel* titleLabel() const { return m_titleLabel; }
    QLabel* copyrightLabel() const { return m_copyrightLabel; }
    QLineEdit* deviceTextField() const { return m_deviceTextField; }
    QPushButton* copyButton() const { return m_copyButton; }
    /// Closes the window, as Escape does.
    QPushButton* closeButton() const { return m_closeButton; }

    static std::optional<QString> currentDeviceIdentifier();

public slots:
    void copyPressed();

private:
    ApplicationInfo m_info;
    std::optional<QString> m_deviceIdentifier;
    QLabel* m_titleLabel;
    QLabel* m_copyrightLabel;
    QLineEdit* m_deviceTextField;
    QPushButton* m_copyButton;
    QPushButton* m_closeButton;
};
