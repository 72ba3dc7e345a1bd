#pragma once

#include "signin/ServerConfig.h"
#include "signin/twofactor/DuoRecords.h"
#include "signin/twofactor/DuoWindowDelegates.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class BKHDuoAuth;
class BKHWindowController;
class DuoAuthViewController;
class DuoEnrollViewController;
class LoginViewController;
class UDUOController;
namespace platform {
class SerialQueue;
}

/// The login window's two-factor part: it takes over when the sign-in asks for a second factor
/// (the window's duoAuthRequested), chooses the web, direct or server-routed road, runs it on a
/// worker of its own, shows the device, enrolment and web windows, and ends in the window's done()
/// or with the form given back and an alert. Every request runs off the window's thread.
class TwoFactorRoad : public QObject, public DuoAuthViewDelegate, public DuoEnrollViewDelegate, public AuthDelegate
{
    Q_OBJECT
public:
    /// The standard-defaults key of the public-address echo service's address, and its default.
    static inline const QString echoAddressKey = QStringLiteral("publicAddressEchoURL");
    static inline const QString defaultEchoAddress = QStringLiteral("https://api.ipify.org?format=json");
    static inline const QString unknownDuoError = QStringLiteral("Unknown error with DUO");

    /// Attaches the road to the login window (which owns it).
    explicit TwoFactorRoad(LoginViewController* login);
    ~TwoFactorRoad() override;
    /// The road of a login window, if one is attached.
    static TwoFactorRoad* of(LoginViewController* login);

    void startDuoAuth(const TwoFactorAuthSettings& settings);
    void universalDuoLogin(const QString& username);
    void duoPreAuth();
    void duoDirectPreAuth();
    void showDuoAuthWindow(const QList<AuthDevice>& devices);
    void showDuoEnrollWindow(const PreAuthResponse& response);
    void exchangeToken();

    void duoAuthWindowClosed(bool success) override;
    void duoEnrollWindowClosed(bool success) override;
    void authFinished(const std::optional<QString>& sessionId, const std::optional<QString>& error) override;
    void authWindowClosed() override;

    std::shared_ptr<BKHDuoAuth> duoAuth() const { return m_duoAuth; }
    /// The web sign-in hands over the server-routed client it built from its page.
    void setDuoAuth(std::shared_ptr<BKHDuoAuth> duoAuth) { m_duoAuth = std::move(duoAuth); }
    BKHWindowController* duoAuthWindow() const;
    DuoAuthViewController* duoAuthViewController() const;
    BKHWindowController* duoEnrollWindow() const;
    DuoEnrollViewController* duoEnrollViewController() const;
    UDUOController* uduoController() const;

    /// What "the application terminates" does (tests replace it).
    std::function<void()> terminate;
    /// Road steps still running on the worker.
    int pendingSteps() const;

    /// The echo service's address: the setting, or the default.
    static QString echoAddress();
    /// The typed server address without its "https://" or "http://".
    static QString routedHost(const QString& typedAddress);

private:
    void onWorker(std::function<void()> step);
    void onMain(std::function<void()> fn);
    void fail(const QString& message);
    void bringLoginWindowBack();
    void hideLoginWindow();
    void handleDirectPreAuth(const PreAuthResponse& response);

    LoginViewController* m_login;
    std::shared_ptr<BKHDuoAuth> m_duoAuth;
    QPointer<BKHWindowController> m_duoAuthWindow;
    QPointer<DuoAuthViewController> m_duoAuthViewController;
    QPointer<BKHWindowController> m_duoEnrollWindow;
    QPointer<DuoEnrollViewController> m_duoEnrollViewController;
    QPointer<UDUOController> m_uduoController;
    std::shared_ptr<std::atomic<int>> m_pending;
    // Last: destroyed first, so queued steps end while the rest still exists.
    std::unique_ptr<platform::SerialQueue> m_worker;
};
