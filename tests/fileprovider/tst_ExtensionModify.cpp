// A save handed to the extension directly, against the test server: what the item cache holds
// while the upload is still on its way, and how the request ends.
#include "ExtensionTestState.h"
#include "ServerApiHarness.h"

#include "fileprovider/ExtensionState.h"
#include "fileprovider/FileProviderExtension.h"
#include "fileprovider/FileProviderItem.h"

#include "common/BKHCache.h"
#include "common/DriveNotice.h"
#include "common/Session.h"
#include "platform/core/SettingsStore.h"
#include "platform/fileprovider/TemplateItem.h"

#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

namespace {

// The identifier joins share and name with a backslash, while the harness takes the same file as
// "Share/notes.txt". The cache look-ups and savedNotes() must use this very spelling to mean the
// same item.
const QString identifier = QStringLiteral("Share\\notes.txt");
// Faults are set on this path to hold an upload at a block. With "End" added it is the commit
// request, which versionChecked() counts.
const QString blockEndpoint = QStringLiteral("/api/v1/file/WriteFile5");
// The two dates are fixed and differ, so a cached date shows where it came from: the server's file
// or the saved copy.
const QDateTime serverDate(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC);
const QDateTime savedDate(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);

// Collects what modifyItem() reports. The mutex is there because the callback may run on another
// thread while the test polls.
struct Completions {
    std::mutex mutex;
    // A count and not a flag, so that a second completion for the same request shows up.
    int count = 0;
    fp::ItemPtr item;
    // The fields the extension hands back as not yet applied.
    fp::ItemFields pending = 0;
    std::optional<fp::Error> error;

    // The callback holds a shared pointer by value, so the results stay alive for a completion
    // that comes after the test function has returned. A later call overwrites the earlier results
    // and raises the count.
    static fp::ModifyCompletion callback(const std::shared_ptr<Completions>& into)
    {
        return [into](const fp::ItemPtr& done, fp::ItemFields stillPending, bool, const std::optional<fp::Error>& failure) {
            std::lock_guard lock(into->mutex);
            ++into->count;
            into->item = done;
            into->pending = stillPending;
            into->error = failure;
        };
    }
    // Takes the mutex itself, and std::mutex is not recursive: never call it while the same thread
    // holds the lock.
    int seen()
    {
        std::lock_guard lock(mutex);
        return count;
    }
};

// Dates a file that already has its contents. ReadWrite keeps them, where WriteOnly alone would
// empty the file. Call it after the write, since writing sets the date anew.
void setServerDate(const QString& path, const QDateTime& date)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(date, QFileDevice::FileModificationTime));
}

/// The names in the server's folder "Share" other than notes.txt.
QStringList keptNames(const ServerApiHarness& harness)
{
    // An empty result means that no copy was made beside notes.txt. Folders are not listed.
    QStringList names = QDir(harness.rootPath() + QStringLiteral("/Share")).entryList(QDir::Files);
    names.removeAll(QStringLiteral("notes.txt"));
    return names;
}

/// A failed check leaves no upload behind for the next row: it is cancelled and let go.
auto endsTheUpload(ServerApiHarness& harness, std::shared_ptr<fp::Progress> progress,
                   std::shared_ptr<Completions> completions)
{
    // Keep the returned guard in a named variable, or it runs at once. It refers to the harness,
    // so the harness must be declared before it; progress and completions are held by value.
    return qScopeGuard([&harness, progress, completions] {
        if (completions->seen())
            return;
        // Cancelled before the held request is let go, so the upload does not simply carry on once
        // its answer arrives.
        progress->cancel();
        harness.server().releaseHangs();
        // Waits at most 30 seconds with events still handled. The result is not checked: this is
        // tidying up, not a test of its own.
        QTest::qWaitFor([&] { return completions->seen() > 0; }, 30000);
    });
}

// True only when all 12 bytes were taken. The file closes on return, which flushes it before the
// extension reads it. "old contents" is 12 bytes as well, so tests must compare the bytes and not
// the size.
bool writeNewContents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("new contents") == 12;
}

/// The saved notes.txt as the host hands it in: 12 bytes, dated savedDate when `dated`.
std::shared_ptr<fp::TemplateItem> savedNotes(bool dated)
{
    // The size must agree with what writeNewContents() writes.
    auto saved = std::make_shared<fp::TemplateItem>();
    saved->identifier = identifier;
    saved->parent = QStringLiteral("Share");
    saved->name = QStringLiteral("notes.txt");
    saved->size = 12;
    if (dated)
        saved->modified = savedDate;
    return saved;
}

