#pragma once

#include "browser/DLPController.h"
#include "shell/FileProviderDomainManager.h"
#include "shell/LockedFilesChecker.h"
#include "shell/LoginHost.h"
#include "shell/windows/AboutViewController.h"
#include "shell/windows/PreferencesViewController.h"
#include "shell/windows/UpdatesViewController.h"
#include "shell/windows/UploaderController.h"
#include "shell/windows/UploaderSelectionController.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class BKHWindowController;
class QAction;
class DesktopNotifications;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QTimer;
class TrayHostWatcher;

/// The hub of the user interface: the tray icon and its menu, the windows it opens, the login
/// window's delegate, the drive's domain with its 10-second refresh, reachability, log-off, the
/// notices of the server layer and the drive host, and the server locks of open copies.
/// Main thread only.
class StatusBarController : public QObject
{
    Q_OBJECT
public:
    using LoginHostFactory = std::function<std::unique_ptr<LoginHost>(StatusBarController&)>;

    /// `driveBusName`: the drive host's bus name (tests give theirs one of its own).
    explicit StatusBarController(LoginHostFactory loginHostFactory, const QString& driveBusName = QString(),
                                 QObject* parent = nullptr);
    ~StatusBarController() override;

    // ---- Windows ----
    void showLogin();
    void showLogin(const QString& authUrl);
    void showPreferences();
    void showUpdates();
    void showAbout();
    void showUploaderSelection(const std::optional<QString>& localPath = std::nullopt);
    /// The progress window for the uploaders the selection built; the selection window closes.
    void showUploader(const QList<std::shared_ptr<UploaderProtocol>>& items);
    void showBrowser(const std::optional<QString>& path = std::nullopt);
    /// The drive in the file manager (once it is there, when its host is still starting), or
    /// the browser window, as the setting says; an alert when neither can be shown.
    void showFinderOrBrowser();
    void toggleFileLogging();
    void toggleDetailedLogging();
    /// Opens the log file with the desktop's program for it; says so when there is none or no file.
    void viewLogFile();
    /// Where no tray host runs, the menu's entries in a window of ours (TrayMenuWindow); it closes
    /// and the tray icon takes over once a tray host appears.
    void showMenuWindowWithoutTray();

    // ---- Login window delegate ----
    void didLogin();
    void didReauthenticate();

    // ---- Drive domain and reachability ----
    void registerFileProvider();
    /// The alert that the drive could not start, and why; once per sign-in.
    void reportDriveFailure(const QString& error);
    /// The drive's root in the file manager, or an alert that says why it cannot be shown.
    void revealDrive();
    /// showFinderOrBrowser; after a sign-in (`askedByUser` false) a drive that could not start
    /// has said so in its own alert.
    void showDriveOrBrowser(bool askedByUser);
    void updateFileProvider();
    void removeFileProvider();
    void signalFileProvider(const QString& identifier);
    void connectFileProvider();
    void disconnectFileProvider(const QString& reason);
    void setupReachability();
    /// A reachability report: reachable or not, over Wi-Fi or another link.
    void reachabilityChanged(bool reachable, bool wifi);

    // ---- Log-off ----
    void logOff(bool sessionExpired);
    void logoff(bool sessionExpired);

    // ---- Notices and alerts ----
    void showAlert(const QString& title, const QString& text);
    /// The product's alert with `text`, from the event loop rather than from the caller's delivery.
    void alertLater(const QString& text);
    void handleProviderUnauthorized();
    void handleAzureADAuthError(const QString& text);
    void showAzureADAuthAlert(const QString& text);
    void showRequestTimeoutAlert();
    /// A drive notice (DriveNotice's text) as a desktop notification.
    void showDriveNotice(const QString& text);
    /// Shows or hides the "Unsent Files" entry by what the folder holds now.
    void updateUnsentEntry();
    /// The alert as shown (not yet run), for the alert's caller and screenshots.
    static QMessageBox* makeAlert(const QString& title, const QString& text, QWidget* parent = nullptr);
    static QMessageBox* makeRequestTimeoutQuestion(QWidget* parent = nullptr);

