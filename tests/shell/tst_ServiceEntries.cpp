// The file manager's entries: the command line's request, the hand-off to the running copy over
// the session bus, and what each service does against the test server with a drive folder.

#include "ServerApiHarness.h"

#include "browser/PublicShareController.h"
#include "browser/ShareController.h"
#include "browser/ShareWindows.h"
#include "common/Session.h"
#include "platform/core/Workspace.h"
#include "platform/core/network/HttpSession.h"
#include "shell/ServiceEntries.h"
#include "shell/StatusBarController.h"
#include "tests/support/RecordingWorkspace.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Drives ServiceEntries from the command line to its visible result: parsing the arguments,
// passing a request to a running copy over the bus, and opening windows, links or alerts. Most
// tests set up a ServerApiHarness with files on the server, create matching names below the mount
// path with drivePath, call Service and wait for the outcome, which may come later through the
// event loop. The session and the recording workspace are shared by all tests, so the session is
// reset before each row and the recorded addresses are cleared before they are read. HOME must be
// set before a mount path is computed.
QString mount()
{
    return cloudStorageMountPath();
}

/// A file or folder of the drive folder (its stand-in: plain files where the mount would be).
QString drivePath(const QString& relative, bool folder = false)
{
    const QString path = mount() + u'/' + relative;
    if (folder) {
        QDir().mkpath(path);
    } else {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // Opening for writing is enough to create the file, which stays empty; an existing one is
        // emptied.
        file.open(QIODevice::WriteOnly);
    }
    return path;
}

// Gives the HTTP status of a GET on the link, or 0 when no status arrived within 10 seconds,
// because an unset attribute converts to 0. The wait runs the event loop, without which the reply
// would never finish.
int fetchStatus(const QString& link)
{
    QNetworkAccessManager manager;
    // Strict parsing takes the link as it stands; the default mode would repair some bad encoding
    // and so hide it.
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(link, QUrl::StrictMode)));
    QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

// Each odd character would break a link if left bare: the "&" would end the id parameter and the
// "#" would start a fragment, cutting off the rest.
const QString awkward = QStringLiteral("Sales/Q 1/a&b#1.xlsx");

} // namespace

