#pragma once

// A test server with users over a fresh folder, private settings and documents folders, and a
// login window in its frame with a delegate that counts completed sign-ins.

#include "common/Session.h"
#include "platform/core/network/HttpSession.h"
#include "platform/gui/BKHWindowController.h"
#include "signin/LoginViewController.h"
#include "signin/LoginViewDelegate.h"
#include "testserver/TestServer.h"

#include <QAbstractButton>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class CountingDelegate : public LoginViewDelegate
{
public:
    void didLogin() override { ++logins; }
    void didReauthenticate() override { ++reauthentications; }
    int logins = 0;
    int reauthentications = 0;
};

class LoginHarness
{
public:
    static inline const QString user = QStringLiteral("alice");
    static inline const QString password = QStringLiteral("s3cret pass");

    LoginHarness()
    {
        // Settings, Documents and the autostart folder of this test only.
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral(".config")).toUtf8());
        QDir(home.path()).mkpath(QStringLiteral("Documents"));
        QDir().mkpath(root.path() + QStringLiteral("/Share/Dir"));
        QDir().mkpath(root.path() + QStringLiteral("/Projects"));
        TestServer::Options options;
        options.root = root.path();
        options.users = {{user, password}};
        server = std::make_unique<TestServer>(options);
        started = server->start();
        Session::resetForTesting();
        clearSharedSession();
        platform::HttpSession::shared().setDefaultTimeout(std::chrono::seconds(10));
    }

    ~LoginHarness()
    {
        window.reset();
        server->stop();
    }

    /// A login window in its frame, shown, woken like the application's.
    LoginViewController* openWindow(bool awake = false)
    {
        window = std::make_unique<LoginWindow>();
        window->controller->delegate = &delegate;
        window->frame->showWindow();
        window->controller->setWindowController(window->frame.get());
        if (awake)
            window->controller->awakeFromNib();
        window->controller->viewDidAppear();
        return window->controller;
    }

    QString address() const { return server->baseUrl().toString(); }

    /// Types the address, presses Connect and waits for the password form.
    bool connectTo(LoginViewController* login, const QString& typed)
    {
        login->urlTextField()->setText(typed);
        login->connectButton()->click();
        return QTest::qWaitFor([&] {
            return (login->ssoState() != SSOState::unknown && !login->progressIndicator()->isVisible()
                    && login->pendingRequests() == 0)
                || login->currentAlert();
        }, 10000);
    }

    /// Fills the credentials and presses Login.
    static void submit(LoginViewController* login, const QString& name, const QString& secret)
    {
        login->usernameTextField()->setText(name);
        login->passwordTextField()->setText(secret);
        login->loginButton()->click();
    }

    /// Waits for an alert and answers it with its last button; its text, or "" when none came.
    static QString answerAlert(LoginViewController* login, int timeoutMs = 10000)
    {
        if (!QTest::qWaitFor([&] { return login->currentAlert() != nullptr; }, timeoutMs))
            return QString();
        QMessageBox* box = login->currentAlert();
        const QString text = box->informativeText();
        box->buttons().constLast()->click();
        QTest::qWait(10);
        return text;
    }

    /// Waits for an alert and presses its button titled `button`; the alert's text, or "" when none came.
    static QString answerAlert(LoginViewController* login, const QString& button, int timeoutMs = 10000)
    {
        if (!QTest::qWaitFor([&] { return login->currentAlert() != nullptr; }, timeoutMs))
            return QString();
        QMessageBox* box = login->currentAlert();
        const QString text = box->informativeText();
        for (QAbstractButton* candidate : box->buttons())
            if (candidate->text() == button) {
                candidate->click();
                QTest::qWait(10);
                return text;
            }
        return QString();
    }

    /// Busy sign off and the buttons usable again.
    static bool isIdle(LoginViewController* login)
    {
        return QTest::qWaitFor([&] {
            return !login->connectingState() && !login->progressIndicator()->isVisible() && login->pendingRequests() == 0;
        }, 10000);
    }

    struct LoginWindow {
        LoginWindow()
            : controller(new LoginViewController())
            , frame(std::make_unique<BKHWindowController>(QStringLiteral("BKHHeader"), controller, true))
        {
        }
        ~LoginWindow()
        {
            controller->selfClose = true;
        }
        LoginViewController* controller;
        std::unique_ptr<BKHWindowController> frame;
    };

    QTemporaryDir home;
    QTemporaryDir root;
    std::unique_ptr<TestServer> server;
    bool started = false;
    CountingDelegate delegate;
    std::unique_ptr<LoginWindow> window;
};
