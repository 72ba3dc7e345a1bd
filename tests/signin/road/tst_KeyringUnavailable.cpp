// Without a reachable keyring: no saved password is read, and saving one raises the keyring
// alert while the session still reaches the drive host.
#include "LoginHarness.h"

#include "common/Session.h"
#include "platform/core/SettingsStore.h"
#include "signin/KeyChain.h"

#include <QCheckBox>
#include <QDirIterator>
#include <QPointer>
#include <QWindow>

class tst_KeyringUnavailable : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void savingFailsLoudly();
    void loadingReadsAsNoPassword();
};

void tst_KeyringUnavailable::initTestCase()
{
    // No session bus, so no Secret Service; nothing may fall back to a file.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void tst_KeyringUnavailable::savingFailsLoudly()
{
    LoginHarness h;
    LoginViewController* login = h.openWindow();
    QVERIFY(h.connectTo(login, h.address()));
    login->rememberMeCheckBox()->click();
    LoginHarness::submit(login, LoginHarness::user, LoginHarness::password);
    QVERIFY(QTest::qWaitFor([&] { return login->currentAlert() != nullptr; }, 15000));
    QPointer<QMessageBox> box = login->currentAlert();
    QVERIFY(box->informativeText().startsWith(QStringLiteral("Error while storing data into KeyChain: ")));
    // The sign-in ends: the login window goes and another window (the browser) takes the focus.
    // The alert stays in front of that one.
    h.window->frame->window()->hide();
    QWidget browser;
    browser.resize(600, 400);
    browser.show();
    browser.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&browser));
    QTRY_VERIFY(box && box->isVisible() && box->windowHandle()
                && box->windowHandle()->transientParent() == browser.windowHandle());
    box->buttons().constLast()->click();
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 15000);
    QCOMPARE(Session::token(), std::optional<QString>(QStringLiteral("test-token")));
    QVERIFY(platform::SettingsStore::appGroup().contains(SharedKey::server));
    // Nothing of the password, nor the session token, went to any file.
    QDirIterator files(h.home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY2(!bytes.contains(LoginHarness::password.toUtf8()), qPrintable(file.fileName()));
        QVERIFY2(!bytes.contains("test-token"), qPrintable(file.fileName()));
    }
}

void tst_KeyringUnavailable::loadingReadsAsNoPassword()
{
    LoginHarness h;
    platform::SettingsStore::standard().set({{QStringLiteral("url"), h.address()},
                                             {QStringLiteral("unCID"), LoginHarness::user},
                                             {QStringLiteral("rememberMe"), true},
                                             {QStringLiteral("AllowPasswordSaving"), true}});
    QVERIFY(!KeyChain::load(LoginHarness::user, h.address()));
    LoginViewController* login = h.openWindow();
    login->restoreSavedLogin();
    QCOMPARE(login->usernameTextField()->text(), LoginHarness::user);
    QVERIFY(login->passwordTextField()->text().isEmpty());
}

QTEST_MAIN(tst_KeyringUnavailable)
#include "tst_KeyringUnavailable.moc"
