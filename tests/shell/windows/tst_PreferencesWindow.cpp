/*
 * Checks that the preferences window and the stored settings agree in both directions. Each test
 * gets private settings, fills them where needed, builds a PreferencesViewController, works its
 * fields and boxes, and reads the result back from the store. The favourites box is tested against
 * a recorder in place of the real list. The last tests take a picture and close the window inside
 * its frame.
 */
#include "WindowsTestSupport.h"

#include "shell/windows/PreferencesViewController.h"

#include "common/Preferences.h"
#include "platform/core/SettingsStore.h"
#include "platform/gui/BKHWindowController.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// Every call the window makes on the favourites, in order.
struct FavouriteCalls {
    QStringList calls;

    // Both callbacks capture this, so the recorder must outlive the window that gets the list;
    // favouritesBox declares it first for that order of destruction.
    FavouritesList list()
    {
        return {[this](const QString& name) { calls << QStringLiteral("remove ") + name; },
                [this](const QString& name, const QString& path) { calls << QStringLiteral("append ") + name + u' ' + path; },
                QStringLiteral("/home/user/CloudStorage/Brackenhold-BrackenholdFileProvider")};
    }
};

platform::SettingsStore appGroup()
{
    return platform::SettingsStore::appGroup();
}

} // namespace

class TestPreferencesWindow : public QObject
{
    Q_OBJECT
private slots:
    // Runs before every data row too, so a value stored by one row doesn't reach the next.
    void init() { m_settings = std::make_unique<PrivateSettings>(); }
    void showsDefaultsForEmptySettings();
    void showsStoredSettings();
    void numberFields_data();
    void numberFields();
    void favouritesBox();
    void browserBoxes();
    void picture();
    void closes_data();
    void closes();

private:
    std::unique_ptr<PrivateSettings> m_settings;
};

void TestPreferencesWindow::showsDefaultsForEmptySettings()
{
    PreferencesViewController window;
    QCOMPARE(window.uploadThreadsTextField()->text(), QStringLiteral("1"));
    QCOMPARE(window.uploadBufferTextField()->text(), QStringLiteral("2"));
    QCOMPARE(window.downloadThreadsTextField()->text(), QStringLiteral("1"));
    QCOMPARE(window.downloadBufferTextField()->text(), QStringLiteral("2"));
    QVERIFY(window.finderFavourites()->isChecked());
    QVERIFY(window.bkhDefault()->isChecked());
    QVERIFY(!window.doubleClickDefault()->isChecked());
    // Showing stores nothing.
    QVERIFY(appGroup().values().isEmpty());
}

void TestPreferencesWindow::showsStoredSettings()
{
    // The stored type counts: an integer 6 is shown, while the text "8" below is passed over and
    // the field shows its default 2.
    appGroup().set(QStringLiteral("uploadThreads"), qint64(6));
    appGroup().set(QStringLiteral("uploadBuffer"), QStringLiteral("8"));  // not an integer: the default shows
    appGroup().set(QStringLiteral("downloadThreads"), qint64(3));
    appGroup().set(QStringLiteral("downloadBuffer"), qint64(16));
    appGroup().set(QStringLiteral("openBKHWindowBydefault"), false);
    appGroup().set(QStringLiteral("doubleClickDefault"), true);
    // This one setting lives in the standard store; the others here belong to the app group.
    platform::SettingsStore::standard().set(QStringLiteral("finderFavourites"), false);

    PreferencesViewController window;
    QCOMPARE(window.uploadThreadsTextField()->text(), QStringLiteral("6"));
    QCOMPARE(window.uploadBufferTextField()->text(), QStringLiteral("2"));
    QCOMPARE(window.downloadThreadsTextField()->text(), QStringLiteral("3"));
    QCOMPARE(window.downloadBufferTextField()->text(), QStringLiteral("16"));
    QVERIFY(!window.finderFavourites()->isChecked());
    QVERIFY(!window.bkhDefault()->isChecked());
    QVERIFY(window.doubleClickDefault()->isChecked());
    // The odd value stays until the field is changed.
    QCOMPARE(appGroup().text(QStringLiteral("uploadBuffer")), QStringLiteral("8"));
}

// Each row gives the typed text, the value expected in the store and the text shown afterwards.
// Thread counts are capped at 64 and buffers at 256; zero, negative or unreadable input leaves the
// earlier 5 in place.
void TestPreferencesWindow::numberFields_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<qint64>("stored");  // 0: the earlier value 5 stays
    QTest::addColumn<QString>("shown");

    for (const QString& key : {QStringLiteral("uploadThreads"), QStringLiteral("downloadThreads")}) {
        const QByteArray k = key.toLatin1();
        QTest::newRow(k + " number") << key << QStringLiteral("8") << qint64(8) << QStringLiteral("8");
        // Leading spaces are skipped and text after the digits is dropped, so " 12 threads" counts
        // as 12.
        QTest::newRow(k + " leading number") << key << QStringLiteral(" 12 threads") << qint64(12) << QStringLiteral("12");
        QTest::newRow(k + " no number") << key << QStringLiteral("many") << qint64(0) << QStringLiteral("5");
        QTest::newRow(k + " empty") << key << QString() << qint64(0) << QStringLiteral("5");
        QTest::newRow(k + " zero") << key << QStringLiteral("0") << qint64(0) << QStringLiteral("5");
        QTest::newRow(k + " negative") << key << QStringLiteral("-3") << qint64(0) << QStringLiteral("5");
        QTest::newRow(k + " above range") << key << QStringLiteral("65") << qint64(64) << QStringLiteral("64");
        // Twenty digits don't fit a qint64, whose largest value has nineteen. The row expects the
        // cap of 64, not a return to 5 as for text without a number.
        QTest::newRow(k + " beyond 64 bits") << key << QStringLiteral("99999999999999999999") << qint64(64)
                                             << QStringLiteral("64");
    }
    for (const QString& key : {QStringLiteral("uploadBuffer"), QStringLiteral("downloadBuffer")}) {
        const QByteArray k = key.toLatin1();
        QTest::newRow(k + " number") << key << QStringLiteral("256") << qint64(256) << QStringLiteral("256");
        QTest::newRow(k + " zero") << key << QStringLiteral("0") << qint64(0) << QStringLiteral("5");
        QTest::newRow(k + " no number") << key << QStringLiteral("MB") << qint64(0) << QStringLiteral("5");
        // This value still fits 64 bits, so the row tests the cap of 256 and not a failed
        // conversion.
        QTest::newRow(k + " above range") << key << QStringLiteral("8796093022208") << qint64(256) << QStringLiteral("256");
    }
}

