// Opening files from the browser: the route table, the viewer's addresses, and the hand-offs
// and a local edit followed end to end against the test server.

#include "OperationsFixture.h"

#include "browser/DriveAccess.h"
#include "browser/OpenRoute.h"
#include "common/Preferences.h"
#include "common/Utilities.h"
#include "platform/core/SettingsStore.h"
#include "platform/core/network/HttpSession.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Sends the request asynchronously and keeps the event loop running until the reply arrives,
// because cleanup() fails a test that made a synchronous request on the main thread. After 20
// seconds without a reply the result is returned as it was constructed, so callers look at the
// status first.
platform::HttpResponse fetch(const QUrl& url)
{
    platform::HttpResponse result;
    bool done = false;
    platform::HttpSession::shared().sendAsync(platform::HttpRequest("GET", url), [&](const platform::HttpResponse& reply) {
        result = reply;
        done = true;
    });
    QTest::qWaitFor([&] { return done; }, 20000);
    return result;
}

// Makes an item without asking the server. The name is what follows the last backslash:
// "/Share\Folder\a.docx" gives "a.docx". A path without a backslash becomes the name as a whole,
// since lastIndexOf() then gives -1 and mid() starts at 0.
DLPItemRef fileItem(const QString& path)
{
    DLPItemRef item = DLPItem::make();
    item->fullPath = path;
    item->Name = path.mid(path.lastIndexOf(u'\\') + 1);
    item->IsFile = true;
    return item;
}

/// The drive host's side as the browser sees it: a mount folder that gets the server's file.
class FolderDrive : public DriveAccess
{
public:
    // The harness is held by reference and must outlive the drive; the mount path is copied.
    FolderDrive(ServerApiHarness& harness, const QString& mount) : m_harness(harness), m_mount(mount) {}
    bool available() override { return true; }
    // Calls done before it returns, which lets driveRoute() check the result straight after
    // openItem() without waiting. An identifier such as "Sales\notes.txt" is turned into
    // "Sales/notes.txt" for both the server's folder and the mount.
    void requestDownload(const QString& identifier, Done done) override
    {
        // Recorded before the existence check, so a request that ends in an error is listed as
        // well.
        identifiers.append(identifier);
        const QString relative = QString(identifier).replace(u'\\', u'/');
        if (!m_harness.exists(relative))
            return done(QStringLiteral("no such item"));
        // The mount starts out empty, and QFile::open() does not create missing parent folders.
        QDir().mkpath(QFileInfo(m_mount + u'/' + relative).path());
        QFile file(m_mount + u'/' + relative);
        file.open(QIODevice::WriteOnly);
        file.write(m_harness.readFile(relative));
        done(std::nullopt);
    }
    // Works out the path from the identifier alone; it does not look whether the file has been
    // downloaded.
    void userVisiblePath(const QString& identifier, PathDone done) override
    {
        done(m_mount + u'/' + QString(identifier).replace(u'\\', u'/'), std::nullopt);
    }
    // The identifiers in the order they were asked for, exactly as the browser passed them, before
    // the separators are changed.
    QStringList identifiers;

private:
    ServerApiHarness& m_harness;
    QString m_mount;
};

} // namespace

// Lets an OpenRoute be kept in a QVariant, which the "route" column and its QFETCH in routeTable()
// need.
Q_DECLARE_METATYPE(OpenRoute)