// Gives nullopt both when nothing is cached and when the cached item has no remoteItem. A test
// that must tell these apart asks cachedItem() itself.
std::optional<QDateTime> cachedChangeDate()
{
    const auto cached = ExtensionState::cachedItem(identifier);
    if (!cached || !cached->remoteItem)
        return std::nullopt;
    return cached->remoteItem->changedAt;
}

} // namespace

// Each test starts its own server, stores its address in the app-group settings, builds an
// extension and hands modifyItem() a change. The results come through Completions, and the
// server's folder on disk shows what really happened. ExtensionState and Session are shared by the
// whole process, so what a test sets there has to be undone or set again.
class tst_ExtensionModify : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { useServerApiTestEnvironment(); }

    // Qt Test runs this before every data row too. The "nothing cached" row needs it, as the rows
    // before it fill the cache.
    void init() { resetExtensionState(); }

    // The date the saved copy carries is the cached item's change date from the moment the upload
    // starts; the item the host already holds is never changed under it.
    void saveDatesTheCachedItemBeforeTheUpload_data()
    {
        QTest::addColumn<bool>("cachedFirst");
        QTest::addColumn<bool>("dated");
        QTest::addColumn<fp::ItemFields>("fields");
        QTest::addColumn<QDateTime>("cachedDuringUpload"); // invalid: nothing cached

        // The second row passes contents alone and still expects savedDate: the date is taken from
        // the saved item even when it is not named among the changed fields.
        const fp::ItemFields both = fp::ItemField::contents | fp::ItemField::contentModificationDate;
        QTest::newRow("cached, dated save") << true << true << both << savedDate;
        QTest::newRow("cached, dated, contents alone") << true << true << fp::ItemFields(fp::ItemField::contents) << savedDate;
        QTest::newRow("cached, save without a date") << true << false << both << serverDate;
        // The invalid date stands for an empty cache: a save must not create an entry for an item
        // that was never looked up.
        QTest::newRow("nothing cached") << false << true << both << QDateTime();
    }

    void saveDatesTheCachedItemBeforeTheUpload()
    {
        QFETCH(bool, cachedFirst);
        QFETCH(bool, dated);
        QFETCH(fp::ItemFields, fields);
        QFETCH(QDateTime, cachedDuringUpload);

        ServerApiHarness harness;
        QVERIFY(harness.isReady());
        harness.writeFile(QStringLiteral("Share/notes.txt"), "old contents");
        {
            // The inner block closes the file before the server is asked about it.
            QFile file(harness.rootPath() + QStringLiteral("/Share/notes.txt"));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(serverDate, QFileDevice::FileModificationTime));
        }
        platform::SettingsStore store = platform::SettingsStore::appGroup();
        QVERIFY(store.set(SharedKey::server, harness.server().baseUrl().toString()));
        auto extension = std::make_shared<FileProviderExtension>(fp::Domain{QStringLiteral("d"), QStringLiteral("d")},
                                                                 nullptr);
        QVERIFY(extension->remoteFS());

        fp::ItemPtr held;
        if (cachedFirst) {
            // The callback fills a local that is checked on the next line, so this relies on
            // item() completing before it returns.
            extension->item(identifier, {}, [&](const fp::ItemPtr& found, const std::optional<fp::Error>&) { held = found; });
            QVERIFY(held);
            QCOMPARE(held->contentModificationDate(), std::optional<QDateTime>(serverDate));
            QCOMPARE(cachedChangeDate(), std::optional<QDateTime>(serverDate));
        }
        // Copied before the save, so that a change made to the held item itself would show in the
        // comparison further down.
        const fp::ItemVersion heldVersion = held ? held->itemVersion() : fp::ItemVersion();

        // Declared before the guard below and therefore removed after it: the upload has ended, or
        // been waited for, before its source file goes.
        QTemporaryDir local;
        const QString contents = local.filePath(QStringLiteral("notes.txt"));
        QVERIFY(writeNewContents(contents));
        const auto saved = savedNotes(dated);

        // A hanging fault lets the request arrive but holds back the answer, which freezes the
        // upload at a known point.
        TestServer::Fault hang;
        hang.endpoint = blockEndpoint;
        hang.hang = true;
        const int hangId = harness.server().addFault(hang);
        // Outlives this function, as the upload may.
        const auto completions = std::make_shared<Completions>();
        // The empty second argument is the base version, so no version check can send this save to
        // another name.
        const auto progress = extension->modifyItem(saved, {}, fields, contents, 0, {}, Completions::callback(completions));
        QVERIFY(progress);
        const auto ended = endsTheUpload(harness, progress, completions);
        // The upload is under way and held: its block request reached the server and got no answer.
        QTRY_VERIFY_WITH_TIMEOUT(harness.server().faultHits(hangId) >= 1, 20000);
        QCOMPARE(completions->seen(), 0);

        // Read while the upload is held, so what is found here cannot come from its completion.
        const auto cached = ExtensionState::cachedItem(identifier);
        if (!cachedDuringUpload.isValid()) {
            QVERIFY(!cached);
        } else {
            QVERIFY(cached);
            // The date is checked twice, in the remote item underneath and as the item reports it,
            // since both must have moved together.
            QCOMPARE(cachedChangeDate(), std::optional<QDateTime>(cachedDuringUpload));
            QCOMPARE(cached->contentModificationDate(), std::optional<QDateTime>(cachedDuringUpload));
            // The version must change exactly when the date does. With savedDate the right side is
            // false, so the versions must differ; for the save without a date it is true, so they
            // must be equal.
            QCOMPARE(cached->itemVersion() == heldVersion, cachedDuringUpload == serverDate);
            // A copy took the old item's place: the one handed out before still says what it said.
            QCOMPARE(held->contentModificationDate(), std::optional<QDateTime>(serverDate));
            QCOMPARE(held->itemVersion(), heldVersion);
        }

        // The upload goes on and ends once.
        harness.server().removeFault(hangId);
        // The fault is removed first, as a later block request could otherwise be held again.
        harness.server().releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(completions->seen(), 1, 60000);
        QVERIFY(progress->isFinished());
        // Leaves time for a wrong second completion to arrive before the count is checked again.
        QTest::qWait(200);
        QCOMPARE(completions->seen(), 1);
        // Declared after the guard and so released before it runs, which matters because the guard
        // calls seen() and that takes the same mutex.
        std::lock_guard lock(completions->mutex);
        QVERIFY2(!completions->error, qPrintable(completions->error ? completions->error->text() : QString()));
        // Compares pointers: a save that went over the file hands back the very item that was
        // passed in.
        QCOMPARE(completions->item, fp::ItemPtr(saved));
        // Only contents counts as dealt with. When both fields were passed,
        // contentModificationDate is left; when contents was passed alone, nothing is.
        QCOMPARE(completions->pending, fields & ~fp::ItemFields(fp::ItemField::contents));
        QCOMPARE(harness.readFile(QStringLiteral("Share/notes.txt")), QByteArray("new contents"));
    }

    // Declared here so that moc lists them as slots, which is how Qt Test finds them. It pairs a
    // test with its rows by the "_data" ending.
    void versionChecked_data();
    void versionChecked();
    void caseOnlyRename_data();
    void caseOnlyRename();

    // A save over the size limit is refused, yet the cached item takes its date first, as for
    // every save.
    void tooLargeSaveDatesTheCachedItem()
    {
        ServerApiHarness harness;
        QVERIFY(harness.isReady());
        harness.writeFile(QStringLiteral("Share/notes.txt"), "old contents");
        setServerDate(harness.rootPath() + QStringLiteral("/Share/notes.txt"), serverDate);
        platform::SettingsStore store = platform::SettingsStore::appGroup();
        QVERIFY(store.set(SharedKey::server, harness.server().baseUrl().toString()));
        auto extension = std::make_shared<FileProviderExtension>(fp::Domain{QStringLiteral("d"), QStringLiteral("d")},
                                                                 nullptr);
        fp::ItemPtr held;
        extension->item(identifier, {}, [&](const fp::ItemPtr& found, const std::optional<fp::Error>&) { held = found; });
        QVERIFY(held);
        // The 12 bytes of the save are over this limit. It is set in Session, which outlives the
        // test, so the guard below lifts it again even when a check fails and returns early.
        Session::setMapDriveSizeLimit(5.0);
        const auto unlimited = qScopeGuard([] { Session::setMapDriveSizeLimit(std::nullopt); });

        QTemporaryDir local;
        const QString contents = local.filePath(QStringLiteral("notes.txt"));
        QVERIFY(writeNewContents(contents));
        const auto completions = std::make_shared<Completions>();
        extension->modifyItem(savedNotes(true), held->itemVersion(), fp::ItemField::contents, contents, 0, {},
                              Completions::callback(completions));
        // Checked without waiting: the refusal has to be reported before modifyItem() returns.
        QCOMPARE(completions->seen(), 1);
        QVERIFY(completions->error);
        QCOMPARE(completions->error->errnoValue(), EFBIG);
        QCOMPARE(cachedChangeDate(), std::optional<QDateTime>(savedDate));
        QCOMPARE(harness.readFile(QStringLiteral("Share/notes.txt")), QByteArray("old contents"));
    }
};

