/*
 * Checks the session state of one process and the part of it that other processes read from the
 * settings file. Tests set values on Session, have them written by the shared-session functions,
 * and then look at the result through the store, through the raw bytes of the file or through a
 * second program. The file lives in a temporary configuration folder, and time comes from a number
 * that the tests move by hand. Both the file and the in-process values are reset before a test or
 * data row, since Session is static and would carry values over.
 */
#include "common/JsonDecode.h"
#include "common/Session.h"

#include "platform/core/Clock.h"
#include "platform/core/SettingsStore.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::SettingsStore;

class TestSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void initialValues();
    void requestTimeoutThrottleStartsAtFirstUse();
    void azureThrottleStartsAtZero();
    void throttleTakesOneWinnerAcrossThreads();
    void preferencesDefaultsAndKinds();
    void preferenceKeyTexts();
    void anotherProcessReadsTheWrittenSession();
    void clearRemovesExactlyTheSessionKeys();
    void noneValuesRemoveTheirKeys();
    void sharedSessionIsOneReplacement();
    void storedTokenIsRemoved_data();
    void storedTokenIsRemoved();
    void savedServerVersion_data();
    void savedServerVersion();
    void apiClientFromSession_data();
    void apiClientFromSession();
    void perProcessValues();

private:
    // Returns an empty object on failure, which would satisfy a check that a key is absent.
    // Callers also need to check something that must be present.
    QJsonObject readInOtherProcess();

    QTemporaryDir m_config;
    // The current time in seconds, as the clock installed below reports it.
    double m_now = 1000;
};

void TestSession::initTestCase()
{
    QVERIFY(m_config.isValid());
    // Must be set before a test touches the store. Child processes inherit the environment, so the
    // reader program finds the same file.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    // The clock reads the member at the time of each call, so assigning m_now is all it takes to
    // move time.
    platform::setClockForTesting([this] { return m_now; });
}

void TestSession::init()
{
    // Removing a file that is not there just returns false, so the first run needs no special
    // case.
    QFile::remove(SettingsStore::appGroup().filePath());
    Session::resetForTesting();
    m_now = 1000;
}

void TestSession::cleanup()
{
    Session::resetForTesting();
}

void TestSession::initialValues()
{
    // The version text has a starting value although the parsed version below is still none.
    QCOMPARE(Session::serverVersionString(), QStringLiteral("5.4.1.13"));
    QCOMPARE(Session::checksumFailRetries(), 2);
    QVERIFY(!Session::serverURL() && !Session::token() && !Session::serverVersion());
    QVERIFY(!Session::allowedFileTypes() && !Session::blockedFileTypes() && !Session::shares());
    QVERIFY(!Session::mapDriveSizeLimit() && !Session::serverFileSizeLimit() && !Session::routedSessionId());
    QVERIFY(!Session::ssoEnabled() && !Session::sloEnabled() && !Session::validateChecksumBeforeSave());
    QVERIFY(!Session::saveFileFirstToMemoryLaterToDisk() && !Session::viewerFileTypes());
    // Reading this one leaves it at zero, unlike the time-out notice, whose first read starts its
    // clock.
    QCOMPARE(Session::lastAzureADAuthErrorNotice(), 0.0);
}

// The first call only records the time and refuses. From 1000, a call at 1020 is exactly 20
// seconds later and still refused; 1020.5 is over the limit, posts and becomes the new start, so
// 1030 is only 9.5 seconds on and is refused.
void TestSession::requestTimeoutThrottleStartsAtFirstUse()
{
    m_now = 1000;
    QVERIFY(!Session::shouldPostRequestTimeoutNotice()); // first time-out of the process
    QCOMPARE(Session::lastRequestTimeoutNotice(), 1000.0);
    m_now = 1020;
    QVERIFY(!Session::shouldPostRequestTimeoutNotice()); // not more than 20 s
    m_now = 1020.5;
    QVERIFY(Session::shouldPostRequestTimeoutNotice());
    QCOMPARE(Session::lastRequestTimeoutNotice(), 1020.5);
    m_now = 1030;
    QVERIFY(!Session::shouldPostRequestTimeoutNotice());

    // Makes the next use a first use again. The read at 500 then sets the start, and 521 is 21
    // seconds later; without that read, the call at 521 would itself be the first use and be
    // refused.
    Session::resetForTesting();
    m_now = 500;
    QCOMPARE(Session::lastRequestTimeoutNotice(), 500.0); // a read is a use, too
    m_now = 521;
    QVERIFY(Session::shouldPostRequestTimeoutNotice());
}

