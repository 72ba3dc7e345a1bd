/*
 * Shows the second-factor form: a device list, buttons for push, call and text message, and a
 * passcode field. The owner fills in the devices, login data, client and delegate, then calls
 * setupButtons(), which loads the list and enables what the chosen device can do. Each button goes
 * through send(), which locks the form and starts one request; its answer is posted back to the
 * main thread for handleAnswer(). The outcome is kept in `success` and reaches the delegate when
 * the window closes, however it was closed.
 */
#include "signin/twofactor/DuoAuthViewController.h"

#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/SettingsStore.h"
#include "signin/twofactor/DuoWindowDelegates.h"
#include "signin/twofactor/WindowCloseWatch.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Shown in place of the failure's own description when a request timed out.
const QString timedOutText = QStringLiteral(
    "Server connection timed out, move to a faster internet line or use the web browser client.");

} // namespace

DuoAuthViewController::DuoAuthViewController(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DuoAuthView"));
    setWindowTitle(QStringLiteral("Two-factor authentication"));
    m_devices = new QComboBox(this);
    m_devices->setMinimumWidth(260);
    // As wide as the two-factor header, which the frame draws at its own height.
    setMinimumWidth(460);
    m_passcode = new QLineEdit(this);
    m_passcode->setPlaceholderText(QStringLiteral("Passcode"));
    m_push = new QPushButton(QStringLiteral("Send Me a Push"), this);
    m_callMe = new QPushButton(QStringLiteral("Call Me"), this);
    m_textMe = new QPushButton(QStringLiteral("Text Me"), this);
    m_submit = new QPushButton(QStringLiteral("Submit"), this);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Device:"), m_devices);
    auto* requests = new QHBoxLayout;
    requests->addWidget(m_push);
    requests->addWidget(m_callMe);
    requests->addWidget(m_textMe);
    auto* passcodeRow = new QHBoxLayout;
    passcodeRow->addWidget(m_passcode, 1);
    passcodeRow->addWidget(m_submit);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 16, 24, 24);
    layout->addLayout(form);
    layout->addLayout(requests);
    layout->addLayout(passcodeRow);

    connect(m_push, &QPushButton::clicked, this, &DuoAuthViewController::sendPush);
    connect(m_textMe, &QPushButton::clicked, this, &DuoAuthViewController::sendSMS);
    connect(m_callMe, &QPushButton::clicked, this, &DuoAuthViewController::callPhone);
    connect(m_submit, &QPushButton::clicked, this, &DuoAuthViewController::submitPasscode);
    // `activated` is emitted for a choice by the user and not for setCurrentIndex(), so filling
    // the list does not run this. Everything is switched off first because
    // highlightSelectedDevice() only enables: going from a push device to one with SMS alone would
    // otherwise leave the push button live.
    connect(m_devices, &QComboBox::activated, this, [this] {
        disableControls();
        highlightSelectedDevice();
    });
    new WindowCloseWatch(this, [this] { windowClosing(); });
    // The form stays locked until setupButtons() has loaded the devices.
    disableControls();
}

DuoAuthViewController::~DuoAuthViewController() = default;

// Call it once `devices` is filled: it ends in reloadDevices(), which treats an empty list as an
// error and closes the window.
void DuoAuthViewController::setupButtons()
{
    // The numbered places are filled by argument position: %1 normal background, %2 pressed
    // background, %3 text, %4 disabled text. The last needs HexArgb to keep its transparency:
    // white with alpha 110 becomes "#6effffff", while the default format would drop the alpha.
    const QString style = QStringLiteral(
        "QPushButton { background-color: %1; color: %3; border: none; padding: 6px 14px; }"
        "QPushButton:pressed { background-color: %2; }"
        "QPushButton:disabled { color: %4; }")
                              .arg(buttonColor.name(), activeButtonColor.name(), buttonTextColor.name(),
                                   QColor(255, 255, 255, 110).name(QColor::HexArgb));
    for (QPushButton* button : {m_push, m_callMe, m_textMe, m_submit}) {
        button->setFlat(true);
        button->setStyleSheet(style);
    }
    reloadDevices();
}

