// The application's road to the drive: the domain manager client starts the host, adds the
// domain, signals, asks for URLs and downloads, disconnects and removes the domain.
#include "DriveHarness.h"
#include "tests/support/StoppedProcess.h"

#include "platform/fileprovider/DomainControl.h"
#include "platform/fileprovider/DomainManagerClient.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>

#include <cerrno>
#include <csignal>
#include <dirent.h>

namespace control = platform::fileprovider::DomainControl;

namespace {

// `done` tells an answer from the defaults: without one the other fields say nothing about the
// host, so the tests check it first.
struct State {
    bool done = false;
    bool mounted = false;
    bool connected = false;
    QString mountPath;
};

/// Asks the host's state and waits for the answer.
State stateOf(fp::DomainManagerClient& client)
{
    State state;
    client.domainState([&state](bool mounted, bool connected, const QString& mountPath) {
        state = {true, mounted, connected, mountPath};
    });
    // The answer arrives through the event loop, which qWaitFor keeps running. After 20 seconds
    // without one the state is returned with `done` still false.
    QTest::qWaitFor([&] { return state.done; }, 20000);
    return state;
}

// What a completion reported. An empty `error` means success only once `done` is set.
struct Result {
    bool done = false;
    std::optional<QString> value;
    std::optional<QString> error;
};

/// Waits in the event loop for a completion.
bool waitFor(const Result& result, int ms = 60000)
{
    return QTest::qWaitFor([&] { return result.done; }, ms);
}

// The completion writes through a reference, so the result has to stay in scope until it has run.
fp::DomainManagerClient::Done into(Result& result)
{
    return [&result](const std::optional<QString>& error) {
        result.error = error;
        result.done = true;
    };
}

// As into(), for calls that also give a text, such as the mount path or a URL.
fp::DomainManagerClient::TextDone textInto(Result& result)
{
    return [&result](const std::optional<QString>& value, const std::optional<QString>& error) {
        result.value = value;
        result.error = error;
        result.done = true;
    };
}

} // namespace

