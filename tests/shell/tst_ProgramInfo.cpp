// Every program answers --version and --help on a machine without a display or a session bus,
// and starts nothing else.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

namespace {

// Runs each built program with each information option in an environment that has no display and
// no usable session bus, and checks its exit, its output and its silence on standard error. The
// data function makes six rows, three programs by two options, each with the text the output must
// begin with. The test function starts a fresh process for every row, found below the folder named
// by BKH_BUILD_DIR.
QString programPath(const QString& name)
{
    const QString folder = name == QLatin1String("BKHFileProvider") ? QStringLiteral("/fileprovider/") : QStringLiteral("/shell/");
    return qEnvironmentVariable("BKH_BUILD_DIR") + folder + name;
}

} // namespace

class tst_ProgramInfo : public QObject
{
    Q_OBJECT
private slots:
    void answersWithoutADisplay_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("firstLine");
        // Adjacent literals join at compile time, so both macros must expand to quoted strings.
        const QString version = QStringLiteral(" " BKH_VERSION " (build " BKH_BUILD_NUMBER ")");
        for (const QString& program : {QStringLiteral("Brackenhold"), QStringLiteral("BKHLauncher"), QStringLiteral("BKHFileProvider")}) {
            QTest::addRow("%s --version", qPrintable(program)) << program << "--version" << program + version;
            QTest::addRow("%s --help", qPrintable(program)) << program << "--help" << "Usage: " + program;
        }
    }

    void answersWithoutADisplay()
    {
        QFETCH(QString, program);
        QFETCH(QString, option);
        QFETCH(QString, firstLine);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // QT_QPA_PLATFORM goes too: an inherited "offscreen" would let a program that needs a
        // display start anyway.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        // Replaced, not removed: without an address the D-Bus library may look for a bus by
        // itself.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(programPath(program), {option});
        QVERIFY2(process.waitForFinished(10000), qPrintable(program));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        // Only the beginning is compared, so the help may go on after its usage line.
        QVERIFY2(out.startsWith(firstLine), qPrintable(out));
        QVERIFY2(process.readAllStandardError().isEmpty(), qPrintable(program));
    }
};

QTEST_GUILESS_MAIN(tst_ProgramInfo)
#include "tst_ProgramInfo.moc"
