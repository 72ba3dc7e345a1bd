// Four programs at once on one mount, each in a folder of its own below one share: creating,
// writing, appending, renaming and deleting files and folders, `rm -r`, and reading back what it
// wrote; the host killed with SIGKILL and the server gone for a while in the middle. Every read
// returns what was last written, every killed host exits, and at the end the server and the mount
// hold exactly the files the programs closed and did not delete, byte for byte, and nothing else.
#include "DriveHarness.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace mountview;
using Clock = std::chrono::steady_clock;

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// The file's bytes; "<missing>" when it cannot be opened, "<read error N>" when a read fails (an empty
// result must not hide a failed read).
QByteArray readBack(const QString& path)
{
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return QByteArrayLiteral("<missing>");
    QByteArray data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            return QByteArrayLiteral("<read error ") + QByteArray::number(error) + '>';
        }
        if (got == 0)
            break;
        data.append(buffer, got);
    }
    ::close(fd);
    return data;
}

QString describe(const QByteArray& seen)
{
    return seen.startsWith('<') && seen.endsWith('>') && seen.size() < 40 ? QString::fromLatin1(seen)
                                                                           : QStringLiteral("%1 bytes").arg(seen.size());
}

// What one program has made below its folder: closed files and the folders, by path below the share.
// The state every program shares with the test: when the drive is being disturbed, and what went wrong.
struct Run {
    std::atomic<bool> stopping{false};
    std::atomic<bool> hostDown{false};   // between a kill and the new host's start
    std::atomic<bool> disturbed{false};  // a kill or an outage is going on, or has just ended
    std::atomic<bool> outage{false};
    std::atomic<int> kills{0};
    std::mutex lock;
    QStringList findings;
    QStringList failedSteps;
    int operations = 0;
    int failedInDisturbance = 0;
    int failedWithHostDown = 0;   // a file open for writing then goes to "Unsent files"

    void note(const QString& finding)
    {
        std::lock_guard guard(lock);
        if (findings.size() < 40)
            findings.append(finding);
    }
};

class Program {
public:
    Program(int number, DriveHarness& drive, Run& run, quint64 seed)
        : m_root(QStringLiteral("w%1").arg(number))
        , m_drive(drive)
        , m_run(run)
        , m_random(seed + quint64(number) * 7919)
    {
    }

    const Tree& tree() const { return m_tree; }

