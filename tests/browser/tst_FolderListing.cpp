// Folder listings and the viewer's file types against the test server over HTTP.

#include "ServerApiHarness.h"

#include "browser/FolderListing.h"
#include "common/Session.h"
#include "platform/core/Notifications.h"
#include "platform/core/network/HttpSession.h"

#include <QJsonValue>
#include <QTest>

namespace {

// What one listing's callback delivered. `calls` counts invocations, so a test can tell a single
// callback from a repeated one, which `done` alone would hide.
struct Outcome {
    bool done = false;
    int calls = 0;
    QList<DLPItemRef> items;
    std::optional<QString> error;
};

// Turns the asynchronous listing into a blocking call. Returns null when `sendFolderListing`
// refuses to send; otherwise it spins the event loop until the callback runs or 20 seconds pass.
// After a time-out the returned outcome still has `done` false, so `done` or `error` has to be
// checked before `items` means anything.
std::shared_ptr<Outcome> list(const DLPItemRef& folder)
{
    // Shared with the callback by value, so a reply that arrives after the wait has given up still
    // writes into live memory.
    auto outcome = std::make_shared<Outcome>();
    const bool sent = sendFolderListing(folder, [outcome](const QList<DLPItemRef>& items, const std::optional<QString>& error) {
        outcome->done = true;
        ++outcome->calls;
        outcome->items = items;
        outcome->error = error;
    });
    if (!sent)
        return nullptr;
    (void)QTest::qWaitFor([&] { return outcome->done; }, 20000);
    return outcome;
}

// Builds a folder item by hand, as if an earlier listing had returned it. `Name` is the part after
// the last backslash: "/Share\Dir" gives "Dir", while "/Share" has no backslash and stays whole.
DLPItemRef folderAt(const QString& path, bool restricted = false)
{
    DLPItemRef item = DLPItem::make();
    item->fullPath = path;
    item->Name = path.section(QLatin1Char('\\'), -1);
    item->downloadDisabled = restricted;
    return item;
}

} // namespace

