/*
 * Builds the tray menu and carries out its entries, making windows when they are first needed. A
 * sign-in starts in showLogin, which makes the login host, and comes back through didLogin, which
 * enables the menu entries, registers the drive and goes on through showDriveOrBrowser to the
 * browser window or to revealDrive. Answers from the drive manager and the desktop arrive later,
 * so their callbacks hold a QPointer to this object and test it before use. Failures on the way to
 * the drive end in alertLater, which shows the alert from the event loop.
 */
#include "shell/StatusBarController.h"

#include "common/BKHCache.h"
#include "common/Preferences.h"
#include "common/Session.h"
#include "common/Utilities.h"
#include "platform/core/Log.h"
#include "platform/core/Notifications.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/Workspace.h"
#include "shell/AppLogging.h"
#include "platform/fileprovider/DomainControl.h"
#include "platform/fileprovider/WriteBackQueue.h"
#include "shell/BrandIcon.h"
#include "shell/DesktopNotifications.h"
#include "shell/FileManager.h"
#include "shell/SharedFileList.h"
#include "shell/TrayHostWatcher.h"
#include "shell/TrayMenuWindow.h"
#include "common/BKHAPIClient.h"
#include "common/BKHRemoteFS.h"
#include "common/ServerAPI.h"
#include "platform/gui/BKHWindowController.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace {

/// The maker's support pages.
const QString onlineHelpAddress = QStringLiteral("https://www.brackenhold.com/support");
const QString productName = QStringLiteral("Brackenhold");

} // namespace

StatusBarController::StatusBarController(LoginHostFactory loginHostFactory, const QString& driveBusName,
                                         QObject* parent)
    : QObject(parent)
    , m_loginHostFactory(std::move(loginHostFactory))
    , m_domainManager(driveBusName)
{
    // Notices are observed only once the notification object and the menu exist, so a handler
    // finds both of them set.
    m_desktopNotifications = new DesktopNotifications(this);
    buildMenu();
    observeNotices();
    setupReachability();
}

StatusBarController::~StatusBarController()
{
    BKH_LOG_INFO(QStringLiteral("deinit called for StatusBarController"));
    // Observers go first, so no notice can call into this object while the rest of it is taken
    // down.
    for (const int token : std::as_const(m_localObservers))
        platform::NotificationCenter::defaultCenter().removeObserver(token);
    for (const int token : std::as_const(m_distributedObservers))
        platform::DistributedNotificationCenter::instance().removeObserver(token);
    // The window was built around m_menu, so it goes before the menu. Neither has this controller
    // as its parent, hence the explicit deletes; where no window was made, the pointer is null and
    // the delete does nothing.
    delete m_menuWindow;
    delete m_menu;
}