    void loop()
    {
        if (::mkdir(encoded(mount(m_root)).constData(), 0755) != 0)
            return m_run.note(m_root + QStringLiteral(": mkdir failed: ") + QString::fromLocal8Bit(strerror(errno)));
        m_tree.folders.insert(m_root);
        for (int step = 0; !m_run.stopping; ++step) {
            while (m_run.hostDown && !m_run.stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const bool disturbed = m_run.disturbed;
            const bool hostWasUp = !m_run.hostDown;
            const Tree before = m_tree;
            QString what;
            const int error = act(&what);
            {
                std::lock_guard guard(m_run.lock);
                ++m_run.operations;
            }
            if (error == 0)
                continue;
            // A failed step either happened or did not; the mount tells which, once the host is back.
            const bool excused = disturbed || m_run.disturbed;
            if (!excused)
                m_run.note(QStringLiteral("%1 failed with %2 while nothing disturbed the drive").arg(what, QString::fromLocal8Bit(strerror(error))));
            else {
                std::lock_guard guard(m_run.lock);
                ++m_run.failedInDisturbance;
            }
            {
                std::lock_guard guard(m_run.lock);
                if (!hostWasUp || m_run.hostDown)
                    ++m_run.failedWithHostDown;
                if (m_run.failedSteps.size() < 400)
                    m_run.failedSteps.append(QStringLiteral("%1 (%2)").arg(what, QString::fromLocal8Bit(strerror(error))));
            }
            // Asked once the host and the server are back, so that only the step's outcome decides.
            while (m_run.disturbed && !m_run.stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            settle(before, QStringLiteral("%1 (%2)").arg(what, QString::fromLocal8Bit(strerror(error))));
        }
    }

private:
    QString mount(const QString& relative) const { return m_drive.path(QStringLiteral("Docs/") + relative); }

    QByteArray bytes(int step)
    {
        const int size = m_random.bounded(8) == 0 ? 200000 + m_random.bounded(200000) : m_random.bounded(20000);
        QByteArray data = QStringLiteral("%1 step %2\n").arg(m_root).arg(step).toUtf8();
        while (data.size() < size)
            data.append(char('a' + m_random.bounded(26)));
        return data.left(std::max<qsizetype>(size, 1));
    }

    QString anyFile()
    {
        const QStringList names = m_tree.files.keys();
        return names.isEmpty() ? QString() : names.at(m_random.bounded(int(names.size())));
    }

    QString anyFolder()
    {
        // Sorted: a set's order changes with each process's hash seed, and the seed must repeat the choices.
        QStringList folders = m_tree.folders.values();
        folders.sort();
        return folders.at(m_random.bounded(int(folders.size())));
    }

    QString freshName(const QString& folder, const QString& stem) { return folder + QStringLiteral("/%1%2").arg(stem).arg(m_counter++); }

    // One step; the tree says what it leaves when it succeeds. 0, or the errno of what failed.
    int act(QString* what)
    {
        const int choice = m_random.bounded(100);
        const QString file = anyFile();
        if (file.isEmpty() || choice < 20) {
            const QString path = freshName(anyFolder(), QStringLiteral("f"));
            const QByteArray data = bytes(m_counter);
            *what = QStringLiteral("create ") + path;
            m_tree.files.insert(path, data);
            return save(mount(path), data, O_TRUNC | O_EXCL);
        }
        if (choice < 35) {
            const QByteArray data = bytes(m_counter++);
            *what = QStringLiteral("rewrite ") + file;
            m_tree.files.insert(file, data);
            return save(mount(file), data);
        }
        if (choice < 45) {
            const QByteArray data = bytes(m_counter++).left(3000);
            *what = QStringLiteral("append to ") + file;
            m_tree.files[file].append(data);
            return save(mount(file), data, O_APPEND);
        }
        if (choice < 65) {
            *what = QStringLiteral("read ") + file;
            const int kills = m_run.kills;
            const bool outage = m_run.outage;
            const QByteArray seen = readBack(mount(file));
            // Only a host killed during the read, or a server gone, may fail it; what it answers is always
            // the last write.
            const bool failed = seen == "<missing>" || seen.startsWith("<read error");
            const bool excused = kills != m_run.kills || m_run.hostDown || outage || m_run.outage;
            if (seen != m_tree.files.value(file) && !(failed && excused))
                m_run.note(QStringLiteral("%1 read %2, not the %3 bytes last written (%4)")
                               .arg(file, describe(seen))
                               .arg(m_tree.files.value(file).size())
                               .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("hh:mm:ss.zzz"))));
            return 0;
        }
        if (choice < 75) {
            const QString target = freshName(anyFolder(), QStringLiteral("r"));
            *what = QStringLiteral("rename %1 to %2").arg(file, target);
            m_tree.files.insert(target, m_tree.files.take(file));
            return ::rename(encoded(mount(file)).constData(), encoded(mount(target)).constData()) == 0 ? 0 : errno;
        }
        if (choice < 82) {
            *what = QStringLiteral("unlink ") + file;
            m_tree.files.remove(file);
            return ::unlink(encoded(mount(file)).constData()) == 0 ? 0 : errno;
        }
        if (choice < 88 || m_tree.folders.size() == 1) {
            if (m_tree.folders.size() > 4)
                return 0;
            const QString folder = freshName(m_root, QStringLiteral("d"));
            *what = QStringLiteral("mkdir ") + folder;
            m_tree.folders.insert(folder);
            return ::mkdir(encoded(mount(folder)).constData(), 0755) == 0 ? 0 : errno;
        }
        QString folder;
        while (folder.isEmpty() || folder == m_root)
            folder = anyFolder();
        const QString prefix = folder + QLatin1Char('/');
        if (choice < 94) {
            const QString target = freshName(m_root, QStringLiteral("d"));
            *what = QStringLiteral("rename %1 to %2").arg(folder, target);
            m_tree.folders.remove(folder);
            m_tree.folders.insert(target);
            for (const QString& path : m_tree.files.keys())
                if (path.startsWith(prefix))
                    m_tree.files.insert(target + path.mid(folder.size()), m_tree.files.take(path));
            return ::rename(encoded(mount(folder)).constData(), encoded(mount(target)).constData()) == 0 ? 0 : errno;
        }
        // rm -r: what the program sees in the folder, then the folder.
        *what = QStringLiteral("rm -r ") + folder;
        m_tree.folders.remove(folder);
        for (const QString& path : m_tree.files.keys())
            if (path.startsWith(prefix))
                m_tree.files.remove(path);
        for (const QString& name : entries(mount(folder)))
            if (::unlink(encoded(mount(prefix + name)).constData()) != 0)
                return errno;
        return ::rmdir(encoded(mount(folder)).constData()) == 0 ? 0 : errno;
    }