class tst_BrowserOpening : public QObject
{
    Q_OBJECT
private:
    // Stands in for the desktop and keeps the addresses the browser asked to open. A new one is
    // made for each test and each data row, so the counts of urls() start from zero.
    std::shared_ptr<RecordingWorkspace> m_workspace;

private slots:
    void initTestCase()
    {
        useServerApiTestEnvironment();
    }
    // Runs before each test function and each data row, and puts back the state that lives outside
    // a window: the session, the shared workspace and the stored preference.
    void init()
    {
        // Tests such as openOnlineAction() put their own viewer list into the static Session;
        // without the reset it would carry over into the next test.
        Session::resetForTesting();
        m_workspace = std::make_shared<RecordingWorkspace>();
        platform::Workspace::setShared(m_workspace);
        // driveRoute() sets this to true, and a failing check there returns before its last line
        // can clear it. Clearing it here keeps the local-edit tests off the drive route.
        Preferences::set(std::nullopt, Preferences::Key::doubleClickDefault);
    }
    void cleanup()
    {
        platform::Workspace::setShared(nullptr);
        // Holds every test here to the rule that the main thread is not blocked by a network
        // request, whatever the test itself checks.
        QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0);
    }

    // The rows also fix which condition wins. Blocked beats everything; a co-edit link from a
    // known provider beats the restriction ("rsc" gives CoEditLink); the restriction beats the
    // double-click setting and the drive ("rw" with both true gives OfficeOnline).
    void routeTable_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("flags");
        QTest::addColumn<bool>("doubleClickDefault");
        QTest::addColumn<bool>("drive");
        QTest::addColumn<QStringList>("viewer");
        QTest::addColumn<OpenRoute>("route");
        const QStringList pdf{"pdf", "txt"};
        // flags: b blocked, r restricted, s SharePoint, o OneDrive, S "sharepoint", c co-edit link, w web-editing link
        QTest::newRow("blocked, whatever else") << "a.docx" << "bscw" << true << true << pdf << OpenRoute::Nothing;
        QTest::newRow("SharePoint co-edit, restricted") << "a.docx" << "rsc" << false << false << pdf << OpenRoute::CoEditLink;
        QTest::newRow("OneDrive co-edit") << "a.txt" << "oc" << false << false << pdf << OpenRoute::CoEditLink;
        // The provider alone is not enough: without a co-edit link the item is treated like an
        // ordinary file.
        QTest::newRow("SharePoint without link") << "a.txt" << "s" << false << false << pdf << OpenRoute::LocalEdit;
        // The provider is compared with its exact case. "Sc" sets "sharepoint" and a co-edit link,
        // yet the link is not used.
        QTest::newRow("provider case differs") << "a.txt" << "Sc" << false << false << pdf << OpenRoute::LocalEdit;
        // This row and the two after it change one input at a time: the drive is chosen only when
        // the setting is true and the drive is there, otherwise the file is edited locally.
        QTest::newRow("double-click true, drive") << "a.txt" << "" << true << true << pdf << OpenRoute::Drive;
        QTest::newRow("double-click true, no drive") << "a.txt" << "" << true << false << pdf << OpenRoute::LocalEdit;
        QTest::newRow("double-click false, drive") << "a.txt" << "" << false << true << pdf << OpenRoute::LocalEdit;
        QTest::newRow("restricted Office with link") << "a.docx" << "rw" << true << true << pdf << OpenRoute::OfficeOnline;
        // The extension picks this route, not the link: a restricted "a.docx" goes to OfficeOnline
        // even when it has no web-editing link.
        QTest::newRow("restricted Office without link") << "a.docx" << "r" << false << false << pdf << OpenRoute::OfficeOnline;
        // The reverse case: the item has a web-editing link, but "pdf" is not an Office type, so
        // the viewer list decides.
        QTest::newRow("restricted viewer type") << "a.pdf" << "rw" << false << false << pdf << OpenRoute::Viewer;
        // The extension is lower-cased before it is looked up, while the list is taken as it
        // stands. "A.PDF" becomes "pdf", which is found in {"pdf", "txt"} but not in the next
        // row's {"PDF"}.
        QTest::newRow("restricted upper-case, list lower") << "A.PDF" << "r" << false << false << pdf << OpenRoute::Viewer;
        QTest::newRow("restricted upper-case, list upper") << "A.PDF" << "r" << false << false << QStringList{"PDF"} << OpenRoute::NotViewable;
        // The Office test, unlike the viewer lookup, does not lower-case: "A.DOCX" does not count
        // as Office, and "docx" is not in the viewer list either.
        QTest::newRow("restricted upper-case Office") << "A.DOCX" << "rw" << false << false << pdf << OpenRoute::NotViewable;
        QTest::newRow("restricted, no extension") << "README" << "r" << false << false << pdf << OpenRoute::NotViewable;
        // A name without a dot has the empty extension, and that matches an empty entry in the
        // list.
        QTest::newRow("restricted, no extension listed") << "README" << "r" << false << false << QStringList{""} << OpenRoute::Viewer;
        QTest::newRow("restricted, other type") << "a.zip" << "rw" << false << false << pdf << OpenRoute::NotViewable;
    }
    // Calls chooseOpenRoute() directly. The preference, the drive's presence and the viewer list
    // are plain arguments, so no window or server is needed.
    void routeTable()
    {
        QFETCH(QString, name);
        QFETCH(QString, flags);
        QFETCH(bool, doubleClickDefault);
        QFETCH(bool, drive);
        QFETCH(QStringList, viewer);
        QFETCH(OpenRoute, route);
        DLPItemRef item = fileItem(QStringLiteral("/Share\\Folder\\") + name);
        item->blocked = flags.contains(u'b');
        item->downloadDisabled = flags.contains(u'r');
        // The three provider letters exclude each other; with two of them in a row the later test
        // would overwrite the earlier one.
        if (flags.contains(u's'))
            item->provider = QStringLiteral("SharePoint");
        if (flags.contains(u'o'))
            item->provider = QStringLiteral("OneDrive");
        if (flags.contains(u'S'))
            item->provider = QStringLiteral("sharepoint");
        // Set whatever the provider is, so that a row can pair a link with a provider that is not
        // recognised.
        if (flags.contains(u'c'))
            item->coEditUrl = QUrl(QStringLiteral("ms-word:ofe|u|https://sp.example/a.docx"));
        if (flags.contains(u'w'))
            item->wopiLink = QStringLiteral("https://h/Office.aspx?id=1");
        QCOMPARE(chooseOpenRoute(*item, doubleClickDefault, drive, viewer), route);
        // No list from the server yet: nothing restricted goes to the viewer.
        if (route == OpenRoute::Viewer)
            QCOMPARE(chooseOpenRoute(*item, doubleClickDefault, drive, std::nullopt), OpenRoute::NotViewable);
    }

    void viewerIds_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("id");
        // Backslashes become slashes, and a slash already at the front stays.
        QTest::newRow("browser path") << "/Share\\Folder\\a b.pdf" << "/Share/Folder/a b.pdf";
        // A backslash at the front is dropped instead of converted, so this id has no leading
        // slash.
        QTest::newRow("leading backslash") << "\\Share\\a.pdf" << "Share/a.pdf";
        // Only the prefix goes. The backslash behind it stays and becomes the leading slash,
        // unlike the one in the row above.
        QTest::newRow("dav") << "dav\\Share\\a.pdf" << "/Share/a.pdf";
        QTest::newRow("dav2") << "dav2\\Share\\a.pdf" << "/Share/a.pdf";
        // Both prefixes come off, "dav2" and then "dav", which leaves "\a.pdf" and so "/a.pdf".
        QTest::newRow("dav2 then dav") << "dav2dav\\a.pdf" << "/a.pdf";
        // U+FB01 is the single character for the ligature "fi". Compatibility normalization splits
        // it into two letters, so the id reads "file.pdf".
        QTest::newRow("compatibility form") << QString::fromUtf8("/Share\\\uFB01le.pdf") << "/Share/file.pdf";
    }
    void viewerIds()
    {
        QFETCH(QString, path);
        QFETCH(QString, id);
        QCOMPARE(viewerId(path), id);
    }

    // The signature covers the token only, travels unencoded, and the key is a setting.
    void viewerAddressAndKey()
    {
        const QUrl base(QStringLiteral("https://files.example.com"));
        // The two addresses share token and key and differ only in the path; the same signature on
        // both shows that the path is not part of what is signed.
        const auto first = viewerAddress(base, "tok", "abcdefgh", "/Share\\a b.pdf");
        const auto second = viewerAddress(base, "tok", "abcdefgh", "/Other\\c.pdf");
        QVERIFY(first && second);
        const QString signature = hmacBase64("tok", "abcdefgh", HMACAlgorithm::sha256);
        // SHA-256 gives 32 bytes. Base64 writes 30 of them as 40 characters and the last two as
        // three characters and a "=", 44 in all.
        QCOMPARE(signature.size(), 44);
        // Even fully encoded, the address ends in the signature as it was computed, with its "="
        // and any "+" or "/" untouched, while the space in the path becomes %20.
        QCOMPARE(first->toString(QUrl::FullyEncoded),
                 QStringLiteral("https://files.example.com/view.aspx?id=/Share/a%20b.pdf&sess=tok&shs=") + signature);
        QVERIFY(second->toString(QUrl::FullyEncoded).endsWith(QStringLiteral("&shs=") + signature));

        platform::SettingsStore store = platform::SettingsStore::standard();
        // A value already in the store would otherwise decide the check of the default key.
        store.remove(QStringLiteral("viewerSignatureKey"));
        QCOMPARE(viewerSignatureKey(), QString::fromLatin1(defaultViewerSignatureKey));
        store.set(QStringLiteral("viewerSignatureKey"), QStringLiteral("K3y-8chr"));
        QCOMPARE(viewerSignatureKey(), QStringLiteral("K3y-8chr"));
        // A five-character value is passed over in favour of the default, while the
        // eight-character one above was taken.
        store.set(QStringLiteral("viewerSignatureKey"), QStringLiteral("short"));
        QCOMPARE(viewerSignatureKey(), QString::fromLatin1(defaultViewerSignatureKey));
        store.remove(QStringLiteral("viewerSignatureKey"));

        // The one-time password is encoded; the link keeps its own query.
        const auto office = officeOnlineAddress("https://h/Office.aspx?id=a%5Cb", "p+w/d=&x");
        QVERIFY(office);
        // Left raw, the "&" in the password would end the parameter and the "+" could be read as a
        // space. The link's own %5C stays as it is and does not turn into %255C.
        QCOMPARE(office->toString(QUrl::FullyEncoded), QStringLiteral("https://h/Office.aspx?id=a%5Cb&openToken=p%2Bw%2Fd%3D%26x"));
    }

    // A restricted PDF goes to the viewer page, which accepts the address; a type that is not
    // viewable gives the alert; a blocked file does nothing.
    void viewerHandOffEndToEnd()
    {
        BrowserFixture fixture;
        // Written before the folder is listed, because childNamed() below looks for it in that
        // listing.
        fixture.harness.writeFile(QStringLiteral("Locked/archive.zip"), "zip");
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Locked")));
        // Waits for the server's own list before replacing it; a reply that came later would
        // overwrite the {"pdf"} set on the next line.
        QTRY_VERIFY(Session::viewerFileTypes().has_value());
        Session::setViewerFileTypes(QStringList{"pdf"});

        window.openItem(childNamed(window.currentItem(), QStringLiteral("secret.pdf")));
        QTRY_COMPARE(m_workspace->urls().size(), 1);
        const QUrl url = m_workspace->urls().first();
        QCOMPARE(url.path(), QStringLiteral("/view.aspx"));
        const platform::HttpResponse page = fetch(url);
        QVERIFY2(page.status == 200, qPrintable(url.toString(QUrl::FullyEncoded) + " " + page.body));
        QVERIFY(page.body.contains("Viewing \\Locked\\secret.pdf"));
        // The page refuses a signature made with another key.
        QUrl forged = url;
        // The pattern replaces everything from "shs=" to the end, which works because the
        // signature is the last parameter. The token is the right one, so only the key differs.
        forged.setQuery(url.query().replace(QRegularExpression("shs=.*"), QStringLiteral("shs=") +
                        hmacBase64(fixture.harness.token(), "otherkey", HMACAlgorithm::sha256)));
        QCOMPARE(fetch(forged).status, 403);

        // The spy has to exist before openItem(), since the alert is raised during that call and
        // is counted without waiting.
        QSignalSpy alerts(&window, &DLPController::alertShown);
        window.openItem(childNamed(window.currentItem(), QStringLiteral("archive.zip")));
        QCOMPARE(alerts.size(), 1);
        QCOMPARE(alerts.first().at(0).toString(), QStringLiteral("Brackenhold"));
        QCOMPARE(alerts.first().at(1).toString(), QStringLiteral("This file type is not available to view via Restricted Shares"));
        for (QMessageBox* box : window.findChildren<QMessageBox*>())
            box->close();
        // A separate item with the path of the real PDF, so the listed item is not marked as
        // blocked.
        DLPItemRef blocked = fileItem(QStringLiteral("/Locked\\secret.pdf"));
        blocked->blocked = true;
        window.openItem(blocked);
        // Nothing is expected, so there is no event to wait for. The pause gives a wrongly started
        // hand-off time to show up; both counts must stay at 1 from the steps above.
        QTest::qWait(100);
        QCOMPARE(m_workspace->urls().size(), 1);
        QCOMPARE(alerts.size(), 1);
    }

    // A restricted Office file with a web-editing link opens Office Online with a one-time
    // password the page takes once.
    void officeOnlineHandOffEndToEnd()
    {
        BrowserFixture fixture;
        fixture.harness.writeFile(QStringLiteral("Locked/Budget.xlsx"), "xlsx");
        const QString link = fixture.harness.server().baseUrl().toString() + QStringLiteral("/Office.aspx?id=%5CLocked%5CBudget.xlsx");
        // Set before the share is shown: the listing carries the link to the item as wopiLink,
        // which is checked before the item is opened.
        fixture.harness.server().setFixture(QStringLiteral("\\Locked\\Budget.xlsx"), QStringLiteral("WopiEditUrl"), link);
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Locked")));
        const DLPItemRef budget = childNamed(window.currentItem(), QStringLiteral("Budget.xlsx"));
        QVERIFY(budget && budget->wopiLink);

        window.openItem(budget);
        QTRY_COMPARE(m_workspace->urls().size(), 1);
        const QUrl url = m_workspace->urls().first();
        // The link already has a query, so the password has to be joined with "&" and not with
        // "?".
        QVERIFY(url.toString().startsWith(link + QStringLiteral("&openToken=")));
        const platform::HttpResponse page = fetch(url);
        QCOMPARE(page.status, 200);
        QVERIFY(page.body.contains("Editing \\Locked\\Budget.xlsx"));
        // The first fetch used up the password, so the very same address is now refused. Nothing
        // else may fetch it before the check for 200.
        QCOMPARE(fetch(url).status, 403);
    }

    void coEditLinkOpensWebAddress_data()
    {
        // What the desktop's "xdg-mime query default" does once the test lets it answer.
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("officeProgram");
        QTest::newRow("a program takes the scheme") << QByteArray("echo word.desktop") << true;
        QTest::newRow("no program") << QByteArray("exit 0") << false;
        // The script names a program but ends with code 3, so its output must not count.
        QTest::newRow("the query fails") << QByteArray("echo word.desktop; exit 3") << false;
        // The answer would come after five seconds, longer than the browser waits for it, so the
        // web address is opened instead.
        QTest::newRow("the answer comes too late") << QByteArray("/bin/sleep 5; echo word.desktop") << false;
        // With an empty answer no script is written, and the search path below holds nothing else.
        QTest::newRow("no xdg-mime") << QByteArray() << false;
    }

    // A SharePoint item's co-authoring link opens with the Office program that takes its scheme,
    // else the web address inside it; one that is not https opens nothing. The desktop is asked
    // off the window's thread: the question here waits until the window has gone on.
    void coEditLinkOpensWebAddress()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, officeProgram);
        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        const QString gate = bin.filePath(QStringLiteral("gate"));
        if (!answer.isEmpty()) {
            QFile script(bin.filePath(QStringLiteral("xdg-mime")));
            QVERIFY(script.open(QIODevice::WriteOnly));
            // The script stands still until the gate file exists, so the test decides when the
            // answer comes. sleep is called by its full path because PATH will hold only the
            // temporary folder.
            script.write("#!/bin/sh\nwhile [ ! -e '" + QFile::encodeName(gate) + "' ]; do /bin/sleep 0.05; done\n" + answer + "\n");
            script.close();
            QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()));
        // Puts PATH back even when a failing check returns early, so later tests do not run with
        // the temporary folder as their only search path.
        const auto restorePath = qScopeGuard([&path] { qputenv("PATH", path); });

        DLPController window;
        DLPItemRef item = fileItem(QStringLiteral("/Share\\Plan.docx"));
        item->provider = QStringLiteral("SharePoint");
        // %7C is an encoded "|". The web address is what follows the second bar, and its own %20
        // has to survive being taken out.
        const QUrl coEdit(QStringLiteral("ms-word:ofe%7Cu%7Chttps://t.sharepoint.com/sites/a/Plan%20A.docx"), QUrl::TolerantMode);
        item->coEditUrl = coEdit;
        window.openItem(item);
        // The gate is still shut, so a script cannot have answered yet. Getting here with nothing
        // opened shows that openItem() did not wait for the answer.
        QVERIFY(m_workspace->urls().isEmpty());
        QFile(gate).open(QIODevice::WriteOnly);
        // The limit is well above the five seconds that the late-answer script sleeps.
        QTRY_COMPARE_WITH_TIMEOUT(m_workspace->urls().size(), 1, 10000);
        const QUrl opened = m_workspace->urls().first();
        if (officeProgram)
            QCOMPARE(opened, coEdit);
        else
            QCOMPARE(opened, QUrl(QStringLiteral("https://t.sharepoint.com/sites/a/Plan%20A.docx")));

        // This time the address behind the bars is a local file, and the request comes through the
        // menu's action, which works on the item set just before.
        item->coEditUrl = QUrl(QStringLiteral("ms-word:ofe|u|file:///etc/passwd"));
        window.setMenuSelectedItem(item);
        window.coEditPressed();
        QTest::qWait(200);
        QCOMPARE(m_workspace->urls().size(), 1);
    }

    // Double-clicking an ordinary file edits it locally: one session per path, the copy opened,
    // a save written back to the server.
    void localEditRoundTrip()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        const DLPItemRef notes = childNamed(window.currentItem(), QStringLiteral("notes.txt"));
        QVERIFY(notes);
        window.openItem(notes);
        // The session is entered during openItem(), before the download is done. Its key is the
        // path without the leading slash: "/Sales\notes.txt" becomes "Sales\notes.txt".
        QCOMPARE(window.localEditControllers.keys(), QStringList{"Sales\\notes.txt"});
        QTRY_COMPARE_WITH_TIMEOUT(m_workspace->urls().size(), 1, 20000);
        const QString local = m_workspace->urls().first().toLocalFile();
        QFile copy(local);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("notes"));
        copy.close();
        // Puts the save more than a second after the download, so the modification time differs
        // even where times are kept in whole seconds.
        QTest::qWait(1100);
        QVERIFY(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));
        copy.write("notes, edited");
        copy.close();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.harness.readFile(QStringLiteral("Sales/notes.txt")), QByteArray("notes, edited"), 20000);

        // The path already has a session, so opening it again must not add a second one.
        window.openItem(notes);
        QCOMPARE(window.localEditControllers.size(), 1);
        window.cleanup();
    }

    // Where no program opens the downloaded copy, the user is told instead of nothing happening:
    // whether the opener cannot start or starts and then gives up.
    void localEditWithoutAProgram_data()
    {
        QTest::addColumn<bool>("startsFirst");
        QTest::newRow("refused at once") << false;
        QTest::newRow("the opener gives up") << true;
    }

    void localEditWithoutAProgram()
    {
        QFETCH(bool, startsFirst);
        BrowserFixture fixture;
        // Exactly one of the two failures is switched on in each row: the opener refuses at once,
        // or it starts and fails afterwards.
        m_workspace->setRefusing(!startsFirst);
        m_workspace->setGivingUp(startsFirst);
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QSignalSpy alerts(&window, &DLPController::alertShown);
        window.openItem(childNamed(window.currentItem(), QStringLiteral("notes.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(alerts.size(), 1, 20000);
        QCOMPARE(alerts.first().at(0).toString(), QStringLiteral("Brackenhold"));
        QCOMPARE(alerts.first().at(1).toString(), QStringLiteral("No program could open “notes.txt”."));
        // The address is recorded even though the opening failed, which shows that the download
        // finished and the opener was really asked.
        QCOMPARE(m_workspace->urls().size(), 1);
        for (QMessageBox* box : window.findChildren<QMessageBox*>())
            box->close();
        window.cleanup();
    }

    // With "doubleClickDefault" true and the drive there, the file is downloaded by the drive
    // and opened from the mount; a failed download opens nothing.
    void driveRoute()
    {
        BrowserFixture fixture;
        QTemporaryDir mount;
        auto drive = std::make_shared<FolderDrive>(fixture.harness, mount.path());
        // Together with the drive set below this meets both conditions of the drive route in
        // routeTable().
        Preferences::set(true, Preferences::Key::doubleClickDefault);
        DLPController window;
        window.setDriveAccess(drive);
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        window.openItem(childNamed(window.currentItem(), QStringLiteral("notes.txt")));
        // No waiting is needed, because FolderDrive answers inside the call.
        QCOMPARE(drive->identifiers, QStringList{"Sales\\notes.txt"});
        QCOMPARE(m_workspace->urls(), QList<QUrl>{QUrl::fromLocalFile(mount.path() + QStringLiteral("/Sales/notes.txt"))});
        QVERIFY(window.localEditControllers.isEmpty());

        DLPItemRef gone = childNamed(window.currentItem(), QStringLiteral("notes.txt"));
        // Changes the listed item itself to a path the server does not have, so FolderDrive
        // answers with an error and the count of opened addresses stays at 1.
        gone->fullPath = QStringLiteral("/Sales\\gone.txt");
        window.openItem(gone);
        QCOMPARE(m_workspace->urls().size(), 1);
        Preferences::set(std::nullopt, Preferences::Key::doubleClickDefault);
    }

    // The menu's open-online action asks the viewer list, not the Office test.
    void openOnlineAction()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Locked")));
        Session::setViewerFileTypes(QStringList{"pdf"});
        QSignalSpy alerts(&window, &DLPController::alertShown);
        // Double-clicking a restricted "docx" would lead to Office Online. This action looks only
        // in the list, where "docx" is missing, so the alert is shown.
        DLPItemRef docx = fileItem(QStringLiteral("/Locked\\Budget.docx"));
        docx->downloadDisabled = true;
        window.setMenuSelectedItem(docx);
        window.openOnlinePressed();
        QCOMPARE(alerts.size(), 1);
        for (QMessageBox* box : window.findChildren<QMessageBox*>())
            box->close();
        window.setMenuSelectedItem(childNamed(window.currentItem(), QStringLiteral("secret.pdf")));
        window.openOnlinePressed();
        QTRY_COMPARE(m_workspace->urls().size(), 1);
        QCOMPARE(m_workspace->urls().first().path(), QStringLiteral("/view.aspx"));
        QCOMPARE(alerts.size(), 1);
    }

    // A download that fails opens nothing and tells the user.
    void failedLocalEditOpensNothing()
    {
        BrowserFixture fixture;
        DLPController window;
        QVERIFY(showShare(window, QStringLiteral("/Sales")));
        QSignalSpy alerts(&window, &DLPController::alertShown);
        // Only the read request gets the 500, so the listing above and the item it returned are
        // not affected.
        fixture.harness.answer(QStringLiteral("/api/v1/file/ReadFile2"), 500, "broken");
        window.openItem(childNamed(window.currentItem(), QStringLiteral("notes.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(alerts.size(), 1, 20000);
        QCOMPARE(alerts.first().at(0).toString(), QStringLiteral("Brackenhold"));
        // The alert has already come; the pause catches a copy that is opened after it all the
        // same.
        QTest::qWait(200);
        QVERIFY(m_workspace->urls().isEmpty());
        for (QMessageBox* box : window.findChildren<QMessageBox*>())
            box->close();
        window.cleanup();
    }
};

QTEST_MAIN(tst_BrowserOpening)
#include "tst_BrowserOpening.moc"
