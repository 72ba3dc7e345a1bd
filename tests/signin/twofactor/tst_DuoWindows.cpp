// The device and enrolment windows against the fake two-factor service, with screenshots of each
// state written to the build folder ("twofactor-*.png").
#include "TwoFactorHarness.h"

#include "platform/core/network/HttpSession.h"
#include "platform/core/SettingsStore.h"
#include "platform/gui/BKHWindowController.h"
#include "signin/twofactor/DuoAuthViewController.h"
#include "signin/twofactor/DuoEnrollViewController.h"
#include "signin/twofactor/DuoWindowDelegates.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

namespace {

// Listens to both kinds of window. Lists are kept instead of flags, so a test sees a close that is
// reported twice as well as its outcome.
struct Recorder : DuoAuthViewDelegate, DuoEnrollViewDelegate {
    QList<bool> authCloses;
    QList<bool> enrollCloses;
    void duoAuthWindowClosed(bool success) override { authCloses.append(success); }
    void duoEnrollWindowClosed(bool success) override { enrollCloses.append(success); }
};

// The file goes to BKH_BUILD_DIR, or to the current folder when that is not set: "enrol" becomes
// twofactor-enrol.png.
QString screenshotPath(const QString& name)
{
    const QString folder = qEnvironmentVariable("BKH_BUILD_DIR", QStringLiteral("."));
    return folder + QStringLiteral("/twofactor-") + name + QStringLiteral(".png");
}

// The enabled state of: combo box, passcode, submit, call, text, push.
QString enabledControls(DuoAuthViewController& view)
{
    // One digit for each control, so a whole window state can be compared at once. For example
    // "111010" has the passcode field, its submit button and the text button on, with the call and
    // push buttons off.
    QString state;
    // The list type is written out because the controls are of different widget classes and would
    // not give one common type by themselves.
    for (QWidget* control : std::initializer_list<QWidget*>{view.devicesComboBox(), view.enterPasscodeTextField(),
                                                             view.submitButton(), view.callMeButton(),
                                                             view.textMeButton(), view.duoPushButton()})
        state += control->isEnabled() ? QLatin1Char('1') : QLatin1Char('0');
    return state;
}

} // namespace

// The tests drive real widgets against a local fake service. openDeviceWindow() builds the window
// from the fake's own user, a click or a close sets it going, and the outcome is read from three
// places: the alert, the Recorder and the requests that the fake has seen.
class tst_DuoWindows : public QObject
{
    Q_OBJECT
    QTemporaryDir settings;
    std::unique_ptr<TwoFactorHarness> h;
    Recorder recorder;
    std::unique_ptr<BKHWindowController> frame;
    // Turns null by itself when the window is deleted; no test deletes it directly.
    QPointer<DuoAuthViewController> view;

    // A device window in its frame, as the road builds it, for the fake's user "jdoe".
    DuoAuthViewController& openDeviceWindow(const QList<QStringList>& capabilities)
    {
        // Each inner list describes one device by its capabilities, so {{"push"}, {"push"}} gives
        // two devices and an empty outer list gives none.
        const TwoFactorFake::User user = TwoFactorHarness::userWithDevices(capabilities);
        h->fake().setUser("jdoe", user);
        view = new DuoAuthViewController;
        // Copies the fake's devices into the records that the window works with, so ids and names
        // on both sides agree. The device type is left unset.
        for (const auto& device : user.devices) {
            AuthDevice entry;
            entry.device = device.device;
            entry.name = device.name;
            entry.number = device.number;
            entry.displayName = device.displayName;
            for (const QString& capability : device.capabilities)
                entry.capabilities.append(authDeviceCapabilityFromText(capability));
            view->devices.append(entry);
        }
        // The client gets the fake's own keys and host, so its requests go to the fake.
        view->duoAuth = std::make_shared<BKHDuoAuth>(std::make_shared<duo::Auth>(
            h->fake().ikey(), h->fake().skey(), h->fake().host(), QStringLiteral("agent")));
        view->loginInfo = Login2(QStringLiteral("token"), QStringLiteral("corp"), QStringLiteral("jdoe"));
        view->delegate = &recorder;
        // The devices, client, user and delegate are all in place before the controls are set up
        // and the window is shown. With no devices, the window raises its alert without any click.
        view->setupButtons();
        frame = std::make_unique<BKHWindowController>(QStringLiteral("DUOHeader"), view);
        frame->showWindow();
        return *view;
    }

