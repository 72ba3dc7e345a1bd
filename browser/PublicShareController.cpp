/*
 * Shows the form for creating a public link to one file or folder and sends the request. The
 * constructor builds the widgets with default limits; awakeFromNib must follow, as it fits the
 * form to a file or folder, sets the routed session and requests the server's settings. Those
 * arrive later and applySettings copies them into the form, while createPressed checks the input
 * against m_settings, or against the defaults while there are none. The number field and the
 * stepper mirror each other, the text field being the one that is read. Answers come back through
 * callbacks that hold a QPointer, since the widget may be gone by then.
 */
#include "browser/PublicShareController.h"
#include "browser/BrowserAlert.h"

#include "common/APIClient.h"
#include "common/Session.h"
#include "platform/core/Log.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

/// A whole number of 0 or more; nothing for any other text.
std::optional<qint64> countOf(const QLineEdit* field)
{
    // Empty text and numbers too large for qint64 fail the conversion, so they also give nothing.
    bool ok = false;
    const qint64 value = field->text().trimmed().toLongLong(&ok);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

QString routedSession()
{
    return Session::routedSessionId().value_or(QString());
}

} // namespace

// Sets up the form without any request. The signals are connected last, so the starting values set
// here trigger none of the slots.
PublicShareController::PublicShareController(const QString& path, bool isFolder, QWidget* parent)
    : QWidget(parent)
    , m_downloadCheckBox(new QCheckBox(QStringLiteral("Allow download"), this))
    , m_renameCheckBox(new QCheckBox(QStringLiteral("Allow editing"), this))
    , m_uploadCheckBox(new QCheckBox(QStringLiteral("Allow upload"), this))
    , m_numberTextField(new QLineEdit(this))
    , m_passwordTextField(new QLineEdit(this))
    , m_expireTextField(new QLineEdit(this))
    , m_linkTextField(new QLineEdit(this))
    , m_linkView(new QGroupBox(QStringLiteral("Public link"), this))
    , m_stepper(new QSpinBox(this))
    , m_numberLabel(new QLabel(QStringLiteral("Max downloads:"), this))
    , m_expireLabel(new QLabel(QStringLiteral("Expires after days:"), this))
    , m_isFolder(isFolder)
    , m_path(path)
{
    setObjectName(QStringLiteral("PublicShareController"));
    setWindowTitle(QStringLiteral("Public Share"));
    const auto name = [](QObject* object, const char* text) { object->setObjectName(QString::fromLatin1(text)); };
    name(m_downloadCheckBox, "downloadCheckBox");
    name(m_renameCheckBox, "renameCheckBox");
    name(m_uploadCheckBox, "uploadCheckBox");
    name(m_numberTextField, "numberTextField");
    name(m_passwordTextField, "passwordTextField");
    name(m_expireTextField, "expireTextField");
    name(m_linkTextField, "linkTextField");
    name(m_linkView, "linkView");
    name(m_stepper, "stepper");
    name(m_numberLabel, "numberLabel");

    // Digits only while typing; createPressed checks again, as text can also be set or pasted.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,12}")), this);
    // The pattern also accepts an empty field, which countOf refuses later. Its twelve digits fit
    // a qint64 but can exceed an int, so values are limited before they reach the stepper.
    m_numberTextField->setValidator(digits);
    m_expireTextField->setValidator(digits);
    m_passwordTextField->setEchoMode(QLineEdit::Password);
    m_linkTextField->setReadOnly(true);
    m_linkTextField->setMinimumWidth(380);
    m_stepper->setRange(0, int(defaultDownloads));
    m_stepper->setFixedWidth(22);
    m_stepper->setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    // Only its arrows show: the number is the text field's.
    if (auto* stepperText = m_stepper->findChild<QLineEdit*>())
        stepperText->setVisible(false);
    setMinimumWidth(440);
    m_numberTextField->setText(QString::number(defaultDownloads));
    m_stepper->setValue(int(defaultDownloads));
    m_expireTextField->setText(QString::number(defaultDays));
    // The permissions stay locked until applySettings learns which of them the server allows.
    m_downloadCheckBox->setEnabled(false);
    m_renameCheckBox->setEnabled(false);
    m_uploadCheckBox->setEnabled(false);

    auto* layout = new QVBoxLayout(this);
    auto* permissions = new QGroupBox(QStringLiteral("Permissions"), this);
    auto* permissionsLayout = new QHBoxLayout(permissions);
    permissionsLayout->addWidget(m_downloadCheckBox);
    permissionsLayout->addWidget(m_renameCheckBox);
    permissionsLayout->addWidget(m_uploadCheckBox);
    permissionsLayout->addStretch();
    layout->addWidget(permissions);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Password:"), m_passwordTextField);
    form->addRow(m_expireLabel, m_expireTextField);
    auto* number = new QHBoxLayout;
    number->addWidget(m_numberTextField);
    number->addWidget(m_stepper);
    form->addRow(m_numberLabel, number);
    layout->addLayout(form);
    auto* createButton = new QPushButton(QStringLiteral("Create Link"), this);
    createButton->setObjectName(QStringLiteral("createButton"));
    createButton->setDefault(true);
    auto* createRow = new QHBoxLayout;
    createRow->addStretch();
    createRow->addWidget(createButton);
    layout->addLayout(createRow);
    auto* linkLayout = new QHBoxLayout(m_linkView);
    linkLayout->addWidget(m_linkTextField);
    auto* copyButton = new QPushButton(QStringLiteral("Copy"), m_linkView);
    copyButton->setObjectName(QStringLiteral("copyButton"));
    linkLayout->addWidget(copyButton);
    layout->addWidget(m_linkView);
    m_linkView->hide();

    // textEdited reports the user's typing only, so a setText from stepperPressed does not come
    // back here.
    connect(m_numberTextField, &QLineEdit::textEdited, this, &PublicShareController::numberTextFieldChanged);
    // setValue emits this signal too. The test for focus or mouse tells a user's step from a
    // change made in code: with a maximum of 10, typing 25 sets the stepper to 10, and copying
    // that back would overwrite the typed text.
    connect(m_stepper, &QSpinBox::valueChanged, this, [this] {
        if (m_stepper->hasFocus() || m_stepper->underMouse())
            stepperPressed();
    });
    connect(m_downloadCheckBox, &QCheckBox::toggled, this, &PublicShareController::downloadChanged);
    connect(createButton, &QPushButton::clicked, this, &PublicShareController::createPressed);
    connect(copyButton, &QPushButton::clicked, this, &PublicShareController::copyPressed);
}