void TestSession::azureThrottleStartsAtZero()
{
    m_now = 1000;
    // The last notice counts as time zero, so the first call is 1000 seconds later and posts at
    // once. The call after it is zero seconds later and is refused.
    QVERIFY(Session::shouldPostAzureADAuthErrorNotice());
    QVERIFY(!Session::shouldPostAzureADAuthErrorNotice());
    QCOMPARE(Session::lastAzureADAuthErrorNotice(), 1000.0);
    m_now = 1020.25;
    QVERIFY(Session::shouldPostAzureADAuthErrorNotice());
    // The setter moves the start of the interval, so 2019 is only 19 seconds on.
    Session::setLastAzureADAuthErrorNotice(2000);
    m_now = 2019;
    QVERIFY(!Session::shouldPostAzureADAuthErrorNotice());
}

// Makes 16 times 100 calls while the clock stands still at 5000. Exactly one may win, which
// requires that comparing the last time and storing the new one happen as a single step; otherwise
// two threads could both see the old time and both post.
void TestSession::throttleTakesOneWinnerAcrossThreads()
{
    m_now = 5000;
    std::atomic<int> posted{0};
    std::atomic<bool> go{false};
    QList<QThread*> threads;
    for (int i = 0; i < 16; ++i) {
        threads.append(QThread::create([&] {
            // Holds the threads back until all of them have been started, so that their first
            // calls collide.
            while (!go.load()) {}
            for (int j = 0; j < 100; ++j)
                posted += Session::shouldPostAzureADAuthErrorNotice() ? 1 : 0;
        }));
        threads.last()->start();
    }
    go = true;
    for (QThread* thread : threads) {
        // The limit turns a deadlock into a failed test instead of a hang.
        QVERIFY(thread->wait(60000));
        delete thread;
    }
    QCOMPARE(posted.load(), 1);
}

void TestSession::preferencesDefaultsAndKinds()
{
    QCOMPARE(Preferences::uploadThreads(), 1);
    QCOMPARE(Preferences::uploadBuffer(), 2);
    QCOMPARE(Preferences::downloadThreads(), 1);
    QCOMPARE(Preferences::downloadBuffer(), 2);
    QCOMPARE(Preferences::openBKHWindowBydefault(), true);
    QCOMPARE(Preferences::doubleClickDefault(), false);
    QVERIFY(Preferences::lockedFiles().isEmpty());
    QVERIFY(!Preferences::uploaderLocalFolder() && !Preferences::authUrl());
    // The defaults above come from the typed readers; nothing is stored for a key that was never
    // set.
    QVERIFY(!Preferences::get(Preferences::Key::uploadThreads));

    Preferences::set(qint64(4), Preferences::Key::uploadThreads);
    Preferences::set(2.0, Preferences::Key::downloadThreads); // a double is not an integer
    // Text is not a boolean, so the default must come back. The default is true and the text says
    // "false", so a reader that converted text would be noticed.
    Preferences::set(QStringLiteral("false"), Preferences::Key::openBKHWindowBydefault);
    Preferences::set(true, Preferences::Key::doubleClickDefault);
    Preferences::set(QStringList{QStringLiteral("\\S\\a.docx")}, Preferences::Key::lockedFiles);
    Preferences::set(QStringLiteral("/home/u/Up"), Preferences::Key::uploaderLocalFolderKey);
    QCOMPARE(Preferences::uploadThreads(), 4);
    QCOMPARE(Preferences::downloadThreads(), 1);
    QCOMPARE(Preferences::openBKHWindowBydefault(), true);
    QCOMPARE(Preferences::doubleClickDefault(), true);
    QCOMPARE(Preferences::lockedFiles(), QStringList{QStringLiteral("\\S\\a.docx")});
    QCOMPARE(Preferences::uploaderLocalFolder(), QStringLiteral("/home/u/Up"));
    QCOMPARE(SettingsStore::appGroup().integer(QStringLiteral("uploadThreads")), 4);

    Preferences::set(false, Preferences::Key::openBKHWindowBydefault);
    QCOMPARE(Preferences::openBKHWindowBydefault(), false);
    // Setting no value removes the key from the file, and the reader falls back to its default of
    // 1.
    Preferences::set(std::nullopt, Preferences::Key::uploadThreads);
    QVERIFY(!SettingsStore::appGroup().contains(QStringLiteral("uploadThreads")));
    QCOMPARE(Preferences::uploadThreads(), 1);
}