class tst_ServiceEntries : public QObject
{
    Q_OBJECT
    QTemporaryDir m_home;
    // Shared with the platform layer, so that a test can read which addresses were opened.
    std::shared_ptr<RecordingWorkspace> m_workspace = std::make_shared<RecordingWorkspace>();

private slots:
    void initTestCase()
    {
        // The drive folder lies below HOME, so this keeps the files made by drivePath in a
        // temporary folder that goes away with the test object.
        qputenv("HOME", m_home.path().toUtf8());
        useServerApiTestEnvironment();
        platform::Workspace::setShared(m_workspace);
    }
    // Runs before every data row as well, so a server version or share list set by one row can't
    // decide the next.
    void init() { Session::resetForTesting(); }
    // A synchronous request on the main thread would freeze the windows while it waits; the count
    // must still be zero after each test.
    void cleanup() { QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0); }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("service");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QStringList>("rest");
        // The switch, its kind and all that follows are taken out, which leaves only the program
        // name "B" for the start-up.
        QTest::newRow("service") << QStringList{"B", "--service", "share", "/a b", "/c"} << "share" << QStringList{"/a b", "/c"} << QStringList{"B"};
        QTest::newRow("open") << QStringList{"B", "--open", "/x.bkh"} << "open" << QStringList{"/x.bkh"} << QStringList{"B"};
        // A path that reads as a switch stays a path: it never reaches the start-up's switches.
        QTest::newRow("switch-like paths") << QStringList{"B", "--service", "upload", "-sidebar", "--install"} << "upload"
                                           << QStringList{"-sidebar", "--install"} << QStringList{"B"};
        QTest::newRow("none") << QStringList{"B", "-sidebar"} << "" << QStringList{} << QStringList{"B", "-sidebar"};
        // An incomplete request is no request, and the lone switch stays in the list.
        QTest::newRow("service without kind") << QStringList{"B", "--service"} << "" << QStringList{} << QStringList{"B", "--service"};
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, service);
        QFETCH(QStringList, paths);
        QFETCH(QStringList, rest);
        // takeRequest changes the list it is given, so the comparison with the rest column below
        // sees what it left behind.
        const auto request = ServiceEntries::takeRequest(arguments);
        // An empty service column stands for "no request expected".
        QCOMPARE(request.has_value(), !service.isEmpty());
        if (request) {
            QCOMPARE(request->service, service);
            QCOMPARE(request->paths, paths);
        }
        QCOMPARE(arguments, rest);
    }

    // Every installed entry runs a command that the running copy understands.
    void installedEntries()
    {
        // With BKH_SOURCE_DIR unset this folder would normally not exist, the loop would find
        // nothing, and the counts after it would fail.
        const QDir desktop(qEnvironmentVariable("BKH_SOURCE_DIR") + QStringLiteral("/shell/desktop"));
        const QStringList known{"upload", "share", "public-share", "coedit", "open"};
        QSet<QString> seen;
        int commands = 0;
        for (const QString& name : desktop.entryList(QDir::Files)) {
            QFile file(desktop.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
                // The search finds the command anywhere in a line, and mid() then drops what
                // stands before it, such as a key or a folder path.
                const qsizetype at = line.indexOf(QLatin1String("Brackenhold --"));
                if (at < 0 || line.startsWith(u'#'))
                    continue;
                QString command = line.mid(at);
                // Stands in for the file manager, which fills in %F, and for the shell, which
                // expands $first. The path has a space so that a command that splits it is caught.
                command.replace(QStringLiteral("%F"), QStringLiteral("\"/p/a b\"")).replace(QStringLiteral("\"$first\""), QStringLiteral("\"/p/a b\""));
                // Splitting respects the quotes: a command ending in "share" and the quoted path
                // gives that path as one argument. The program name comes first, where takeRequest
                // expects it.
                QStringList arguments = QProcess::splitCommand(command);
                const auto request = ServiceEntries::takeRequest(arguments);
                QVERIFY2(request && known.contains(request->service), qPrintable(name + QStringLiteral(": ") + line));
                QCOMPARE(request->paths, QStringList{QStringLiteral("/p/a b")});
                seen.insert(request->service);
                ++commands;
            }
        }
        // Only known services get this far, so equal sizes mean that each of the five is used by
        // at least one entry.
        QCOMPARE(seen.size(), known.size());
        // Counts every command line, 13 in all, including repeats of a service that the set
        // merges. Adding or removing an entry means changing this sum.
        QCOMPARE(commands, 1 + 4 * 3);
        QFile mime(desktop.filePath(QStringLiteral("brackenhold-share.xml")));
        QVERIFY(mime.open(QIODevice::ReadOnly));
        QVERIFY(mime.readAll().contains("<glob pattern=\"*.bkh\"/>"));
    }

    // The file manager's command reaches this process's entries over the bus; the link opens the file.
    void internalLinkFromCommandLine()
    {
        ServerApiHarness harness;
        // The same relative name is made on the server and in the drive folder, since the link is
        // built from the local path and then fetched from the server.
        harness.writeFile(awkward, "x");
        const QString path = drivePath(awkward);
        ServiceEntries entries(nullptr);
        QDBusConnection bus = QDBusConnection::sessionBus();
        // This process plays the running copy, so it must own the name and export its object
        // before the command starts. Registration fails if another process already holds the name.
        QVERIFY(bus.registerService(QStringLiteral("com.brackenhold.mac")));
        QVERIFY(entries.registerOnBus());
        QProcess process;
        process.start(qEnvironmentVariable("BKH_BUILD_DIR") + QStringLiteral("/shell/Brackenhold"),
                      {QStringLiteral("--service"), QStringLiteral("share"), path});
        // Waits with the event loop running. QProcess::waitForFinished would block it, and this
        // process could not answer the bus call the command makes.
        QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000));
        QCOMPARE(process.exitCode(), 0);
        // The command may end before the share window exists, so its exit alone doesn't show that
        // the link is ready.
        QVERIFY(QTest::qWaitFor([] { return ShareWindows::shareController() != nullptr; }, 10000));
        const QString link = ShareWindows::shareController()->shareUrlTextField()->text();
        // Slash becomes %2F, space %20, "&" %26 and "#" %23. The "&ho=" right behind the name
        // shows that the id ends exactly there.
        QVERIFY2(link.contains(QStringLiteral("id=dav2%2FSales%2FQ%201%2Fa%26b%231.xlsx&ho=")), qPrintable(link));
        QCOMPARE(fetchStatus(link), 200);
        // The session bus connection outlives this test, so the object and the name are withdrawn
        // by hand.
        bus.unregisterObject(QString::fromLatin1(ServiceEntries::objectPath));
        bus.unregisterService(QStringLiteral("com.brackenhold.mac"));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("relative");   // below the mount; "/..." for a path outside it
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString notOnDrive = QStringLiteral(
            "Alert - This feature is only available for files located on your company server shares.\nPlease copy your "
            "files to the server if you wish to access them with the Mapped Drive application features.");
        QTest::newRow("share outside the drive") << "share" << "/tmp/x.docx" << "7.0.0.0" << "Alert" << notOnDrive;
        QTest::newRow("public: no version") << "public-share" << "Sales/notes.txt" << "" << "Error" << "Share Publicly is not supported by this server version";
        QTest::newRow("public: old version") << "public-share" << "Sales/notes.txt" << "6.4.0.28" << "Error" << "Share Publicly is not supported by this server version";
        QTest::newRow("public: placeholder") << "public-share" << "Sales [restricted].bkh" << "6.4.0.29" << "Error" << "Share Publicly is not supported for restricted shares";
        // The name bears the placeholder's "[restricted]" mark, yet the answer must be the one for
        // a path outside the drive.
        QTest::newRow("public: outside") << "public-share" << "/tmp/a [restricted].docx" << "6.4.0.29" << "Alert" << notOnDrive;
        QTest::newRow("public: share root") << "public-share" << "Sales" << "6.4.0.29" << "Public Share" << "Public Sharing feature is not available with the root directory.";
        QTest::newRow("public: disabled") << "public-share" << "Sales/off.txt" << "6.4.0.29" << "Public Share" << "Public Share for this item is disabled.";
        QTest::newRow("coedit: not Office") << "coedit" << "Sales/notes.txt" << "7.0.0.0" << "Error" << "Co Edit only available for MS Office files.";
        QTest::newRow("coedit: outside") << "coedit" << "/tmp/a.docx" << "7.0.0.0" << "Alert" << notOnDrive;
        // Has an Office ending, but no web-editing link is set for it on the server, unlike the
        // plan.docx of coEditOpens.
        QTest::newRow("coedit: no web editing") << "coedit" << "Sales/plain.docx" << "7.0.0.0" << "CoEdit" << "CoEdit for this item is disabled.";
        QTest::newRow("upload inside the drive") << "upload" << "Sales" << "7.0.0.0" << "Error" << "Please select folder not inside Brackenhold volume";
    }
    void refusals()
    {
        QFETCH(QString, service);
        QFETCH(QString, relative);
        QFETCH(QString, version);
        QFETCH(QString, title);
        QFETCH(QString, text);
        ServerApiHarness harness;
        harness.writeFile(QStringLiteral("Sales/notes.txt"), "n");
        harness.writeFile(QStringLiteral("Sales/off.txt"), "n");
        harness.writeFile(QStringLiteral("Sales/plain.docx"), "n");
        // Fixtures are keyed by the path with backslashes and a leading one, here \Sales\off.txt.
        harness.server().setFixture(QStringLiteral("\\Sales\\off.txt"), QStringLiteral("PublicSharingDisabled"), true);
        if (version.isEmpty())
            Session::setServerVersion(std::nullopt);
        else
            harness.setSessionVersion(version);
        // "/tmp/x.docx" is passed on as it is and never created; "Sales" becomes a folder below
        // the mount, and any other name an empty file there.
        const QString path = relative.startsWith(u'/') ? relative : drivePath(relative, relative == QLatin1String("Sales"));
        ServiceEntries entries(nullptr);
        // Must be connected before Service is called, because an alert shown during the call would
        // otherwise be missed.
        QSignalSpy alerts(&entries, &ServiceEntries::alertShown);
        entries.Service(service, {path});
        // Some refusals may come at once and others after a server answer. Waiting alone would
        // time out on an alert that has already been shown.
        QVERIFY(alerts.size() == 1 || alerts.wait(10000));
        QCOMPARE(alerts.at(0).at(0).toString(), title);
        QCOMPARE(alerts.at(0).at(1).toString(), text);
    }

    // Bulk upload of a local folder opens the selection window at it; of a file, at its folder.
    void uploadOpensSelection()
    {
        ServerApiHarness harness;
        QTemporaryDir local;
        QDir(local.path()).mkpath(QStringLiteral("photos"));
        QFile file(local.path() + QStringLiteral("/photos/a.jpg"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // The factory makes no login window, as these tests never sign in through one.
        StatusBarController controller([](StatusBarController&) { return nullptr; });
        ServiceEntries entries(&controller);
        // The folder and the file inside it must both lead to the "photos" folder.
        for (const QString& selected : {local.path() + QStringLiteral("/photos"), local.path() + QStringLiteral("/photos/a.jpg")}) {
            entries.Service(QStringLiteral("upload"), {selected});
            QVERIFY(controller.uploadSelectionController());
            QCOMPARE(controller.uploadSelectionController()->initLocalPath, std::optional<QString>(local.path() + QStringLiteral("/photos")));
            controller.uploadSelectionController()->close();
            // Lets events left over from closing run before the next pass opens the selection
            // again.
            QCoreApplication::processEvents();
        }
    }

    // Opening a share's placeholder with the application opens the browser at that share; one
    // outside the drive opens nothing.
    void openPlaceholder()
    {
        ServerApiHarness harness;
        harness.writeFile(QStringLiteral("Sales/notes.txt"), "n");
        // The session must know the share, since the placeholder's name, "Sales [restricted].bkh",
        // is to lead to "Sales".
        Session::setShares(BKHShare::decodeList(R"([{"SharePath":"Sales"}])"));
        StatusBarController controller([](StatusBarController&) { return nullptr; });
        ServiceEntries entries(&controller);
        QTemporaryDir elsewhere;
        // The name is that of a valid placeholder, so only its place outside the drive can keep
        // the browser closed.
        entries.Service(QStringLiteral("open"), {elsewhere.path() + QStringLiteral("/Sales [restricted].bkh")});
        QVERIFY(!controller.dlpController() || !controller.dlpController()->isVisible());
        // An ordinary document comes along as the second path; the browser must still end up at
        // the share.
        entries.Service(QStringLiteral("open"), {drivePath(QStringLiteral("Sales [restricted].bkh")), drivePath(QStringLiteral("Other.docx"))});
        QVERIFY(controller.dlpController());
        QVERIFY(QTest::qWaitFor([&] {
            // The current item may be null while the browser is loading, so it is tested before
            // use.
            const DLPItemRef current = controller.dlpController()->currentItem();
            return current && current->fullPath == QLatin1String("/Sales");
        }, 20000));
        controller.dlpController()->closeWindow();
    }

    // A file inside a share opens the dialog as the drive's item is: "v1.2" a folder.
    void publicShareOpensDialog()
    {
        ServerApiHarness harness;
        // The dot makes the name look like a file with an ending, so judging by the name would
        // give the wrong kind.
        harness.makeFolder(QStringLiteral("Sales/v1.2"));
        harness.setSessionVersion(QStringLiteral("6.4.0.29"));
        const QString path = drivePath(QStringLiteral("Sales/v1.2"), true);
        ServiceEntries entries(nullptr);
        // Remembers a dialog left from an earlier test, so that the wait below accepts only a new
        // one. The guarded pointer turns null if the old dialog is deleted, even if the new one
        // gets its address.
        QPointer<PublicShareController> before = ShareWindows::publicShareController();
        entries.Service(QStringLiteral("public-share"), {path});
        QVERIFY(QTest::qWaitFor([&] { return ShareWindows::publicShareController() && ShareWindows::publicShareController() != before; }, 10000));
        PublicShareController* dialog = ShareWindows::publicShareController();
        QCOMPARE(dialog->path(), QStringLiteral("Sales/v1.2"));
        QVERIFY(dialog->isFolder());
        // Lets the dialog's settings request finish before the dialog closes and the harness goes
        // away.
        QVERIFY(QTest::qWaitFor([dialog] { return dialog->settingsAnswered(); }, 10000));
        ShareWindows::closePublicShare();
    }

    // Co-editing: a file with a web-editing link opens Office Online with a one-time password;
    // a SharePoint file opens its Office address.
    void coEditOpens()
    {
        ServerApiHarness harness;
        harness.writeFile(QStringLiteral("Sales/plan.docx"), "p");
        harness.writeFile(QStringLiteral("Cloud/deck.pptx"), "p");
        harness.server().setFixture(QStringLiteral("\\Sales\\plan.docx"), QStringLiteral("WopiEditUrl"),
                                    harness.server().baseUrl().toString() + QStringLiteral("/Office.aspx?id=Sales/plan.docx"));
        // The provider type is set on the share, the web address on the file; the SharePoint case
        // needs both.
        harness.server().setFixture(QStringLiteral("\\Cloud"), QStringLiteral("ProviderType"), QStringLiteral("SharePoint"));
        harness.server().setFixture(QStringLiteral("\\Cloud\\deck.pptx"), QStringLiteral("WebUrl"),
                                    QStringLiteral("https://contoso.sharepoint.com/deck.pptx"));
        ServiceEntries entries(nullptr);
        // The recorder lives as long as the test object, and first() below would otherwise return
        // an address from an earlier test.
        m_workspace->clear();
        entries.Service(QStringLiteral("coedit"), {drivePath(QStringLiteral("Sales/plan.docx"))});
        QVERIFY(QTest::qWaitFor([&] { return !m_workspace->urls().isEmpty(); }, 10000));
        // The fixture's link has no openToken, so finding one shows that it was added on the way
        // to the browser.
        QVERIFY2(m_workspace->urls().first().toString().contains(QStringLiteral("openToken=")), qPrintable(m_workspace->urls().first().toString()));
        m_workspace->clear();
        entries.Service(QStringLiteral("coedit"), {drivePath(QStringLiteral("Cloud/deck.pptx"))});
        QVERIFY(QTest::qWaitFor([&] { return !m_workspace->urls().isEmpty(); }, 10000));
        QVERIFY2(m_workspace->urls().first().toString().contains(QStringLiteral("contoso.sharepoint.com/deck.pptx")),
                 qPrintable(m_workspace->urls().first().toString()));
    }
};

QTEST_MAIN(tst_ServiceEntries)
#include "tst_ServiceEntries.moc"