// Qt Test runs each private slot as a test. A slot with the `_data` suffix fills a table for the
// slot it is named after, which then runs once per row and reads its columns with `QFETCH`.
class tst_FolderListing : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { useServerApiTestEnvironment(); }

    void endpointByVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("6.4.0.0") << "6.4.0.0" << "/api/v1/folder/GetChildren4";
        QTest::newRow("7.1") << "7.1.0.0" << "/api/v1/folder/GetChildren4";
        QTest::newRow("6.3.9.9") << "6.3.9.9" << "/api/v1/folder/GetChildren2";
        QTest::newRow("none") << "" << "/api/v1/folder/GetChildren2";
    }

    void endpointByVersion()
    {
        QFETCH(QString, version);
        QFETCH(QString, endpoint);
        ServerApiHarness harness;
        QVERIFY(harness.isReady());
        Session::setServerVersion(Version::fromString(version));
        // The space and ampersand exercise query encoding: a raw "&" would end the `path`
        // parameter after "Dir ", and the comparison with the recorded query below would fail.
        harness.makeFolder(QStringLiteral("Share/Dir & more"));
        harness.writeFile(QStringLiteral("Share/Dir & more/a b.txt"), "12345");

        const auto outcome = list(folderAt(QStringLiteral("/Share\\Dir & more")));
        QVERIFY(outcome && outcome->done);
        QCOMPARE(outcome->calls, 1);
        QVERIFY2(!outcome->error, qPrintable(outcome->error.value_or(QString())));
        // Filtering by endpoint makes the count prove the choice: a request to the other endpoint
        // would leave this list empty.
        const QList<TestServer::RecordedRequest> requests = harness.server().requests(endpoint);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().query.value("path"), QStringLiteral("/Share\\Dir & more"));
        QCOMPARE(requests.first().query.value("sessionId"), harness.token());
        QCOMPARE(outcome->items.size(), 1);
        QCOMPARE(outcome->items.first()->fullPath, QStringLiteral("/Share\\Dir & more\\a b.txt"));
    }

    // Entries become items: kinds, sizes, inherited and listed restriction, dates, the virtual root.
    void listedEntries()
    {
        ServerApiHarness harness;
        harness.makeFolder(QStringLiteral("Share/Dir/Sub"));
        harness.writeFile(QStringLiteral("Share/Dir/report.docx"), QByteArray(2048, 'x'));
        harness.writeFile(QStringLiteral("Share/Dir/setup.exe"), "MZ");
        harness.server().setFixture(QStringLiteral("\\Share\\Dir\\Sub"), QStringLiteral("DownloadDisabled"), true);
        Session::setBlockedFileTypes(QStringList{QStringLiteral(".exe")});

        const auto outcome = list(folderAt(QStringLiteral("/Share\\Dir")));
        QVERIFY(outcome && !outcome->error);
        QMap<QString, DLPItemRef> byName;
        for (const DLPItemRef& item : outcome->items)
            byName.insert(item->Name, item);
        // `QMap` sorts its keys by character code, so "S" comes before "[" and "[" before "r";
        // this is not the server's order. The blocked file is keyed by its rewritten display name,
        // while its `fullPath` keeps the real one.
        QCOMPARE(byName.keys(), (QStringList{"Sub", "[blocked file type][setup.exe]", "report.docx"}));
        QVERIFY(!byName["Sub"]->IsFile && byName["Sub"]->downloadDisabled);
        QVERIFY(byName["report.docx"]->IsFile && !byName["report.docx"]->downloadDisabled);
        QCOMPARE(byName["report.docx"]->Length, quint64(2048));
        QVERIFY(byName["report.docx"]->dateModified && byName["report.docx"]->dateCreated);
        QVERIFY(byName["[blocked file type][setup.exe]"]->blocked);
        QCOMPARE(byName["[blocked file type][setup.exe]"]->fullPath, QStringLiteral("/Share\\Dir\\setup.exe"));
        Session::setBlockedFileTypes(std::nullopt);

        // The same folder, now restricted itself: its flag passes down to every child, including
        // report.docx, which was unrestricted in the first listing.
        const auto restricted = list(folderAt(QStringLiteral("/Share\\Dir"), true));
        for (const DLPItemRef& item : restricted->items)
            QVERIFY(item->downloadDisabled);

        // An item without a path asks for the virtual root, whose entries get a "dav\" prefix and
        // the `root` flag.
        const auto top = list(DLPItem::make());
        QVERIFY(top && !top->error);
        QCOMPARE(top->items.size(), 1);
        QCOMPARE(top->items.first()->fullPath, QStringLiteral("dav\\Share"));
        QVERIFY(top->items.first()->root);
    }

    void nothingSentWithoutSessionOrForAFile()
    {
        ServerApiHarness harness;
        DLPItemRef file = folderAt(QStringLiteral("/Share\\a.txt"));
        file->IsFile = true;
        // Tried while the session token is still set, so the refusal comes from the item being a
        // file and not from a missing session.
        QVERIFY(!list(file));
        Session::setToken(std::nullopt);
        QVERIFY(!list(folderAt(QStringLiteral("/Share"))));
        QVERIFY(!sendViewerFileTypesRequest([](const QStringList&, const std::optional<QString>&) { QFAIL("called"); }));
        // Gives the event loop time to deliver a stray request or callback before the count over
        // all endpoints is taken.
        QTest::qWait(50);
        QCOMPARE(harness.server().requests().size(), 0);
    }

    // Every failure ends the listing once with an error; the notices follow the reply.
    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("localNotice");
        QTest::addColumn<QStringList>("notices");
        QTest::newRow("session expired") << 500 << TestServer::sessionExpiredBody() << "sessionExpired" << QStringList{};
        QTest::newRow("not found") << 404 << QByteArray(R"({"ExceptionMessage":"Could not find"})") << "" << QStringList{};
        QTest::newRow("not authorized")
            << 403 << QByteArray(R"({"ExceptionMessage":"User is not authorized to perform this operation."})") << ""
            << QStringList{"azureADAuthError"};
        QTest::newRow("provider unauthorized")
            << 401 << QByteArray("{\"ExceptionMessage\":\"IOProviderUnathorized\",\"AuthenticationUrl\":\"https:\\/\\/login.example\\/a\"}")
            << "" << QStringList{"providerUnathorized"};
        QTest::newRow("undecodable 200") << 200 << QByteArray(R"({"Name":"not a list"})") << "" << QStringList{};
        // One bad entry fails the whole listing; no partial list is handed over.
        QTest::newRow("entry without name") << 200 << QByteArray(R"([{"Length":1}])") << "" << QStringList{};
    }

    void failures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, localNotice);
        QFETCH(QStringList, notices);
        ServerApiHarness harness;
        Session::setLastAzureADAuthErrorNotice(0);
        NoticeRecorder recorder;
        QStringList local;
        const int token = platform::NotificationCenter::defaultCenter().observe(
            QStringLiteral("sessionExpired"), [&local](const QString&) { local.append(QStringLiteral("sessionExpired")); });
        // The endpoint depends on the session's server version, so it is asked for here and not
        // written out.
        harness.answer(folderListingEndpoint(), status, body);

        const auto outcome = list(folderAt(QStringLiteral("/Share")));
        QVERIFY(outcome && outcome->done);
        QCOMPARE(outcome->calls, 1);
        QVERIFY(outcome->error);
        QVERIFY(outcome->items.isEmpty());
        // `list` returns as soon as the callback has run, which can be before the notices are out,
        // so they are waited for before the names are compared.
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), notices);
        QCOMPARE(local, localNotice.isEmpty() ? QStringList() : QStringList{localNotice});
        platform::NotificationCenter::defaultCenter().removeObserver(token);
        // The reply is logged, its address without the session.
        QVERIFY(capturedLog()->contains(QStringLiteral("folder listing reply: GET")));
        QCOMPARE(logLinesContaining({harness.token()}), QStringList());
    }

    // A time-out posts "requestTimeout", and a second one within 20 seconds posts nothing.
    void timeouts()
    {
        ServerApiHarness harness;
        // Shortened so that two hanging requests fail in well under a second, far inside both the
        // 20 seconds `list` waits and the 20 seconds in which a repeated notice is held back.
        platform::HttpSession::shared().setDefaultTimeout(std::chrono::milliseconds(300));
        // Clears the time of the last notice, so the first round is not held back by an earlier
        // one.
        Session::setLastRequestTimeoutNotice(0);
        NoticeRecorder recorder;
        harness.hang(folderListingEndpoint());
        for (int round = 0; round < 2; ++round) {
            const auto outcome = list(folderAt(QStringLiteral("/Share")));
            QVERIFY(outcome && outcome->error);
            QCOMPARE(outcome->calls, 1);
        }
        // The HTTP session is shared by the whole process, so later tests would otherwise inherit
        // the 300 ms limit.
        platform::HttpSession::shared().setDefaultTimeout(platform::HttpSession::standardTimeout);
        harness.server().releaseHangs();
        QVERIFY(recorder.settle());
        QCOMPARE(recorder.names(), QStringList{"requestTimeout"});
    }

    // Status 0 means no canned answer: the test server replies with its own list. Types are split
    // at the dots and anything before the first dot is dropped, so "pdf.docx" stores only "docx".
    // An empty 200 is an error and leaves the stored list alone, while an empty 204 is a valid
    // empty list.
    void viewerTypes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QStringList>("stored");
        QTest::newRow("server's list") << 0 << QByteArray() << false << QStringList{"pdf", "docx", "txt"};
        QTest::newRow("no leading dot") << 200 << QByteArray("pdf.docx") << false << QStringList{"docx"};
        QTest::newRow("empty 200 fails") << 200 << QByteArray() << true << QStringList{"kept"};
        QTest::newRow("empty 204 empties") << 204 << QByteArray() << false << QStringList{};
    }

    void viewerTypes()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, fails);
        QFETCH(QStringList, stored);
        ServerApiHarness harness;
        harness.server().setViewerSupportedFileTypes(QStringLiteral(".pdf.docx.txt"));
        // A known starting value shows whether the reply replaced the stored list or left it
        // untouched.
        Session::setViewerFileTypes(QStringList{QStringLiteral("kept")});
        if (status)
            harness.answer(QStringLiteral("/api/v1/server/GetViewerSupportedFileTypes"), status, body);
        bool done = false;
        std::optional<QString> error;
        QVERIFY(sendViewerFileTypesRequest([&](const QStringList&, const std::optional<QString>& e) {
            done = true;
            error = e;
        }));
        QVERIFY(QTest::qWaitFor([&] { return done; }, 20000));
        QCOMPARE(error.has_value(), fails);
        // The "none" fallback separates an unset list from an empty one, so the 204 row passes
        // only if an empty list was really stored.
        QCOMPARE(Session::viewerFileTypes().value_or(QStringList{"none"}), stored);
    }
};

// Supplies a `main` with a core application and no GUI, enough for the event loop the waits need.
// The moc output is included below because the `Q_OBJECT` class is defined in this source file.
QTEST_GUILESS_MAIN(tst_FolderListing)
#include "tst_FolderListing.moc"
