// Pictures of the login window in each sign-in kind and busy, and of the device and
// forbidden-address dialogs, written to <build>/screenshots/ to be looked at; the controls each
// state shows are checked as well.
#include "LoginHarness.h"

#include "common/Utilities.h"
#include "platform/gui/HyperTextField.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPixmap>

// Puts the login window, its plain-HTTP warning and two dialogs opened from it into chosen states,
// asserts which controls show, and saves a picture of each. Qt Test calls initTestCase() once
// before the tests; it sets m_folder, the one member the tests share, which save() needs for its
// path. Each test builds its own LoginHarness, so no window is carried over. loginStates() runs
// once for every row of loginStates_data(), and the row's tag becomes part of the picture's file
// name.
class tst_LoginScreenshots : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    // No request ever waits on the window's thread.
    void cleanup() { QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0); }
    void loginStates_data();
    void loginStates();
    void plainHttpWarning();
    void deviceDialog();
    void forbiddenAddressDialog();

private:
    void save(QWidget* window, const QString& name);
    QString m_folder;
};

void tst_LoginScreenshots::initTestCase()
{
    // Without BKH_BUILD_DIR the pictures land under the directory the test was started in.
    // mkpath() also succeeds when the folder exists, so a repeated run writes over the earlier
    // pictures.
    m_folder = QDir(qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath())).filePath(QStringLiteral("screenshots"));
    QVERIFY(QDir().mkpath(m_folder));
}

// A failed check in here marks the test as failed but by default returns only from save(); the
// calling test goes on with its next line.
void tst_LoginScreenshots::save(QWidget* window, const QString& name)
{
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // An exposed window may still have paint and layout events queued. Running the event loop for
    // a moment lets them finish before the grab.
    QTest::qWait(50);
    const QPixmap picture = window->grab();
    QVERIFY(!picture.isNull());
    QVERIFY(picture.save(QDir(m_folder).filePath(name + QStringLiteral(".png"))));
}

void tst_LoginScreenshots::loginStates_data()
{
    // The row holds a plain number that loginStates() casts to SSOState, so renumbering that enum
    // would make a row test another state than its tag says.
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QString>("visibleButton");
    QTest::addColumn<bool>("credentials");
    QTest::newRow("unknown") << 0 << false << "Connect" << false;
    QTest::newRow("regular") << 1 << false << "Login" << true;
    QTest::newRow("sso") << 2 << false << "Login with SSO" << false;
    QTest::newRow("azure") << 3 << false << "Sign in with Microsoft" << false;
    // Same state as the "regular" row, so what differs between the two pictures comes from being
    // busy.
    QTest::newRow("busy") << 1 << true << "Login" << true;
}

void tst_LoginScreenshots::loginStates()
{
    QFETCH(int, state);
    QFETCH(bool, busy);
    QFETCH(QString, visibleButton);
    QFETCH(bool, credentials);
    LoginHarness h;
    LoginViewController* login = h.openWindow();
    login->urlTextField()->setText(QStringLiteral("https://files.example.com"));
    login->usernameTextField()->setText(QStringLiteral("jdoe@example.com"));
    login->passwordTextField()->setText(QStringLiteral("secret"));
    login->rememberMeCheckBox()->setChecked(true);
    // From the other kind of state, so that the fields must change their colours to pass.
    login->setSSOState(credentials ? SSOState::sso : SSOState::regular);
    // The step through the sso state above clears the box for the credential rows. Ticked again
    // here, it shows whether the state under test keeps or clears it.
    login->rememberMeCheckBox()->setChecked(true);
    login->setSSOState(SSOState(state));
    login->setConnectingState(busy);
    if (busy)
        login->setFormEditable(false);
    QTRY_COMPARE(login->progressIndicator()->isVisible(), busy);

    // Collecting the labels of all visible buttons catches an extra button as well as a missing
    // one. For "azure" the list must be exactly "Sign in with Microsoft".
    QStringList shown;
    for (QPushButton* button : {login->connectButton(), login->loginButton(), login->msButton()}) {
        if (button->isVisible())
            shown << button->text();
    }
    QCOMPARE(shown, QStringList{visibleButton});
    // The busy row expects enabled fields even after setFormEditable(false): being busy must not
    // grey them out.
    QCOMPARE(login->usernameTextField()->isEnabled(), credentials);
    QCOMPARE(login->passwordTextField()->isEnabled(), credentials);
    // The unknown state is not a web one. There the two fields are disabled, yet the remember-me
    // box stays enabled and ticked.
    const bool web = state == int(SSOState::sso) || state == int(SSOState::azure);
    QCOMPARE(login->rememberMeCheckBox()->isEnabled(), !web);
    QCOMPARE(login->rememberMeCheckBox()->isChecked(), !web);
    QCOMPARE(login->loginButton()->isEnabled(), !busy);
    // Fields take the system's control background, or its disabled-text colour when disabled, in
    // every colour group: the background is one colour whether the window is active or not.
    const QPalette system = QApplication::palette();
    const QColor background = credentials ? system.color(QPalette::Active, QPalette::Base)
                                          : system.color(QPalette::Disabled, QPalette::Text);
    // Precondition for the loop below: were the two colours equal, its Disabled check could pass
    // for an enabled field that was left on the system palette.
    QVERIFY(system.color(QPalette::Disabled, QPalette::Base) != system.color(QPalette::Active, QPalette::Base));
    for (QLineEdit* field : {login->usernameTextField(), login->passwordTextField()}) {
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            QCOMPARE(field->palette().color(group, QPalette::Base), background);
    }
    save(h.window->frame->window(), QStringLiteral("login-") + QString::fromLatin1(QTest::currentDataTag()));
}

