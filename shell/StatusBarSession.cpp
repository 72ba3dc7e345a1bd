// The session side of the status-bar controller: the drive's domain, reachability, log-off and
// the locks of open copies.
#include "shell/StatusBarController.h"

#include "browser/ShareWindows.h"
#include "common/BKHRemoteFS.h"
#include "common/Preferences.h"
#include "signin/NetworkReachability.h"
#include "common/Session.h"
#include "platform/core/Log.h"
#include "platform/core/MainThread.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/network/HttpSession.h"
#include "platform/fileprovider/DomainControl.h"
#include "shell/DesktopNotifications.h"
#include "shell/SharedFileList.h"

#include <QFileInfo>
#include <QNetworkInformation>
#include <QTimer>

#include <cstdio>

namespace dc = platform::fileprovider::DomainControl;

namespace {

/// "https://" + host + path, only for a plain host name: a host taken from a web page may not
/// carry a user, a port trick or a path of its own.
std::optional<QUrl> federationSignOutURL(const QString& host)
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(host, QUrl::StrictMode);
    // Strict mode leaves the host empty when the name is not valid. The slash and "@" are looked
    // for in the text as given, so "user@host" yields nullopt whatever QUrl made of it.
    if (!url.isValid() || url.host().isEmpty() || host.contains(u'/') || host.contains(u'@'))
        return std::nullopt;
    url.setPath(QStringLiteral("/adfs/ls/"));
    // The sign-out action of the WS-Federation protocol.
    url.setQuery(QStringLiteral("wa=wsignout1.0"));
    return url;
}

} // namespace

// Starts the drive for a new sign-in: logs the domains already registered, starts the refresh
// timer and replaces the old domains by the current one. The timer does not depend on the outcome,
// so ticks go on even when the domain could not be added.
void StatusBarController::registerFileProvider()
{
    m_domainManager.getDomains([](const QStringList& domains, const std::optional<QString>& error) {
        if (error) {
            BKH_LOG_ERROR(*error);
            return;
        }
        for (const QString& domain : domains)
            BKH_LOG_INFO(QStringLiteral("Registered domain: ") + domain);
    });
    // The timer of an earlier registration goes first, otherwise two would tick side by side after
    // a second sign-in.
    if (m_fileProviderTimer) {
        m_fileProviderTimer->stop();
        delete m_fileProviderTimer;
    }
    m_fileProviderTimer = new QTimer(this);
    // In milliseconds: one refresh every ten seconds.
    m_fileProviderTimer->setInterval(10000);
    connect(m_fileProviderTimer, &QTimer::timeout, this, &StatusBarController::updateFileProvider);
    m_fileProviderTimer->start();

    QPointer<StatusBarController> self(this);
    // The result given to the first callback is ignored; the second one decides between success
    // and failure.
    m_domainManager.replaceDomains(
        fileProviderDomainName(), fileProviderDomainName(), [](const std::optional<QString>&) {},
        [self](const std::optional<QString>& error) {
            if (error) {
                BKH_LOG_ERROR(QStringLiteral("Unable to add file provider domain: ") + *error);
                if (self)
                    self->reportDriveFailure(*error);
                return;
            }
            BKH_LOG_INFO(QStringLiteral("Successfully added file provider domain: ") + fileProviderDomainName());
            // The outcome is logged even when the controller has gone; only what follows needs it.
            if (!self)
                return;
            // Reached only after the domain was added, so a failed start leaves no favourite
            // pointing to a drive that is not there.
            self->signalFileProvider(QString::fromLatin1(dc::rootIdentifier));
            addDriveFavourite(cloudStorageMountPath());
        });
}