void StatusBarController::buildMenu()
{
    m_menu = new QMenu();
    // Fits only methods without parameters. Entries that pass an argument or test something first
    // connect a lambda instead.
    auto add = [this](const QString& title, void (StatusBarController::*slot)()) {
        QAction* action = m_menu->addAction(title);
        connect(action, &QAction::triggered, this, slot);
        return action;
    };
    m_finderMenuItem = m_menu->addAction(QStringLiteral("Show Drive"));
    connect(m_finderMenuItem, &QAction::triggered, this, &StatusBarController::showFinderOrBrowser);
    QAction* browser = m_menu->addAction(QStringLiteral("Open Browser"));
    // Without a session the entry does nothing, whereas the bulk uploader's entry leads to the
    // login window.
    connect(browser, &QAction::triggered, this, [this] {
        if (Session::token())
            showBrowser();
    });
    QAction* bulk = m_menu->addAction(QStringLiteral("Bulk Uploader…"));
    connect(bulk, &QAction::triggered, this, [this] { showUploaderSelection(); });
    m_unsentMenuItem = m_menu->addAction(QStringLiteral("Unsent Files…"));
    connect(m_unsentMenuItem, &QAction::triggered, this, [this] {
        const QString folder = fp::WriteBackQueue::unsentFolder();
        QPointer<StatusBarController> self(this);
        platform::Workspace::shared()->openUrl(QUrl::fromLocalFile(folder), [self, folder](bool opened) {
            if (!opened && self)
                self->showAlert(productName, QStringLiteral("No file manager could open %1.").arg(folder));
        });
    });
    // The folder's content can change while the application runs, so the files are counted again
    // at each opening of the menu. The direct call below sets the entry's state before the first
    // opening.
    connect(m_menu, &QMenu::aboutToShow, this, &StatusBarController::updateUnsentEntry);
    updateUnsentEntry();
    m_menu->addSeparator();
    add(QStringLiteral("Preferences…"), &StatusBarController::showPreferences);
    m_enableFileLoggingMenuItem = add(QStringLiteral("Enable File Logging"), &StatusBarController::toggleFileLogging);
    m_enableFileLoggingMenuItem->setCheckable(true);
    // A click flips the check mark by itself; the toggle method then sets it again from the new
    // value, so that mark and setting agree.
    m_enableFileLoggingMenuItem->setChecked(AppLogging::fileLoggingEnabled());
    m_enableDetailedLoggingMenuItem =
        add(QStringLiteral("Enable Detailed Logging"), &StatusBarController::toggleDetailedLogging);
    m_enableDetailedLoggingMenuItem->setCheckable(true);
    m_enableDetailedLoggingMenuItem->setChecked(AppLogging::detailedLoggingEnabled());
    QAction* viewLog = m_menu->addAction(QStringLiteral("View Log File"));
    connect(viewLog, &QAction::triggered, this, &StatusBarController::viewLogFile);
    m_menu->addSeparator();
    add(QStringLiteral("Check for Updates…"), &StatusBarController::showUpdates);
    QAction* help = m_menu->addAction(QStringLiteral("Online Help"));
    connect(help, &QAction::triggered, this, [this] {
        QPointer<StatusBarController> self(this);
        platform::Workspace::shared()->openUrl(QUrl(onlineHelpAddress), [self](bool opened) {
            if (!opened && self)
                self->showAlert(productName,
                                QStringLiteral("No web browser could open the help pages at %1.").arg(onlineHelpAddress));
        });
    });
    add(QStringLiteral("About Brackenhold"), &StatusBarController::showAbout);
    m_menu->addSeparator();
    m_logOffMenuItem = m_menu->addAction(QStringLiteral("Log Off"));
    connect(m_logOffMenuItem, &QAction::triggered, this, [this] { logOff(false); });
    QAction* quit = m_menu->addAction(QStringLiteral("Quit Brackenhold"));
    connect(quit, &QAction::triggered, this, [this] {
        // Set before the signal, so the login view already has the flag when the application
        // starts closing its windows.
        if (m_loginHost)
            m_loginHost->setSelfClose(true);
        emit quitRequested();
    });

    m_trayIcon = new QSystemTrayIcon(this);
    m_trayIcon->setIcon(brandIcon());
    m_trayIcon->setToolTip(QStringLiteral("Brackenhold"));
    m_trayIcon->setContextMenu(m_menu);
    m_trayIcon->show();

    m_trayHostWatcher = new TrayHostWatcher(this);
    connect(m_trayHostWatcher, &TrayHostWatcher::trayHostAppeared, this, [this] {
        if (m_menuWindow)
            m_menuWindow->close();
        // The icon registers again with the host that has just started.
        m_trayIcon->hide();
        // Calling show() on an icon already marked visible does nothing; the hide before it is
        // what makes this a new registration.
        m_trayIcon->show();
    });
    // Without a host the menu's entries are out of reach: the window offers them again, where it
    // was shown before or a session runs.
    connect(m_trayHostWatcher, &TrayHostWatcher::trayHostVanished, this, [this] {
        if (m_menuWindow || Session::token())
            showMenuWindowWithoutTray();
    });
}