// Casts the index to the enum, so the order of the keys must stay that of this list, starting at 0
// with "uploadThreads". A key added at the end of the enum is not checked until its text is added
// here. The texts are the names used in the file, so changing one makes an existing entry
// unreachable.
void TestSession::preferenceKeyTexts()
{
    const QStringList expected{"uploadThreads", "uploadBuffer", "downloadThreads", "downloadBuffer",
                               "uploaderLocalFolderKey", "uploaderServerFolderKey", "previouslyLoggedOffKey",
                               "authUrlKey", "lockedFiles", "openBKHWindowBydefault", "doubleClickDefault"};
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(Preferences::keyText(Preferences::Key(i)), expected.at(i));
}

QJsonObject TestSession::readInOtherProcess()
{
    QProcess reader;
    // The program is expected beside the test's own binary, so it has to be built into the same
    // folder.
    reader.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/bkh_session_reader"));
    reader.start();
    // The wait also fails when the program cannot be started; the exit code is looked at only once
    // the program has ended.
    if (!reader.waitForFinished(60000) || reader.exitCode() != 0) {
        qWarning() << "reader failed:" << reader.readAllStandardError();
        return {};
    }
    // Output that is not JSON gives a null document and so an empty object, the same as a failed
    // run.
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
}

void TestSession::anotherProcessReadsTheWrittenSession()
{
    BKHStackedShare stacked;
    stacked.shareName = QStringLiteral("Inner");
    BKHShare share;
    share.sharePath = QStringLiteral("Projects");
    share.isStorageAPI = true;
    share.stackedShares = QList<BKHStackedShare>{stacked};

    Session::setServerURL(QStringLiteral("https://files.example.com"));
    Session::setToken(QStringLiteral("token-123"));
    Session::setAllowedFileTypes(QStringList{QStringLiteral(".docx"), QStringLiteral(".pdf")});
    Session::setBlockedFileTypes(QStringList{});
    // Gives 104857600, a whole number that a double holds exactly, so the reader's value can be
    // compared without a tolerance.
    Session::setMapDriveSizeLimit(100 * 1048576.0);
    Session::setValidateChecksumBeforeSave(true);
    Session::setChecksumFailRetries(5);
    Session::setServerVersion(Version(7, 1, 0, 3));
    Session::setShares(QList<BKHShare>{share});
    Preferences::set(qint64(3), Preferences::Key::uploadThreads);
    writeSharedSession();

    const QJsonObject seen = readInOtherProcess();
    // Has to come first: an empty object from a failed reader would pass the check that the token
    // is absent.
    QVERIFY(!seen.isEmpty());
    // The token is never on disk: not under its key, not anywhere in the file.
    QVERIFY(!seen.contains("apiToken"));
    QFile written(SettingsStore::appGroup().filePath());
    QVERIFY(written.open(QIODevice::ReadOnly));
    QVERIFY(!written.readAll().contains("token-123"));
    QCOMPARE(seen.value("server").toString(), QStringLiteral("https://files.example.com"));
    QCOMPARE(seen.value("allowedFileTypes").toArray(), QJsonArray({".docx", ".pdf"}));
    QCOMPARE(seen.value("blockedFileTypes").toArray(), QJsonArray());
    QCOMPARE(seen.value("mapDriveSizeLimit").toDouble(), 104857600.0);
    // This limit was never set, so its key must be missing and not present as zero.
    QVERIFY(!seen.contains("serverFileSizeLimit"));
    QCOMPARE(seen.value("apiValidateChecksumBeforeSave").toBool(), true);
    QCOMPARE(seen.value("apiChecksumFailRetries").toInt(), 5);
    QCOMPARE(seen.value("apiSaveFileFirstToMemoryLaterToDisk").toBool(false), false);
    QCOMPARE(seen.value("serverVersion").toString(), QStringLiteral("7.1.0.3"));
    QCOMPARE(seen.value("@savedServerVersion").toString(), QStringLiteral("7.1.0.3"));
    QCOMPARE(seen.value("@uploadThreads").toInt(), 3);

    // JSON shows integers and doubles alike as numbers, so the stored kind is checked separately.
    // It matters because the typed readers do not convert: a stored double is not read as an
    // integer.
    const QJsonObject kinds = seen.value("@kinds").toObject();
    QCOMPARE(kinds.value("allowedFileTypes").toString(), QStringLiteral("textList"));
    QCOMPARE(kinds.value("mapDriveSizeLimit").toString(), QStringLiteral("number"));
    QCOMPARE(kinds.value("apiValidateChecksumBeforeSave").toString(), QStringLiteral("boolean"));
    QCOMPARE(kinds.value("apiChecksumFailRetries").toString(), QStringLiteral("integer"));
    QCOMPARE(kinds.value("bkhShares").toString(), QStringLiteral("data"));

    // The share list crosses as compact JSON data and decodes to the same fields.
    QCOMPARE(seen.value("@shares").toArray(), JsonDecode::encodeArray(*Session::shares()));
    // Compares the stored bytes with a fresh encoding of the same share, which is why the share is
    // renamed only further down.
    QCOMPARE(SettingsStore::appGroup().data(SharedKey::bkhShares), BKHShare::encodeList({share}));

    // Only the owner may read the file that holds the session.
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(SettingsStore::appGroup().filePath()).constData(), &info), 0);
    // The mask drops the file-type bits from the mode. What remains, 0600, is read and write for
    // the owner and nothing for group or others.
    QCOMPARE(int(info.st_mode & 0777), 0600);

    // A later configuration rewrites only the share list.
    share.sharePath = QStringLiteral("Renamed");
    Session::setShares(QList<BKHShare>{share});
    // Changed between the two writes to show that writing the shares does not carry the token
    // along.
    Session::setToken(QStringLiteral("not-written"));
    writeSharedShares();
    const QJsonObject again = readInOtherProcess();
    QCOMPARE(again.value("@shares").toArray().at(0).toObject().value("SharePath").toString(), QStringLiteral("Renamed"));
    QVERIFY(!again.contains("apiToken"));
}