// A save made from one server version never overwrites another: a server file changed before the
// upload starts makes it go up under a keep-both name, one changed while it goes up fails the
// attempt before its commit (the next attempt keeps both), and the completion hands back the
// kept copy's item.
void tst_ExtensionModify::versionChecked_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("change"); // "none", "before" (", no base": an empty base version), "during", "taken"
    QTest::addColumn<bool>("checked");   // setChecksBaseVersion
    QTest::addColumn<int>("retries");
    QTest::addColumn<QString>("outcome"); // "over", "beside", "failed"
    QTest::newRow("7.0.0.0, unchanged: over it") << "7.0.0.0" << "none" << true << 2 << "over";
    QTest::newRow("7.0.0.0, changed before: beside it") << "7.0.0.0" << "before" << true << 2 << "beside";
    QTest::newRow("6.0.0.0, changed before: beside it") << "6.0.0.0" << "before" << true << 2 << "beside";
    QTest::newRow("7.0.0.0, checks off: over it") << "7.0.0.0" << "before" << false << 2 << "over";
    QTest::newRow("7.0.0.0, empty base version: over it") << "7.0.0.0" << "before, no base" << true << 2 << "over";
    // This row and the next differ only in the number of attempts. With one, the conflict ends the
    // save; with two, the second attempt finds the changed file and goes up beside it.
    QTest::newRow("7.0.0.0, changed during, one attempt: failed")
        << "7.0.0.0" << "during" << true << 1 << "failed";
    QTest::newRow("7.0.0.0, changed during, retried: beside it") << "7.0.0.0" << "during" << true << 2 << "beside";
    QTest::newRow("7.0.0.0, keep-both names taken: another one") << "7.0.0.0" << "taken" << true << 2 << "beside";
}

