#pragma once

#include <QObject>
#include <QString>

namespace launcher {

/// The launcher at log-in: quits when the application already holds its bus name, otherwise
/// starts it (see mainExecutablePath) and quits once the application's process sends the
/// quit notice. Main thread only; needs the application object.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    /// The application's bus name on the session bus, its bundle identifier.
    static constexpr const char* mainAppIdentifier = "com.brackenhold.mac";
    /// Held by the launcher while it runs, so the application can see it among running programs.
    static constexpr const char* launcherIdentifier = "com.brackenhold.BKHLauncher";
    static constexpr const char* killNoticeName = "com.brackenhold.KILLME.msg";
    static constexpr const char* mainExecutableName = "Brackenhold";

    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    /// Runs launchMainAppIfNeeded() once the event loop runs.
    void applicationDidFinishLaunching();
    void launchMainAppIfNeeded();
    /// Writes "Terminate" to the system console and quits the application.
    void terminate();

    /// The application's executable: "Brackenhold" in the prefix's bin folder when the launcher
    /// runs from its libexec folder, or the build tree's; empty when there is none.
    static QString mainExecutablePath();

private:
    void onKillNotice(const QString& object);

    int m_observer = 0;
};

/// One line to the system log, as the platform's console logging does.
void consoleLog(const QString& text);

} // namespace launcher