void StatusBarController::showLogin()
{
    // Both entries need a session, so they stay disabled while a sign-in is asked for; didLogin
    // enables them again.
    m_logOffMenuItem->setEnabled(false);
    m_finderMenuItem->setEnabled(false);
    // The host is kept after its first use, so later calls show the same window. A factory may
    // return null, in which case no window appears.
    if (!m_loginHost)
        m_loginHost = m_loginHostFactory(*this);
    if (m_loginHost)
        m_loginHost->showWindow();
}

void StatusBarController::showLogin(const QString& authUrl)
{
    m_logOffMenuItem->setEnabled(false);
    m_finderMenuItem->setEnabled(false);
    if (!m_loginHost)
        m_loginHost = m_loginHostFactory(*this);
    if (m_loginHost)
        m_loginHost->showForReauthentication(authUrl);
}

void StatusBarController::showPreferences()
{
    if (!m_preferencesWindow) {
        // The mount path is taken when the window is first made. As the window is then kept, later
        // openings work with this same list.
        const FavouritesList favourites{&SharedFileList::removeFavoriteItems, &SharedFileList::appendFavoriteItemWithURL,
                                        cloudStorageMountPath()};
        m_preferencesViewController = new PreferencesViewController(favourites);
        m_preferencesWindow = std::make_unique<BKHWindowController>(QStringLiteral("BKHHeader"), m_preferencesViewController);
    }
    m_preferencesWindow->showWindow();
}

void StatusBarController::showUpdates()
{
    if (!m_updatesWindow) {
        m_updatesViewController = new UpdatesViewController;
        m_updatesWindow = std::make_unique<BKHWindowController>(QStringLiteral("BKHHeader"), m_updatesViewController);
    }
    m_updatesWindow->showWindow();
}

void StatusBarController::showAbout()
{
    if (!m_aboutWindow) {
        m_aboutViewController = new AboutViewController;
        m_aboutWindow = std::make_unique<BKHWindowController>(QStringLiteral("BKHHeader"), m_aboutViewController);
    } else {
        // A brand logo may have come since the last opening.
        m_aboutWindow->updateHeaderImage();
    }
    m_aboutWindow->showWindow();
}

void StatusBarController::showUploaderSelection(const std::optional<QString>& localPath)
{
    const std::shared_ptr<BKHAPIClient> client = BKHAPIClient::fromSession();
    if (!client || !Session::token()) {
        // Nothing to upload to before a sign-in, and nothing after a log-off, which keeps the
        // server's address but not the session: the user is asked to sign in.
        showLogin();
        return;
    }
    // At most one selection window is current: the former one is closed before its successor is
    // made. WA_DeleteOnClose frees it, and the QPointer then reads as null.
    if (m_uploadSelectionController)
        m_uploadSelectionController->close();
    auto* selection = new UploaderSelectionController;
    selection->setAttribute(Qt::WA_DeleteOnClose);
    // All inputs are set before show(), so the window has its path, server access and action from
    // the start. The menu passes no local path, which leaves initLocalPath empty.
    selection->mountPath = cloudStorageMountPath();
    selection->initLocalPath = localPath;
    selection->serverApi = std::make_shared<ServerAPI>(BKHRemoteFS::create(*client));
    // The action holds a plain pointer to this controller, so it may run only while the controller
    // lives.
    selection->uploadAction = [this](const QList<std::shared_ptr<UploaderProtocol>>& items) { showUploader(items); };
    m_uploadSelectionController = selection;
    selection->show();
    selection->raise();
    selection->activateWindow();
}

void StatusBarController::showUploader(const QList<std::shared_ptr<UploaderProtocol>>& items)
{
    auto* uploader = new UploaderController;
    uploader->setAttribute(Qt::WA_DeleteOnClose);
    m_uploadController = uploader;
    // Closing only schedules the deletion, so the selection window whose uploadAction led here is
    // not destroyed in the middle of its own call.
    if (m_uploadSelectionController)
        m_uploadSelectionController->close();
    uploader->show();
    uploader->raise();
    uploader->activateWindow();
    uploader->setItems(items);
}