// Hides what does not apply to the item: files have no editing or upload choice, folders no
// download count. Hidden fields keep their values, and createPressed still reads and checks the
// number of a folder.
void PublicShareController::awakeFromNib()
{
    m_renameCheckBox->setVisible(m_isFolder);
    m_uploadCheckBox->setVisible(m_isFolder);
    m_numberTextField->setVisible(!m_isFolder);
    m_stepper->setVisible(!m_isFolder);
    m_numberLabel->setVisible(!m_isFolder);

    // Has to come before the request, which reads the session back through routedSession;
    // createPressed later relies on it as well.
    Session::setRoutedSessionId(Session::token());
    QPointer<PublicShareController> self(this);
    APIClient::performRequest<SettingsMapperResponse>(
        APIRouter::getSettingsMapper(routedSession(), m_path),
        [self](const std::optional<SettingsMapperResponse>& value, const std::optional<RequestFailure>& error) {
            if (!self)
                return;
            // Set on failure too, as it records that an answer came and not that settings exist.
            // After a failure m_settings is left as it was and the form is not touched;
            // settingsLoaded is emitted in both cases.
            self->m_settingsAnswered = true;
            if (value) {
                self->m_settings = value;
                self->applySettings();
            } else {
                BKH_LOG_ERROR(QStringLiteral("public share settings: ")
                              + (error ? error->localizedDescription() : QString()));
            }
            emit self->settingsLoaded();
        });
}

// Copies the server's values into the form, replacing what was typed before the answer came.
void PublicShareController::applySettings()
{
    const std::optional<SettingsMapperResponse>& s = m_settings;
    m_expireTextField->setText(QString::number(s ? s->publicSharingLinkExpiresAfterDays : defaultDays));
    const qint64 downloads = s ? s->publicSharingMaxNumberOfDownloads : defaultDownloads;
    m_numberTextField->setText(QString::number(downloads));
    // The maximum is raised or lowered before the value is set, since the spin box cuts a value to
    // its current range. A server limit of 5 gives maximum 5 and value 5; a limit of 0 shows "0"
    // but leaves the default maximum, so the arrows still work.
    m_stepper->setMaximum(int(s && downloads > 0 ? qMin(downloads, qint64(INT_MAX)) : defaultDownloads));
    m_stepper->setValue(int(qBound(qint64(0), downloads, qint64(m_stepper->maximum()))));
    // One flag serves both: an allowed permission starts ticked, a refused one is cleared and
    // locked.
    const auto allow = [](QCheckBox* box, bool allowed) {
        box->setEnabled(allowed);
        box->setChecked(allowed);
    };
    allow(m_renameCheckBox, s && s->publicSharingAllowEdit);
    allow(m_downloadCheckBox, s && s->publicSharingAllowDownload);
    allow(m_uploadCheckBox, s && s->publicSharingAllowUpload);
    // Called directly because toggled fires only on a change: a download box that was clear and
    // stays clear would leave the number field enabled.
    downloadChanged();
}

