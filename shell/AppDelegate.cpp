/*
 * Runs the application's start and end. applicationDidFinishLaunching() works through steps that
 * may each end the launch and records the outcome in m_launch, which later decides whether the
 * login window appears and whether termination has anything to undo. A duplicate start sends a
 * message over the notification centre and quits; the running copy's observer receives it and
 * brings up the drive or the login window. The status-bar controller arrives separately, so every
 * use of it is guarded against null.
 */
#include "shell/AppDelegate.h"

#include "common/Session.h"
#include "platform/core/Notifications.h"
#include "platform/core/SystemInfo.h"
#include "shell/AppLogging.h"
#include "platform/core/LoginItem.h"
#include "shell/SharedFileList.h"
#include "shell/StatusBarController.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The text is passed as an argument to "%s", so a percent sign in a path is not read as a format
// directive.
void systemConsole(const QString& text)
{
    ::syslog(LOG_NOTICE, "%s", text.toUtf8().constData());
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

/// Pids of this user's processes running the executable named `name`.
QList<qint64> processesNamed(const QString& name, const QString& exactExecutable = QString())
{
    QList<qint64> pids;
    const uid_t me = ::getuid();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        struct stat info {};
        // The owner of the /proc entry is the process's user. A process that ended after the
        // listing fails here and is skipped.
        if (::stat(QFile::encodeName(QStringLiteral("/proc/") + entry).constData(), &info) != 0 || info.st_uid != me)
            continue;
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/") + entry + QStringLiteral("/exe"));
        // With an exact path given, `name` is ignored and the whole path must match; otherwise
        // just the file name counts, so the same program in another folder matches too.
        if (exactExecutable.isEmpty() ? QFileInfo(exe).fileName() == name : exe == exactExecutable)
            pids.append(pid);
    }
    return pids;
}

} // namespace

AppDelegate::AppDelegate(const QStringList& arguments, QObject* parent)
    : QObject(parent)
    , m_arguments(arguments)
{
}

AppDelegate::~AppDelegate()
{
    // The observer's handler captures `this`, so it must be gone before the object is; 0 means
    // none was registered.
    if (m_secondStartObserver)
        platform::DistributedNotificationCenter::instance().removeObserver(m_secondStartObserver);
}

void AppDelegate::setStatusBarController(StatusBarController* statusBarController)
{
    m_statusBarController = statusBarController;
    // A launch that ended as `quit` or `duplicate` gets no login window.
    if (m_statusBarController && m_launch == Launch::running)
        m_statusBarController->showLogin();
}

QString AppDelegate::pidFileName(qint64 pid)
{
    return QStringLiteral("com.quillmark.Brackenhold.") + QString::number(pid) + QStringLiteral(".pid");
}

QString AppDelegate::pidFilePath(qint64 pid)
{
    return platform::runtimeDirectory() + u'/' + pidFileName(pid);
}

void AppDelegate::writePidFile()
{
    // A crashed process with the same pid may have left its file behind, and O_EXCL would then
    // refuse to create ours.
    removePidFile();
    const QString path = pidFilePath(::getpid());
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        systemConsole(QStringLiteral("Failed to create pid file: ") + path + QStringLiteral(" error: ")
                      + errorText(errno));
        return;
    }
    // Nothing is written: the pid is in the file's name, and runningCopy() checks just that the
    // file exists.
    if (::close(fd) != 0)
        systemConsole(QStringLiteral("Failed to close pid file: ") + path + QStringLiteral(" error: ")
                      + errorText(errno));
}

void AppDelegate::removePidFile()
{
    ::unlink(QFile::encodeName(pidFilePath(::getpid())).constData());
}