void tst_LoginScreenshots::plainHttpWarning()
{
    LoginHarness h;
    LoginViewController* login = h.openWindow();
    login->urlTextField()->setText(QStringLiteral("http://files.example.com:8080"));
    login->connectButton()->click();
    QVERIFY(QTest::qWaitFor([&] { return login->currentAlert() != nullptr; }, 10000));
    QMessageBox* box = login->currentAlert();
    QStringList buttons;
    for (QAbstractButton* button : box->buttons())
        buttons << button->text();
    // The order of buttons() is not what is tested, so the labels are sorted: "Cancel" comes
    // before "Connect Anyway".
    buttons.sort();
    QCOMPARE(buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Connect Anyway")}));
    save(box, QStringLiteral("plain-http-warning"));
    // Answering closes the box, so the picture has to be taken before this.
    QVERIFY(!LoginHarness::answerAlert(login, QStringLiteral("Cancel")).isEmpty());
    QVERIFY(LoginHarness::isIdle(login));
    QVERIFY(h.server->requests().isEmpty());
}

void tst_LoginScreenshots::deviceDialog()
{
    LoginHarness h;
    LoginViewController* login = h.openWindow();
    login->showDeviceWindow();
    DeviceViewController* device = login->deviceController();
    QVERIFY(device);
    QTRY_VERIFY(device->window()->isVisible());
    // A machine may have no identifier. The dialog must then show an empty field and the copy
    // button must leave empty text on the clipboard, so the format is checked only when there is
    // one.
    const std::optional<QString> identifier = deviceIdentifier();
    QCOMPARE(device->deviceTextField()->text(), identifier.value_or(QString()));
    if (identifier) {
        QCOMPARE(identifier->size(), 22);
        QVERIFY(!identifier->endsWith(QLatin1Char('=')));
    }
    save(device->window(), QStringLiteral("device-dialog"));
    // The buttons are looked up by object name, so renaming one in the dialog breaks this test.
    device->findChild<QPushButton*>(QStringLiteral("copyButton"))->click();
    QCOMPARE(QApplication::clipboard()->text(), identifier.value_or(QString()));
    device->findChild<QPushButton*>(QStringLiteral("closeButton"))->click();
    QTRY_VERIFY(!device->window()->isVisible());
}

void tst_LoginScreenshots::forbiddenAddressDialog()
{
    LoginHarness h;
    LoginViewController* login = h.openWindow();
    login->urlTextField()->setText(h.address());
    login->showForbiddenUrlWindow(QStringLiteral("This address may only be opened in the browser."),
                                 h.address() + QStringLiteral("/Account/Login"));
    ForbiddenUrlViewController* dialog = login->forbiddenUrlViewController();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->window()->isVisible());
    QCOMPARE(dialog->urlLabel()->href(), h.address() + QStringLiteral("/Account/Login"));
    save(dialog->window(), QStringLiteral("forbidden-address-dialog"));

    // Another window closing is not its own; its own close (OK) tells the login window once,
    // which re-checks the server and goes on with the sign-in.
    QWidget other;
    other.show();
    other.close();
    QVERIFY(h.server->requests(QStringLiteral("/api/v1/server/IsServerValid")).isEmpty());
    // The form is filled before OK is clicked, because the sign-in that follows the re-check uses
    // what it holds.
    login->usernameTextField()->setText(LoginHarness::user);
    login->passwordTextField()->setText(LoginHarness::password);
    dialog->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    QVERIFY(dialog->success);
    QTRY_COMPARE_WITH_TIMEOUT(h.delegate.logins, 1, 10000);
    // One check for the whole road: had the dialog reported its closing twice, a second request
    // would show here.
    QCOMPARE(h.server->requests(QStringLiteral("/api/v1/server/IsServerValid")).size(), 1);
}

// The class with Q_OBJECT is declared in this source file, so its moc output has to be included
// here, after the class.
QTEST_MAIN(tst_LoginScreenshots)
#include "tst_LoginScreenshots.moc"