// Reports the failure both as an alert and as a desktop notification, with the same reason in
// each.
void StatusBarController::reportDriveFailure(const QString& error)
{
    // Once per sign-in: the refresh tick goes on, and a second alert would say nothing new.
    if (m_driveFailureReported)
        return;
    m_driveFailureReported = true;
    const std::optional<QString> holder = m_domainManager.foreignHostProgram();
    // A foreign owner of the bus name is something the user can act on, so it replaces the raw
    // error text. The reason ends without a full stop because both messages below add their own.
    const QString why = holder ? QStringLiteral("another program (%1) holds the drive's name %2 on the session bus. Quit "
                                                "that program, then log off and sign in again")
                                     .arg(*holder, m_domainManager.busName())
                               : error;
    alertLater(QStringLiteral("The Brackenhold drive could not start: %1.").arg(why));
    DesktopNotifications::Notice notice;
    notice.cause = QStringLiteral("drive could not start");
    // The parent of the mount path, since the drive itself did not start: for "/home/u/Drive" this
    // is "/home/u".
    notice.folder = QFileInfo(cloudStorageMountPath()).path();
    notice.summary = QStringLiteral("The Brackenhold drive could not start");
    notice.body = why + QLatin1Char('.');
    m_desktopNotifications->post(notice);
}

// One tick of the refresh timer.
void StatusBarController::updateFileProvider()
{
    updateUnsentEntry();
    // The working set is signalled once the locks of this tick are published.
    QPointer<StatusBarController> self(this);
    checkLockedFiles([self] {
        if (self)
            self->signalFileProvider(QString::fromLatin1(dc::workingSetIdentifier));
    });
}

void StatusBarController::removeFileProvider()
{
    if (m_fileProviderTimer) {
        m_fileProviderTimer->stop();
        delete m_fileProviderTimer;
    }
    // The result is only logged. The log-off that calls this does not wait for it and goes on even
    // if the removal fails.
    m_domainManager.removeAllDomains([](const std::optional<QString>& error) {
        if (error)
            BKH_LOG_ERROR(QStringLiteral("Unable to remove all domains"));
        else
            BKH_LOG_INFO(QStringLiteral("Successfully removed all domains"));
    });
}

// Signals one enumerator of the drive: the root after the domain was added, the working set on
// each refresh tick. A failure is logged and not retried here.
void StatusBarController::signalFileProvider(const QString& identifier)
{
    m_domainManager.signalEnumerator(identifier, [](const std::optional<QString>& error) {
        if (error)
            BKH_LOG_ERROR(QStringLiteral("signalEnumerator failed: ") + *error);
        else
            BKH_LOG_INFO(QStringLiteral("signalEnumerator succeeded"));
    });
}

void StatusBarController::connectFileProvider()
{
    m_domainManager.reconnect([](const std::optional<QString>& error) {
        if (error)
            BKH_LOG_ERROR(QStringLiteral("File Provider reconnect failed: ") + *error);
        else
            BKH_LOG_INFO(QStringLiteral("File Provider reconnect succeeded"));
    });
}

void StatusBarController::disconnectFileProvider(const QString& reason)
{
    m_domainManager.disconnect(reason, [](const std::optional<QString>& error) {
        if (error)
            BKH_LOG_ERROR(QStringLiteral("File Provider disconnect failed: ") + *error);
        else
            BKH_LOG_INFO(QStringLiteral("File Provider disconnect succeeded"));
    });
}

// Connects Qt's network information to reachabilityChanged. The backend has to be loaded before
// instance() can return an object; without one the method prints a line and returns, and no
// changes are followed.
void StatusBarController::setupReachability()
{
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)
        || !QNetworkInformation::instance()) {
        std::fputs("Unable to start connection notifier\n", stdout);
        std::fflush(stdout);
        return;
    }
    QNetworkInformation* information = QNetworkInformation::instance();
    connect(information, &QNetworkInformation::reachabilityChanged, this,
            [this, information](QNetworkInformation::Reachability reachability) {
                // Only Disconnected counts as unreachable. Unknown, Local and Site count as
                // reachable, so the drive stays connected on a network that leads no further than
                // the office.
                reachabilityChanged(reachability != QNetworkInformation::Reachability::Disconnected,
                                    information->transportMedium() == QNetworkInformation::TransportMedium::WiFi);
            });
}