// The tests share one home, one mount point and, but for the last, one bus name. Each that starts
// a host under the shared name removes the domain and waits until the name is free, so that the
// next one begins with a host of its own.
class tst_DomainManagerClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // The host the client starts inherits this HOME, so it mounts in a folder of this test.
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/.cache")));
        // Spelled out here rather than asked of the client, so that the path addDomain() returns
        // can be checked against it.
        m_mountPoint = m_home.path() + QStringLiteral("/CloudStorage/Brackenhold-BrackenholdFileProvider");
        // The process id keeps test runs going on at the same time on one session bus from
        // reaching each other's host.
        m_busName = QStringLiteral("com.brackenhold.FileProvider.ClientTest%1").arg(QCoreApplication::applicationPid());
    }

    void cleanupTestCase()
    {
        // Only finds a mount when a test ended early. The lazy unmount (-z) detaches it even while
        // it is in use, before the temporary home is deleted.
        if (DriveHarness::isMounted(m_mountPoint))
            DriveHarness::run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_mountPoint});
    }

    void theApplicationsRoad()
    {
        // In CI a missing bus is a failure, so that the test cannot drop out unnoticed; elsewhere
        // it is skipped.
        if (!QDBusConnection::sessionBus().isConnected()) {
            if (DriveHarness::inCI())
                QFAIL("no session bus");
            QSKIP("no session bus");
        }
        QVERIFY(!fp::DomainManagerClient::hostExecutable().isEmpty());
        QDir().mkpath(m_home.path() + QStringLiteral("/srv/Docs/Sub"));
        QFile file(m_home.path() + QStringLiteral("/srv/Docs/a.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("contents of a");
        file.close();
        TestServer server(TestServer::Options{m_home.path() + QStringLiteral("/srv")});
        QVERIFY(server.start());
        DriveHarness session(server);
        session.writeSession({{"Docs"}});
        // writeSession pointed this process's XDG_CONFIG_HOME at the session; the host inherits it.

        fp::DomainManagerClient client(nullptr, m_busName);
        // Handed over before the mount, as the application does: the settings hold no token.
        client.setSessionTokenSource([&server] { return std::optional<QString>(server.options().token); });
        QList<bool> mountedStates;
        connect(&client, &fp::DomainManagerClient::domainStateChanged, this,
                [&](bool mounted, bool, const QString&) { mountedStates.append(mounted); });
        // A failed check returns from the method at once, so the clean-up sits in a guard. It is
        // declared after the client and the list of states, and so runs while both still exist. If
        // the host does not remove the mount, fusermount3 does.
        auto removeAtEnd = qScopeGuard([&] {
            Result removed;
            client.removeAllDomains(into(removed));
            waitFor(removed, 20000);
            if (DriveHarness::isMounted(m_mountPoint))
                DriveHarness::run(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_mountPoint});
        });

        Result added;
        client.addDomain(QStringLiteral("Brackenhold File Provider"), QStringLiteral("Brackenhold File Provider"),
                         textInto(added));
        QVERIFY(waitFor(added));
        // Skipped only outside CI and only where mounting is not possible at all; any other error
        // fails the test with the host's own text.
        if (added.error) {
            if (!DriveHarness::inCI() && DriveHarness::mountUnavailable())
                QSKIP(qPrintable(*added.error));
            QFAIL(qPrintable(*added.error));
        }
        QCOMPARE(added.value.value_or(QString()), m_mountPoint);
        QVERIFY(DriveHarness::isMounted(m_mountPoint));
        const State serving = stateOf(client);
        QVERIFY(serving.done && serving.mounted && serving.connected);
        QCOMPARE(serving.mountPath, m_mountPoint);

        Result signalled;
        client.signalEnumerator(QString::fromLatin1(control::rootIdentifier), into(signalled));
        QVERIFY(waitFor(signalled));
        QVERIFY(!signalled.error);
        QCOMPARE(QDir(m_mountPoint + QStringLiteral("/Docs")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
                 (QStringList{"Sub", "a.txt"}));

        Result url;
        client.getUserVisibleURL(QStringLiteral("Docs\\a.txt"), textInto(url));
        QVERIFY(waitFor(url));
        // Identifiers separate names with backslashes, so "Docs\a.txt" has to come back as the
        // file URL of Docs/a.txt below the mount point.
        QCOMPARE(url.value.value_or(QString()), QUrl::fromLocalFile(m_mountPoint + QStringLiteral("/Docs/a.txt")).toString());
        Result unknown;
        client.getUserVisibleURL(QStringLiteral("Docs\\missing.txt"), textInto(unknown));
        QVERIFY(waitFor(unknown));
        QVERIFY(unknown.error);

        // A requested download lands in the content cache: opening needs no range read.
        Result downloaded;
        client.requestDownload(QStringLiteral("Docs\\a.txt"), into(downloaded));
        QVERIFY(waitFor(downloaded));
        QVERIFY2(!downloaded.error, qPrintable(downloaded.error.value_or(QString())));
        // The count runs from the server's start, so exactly one read also shows that nothing
        // before the download fetched the contents. The same count after the file is read through
        // the mount shows that the bytes came from the cache.
        QCOMPARE(server.requests(QStringLiteral("/api/v1/file/ReadFile2")).size(), 1);
        QFile mounted(m_mountPoint + QStringLiteral("/Docs/a.txt"));
        QVERIFY(mounted.open(QIODevice::ReadOnly));
        QCOMPARE(mounted.readAll(), QByteArray("contents of a"));
        mounted.close();
        QCOMPARE(server.requests(QStringLiteral("/api/v1/file/ReadFile2")).size(), 1);

        // Disconnected, nothing reaches the server.
        Result disconnected;
        client.disconnect(QStringLiteral("offline"), into(disconnected));
        QVERIFY(waitFor(disconnected));
        QVERIFY(!disconnected.error);
        const int before = server.requests().size();
        // The contents are in the cache from the download above, yet opening must fail while
        // disconnected, and without a request to the server.
        QVERIFY(!QFile(m_mountPoint + QStringLiteral("/Docs/a.txt")).open(QIODevice::ReadOnly));
        QCOMPARE(server.requests().size(), before);
        const State offline = stateOf(client);
        // Disconnecting leaves the mount in place; only `connected` changes.
        QVERIFY(offline.done && offline.mounted && !offline.connected);
        Result reconnected;
        client.reconnect(into(reconnected));
        QVERIFY(waitFor(reconnected));
        QVERIFY(QFile(m_mountPoint + QStringLiteral("/Docs/a.txt")).open(QIODevice::ReadOnly));

        Result removed;
        client.removeAllDomains(into(removed));
        QVERIFY(waitFor(removed));
        QVERIFY(!removed.error);
        // The reply can come before the host has left the bus, so the name is waited for. Only
        // then is the mount checked.
        QVERIFY(QTest::qWaitFor([&] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(m_busName).value(); },
                                15000));
        QVERIFY(!DriveHarness::isMounted(m_mountPoint));
        // The change of state arrives as a signal of its own, possibly after the reply, so the
        // last one recorded is waited for.
        QVERIFY(QTest::qWaitFor([&] { return !mountedStates.isEmpty() && !mountedStates.last(); }, 5000));
        // No host on the bus: nothing mounted, and the host is not started for the question.
        const State gone = stateOf(client);
        QVERIFY(gone.done && !gone.mounted && gone.mountPath.isEmpty());
        // Would fail if asking for the state had started a host.
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(m_busName).value());
    }

    // A file where the drive's folder should be: the host refuses to mount over it and says why.
    void aFileAtTheMountFolder()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus");
        QVERIFY(QDir().mkpath(QFileInfo(m_mountPoint).path()));
        // An empty folder left at the mount point would keep the file from being created. rmdir()
        // removes nothing that has contents, and its failing when there is no folder does not
        // matter.
        QDir().rmdir(m_mountPoint);
        QFile blocker(m_mountPoint);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.write("not a folder");
        blocker.close();
        const auto removeBlocker = qScopeGuard([&] { QFile::remove(m_mountPoint); });
        fp::DomainManagerClient client(nullptr, m_busName);
        Result added;
        client.addDomain(QStringLiteral("Brackenhold File Provider"), QStringLiteral("Brackenhold File Provider"),
                         textInto(added));
        QVERIFY(waitFor(added));
        QVERIFY(added.error);
        // Compared in full because the text tells the user which file is in the way and what to do
        // about it.
        QCOMPARE(*added.error, QStringLiteral("%1 is a file where the drive's folder should be. Move or rename that file, "
                                              "then log off and sign in again").arg(m_mountPoint));
        QVERIFY(!DriveHarness::isMounted(m_mountPoint));
        // The refusal must leave the user's file where it was.
        QVERIFY(QFileInfo(m_mountPoint).isFile());
        Result removed;
        // The host runs although it did not mount, so it still has to be told to end before the
        // name is free again.
        client.removeAllDomains(into(removed));
        QVERIFY(waitFor(removed));
        QVERIFY(QTest::qWaitFor([&] { return !QDBusConnection::sessionBus().interface()->isServiceRegistered(m_busName).value(); },
                                15000));
    }

    // A program that holds the host's name and never answers: the client finds out from a short
    // ping and says so within seconds, instead of waiting on its calls' long time-out.
    void aSilentHolderOfTheName()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus");
        // A name of its own keeps the stopped host apart from the one the other tests use.
        const QString busName = m_busName + QStringLiteral("Silent");
        QProcess holder;
        holder.start(fp::DomainManagerClient::hostExecutable(), {QStringLiteral("--bus-name"), busName});
        QVERIFY(holder.waitForStarted());
        // Ends the holder on every way out of the test. SIGCONT first undoes the stop, and the
        // guard runs before the QProcess is destroyed.
        const auto endHolder = qScopeGuard([&] {
            ::kill(pid_t(holder.processId()), SIGCONT);
            holder.kill();
            holder.waitForFinished(5000);
        });
        // The host must own the name before it is stopped; stopped earlier, it would never take
        // it, and there would be no silent holder to test.
        QVERIFY(QTest::qWaitFor([&] { return QDBusConnection::sessionBus().interface()->isServiceRegistered(busName).value(); },
                                15000));
        // A stopped process keeps its bus connection and with it the name, but handles no calls.
        QVERIFY(testsupport::stopProcess(holder.processId()));
        fp::DomainManagerClient client(nullptr, busName);
        Result added;
        QElapsedTimer clock;
        clock.start();
        client.addDomain(QStringLiteral("Brackenhold File Provider"), QStringLiteral("Brackenhold File Provider"),
                         textInto(added));
        // Waits up to 20 seconds although the answer must come within 10, so that a slow one fails
        // with the time it took and not just as missing.
        QVERIFY(waitFor(added, 20000));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(added.error.value_or(QString()),
                 QStringLiteral("the program that holds the drive's name %1 on the session bus does not answer").arg(busName));
    }

private:
    // Deleted with the test object, after cleanupTestCase() has unmounted what may be left in it.
    QTemporaryDir m_home;
    QString m_mountPoint;
    QString m_busName;
};

QTEST_GUILESS_MAIN(tst_DomainManagerClient)
#include "tst_DomainManagerClient.moc"