void StatusBarController::showBrowser(const std::optional<QString>& path)
{
    // `loading` keeps a second request from disturbing an opening in progress: while it is set, a
    // call returns without doing anything. A first call without a path creates the controller with
    // the flag on, loads the shares, shows the window and clears the flag. With a path, the flag
    // is not cleared here, as the opening of that path goes on in the controller.
    if (m_dlpController && m_dlpController->loading)
        return;
    if (!m_dlpController) {
        m_dlpController = std::make_unique<DLPController>();
        m_dlpController->loading = true;
    }
    // Runs for a kept window too, so showing the browser again also brings its shares up to date.
    m_dlpController->reloadShares();
    m_dlpController->showWindow();
    if (path)
        m_dlpController->open(*path, true);
    else
        m_dlpController->loading = false;
}

void StatusBarController::showFinderOrBrowser()
{
    showDriveOrBrowser(true);
}

void StatusBarController::showDriveOrBrowser(bool askedByUser)
{
    // With this setting on, the drive is not asked for at all and the browser window opens at
    // once.
    if (Preferences::openBKHWindowBydefault()) {
        showBrowser();
        return;
    }
    QPointer<StatusBarController> self(this);
    // Answered after a registration in progress (the manager runs its calls in order): a drive host
    // slow to start is waited for, not reported missing.
    QTimer::singleShot(1000, this, [self, askedByUser] {
        // The timer has this object as its context and does not fire after its destruction, so
        // `self` needs no test here. The answer to getDomains can come later still, and therefore
        // tests it.
        self->m_domainManager.getDomains([self, askedByUser](const QStringList& domains, const std::optional<QString>& error) {
            if (!self)
                return;
            // An error and a missing domain are treated alike. The alert is then left out in one
            // case only: after a sign-in (askedByUser false) whose drive failure has been
            // reported. A user who chose the menu entry gets it even if the failure was reported
            // before.
            if (!error && domains.contains(fileProviderDomainName())) {
                self->revealDrive();
                return;
            }
            // Right after a sign-in, the drive's own alert has said why already.
            if (!askedByUser && self->m_driveFailureReported)
                return;
            self->alertLater(QStringLiteral("The Brackenhold drive is not running. Log off and sign in again to start it."));
        });
    });
}

void StatusBarController::revealDrive()
{
    QPointer<StatusBarController> self(this);
    // Two steps that can fail separately: the drive's root is first resolved to a folder the user
    // can see, then that folder goes to the file manager. Each has its own alert, so the text
    // tells which one failed.
    m_domainManager.userVisibleURL(
        QString::fromLatin1(platform::fileprovider::DomainControl::rootIdentifier),
        [self](const std::optional<QUrl>& url, const std::optional<QString>& urlError) {
            if (!self)
                return;
            // An error counts even if an address came with it. Where there is neither, the alert
            // gives "no address" as the reason.
            if (!url || urlError) {
                self->alertLater(QStringLiteral("The Brackenhold drive's folder could not be found: %1.")
                                     .arg(urlError.value_or(QStringLiteral("no address"))));
                return;
            }
            const QString folder = url->toLocalFile();
            FileManager::reveal(folder, [self, folder](bool shown) {
                if (!shown && self)
                    self->alertLater(QStringLiteral("No file manager could show the drive at %1.").arg(folder));
            });
        });
}

void StatusBarController::alertLater(const QString& text)
{
    QPointer<StatusBarController> self(this);
    // Outside the bus's delivery: the alert runs a loop of its own.
    QTimer::singleShot(0, this, [self, text] {
        if (self)
            self->showAlert(productName, text);
    });
}

void StatusBarController::updateUnsentEntry()
{
    // Hidden files count, so an unsent ".draft" is not overlooked; subfolders do not. A folder
    // that does not exist lists as empty. Three files give "Unsent Files (3)…", and a count of 0
    // hides the entry.
    const int count = QDir(fp::WriteBackQueue::unsentFolder()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).size();
    m_unsentMenuItem->setText(QStringLiteral("Unsent Files (%1)…").arg(count));
    m_unsentMenuItem->setVisible(count > 0);
}