std::optional<qint64> AppDelegate::runningCopy()
{
    const QString name = QString::fromLatin1(bundleIdentifier);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()) {
        // Claiming the name is the test and the claim at once: two copies cannot both pass.
        const auto reply = bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                            QDBusConnectionInterface::DontAllowReplacement);
        if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered)
            return std::nullopt;
        const auto owner = bus.interface()->servicePid(name);
        // When the bus cannot tell the owner's pid the result is 0, not empty, so the caller still
        // sees a running copy.
        return owner.isValid() ? std::optional<qint64>(owner.value()) : std::optional<qint64>(0);
    }
    // Without a bus: a copy of our executable whose pid file exists.
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    for (const qint64 pid : processesNamed(QString(), self)) {
        // Our own process matches the executable as well and must be left out. The pid file tells
        // a copy that got through start-up from one that did not, such as a run with "--install".
        if (pid != ::getpid() && QFileInfo::exists(pidFilePath(pid)))
            return pid;
    }
    return std::nullopt;
}

AppDelegate::Launch AppDelegate::applicationDidFinishLaunching()
{
    // Uninstalling comes before everything else, so such a run neither claims the bus name nor
    // creates a pid file.
    if (platform::handleUninstallArgument(m_arguments))
        return m_launch = Launch::quit;
    const bool install = m_arguments.contains(QStringLiteral("--install"));
    // This runs on an ordinary start too; "--install" merely stops after it.
    platform::disableLegacyLoginItem();
    if (install)
        return m_launch = Launch::quit;

    // Before logging: a duplicate copy must not write to the running copy's log file.
    if (const std::optional<qint64> other = runningCopy()) {
        systemConsole(QString::fromLatin1(bundleIdentifier) + QStringLiteral(" is already running ")
                      + QString::number(*other) + u'.');
        // This copy has not registered its own observer yet, so it does not answer its own
        // message.
        platform::DistributedNotificationCenter::instance().post(QStringLiteral("com.brackenhold.OPEN.FINDER.msg"),
                                                                 QString::fromLatin1(bundleIdentifier));
        return m_launch = Launch::duplicate;
    }
    // Logging has to be set up before writeApplicationDetails() below, which writes straight to
    // the destinations made here.
    AppLogging::instance().setupLogging();
    writePidFile();
    if (!processesNamed(QStringLiteral("BKHLauncher")).isEmpty())
        platform::DistributedNotificationCenter::instance().post(QStringLiteral("com.brackenhold.KILLME.msg"),
                                                                 QString::fromLatin1(bundleIdentifier));
    AppLogging::instance().writeApplicationDetails();
    // A copy started again while this one runs: show the user what that start asked for.
    m_secondStartObserver = platform::DistributedNotificationCenter::instance().observe(
        QStringLiteral("com.brackenhold.OPEN.FINDER.msg"), [this](const QString&) {
            // Between launch and setStatusBarController() there is no controller and the request
            // is dropped; without a session nothing is lost, as that method shows the login window
            // itself.
            if (Session::token())
                applicationDidBecomeActive();
            else if (m_statusBarController)
                m_statusBarController->showLogin();
        });
    return m_launch = Launch::running;
}

void AppDelegate::applicationShouldTerminate()
{
    // A second call does nothing. A duplicate or quitting copy must stop here, or it would take
    // away the drive and favourite that the running copy still uses.
    if (m_terminated || m_launch != Launch::running)
        return;
    m_terminated = true;
    removePidFile();
    if (m_statusBarController)
        m_statusBarController->removeFileProvider();
    // The favourite would point at a drive that is gone: it goes, instead of pointing elsewhere.
    removeDriveFavourite();
    if (m_statusBarController && m_statusBarController->dlpController())
        m_statusBarController->dlpController()->cleanup();
    // The wait comes last, after the drive's removal and the clean-up, so no step of this method
    // follows once the domain manager is idle.
    if (m_statusBarController)
        m_statusBarController->domainManager().waitUntilIdle();
}

void AppDelegate::applicationDidBecomeActive()
{
    // m_arguments are those this copy was started with: a second start sends a message, not its
    // arguments. With "-sidebar" but no session, this step runs and the menu step below does not.
    if ((m_arguments.contains(QStringLiteral("-sidebar")) || Session::token()) && m_statusBarController)
        m_statusBarController->showFinderOrBrowser();
    // Started again without a tray host: the menu is how the user reaches the running copy.
    if (Session::token() && m_statusBarController)
        m_statusBarController->showMenuWindowWithoutTray();
}