    // After a failed step: each path it touched holds what it held before or what the step meant
    // it to hold; the tree takes what the mount shows.
    void settle(const Tree& before, const QString& what)
    {
        const Tree meant = m_tree;
        m_tree = before;
        QSet<QString> paths;
        for (const QString& path : before.files.keys() + meant.files.keys())
            if (before.files.value(path, "<none>") != meant.files.value(path, "<none>"))
                paths.insert(path);
        for (const QString& path : paths) {
            const QByteArray seen = readBack(mount(path));
            const QByteArray was = before.files.value(path, "<missing>");
            const QByteArray next = meant.files.value(path, "<missing>");
            if (seen == next && next != "<missing>")
                m_tree.files.insert(path, next);
            else if (seen == next)
                m_tree.files.remove(path);
            else if (seen != was)
                m_run.note(QStringLiteral("after %1 failed, %2 reads %3, neither before nor after").arg(what, path, describe(seen)));
            else if (seen == "<missing>")
                m_tree.files.remove(path);
        }
        for (const QString& folder : before.folders + meant.folders) {
            if (before.folders.contains(folder) == meant.folders.contains(folder))
                continue;
            struct stat st {};
            if (::stat(encoded(mount(folder)).constData(), &st) == 0 && S_ISDIR(st.st_mode))
                m_tree.folders.insert(folder);
            else
                m_tree.folders.remove(folder);
        }
        // A file of a folder that is gone is gone with it.
        for (const QString& path : m_tree.files.keys())
            if (!m_tree.folders.contains(path.left(path.lastIndexOf(QLatin1Char('/')))))
                m_tree.files.remove(path);
    }

    QString m_root;
    DriveHarness& m_drive;
    Run& m_run;
    QRandomGenerator m_random;
    Tree m_tree;
    int m_counter = 0;
};


} // namespace

