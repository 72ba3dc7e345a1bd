#pragma once

#include "common/RequestFailure.h"
#include "signin/Login2.h"
#include "signin/twofactor/BKHDuoAuth.h"
#include "signin/twofactor/DuoRecords.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class DuoAuthViewDelegate;
class QComboBox;
class QLineEdit;
class QMessageBox;
class QPushButton;

/// The two-factor device window: the user picks a device and asks for a push, a text message or a
/// call, or types a passcode. Each press sends one authentication; its answer is shown, and the
/// window closes with success (allowed) or failure. The delegate hears of each close once.
class DuoAuthViewController : public QWidget
{
    Q_OBJECT
public:
    explicit DuoAuthViewController(QWidget* parent = nullptr);
    ~DuoAuthViewController() override;

    bool secureMode = false;
    DuoAuthViewDelegate* delegate = nullptr;
    bool success = false;
    QList<AuthDevice> devices;
    std::optional<QString> defaultDevice;
    std::shared_ptr<BKHDuoAuth> duoAuth;
    std::optional<Login2> loginInfo;
    const QColor buttonColor = QColor::fromRgbF(39 / 255.0, 83 / 255.0, 159 / 255.0, 1);
    const QColor activeButtonColor = QColor::fromRgbF(19 / 255.0, 44 / 255.0, 103 / 255.0, 1);
    const QColor buttonTextColor = Qt::white;

    QComboBox* devicesComboBox() const { return m_devices; }
    QLineEdit* enterPasscodeTextField() const { return m_passcode; }
    QPushButton* submitButton() const { return m_submit; }
    QPushButton* callMeButton() const { return m_callMe; }
    QPushButton* textMeButton() const { return m_textMe; }
    QPushButton* duoPushButton() const { return m_push; }

    void setupButtons();
    /// Selects the default device (or the first), clears the passcode and watches the window again.
    void reloadDevices();
    void disableControls();
    /// Enables the controls of the selected device's capabilities; disables nothing.
    void highlightSelectedDevice();
    void sendPush();
    void sendSMS();
    void callPhone();
    void submitPasscode();
    /// "Error during DUO auth" with the error's text; then closes, or gives the device's controls back.
    void processError(const RequestFailure& error, bool close);
    std::optional<QString> deviceName(int index) const;

    /// The alert on screen, if any (tests press its button).
    QMessageBox* currentAlert() const { return m_alert; }

private:
    enum class Factor { Push, SMS, Phone, Passcode };
    std::optional<AuthDevice> selectedDevice() const;
    void send(Factor factor);
    void handleAnswer(Factor factor, const std::optional<AuthResponse>& response,
                      const std::optional<RequestFailure>& error);
    void showAlert(const QString& message, const QString& informative, std::function<void()> then);
    void closeWindow();
    void windowClosing();

    QComboBox* m_devices = nullptr;
    QLineEdit* m_passcode = nullptr;
    QPushButton* m_submit = nullptr;
    QPushButton* m_callMe = nullptr;
    QPushButton* m_textMe = nullptr;
    QPushButton* m_push = nullptr;
    bool m_observing = false;
    QPointer<QMessageBox> m_alert;
};