// Connects or disconnects the drive and then records the new state. The wifi flag only chooses the
// log line.
void StatusBarController::reachabilityChanged(bool reachable, bool wifi)
{
    if (reachable) {
        BKH_LOG_INFO(wifi ? QStringLiteral("Internet connection is reachable via WiFi")
                          : QStringLiteral("Internet connection is reachable via Cellular"));
        connectFileProvider();
        setNetworkReachable(true);
    } else {
        BKH_LOG_INFO(QStringLiteral("Internet connection is not reachable"));
        disconnectFileProvider(QStringLiteral("Internet connection is not reachable"));
        setNetworkReachable(false);
    }
}

// First half of a log-off: clears the session's data at once and posts the window work to the main
// loop. sessionExpired is handed on to logoff, which sends sign-out requests only when it is
// false.
void StatusBarController::logOff(bool sessionExpired)
{
    // Cancelled now, before any sign-out request of this log-off exists.
    platform::HttpSession::shared().cancelAll();
    clearSharedSession();
    platform::SettingsStore::standard().set(QStringLiteral("AllowPasswordSaving"), true);
    if (m_loginHost)
        m_loginHost->clearPostponedMessage();
    Session::setToken(std::nullopt);
    if (m_dlpController)
        m_dlpController->cleanup();
    ShareWindows::closePublicShare();
    QPointer<StatusBarController> self(this);
    // Posted, so the controller is destroyed only after the caller has returned, be it a notice's
    // delivery or the timeout alert. Posting this ahead of logoff closes the old window before the
    // sign-in window is shown.
    platform::postToMain([self] {
        if (self && self->m_dlpController) {
            self->m_dlpController->closeWindow();
            self->m_dlpController.reset();
        }
    });
    platform::postToMain([self, sessionExpired] {
        if (self)
            self->logoff(sessionExpired);
    });
}

// Second half of the log-off, run from the main loop: prepares the login host, shows the sign-in
// window, sends the sign-out requests if they are due and takes the drive down.
void StatusBarController::logoff(bool sessionExpired)
{
    // Two notices about the same expiry each post a call; the second finds the flag set and ends
    // here. The flag is still set when this method returns.
    if (m_handlingExpiration)
        return;
    m_handlingExpiration = true;
    // Read before the login host is reset below, so that no reset can lose the host that the
    // sign-out request needs.
    const std::optional<QString> federationHost =
        m_loginHost ? m_loginHost->federationSignOutHost() : std::optional<QString>();
    platform::SettingsStore::standard().set(Preferences::keyText(Preferences::Key::previouslyLoggedOffKey), true);
    if (!m_loginHost)
        m_loginHost = m_loginHostFactory(*this);
    // Tested again because the factory may have returned no host.
    if (m_loginHost) {
        m_loginHost->forgetPasswordUnlessRemembered();
        m_loginHost->restoreSavedLogin();
        m_loginHost->resetSignInKind();
    }
    showLogin();
    if (m_dlpController) {
        m_dlpController->closeWindow();
        m_dlpController.reset();
    }
    // After an expiry there is no live session to end, so the web view is kept and no requests go
    // out.
    if (!sessionExpired) {
        if (m_loginHost)
            m_loginHost->resetWebView();
        // Without a login host the client is null, and sendSignOutRequests then leaves out the
        // steps that need it.
        sendSignOutRequests(federationHost, m_loginHost ? m_loginHost->api() : nullptr);
    }
    removeFileProvider();
    emit loggedOff();
}

