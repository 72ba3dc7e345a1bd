#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class StatusBarController;

/// Start-up and termination of the application: the install arguments, logging, one copy per
/// user (the D-Bus name "com.brackenhold.mac", with the pid file in the runtime folder), the
/// launcher's notice, the login window; at the end the pid file, the drive, the favourite and
/// the local-edit sessions.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    enum class Launch { running, quit, duplicate };

    static constexpr const char* bundleIdentifier = "com.brackenhold.mac";
    static constexpr const char* launcherBundleIdentifier = "com.brackenhold.BKHLauncher";

    explicit AppDelegate(const QStringList& arguments, QObject* parent = nullptr);
    ~AppDelegate() override;

    /// The start-up sequence up to the login window; anything but `running` means the application
    /// quits now, before a tray icon or a window exists.
    Launch applicationDidFinishLaunching();
    /// The status-bar controller, made once the launch goes on; shows the login window.
    void setStatusBarController(StatusBarController* statusBarController);
    /// The termination body; a duplicate copy touches nothing of the running one.
    void applicationShouldTerminate();
    /// The drive or the browser when signed in or started with "-sidebar".
    void applicationDidBecomeActive();

    /// "com.quillmark.Brackenhold." + pid + ".pid".
    static QString pidFileName(qint64 pid);
    /// The pid file's path in the runtime folder.
    static QString pidFilePath(qint64 pid);
    /// Created exclusively, without following a link, mode 0640; failures go to the system log.
    static void writePidFile();
    static void removePidFile();

    /// The pid of another copy of ours for this user, when one runs.
    static std::optional<qint64> runningCopy();

private:
    StatusBarController* m_statusBarController = nullptr;
    const QStringList m_arguments;
    Launch m_launch = Launch::running;
    bool m_terminated = false;
    int m_secondStartObserver = 0;
};