// Looks the file up, lets a colleague change it before or during the save, then checks one of
// three outcomes. "over" and "failed" return from their own blocks; what follows them is for
// "beside" alone.
void tst_ExtensionModify::versionChecked()
{
    QFETCH(QString, version);
    QFETCH(QString, change);
    QFETCH(bool, checked);
    QFETCH(int, retries);
    QFETCH(QString, outcome);

    ServerApiHarness harness(version);
    QVERIFY(harness.isReady());
    Session::setChecksumFailRetries(retries);
    const QString serverFile = harness.rootPath() + QStringLiteral("/Share/notes.txt");
    harness.writeFile(QStringLiteral("Share/notes.txt"), "old contents");
    setServerDate(serverFile, serverDate);
    platform::SettingsStore store = platform::SettingsStore::appGroup();
    // The stored version has to match the one the harness was started with.
    QVERIFY(store.set({{SharedKey::server, harness.server().baseUrl().toString()}, {SharedKey::serverVersion, version}}));
    auto extension = std::make_shared<FileProviderExtension>(fp::Domain{QStringLiteral("d"), QStringLiteral("d")}, nullptr);
    QVERIFY(extension->remoteFS());
    extension->setChecksBaseVersion(checked);
    fp::ItemPtr held;
    extension->item(identifier, {}, [&](const fp::ItemPtr& found, const std::optional<fp::Error>&) { held = found; });
    QVERIFY(held);
    // Unchecked: the base version is handed in all the same, and not looked at.
    const fp::ItemVersion base = change.endsWith(QStringLiteral("no base")) ? fp::ItemVersion() : held->itemVersion();

    // 18 bytes against the 12 of the other contents, and with its own date below, so the server's
    // file differs in both size and date from the version looked up.
    const QByteArray colleague("a colleague's save");
    const QDateTime colleagueDate(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC);
    // Written first and dated second, because the write would replace the date.
    const auto colleagueSaves = [&] {
        harness.writeFile(QStringLiteral("Share/notes.txt"), colleague);
        setServerDate(serverFile, colleagueDate);
    };
    // startsWith() also takes in "before, no base", where the file changes but the save carries no
    // version to compare it with.
    if (change.startsWith(QStringLiteral("before")) || change == QStringLiteral("taken"))
        colleagueSaves();
    QStringList taken;
    if (change == QStringLiteral("taken")) {
        // Every name the next seconds could give is someone's file already.
        const QDateTime now = QDateTime::currentDateTime();
        // Thirty names cover an upload that picks its name within the next thirty seconds. 4 March
        // 2021 at 05:06:07 gives "notes 03042021 050607.txt", in local time.
        for (int s = 0; s < 30; ++s) {
            taken << QStringLiteral("notes ") + now.addSecs(s).toString(QStringLiteral("MMddyyyy HHmmss")) + QStringLiteral(".txt");
            harness.writeFile(QStringLiteral("Share/") + taken.last(), "someone else's");
        }
    }

    QTemporaryDir local;
    const QString contents = local.filePath(QStringLiteral("notes.txt"));
    QVERIFY(writeNewContents(contents));
    const auto saved = savedNotes(true);

    int hangId = 0;
    if (change == QStringLiteral("during")) {
        TestServer::Fault hang;
        hang.endpoint = blockEndpoint;
        hang.hang = true;
        // Only the first block request is held, so a second attempt runs through without another
        // release.
        hang.times = 1;
        hangId = harness.server().addFault(hang);
    }
    // Made before the save starts, so that no notice is missed.
    NoticeRecorder notices;
    const auto completions = std::make_shared<Completions>();
    const auto progress = extension->modifyItem(saved, base, fp::ItemField::contents, contents, 0, {},
                                                Completions::callback(completions));
    const auto ended = endsTheUpload(harness, progress, completions);
    if (change == QStringLiteral("during")) {
        // The colleague's save must wait for this hit. Made earlier, it would be a change before
        // the upload and would test the other case.
        QTRY_VERIFY_WITH_TIMEOUT(harness.server().faultHits(hangId) >= 1, 20000);
        colleagueSaves();
        harness.server().releaseHangs();
    }
    QTRY_COMPARE_WITH_TIMEOUT(completions->seen(), 1, 60000);

    std::lock_guard lock(completions->mutex);
    QStringList kept = keptNames(harness);
    for (const QString& name : taken) {
        // The names taken beforehand must keep their contents. They are then struck off, which
        // leaves in kept just what this save added.
        QCOMPARE(harness.readFile(QStringLiteral("Share/") + name), QByteArray("someone else's"));
        kept.removeAll(name);
    }
    // Also reached with the checks off or an empty base version, where the colleague's contents
    // are replaced.
    if (outcome == QStringLiteral("over")) {
        QVERIFY2(!completions->error, qPrintable(completions->error ? completions->error->text() : QString()));
        QCOMPARE(completions->item, fp::ItemPtr(saved));
        QCOMPARE(harness.readFile(QStringLiteral("Share/notes.txt")), QByteArray("new contents"));
        QCOMPARE(kept, QStringList());
        return;
    }
    // The colleague's save stays what the server has under the name.
    QCOMPARE(harness.readFile(QStringLiteral("Share/notes.txt")), colleague);
    if (outcome == QStringLiteral("failed")) {
        QVERIFY(completions->error);
        QVERIFY(!completions->item);
        QCOMPARE(kept, QStringList());
        // No commit request at all: the attempt stopped after its blocks, so the server's file was
        // never replaced.
        QCOMPARE(harness.server().requests(blockEndpoint + QStringLiteral("End")).size(), 0);
        // A save that did not reach the server is told as a failed write.
        QVERIFY(notices.settle());
        QVERIFY2(notices.names().contains(QStringLiteral("com.brackenhold.fp.error")), qPrintable(notices.names().join(", ")));
        return;
    }
    QVERIFY2(!completions->error, qPrintable(completions->error ? completions->error->text() : QString()));
    QCOMPARE(kept.size(), 1);
    // When the dated name is taken, a further number is expected before the ending: "notes
    // 03042021 050607 1.txt" fits the first pattern and not the second.
    const QString pattern = change == QStringLiteral("taken") ? QStringLiteral("^notes \\d{8} \\d{6} \\d+\\.txt$")
                                                              : QStringLiteral("^notes \\d{8} \\d{6}\\.txt$");
    QVERIFY2(QRegularExpression(pattern).match(kept[0]).hasMatch(), qPrintable(kept[0]));
    QCOMPARE(harness.readFile(QStringLiteral("Share/") + kept[0]), QByteArray("new contents"));
    QVERIFY(completions->item);
    // The item comes back under the new name's identifier, so the host does not take the kept copy
    // for notes.txt.
    QCOMPARE(completions->item->itemIdentifier(), QStringLiteral("Share\\") + kept[0]);
    QCOMPARE(completions->item->documentSize(), std::optional<quint64>(12));
    // Told as a save kept beside the colleague's, with both names; not as a failed write.
    QVERIFY(notices.settle());
    QVERIFY2(!notices.names().contains(QStringLiteral("com.brackenhold.fp.error")), qPrintable(notices.names().join(", ")));
    QCOMPARE(notices.names().count(QString::fromLatin1(DriveNotice::name)), 1);
    // names() and objects() run in parallel: the position of the notice's name gives its payload.
    const std::optional<DriveNotice> told =
        DriveNotice::decode(notices.objects().at(notices.names().indexOf(QString::fromLatin1(DriveNotice::name))));
    QVERIFY(told && told->kind == DriveNotice::Kind::keptBoth);
    // The notice points to the original file and names the copy separately.
    QCOMPARE(told->identifier, QStringLiteral("Share\\notes.txt"));
    QCOMPARE(told->keptName, kept[0]);
}