void PublicShareController::numberTextFieldChanged()
{
    // Text that is no valid count leaves the stepper where it was. The smaller value is taken as
    // qint64, so the cast to int cannot overflow.
    if (const auto value = countOf(m_numberTextField))
        m_stepper->setValue(int(qMin(*value, qint64(m_stepper->maximum()))));
}

void PublicShareController::stepperPressed()
{
    m_numberTextField->setText(QString::number(m_stepper->value()));
}

// Disabling the field does not empty it; its number is still checked and sent with the link.
void PublicShareController::downloadChanged()
{
    const bool ticked = m_downloadCheckBox->isChecked();
    m_numberLabel->setEnabled(ticked);
    m_numberTextField->setEnabled(ticked);
}

void PublicShareController::copyPressed()
{
    QGuiApplication::clipboard()->clear();
    QGuiApplication::clipboard()->setText(m_linkTextField->text());
}

// Runs the checks in order and stops at the first failure with an alert, before m_path is changed
// or a request is sent.
void PublicShareController::createPressed()
{
    const bool passwordRequired = m_settings && m_settings->publicSharingPasswordIsRequired;
    const QString password = m_passwordTextField->text();
    if (passwordRequired && password.isEmpty())
        return showAlert(QStringLiteral("Error"), QStringLiteral("Password required."));
    const std::optional<qint64> downloads = countOf(m_numberTextField);
    if (!downloads)
        return showAlert(QStringLiteral("Error"), QStringLiteral("Max number of downloads should be a whole number of 0 or more"));
    // A limit of 0 from the settings means no upper bound, so 500 passes; a limit of 5 refuses 6.
    // Without settings the default limit applies.
    const qint64 downloadLimit = m_settings ? m_settings->publicSharingMaxNumberOfDownloads : defaultDownloads;
    if ((!m_settings || downloadLimit > 0) && *downloads > downloadLimit)
        return showAlert(QStringLiteral("Error"), QStringLiteral("Max number of downloads should be equal or less to ")
                                                       + QString::number(downloadLimit));
    const std::optional<qint64> days = countOf(m_expireTextField);
    if (!days)
        return showAlert(QStringLiteral("Error"), QStringLiteral("Max number of days should be a whole number of 0 or more"));
    // Days have no such exception: with a limit of 0 only 0 passes.
    const qint64 dayLimit = m_settings ? m_settings->publicSharingLinkExpiresAfterDays : defaultDays;
    if (*days > dayLimit)
        return showAlert(QStringLiteral("Error"), QStringLiteral("Max number of days should be less than or equal to ")
                                                       + QString::number(dayLimit));
    // The length counts only where the settings require a password. The message spells out its
    // number, so a change to minimumPasswordLength must be made in the text as well.
    if (passwordRequired && password.size() < minimumPasswordLength)
        return showAlert(QStringLiteral("Error"), QStringLiteral("Password should have at least 10 characters"));

    // The prefix is stored in m_path, and the test keeps a second press from adding it again:
    // "docs/a.pdf" becomes "dav2/docs/a.pdf" once. The slash for a folder goes on a local copy, so
    // it does not pile up either.
    if (!m_path.startsWith(QLatin1String("dav2/")))
        m_path = QStringLiteral("dav2/") + m_path;
    const QString path = m_isFolder ? m_path + u'/' : m_path;
    // Counted before the request goes out, so the callback's decrement always has its increment.
    // Presses may overlap, and the answer that arrives last stays in the link field.
    ++m_createsInFlight;
    QPointer<PublicShareController> self(this);
    // Upload is sent as false for a file, whose hidden box applySettings may have ticked.
    APIClient::performRequest<PublicShareLink>(
        APIRouter::createPublicLink(routedSession(), path, m_downloadCheckBox->isChecked(), m_renameCheckBox->isChecked(),
                                    m_isFolder && m_uploadCheckBox->isChecked(), password, *days, *downloads),
        [self](const std::optional<PublicShareLink>& link, const std::optional<RequestFailure>& error) {
            if (!self)
                return;
            --self->m_createsInFlight;
            // Shown after a failure too: the error text then takes the place of the link, and
            // linkShown carries whichever text is displayed.
            self->m_linkView->show();
            if (link) {
                self->m_linkTextField->setText(link->shareLink);
            } else {
                const QString text = error ? error->localizedDescription() : QString();
                self->m_linkTextField->setText(text);
                BKH_LOG_ERROR(QStringLiteral("public share link: ") + text);
            }
            emit self->linkShown(self->m_linkTextField->text());
        });
}

// The signal repeats the alert's words, so a listener can learn of it without looking at the
// window.
void PublicShareController::showAlert(const QString& title, const QString& text)
{
    openWindowAlert(this, title, text);
    emit alertShown(title, text);
}