    // Gives null when no alert comes within 15 seconds, so callers check the pointer before they
    // read or click anything.
    QMessageBox* waitForAlert(DuoAuthViewController& device)
    {
        if (!QTest::qWaitFor([&] { return device.currentAlert() != nullptr; }, 15000))
            return nullptr;
        return device.currentAlert();
    }

private slots:
    void initTestCase()
    {
        // Points the configuration folder at a temporary one, so that the tests do not write into
        // the settings of the person running them.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
    }
    void init()
    {
        recorder = Recorder();
        // The chosen device is kept in the settings store, which outlives a test. If it stayed, a
        // later window could open on its second device.
        platform::SettingsStore::standard().remove(QStringLiteral("duoDeviceSelected"));
        h = std::make_unique<TwoFactorHarness>();
        QVERIFY(h->isReady());
    }
    void cleanup()
    {
        // Nothing of the road or its windows waited on the network on the window's thread.
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
        // Keys and passcodes never reach a log line.
        for (const QString& line : h->logged() + h->printed()) {
            // These are the secret key and the two passcodes, right and wrong, of
            // deniedPasscodeKeepsTheWindow(). Both the log and the printed output are searched,
            // and this has to happen before the harness is destroyed.
            for (const QString& secret : {h->fake().skey(), QStringLiteral("123456"), QStringLiteral("000000")})
                QVERIFY2(!line.contains(secret), qPrintable(line));
        }
        // The window goes before the fake service that its client talks to.
        frame.reset();
        h.reset();
    }

