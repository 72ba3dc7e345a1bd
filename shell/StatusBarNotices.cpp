// The notices of the server layer and the drive host, and the alerts they raise.
#include "shell/StatusBarController.h"

#include "common/DriveNotice.h"
#include "common/Preferences.h"
#include "common/Session.h"
#include "platform/fileprovider/WriteBackQueue.h"
#include "shell/DesktopNotifications.h"
#include "platform/core/Log.h"
#include "platform/core/Notifications.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

namespace {

const QString productName = QStringLiteral("Brackenhold");

} // namespace

// Observes both notification centres and stores the returned observers, those of the default
// centre in m_localObservers and those of the distributed one in m_distributedObservers.
// "sessionExpired" is watched on both, so a notice from either one logs off; if both arrive,
// logOff runs twice and the guard in logoff stops the second pass.
void StatusBarController::observeNotices()
{
    auto& local = platform::NotificationCenter::defaultCenter();
    auto& distributed = platform::DistributedNotificationCenter::instance();
    // The callbacks hold this pointer instead of a bare this, so a notice that arrives after the
    // controller is destroyed does nothing.
    QPointer<StatusBarController> self(this);
    // Wraps a reaction for observe and drops the notice's text, so it suits only reactions with
    // fixed wording. Handlers that need the text, or that queue their own window work, are
    // registered directly.
    auto later = [self](std::function<void(StatusBarController&)> reaction) {
        // Alerts and windows wait until the notice's delivery has returned.
        return [self, reaction](const QString&) {
            QTimer::singleShot(0, self, [self, reaction] {
                if (self)
                    reaction(*self);
            });
        };
    };
    m_distributedObservers.append(distributed.observe(QStringLiteral("sessionExpired"), [self](const QString&) {
        if (self)
            self->logOff(true);
    }));
    m_localObservers.append(local.observe(QStringLiteral("sessionExpired"), [self](const QString&) {
        if (self)
            self->logOff(true);
    }));
    m_localObservers.append(local.observe(QStringLiteral("noOfficeOnline"), later([](StatusBarController& c) {
        c.showAlert(productName, QStringLiteral("Office Online is not available, please contact your system "
                                                "administrator for assistance."));
    })));
    m_distributedObservers.append(
        distributed.observe(QStringLiteral("com.brackenhold.fp.error"), later([](StatusBarController& c) {
            c.showAlert(productName, QStringLiteral("BKH File Provider Error: possible read-only folder"));
        })));
    m_distributedObservers.append(
        distributed.observe(QStringLiteral("com.brackenhold.fp.size.error"), later([](StatusBarController& c) {
            c.showAlert(productName, QStringLiteral("BKH File Provider Error: file size limits exceed"));
        })));
    m_distributedObservers.append(distributed.observe(QStringLiteral("providerUnathorized"), [self](const QString&) {
        if (self)
            self->handleProviderUnauthorized();
    }));
    m_distributedObservers.append(distributed.observe(QStringLiteral("azureADAuthError"), [self](const QString& text) {
        if (self)
            self->handleAzureADAuthError(text);
    }));
    m_distributedObservers.append(distributed.observe(
        QStringLiteral("requestTimeout"), later([](StatusBarController& c) { c.showRequestTimeoutAlert(); })));
    // Needs no delay: showDriveNotice posts a desktop notification and opens no modal box.
    m_distributedObservers.append(distributed.observe(QString::fromLatin1(DriveNotice::name), [self](const QString& text) {
        if (self)
            self->showDriveNotice(text);
    }));
}

// Turns an encoded drive notice into a desktop notification. A keptBoth notice gets its own
// wording; every other kind is told as a save that could not be sent.
void StatusBarController::showDriveNotice(const QString& text)
{
    // Text that does not decode is dropped without a message.
    const std::optional<DriveNotice> notice = DriveNotice::decode(text);
    if (!notice)
        return;
    const QString name = notice->fileName();
    DesktopNotifications::Notice shown;
    if (notice->kind == DriveNotice::Kind::keptBoth) {
        const QString folder = notice->folderInDrive();
        // Notices about the same folder carry the same cause: two saves kept in "Plans" both get
        // "kept both in Plans". The unsent ones below share a cause when their reason is the same.
        shown.cause = QStringLiteral("kept both in ") + folder;
        // An empty folder stands for the top of the drive. A folder "A/B" gives the mount path
        // followed by "/A/B"; the empty one gives the mount path itself, with no trailing slash.
        shown.folder = folder.isEmpty() ? cloudStorageMountPath() : cloudStorageMountPath() + QLatin1Char('/') + folder;
        shown.summary = QStringLiteral("Saved beside a changed file");
        // Both values go into one arg call, which replaces the markers in a single pass. With two
        // chained calls, a file name containing "%2" would be filled in as if it were a marker.
        shown.body = QStringLiteral("“%1” changed on the server while you worked on it. Your save was kept beside it as “%2”.")
                         .arg(name, notice->keptName);
        // The %1 stays unfilled here, because the number of saves is not known at this point.
        shown.summaryForMany = QStringLiteral("%1 saves were kept beside changed files");
        shown.line = QStringLiteral("“%1” kept as “%2”").arg(name, notice->keptName);
    } else {
        shown.cause = QStringLiteral("unsent: ") + notice->why;
        // Points at the folder that holds the moved copy when the notice names it, else at the
        // general folder for unsent files.
        shown.folder = notice->keptFile.isEmpty() ? fp::WriteBackQueue::unsentFolder() : QFileInfo(notice->keptFile).path();
        shown.summary = QStringLiteral("A save could not be sent");
        shown.body = QStringLiteral("“%1”: %2. Your copy was moved to Unsent files.").arg(name, notice->why);
        shown.summaryForMany = QStringLiteral("%1 saves could not be sent and were moved to Unsent files");
        shown.line = QStringLiteral("“%1”: %2").arg(name, notice->why);
        // Brings the menu entry up to date now instead of at the next refresh tick, up to ten
        // seconds later.
        updateUnsentEntry();
    }
    m_desktopNotifications->post(shown);
}