void TestSession::clearRemovesExactlyTheSessionKeys()
{
    Session::setServerURL(QStringLiteral("https://files.example.com"));
    Session::setToken(QStringLiteral("t"));
    Session::setAllowedFileTypes(QStringList{QStringLiteral(".docx")});
    Session::setBlockedFileTypes(QStringList{QStringLiteral(".exe")});
    Session::setMapDriveSizeLimit(1.0);
    Session::setServerFileSizeLimit(2.0);
    Session::setServerVersion(Version(6, 4, 0, 115));
    Session::setShares(QList<BKHShare>{BKHShare()});
    writeSharedSession();
    Preferences::set(qint64(2), Preferences::Key::downloadThreads);
    Preferences::set(QStringList{QStringLiteral("\\a")}, Preferences::Key::lockedFiles);
    Preferences::set(QStringLiteral("https://login"), Preferences::Key::authUrlKey);
    SettingsStore::appGroup().set(QStringLiteral("unrelated"), QStringLiteral("kept"));

    // Obtained before the clearing and used again after it, so this object has to see changes made
    // to the file by others.
    SettingsStore store = SettingsStore::appGroup();
    // Ten session entries: the seven values set above other than the token, and three that are
    // written without being set here. The other four are the three preferences and "unrelated".
    QCOMPARE(store.values().size(), 10 + 4);

    // Clears the stored keys only; the token in memory is a separate step, done on the next line.
    clearSharedSession();
    Session::setToken(std::nullopt);

    // Listed in alphabetical order, because the whole list is compared and not just its members.
    QCOMPARE(store.values().keys(),
             (QStringList{"authUrlKey", "downloadThreads", "lockedFiles", "unrelated"}));
    const QJsonObject seen = readInOtherProcess();
    QCOMPARE(seen.value("@lockedFiles").toArray(), QJsonArray({"\\a"}));
    QVERIFY(!seen.contains("apiToken") && !seen.contains("bkhShares"));
    QCOMPARE(seen.value("@savedServerVersion").toString(), QStringLiteral("5.0.0.0"));

    // Log-off keeps the in-process values other than the token until the next sign-in.
    QCOMPARE(Session::serverURL(), QStringLiteral("https://files.example.com"));
    QCOMPARE(Session::serverVersion(), Version(6, 4, 0, 115));
    QCOMPARE(Session::allowedFileTypes(), QStringList{QStringLiteral(".docx")});
    QCOMPARE(Session::serverFileSizeLimit(), 2.0);
    QVERIFY(!Session::token());
    const auto client = BKHAPIClient::fromSession();
    // The address is kept, so a client can still be built, but it carries no token.
    QVERIFY(client && !client->token());
}