    // ---- Open copies and locks ----
    /// Starts a check of the open copies; `done` runs on the main thread once it is published.
    void checkLockedFiles(std::function<void()> done = {});

    // ---- State ----
    LoginHost* loginHost() const { return m_loginHost.get(); }
    DLPController* dlpController() const { return m_dlpController.get(); }
    PreferencesViewController* preferencesViewController() const { return m_preferencesViewController; }
    UpdatesViewController* updatesViewController() const { return m_updatesViewController; }
    AboutViewController* aboutViewController() const { return m_aboutViewController; }
    UploaderSelectionController* uploadSelectionController() const { return m_uploadSelectionController; }
    UploaderController* uploadController() const { return m_uploadController; }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    QMenu* menu() const { return m_menu; }
    QWidget* menuWindow() const { return m_menuWindow; }
    QAction* finderMenuItem() const { return m_finderMenuItem; }
    /// "Unsent Files", shown while the folder of saves that could not be sent holds files.
    QAction* unsentMenuItem() const { return m_unsentMenuItem; }
    DesktopNotifications* desktopNotifications() const { return m_desktopNotifications; }
    QAction* logOffMenuItem() const { return m_logOffMenuItem; }
    QAction* enableFileLoggingMenuItem() const { return m_enableFileLoggingMenuItem; }
    QAction* enableDetailedLoggingMenuItem() const { return m_enableDetailedLoggingMenuItem; }
    QTimer* fileProviderTimer() const { return m_fileProviderTimer; }
    LockedFilesChecker& lockedFilesChecker() { return m_lockedFilesChecker; }
    FileProviderDomainManager& domainManager() { return m_domainManager; }
    bool handlingExpiration() const { return m_handlingExpiration; }

signals:
    /// Quit from the menu: the application terminates.
    void quitRequested();
    /// The log-off's second half has run (tests).
    void loggedOff();

private:
    void buildMenu();
    void observeNotices();
    void sendSignOutRequests(const std::optional<QString>& federationHost, const std::shared_ptr<BKHAPIClient>& api);
    void writeBackReleased(const QStringList& released);

    LoginHostFactory m_loginHostFactory;
    std::unique_ptr<LoginHost> m_loginHost;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_menu = nullptr;
    QPointer<QWidget> m_menuWindow;
    TrayHostWatcher* m_trayHostWatcher = nullptr;
    QAction* m_finderMenuItem = nullptr;
    QAction* m_unsentMenuItem = nullptr;
    DesktopNotifications* m_desktopNotifications = nullptr;
    QAction* m_logOffMenuItem = nullptr;
    QAction* m_enableDetailedLoggingMenuItem = nullptr;
    QAction* m_enableFileLoggingMenuItem = nullptr;
    std::unique_ptr<DLPController> m_dlpController;
    // The three small windows live, once made, as long as this controller.
    std::unique_ptr<BKHWindowController> m_preferencesWindow;
    QPointer<PreferencesViewController> m_preferencesViewController;
    std::unique_ptr<BKHWindowController> m_updatesWindow;
    QPointer<UpdatesViewController> m_updatesViewController;
    std::unique_ptr<BKHWindowController> m_aboutWindow;
    QPointer<AboutViewController> m_aboutViewController;
    // The bulk windows delete themselves when closed; a progress window replaced while its
    // uploads run stays open until the user closes it.
    QPointer<UploaderSelectionController> m_uploadSelectionController;
    QPointer<UploaderController> m_uploadController;
    QPointer<QTimer> m_fileProviderTimer;
    FileProviderDomainManager m_domainManager;
    LockedFilesChecker m_lockedFilesChecker;
    bool m_handlingExpiration = false;
    bool m_driveFailureReported = false;
    // A registration is under way; the file manager shows the drive when it ends well.
    QList<int> m_localObservers;
    QList<int> m_distributedObservers;
};
