// Internal share links and the public-share dialog against the test server: the links open the
// file at /share.aspx, the dialog checks its fields and sends what the server must see.

#include "BrowserFixture.h"

#include "browser/PublicShareController.h"
#include "browser/ShareController.h"
#include "browser/ShareLink.h"
#include "browser/ShareWindows.h"
#include "platform/core/network/HttpSession.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QClipboard>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

namespace {

// Holds a space, "&", "#", "%" and a non-ASCII letter, characters that break a link or change its
// meaning unless they are encoded.
const QString awkwardFile = QStringLiteral("Sales/Q 1/a&b#1 Ünïcode 100%.xlsx");

/// The status and body of a GET of `link`, over real HTTP.
QPair<int, QString> fetch(const QString& link)
{
    QNetworkAccessManager manager;
    // StrictMode makes a badly encoded link fail here. The tolerant mode would repair some
    // mistakes, such as a stray "%", and hide them from the test.
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(link, QUrl::StrictMode)));
    QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000);
    // If no response came within the ten seconds, the attribute is unset and the status is 0, so a
    // caller comparing with 200 fails.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString body = QString::fromUtf8(reply->readAll());
    reply->deleteLater();
    return {status, body};
}

// The name is whatever follows the last slash of either kind, since browser paths mix them:
// "/Sales\\notes.txt" gives "notes.txt". The kind comes from the caller and is not guessed from
// the name.
DLPItemRef itemAt(const QString& fullPath, bool isFile)
{
    auto item = std::make_shared<DLPItem>();
    item->fullPath = fullPath;
    item->Name = fullPath.section(QRegularExpression(QStringLiteral("[\\\\/]")), -1);
    item->IsFile = isFile;
    return item;
}

// The server's answer to the dialog's settings request. Folder sharing is on in every case; the
// other six values come from the caller. settings(false, true, false, false, 14, 0) means no
// password, download only, 14 days and a download limit of 0.
QJsonObject settings(bool password, bool download, bool upload, bool edit, qint64 days, qint64 downloads)
{
    return QJsonObject{{QStringLiteral("PublicSharingPasswordIsRequired"), password},
                       {QStringLiteral("PublicSharingAllowDownload"), download},
                       {QStringLiteral("PublicSharingAllowUpload"), upload},
                       {QStringLiteral("PublicSharingAllowFolderSharing"), true},
                       {QStringLiteral("PublicSharingAllowEdit"), edit},
                       {QStringLiteral("PublicSharingLinkExpiresAfterDays"), days},
                       {QStringLiteral("PublicSharingMaxNumberOfDownloads"), downloads}};
}

// Returns once the settings request has been answered, and a refusal counts as an answer: the
// dialog then comes back with no settings. After ten seconds without one the result is null, so
// callers check it before use. They close the dialog and do not delete it.
PublicShareController* openDialog(const QString& path, bool isFolder)
{
    PublicShareController* dialog = ShareWindows::showPublicShare(path, isFolder);
    if (!QTest::qWaitFor([dialog] { return dialog->settingsAnswered(); }, 10000))
        return nullptr;
    return dialog;
}

/// The bodies of the create requests the server received.
QList<QJsonObject> createBodies(ServerApiHarness& harness)
{
    QList<QJsonObject> bodies;
    // Goes through the whole log of this server, so bodies pile up over a test and the last one is
    // the newest. A body that is not a JSON object still counts, as an empty object.
    for (const auto& request : harness.server().requests())
        if (request.path == QLatin1String("/api/v1/PublicLink/CreateShareLinkMapper"))
            bodies.append(QJsonDocument::fromJson(request.body).object());
    return bodies;
}

} // namespace