void TestSession::noneValuesRemoveTheirKeys()
{
    Session::setMapDriveSizeLimit(1.0);
    Session::setServerFileSizeLimit(2.0);
    Session::setServerVersion(Version(6, 0, 0, 0));
    Session::setToken(QStringLiteral("t"));
    writeSharedSession();
    SettingsStore store = SettingsStore::appGroup();
    // Makes sure the keys were there; otherwise their absence after the second write would show
    // nothing.
    QVERIFY(store.contains(SharedKey::mapDriveSizeLimit) && store.contains(SharedKey::serverVersion));

    Session::setMapDriveSizeLimit(std::nullopt);
    Session::setServerFileSizeLimit(std::nullopt);
    Session::setServerVersion(std::nullopt);
    writeSharedSession();
    QVERIFY(!store.contains(SharedKey::mapDriveSizeLimit));
    QVERIFY(!store.contains(SharedKey::serverFileSizeLimit));
    QVERIFY(!store.contains(SharedKey::serverVersion));
    // No shares were set in this test, so neither write may create an entry for them.
    QVERIFY(!store.contains(SharedKey::bkhShares));
    QVERIFY(!store.contains(SharedKey::apiToken));
    // Never set here either, but its starting value is 2 and is written all the same.
    QCOMPARE(store.integer(SharedKey::apiChecksumFailRetries), 2);
}

// The new session's values and the removal of the last session's keys land in one replacement of
// the file: the drive host never reads a new token beside an old limit.
void TestSession::storedTokenIsRemoved_data()
{
    // Chooses which of two routes has to remove the token: a full write at sign-in, or the removal
    // on its own at start.
    QTest::addColumn<bool>("signIn");
    QTest::newRow("at start") << false;
    QTest::newRow("at sign-in") << true;
}

// A file an earlier version wrote loses the token, and only the token.
void TestSession::storedTokenIsRemoved()
{
    QFETCH(bool, signIn);
    SettingsStore store = SettingsStore::appGroup();
    // Plants a token directly in the store, beside an address and an entry that does not belong to
    // the session.
    QVERIFY(store.set({{SharedKey::apiToken, QStringLiteral("stale-token")},
                       {SharedKey::server, QStringLiteral("https://files.example.com")},
                       {QStringLiteral("unrelated"), QStringLiteral("kept")}}));
    // The same address as the stored one, so the check below holds whether the session is
    // rewritten or the entry is left alone.
    Session::setServerURL(QStringLiteral("https://files.example.com"));
    Session::setToken(QStringLiteral("fresh-token"));
    if (signIn)
        writeSharedSession();
    else
        removeStoredSessionToken();

    QVERIFY(!store.contains(SharedKey::apiToken));
    QCOMPARE(store.text(SharedKey::server), QStringLiteral("https://files.example.com"));
    QCOMPARE(store.text(QStringLiteral("unrelated")), QStringLiteral("kept"));
    QFile file(store.filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Searches the raw bytes, so the old or the new token would be found even under another key.
    const QByteArray bytes = file.readAll();
    QVERIFY(!bytes.contains("stale-token") && !bytes.contains("fresh-token"));
}

void TestSession::sharedSessionIsOneReplacement()
{
    Session::setMapDriveSizeLimit(1.0);
    Session::setServerURL(QStringLiteral("https://first.example.com"));
    writeSharedSession();
    SettingsStore store = SettingsStore::appGroup();
    QVERIFY(store.contains(SharedKey::mapDriveSizeLimit));

    const QFileInfo file(store.filePath());
    // Non-blocking, so the read loop below ends when no events are left. No waiting is needed, as
    // the kernel queues an event while the rename is being made.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    QVERIFY(watch >= 0);
    // Watches the folder, because a replacement is a new file moved onto the old name, and a watch
    // on the file itself would stay with the old one. It is added after the first write, so only
    // the second is counted.
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(file.path()).constData(), IN_MOVED_TO) >= 0);
    Session::setMapDriveSizeLimit(std::nullopt);
    Session::setServerURL(QStringLiteral("https://second.example.com"));
    writeSharedSession();

    int replacements = 0;
    // The bytes are read as inotify_event structures, so the buffer must have their alignment.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // Moves of other files in the folder are not counted. An event without a name has
            // length zero and must not have its name read.
            if (event->len > 0 && QFile::decodeName(event->name) == file.fileName())
                ++replacements;
            // Records vary in size: a fixed header, then len bytes of name including its padding.
            // Stepping by the header alone would land inside the name.
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    // With two replacements, a reader could open the file between them and see the second address
    // beside the first session's limit.
    QCOMPARE(replacements, 1);
    QCOMPARE(store.text(SharedKey::server), QStringLiteral("https://second.example.com"));
    QVERIFY(!store.contains(SharedKey::mapDriveSizeLimit));
}