// Starts a fresh attempt: the outcome goes back to failure, and closing the window is reported
// again. Both are set before the empty-list check, so the close that follows that alert still
// tells the delegate of a failure.
void DuoAuthViewController::reloadDevices()
{
    success = false;
    m_observing = true;
    m_passcode->clear();
    defaultDevice = platform::SettingsStore::standard().text(QStringLiteral("duoDeviceSelected"));

    m_devices->clear();
    // A device without a name still gets an entry, with empty text, so that positions in the combo
    // box match positions in `devices`. selectedDevice() relies on that.
    for (int i = 0; i < devices.size(); ++i)
        m_devices->addItem(deviceName(i).value_or(QString()));
    if (devices.isEmpty()) {
        disableControls();
        // Nothing can be sent without a device: say so, and give the sign-in back.
        showAlert(QStringLiteral("Error during DUO auth"), QStringLiteral("Unknown error with DUO"),
                  [this] { closeWindow(); });
        return;
    }
    // Looks for the remembered device by its identifier, not its display name. If it is not stored
    // or no longer listed, the first device is taken.
    int index = 0;
    if (defaultDevice) {
        for (int i = 0; i < devices.size(); ++i) {
            if (devices[i].device == *defaultDevice) {
                index = i;
                break;
            }
        }
    }
    m_devices->setCurrentIndex(index);
    m_devices->setCurrentText(devices[index].displayName.value_or(QString()));
    highlightSelectedDevice();
}

void DuoAuthViewController::disableControls()
{
    for (QWidget* control : std::initializer_list<QWidget*>{m_devices, m_passcode, m_submit, m_callMe, m_textMe, m_push})
        control->setEnabled(false);
}

// Falls back to the first device when the combo box has no valid position, so the result is empty
// only when there are no devices at all.
std::optional<AuthDevice> DuoAuthViewController::selectedDevice() const
{
    const int index = m_devices->currentIndex();
    if (index >= 0 && index < devices.size())
        return devices[index];
    if (!devices.isEmpty())
        return devices.first();
    return std::nullopt;
}

// Enables the controls for the selected device's capabilities and never disables any, so a caller
// changing device must call disableControls() first. It is also what unlocks the form after an
// alert.
void DuoAuthViewController::highlightSelectedDevice()
{
    if (const std::optional<AuthDevice> device = selectedDevice()) {
        for (const AuthDeviceCapability capability : device->capabilities) {
            switch (capability) {
            case AuthDeviceCapability::Auto:
                BKH_LOG_INFO(QStringLiteral("'auto' device capability is not used here."));
                break;
            case AuthDeviceCapability::Push:
                m_push->setEnabled(true);
                break;
            // A texted code has to be typed in, so SMS opens the passcode field and its button as
            // well as "Text Me".
            case AuthDeviceCapability::SMS:
                m_passcode->setEnabled(true);
                m_textMe->setEnabled(true);
                m_submit->setEnabled(true);
                break;
            case AuthDeviceCapability::Phone:
                m_callMe->setEnabled(true);
                break;
            // The device makes its own codes, so only the passcode entry is opened.
            case AuthDeviceCapability::MobileOTP:
                m_passcode->setEnabled(true);
                m_submit->setEnabled(true);
                break;
            }
        }
    }
    // Done even when the device has no usable capability, so that the user can choose another.
    m_devices->setEnabled(true);
}

std::optional<QString> DuoAuthViewController::deviceName(int index) const
{
    if (index < 0 || index >= devices.size())
        return std::nullopt;
    return devices[index].displayName;
}

void DuoAuthViewController::sendPush()
{
    send(Factor::Push);
}

void DuoAuthViewController::sendSMS()
{
    send(Factor::SMS);
}

void DuoAuthViewController::callPhone()
{
    send(Factor::Phone);
}

void DuoAuthViewController::submitPasscode()
{
    // An empty passcode would be left out of the request, so nothing is sent and the form stays
    // usable.
    if (m_passcode->text().isEmpty())
        return;
    send(Factor::Passcode);
}

