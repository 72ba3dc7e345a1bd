// A name taken again on a real mount while the server has not yet got the rename or the removal that
// freed it (an editor's save: the original renamed or deleted, a new file of its name written) lands at
// once, also offline or with the server hanging, and reaches the server after that change, once; changes
// that cancel out before the server had any of them make no request.
#include "DriveHarness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <functional>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

using mountview::entries;
using mountview::files;
using mountview::readAll;
using mountview::differences;
using mountview::save;
using mountview::tree;

namespace {

int renameError(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0 ? 0 : errno;
}

int makeFolder(const QString& path)
{
    return ::mkdir(QFile::encodeName(path).constData(), 0755) == 0 ? 0 : errno;
}

int removeError(const QString& path, bool folder)
{
    const QByteArray encoded = QFile::encodeName(path);
    return (folder ? ::rmdir(encoded.constData()) : ::unlink(encoded.constData())) == 0 ? 0 : errno;
}

/// Frees `name` in `docs` as `change` says (a removal, or a rename to the name with ".old"), and says so in
/// `expected`, the files the server is to end with; 0 or the errno.
int freeName(const QString& docs, const QString& change, const QString& name, QMap<QString, QByteArray>* expected)
{
    const QString freed = docs + QLatin1Char('/') + name;
    if (change != QLatin1String("rename")) {
        expected->remove(name);
        return removeError(freed, QFileInfo(freed).isDir());
    }
    for (const QString& path : expected->keys())
        if (path == name || path.startsWith(name + QLatin1Char('/')))
            expected->insert(name + QStringLiteral(".old") + path.mid(name.size()), expected->take(path));
    return renameError(freed, freed + QStringLiteral(".old"));
}

const QString moveFile = QStringLiteral("/api/v1/file/MoveFile");
const QString moveFolder = QStringLiteral("/api/v1/folder/MoveDirectory");
const QString deleteFile = QStringLiteral("/api/v1/file/DeleteFile");
const QString deleteFolder = QStringLiteral("/api/v1/folder/DeleteDirectory");
const QString createFolder = QStringLiteral("/api/v1/folder/CreateDirectory");
// Every upload of a file goes through it once.
const QString upload = QStringLiteral("/api/v1/file/SetLength");

enum class Mode { hanging, offline, killed };

const std::pair<Mode, const char*> modes[] = {{Mode::hanging, "server hanging"}, {Mode::offline, "offline"},
                                              {Mode::killed, "killed offline"}};

/// A name a change frees ("rename" or "remove", sent to `endpoint`), and whether a folder takes it again.
struct FreedName {
    const char* row;
    const char* change;
    const char* name;
    bool newFolder;
    QString endpoint;
};

// A call on the mount that a paused host may hold: made beside the test, which lets the host go on and
// waits for it at the end.
class Beside {
public:
    Beside(const QString& pause, std::function<int()> call)
        : m_pause(pause)
        , m_thread([this, call = std::move(call)] { m_result = call(); })
    {
    }
    ~Beside()
    {
        QFile::remove(m_pause);
        m_thread.join();
    }
    /// The call's 0 or errno; -1 while it runs.
    int result() const { return m_result; }

private:
    QString m_pause;
    std::atomic<int> m_result{-1};
    std::thread m_thread;
};

} // namespace

Q_DECLARE_METATYPE(Mode)