void TestSession::savedServerVersion_data()
{
    QTest::addColumn<QString>("stored"); // "-": absent; "#": an integer
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent") << "-" << "5.0.0.0";
    QTest::newRow("not a version") << "abc" << "5.0.0.0";
    // The slot stores the integer 7 here. It is not turned into a version, so the fallback applies
    // as if nothing were stored.
    QTest::newRow("not text") << "#" << "5.0.0.0";
    // Missing parts are filled with zeros, so "6.4" becomes 6.4.0.0.
    QTest::newRow("short") << "6.4" << "6.4.0.0";
    QTest::newRow("full") << "7.0.0.12" << "7.0.0.12";
}

void TestSession::savedServerVersion()
{
    QFETCH(QString, stored);
    QFETCH(QString, expected);
    SettingsStore store = SettingsStore::appGroup();
    if (stored == QLatin1String("#"))
        store.set(SharedKey::serverVersion, qint64(7));
    else if (stored != QLatin1String("-"))
        store.set(SharedKey::serverVersion, stored);
    // The leading "::" is needed because this slot has the same name as the free function and
    // hides it.
    const Version saved = ::savedServerVersion();
    QCOMPARE(saved.description(), expected);
}

void TestSession::apiClientFromSession_data()
{
    QTest::addColumn<QString>("server"); // "-": none
    QTest::addColumn<bool>("built");
    QTest::newRow("none") << "-" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("not a URL") << "https://files example.com" << false;
    // Ports end at 65535, so the address does not parse and no client is made.
    QTest::newRow("bad port") << "https://files.example.com:99999999" << false;
    QTest::newRow("address") << "https://files.example.com" << true;
    QTest::newRow("address with a path") << "https://files.example.com/bkh" << true;
}

void TestSession::apiClientFromSession()
{
    QFETCH(QString, server);
    QFETCH(bool, built);
    // Both branches must have one type, so the text is wrapped explicitly. An empty text stays a
    // set value, which keeps the "empty" row apart from "none".
    Session::setServerURL(server == QLatin1String("-") ? std::nullopt : std::optional<QString>(server));
    Session::setToken(QStringLiteral("tok"));
    const std::shared_ptr<BKHAPIClient> client = BKHAPIClient::fromSession();
    QCOMPARE(bool(client), built);
    // The rows that expect no client are finished here; the lines below would use a null pointer.
    if (!client)
        return;
    QCOMPARE(client->baseUrl(), QUrl(server));
    QCOMPARE(client->token(), QStringLiteral("tok"));
    // The endpoint is joined to the whole address, so the row with "/bkh" must give
    // "/bkh/api/v1/file/ReadFile2". Resolving it as a relative URL would drop "/bkh", because the
    // endpoint starts with a slash.
    QCOMPARE(client->endpointAddress(QStringLiteral("/api/v1/file/ReadFile2")),
             server + QStringLiteral("/api/v1/file/ReadFile2"));
    Session::setToken(QStringLiteral("changed"));
    QCOMPARE(client->token(), QStringLiteral("tok")); // a client keeps what it was built with
}

void TestSession::perProcessValues()
{
    QVERIFY(osVersionString().startsWith(QStringLiteral("Linux")));
    QVERIFY(!osVersionString().contains(QLatin1Char(' ')));
    // One dot means two version parts and nothing after them, such as a patch level with dots of
    // its own.
    QCOMPARE(osVersionString().count(QLatin1Char('.')), 1);
    // Three dots make four parts, the same form as the server versions.
    QCOMPARE(appVersionString().count(QLatin1Char('.')), 3);
    QCOMPARE(fileProviderDomainName(), QStringLiteral("Brackenhold File Provider"));
    // The folder name ends in the domain name above with its spaces taken out.
    QVERIFY(cloudStorageMountPath().endsWith(QStringLiteral("/CloudStorage/Brackenhold-BrackenholdFileProvider")));
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_Session.moc"