class tst_DriveManyPrograms : public QObject {
    Q_OBJECT

private slots:
    void fourProgramsThroughAKillAndAnOutage_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("6.0.0.0") << QStringLiteral("6.0.0.0");
        QTest::newRow("7.0.0.0") << QStringLiteral("7.0.0.0");
    }

    void fourProgramsThroughAKillAndAnOutage()
    {
        QFETCH(QString, version);
        const quint64 seed = qEnvironmentVariableIsSet("BKH_MANY_SEED") ? qEnvironmentVariable("BKH_MANY_SEED").toULongLong()
                                                                       : quint64(QDateTime::currentMSecsSinceEpoch());
        qInfo() << "seed" << seed << "(BKH_MANY_SEED repeats it)";
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString srv = root.path() + QStringLiteral("/srv");
        QDir().mkpath(srv + QStringLiteral("/Docs"));
        TestServer::Options options{srv};
        options.version = version;
        options.port = DriveHarness::freePort();
        options.recordRequests = false;
        TestServer server(options);
        QVERIFY(server.start());
        DriveHarness drive(server);
        drive.writeSession({{"Docs"}});
        DRIVE_START(drive);

        Run run;
        std::list<Program> programs;
        for (int i = 0; i < 4; ++i)
            programs.emplace_back(i, drive, run, seed);
        const auto logOnFailure = qScopeGuard([&] {
            if (QTest::currentTestFailed())
                qDebug().noquote() << "seed" << seed << "failed steps:" << run.failedSteps.join(QStringLiteral("; "))
                                   << drive.hostOutput().right(6000);
        });
        std::vector<std::thread> threads;
        auto joinAll = qScopeGuard([&] {
            run.stopping = true;
            run.hostDown = false;
            for (std::thread& thread : threads)
                if (thread.joinable())
                    thread.join();
        });
        for (Program& program : programs)
            threads.emplace_back([&program] { program.loop(); });

        const auto work = [](int seconds) { QTest::qWait(seconds * 1000); };
        work(8);

        // The host killed while the programs work.
        run.disturbed = true;
        struct stat mounted {};
        QCOMPARE(::stat(encoded(drive.mountPoint()).constData(), &mounted), 0);
        run.hostDown = true;
        ++run.kills;
        QCOMPARE(::kill(pid_t(drive.hostPid()), SIGKILL), 0);
        if (!QTest::qWaitFor([&] { return drive.hostPid() == 0; }, 10000)) {
            run.note(QStringLiteral("the killed host did not exit within 10 s"));
            QFile abort(QStringLiteral("/sys/fs/fuse/connections/%1/abort").arg(minor(mounted.st_dev)));
            if (abort.open(QIODevice::WriteOnly))
                abort.write("1");
            QTRY_VERIFY_WITH_TIMEOUT(drive.hostPid() == 0, 10000);
        }
        DRIVE_START(drive);
        run.hostDown = false;
        work(2);
        run.disturbed = false;
        work(6);

        // The server gone while the programs work: what fails then is asked about once it is back.
        run.disturbed = true;
        run.outage = true;
        server.stop();
        work(8);
        QVERIFY(server.start());
        run.outage = false;
        work(3);
        run.disturbed = false;
        work(8);
        joinAll.dismiss();
        run.stopping = true;
        for (std::thread& thread : threads)
            thread.join();

        Tree expected;
        for (const Program& program : programs) {
            for (auto it = program.tree().files.constBegin(); it != program.tree().files.constEnd(); ++it)
                expected.files.insert(it.key(), it.value());
            expected.folders += program.tree().folders;
        }
        qInfo() << run.operations << "steps," << run.failedInDisturbance << "failed during the kill or the outage,"
                << expected.files.size() << "files left";
        QVERIFY2(run.findings.isEmpty(), qPrintable(run.findings.join(QStringLiteral("\n"))));
        const bool arrived = QTest::qWaitFor([&] { return differences(tree(srv + QStringLiteral("/Docs")), expected).isEmpty(); }, 30000);
        QVERIFY2(arrived, qPrintable(QStringLiteral("server: ") + differences(tree(srv + QStringLiteral("/Docs")), expected)));
        QVERIFY2(differences(tree(drive.path(QStringLiteral("Docs"))), expected).isEmpty(),
                 qPrintable(QStringLiteral("mount: ") + differences(tree(drive.path(QStringLiteral("Docs"))), expected)));
        // Only what was open for writing at the kill goes aside, never a closed file.
        QVERIFY2(files(drive.unsentFolder()).size() <= run.failedWithHostDown,
                 qPrintable(files(drive.unsentFolder()).keys().join(QStringLiteral(", "))));
        QCOMPARE(drive.brokenInvariants(), QString());
        drive.stop();
        QVERIFY2(differences(tree(srv + QStringLiteral("/Docs")), expected).isEmpty(),
                 qPrintable(QStringLiteral("server after the stop: ") + differences(tree(srv + QStringLiteral("/Docs")), expected)));
    }
};

QTEST_GUILESS_MAIN(tst_DriveManyPrograms)
#include "tst_DriveManyPrograms.moc"