class tst_ShareLinks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { useServerApiTestEnvironment(); }
    // Runs before every test function and every data row, so no session values carry over from one
    // case to the next.
    void init() { Session::resetForTesting(); }
    // Runs after every case, so a blocking request on the main thread fails the case that made it.
    void cleanup() { QCOMPARE(platform::HttpSession::mainThreadSyncRequestCount(), 0); }

    // Each row gives a path, a file id and the whole link expected. The path is prefixed with
    // "dav2", its separators become "/", and then everything reserved is percent-encoded, the
    // slashes included.
    void linkText_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("expected");
        const QString base = QStringLiteral("https://files.example.com/share.aspx?id=");
        QTest::newRow("space") << "\\Sales\\Q 1\\plan.docx" << "42" << base + "dav2%2FSales%2FQ%201%2Fplan.docx&ho=42";
        // Same file as the row above with the other kind of slash; both must give the same link.
        QTest::newRow("slashes") << "/Sales/Q 1/plan.docx" << "42" << base + "dav2%2FSales%2FQ%201%2Fplan.docx&ho=42";
        QTest::newRow("query characters") << "\\S\\a&b#1?%.txt" << "7" << base + "dav2%2FS%2Fa%26b%231%3F%25.txt&ho=7";
        // The letter is encoded as its two UTF-8 bytes, C3 and 9C.
        QTest::newRow("non-ASCII") << "\\S\\Ü.txt" << "7" << base + "dav2%2FS%2F%C3%9C.txt&ho=7";
        // Two closing "=" are encoded, with lower-case hex digits although the path part uses
        // upper case. The comparison is exact, so the case matters.
        QTest::newRow("id ending ==") << "\\S\\f" << "AbC==" << base + "dav2%2FS%2Ff&ho=AbC%3d%3d";
        // A single closing "=" stays as it is, unlike the pair in the row above.
        QTest::newRow("id ending =") << "\\S\\f" << "AbC=" << base + "dav2%2FS%2Ff&ho=AbC=";
    }
    void linkText()
    {
        QFETCH(QString, path);
        QFETCH(QString, id);
        QFETCH(QString, expected);
        // The server address ends in "/" here, and the expected link still has only one slash
        // before "share.aspx".
        QCOMPARE(internalShareLink(QStringLiteral("https://files.example.com/"), path, id), expected);
    }

    // The browser's link for an awkward name opens that very file; the window copies it.
    void internalLinkFromBrowser()
    {
        BrowserFixture fixture;
        fixture.harness.writeFile(awkwardFile, "q");
        DLPController window;
        // The browser's spelling of awkwardFile: a leading "/" before the share, then backslashes.
        window.setMenuSelectedItem(itemAt(QStringLiteral("/Sales\\Q 1\\a&b#1 Ünïcode 100%.xlsx"), true));
        window.shareInternally();
        // The window appears some time after the call returns, so the test has to run the event
        // loop until it exists.
        QVERIFY(QTest::qWaitFor([] { return ShareWindows::shareController() != nullptr; }, 10000));
        ShareController* share = ShareWindows::shareController();
        const QString link = share->shareUrlTextField()->text();
        QVERIFY(link.startsWith(fixture.harness.server().baseUrl().toString() + QStringLiteral("/share.aspx?id=dav2%2FSales%2FQ%201%2F")));
        // Opening the link over HTTP proves that the encoding survives the way back: the server
        // must arrive at the same name.
        const auto [status, body] = fetch(link);
        QCOMPARE(status, 200);
        // The page is HTML, so the "&" of the name shows up as "&amp;".
        QVERIFY2(body.contains(QStringLiteral("Sharing \\Sales\\Q 1\\a&amp;b#1 Ünïcode 100%.xlsx")), qPrintable(body));
        share->copyPressed();
        QCOMPARE(QApplication::clipboard()->text(), link);
        QVERIFY(share->isVisible());
    }

    // Ids with "=" padding keep the link's form; no id shows nothing.
    void internalLinkIds()
    {
        BrowserFixture fixture;
        DLPController window;
        window.setMenuSelectedItem(itemAt(QStringLiteral("/Sales\\notes.txt"), true));
        // The replies are JSON strings, hence the inner quotes. The endings are the ones linkText
        // expects: a pair of "=" is encoded, a single one is kept.
        for (const auto& [reply, ending] : {QPair<QByteArray, QString>{"\"XyZ==\"", "&ho=XyZ%3d%3d"},
                                           QPair<QByteArray, QString>{"\"XyZ=\"", "&ho=XyZ="}}) {
            // The handle is kept so that this answer can be removed at the end of the round,
            // leaving the endpoint free for the next one.
            const int fault = fixture.harness.answer(QStringLiteral("/api/v1/AdminUtils/GetFileId"), 200, reply);
            // A QPointer becomes null if the old window is destroyed. A plain pointer could equal
            // a new window allocated at the same address, and the wait would then miss it.
            QPointer<ShareController> before = ShareWindows::shareController();
            window.shareInternally();
            QVERIFY(QTest::qWaitFor([&] { return ShareWindows::shareController() && ShareWindows::shareController() != before; }, 10000));
            QVERIFY(ShareWindows::shareController()->shareUrlTextField()->text().endsWith(ending));
            fixture.harness.server().removeFault(fault);
        }
        QPointer<ShareController> last = ShareWindows::shareController();
        fixture.harness.answer(QStringLiteral("/api/v1/AdminUtils/GetFileId"), 500, "{\"Message\":\"no\"}");
        // Waiting for the end of the operation gives the comparison below its meaning. Checked
        // right after the call, the window would be unchanged simply because no reply had come
        // yet.
        QSignalSpy finished(&window, &DLPController::operationFinished);
        window.shareInternally();
        QVERIFY(finished.wait(10000));
        QCOMPARE(ShareWindows::shareController(), last.data());
    }

    // The rows fix the order of the checks as well as their limits: first an empty required
    // password, then downloads and days, and last the password's length. An empty alert means that
    // the link must be created.
    void validation_data()
    {
        QTest::addColumn<QJsonObject>("serverSettings");
        QTest::addColumn<bool>("settingsFail");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("downloads");
        QTest::addColumn<QString>("days");
        QTest::addColumn<QString>("alert");
        const QJsonObject open = settings(false, true, true, true, 30, 100);
        const QJsonObject guarded = settings(true, true, true, true, 30, 100);
        // Both numbers are over their limits too (999 against 100 and 30), yet only the missing
        // password is reported.
        QTest::newRow("password required, empty, before the numbers") << guarded << false << "" << "999" << "999" << "Password required.";
        // 101 is one over the limit of 100. The next row passes with exactly 100 downloads, so the
        // limit itself is allowed.
        QTest::newRow("downloads over the limit") << open << false << "" << "101" << "5" << "Max number of downloads should be equal or less to 100";
        QTest::newRow("days over the limit") << open << false << "" << "100" << "31" << "Max number of days should be less than or equal to 30";
        QTest::newRow("password of 9 after the numbers") << guarded << false << "123456789" << "1" << "1" << "Password should have at least 10 characters";
        // The password is too short here as well, but 31 days against 30 is reported first.
        QTest::newRow("password of 9, days checked first") << guarded << false << "123456789" << "1" << "31" << "Max number of days should be less than or equal to 30";
        // A download limit of 0 means no limit: even 123456789, which is above the 9999999 used
        // without settings, goes through.
        QTest::newRow("download limit 0: any number") << settings(false, true, false, false, 30, 0) << false << "" << "123456789" << "30" << "";
        // Here 0 is taken as a real limit, unlike for downloads, so a single day is already too
        // many.
        QTest::newRow("day limit 0: every positive day") << settings(false, true, false, false, 0, 10) << false << "" << "1" << "1" << "Max number of days should be less than or equal to 0";
        QTest::newRow("negative downloads") << open << false << "" << "-1" << "5" << "Max number of downloads should be a whole number of 0 or more";
        // Text that is no number gets the same message as a negative one.
        QTest::newRow("days no number") << open << false << "" << "1" << "ten" << "Max number of days should be a whole number of 0 or more";
        QTest::newRow("negative days") << open << false << "" << "1" << "-3" << "Max number of days should be a whole number of 0 or more";
        // Without settings the dialog falls back to 9999999 downloads and 60 days. This row and
        // the next are one over each limit; the one after them sits exactly on both.
        QTest::newRow("no settings: downloads") << QJsonObject() << true << "" << "10000000" << "1" << "Max number of downloads should be equal or less to 9999999";
        QTest::newRow("no settings: days") << QJsonObject() << true << "" << "1" << "61" << "Max number of days should be less than or equal to 60";
        QTest::newRow("no settings: limits pass") << QJsonObject() << true << "" << "9999999" << "60" << "";
        // Ten characters, the shortest password accepted, with both numbers exactly at their
        // limits.
        QTest::newRow("valid with password") << guarded << false << "0123456789" << "100" << "30" << "";
    }
    void validation()
    {
        QFETCH(QJsonObject, serverSettings);
        QFETCH(bool, settingsFail);
        QFETCH(QString, password);
        QFETCH(QString, downloads);
        QFETCH(QString, days);
        QFETCH(QString, alert);
        BrowserFixture fixture;
        // The answer has to be in place before the dialog opens, because openDialog already waits
        // for the reply to the settings request.
        if (settingsFail)
            fixture.harness.answer(QStringLiteral("/api/v1/PublicLink/GetSettingsMapper"), 500, "{\"Message\":\"down\"}");
        else
            fixture.harness.server().setSettingsMapper(serverSettings);
        PublicShareController* dialog = openDialog(QStringLiteral("Sales/notes.txt"), false);
        QVERIFY(dialog);
        // A failed request leaves no settings but still counts as answered, which is why the
        // dialog is usable in the rows with fallback limits.
        QCOMPARE(dialog->settings().has_value(), !settingsFail);
        // Written only after the settings have arrived, since those fill in fields of their own
        // and the row's values have to replace them.
        dialog->passwordTextField()->setText(password);
        dialog->numberTextField()->setText(downloads);
        dialog->expireTextField()->setText(days);
        // Both spies are attached before the press, as an alert is raised while createPressed is
        // still running; its count is read right after the call.
        QSignalSpy alerts(dialog, &PublicShareController::alertShown);
        QSignalSpy links(dialog, &PublicShareController::linkShown);
        dialog->createPressed();
        if (alert.isEmpty()) {
            QCOMPARE(alerts.size(), 0);
            QVERIFY(links.wait(10000));
            QVERIFY2(links.at(0).at(0).toString().contains(QStringLiteral("/public/")), qPrintable(links.at(0).at(0).toString()));
        } else {
            QCOMPARE(alerts.size(), 1);
            QCOMPARE(alerts.at(0).at(0).toString(), QStringLiteral("Error"));
            QCOMPARE(alerts.at(0).at(1).toString(), alert);
            // A rejected form must stop before the network: nothing is in flight and the server
            // has seen no create request.
            QCOMPARE(dialog->createsInFlight(), 0);
            QVERIFY(createBodies(fixture.harness).isEmpty());
        }
        dialog->close();
    }

    // The settings fill the fields; a folder shows its own boxes and sends a trailing "/"; two
    // presses send one "dav2/" prefix; the link shows and copies.
    void createAndCopy()
    {
        BrowserFixture fixture;
        fixture.harness.server().setSettingsMapper(settings(false, true, false, false, 14, 0));
        PublicShareController* file = openDialog(QStringLiteral("Sales/notes.txt"), false);
        QVERIFY(file);
        // Download is on in the settings and edit is off, so one box is enabled and ticked while
        // the other is neither.
        QVERIFY(file->downloadCheckBox()->isEnabled() && file->downloadCheckBox()->isChecked());
        QVERIFY(!file->renameCheckBox()->isEnabled() && !file->renameCheckBox()->isChecked());
        QCOMPARE(file->numberTextField()->text(), QStringLiteral("0"));
        // The limit of 0 shows as "0" in the field but must not become the stepper's maximum,
        // which would leave it stuck there.
        QCOMPARE(file->stepper()->maximum(), 9999999);
        QCOMPARE(file->expireTextField()->text(), QStringLiteral("14"));
        // isVisibleTo asks whether the widget would show if the dialog did, so the result does not
        // depend on the dialog being on screen.
        QVERIFY(!file->renameCheckBox()->isVisibleTo(file) && file->numberTextField()->isVisibleTo(file));
        QVERIFY(!file->linkView()->isVisibleTo(file));
        QSignalSpy links(file, &PublicShareController::linkShown);
        file->createPressed();
        QVERIFY(links.wait(10000));
        // The second press starts only after the first link has arrived. If creating a link
        // changed the stored path, this request would carry "dav2/dav2/".
        file->createPressed();
        QVERIFY(links.wait(10000));
        QVERIFY(file->linkView()->isVisibleTo(file));
        const QString link = file->linkTextField()->text();
        QVERIFY(link.startsWith(fixture.harness.server().baseUrl().toString() + QStringLiteral("/public/")));
        file->copyPressed();
        QCOMPARE(QApplication::clipboard()->text(), link);
        QList<QJsonObject> bodies = createBodies(fixture.harness);
        QCOMPARE(bodies.size(), 2);
        for (const QJsonObject& body : bodies) {
            QCOMPARE(body.value(QStringLiteral("Path")).toString(), QStringLiteral("dav2/Sales/notes.txt"));
            // toString gives an empty string for a JSON boolean or number, so these lines also
            // prove that the values travel as text: "true" and "14", not true and 14.
            QCOMPARE(body.value(QStringLiteral("AllowDownload")).toString(), QStringLiteral("true"));
            QCOMPARE(body.value(QStringLiteral("AllowUpload")).toString(), QStringLiteral("false"));
            QCOMPARE(body.value(QStringLiteral("ExpiresAfterDays")).toString(), QStringLiteral("14"));
            QCOMPARE(body.value(QStringLiteral("SessionID")).toString(), fixture.harness.token());
        }
        file->close();

        // "v1.2" is a folder because the item says so, not because of its name.
        fixture.harness.makeFolder(QStringLiteral("Sales/v1.2"));
        // Replaced before the second dialog opens, which asks for the settings anew.
        fixture.harness.server().setSettingsMapper(settings(false, true, true, true, 14, 5));
        PublicShareController* folder = openDialog(QStringLiteral("Sales/v1.2"), true);
        QVERIFY(folder);
        QVERIFY(folder->renameCheckBox()->isVisibleTo(folder) && folder->uploadCheckBox()->isVisibleTo(folder));
        // The download limit belongs to single files, so a folder shows neither the field nor its
        // stepper.
        QVERIFY(!folder->numberTextField()->isVisibleTo(folder) && !folder->stepper()->isVisibleTo(folder));
        QSignalSpy folderLinks(folder, &PublicShareController::linkShown);
        folder->createPressed();
        QVERIFY(folderLinks.wait(10000));
        // The list is fetched again and still holds the two requests for the file; the folder's
        // request is the last.
        bodies = createBodies(fixture.harness);
        QCOMPARE(bodies.last().value(QStringLiteral("Path")).toString(), QStringLiteral("dav2/Sales/v1.2/"));
        QCOMPARE(bodies.last().value(QStringLiteral("AllowUpload")).toString(), QStringLiteral("true"));
        QCOMPARE(bodies.last().value(QStringLiteral("AllowEdit")).toString(), QStringLiteral("true"));

        // A refused create shows the error's text in the link field.
        fixture.harness.answer(QStringLiteral("/api/v1/PublicLink/CreateShareLinkMapper"), 500, "{\"Message\":\"refused\"}");
        folder->createPressed();
        // linkShown is emitted for a refusal too, so the same spy serves for success and failure.
        QVERIFY(folderLinks.wait(10000));
        QVERIFY(!folder->linkTextField()->text().isEmpty());
        QVERIFY(!folder->linkTextField()->text().contains(QStringLiteral("/public/")));
        folder->close();
    }

    // The menu's public share: the dialog when the server allows it, the alert otherwise.
    void browserPublicShare()
    {
        BrowserFixture fixture;
        DLPController window;
        window.setMenuSelectedItem(itemAt(QStringLiteral("/Sales\\notes.txt"), true));
        // A dialog from an earlier test may still be around, so the wait below looks for one that
        // differs from it.
        QPointer<PublicShareController> before = ShareWindows::publicShareController();
        window.sharePublicly();
        QVERIFY(QTest::qWaitFor([&] { return ShareWindows::publicShareController() && ShareWindows::publicShareController() != before; }, 10000));
        // The browser's "/Sales\\notes.txt" loses its leading slash and gets forward slashes. The
        // "dav2/" prefix is not part of the dialog's path; it is added for the request.
        QCOMPARE(ShareWindows::publicShareController()->path(), QStringLiteral("Sales/notes.txt"));
        QVERIFY(!ShareWindows::publicShareController()->isFolder());
        QVERIFY(QTest::qWaitFor([] { return ShareWindows::publicShareController()->settingsAnswered(); }, 10000));
        ShareWindows::closePublicShare();

        // The server's item is marked as not shareable, with its path in the backslash form. The
        // same menu action must now end in an alert.
        fixture.harness.server().setFixture(QStringLiteral("\\Sales\\notes.txt"), QStringLiteral("PublicSharingDisabled"), true);
        QSignalSpy alerts(&window, &DLPController::alertShown);
        window.sharePublicly();
        QVERIFY(alerts.wait(10000));
        QCOMPARE(alerts.at(0).at(0).toString(), QStringLiteral("Public Share"));
        QCOMPARE(alerts.at(0).at(1).toString(), QStringLiteral("Public Share for this item is disabled."));
    }
};

QTEST_MAIN(tst_ShareLinks)
#include "tst_ShareLinks.moc"