void StatusBarController::viewLogFile()
{
    const std::optional<QUrl> url = logFileURL();
    // Covers both having no log address and having one whose file is not there. The text depends
    // on the setting, so a user with logging off learns how to turn it on.
    if (!url || !QFileInfo::exists(url->toLocalFile())) {
        showAlert(productName, AppLogging::fileLoggingEnabled()
                                   ? QStringLiteral("The log file does not exist.")
                                   : QStringLiteral("There is no log file while file logging is off. Choose Enable File "
                                                    "Logging to write one."));
        return;
    }
    QPointer<StatusBarController> self(this);
    const QString file = url->toLocalFile();
    platform::Workspace::shared()->openUrl(*url, [self, file](bool opened) {
        if (!opened && self)
            self->showAlert(productName, QStringLiteral("No program could open the log file %1.").arg(file));
    });
}

void StatusBarController::showMenuWindowWithoutTray()
{
    // With a tray present this does nothing, so callers such as didLogin need not check for one
    // themselves.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        return;
    // A window that still exists is shown again. One that was destroyed reads as null through the
    // QPointer and is made anew around the same menu.
    if (!m_menuWindow)
        m_menuWindow = new TrayMenuWindow(m_menu);
    m_menuWindow->show();
    m_menuWindow->raise();
    m_menuWindow->activateWindow();
}

void StatusBarController::toggleFileLogging()
{
    // The new value comes from the setting and not from the check mark, which the click has
    // already flipped. With logging off, a click turns the mark on, `enabled` becomes true, and
    // setChecked(true) leaves the mark as it is.
    const bool enabled = !AppLogging::fileLoggingEnabled();
    AppLogging::instance().setFileLogging(enabled);
    m_enableFileLoggingMenuItem->setChecked(enabled);
}

void StatusBarController::toggleDetailedLogging()
{
    const bool enabled = !AppLogging::detailedLoggingEnabled();
    AppLogging::instance().setDetailedLogging(enabled);
    m_enableDetailedLoggingMenuItem->setChecked(enabled);
}

void StatusBarController::didLogin()
{
    // Both flags are cleared before the drive is registered. A failure flag left over from an
    // earlier sign-in would make showDriveOrBrowser keep silent about a drive that is missing this
    // time.
    m_handlingExpiration = false;
    m_driveFailureReported = false;
    m_logOffMenuItem->setEnabled(true);
    m_finderMenuItem->setEnabled(true);
    if (m_loginHost)
        m_loginHost->setConnectingState(false);
    // The cache is enabled before the drive and the browser window start, so both find it in use.
    sharedCache().setDisabled(false);
    platform::SettingsStore::standard().set(Preferences::keyText(Preferences::Key::previouslyLoggedOffKey), false);
    // Registered first, so that the domain query sent by showDriveOrBrowser a second later waits
    // behind the registration. Passing false below avoids a second alert if the drive has already
    // reported its failure.
    registerFileProvider();
    showDriveOrBrowser(false);
    if (m_loginHost)
        m_loginHost->hideWindow();
    // Comes last, when the login window is hidden, so that the menu window can take the focus.
    showMenuWindowWithoutTray();
}

void StatusBarController::didReauthenticate()
{
    // Only a browser window on screen is refreshed; a hidden one reloads its shares when
    // showBrowser is next called.
    if (m_dlpController && m_dlpController->isVisible())
        m_dlpController->refreshCurrentItem();
    m_logOffMenuItem->setEnabled(true);
    checkLockedFiles();
    // The drive is not registered again after a renewed session, only signalled for its working
    // set. The browser stays where it was, and neither the drive's folder nor the menu window is
    // opened.
    signalFileProvider(QString::fromLatin1(platform::fileprovider::DomainControl::workingSetIdentifier));
}
