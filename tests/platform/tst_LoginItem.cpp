// The autostart entry that stands in for the login item, and the two start-up switches.
#include "platform/core/LoginItem.h"
#include "platform/core/SettingsStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

class tst_LoginItem : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void switchOnAndOff();
    void legacyFlag();
    void uninstallArgument_data();
    void uninstallArgument();

private:
    QTemporaryDir m_config;
};

void tst_LoginItem::initTestCase()
{
    qputenv("XDG_CONFIG_HOME", m_config.path().toUtf8());
}

void tst_LoginItem::switchOnAndOff()
{
    QVERIFY(platform::setLoginItemEnabled(true));
    QFile entry(platform::loginItemPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    // The launcher our build made (installed: the prefix's libexec one, see tst_Launcher).
    const QString launcher = QFileInfo(qEnvironmentVariable("BKH_BUILD_DIR") + "/shell/BKHLauncher").canonicalFilePath();
    QVERIFY(text.contains("Exec=\"" + launcher.toUtf8() + "\"\n"));
    // A desktop entry the session accepts.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    QVERIFY2(!validator.isEmpty(), "desktop-file-validate is missing");
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(validator, {platform::loginItemPath()});
    QVERIFY(validate.waitForFinished(30000));
    QVERIFY2(validate.exitCode() == 0, validate.readAll().constData());
    QVERIFY(platform::setLoginItemEnabled(true));
    QVERIFY(platform::setLoginItemEnabled(false));
    QVERIFY(!QFile::exists(platform::loginItemPath()));
    QVERIFY(platform::setLoginItemEnabled(false));
}

void tst_LoginItem::legacyFlag()
{
    platform::SettingsStore defaults = platform::SettingsStore::standard();
    QVERIFY(platform::setLoginItemEnabled(true));
    defaults.set(QStringLiteral("launchAtLogin"), true);
    platform::disableLegacyLoginItem();
    QVERIFY(!QFile::exists(platform::loginItemPath()));
    QCOMPARE(defaults.boolean(QStringLiteral("launchAtLogin")), std::optional<bool>(false));
    // Not set: start-up leaves an entry the user switched on alone.
    QVERIFY(platform::setLoginItemEnabled(true));
    platform::disableLegacyLoginItem();
    QVERIFY(QFile::exists(platform::loginItemPath()));
    QVERIFY(platform::setLoginItemEnabled(false));
}

void tst_LoginItem::uninstallArgument_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("entryLeft");
    QTest::newRow("no argument") << QStringList{"app"} << true << false << true;
    QTest::newRow("uninstall, flag off") << QStringList{"app", "--uninstall"} << false << true << true;
    QTest::newRow("uninstall, flag on") << QStringList{"app", "--uninstall"} << true << true << false;
}

void tst_LoginItem::uninstallArgument()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, legacy);
    QFETCH(bool, result);
    QFETCH(bool, entryLeft);
    platform::SettingsStore defaults = platform::SettingsStore::standard();
    defaults.set(QStringLiteral("launchAtLogin"), legacy);
    QVERIFY(platform::setLoginItemEnabled(true));
    QCOMPARE(platform::handleUninstallArgument(arguments), result);
    QCOMPARE(QFile::exists(platform::loginItemPath()), entryLeft);
    QCOMPARE(defaults.boolean(QStringLiteral("launchAtLogin")), std::optional<bool>(legacy));
    platform::setLoginItemEnabled(false);
}

QTEST_GUILESS_MAIN(tst_LoginItem)
#include "tst_LoginItem.moc"