void tst_ExtensionModify::caseOnlyRename_data()
{
    QTest::addColumn<bool>("serverDoesNothing");
    QTest::newRow("done") << false;
    QTest::newRow("answered but not done") << true;
}

// A share finds "a.txt" as "A.txt" too: a case-only rename counts as done only when the server shows the
// new name.
void tst_ExtensionModify::caseOnlyRename()
{
    QFETCH(bool, serverDoesNothing);
    ServerApiHarness harness(QStringLiteral("7.0.0.0"));
    QVERIFY(harness.isReady());
    harness.writeFile(QStringLiteral("Share/a.txt"), "a");
    platform::SettingsStore store = platform::SettingsStore::appGroup();
    QVERIFY(store.set({{SharedKey::server, harness.server().baseUrl().toString()},
                       {SharedKey::serverVersion, QStringLiteral("7.0.0.0")}}));
    auto extension = std::make_shared<FileProviderExtension>(fp::Domain{QStringLiteral("d"), QStringLiteral("d")}, nullptr);
    QVERIFY(extension->remoteFS());
    if (serverDoesNothing) {
        // The fault answers in place of the move: the caller gets a 200 and "true" while the file
        // keeps its old name.
        TestServer::Fault answered;
        answered.endpoint = QStringLiteral("/api/v1/file/MoveFile");
        answered.status = 200;
        answered.body = "true";
        harness.server().addFault(answered);
    }
    auto renamed = std::make_shared<fp::TemplateItem>();
    // The identifier still carries the old spelling and the name the new one; this difference is
    // the rename.
    renamed->identifier = QStringLiteral("Share\\a.txt");
    renamed->parent = QStringLiteral("Share");
    renamed->name = QStringLiteral("A.txt");
    renamed->size = 1;
    const auto completions = std::make_shared<Completions>();
    // Only the filename changes, so there is no contents file and no base version.
    extension->modifyItem(renamed, fp::ItemVersion(), fp::ItemField::filename, std::nullopt, 0, {},
                          Completions::callback(completions));
    QTRY_COMPARE_WITH_TIMEOUT(completions->seen(), 1, 30000);
    std::lock_guard lock(completions->mutex);
    // Lists the folder because the listing gives the stored spelling. Asking whether "A.txt"
    // exists could succeed for "a.txt" where case is ignored.
    const QStringList names = QDir(harness.rootPath() + QStringLiteral("/Share")).entryList(QDir::Files);
    if (serverDoesNothing) {
        QVERIFY(completions->error);
        QVERIFY(!completions->item);
        // The comparison is case-sensitive and also shows that no second file appeared.
        QCOMPARE(names, QStringList{QStringLiteral("a.txt")});
        return;
    }
    QVERIFY2(!completions->error, qPrintable(completions->error ? completions->error->text() : QString()));
    QVERIFY(completions->item);
    // A rename changes the identifier too, since it is built from the name.
    QCOMPARE(completions->item->itemIdentifier(), QStringLiteral("Share\\A.txt"));
    QCOMPARE(names, QStringList{QStringLiteral("A.txt")});
}

// Supplies a main() with an event loop but no GUI, which the waiting macros need to let events
// through.
QTEST_GUILESS_MAIN(tst_ExtensionModify)
#include "tst_ExtensionModify.moc"