    // A remembered id that matches no present device is treated like no choice at all, and the
    // first device is selected.
    void defaultDevice_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("index");
        QTest::newRow("none set") << QString() << 0;
        QTest::newRow("second device") << "DP2XXXXXXXXXXXXXXXX" << 1;
        QTest::newRow("unknown device") << "DPXXXXXXXX" << 0;
    }
    void defaultDevice()
    {
        QFETCH(QString, selected);
        QFETCH(int, index);
        // The setting has to be stored before the window is built, because the selection is
        // checked right after building it.
        if (!selected.isEmpty())
            platform::SettingsStore::standard().set(QStringLiteral("duoDeviceSelected"), selected);
        auto& device = openDeviceWindow({{"push"}, {"push"}});
        QCOMPARE(device.devicesComboBox()->currentIndex(), index);
        QCOMPARE(device.devicesComboBox()->currentText(), *device.deviceName(index));
    }

    // Order of the flags: combo box, passcode, submit, call, text, push.
    void capabilitiesEnableControls_data()
    {
        // Each row gives the capabilities of the second device and the controls they turn on. A
        // passcode can be typed with "sms" or "mobile_otp", and "sms" also turns on the text
        // button. An empty screenshot name takes no picture.
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("enabled");
        QTest::addColumn<QString>("screenshot");
        QTest::newRow("push") << QStringList{"push"} << "100001" << "device-push";
        QTest::newRow("sms") << QStringList{"sms"} << "111010" << "device-sms";
        QTest::newRow("phone") << QStringList{"phone"} << "100100" << "device-phone";
        QTest::newRow("passcode") << QStringList{"mobile_otp"} << "111000" << "device-passcode";
        QTest::newRow("push and phone") << QStringList{"push", "phone"} << "100101" << "";
        // "auto" turns on no control by itself, so just the list of devices stays usable.
        QTest::newRow("auto only") << QStringList{"auto"} << "100000" << "";
        QTest::newRow("everything") << QStringList{"auto", "push", "sms", "phone", "mobile_otp"} << "111111"
                                    << "device-all";
    }
    void capabilitiesEnableControls()
    {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, enabled);
        QFETCH(QString, screenshot);
        // The first device can do nearly everything, so a control left on by mistake after the
        // change to the second one would show.
        auto& device = openDeviceWindow({{"sms", "push", "phone"}, capabilities});
        // Choosing the second device in the list: only its controls are left on.
        device.devicesComboBox()->setCurrentIndex(1);
        // Qt sends activated() when the user picks an entry, not when setCurrentIndex() is called,
        // so the signal is sent by hand to imitate the choice.
        emit device.devicesComboBox()->activated(1);
        QCOMPARE(enabledControls(device), enabled);
        // A device with nothing but "auto" leaves exactly one line in the log to explain why no
        // button works.
        if (capabilities == QStringList{"auto"})
            QCOMPARE(h->logged().filter("'auto' device capability is not used here.").size(), 1);
        if (!screenshot.isEmpty()) {
            device.devicesComboBox()->setCurrentIndex(1);
            QVERIFY(frame->window()->grab().save(screenshotPath(screenshot)));
        }
    }

    void emptyPasscodeSendsNothing()
    {
        auto& device = openDeviceWindow({{"mobile_otp"}});
        QTest::mouseClick(device.submitButton(), Qt::LeftButton);
        // Gives a request time to reach the fake, as otherwise its absence would prove little.
        QTest::qWait(200);
        QVERIFY(h->fake().requests().isEmpty());
        // The controls are on again, or still on, so the user can type a passcode and try once
        // more.
        QCOMPARE(enabledControls(device), QStringLiteral("111000"));
    }

    // A wrong passcode: the access-denied alert, and the window stays open for another try.
    void deniedPasscodeKeepsTheWindow()
    {
        // Set before openDeviceWindow() stores the user of the same name. The second try below is
        // accepted, so storing the user keeps the passcode.
        h->fake().setPasscode("jdoe", "123456");
        auto& device = openDeviceWindow({{"mobile_otp"}});
        device.enterPasscodeTextField()->setText("000000");
        QTest::mouseClick(device.submitButton(), Qt::LeftButton);
        QMessageBox* alert = waitForAlert(device);
        QVERIFY(alert);
        QCOMPARE(alert->text(), QStringLiteral("Error during DUO auth"));
        // The text is a fixed sentence followed by the service's own message. pushOutcomes() shows
        // the same sentence with another ending.
        QCOMPARE(alert->informativeText(), QStringLiteral("The user is not permitted to authenticate at this time. "
                                                          "Incorrect passcode. Please try again."));
        QVERIFY(frame->window()->grab().save(screenshotPath("device-denied")));
        alert->button(QMessageBox::Ok)->click();
        QVERIFY(frame->window()->isVisible());
        QVERIFY(recorder.authCloses.isEmpty());
        // After the alert the controls are back in the state that "mobile_otp" gives, ready for
        // another passcode.
        QCOMPARE(enabledControls(device), QStringLiteral("111000"));
        const auto request = h->fake().requests().last();
        // A passcode is sent without a device id, unlike a push, which names the selected device.
        QVERIFY(!request.params.contains("device"));
        QCOMPARE(request.params.value("passcode"), QStringList{"000000"});

        device.enterPasscodeTextField()->setText("123456");
        QTest::mouseClick(device.submitButton(), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !recorder.authCloses.isEmpty(); }, 15000));
        // The list holds a single entry: the failed try before it was not reported as a close.
        QCOMPARE(recorder.authCloses, QList<bool>{true});
    }

    // Asking for passcodes by text does not finish the sign-in. The window stays open with its
    // controls on, waiting for the user to type the code, and nothing is reported.
    void smsShowsItsAlert()
    {
        auto& device = openDeviceWindow({{"sms"}});
        QTest::mouseClick(device.textMeButton(), Qt::LeftButton);
        QMessageBox* alert = waitForAlert(device);
        QVERIFY(alert);
        QCOMPARE(alert->text(), QStringLiteral("Waiting on passcode from SMS"));
        QCOMPARE(alert->informativeText(), QStringLiteral("New SMS passcodes sent."));
        alert->button(QMessageBox::Ok)->click();
        QCOMPARE(enabledControls(device), QStringLiteral("111010"));
        QVERIFY(recorder.authCloses.isEmpty());
    }

    // Either answer to a push ends the window, and the delegate is told which it was. A wrong
    // passcode differs, as it leaves the window open.
    void pushOutcomes_data()
    {
        QTest::addColumn<QString>("result");
        QTest::addColumn<QList<bool>>("closes");
        QTest::newRow("allowed") << "allow" << QList<bool>{true};
        QTest::newRow("denied") << "deny" << QList<bool>{false};
    }
    void pushOutcomes()
    {
        QFETCH(QString, result);
        QFETCH(QList<bool>, closes);
        // The message is set for both rows, but just the denied one shows it in an alert.
        h->fake().setOutcome("jdoe", "push", {result, result, "Login request denied."});
        auto& device = openDeviceWindow({{"push"}});
        QTest::mouseClick(device.duoPushButton(), Qt::LeftButton);
        // On a denial the alert has to be answered before the window closes and reports.
        if (result == "deny") {
            QMessageBox* alert = waitForAlert(device);
            QVERIFY(alert);
            QCOMPARE(alert->informativeText(),
                     QStringLiteral("The user is not permitted to authenticate at this time. Login request denied."));
            alert->button(QMessageBox::Ok)->click();
        }
        QVERIFY(QTest::qWaitFor([&] { return !recorder.authCloses.isEmpty(); }, 15000));
        QCOMPARE(recorder.authCloses, closes);
        QVERIFY(!frame->window()->isVisible());
        // The first device is selected by default, so its id is the one sent.
        QCOMPARE(h->fake().requests().last().params.value("device"), QStringList{"DP1XXXXXXXXXXXXXXXX"});
    }

    // Closing a window that is already closed must not report a second time. Once the devices are
    // reloaded and the window is shown again, the next close counts as new, which makes two
    // entries in all.
    void closingBeforeAllowReportsFailureOnce()
    {
        openDeviceWindow({{"push"}});
        frame->window()->close();
        frame->window()->close();
        QCOMPARE(recorder.authCloses, QList<bool>{false});
        // Shown again with new devices, it reports its next close too.
        view->reloadDevices();
        frame->showWindow();
        frame->window()->close();
        QCOMPARE(recorder.authCloses, (QList<bool>{false, false}));
    }

    // With no devices the alert comes by itself. All controls are off, the list of devices
    // included, and answering the alert reports one failed close without any request being sent.
    void noDevicesSendsNothing()
    {
        auto& device = openDeviceWindow({});
        QMessageBox* alert = waitForAlert(device);
        QVERIFY(alert);
        QCOMPARE(alert->informativeText(), QStringLiteral("Unknown error with DUO"));
        QCOMPARE(enabledControls(device), QStringLiteral("000000"));
        alert->button(QMessageBox::Ok)->click();
        QCOMPARE(recorder.authCloses, QList<bool>{false});
        QVERIFY(h->fake().requests().isEmpty());
    }

    // The enrolment window reports through its own delegate method: true for the OK button and
    // false for a close by hand. The same window is used for both, one after the other.
    void enrolmentWindow()
    {
        auto* enroll = new DuoEnrollViewController;
        enroll->delegate = &recorder;
        enroll->labelText = QStringLiteral("Your account needs a device: enroll one at the portal.");
        enroll->setup();
        BKHWindowController enrollFrame(QStringLiteral("DUOHeader"), enroll);
        enrollFrame.showWindow();
        QCOMPARE(enroll->label()->text(), enroll->labelText);
        QVERIFY(enrollFrame.window()->grab().save(screenshotPath("enrol")));

        // Another window closing is not its close.
        QWidget other;
        other.show();
        other.close();
        QVERIFY(recorder.enrollCloses.isEmpty());

        QTest::mouseClick(enroll->okButton(), Qt::LeftButton);
        QCOMPARE(recorder.enrollCloses, QList<bool>{true});
        // setup() makes the window ready to report again, as reloadDevices() does for the device
        // window. The first entry in the list stays, so the close by hand adds a second one.
        enroll->setup();
        enrollFrame.showWindow();
        enrollFrame.window()->close();
        QCOMPARE(recorder.enrollCloses, (QList<bool>{true, false}));
    }
};

// Widgets are shown, clicked and photographed, so a full QApplication is needed here.
QTEST_MAIN(tst_DuoWindows)
#include "tst_DuoWindows.moc"