// Sends one request for the given factor, or does nothing when the login data, the client or a
// needed device is missing. A passcode goes without a device, so it is the one factor let through
// when none is selected; the other branches below depend on that check to read `device`.
void DuoAuthViewController::send(Factor factor)
{
    if (!loginInfo || !duoAuth)
        return;
    const std::optional<AuthDevice> device = selectedDevice();
    if (factor != Factor::Passcode && !device)
        return;
    // Keeps a second request from starting while this one is pending. handleAnswer() or the alert
    // it shows gives the form back.
    disableControls();
    const QString username = loginInfo->sAMAccountName;
    // Runs on a worker thread, so it touches no widget and only posts. The response and error are
    // copied into the posted function, because the references end with this call. The guarded
    // pointer is tested on the main thread, where the view is destroyed, so an answer arriving
    // after that is dropped.
    auto answer = [self = QPointer<DuoAuthViewController>(this), factor](const std::optional<AuthResponse>& response,
                                                                         const std::optional<RequestFailure>& error) {
        platform::postToMain([self, factor, response, error] {
            if (self)
                self->handleAnswer(factor, response, error);
        });
    };
    switch (factor) {
    case Factor::Push:
        duoAuth->push(username, device->device, answer);
        break;
    case Factor::SMS:
        duoAuth->sms(username, device->device, answer);
        break;
    case Factor::Phone:
        duoAuth->phone(username, device->device, answer);
        break;
    case Factor::Passcode:
        duoAuth->passcode(username, m_passcode->text(), answer);
        break;
    }
}

void DuoAuthViewController::handleAnswer(Factor factor, const std::optional<AuthResponse>& response,
                                         const std::optional<RequestFailure>& error)
{
    if (error) {
        processError(*error, true);
        return;
    }
    if (!response)
        return;
    const bool allowed = response->result == AuthResult::Allow;
    // Tested before the result, because an SMS reply only says that a code was sent: any result
    // other than Allow would otherwise be shown as a refusal. After the alert the form unlocks for
    // the code to be entered.
    if (factor == Factor::SMS) {
        showAlert(QStringLiteral("Waiting on passcode from SMS"), response->statusMsg,
                  [this] { highlightSelectedDevice(); });
        return;
    }
    if (allowed) {
        // Must be set before closing, since windowClosing() passes it on during the close.
        success = true;
        closeWindow();
        return;
    }
    // A refused push ends the dialog, while a refused call or passcode leaves it open for another
    // try.
    processError(RequestFailure::program(BKHError::DUOAccessDenied(response->statusMsg)), factor == Factor::Push);
}

// Logs the failure and shows it; only when the alert is dismissed does the window close or the
// form unlock. Failed requests come with `close` true whatever the factor.
void DuoAuthViewController::processError(const RequestFailure& error, bool close)
{
    BKH_LOG_ERROR(QStringLiteral("Unexpected error ocurred: ") + error.localizedDescription());
    const QString text =
        error.kind() == RequestFailure::Kind::TimedOut ? timedOutText : error.localizedDescription();
    showAlert(QStringLiteral("Error during DUO auth"), text, [this, close] {
        if (close)
            closeWindow();
        else
            highlightSelectedDevice();
    });
}

// Returns at once; `then` runs when the box is finished, whether by its button or by Escape. The
// view is the connection's context object, so `then`, which captures the view, is not run after
// its destruction.
void DuoAuthViewController::showAlert(const QString& message, const QString& informative, std::function<void()> then)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Brackenhold"), message, QMessageBox::Ok,
                                window());
    box->setInformativeText(informative);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    connect(box, &QMessageBox::finished, this, [then = std::move(then)] { then(); });
    m_alert = box;
    box->open();
}

// Closes the top-level window this view sits in, not just the view.
void DuoAuthViewController::closeWindow()
{
    window()->close();
}

// Reports the outcome once for each load of the devices. The flag is cleared before the delegate
// is called, so another close during or after that call is not reported again. A close before the
// first reloadDevices() is not reported either.
void DuoAuthViewController::windowClosing()
{
    if (!m_observing || !delegate)
        return;
    m_observing = false;
    delegate->duoAuthWindowClosed(success);
}