// Builds a list of steps and runs them as a chain, each given a function that starts the next.
// With single log-out on, a usable federation host and a token there are three: federation, API
// log-off, web log-out. With single log-out off and a token only the API log-off remains, and with
// neither the list is empty and the chain ends at once.
void StatusBarController::sendSignOutRequests(const std::optional<QString>& federationHost,
                                              const std::shared_ptr<BKHAPIClient>& api)
{
    // Each goes out once the one before has ended, so the servers see them in order; none is
    // waited for and no answer changes anything here.
    QList<std::function<void(std::function<void()>)>> steps;
    const bool singleLogOut = Session::sloEnabled();
    if (federationHost && singleLogOut) {
        // A host that is refused only leaves out this step; the others still run.
        if (const std::optional<QUrl> url = federationSignOutURL(*federationHost)) {
            steps.append([url = *url](std::function<void()> next) {
                platform::HttpSession::shared().sendAsync(platform::HttpRequest("GET", url),
                                                          [next](const platform::HttpResponse&) { next(); });
            });
        }
    }
    if (api && api->token()) {
        // Copied into the step, so the request does not depend on the login host keeping its own
        // client.
        const BKHAPIClient client = *api;
        steps.append([client](std::function<void()> next) {
            const std::optional<QUrl> url = BKHRemoteFS::makeURL(
                client.endpointAddress(QStringLiteral("/api/v1/user/logoff")),
                {{QStringLiteral("sessionId"), client.token().value_or(QString())}});
            // next must be called even when nothing is sent, otherwise the later steps would never
            // run and the chain would never be released.
            if (!url) {
                next();
                return;
            }
            // The client goes with the request: nothing keeps it, or its refresh timer, afterwards.
            BKHRemoteFS::create(client)->sendDataTask(*url, [next](const platform::HttpResponse& reply) {
                if (reply.isTransportError())
                    BKH_LOG_ERROR(QStringLiteral("Logoff error: ") + reply.errorText);
                // Called after a transport error too, so an unreachable server does not hold up
                // the web log-out.
                next();
            });
        });
        if (singleLogOut) {
            const QUrl url(client.endpointAddress(QStringLiteral("/winlogout.aspx?mode=off")));
            steps.append([url](std::function<void()> next) {
                platform::HttpSession::shared().sendAsync(platform::HttpRequest("GET", url),
                                                          [next](const platform::HttpResponse&) { next(); });
            });
        }
    }
    // The function holds a pointer to itself, which keeps it alive between replies. With three
    // steps the index goes 0, 1, 2, and 3 ends the chain. The function is emptied by a posted call
    // and not on the spot, because it is still executing at that moment.
    auto run = std::make_shared<std::function<void(int)>>();
    *run = [steps, run](int index) {
        if (index >= steps.size()) {
            // Breaks the cycle that kept the chain alive.
            platform::postToMain([run] { *run = nullptr; });
            return;
        }
        // The test on *run covers a step that calls next again after the chain was emptied.
        steps.at(index)([run, index] {
            if (*run)
                (*run)(index + 1);
        });
    };
    (*run)(0);
}

// Starts a check of the locks and passes the released paths to writeBackReleased. The return value
// tells whether the check started; done is handed over as a copy because it may still be needed
// below.
void StatusBarController::checkLockedFiles(std::function<void()> done)
{
    QPointer<StatusBarController> self(this);
    const bool started = m_lockedFilesChecker.check(
        [self](const QStringList& released) {
            if (self)
                self->writeBackReleased(released);
        },
        done);
    // A check still running from the last tick publishes for this one too.
    if (!started && done)
        done();
}

// Uploads the local copies behind the released paths. Without the controller, as after a log-off,
// there is nothing to look them up in.
void StatusBarController::writeBackReleased(const QStringList& released)
{
    if (!m_dlpController)
        return;
    for (const QString& path : released) {
        // value() gives null for a path without a local edit, and that path is skipped.
        const std::shared_ptr<LocalEditController> controller = m_dlpController->localEditControllers.value(path);
        if (!controller)
            continue;
        const std::optional<QString> file = controller->localFileToRemove();
        const std::optional<QString> dir = controller->localDirToRemove();
        // Both the file and its folder must be known; if either is missing, no upload is started
        // for this path.
        if (file && dir)
            controller->upload(*file, QUrl::fromLocalFile(*dir), true);
    }
}