class tst_DriveReusedNames : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "original"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/Tree/Sub/t.txt"), "tree"));
        QVERIFY(QDir().mkpath(srv() + QStringLiteral("/Docs/Empty")));
        TestServer::Options options{srv()};
        options.version = QStringLiteral("6.0.0.0");
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_FIRST_MS", "200");
        m_drive->setHostEnvironment("BKH_WRITEBACK_RETRY_LONGEST_MS", "800");
    }

    void cleanup()
    {
        const QString broken = DriveHarness::endTest(m_drive, m_server, srv());
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
    }

    // The name an item leaves by a rename or a removal the server has not got is taken again at once by
    // a new file or folder (with a file written in it), made there or made elsewhere and renamed onto
    // it (not known to the server by that other name), with the server hanging that change, gone, or
    // gone with the host killed after the calls returned. The mount shows the new state at once and past
    // the listings' lifetime; the server ends with it byte for byte, the freeing change answered once and
    // before anything of the new entry, which is made once.
    void nameTakenWhileItsChangeWaits_data()
    {
        QTest::addColumn<QString>("change");   // "rename" or "remove"
        QTest::addColumn<QString>("name");      // the item whose name is taken again
        QTest::addColumn<bool>("newFolder");
        QTest::addColumn<QString>("endpoint");  // of the freeing change
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<bool>("renamedOnto");   // made under another name, then renamed onto it
        const FreedName cases[] = {
            {"file renamed away, new file", "rename", "e.txt", false, moveFile},
            {"file deleted, new file", "remove", "e.txt", false, deleteFile},
            {"folder deleted, new folder", "remove", "Empty", true, deleteFolder},
            {"folder renamed away, new folder", "rename", "Tree", true, moveFolder},
            {"file renamed away, new folder", "rename", "e.txt", true, moveFile},
            {"folder deleted, new file", "remove", "Empty", false, deleteFolder},
        };
        for (const bool renamedOnto : {false, true})
            for (const auto& row : cases)
                for (const auto& [mode, modeName] : modes)
                    QTest::addRow("%s%s, %s", row.row, renamedOnto ? " renamed onto it" : "", modeName)
                        << QString::fromLatin1(row.change) << QString::fromLatin1(row.name) << row.newFolder << row.endpoint
                        << mode << renamedOnto;
    }

    void nameTakenWhileItsChangeWaits()
    {
        QFETCH(QString, change);
        QFETCH(QString, name);
        QFETCH(bool, newFolder);
        QFETCH(QString, endpoint);
        QFETCH(Mode, mode);
        QFETCH(bool, renamedOnto);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        QCOMPARE(expected.size(), 2);
        QVERIFY(QFileInfo(docs + QStringLiteral("/Empty")).isDir());
        const bool folder = QFileInfo(docs + QLatin1Char('/') + name).isDir();
        const int fault = withholdChange(mode, endpoint);
        const qsizetype seen = m_server->requests().size();
        QElapsedTimer took;
        took.start();
        const QString away = name + QStringLiteral(".old");
        QCOMPARE(freeName(docs, change, name, &expected), 0);
        // The freeing change has been tried (hanging, or dropped) before the name is taken again.
        if (mode == Mode::hanging)
            QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(endpoint).isEmpty(), 10000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(m_server->requests().size() > seen, 10000);
        const QString made = newFolder ? name + QStringLiteral("/n.txt") : name;
        // Made where the server never hears of it: the name it is renamed from.
        const QString first = renamedOnto ? QStringLiteral("made.tmp") : name;
        if (newFolder)
            QCOMPARE(makeFolder(docs + QLatin1Char('/') + first), 0);
        QCOMPARE(save(docs + QLatin1Char('/') + first + made.mid(name.size()), "new"), 0);
        if (renamedOnto)
            QCOMPARE(renameError(docs + QLatin1Char('/') + first, docs + QLatin1Char('/') + name), 0);
        QVERIFY2(took.elapsed() < 5000, qPrintable(QStringLiteral("the calls took %1 ms").arg(took.elapsed())));
        expected.insert(made, "new");
        QCOMPARE(files(docs), expected);
        QCOMPARE(QFileInfo(docs + QLatin1Char('/') + name).isDir(), newFolder);
        QTest::qWait(3500);
        // (What a folder whose rename hangs holds is not read past the listings' lifetime: not looked at here.)
        QMap<QString, QByteArray> shownLater = files(docs);
        QMap<QString, QByteArray> expectedLater = expected;
        if (mode == Mode::hanging && change == QLatin1String("rename") && folder)
            for (QMap<QString, QByteArray>* tree : {&shownLater, &expectedLater})
                tree->removeIf([&](const auto& entry) { return entry.key().startsWith(away + QLatin1Char('/')); });
        QCOMPARE(shownLater, expectedLater);
        QDateTime back;
        serverBack(mode, fault, &back);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 10000);
        QCOMPARE(QFileInfo(srv() + QStringLiteral("/Docs/") + name).isDir(), newFolder);
        if (change == QLatin1String("remove") && folder)
            QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/") + away));
        // The freeing change once, and before the new entry. A removal not being sent when the name is
        // taken again by an item of its kind is taken back instead: the new item is the server's (a file
        // renamed onto it too; a folder made elsewhere is a folder of its own).
        const bool takenBack = change == QLatin1String("remove") && folder == newFolder && mode != Mode::hanging
                               && !(renamedOnto && newFolder);
        const QString serverPath = QStringLiteral("Docs\\") + name;
        QList<QDateTime> freed;
        const QString pathKey = change == QLatin1String("rename") ? QStringLiteral("sourcePath") : QStringLiteral("path");
        for (const auto& request : m_server->requests(endpoint))
            if (request.status == 200 && request.query.value(pathKey) == serverPath)
                freed.append(request.time);
        QCOMPARE(freed.size(), takenBack ? 0 : 1);
        QList<QDateTime> makes;
        for (const auto& request : m_server->requests(newFolder ? createFolder : upload))
            if (request.status == 200
                && (newFolder ? request.query.value(QStringLiteral("path")) == QStringLiteral("Docs")
                                    && request.query.value(QStringLiteral("name")) == name
                              : request.query.value(QStringLiteral("path")) == serverPath))
                makes.append(request.time);
        // A folder whose create was tried under its first name before the rename may be on the server
        // there: it is moved onto the name instead, once.
        const QString firstPath = QStringLiteral("Docs\\") + first;
        if (renamedOnto && newFolder && makes.isEmpty())
            for (const auto& request : m_server->requests(moveFolder))
                if (request.status == 200 && request.query.value(QStringLiteral("sourcePath")) == firstPath
                    && request.query.value(QStringLiteral("destPath")) == serverPath)
                    makes.append(request.time);
        QCOMPARE(makes.size(), takenBack && newFolder ? 0 : 1);
        if (renamedOnto && newFolder)
            QCOMPARE(DriveHarness::answered(*m_server, createFolder, QStringLiteral("Docs")), 1);
        else if (renamedOnto)
            for (const auto& request : m_server->requests())
                for (const QString& value : request.query)
                    QVERIFY2(!value.contains(first), qPrintable(request.path + QLatin1Char(' ') + value));
        if (!makes.isEmpty()) {
            QVERIFY(takenBack || makes.first() >= freed.first());
            QVERIFY(makes.first() >= back);
        }
    }

    // A new file or folder (a file written in it) made at the name a queued rename or removal frees,
    // renamed again before that change has reached the server, is renamed at once; the server ends with
    // it under its last name only and the freeing change once (a removal not being sent is taken back for
    // a move of what it removed); nothing goes up under the name it left.
    void newEntryAtAFreedNameRenamedAway_data()
    {
        QTest::addColumn<QString>("change");  // "rename" or "remove"
        QTest::addColumn<QString>("name");    // the item whose name is taken again
        QTest::addColumn<bool>("newFolder");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<Mode>("mode");
        const FreedName cases[] = {
            {"file renamed away, new file", "rename", "e.txt", false, moveFile},
            {"file deleted, new file", "remove", "e.txt", false, deleteFile},
            {"folder renamed away, new folder", "rename", "Tree", true, moveFolder},
            {"folder deleted, new folder", "remove", "Empty", true, deleteFolder},
            {"file deleted, new folder", "remove", "e.txt", true, deleteFile},
        };
        for (const auto& row : cases)
            for (const auto& [mode, modeName] : modes)
                QTest::addRow("%s, %s", row.row, modeName)
                    << QString::fromLatin1(row.change) << QString::fromLatin1(row.name) << row.newFolder << row.endpoint << mode;
    }

    void newEntryAtAFreedNameRenamedAway()
    {
        QFETCH(QString, change);
        QFETCH(QString, name);
        QFETCH(bool, newFolder);
        QFETCH(QString, endpoint);
        QFETCH(Mode, mode);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        QCOMPARE(expected.value(QStringLiteral("e.txt")), QByteArray("original"));
        const bool folder = QFileInfo(docs + QLatin1Char('/') + name).isDir();
        const int fault = withholdChange(mode, endpoint);
        const qsizetype seen = m_server->requests().size();
        QElapsedTimer took;
        took.start();
        const QString freed = docs + QLatin1Char('/') + name;
        const QString away = name + QStringLiteral(".old");
        QCOMPARE(freeName(docs, change, name, &expected), 0);
        if (mode == Mode::hanging)
            QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(endpoint).isEmpty(), 10000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(m_server->requests().size() > seen, 10000);
        if (newFolder)
            QCOMPARE(makeFolder(freed), 0);
        QCOMPARE(save(newFolder ? freed + QStringLiteral("/n.txt") : freed, "new"), 0);
        const QString last = newFolder ? QStringLiteral("c") : QStringLiteral("c.txt");
        QCOMPARE(renameError(freed, docs + QLatin1Char('/') + last), 0);
        QVERIFY2(took.elapsed() < 5000, qPrintable(QStringLiteral("the calls took %1 ms").arg(took.elapsed())));
        expected.insert(newFolder ? last + QStringLiteral("/n.txt") : last, "new");
        QCOMPARE(files(docs), expected);
        QVERIFY(!QFileInfo::exists(freed));
        QTest::qWait(3500);
        // (What a folder whose rename hangs holds is not read past the listings' lifetime: not looked at here.)
        const auto outsideHeld = [&](QMap<QString, QByteArray> tree) {
            if (mode == Mode::hanging && change == QLatin1String("rename") && folder)
                tree.removeIf([&](const auto& entry) { return entry.key().startsWith(away + QLatin1Char('/')); });
            return tree;
        };
        QCOMPARE(outsideHeld(files(docs)), outsideHeld(expected));
        QVERIFY(!QFileInfo::exists(freed));
        QDateTime back;
        serverBack(mode, fault, &back);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 10000);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/") + name));
        // A removal not being sent when an item of its kind takes the name again is taken back: that item
        // is the server's, moved to its new name there.
        const bool takenBack = change == QLatin1String("remove") && folder == newFolder && mode != Mode::hanging;
        const QString pathKey = change == QLatin1String("rename") ? QStringLiteral("sourcePath") : QStringLiteral("path");
        const QString serverPath = QStringLiteral("Docs\\") + name;
        const QString lastPath = QStringLiteral("Docs\\") + last;
        int freeing = 0;
        for (const auto& request : m_server->requests(endpoint))
            freeing += request.status == 200 && request.query.value(pathKey) == serverPath ? 1 : 0;
        int moved = 0;
        for (const auto& request : m_server->requests(newFolder ? moveFolder : moveFile))
            moved += request.status == 200 && request.query.value(QStringLiteral("destPath")) == lastPath ? 1 : 0;
        QCOMPARE(freeing, change == QLatin1String("rename") || !takenBack ? 1 : 0);
        QCOMPARE(moved, takenBack ? 1 : 0);
        QList<QDateTime> made;
        for (const auto& request : m_server->requests(newFolder ? createFolder : upload)) {
            const QString path = request.query.value(QStringLiteral("path"));
            const QString madeAt = newFolder ? path + QStringLiteral("\\") + request.query.value(QStringLiteral("name")) : path;
            QVERIFY2(madeAt != serverPath, "made under the name it left");
            if (request.status == 200 && madeAt == lastPath)
                made.append(request.time);
        }
        QCOMPARE(made.size(), takenBack && newFolder ? 0 : 1);
        for (const QDateTime& at : made)
            QVERIFY(mode == Mode::hanging || at >= back);
        if (newFolder)
            for (const auto& request : m_server->requests(upload))
                QVERIFY2(!request.query.value(QStringLiteral("path")).startsWith(serverPath + QStringLiteral("\\")),
                         "uploaded into the folder under the name it left");
    }

    // While the server holds the change that frees a name, not answering it yet (until released, or for
    // longer than the host waits for an answer), a new file made elsewhere and renamed onto that name
    // waits for it: nothing is written at the name on the server before that change is made there, and
    // the new file lands there once after it.
    void newFileRenamedOntoANameTheServerHolds_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("change");   // "rename" or "remove"
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("late");   // answered (and made) after the host stopped waiting for it
        const FreedName cases[] = {
            {"file renamed away", "rename", "e.txt", false, moveFile},
            {"file deleted", "remove", "e.txt", false, deleteFile},
            {"folder renamed away", "rename", "Tree", false, moveFolder},
            {"folder deleted", "remove", "Empty", false, deleteFolder},
        };
        for (const char* version : {"6.0.0.0", "7.0.0.0"})
            for (const auto& row : cases)
                QTest::addRow("%s, %s", row.row, version) << QString::fromLatin1(version) << QString::fromLatin1(row.change)
                                                         << QString::fromLatin1(row.name) << row.endpoint << false;
        for (int i = 0; i < 2; ++i)
            QTest::addRow("%s, made after the host stopped waiting", cases[i].row)
                << QStringLiteral("6.0.0.0") << QString::fromLatin1(cases[i].change) << QString::fromLatin1(cases[i].name)
                << cases[i].endpoint << true;
    }

    void newFileRenamedOntoANameTheServerHolds()
    {
        QFETCH(QString, version);
        QFETCH(QString, change);
        QFETCH(QString, name);
        QFETCH(QString, endpoint);
        QFETCH(bool, late);
        m_server->setServerVersion(version);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        QCOMPARE(expected.size(), 2);
        const QString freed = docs + QLatin1Char('/') + name;
        // Past the host's wait for an answer (30 s) when late.
        const int heldFor = 35000;
        TestServer::Fault hold;
        hold.endpoint = endpoint;
        hold.hang = !late;
        hold.delayMs = late ? heldFor : 0;
        hold.times = late ? 1 : -1;
        const int held = m_server->addFault(hold);
        QCOMPARE(freeName(docs, change, name, &expected), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(endpoint).isEmpty(), 10000);
        const QDateTime heldSince = m_server->requests(endpoint).constFirst().time;
        if (late)
            QTest::qWait(31000);
        QCOMPARE(save(docs + QStringLiteral("/made.tmp"), "new"), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/made.tmp"), freed), 0);
        expected.insert(name, "new");
        QCOMPARE(readAll(freed), QByteArray("new"));
        // Past the save's quiet period and a few of its tries.
        QTest::qWait(4000);
        m_server->removeFault(held);
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 10000);
        // When the server made the change: a hanging request was dropped, and a later one made it.
        const QString serverPath = QStringLiteral("Docs\\") + name;
        const QString pathKey = change == QLatin1String("rename") ? QStringLiteral("sourcePath") : QStringLiteral("path");
        QDateTime freedAt = heldSince.addMSecs(heldFor);
        for (const auto& request : m_server->requests(endpoint))
            if (!late && request.status == 200 && request.query.value(pathKey) == serverPath) {
                freedAt = request.time;
                break;
            }
        static const QStringList writes{QStringLiteral("/api/v1/file/CreateFile2"), QStringLiteral("/api/v1/file/SetLength"),
                                        QStringLiteral("/api/v1/file/WriteFile3"), QStringLiteral("/api/v1/file/WriteFile5"),
                                        QStringLiteral("/api/v1/file/WriteFile6"), QStringLiteral("/api/v1/file/GetUploadLink"),
                                        QStringLiteral("/api/v1/file/SetFileDateTimeStamp")};
        int written = 0;
        for (const auto& request : m_server->requests())
            if (writes.contains(request.path, Qt::CaseInsensitive)
                && std::any_of(request.query.cbegin(), request.query.cend(),
                               [&](const QString& value) { return value.compare(serverPath, Qt::CaseInsensitive) == 0; })) {
                QVERIFY2(request.time >= freedAt, qPrintable(request.path + QStringLiteral(" before the name was free")));
                ++written;
            }
        QVERIFY(written > 0);
        QVERIFY(!QFileInfo::exists(m_drive->unsentFolder()) || files(m_drive->unsentFolder()).isEmpty());
    }

    // The share takes E.TXT for e.txt: while the removal of e.txt waits (deleted, or renamed over another
    // file whose save carries the removal), an entry made as E.TXT (a file; a new file or a server file
    // renamed onto it; a folder) keeps that spelling. The call returns with the server gone, and while the
    // server holds the removal; the mount shows E.TXT, never e.txt, also past the listings' lifetime. The
    // server ends with E.TXT only, made after e.txt went, also with the host killed before; a colleague's
    // save of e.txt meanwhile stays, and ours goes up beside it.
    void nameTakenInAnotherCaseWhileItsRemovalWaits_data()
    {
        QTest::addColumn<bool>("renamedOver");   // e.txt renamed over f.txt, not deleted
        QTest::addColumn<QString>("made");       // "file", "new file renamed", "server file renamed", "folder"
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<bool>("colleague");
        for (const bool renamedOver : {false, true})
            for (const char* made : {"file", "new file renamed", "server file renamed", "folder"})
                for (const Mode mode : {Mode::offline, Mode::hanging})
                    QTest::addRow("%s, %s made, %s", renamedOver ? "renamed over another" : "deleted", made,
                                  mode == Mode::offline ? "offline" : "removal held")
                        << renamedOver << QString::fromLatin1(made) << mode << false;
        for (const bool renamedOver : {false, true})
            QTest::addRow("%s, file made, killed offline", renamedOver ? "renamed over another" : "deleted")
                << renamedOver << QStringLiteral("file") << Mode::killed << false;
        QTest::newRow("deleted, file made, offline, a colleague's save")
            << false << QStringLiteral("file") << Mode::offline << true;
        QTest::newRow("renamed over another, file made, offline, a colleague's save")
            << true << QStringLiteral("file") << Mode::offline << true;
    }

    void nameTakenInAnotherCaseWhileItsRemovalWaits()
    {
        QFETCH(bool, renamedOver);
        QFETCH(QString, made);
        QFETCH(Mode, mode);
        QFETCH(bool, colleague);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/f.txt"), "f"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/g.txt"), "g"));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QMap<QString, QByteArray> expected = files(docs);
        QCOMPARE(expected.value(QStringLiteral("e.txt")), QByteArray("original"));
        const QString e = docs + QStringLiteral("/e.txt");
        const QString upper = docs + QStringLiteral("/E.TXT");
        const int fault = withholdChange(mode, deleteFile);
        expected.remove(QStringLiteral("e.txt"));
        if (renamedOver) {
            QCOMPARE(renameError(e, docs + QStringLiteral("/f.txt")), 0);
            expected.insert(QStringLiteral("f.txt"), "original");
        } else {
            QCOMPARE(::unlink(QFile::encodeName(e).constData()), 0);
        }
        const QString from = docs + (made == QLatin1String("server file renamed") ? QStringLiteral("/g.txt") : QStringLiteral("/made.tmp"));
        if (made == QLatin1String("new file renamed"))
            QCOMPARE(save(from, "new"), 0);
        if (made == QLatin1String("server file renamed"))
            expected.remove(QStringLiteral("g.txt"));
        const QByteArray bytes = made == QLatin1String("server file renamed") ? QByteArray("g") : QByteArray("new");
        if (mode == Mode::hanging && !renamedOver)
            QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(deleteFile).isEmpty(), 10000);
        std::atomic<int> result{-1};
        std::thread call([&] {
            if (made == QLatin1String("folder"))
                result = makeFolder(upper);
            if (made == QLatin1String("folder") && result == 0)
                result = save(upper + QStringLiteral("/n.txt"), bytes);
            else if (made == QLatin1String("file"))
                result = save(upper, bytes);
            else if (made != QLatin1String("folder"))
                result = renameError(from, upper);
        });
        const auto joined = qScopeGuard([&] { call.join(); });
        // Back while the server is gone or still holds the removal.
        QTRY_VERIFY_WITH_TIMEOUT(result >= 0, 60000);
        QCOMPARE(int(result), 0);
        for (const auto& request : m_server->requests(deleteFile))
            QCOMPARE(request.status, 0);
        const QString shownAs = made == QLatin1String("folder") ? QStringLiteral("E.TXT/n.txt") : QStringLiteral("E.TXT");
        expected.insert(shownAs, bytes);
        QCOMPARE(files(docs), expected);
        QVERIFY(entries(docs).contains(QStringLiteral("E.TXT")));
        // Past the listings' lifetime: read again, the server still lists e.txt.
        QTest::qWait(3500);
        QCOMPARE(files(docs), expected);
        QVERIFY(!entries(docs).contains(QStringLiteral("e.txt")));
        if (colleague) {
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "the colleague's save"));
            const utimbuf later{::time(nullptr) + 3600, ::time(nullptr) + 3600};
            QCOMPARE(::utime(QFile::encodeName(srv() + QStringLiteral("/Docs/e.txt")).constData(), &later), 0);
        }
        serverBack(mode, fault);
        if (QTest::currentTestFailed())
            return;
        const QString server = srv() + QStringLiteral("/Docs");
        if (colleague) {
            // Ours goes beside it under a keep-both name.
            expected.remove(shownAs);
            QTRY_VERIFY_WITH_TIMEOUT(files(server).values().count(bytes) == 1, 30000);
            QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
            QMap<QString, QByteArray> onServer = files(server);
            QCOMPARE(onServer.take(QStringLiteral("e.txt")), QByteArray("the colleague's save"));
            QCOMPARE(onServer.size(), expected.size() + 1);
            for (auto it = expected.cbegin(); it != expected.cend(); ++it)
                QCOMPARE(onServer.value(it.key()), it.value());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(files(server), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 10000);
        QCOMPARE(answered(deleteFile, QStringLiteral("Docs\\e.txt")), 1);
    }

    // Several changes at one name before the server has any of them (folders made, removed and made again,
    // items renamed onto a name whose removal waits, then removed): every one is kept, in its order, so
    // the server ends as a local folder where the same steps were made, and so does the mount; also when
    // the host is killed before the server is back, and when the server made a folder whose answer it
    // held as it went away. "tried" waits for a folder's create to reach the server (it may be there);
    // "asked N" for the change of N to have found the server gone and be tried again: nothing of it is
    // on the server, and a folder is looked up before it is made from then on.
    void changesAtOneNameReachTheServerInOrder_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<bool>("killed");
        const QString made = QStringLiteral("mkdir D, tried");
        const QString madeHeld = QStringLiteral("hold, mkdir D, tried, gone");
        const std::pair<const char*, QString> cases[] = {
            {"a folder renamed onto a removed one, removed", QStringLiteral("mkdir N, rmdir Empty, mv N Empty, rmdir Empty")},
            {"a folder tried, renamed onto a removed one, removed",
             QStringLiteral("mkdir N, tried, rmdir Empty, mv N Empty, rmdir Empty")},
            {"a folder tried, removed, made again, filled", made + QStringLiteral(", rmdir D, mkdir D, save D/f")},
            {"a folder made as the server went, removed, made again, filled",
             madeHeld + QStringLiteral(", rmdir D, mkdir D, save D/f")},
            {"a folder tried, renamed away, made again, filled", made + QStringLiteral(", mv D D2, mkdir D, save D/f")},
            {"a folder made as the server went, renamed away, made again, renamed away",
             madeHeld + QStringLiteral(", mv D D2, mkdir D, mv D D3")},
            {"a folder removed, made again, removed", QStringLiteral("rmdir Empty, mkdir Empty, rmdir Empty")},
            {"a folder removed, made again, filled, emptied, removed",
             QStringLiteral("rmdir Empty, mkdir Empty, save Empty/f, rm Empty/f, rmdir Empty")},
            {"a server folder renamed onto a removed one, emptied, removed",
             QStringLiteral("rmdir Empty, mv Tree Empty, rm Empty/Sub/t.txt, rmdir Empty/Sub, rmdir Empty")},
            {"a server folder renamed onto a removed one, renamed on", QStringLiteral("rmdir Empty, mv Tree Empty, mv Empty T2")},
            // The share takes E.TXT for e.txt: the folder goes there after e.txt has gone, not in its place.
            {"a folder made, renamed onto a removed file in another case",
             QStringLiteral("mv Tree T1, asked Tree, mkdir N, asked N, rm e.txt, mv N E.TXT, save E.TXT/n")},
            {"a folder made, renamed onto a removed folder in another case",
             QStringLiteral("mv Tree T1, asked Tree, mkdir N, asked N, rmdir Empty, mv N EMPTY")},
            {"a server folder renamed, renamed on onto a removed file in another case",
             QStringLiteral("mv Tree T1, asked Tree, rm e.txt, mv T1 E.TXT")},
            {"a server folder renamed, renamed on onto a removed folder in another case",
             QStringLiteral("mv Tree T1, asked Tree, rmdir Empty, mv T1 EMPTY")},
            {"a file renamed onto a removed one, removed", QStringLiteral("rm e.txt, mv Tree/Sub/t.txt e.txt, rm e.txt")},
            {"a file renamed onto a removed folder's name, removed", QStringLiteral("rmdir Empty, mv e.txt Empty, rm Empty")},
            {"a file renamed onto a removed folder's name, renamed back",
             QStringLiteral("rmdir Empty, mv e.txt Empty, mv Empty e.txt")},
            {"a file removed, made again, removed", QStringLiteral("rm e.txt, save e.txt, rm e.txt")},
            {"a file removed, a folder made there, removed, a file made there",
             QStringLiteral("rm e.txt, mkdir e.txt, rmdir e.txt, save e.txt")},
            // The file renamed out goes with the save over e.txt, which lands after the folder's removal.
            {"a file renamed out over another, its folder removed, the folder above renamed",
             QStringLiteral("hold saves, mv Tree/Sub/t.txt e.txt, rmdir Tree/Sub, mv Tree T2")},
            {"a folder renamed twice, a file renamed out of it over another, the folder removed, the one above renamed",
             QStringLiteral("hold saves, mv Tree T1, mv T1/Sub T1/S2, mv T1/S2/t.txt e.txt, rmdir T1/S2, mv T1 T3")},
            // The server renames in the old folder first, where the name's entry waits for the save to remove it.
            {"a file renamed over another, moved into a folder under that one's name",
             QStringLiteral("mv f.txt e.txt, mv e.txt Tree/f.txt")},
            {"a file renamed over another, moved into a folder under that one's name, a file made there",
             QStringLiteral("mv f.txt e.txt, mv e.txt Tree/f.txt, save f.txt")},
            {"a file renamed over another, moved into a folder under that one's name, back over a file made there, renamed",
             QStringLiteral("mv f.txt e.txt, mv e.txt Tree/f.txt, save f.txt, mv Tree/f.txt f.txt, mv f.txt e.txt")},
            // Started again, the server's e.txt stays hidden: the save over t.txt removes it once there.
            {"a file renamed onto a freed name, then over another", QStringLiteral("mv e.txt g.txt, mv f.txt e.txt, mv e.txt Tree/Sub/t.txt")},
            // The save renamed back over the new file overwrites the entry it was to remove there.
            {"a file renamed onto a freed name and over another, a file made there, the other renamed back over it",
             QStringLiteral("mv e.txt g.txt, mv f.txt e.txt, save e.txt, mv e.txt Tree/Sub/t.txt, save e.txt, mv Tree/Sub/t.txt e.txt")},
            // The save over t.txt removes the server's e.txt there, not where the new file goes.
            {"a file renamed onto a freed name and over another, a file made there and renamed away",
             QStringLiteral("mv e.txt g.txt, mv f.txt e.txt, save e.txt, mv e.txt Tree/Sub/t.txt, save e.txt, mv e.txt h.txt")},
        };
        for (const bool killed : {false, true})
            for (const auto& [row, steps] : cases)
                QTest::addRow("%s%s", row, killed ? ", killed" : "") << steps.split(QStringLiteral(", ")) << killed;
    }

    void changesAtOneNameReachTheServerInOrder()
    {
        QFETCH(QStringList, steps);
        QFETCH(bool, killed);
        QTemporaryDir local;
        QVERIFY(DriveHarness::writeFile(local.path(), QStringLiteral("e.txt"), "original"));
        QVERIFY(DriveHarness::writeFile(local.path(), QStringLiteral("f.txt"), "other"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/f.txt"), "other"));
        QVERIFY(DriveHarness::writeFile(local.path(), QStringLiteral("Tree/Sub/t.txt"), "tree"));
        QVERIFY(QDir().mkpath(local.path() + QStringLiteral("/Empty")));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(differences(tree(docs), tree(local.path())), QString());
        int gone = steps.first() == QStringLiteral("hold") ? 0 : serverGone();
        int held = 0;
        int savesHeld = 0;
        for (const QString& step : steps) {
            const QStringList words = step.split(QLatin1Char(' '));
            if (step == QStringLiteral("hold")) {
                TestServer::Fault hang;
                hang.endpoint = createFolder;
                hang.hang = true;
                hang.afterHandling = true;
                held = m_server->addFault(hang);
            } else if (step == QStringLiteral("hold saves")) {
                TestServer::Fault hang;
                hang.endpoint = upload;
                hang.hang = true;
                savesHeld = m_server->addFault(hang);
            } else if (step == QStringLiteral("tried")) {
                QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(createFolder).isEmpty(), 10000);
            } else if (words[0] == QStringLiteral("asked")) {
                // A second try of the change of Docs/<name>: the first ended, finding the server gone.
                const QString path = QStringLiteral("Docs\\") + words.value(1);
                const auto dropped = [&] {
                    const auto requests = m_server->requests();
                    return std::count_if(requests.cbegin(), requests.cend(), [&](const auto& request) {
                        return request.status == 0 && request.query.value(QStringLiteral("path")) == path;
                    });
                };
                QTRY_VERIFY_WITH_TIMEOUT(dropped() >= 2, 10000);
            } else if (step == QStringLiteral("gone")) {
                gone = serverGone();
                m_server->removeFault(held);
                m_server->releaseHangs();
            } else {
                // The same step on the mount and on a local folder, with the same outcome.
                for (const QString& root : {docs, local.path()}) {
                    const QString first = root + QLatin1Char('/') + words.value(1);
                    const QString second = root + QLatin1Char('/') + words.value(2);
                    const int result = words[0] == QStringLiteral("mkdir")   ? makeFolder(first)
                                       : words[0] == QStringLiteral("rmdir") ? removeError(first, true)
                                       : words[0] == QStringLiteral("rm")    ? removeError(first, false)
                                       : words[0] == QStringLiteral("mv")    ? renameError(first, second)
                                                                             : save(first, words.value(1).toUtf8());
                    QVERIFY2(result == 0, qPrintable(step + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(result))));
                }
            }
        }
        QCOMPARE(differences(tree(docs), tree(local.path())), QString());
        if (killed)
            QVERIFY(m_drive->killHost());
        m_server->removeFault(gone);
        if (killed)
            DRIVE_START(*m_drive);
        else
            retryNow();
        if (savesHeld) {
            // Every name change has gone before the save does.
            QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 1, 30000);
            m_server->removeFault(savesHeld);
            m_server->releaseHangs();
        }
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QCOMPARE(differences(tree(srv() + QStringLiteral("/Docs")), tree(local.path())), QString());
        QTRY_COMPARE_WITH_TIMEOUT(differences(tree(docs), tree(local.path())), QString(), 10000);
        QVERIFY(!QFileInfo::exists(m_drive->unsentFolder()) || files(m_drive->unsentFolder()).isEmpty());
    }

    // Changes that cancel out before the server had any of them make no request: a folder made, renamed
    // and removed; a folder made and filled, then renamed, goes up under its new name only; a file made,
    // renamed and deleted. They are made in a folder whose own create the server holds meanwhile.
    void changesThatCancelOutAreNotSent()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(entries(docs).size(), 3);
        TestServer::Fault hang;
        hang.endpoint = createFolder;
        hang.hang = true;
        hang.times = 1;
        const int held = m_server->addFault(hang);
        QCOMPARE(makeFolder(docs + QStringLiteral("/P")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(createFolder).size(), 1, 10000);
        const QString p = docs + QStringLiteral("/P");
        QCOMPARE(makeFolder(p + QStringLiteral("/X")), 0);
        QCOMPARE(renameError(p + QStringLiteral("/X"), p + QStringLiteral("/Y")), 0);
        QCOMPARE(removeError(p + QStringLiteral("/Y"), true), 0);
        QCOMPARE(makeFolder(p + QStringLiteral("/M")), 0);
        QCOMPARE(makeFolder(p + QStringLiteral("/M/S")), 0);
        QCOMPARE(save(p + QStringLiteral("/M/S/f.txt"), "f"), 0);
        QCOMPARE(renameError(p + QStringLiteral("/M"), p + QStringLiteral("/N")), 0);
        QCOMPARE(save(p + QStringLiteral("/a.txt"), "a"), 0);
        QCOMPARE(renameError(p + QStringLiteral("/a.txt"), p + QStringLiteral("/b.txt")), 0);
        QCOMPARE(removeError(p + QStringLiteral("/b.txt"), false), 0);
        QCOMPARE(entries(p), QStringList{QStringLiteral("N")});
        QCOMPARE(readAll(p + QStringLiteral("/N/S/f.txt")), QByteArray("f"));
        // The folders P, P/N and P/N/S, and the save in them.
        QCOMPARE(pendingChanges().first, 4);
        m_server->removeFault(held);
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/P/N/S/f.txt")), QByteArray("f"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QCOMPARE(entries(srv() + QStringLiteral("/Docs/P")), QStringList{QStringLiteral("N")});
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), files(srv() + QStringLiteral("/Docs")), 10000);
        // Nothing of X, Y, M, a.txt or b.txt reached the server; P, N and S made once each (P's held try
        // may be answered or not), nothing moved.
        static const QRegularExpression cancelled(QStringLiteral("(^|\\\\)(X|Y|M|a\\.txt|b\\.txt)($|\\\\)"));
        for (const auto& request : m_server->requests())
            for (const QString& value : request.query)
                QVERIFY2(!cancelled.match(value).hasMatch(), qPrintable(request.path + QLatin1Char(' ') + value));
        int made = 0;
        for (const auto& request : m_server->requests(createFolder))
            made += request.status == 200 ? 1 : 0;
        QCOMPARE(made, 3);
        QVERIFY(m_server->requests(moveFolder).isEmpty());
    }

    // A file renamed, its folder renamed while the server holds the file's rename: once both are there, the
    // file's old name in the folder's new place is free. A new file of that name is new: it goes up, and a
    // rename of it is made on the server, not refused as a rename of the old file the server no longer has.
    void nameFreedBelowAFolderRenamedMeanwhile()
    {
        DRIVE_START(*m_drive);
        const QString tree = m_drive->path(QStringLiteral("Docs/Tree"));
        QCOMPARE(readAll(tree + QStringLiteral("/Sub/t.txt")), QByteArray("tree"));
        TestServer::Fault hang;
        hang.endpoint = moveFile;
        hang.hang = true;
        hang.times = 1;
        const int held = m_server->addFault(hang);
        QCOMPARE(renameError(tree + QStringLiteral("/Sub/t.txt"), tree + QStringLiteral("/Sub/u.txt")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(moveFile).size(), 1, 10000);
        QCOMPARE(renameError(tree + QStringLiteral("/Sub"), tree + QStringLiteral("/Moved")), 0);
        m_server->removeFault(held);
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        const QMap<QString, QByteArray> renamed{{QStringLiteral("u.txt"), "tree"}};
        QCOMPARE(files(srv() + QStringLiteral("/Docs/Tree/Moved")), renamed);

        QCOMPARE(save(tree + QStringLiteral("/Moved/t.txt"), "new"), 0);
        QCOMPARE(renameError(tree + QStringLiteral("/Moved/t.txt"), tree + QStringLiteral("/Moved/v.txt")), 0);
        const QMap<QString, QByteArray> expected{{QStringLiteral("u.txt"), "tree"}, {QStringLiteral("v.txt"), "new"}};
        QCOMPARE(files(tree + QStringLiteral("/Moved")), expected);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs/Tree/Moved")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QCOMPARE(files(tree + QStringLiteral("/Moved")), expected);
        QVERIFY(!QFileInfo::exists(m_drive->unsentFolder()) || files(m_drive->unsentFolder()).isEmpty());
    }

    // A file moved into a folder made here, the folder renamed, each change landing in its turn (one of
    // them held by the server meanwhile): the file shows in the renamed folder all along, and the program
    // can move it on into a new folder.
    void fileInAFolderMadeAndRenamedMovesOn_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("held");
        for (const char* version : {"6.0.0.0", "7.0.0.0"})
            for (const char* held : {"none", "create", "move", "folder", "save", "save and create"})
                QTest::addRow("%s held, %s", held, version) << QString::fromLatin1(version) << QString::fromLatin1(held);
    }

    void fileInAFolderMadeAndRenamedMovesOn()
    {
        QFETCH(QString, version);
        QFETCH(QString, held);
        m_server->setServerVersion(version);
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(readAll(docs + QStringLiteral("/e.txt")), QByteArray("original"));
        const auto hold = [&](const QString& endpoint) {
            TestServer::Fault hang;
            hang.endpoint = endpoint;
            hang.hang = true;
            hang.afterHandling = true;
            hang.times = 1;
            return m_server->addFault(hang);
        };
        int saveHeld = -1;
        if (held.startsWith(QStringLiteral("save"))) {
            TestServer::Fault hang;
            hang.endpoint = version.startsWith(QLatin1Char('7')) ? QStringLiteral("/api/v1/file/WriteFile*") : upload;
            hang.hang = true;
            saveHeld = m_server->addFault(hang);
            QCOMPARE(save(docs + QStringLiteral("/e.txt"), "changed"), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(saveHeld) >= 1, 10000);
        }
        int fault = -1;
        if (held.endsWith(QStringLiteral("create")))
            fault = hold(createFolder);
        QCOMPARE(makeFolder(docs + QStringLiteral("/D")), 0);
        if (held.endsWith(QStringLiteral("create")))
            QTRY_COMPARE_WITH_TIMEOUT(m_server->faultHits(fault), 1, 10000);
        else
            QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, saveHeld >= 0 ? 1 : 0, 10000);
        if (held == QStringLiteral("move"))
            fault = hold(moveFile);
        QCOMPARE(renameError(docs + QStringLiteral("/e.txt"), docs + QStringLiteral("/D/r.txt")), 0);
        if (held == QStringLiteral("move"))
            QTRY_COMPARE_WITH_TIMEOUT(m_server->faultHits(fault), 1, 10000);
        else if (held == QStringLiteral("none") || held == QStringLiteral("folder"))
            QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        if (held == QStringLiteral("folder"))
            fault = hold(moveFolder);
        QCOMPARE(renameError(docs + QStringLiteral("/D"), docs + QStringLiteral("/D2")), 0);
        QCOMPARE(entries(docs + QStringLiteral("/D2")), QStringList{QStringLiteral("r.txt")});
        if (fault >= 0) {
            QTRY_COMPARE_WITH_TIMEOUT(m_server->faultHits(fault), 1, 10000);
            m_server->removeFault(fault);
            m_server->releaseHangs();
        }
        if (saveHeld >= 0) {
            QTest::qWait(300);
            QCOMPARE(entries(docs + QStringLiteral("/D2")), QStringList{QStringLiteral("r.txt")});
            m_server->removeFault(saveHeld);
            m_server->releaseHangs();
        }
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QCOMPARE(entries(docs + QStringLiteral("/D2")), QStringList{QStringLiteral("r.txt")});
        QCOMPARE(makeFolder(docs + QStringLiteral("/T")), 0);
        QCOMPARE(renameError(docs + QStringLiteral("/D2/r.txt"), docs + QStringLiteral("/T/r2.txt")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        const QByteArray last = saveHeld >= 0 ? QByteArray("changed") : QByteArray("original");
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/T/r2.txt")), last, 30000);
        QVERIFY(entries(srv() + QStringLiteral("/Docs/D2")).isEmpty());
        QCOMPARE(readAll(docs + QStringLiteral("/T/r2.txt")), last);
    }

    // A file's move into a folder lands while the program renames the folder, the host's threads held in
    // turn: after the folder's rename is queued and before the mount moves the folder ("renameQueued"), or
    // taking the file's path before the folder's rename and listing the entry after it ("renameLanding").
    // The mount shows what the server has after it: the file a colleague then removes goes from the mount
    // too.
    void aRenameLandingAsTheMountMoves_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("pausedAt");
        for (const char* version : {"6.0.0.0", "7.0.0.0"})
            for (const char* step : {"renameQueued", "renameLanding"})
                QTest::addRow("%s, %s", step, version) << QString::fromLatin1(version) << QString::fromLatin1(step);
    }

    void aRenameLandingAsTheMountMoves()
    {
        QFETCH(QString, version);
        QFETCH(QString, pausedAt);
        m_server->setServerVersion(version);
        const QString pause = m_drive->pauseAt(pausedAt);
        const bool queued = pausedAt == QStringLiteral("renameQueued");
        // The folder's listing is not read again for the rename while the file's landing is held: the
        // rename would wait for that landing.
        const int window = queued ? 3000 : 6000;
        m_drive->setHostEnvironment(QStringLiteral("BKH_ATTRIBUTE_WINDOW_MS"), QString::number(window));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(readAll(docs + QStringLiteral("/e.txt")), QByteArray("original"));
        QCOMPARE(makeFolder(docs + QStringLiteral("/D")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        const auto pauseHost = [&] { return QFile(pause).open(QIODevice::WriteOnly); };
        // The file's move: made by the server, its answer held; or its landing held.
        TestServer::Fault moved;
        moved.endpoint = moveFile;
        moved.hang = true;
        moved.afterHandling = true;
        moved.times = 1;
        const int movedHeld = queued ? m_server->addFault(moved) : -1;
        QVERIFY(queued || pauseHost());
        QCOMPARE(renameError(docs + QStringLiteral("/e.txt"), docs + QStringLiteral("/D/r.txt")), 0);
        if (queued)
            QTRY_COMPARE_WITH_TIMEOUT(m_server->faultHits(movedHeld), 1, 10000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pause + QStringLiteral(".reached")), 10000);
        // The folder's rename after the file's reaches the server only once the mount has moved the folder.
        TestServer::Fault folder;
        folder.endpoint = moveFolder;
        folder.hang = true;
        folder.times = 1;
        const int folderHeld = m_server->addFault(folder);
        QVERIFY(!queued || pauseHost());
        const Beside renaming(pause, [&] { return renameError(docs + QStringLiteral("/D"), docs + QStringLiteral("/D2")); });
        if (queued) {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pause + QStringLiteral(".reached")), 10000);
            m_server->removeFault(movedHeld);
            m_server->releaseHangs();
        }
        // The other thread's step comes in between where nothing keeps it out (given 3 s).
        (void)QTest::qWaitFor([&] { return pendingChanges().first == (queued ? 1 : 2); }, 3000);
        QFile::remove(pause);
        QTRY_VERIFY_WITH_TIMEOUT(renaming.result() != -1, 10000);
        QCOMPARE(renaming.result(), 0);
        QCOMPARE(entries(docs + QStringLiteral("/D2")), QStringList{QStringLiteral("r.txt")});
        QTRY_COMPARE_WITH_TIMEOUT(m_server->faultHits(folderHeld), 1, 10000);
        m_server->removeFault(folderHeld);
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 30000);
        QCOMPARE(entries(docs + QStringLiteral("/D2")), QStringList{QStringLiteral("r.txt")});
        QVERIFY(!entries(docs).contains(QStringLiteral("D")));
        // A colleague's removal of the file shows on the mount once the folder's listing is read again.
        QVERIFY(QFile::remove(srv() + QStringLiteral("/Docs/D2/r.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(entries(docs + QStringLiteral("/D2")), QStringList(), 2 * window + 5000);
    }

    // A folder renamed twice, its first rename landing (held after it took the path the mount shows)
    // while the program removes the folder: the removal takes the place of the second rename, and nothing
    // of the folder stays on the mount.
    void aRenameLandingAsItsItemIsRemoved()
    {
        const QString pause = m_drive->pauseAt(QStringLiteral("renameLanding"));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(makeFolder(docs + QStringLiteral("/D")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        TestServer::Fault moved;
        moved.endpoint = moveFolder;
        moved.hang = true;
        moved.afterHandling = true;
        moved.times = 1;
        const int movedHeld = m_server->addFault(moved);
        QCOMPARE(renameError(docs + QStringLiteral("/D"), docs + QStringLiteral("/D2")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->faultHits(movedHeld), 1, 10000);
        QCOMPARE(renameError(docs + QStringLiteral("/D2"), docs + QStringLiteral("/D3")), 0);
        QVERIFY(QFile(pause).open(QIODevice::WriteOnly));
        m_server->removeFault(movedHeld);
        m_server->releaseHangs();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pause + QStringLiteral(".reached")), 10000);
        const Beside removing(pause, [&] { return removeError(docs + QStringLiteral("/D3"), true); });
        // The removal comes in between where nothing keeps it out (given 3 s).
        (void)QTest::qWaitFor([&] { return removing.result() != -1; }, 3000);
        QFile::remove(pause);
        QTRY_VERIFY_WITH_TIMEOUT(removing.result() != -1, 10000);
        QCOMPARE(removing.result(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QVERIFY(!QFileInfo::exists(srv() + QStringLiteral("/Docs/D2")));
        const QStringList shown = entries(docs);
        for (const QString& name : {QStringLiteral("D"), QStringLiteral("D2"), QStringLiteral("D3")})
            QVERIFY2(!shown.contains(name), qPrintable(name));
    }

    // A folder's make lands before the mount shows the folder (the host's threads held in turn): the mount
    // takes it for the server's, and lists what a colleague puts in it there.
    void aFolderMadeLandingBeforeItShows()
    {
        const QString pause = m_drive->pauseAt(QStringLiteral("folderQueued"));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        QCOMPARE(entries(docs).contains(QStringLiteral("D")), false);
        QVERIFY(QFile(pause).open(QIODevice::WriteOnly));
        const Beside making(pause, [&] { return makeFolder(docs + QStringLiteral("/D")); });
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(pause + QStringLiteral(".reached")), 10000);
        // The make comes in between where nothing keeps it out (at most a second).
        (void)QTest::qWaitFor([&] { return QFileInfo(srv() + QStringLiteral("/Docs/D")).isDir() && pendingChanges().first == 0; }, 1000);
        QFile::remove(pause);
        QTRY_VERIFY_WITH_TIMEOUT(making.result() != -1, 10000);
        QCOMPARE(making.result(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QVERIFY(QFileInfo(srv() + QStringLiteral("/Docs/D")).isDir());
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/D/c.txt"), "colleague"));
        QTRY_COMPARE_WITH_TIMEOUT(entries(docs + QStringLiteral("/D")), QStringList{QStringLiteral("c.txt")}, 10000);
        QCOMPARE(readAll(docs + QStringLiteral("/D/c.txt")), QByteArray("colleague"));
    }

    // A save not on the server yet whose name the mount no longer shows (a colleague removed the server's
    // file meanwhile): a program opening the name with O_CREAT gets that save, not an empty new file.
    void createOverAWaitingSaveKeepsIt()
    {
        DRIVE_START(*m_drive);
        const QString path = m_drive->path(QStringLiteral("Docs/e.txt"));
        QCOMPARE(readAll(path), QByteArray("original"));
        TestServer::Fault hang;
        hang.endpoint = upload;
        hang.hang = true;
        m_server->addFault(hang);
        QCOMPARE(save(path, "changed"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(upload).size(), 1, 10000);
        QVERIFY(QFile::remove(srv() + QStringLiteral("/Docs/e.txt")));
        retryNow();
        QTRY_VERIFY_WITH_TIMEOUT(!entries(m_drive->path(QStringLiteral("Docs"))).contains(QStringLiteral("e.txt")), 10000);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        // The create's answer shows the save's copy, as its reads do.
        struct stat shown {};
        QCOMPARE(::fstat(fd, &shown), 0);
        QCOMPARE(qint64(shown.st_size), qint64(7));
        char buffer[64] = {};
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
        ::close(fd);
        QCOMPARE(QByteArray(buffer, int(std::max<ssize_t>(got, 0))), QByteArray("changed"));
        m_server->releaseHangs();
    }

    // c.txt renamed away while the server holds that rename, b.txt renamed to c.txt behind it, and that
    // renamed over d.txt: the server's c.txt (b's bytes, once there) is the save of d.txt's to remove. When
    // the first rename lands, the name stays the save's: the mount does not show it, and a file renamed
    // onto it meanwhile replaces what the server will have there, as any rename over a file, where a
    // move would be refused again and again (the server has c.txt by then) and hold back every change
    // after it.
    void nameARenameOverFreesStaysTaken()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/b.txt"), "B"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/c.txt"), "C"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/d.txt"), "D"));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        const auto at = [&](const char* name) { return docs + QLatin1Char('/') + QLatin1String(name); };
        QCOMPARE(files(docs).size(), 5);
        // Each of the two renames answered a few seconds late, the second one only once the first is there.
        TestServer::Fault late;
        late.endpoint = moveFile;
        late.delayMs = 3000;
        late.times = 1;
        m_server->addFault(late);
        QCOMPARE(renameError(at("c.txt"), at("x.txt")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(moveFile).size(), 1, 10000);
        QCOMPARE(renameError(at("b.txt"), at("c.txt")), 0);
        QCOMPARE(renameError(at("c.txt"), at("d.txt")), 0);
        m_server->addFault(late);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(srv() + QStringLiteral("/Docs/x.txt")), 10000);
        QVERIFY(QFileInfo::exists(srv() + QStringLiteral("/Docs/b.txt")));
        QVERIFY(!entries(docs).contains(QStringLiteral("c.txt")));
        QCOMPARE(renameError(at("x.txt"), at("c.txt")), 0);
        const QMap<QString, QByteArray> expected{{QStringLiteral("c.txt"), "C"},
                                                 {QStringLiteral("d.txt"), "B"},
                                                 {QStringLiteral("e.txt"), "original"},
                                                 {QStringLiteral("Tree/Sub/t.txt"), "tree"}};
        // Read back as renamed while the second rename lands.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs/b.txt")), 10000);
        QCOMPARE(readAll(at("c.txt")), QByteArray("C"));
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 10000);
        QCOMPARE(m_server->requests(moveFile).size(), 2);
    }

    // e.txt renamed to f.txt (over a file there: a save of f.txt, or not), the server holding that rename
    // or save, and a new file made at a name it frees meanwhile: e.txt, or f.txt once the renamed file went
    // on to g.txt or was removed. The held request lands with the new file still open or closed (its save
    // waiting): the mount shows and reads the new file throughout, and the server ends with it beside the
    // renamed one (a save stopped by the rename on never writes at the name it left).
    void aRenameLandingKeepsANewFileAtAName_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("then");    // "new e.txt", "f.txt renamed on" or "f.txt removed"
        QTest::addColumn<bool>("over");
        QTest::addColumn<bool>("keptOpen");
        for (const char* version : {"6.0.0.0", "7.0.0.0"})
            for (const char* then : {"new e.txt", "f.txt renamed on", "f.txt removed"})
                for (const bool over : {false, true})
                    for (const bool keptOpen : {false, true})
                        QTest::addRow("%s%s, %s, %s", then, over ? ", over f.txt" : "", keptOpen ? "open" : "closed",
                                      version)
                            << QString::fromLatin1(version) << QString::fromLatin1(then) << over << keptOpen;
    }

    void aRenameLandingKeepsANewFileAtAName()
    {
        QFETCH(QString, version);
        QFETCH(QString, then);
        QFETCH(bool, over);
        QFETCH(bool, keptOpen);
        m_server->setServerVersion(version);
        if (over)
            QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/f.txt"), "replaced"));
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        const auto at = [&](const QString& name) { return docs + QLatin1Char('/') + name; };
        QCOMPARE(readAll(at(QStringLiteral("e.txt"))), QByteArray("original"));
        QMap<QString, QByteArray> expected{{QStringLiteral("Tree/Sub/t.txt"), "tree"}};
        // A rename over a file is a save of that file, the source removed after it.
        const QString endpoint = over ? upload : moveFile;
        TestServer::Fault held;
        held.endpoint = endpoint;
        held.hold = true;
        held.times = 1;
        const int fault = m_server->addFault(held);
        QCOMPARE(renameError(at(QStringLiteral("e.txt")), at(QStringLiteral("f.txt"))), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->faultHits(fault), 1, 10000);
        QString made = QStringLiteral("e.txt");
        if (then == QLatin1String("new e.txt")) {
            expected.insert(QStringLiteral("f.txt"), "original");
        } else if (then == QLatin1String("f.txt renamed on")) {
            QCOMPARE(renameError(at(QStringLiteral("f.txt")), at(QStringLiteral("g.txt"))), 0);
            expected.insert(QStringLiteral("g.txt"), "original");
            made = QStringLiteral("f.txt");
        } else {
            QCOMPARE(removeError(at(QStringLiteral("f.txt")), false), 0);
            made = QStringLiteral("f.txt");
        }
        const QByteArray fresh("a new file");
        const int fd = ::open(QFile::encodeName(at(made)).constData(), O_RDWR | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        auto closing = qScopeGuard([&] { ::close(fd); });
        QCOMPARE(::pwrite(fd, fresh.constData(), size_t(fresh.size()), 0), ssize_t(fresh.size()));
        if (!keptOpen) {
            closing.dismiss();
            QCOMPARE(::close(fd), 0);
        }
        expected.insert(made, fresh);
        QCOMPARE(files(docs), expected);
        m_server->removeFault(fault);
        m_server->releaseHangs();
        QTRY_VERIFY_WITH_TIMEOUT(answered(endpoint, {}) >= 1, 10000);
        const auto readThrough = [&] {
            QByteArray read(64, Qt::Uninitialized);
            const ssize_t got = ::pread(fd, read.data(), size_t(read.size()), 0);
            read.resize(std::max<ssize_t>(got, 0));
            return read;
        };
        // Read as the rename lands, and past the listings' lifetime.
        for (const int wait : {0, 500, 3500}) {
            QTest::qWait(wait);
            QCOMPARE(readAll(at(made)), fresh);
            if (keptOpen)
                QCOMPARE(readThrough(), fresh);
            QCOMPARE(files(docs), expected);
        }
        if (keptOpen) {
            closing.dismiss();
            QCOMPARE(::close(fd), 0);
        }
        retryNow();
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(files(docs), expected, 10000);
        QCOMPARE(readAll(at(made)), fresh);
    }

    // A folder renamed while the server holds the move of a file in it (its rename waits behind that one),
    // then renamed back: the rename is taken back, and returns while the move still hangs, the server
    // answering everything else (the host reads nothing from it that would wait for the folder the
    // kernel keeps locked for that very rename).
    void folderRenamedBackWhileAMoveInItHangs()
    {
        DRIVE_START(*m_drive);
        const QString docs = m_drive->path(QStringLiteral("Docs"));
        const auto at = [&](const char* name) { return docs + QLatin1Char('/') + QLatin1String(name); };
        QCOMPARE(readAll(at("Tree/Sub/t.txt")), QByteArray("tree"));
        TestServer::Fault hang;
        hang.endpoint = moveFile;
        hang.hang = true;
        const int held = m_server->addFault(hang);
        QCOMPARE(renameError(at("Tree/Sub/t.txt"), at("Tree/Sub/u.txt")), 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->faultHits(held), 1, 10000);
        QCOMPARE(renameError(at("Tree"), at("Bush")), 0);
        QCOMPARE(pendingChanges().first, 2);
        const Beside back(QString(), [&] { return renameError(at("Bush"), at("Tree")); });
        QTRY_VERIFY_WITH_TIMEOUT(back.result() != -1, 10000);
        QCOMPARE(back.result(), 0);
        QCOMPARE(m_server->faultHits(held), 1);
        QCOMPARE(pendingChanges().first, 1);
        QCOMPARE(entries(at("Tree/Sub")), QStringList{QStringLiteral("u.txt")});
        m_server->removeFault(held);
        m_server->releaseHangs();
        retryNow();
        const QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "original"},
                                                 {QStringLiteral("Tree/Sub/u.txt"), "tree"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(pendingChanges().first, 0, 10000);
        QCOMPARE(files(docs), expected);
        QCOMPARE(DriveHarness::answered(*m_server, moveFolder), 0);
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    int serverGone() { return DriveHarness::serverGone(*m_server); }

    /// The change at `endpoint` is held by a hanging server, or the server is gone; the fault's id.
    int withholdChange(Mode mode, const QString& endpoint)
    {
        if (mode != Mode::hanging)
            return serverGone();
        TestServer::Fault hang;
        hang.endpoint = endpoint;
        hang.hang = true;
        return m_server->addFault(hang);
    }

    /// The server answers again (`fault` goes, what hangs is let go): the host killed first (Mode::killed)
    /// starts again, otherwise what waits goes now. *back: when the server came back.
    void serverBack(Mode mode, int fault, QDateTime* back = nullptr)
    {
        if (mode == Mode::killed) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        }
        if (back)
            *back = QDateTime::currentDateTimeUtc();
        m_server->removeFault(fault);
        m_server->releaseHangs();
        if (mode == Mode::killed)
            DRIVE_START(*m_drive);
        else
            retryNow();
    }

    std::pair<int, qint64> pendingChanges() const { return m_drive->pendingChanges(); }

    int answered(const QString& endpoint, const QString& path) const { return DriveHarness::answered(*m_server, endpoint, path); }

    void retryNow() { m_drive->signalWorkingSet(); }

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveReusedNames)
#include "tst_DriveReusedNames.moc"
