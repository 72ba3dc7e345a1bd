// Saves on the drive go to the server in the background: a close is local, a pending save survives
// a killed host and a sign-out, a rename over a file never loses the server's original, and a save
// sent late never overwrites a colleague's newer one.
#include "DriveHarness.h"

#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace control = platform::fileprovider::DomainControl;

using mountview::files;
using mountview::readAll;
using mountview::save;
using Files = QMap<QString, QByteArray>;

class tst_DriveWriteBack : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "original"));
        TestServer::Options options{srv()};
        options.version = QStringLiteral("6.0.0.0");
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
    }

    void cleanup()
    {
        m_drive.reset();
        m_server->stop();
        m_server.reset();
        QDir(srv()).removeRecursively();
    }

    // At 7.0.0.0 every upload pauses 4 s before its end: a copy of many files must not wait for them.
    void copyReturnsBeforeTheUploads()
    {
        m_server->setServerVersion(QStringLiteral("7.0.0.0"));
        m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}});
        DRIVE_START(*m_drive);
        QTemporaryDir local;
        QMap<QString, QByteArray> expected;
        for (int i = 0; i < 100; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i, 3, 10, QLatin1Char('0'));
            expected.insert(QStringLiteral("Many/") + name, QByteArray::number(i).repeated(100));
            QVERIFY(DriveHarness::writeFile(local.path(), QStringLiteral("Many/") + name, expected.last()));
        }
        QCOMPARE(DriveHarness::run(QStringLiteral("cp"), {QStringLiteral("-r"), local.path() + QStringLiteral("/Many"),
                                                           m_drive->path(QStringLiteral("Docs"))}),
                 0);
        QCOMPARE(m_server->requests(QStringLiteral("/api/v1/file/WriteFile5End")).size(), 0);
        expected.insert(QStringLiteral("e.txt"), "original");
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 240000);
    }

    // The host dies right after the close, its upload hung: the next host on the same cache sends it.
    void killedHostSendsAtNextStart()
    {
        DRIVE_START(*m_drive);
        TestServer::Fault hang;
        hang.endpoint = QStringLiteral("/api/v1/file/SetLength");
        hang.hang = true;
        const int id = m_server->addFault(hang);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), "saved before the kill"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        m_server->removeFault(id);
        m_server->releaseHangs();
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("original"));
        // A restarted host clears the dead mount its predecessor left.
        DRIVE_START(*m_drive);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("saved before the kill"), 30000);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("saved before the kill"));
    }

    // An editor's save: a temporary written, then renamed over the file. Whatever the server refuses,
    // its original stays until the new bytes are whole there, and the mount shows the new contents.
    void editorSaveKeepsTheOriginal_data()
    {
        QTest::addColumn<QStringList>("refused");
        QTest::newRow("moves refused") << QStringList{QStringLiteral("/api/v1/file/MoveFile")};
        // Every write of the block writer: a refused length stops the upload before any block.
        QTest::newRow("writes refused for a while")
            << QStringList{QStringLiteral("/api/v1/file/SetLength"), QStringLiteral("/api/v1/file/WriteFile3")};
    }

    void editorSaveKeepsTheOriginal()
    {
        QFETCH(QStringList, refused);
        DRIVE_START(*m_drive);
        QList<int> faults;
        for (const QString& endpoint : refused) {
            TestServer::Fault fault;
            fault.endpoint = endpoint;
            fault.status = 500;
            fault.body = "{\"Message\":\"refused\"}";
            faults.append(m_server->addFault(fault));
        }
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/.e.txt.swp")), "new contents"), 0);
        QCOMPARE(::rename(QFile::encodeName(m_drive->path(QStringLiteral("Docs/.e.txt.swp"))).constData(),
                          QFile::encodeName(m_drive->path(QStringLiteral("Docs/e.txt"))).constData()),
                 0);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("new contents"));
        if (refused.size() > 1) {
            // The temporary's own upload is refused too: only a length refused for the file itself counts.
            const auto lengthRefused = [this] {
                for (const TestServer::RecordedRequest& request : m_server->requests(QStringLiteral("/api/v1/file/SetLength")))
                    if (request.status == 500 && request.query.value(QStringLiteral("path")).endsWith(QStringLiteral("\\e.txt")))
                        return true;
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(lengthRefused(), 20000);
            QCOMPARE(files(srv() + QStringLiteral("/Docs")).value(QStringLiteral("e.txt")), QByteArray("original"));
            QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("new contents"));
            for (const int id : faults)
                m_server->removeFault(id);
        }
        // The next try (after its back-off) brings the new bytes; the temporary never shows there.
        const QMap<QString, QByteArray> expected{{QStringLiteral("e.txt"), "new contents"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QCOMPARE(QDir(m_drive->path(QStringLiteral("Docs"))).entryList(QDir::Files | QDir::Hidden), QStringList{"e.txt"});
    }

    // Renames and saves while every write is refused: the mount shows their outcome at once (also once
    // the kernel asks again), and the server ends with it when writes are taken again, with no entry
    // left of a name renamed away.
    void renamesWhileSavesWait_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("expected");   // name=contents, on the mount and then the server
        QTest::newRow("a file renamed over another, renamed over a third")
            << QStringList{"rename d.txt c.txt", "rename c.txt e.txt"} << QStringList{"e.txt=D"};
        QTest::newRow("two files renamed over one")
            << QStringList{"rename d.txt e.txt", "rename c.txt e.txt"} << QStringList{"e.txt=C"};
        QTest::newRow("a file renamed onto a name renamed away")
            << QStringList{"rename e.txt d.txt", "rename c.txt e.txt"} << QStringList{"d.txt=original", "e.txt=C"};
        QTest::newRow("a new file on a name renamed away, moved on")
            << QStringList{"rename e.txt d.txt", "save e.txt new", "rename e.txt f.txt"}
            << QStringList{"c.txt=C", "d.txt=original", "f.txt=new"};
    }

    void renamesWhileSavesWait()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, expected);
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/c.txt"), "C"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/d.txt"), "D"));
        DRIVE_START(*m_drive);
        const QList<int> ids = mountview::refuseEveryWrite(*m_server);
        const auto mounted = [this](const QString& name) { return QFile::encodeName(m_drive->path("Docs/" + name)); };
        for (const QString& step : steps) {
            const QStringList words = step.split(QLatin1Char(' '));
            if (words.first() == QStringLiteral("rename"))
                QVERIFY2(::rename(mounted(words[1]).constData(), mounted(words[2]).constData()) == 0, qPrintable(step));
            else
                QCOMPARE(save(m_drive->path("Docs/" + words[1]), words[2].toUtf8()), 0);
        }
        QMap<QString, QByteArray> want;
        for (const QString& file : expected)
            want.insert(file.section(QLatin1Char('='), 0, 0), file.section(QLatin1Char('='), 1).toUtf8());
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), want);
        QTest::qWait(1200); // the kernel's entries and attributes last a second
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), want);

        // The faults go between two tries of each save: a try refused only in part would mix its bytes
        // with the server's.
        for (auto it = want.constBegin(); it != want.constEnd(); ++it)
            if (readAll(srv() + QStringLiteral("/Docs/") + it.key()) != it.value())
                QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\") + it.key()
                                                                        + QStringLiteral(" failed")),
                                         20000);
        for (const int id : ids)
            m_server->removeFault(id);
        m_drive->call(QString::fromLatin1(control::methodSignalEnumerator), {QString::fromLatin1(control::workingSetIdentifier)});
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), want, 30000);
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), want);
    }

    // Renamed while its upload is in flight: the contents land under the new name only.
    void renameDuringWriteBack()
    {
        DRIVE_START(*m_drive);
        TestServer::Fault slow;
        slow.endpoint = QStringLiteral("/api/v1/file/SetLength");
        slow.delayMs = 1500;
        slow.times = 1;
        const int id = m_server->addFault(slow);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), "renamed save"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        QCOMPARE(::rename(QFile::encodeName(m_drive->path(QStringLiteral("Docs/e.txt"))).constData(),
                          QFile::encodeName(m_drive->path(QStringLiteral("Docs/r.txt"))).constData()),
                 0);
        const QMap<QString, QByteArray> expected{{QStringLiteral("r.txt"), "renamed save"}};
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
    }

    void newFileLeavesItsNameAsItsTryLands_data()
    {
        QTest::addColumn<QString>("leaving");
        // Renamed onto the name afterwards: a new file, or a file the server has.
        QTest::addColumn<QString>("renamedOnto");
        QTest::addColumn<bool>("beforeItLands");
        QTest::addColumn<Files>("expected");
        QTest::addColumn<QString>("takenAs");   // the name the new file is given
        const QByteArray first = mountview::patterned(4320);
        const QString n = QStringLiteral("n.bin");
        for (const bool before : {false, true}) {
            const char* when = before ? ", the new file closed before the length lands" : "";
            QTest::addRow("renamed%s", when) << "m.bin" << QString() << before
                                             << Files{{"e.txt", "original"}, {"m.bin", first}, {"n.bin", "second"}} << n;
            QTest::addRow("renamed over a file%s", when) << "e.txt" << QString() << before
                                                         << Files{{"e.txt", first}, {"n.bin", "second"}} << n;
            QTest::addRow("unlinked%s", when) << "" << QString() << before << Files{{"e.txt", "original"}, {"n.bin", "second"}} << n;
            QTest::addRow("renamed, another renamed onto it%s", when)
                << "m.bin" << "o.bin" << before << Files{{"e.txt", "original"}, {"m.bin", first}, {"n.bin", "second"}} << n;
            QTest::addRow("renamed, a file of the server's renamed onto it%s", before ? ", before the length lands" : "")
                << "m.bin" << "e.txt" << before << Files{{"m.bin", first}, {"n.bin", "original"}} << n;
        }
        // The share takes N.bin for n.bin: the new file's upload waits for the length all the same.
        QTest::addRow("renamed, the new file closed before the length lands, in another case")
            << "m.bin" << QString() << true << Files{{"e.txt", "original"}, {"m.bin", first}, {"N.bin", "second"}}
            << QStringLiteral("N.bin");
        // What the length made at n.bin is ours all the same: it goes first, and the rename is not refused.
        QTest::addRow("renamed, a file of the server's renamed onto it in another case, before the length lands")
            << "m.bin" << "e.txt" << true << Files{{"m.bin", first}, {"N.bin", "original"}} << QStringLiteral("N.bin");
    }

    // A new file leaves its name (renamed, renamed over another, unlinked) while its first upload's
    // length, which makes the file on the server, is still on its way: the zeros it leaves there are
    // ours, so a new file that takes the name later (saved there or renamed onto it before its own
    // upload) writes over them instead of going up beside them as if they were a colleague's (the
    // mount showing the zeros under the name). A new file closed there before the length lands goes up
    // only once it has: the length landing after its upload would cut or pad it on the server.
    void newFileLeavesItsNameAsItsTryLands()
    {
        QFETCH(QString, leaving);
        QFETCH(QString, renamedOnto);
        QFETCH(bool, beforeItLands);
        QFETCH(Files, expected);
        QFETCH(QString, takenAs);
        DRIVE_START(*m_drive);
        const QString name = m_drive->path(QStringLiteral("Docs/n.bin"));
        leaveAsTheLengthIsOnItsWay(name, leaving, beforeItLands ? 6000 : 1500);
        if (QTest::currentTestFailed())
            return;
        if (!beforeItLands)
            QTRY_VERIFY_WITH_TIMEOUT(lengthLanded(), 20000);
        const QString again = m_drive->path(QStringLiteral("Docs/") + takenAs);
        if (!renamedOnto.isEmpty()) {
            // A new one renamed before its own upload starts (it waits for a quiet second).
            const QString other = m_drive->path(QStringLiteral("Docs/") + renamedOnto);
            if (renamedOnto == QStringLiteral("o.bin"))
                QCOMPARE(save(other, "second"), 0);
            QCOMPARE(::rename(QFile::encodeName(other).constData(), QFile::encodeName(again).constData()), 0);
        } else {
            QCOMPARE(save(again, "second"), 0);
        }
        if (beforeItLands) {
            QVERIFY(!firstLengthAnswered());
            QTRY_VERIFY_WITH_TIMEOUT(firstLengthAnswered(), 20000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")), expected, 30000);
        QTest::qWait(1500);
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), expected);
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), expected);
    }

    void newFileLeavesOurBytesAtNoName_data()
    {
        QTest::addColumn<QString>("leaving");
        QTest::addColumn<QString>("then");
        QTest::addColumn<Files>("expected");
        const QByteArray first = mountview::patterned(4320);
        QTest::newRow("renamed") << "m.bin" << QString() << Files{{"Docs/e.txt", "original"}, {"Docs/m.bin", first}};
        QTest::newRow("renamed over a file") << "e.txt" << QString() << Files{{"Docs/e.txt", first}};
        QTest::newRow("unlinked") << "" << QString() << Files{{"Docs/e.txt", "original"}};
        QTest::newRow("folder renamed while the removal waits")
            << "m.bin" << "folder renamed" << Files{{"Again/e.txt", "original"}, {"Again/m.bin", first}};
        QTest::newRow("host killed before the removal")
            << "m.bin" << "host killed" << Files{{"Docs/e.txt", "original"}, {"Docs/m.bin", first}};
        QTest::newRow("listed while the length's answer is held")
            << "m.bin" << "listed" << Files{{"Docs/e.txt", "original"}, {"Docs/m.bin", first}};
        QTest::newRow("a colleague's file there before the removal")
            << "m.bin" << "colleague"
            << Files{{"Docs/e.txt", "original"}, {"Docs/m.bin", first}, {"Docs/n.bin", "colleague's"}};
        QTest::newRow("a colleague's file renamed there before the removal")
            << "m.bin" << "colleague renamed" << Files{{"Docs/m.bin", first}, {"Docs/n.bin", "original"}};
        QTest::newRow("made again and unlinked while the length is on its way")
            << "" << "made again" << Files{{"Docs/e.txt", "original"}};
        QTest::newRow("removal held past the host's wait, then a new file there")
            << "m.bin" << "removal held" << Files{{"Docs/e.txt", "original"}, {"Docs/m.bin", first}, {"Docs/n.bin", "new"}};
        QTest::newRow("its folder emptied and removed while the length is on its way") << "" << "folder removed" << Files{};
        QTest::newRow("refused for its size after its try was cut short")
            << "n.bin" << "refused for its size" << Files{{"Docs/e.txt", "original"}};
    }

    // The same, and no file takes the name again: what the length made there is ours and no file of the
    // program's, so it goes from the server once that request has ended (every try's, also one stopped
    // before a later file of the name), and the mount never shows it meanwhile; a colleague's file found
    // there instead stays and shows. A rename of the folder meanwhile goes at once, and the removal
    // follows the name there; a kill before it goes leaves it journaled. A removal the server holds past
    // the host's wait for an answer is waited for before a new file there goes up. A folder left holding
    // only that on the server is removed once it has gone. So is what a new file refused for its size
    // left at its own name.
    void newFileLeavesOurBytesAtNoName()
    {
        QFETCH(QString, leaving);
        QFETCH(QString, then);
        QFETCH(Files, expected);
        const bool refusedForSize = then == QStringLiteral("refused for its size");
        if (refusedForSize)
            m_drive->writeSession({{"Docs"}}, {{"userName", QStringLiteral("ann@example.com")}, {"mapDriveSizeLimit", double(sizeLimit)}});
        DRIVE_START(*m_drive);
        if (refusedForSize) {
            // Its try is cut short once the length has made the file.
            TestServer::Fault block;
            block.endpoint = QStringLiteral("/api/v1/file/WriteFile3");
            block.path = QStringLiteral("Docs/n.bin");
            block.status = 500;
            m_server->addFault(block);
        }
        const QString name = m_drive->path(QStringLiteral("Docs/n.bin"));
        // Made on the server after the name was left, its answer held: the removal waits for it.
        const bool answerHeld = then == QStringLiteral("listed") || then.startsWith(QStringLiteral("colleague"));
        leaveAsTheLengthIsOnItsWay(name, leaving, 3000, answerHeld || then == QStringLiteral("folder removed") ? 6000 : 0);
        if (QTest::currentTestFailed())
            return;
        QString folder = QStringLiteral("Docs");
        if (answerHeld) {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(srv() + QStringLiteral("/Docs/n.bin")), 10000);
            QVERIFY(!lengthLanded());
            if (then == QStringLiteral("colleague")) {
                QTest::qWait(1100); // the server's dates count whole seconds
                QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/n.bin"), "colleague's"));
            } else if (then == QStringLiteral("colleague renamed")) {
                // Of no size a try of ours leaves: theirs, shown as soon as the listing has it.
                QCOMPARE(::rename(QFile::encodeName(srv() + QStringLiteral("/Docs/e.txt")).constData(),
                                  QFile::encodeName(srv() + QStringLiteral("/Docs/n.bin")).constData()),
                         0);
                const QDBusMessage reply = m_drive->call(QString::fromLatin1(control::methodSignalEnumerator), {folder});
                QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
                QTRY_COMPARE_WITH_TIMEOUT(readAll(name), QByteArray("original"), 3000);
                QVERIFY(!lengthLanded());
            } else {
                const QDBusMessage reply = m_drive->call(QString::fromLatin1(control::methodSignalEnumerator), {folder});
                QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
                QVERIFY(!files(m_drive->path(folder)).contains(QStringLiteral("n.bin")));
                QVERIFY(!QFileInfo::exists(name));
                QVERIFY(!lengthLanded());
            }
        } else if (then == QStringLiteral("made again")) {
            // A file of that name for a moment, which takes the stopped try as its own and leaves it again.
            QCOMPARE(save(name, "again"), 0);
            QCOMPARE(::unlink(QFile::encodeName(name).constData()), 0);
            QVERIFY(!lengthLanded());
        } else if (then == QStringLiteral("removal held")) {
            TestServer::Fault held;
            held.endpoint = QStringLiteral("/api/v1/file/DeleteFile");
            held.path = QStringLiteral("Docs/n.bin");
            held.delayMs = 35000;
            held.times = 1;
            const int removal = m_server->addFault(held);
            QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(removal) >= 1, 20000);
            // Past the host's wait; the server answers other requests meanwhile.
            QTest::qWait(31000);
            const QDBusMessage reply = m_drive->call(QString::fromLatin1(control::methodSignalEnumerator),
                                                     {QString::fromLatin1(control::workingSetIdentifier)});
            QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
            QCOMPARE(save(name, "new"), 0);
            QTRY_VERIFY_WITH_TIMEOUT(removalAnswered(), 10000);
        } else if (then == QStringLiteral("folder renamed")) {
            TestServer::Fault slowMove;
            slowMove.endpoint = QStringLiteral("/api/v1/folder/MoveDirectory");
            slowMove.delayMs = 6000;
            slowMove.times = 1;
            const int move = m_server->addFault(slowMove);
            QCOMPARE(::rename(QFile::encodeName(m_drive->path(QStringLiteral("Docs"))).constData(),
                              QFile::encodeName(m_drive->path(QStringLiteral("Moved"))).constData()),
                     0);
            // Sent while the length is still on its way: the removal to come holds nothing back.
            QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(move) >= 1, 2000);
            QVERIFY(!lengthLanded());
            QCOMPARE(::rename(QFile::encodeName(m_drive->path(QStringLiteral("Moved"))).constData(),
                              QFile::encodeName(m_drive->path(QStringLiteral("Again"))).constData()),
                     0);
            folder = QStringLiteral("Again");
        } else if (then == QStringLiteral("folder removed")) {
            // The folder looks empty on the mount; on the server it holds what the try made until its removal.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(srv() + QStringLiteral("/Docs/n.bin")), 10000);
            QCOMPARE(::unlink(QFile::encodeName(m_drive->path(QStringLiteral("Docs/e.txt"))).constData()), 0);
            QCOMPARE(::rmdir(QFile::encodeName(m_drive->path(QStringLiteral("Docs"))).constData()), 0);
            QVERIFY(!lengthLanded());
        } else if (refusedForSize) {
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\n.bin failed")), 20000);
            QVERIFY(lengthLanded());
            const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CLOEXEC);
            QVERIFY2(fd >= 0, strerror(errno));
            const int written = ::pwrite(fd, "x", 1, sizeLimit) < 0 ? errno : 0;
            ::close(fd);
            QCOMPARE(written, EFBIG);
        } else if (then == QStringLiteral("host killed")) {
            QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
            QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(lengthLanded(), 20000);
            QCOMPARE(QFileInfo(srv() + QStringLiteral("/Docs/n.bin")).size(), qint64(4320));
            DRIVE_START(*m_drive);
        }
        QTRY_VERIFY_WITH_TIMEOUT(lengthLanded(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(files(srv()), expected, 30000);
        if (then == QStringLiteral("folder removed"))
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(srv() + QStringLiteral("/Docs")), 30000);
        QTest::qWait(1500);
        QCOMPARE(files(srv()), expected);
        Files shown;
        for (auto file = expected.cbegin(); file != expected.cend(); ++file)
            shown.insert(file.key().section(QLatin1Char('/'), 1), file.value());
        // Shown once the removal has looked at it.
        if (then.startsWith(QStringLiteral("colleague")))
            QTRY_COMPARE_WITH_TIMEOUT(files(m_drive->path(folder)), shown, 10000);
        QCOMPARE(files(m_drive->path(folder)), shown);
    }

    // A listing the server answered while a save was still on its way arrives after the save has
    // ended: the file keeps the size and contents of the save, not the server's older ones.
    void listingFromBeforeASaveDoesNotUndoIt()
    {
        DRIVE_START(*m_drive);
        QCOMPARE(QDir(m_drive->path(QStringLiteral("Docs"))).entryList(QDir::Files), QStringList{"e.txt"});
        TestServer::Fault hang;
        hang.endpoint = QStringLiteral("/api/v1/file/SetLength");
        hang.hang = true;
        hang.times = 1;
        const int held = m_server->addFault(hang);
        const QByteArray saved(5000, 'n');
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), saved), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(held) >= 1, 20000);

        TestServer::Fault late;
        late.endpoint = QStringLiteral("/api/v1/folder/GetChildren*");
        late.afterHandling = true;
        late.delayMs = 3000;
        late.times = 1;
        const int slow = m_server->addFault(late);
        std::thread signal([this] {
            m_drive->call(QString::fromLatin1(control::methodSignalEnumerator), {QStringLiteral("Docs")});
        });
        const auto joined = qScopeGuard([&] {
            if (signal.joinable())
                signal.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(slow) >= 1, 20000);
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("original"));
        m_server->releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), saved, 20000);
        signal.join();
        QCOMPARE(QFileInfo(m_drive->path(QStringLiteral("Docs/e.txt"))).size(), qint64(saved.size()));
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), saved);
    }

    // d.txt renamed away, a.txt renamed onto its name and then over a new a.txt while those renames wait
    // for the server, and a new d.txt made: the server's d.txt is the one a.txt's save removes. The new
    // file's save waits for that removal instead of taking our own entry for a colleague's and going up
    // beside it.
    void newFileWhereARenamedFileLeft()
    {
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/a.txt"), "A"));
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/d.txt"), "D"));
        DRIVE_START(*m_drive);
        QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/a.txt"))), QByteArray("A"));
        const auto mounted = [this](const QString& name) { return QFile::encodeName(m_drive->path("Docs/" + name)); };
        TestServer::Fault held;
        held.endpoint = QStringLiteral("/api/v1/file/MoveFile");
        held.hang = true;
        held.times = 1;
        const int hung = m_server->addFault(held);
        QCOMPARE(::rename(mounted("d.txt").constData(), mounted("b.txt").constData()), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(hung) >= 1, 20000);
        QCOMPARE(::rename(mounted("a.txt").constData(), mounted("d.txt").constData()), 0);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/a.txt")), "new a"), 0);
        QCOMPARE(::rename(mounted("d.txt").constData(), mounted("a.txt").constData()), 0);
        // The save that removes the server's d.txt is refused a while.
        TestServer::Fault refused;
        refused.status = 500;
        refused.path = QStringLiteral("Docs/a.txt");
        QList<int> faults;
        for (const char* endpoint : {"/api/v1/file/SetLength", "/api/v1/file/WriteFile*"}) {
            refused.endpoint = QString::fromLatin1(endpoint);
            faults.append(m_server->addFault(refused));
        }
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/d.txt")), "new d"), 0);
        m_server->releaseHangs();
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostOutput().contains(QStringLiteral("write-back of Docs\\a.txt failed")), 20000);
        QTest::qWait(3000);   // the new d.txt's save is due meanwhile
        for (const int fault : faults)
            m_server->removeFault(fault);
        m_drive->call(QString::fromLatin1(control::methodSignalEnumerator), {QString::fromLatin1(control::workingSetIdentifier)});
        const Files want{{"a.txt", "A"}, {"b.txt", "D"}, {"d.txt", "new d"}, {"e.txt", "original"}};
        const bool landed = mountview::eventually([&] { return files(srv() + QStringLiteral("/Docs")) == want; }, 30000);
        QTest::qWait(1500);
        QVERIFY2(landed, qPrintable(QStringList(files(srv() + QStringLiteral("/Docs")).keys()).join(", ")));
        QCOMPARE(files(srv() + QStringLiteral("/Docs")), want);
        QCOMPARE(files(m_drive->path(QStringLiteral("Docs"))), want);
    }

    // A save sent after a restart whose server file a colleague changed meanwhile goes up beside it.
    void replayedSaveKeepsBoth()
    {
        DRIVE_START(*m_drive);
        TestServer::Fault hang;
        hang.endpoint = QStringLiteral("/api/v1/file/SetLength");
        hang.hang = true;
        const int id = m_server->addFault(hang);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), "my save"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        QCOMPARE(::kill(pid_t(m_drive->hostPid()), SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_drive->hostPid() == 0, 10000);
        m_server->removeFault(id);
        m_server->releaseHangs();
        QTest::qWait(1100); // the server's dates count whole seconds
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/e.txt"), "colleague's save"));
        DRIVE_START(*m_drive);
        QTRY_VERIFY_WITH_TIMEOUT(files(srv() + QStringLiteral("/Docs")).values().contains("my save"), 30000);
        const QMap<QString, QByteArray> onServer = files(srv() + QStringLiteral("/Docs"));
        QCOMPARE(onServer.size(), 2);
        QCOMPARE(onServer.value(QStringLiteral("e.txt")), QByteArray("colleague's save"));
        const QString kept = onServer.lastKey() == QStringLiteral("e.txt") ? onServer.firstKey() : onServer.lastKey();
        QVERIFY2(kept.startsWith(QStringLiteral("e ")) && kept.endsWith(QStringLiteral(".txt")), qPrintable(kept));
        QCOMPARE(onServer.value(kept), QByteArray("my save"));
    }

    // Signed out with a save pending: sent at the next sign-in of the same user, kept in the unsent
    // files of another's.
    void signOutKeepsPendingSaves_data()
    {
        QTest::addColumn<QString>("nextUser");
        QTest::newRow("same user") << QStringLiteral("ann@example.com");
        QTest::newRow("another user") << QStringLiteral("bob@example.com");
    }

    void signOutKeepsPendingSaves()
    {
        QFETCH(QString, nextUser);
        DRIVE_START(*m_drive);
        // Every way of writing refused until the host has stopped.
        const QList<int> ids = mountview::refuseEveryWrite(*m_server);
        QCOMPARE(save(m_drive->path(QStringLiteral("Docs/e.txt")), "pending at sign-out"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(ids.first()) + m_server->faultHits(ids.last()) >= 1, 20000);
        m_drive->stop();
        for (const int id : ids)
            m_server->removeFault(id);
        QCOMPARE(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("original"));

        m_drive->writeSession({{"Docs"}}, {{"userName", nextUser}});
        DRIVE_START(*m_drive);
        const QString unsent = m_drive->home() + QStringLiteral("/.local/share/brackenhold/Unsent files/e.txt");
        if (nextUser == QStringLiteral("ann@example.com")) {
            QTRY_COMPARE_WITH_TIMEOUT(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("pending at sign-out"), 30000);
            QVERIFY(!QFile::exists(unsent));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(readAll(unsent), QByteArray("pending at sign-out"), 10000);
            QCOMPARE(readAll(srv() + QStringLiteral("/Docs/e.txt")), QByteArray("original"));
            QCOMPARE(readAll(m_drive->path(QStringLiteral("Docs/e.txt"))), QByteArray("original"));
        }
    }

private:
    /// Saves a new file at `name` whose first length reaches the server `delayMs` late, and takes it from its
    /// name (renamed to `leaving` beside it, or unlinked when that is empty) while the length is on its way.
    // `answerHeldMs`: once made on the server, the length's answer waits that long too.
    void leaveAsTheLengthIsOnItsWay(const QString& name, const QString& leaving, int delayMs, int answerHeldMs = 0)
    {
        TestServer::Fault slow;
        slow.endpoint = QStringLiteral("/api/v1/file/SetLength");
        slow.path = QStringLiteral("Docs/n.bin");
        slow.delayMs = delayMs;
        slow.times = 1;
        if (answerHeldMs > 0) {
            TestServer::Fault held = slow;
            held.afterHandling = true;
            held.delayMs = answerHeldMs;
            m_server->addFault(held);
        }
        const int id = m_server->addFault(slow);
        QCOMPARE(save(name, mountview::patterned(4320)), 0);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        if (leaving == QFileInfo(name).fileName())
            return;   // it stays at its name
        if (leaving.isEmpty())
            QCOMPARE(::unlink(QFile::encodeName(name).constData()), 0);
        else
            QCOMPARE(::rename(QFile::encodeName(name).constData(),
                              QFile::encodeName(QFileInfo(name).path() + QLatin1Char('/') + leaving).constData()),
                     0);
    }

    bool lengthLanded() const
    {
        for (const TestServer::RecordedRequest& request : m_server->requests(QStringLiteral("/api/v1/file/SetLength")))
            if (request.status == 200 && request.query.value(QStringLiteral("path")).endsWith(QStringLiteral("n.bin")))
                return true;
        return false;
    }
    // The first length of n.bin the server got has been answered.
    bool firstLengthAnswered() const
    {
        for (const TestServer::RecordedRequest& request : m_server->requests(QStringLiteral("/api/v1/file/SetLength")))
            if (request.query.value(QStringLiteral("path")).endsWith(QStringLiteral("n.bin")))
                return request.status != 0;
        return false;
    }
    // The first removal of n.bin the server got has been answered.
    bool removalAnswered() const
    {
        for (const TestServer::RecordedRequest& request : m_server->requests(QStringLiteral("/api/v1/file/DeleteFile")))
            if (request.query.value(QStringLiteral("path")).endsWith(QStringLiteral("n.bin")))
                return request.status != 0;
        return false;
    }
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    static constexpr qint64 sizeLimit = 1 << 20;
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveWriteBack)
#include "tst_DriveWriteBack.moc"