// Builds the box without showing it. The caller runs it and deletes it.
QMessageBox* StatusBarController::makeAlert(const QString& title, const QString& text, QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    box->setWindowTitle(title);
    // The title doubles as the headline, and the message goes into the informative text, whose
    // label the style sheet below picks out by its object name.
    box->setText(title);
    box->setInformativeText(text);
    box->setIcon(QMessageBox::Information);
    box->setWindowModality(Qt::ApplicationModal);
    // Room for a sentence per line; the texts are long and the box would otherwise wrap every few words.
    box->setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 22em; }"));
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    return box;
}

// Takes the box of makeAlert and replaces its OK button with the two choices. The roles carry the
// answer: showRequestTimeoutAlert reads AcceptRole as the wish to log off.
QMessageBox* StatusBarController::makeRequestTimeoutQuestion(QWidget* parent)
{
    QMessageBox* box = makeAlert(productName,
                                 QStringLiteral("Unable to connect to Brackenhold, the Network or Server is "
                                                "unavailable.\nDo you want to retry or log off?"),
                                 parent);
    box->setIcon(QMessageBox::Warning);
    // This list is a copy, so taking buttons out of the box does not disturb the loop.
    const QList<QAbstractButton*> buttons = box->buttons();
    for (QAbstractButton* button : buttons)
        box->removeButton(button);
    // As the default button and the only one with the reject role, Retry answers both Enter and
    // Escape, so neither key logs the user off.
    box->setDefaultButton(box->addButton(QStringLiteral("Retry"), QMessageBox::RejectRole));
    box->addButton(QStringLiteral("Log Off"), QMessageBox::AcceptRole);
    return box;
}

void StatusBarController::showAlert(const QString& title, const QString& text)
{
    QMessageBox* box = makeAlert(title, text);
    // Runs a nested event loop until the box is closed, which is why the notice handlers reach
    // this method through a queued call.
    box->exec();
    delete box;
}

// Opens the sign-in window at the address kept in the preferences; without a stored address
// nothing happens.
void StatusBarController::handleProviderUnauthorized()
{
    const std::optional<QString> address = Preferences::authUrl();
    if (!address)
        return;
    // Only a secure address, and only as the server gave it, reaches the web view.
    const QUrl url(*address, QUrl::StrictMode);
    // Strict parsing rejects a malformed address instead of repairing it. QUrl lower-cases the
    // scheme, so "HTTPS" passes too, while an https address without a host is refused.
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) {
        BKH_LOG_ERROR(QStringLiteral("handleProviderUnauthorized: refused a re-authentication address that is not https"));
        return;
    }
    // A sign-in window already in view is left as it is, so repeated notices do not start it over.
    if (m_loginHost && m_loginHost->isWindowVisible())
        return;
    QPointer<StatusBarController> self(this);
    const QString text = *address;
    QTimer::singleShot(0, this, [self, text] {
        if (self)
            self->showLogin(text);
    });
}

// Shows the notice's own text, so an empty one is dropped. The alert is queued because it blocks
// until it is closed.
void StatusBarController::handleAzureADAuthError(const QString& text)
{
    if (text.isEmpty())
        return;
    if (m_loginHost && m_loginHost->isWindowVisible())
        return;
    QPointer<StatusBarController> self(this);
    QTimer::singleShot(0, this, [self, text] {
        if (self)
            self->showAzureADAuthAlert(text);
    });
}

void StatusBarController::showAzureADAuthAlert(const QString& text)
{
    // Checked when the queued call runs, not when the notice came: a log-off in between has
    // released the controller, and the alert is then dropped.
    if (m_dlpController)
        showAlert(QStringLiteral("AzureAD Auth"), text);
}

// Retry needs no action here, the box just closes. Log Off passes false because the session has
// not expired, so the sign-out requests are sent as well.
void StatusBarController::showRequestTimeoutAlert()
{
    QMessageBox* box = makeRequestTimeoutQuestion();
    box->exec();
    // clickedButton is null when the box closed without a button, and that counts as Retry.
    const bool logOffChosen = box->clickedButton() && box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole;
    delete box;
    if (logOffChosen)
        logOff(false);
}