// A field stores what a user can use, and never 0: text without a usable count puts the last
// stored value back.
void TestPreferencesWindow::numberFields()
{
    QFETCH(QString, key);
    QFETCH(QString, typed);
    QFETCH(qint64, stored);
    QFETCH(QString, shown);
    // Stored before the window is built, so the field starts at 5 and has an earlier value to fall
    // back to.
    appGroup().set(key, qint64(5));

    PreferencesViewController window;
    // Relies on the field's object name being the settings key plus "TextField", as in
    // "uploadThreadsTextField". Renaming either side makes the lookup return null.
    QLineEdit* field = window.findChild<QLineEdit*>(key + QStringLiteral("TextField"));
    QVERIFY(field);
    QCOMPARE(field->text(), QStringLiteral("5"));
    field->setText(typed);
    // setText doesn't emit editingFinished, so the test emits it in place of Return or a loss of
    // focus.
    emit field->editingFinished();
    // Typed "65" has stored 64 and expects 64; typed "many" has stored 0, so the seeded 5 is
    // expected.
    QCOMPARE(appGroup().integer(key), stored ? stored : qint64(5));
    QCOMPARE(field->text(), shown);
}

void TestPreferencesWindow::favouritesBox()
{
    FavouriteCalls favourites;
    PreferencesViewController window(favourites.list());
    QVERIFY(window.finderFavourites()->isChecked());

    window.finderFavourites()->click();
    QCOMPARE(platform::SettingsStore::standard().boolean(QStringLiteral("finderFavourites")), false);
    QCOMPARE(favourites.calls, QStringList{QStringLiteral("remove Brackenhold")});

    // Emptied so that the next comparison sees the second click's calls alone.
    favourites.calls.clear();
    window.finderFavourites()->click();
    QCOMPARE(platform::SettingsStore::standard().boolean(QStringLiteral("finderFavourites")), true);
    // Ticking the box removes the name before appending it, so an entry already present is
    // replaced and not doubled. The order of the two calls is part of the check.
    QCOMPARE(favourites.calls, (QStringList{QStringLiteral("remove Brackenhold"),
                                            QStringLiteral("append Brackenhold /home/user/CloudStorage/"
                                                           "Brackenhold-BrackenholdFileProvider")}));
}

void TestPreferencesWindow::browserBoxes()
{
    PreferencesViewController window;
    // With empty settings the first box starts ticked and the second clear, so one click each
    // stores false and true, and the second round stores the opposite.
    window.bkhDefault()->click();
    window.doubleClickDefault()->click();
    QCOMPARE(appGroup().boolean(QStringLiteral("openBKHWindowBydefault")), false);
    QCOMPARE(appGroup().boolean(QStringLiteral("doubleClickDefault")), true);
    // The static getters must give the same answers as the raw keys, since other code can read the
    // settings through them.
    QVERIFY(!Preferences::openBKHWindowBydefault());
    QVERIFY(Preferences::doubleClickDefault());
    window.bkhDefault()->click();
    window.doubleClickDefault()->click();
    QCOMPARE(appGroup().boolean(QStringLiteral("openBKHWindowBydefault")), true);
    QCOMPARE(appGroup().boolean(QStringLiteral("doubleClickDefault")), false);
}

void TestPreferencesWindow::picture()
{
    PreferencesViewController window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(savePicture(&window, QStringLiteral("preferences")));
}

// Nothing waits to be confirmed, so a button that closes and Escape are all the window needs,
// also where no window manager draws a title bar.
void TestPreferencesWindow::closes_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("its Close button") << false;
    QTest::newRow("Escape in a number field") << true;
}

void TestPreferencesWindow::closes()
{
    QFETCH(bool, escape);
    auto* view = new PreferencesViewController;
    BKHWindowController frame(QStringLiteral("BKHHeader"), view);
    frame.showWindow();
    QWidget* window = frame.window();
    // Waits for activation, not mere exposure, because a field gets keyboard focus only in an
    // active window.
    QVERIFY(QTest::qWaitForWindowActive(window));
    QVERIFY(view->closeButton());
    QCOMPARE(view->closeButton()->text(), QStringLiteral("Close"));
    QVERIFY(savePicture(window, QStringLiteral("preferences-framed")));
    if (escape) {
        view->uploadThreadsTextField()->setFocus();
        // The key goes to the line edit, not to the window, so this also proves that the field
        // lets Escape through.
        QTest::keyClick(view->uploadThreadsTextField(), Qt::Key_Escape);
    } else {
        view->closeButton()->click();
    }
    QVERIFY(!window->isVisible());
    // The next opening shows the same window again.
    frame.showWindow();
    // The pointer was taken before closing, so this shows that closing hid the window and kept it
    // alive for the next opening.
    QVERIFY(window->isVisible());
}

QTEST_MAIN(TestPreferencesWindow)
#include "tst_PreferencesWindow.moc"
