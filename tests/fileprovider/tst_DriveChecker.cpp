// A seeded random checker in the manner of fsx: writes, reads, truncates, closes and renames through
// the mount, every read checked against a model of the files, with a few server failures injected, the
// files' folder renamed while their saves wait or go up, colleagues' saves straight into the server's
// folder (half of them of the size ours has), with BKH_CHECKER_OUTAGES=1 the server gone for seconds
// at a time (a colleague saving meanwhile, and folders made, files and folders renamed and removed
// in a folder of their own, NamesChecker), and the host stopped once and killed three times on the
// way, twice with files open (a new host on the same cache takes over its pending saves; what was open
// goes to the unsent folder); at the end the server holds what the model holds, keep-both copies
// included. BKH_CHECKER_SEED and BKH_CHECKER_VERSION choose another seed and server version.
#include "DriveHarness.h"
#include "NamesChecker.h"

#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

namespace control = platform::fileprovider::DomainControl;

namespace {

using Kept = QList<std::pair<QString, QByteArray>>;   // the file's name, the bytes kept beside it

/// A folder's files as the model holds them: the checker's own names, and the keep-both copies
/// ("a MMddyyyy HHmmss.bin" for "a.bin") by the name they were kept beside, sorted. Anything else
/// goes to `strange`.
void sortOut(const QMap<QString, QByteArray>& files, const QStringList& names, QMap<QString, QByteArray>* plain,
             Kept* kept, QStringList* strange)
{
    static const QRegularExpression keptCopy(QStringLiteral("^(.+) \\d{8} \\d{6}\\.bin$"));
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const QRegularExpressionMatch match = keptCopy.match(it.key());
        if (names.contains(it.key()))
            plain->insert(it.key(), it.value());
        else if (match.hasMatch() && names.contains(match.captured(1) + QStringLiteral(".bin")))
            kept->append({match.captured(1) + QStringLiteral(".bin"), it.value()});
        else
            strange->append(it.key());
    }
    std::sort(kept->begin(), kept->end());
}

} // namespace

class tst_DriveChecker : public QObject {
    Q_OBJECT

private slots:
    void randomOperationsMatchTheModel_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("outages");
        const QByteArray seed = qgetenv("BKH_CHECKER_SEED");
        const QByteArray version = qgetenv("BKH_CHECKER_VERSION");
        // The server gone for seconds four times: BKH_CHECKER_OUTAGES=1.
        const bool outages = qEnvironmentVariableIntValue("BKH_CHECKER_OUTAGES") == 1;
        const quint32 chosen = seed.isEmpty() ? 20261212u : seed.toUInt();
        const QString at = version.isEmpty() ? QStringLiteral("6.0.0.0") : QString::fromLatin1(version);
        QTest::addRow("%s seed %u%s", qPrintable(at), chosen, outages ? " with outages" : "") << chosen << at << outages;
    }

    void randomOperationsMatchTheModel()
    {
        QFETCH(quint32, seed);
        QFETCH(QString, version);
        QFETCH(bool, outages);
        qInfo("seed %u at %s (BKH_CHECKER_SEED, BKH_CHECKER_VERSION and BKH_CHECKER_OUTAGES repeat it)", seed,
              qPrintable(version));
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString srv = root.path() + QStringLiteral("/srv");
        QDir().mkpath(srv + QStringLiteral("/Docs/D1"));
        TestServer::Options options{srv};
        options.version = version;
        TestServer server(options);
        QVERIFY(server.start());
        DriveHarness drive(server);
        drive.writeSession({{"Docs"}});
        DRIVE_START(drive);
        // With the outages, folders made, files and folders renamed and removed while the server is gone, in a
        // folder of their own.
        NamesChecker nameChanges(drive.path(QStringLiteral("Docs/N")), srv + QStringLiteral("/Docs/N"), seed);
        if (outages)
            QVERIFY(nameChanges.populate());

        const QStringList names = {"a.bin", "b.bin", "c.bin", "d.bin"};
        // What the program sees, what its last close left (what a kill falls back to), the files written
        // since their last close, and the saves kept beside a colleague's.
        QMap<QString, QByteArray> model;
        QMap<QString, QByteArray> closed;
        QSet<QString> dirty;
        Kept kept;
        QString folder = QStringLiteral("D1");
        QMap<QString, int> open;
        QRandomGenerator random(seed);
        const auto path = [&](const QString& name) {
            return QFile::encodeName(drive.path("Docs/" + folder + "/" + name));
        };
        const auto serverPath = [&](const QString& name) { return srv + "/Docs/" + folder + "/" + name; };
        const auto bytes = [&](int size) {
            QByteArray data(size, Qt::Uninitialized);
            for (char& c : data)
                c = char(random.bounded(256));
            return data;
        };
        // A close is local: it answers 0 even while the server refuses the save.
        const auto closeFile = [&](const QString& name) {
            const int fd = open.take(name);
            if (::close(fd) != 0)
                return errno;
            closed.insert(name, model.value(name));
            dirty.remove(name);
            return 0;
        };
        int unexpectedCloses = 0;
        const auto closeAll = [&] {
            for (const QString& name : open.keys())
                if (closeFile(name) != 0)
                    ++unexpectedCloses;
        };
        const auto fdOf = [&](const QString& name) {
            if (!open.contains(name)) {
                const int fd = ::open(path(name).constData(), O_RDWR | O_CREAT, 0644);
                if (fd >= 0)
                    open.insert(name, fd);
                if (!model.contains(name)) {
                    model.insert(name, QByteArray());
                    dirty.insert(name);
                }
                return fd;
            }
            return open.value(name);
        };
        const auto writeAt = [&](const QString& name, qint64 offset, const QByteArray& data) {
            const int fd = fdOf(name);
            if (fd < 0 || ::pwrite(fd, data.constData(), size_t(data.size()), offset) != ssize_t(data.size()))
                return false;
            QByteArray& file = model[name];
            if (file.size() < offset + data.size())
                file.append(QByteArray(offset + data.size() - file.size(), '\0'));
            file.replace(offset, data.size(), data);
            dirty.insert(name);
            return true;
        };
        const auto signalChanges = [&] {
            const QDBusMessage reply = drive.call(QString::fromLatin1(control::methodSignalEnumerator),
                                                  {QString::fromLatin1(control::workingSetIdentifier)});
            return reply.type() == QDBusMessage::ReplyMessage;
        };
        // A colleague's save straight into the server's folder, dated apart from anything the host saw.
        time_t colleaguesDate = 1600000000;
        const auto colleagueSaves = [&](const QString& name, const QByteArray& data) {
            QFile file(serverPath(name));
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
                return false;
            file.close();
            colleaguesDate += 3600;
            const utimbuf times{colleaguesDate, colleaguesDate};
            return ::utime(QFile::encodeName(serverPath(name)).constData(), &times) == 0;
        };
        const auto readServer = [&](const QString& name) {
            QFile file(serverPath(name));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
        };

        QStringList history;
        // A failed call says why: the errno, read before anything else can change it.
        const auto failure = [](const QString& what, int op, int error) {
            return QStringLiteral("%1 at op %2: %3").arg(what).arg(op).arg(QString::fromLocal8Bit(strerror(error)));
        };
        const auto logOnFailure = qScopeGuard([&] {
            if (QTest::currentTestFailed())
                qDebug().noquote() << history.mid(std::max(0, int(history.size()) - (qEnvironmentVariableIsSet("BKH_CHECKER_HISTORY") ? qEnvironmentVariableIntValue("BKH_CHECKER_HISTORY") : 30))).join(QLatin1Char(' '))
                                   << drive.hostOutput();
        });
        int failuresInjected = 0;
        int keptSaves = 0;
        int takenFromServer = 0;
        int folderRenames = 0;
        int lostOpenCopies = 0;
        int outageCount = 0;
        int keptThroughOutages = 0;
        int sameSizeColleagues = 0;
        int outageFault = -1;
        int openAtKills = 0;
        const auto goneFault = [&] {
            TestServer::Fault gone;
            gone.dropConnection = true;
            return server.addFault(gone);
        };
        // While the server cannot be reached, ours is saved and a colleague saves the same file, of the
        // same size, on the server: once the server is back, ours goes up beside theirs.
        const auto colleagueSavesInOutage = [&](int op) {
            const QString name = names.at(random.bounded(int(names.size())));
            if (!model.contains(name))
                return true;
            // Ours has reached the server first, as in the colleagues' saves below.
            if (!QTest::qWaitFor([&] { return readServer(name) == model.value(name); }, 30000))
                return false;
            if (fdOf(name) < 0)
                return false;
            outageFault = goneFault();
            if (!writeAt(name, random.bounded(qint64(model.value(name).size()) + 1), bytes(1 + random.bounded(4096)))
                || closeFile(name) != 0)
                return false;
            const QByteArray ours = model.value(name);
            const QByteArray theirs = bytes(int(ours.size()));
            history.append(QStringLiteral("%1:colleague-in-outage:%2").arg(op).arg(name));
            if (!colleagueSaves(name, theirs))
                return false;
            QTest::qWait(3000);   // ours tries and cannot reach the server meanwhile
            server.removeFault(std::exchange(outageFault, -1));
            kept.append({name, ours});
            std::sort(kept.begin(), kept.end());
            if (!QTest::qWaitFor([&] { return mountview::files(srv + "/Docs/" + folder).values().contains(ours); }, 30000)
                || readServer(name) != theirs) {
                qDebug() << "our save of" << name << "was not kept beside the colleague's after the outage at op" << op
                         << "ours" << ours.size() << "theirs" << theirs.size() << "server" << readServer(name).size()
                         << (readServer(name) == ours) << mountview::files(srv + "/Docs/" + folder).keys();
                return false;
            }
            model.insert(name, theirs);
            closed.insert(name, theirs);
            ++keptThroughOutages;
            return signalChanges()
                   && mountview::eventually([&] { return mountview::readAll(QString::fromLocal8Bit(path(name))) == theirs; },
                                            10000);
        };
        for (int op = 0; op < 10000; ++op) {
            if (outages && op % 2500 == 1100) {
                // The server goes away for a few seconds while the files are written, read, closed and
                // renamed over each other (all of it local); nothing goes aside for it.
                closeAll();
                QVERIFY2(colleagueSavesInOutage(op), qPrintable(QStringLiteral("the outage at op %1").arg(op)));
                history.append(QStringLiteral("%1:outage").arg(op));
                // An open asks the server: the files are opened before it goes.
                for (const QString& name : model.keys()) {
                    const int error = mountview::errnoOf(fdOf(name) < 0 ? -1 : 0);
                    QVERIFY2(error == 0, qPrintable(failure("open " + name, op, error)));
                }
                // The name changes' folder is read whole before it goes.
                {
                const QString differ = nameChanges.mountDiffers();
                QVERIFY2(differ.isEmpty(), qPrintable(differ + QStringLiteral(" (the last changes: ") + nameChanges.lastChanges() + QLatin1Char(')')));
            }
                outageFault = goneFault();
                ++outageCount;
            }
            if (outageFault >= 0 && op % 2500 == 1200)
                QTest::qWait(3000);
            if (outageFault >= 0 && (op % 2500 == 1150 || op % 2500 == 1250)) {
                // Offline, before and after the listings' lifetime has passed.
                const QString failed = nameChanges.change(30);
                QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("name changes at op %1: %2").arg(op).arg(failed)));
            }
            if (outageFault >= 0 && op % 2500 == 1300) {
                closeAll();
                server.removeFault(std::exchange(outageFault, -1));
                QVERIFY(signalChanges());
                (void)QTest::qWaitFor([&] { return nameChanges.serverDiffers().isEmpty(); }, 30000);
                QVERIFY2(nameChanges.serverDiffers().isEmpty(),
                         qPrintable(QStringLiteral("the name changes made offline at op %1 on the server: %2 (the last changes: %3)")
                                        .arg(op)
                                        .arg(nameChanges.serverDiffers(), nameChanges.lastChanges())));
                {
                const QString differ = nameChanges.mountDiffers();
                QVERIFY2(differ.isEmpty(), qPrintable(differ + QStringLiteral(" (the last changes: ") + nameChanges.lastChanges() + QLatin1Char(')')));
            }
            }
            if (op == 3000 || op == 5000 || op == 6500 || op == 8500) {
                // Pending saves survive a stopped host and a killed one alike. A file still open at a
                // kill falls back to its last closed state (a new one is gone); what was written since
                // goes to the unsent folder, never to the server.
                const bool withOpenFiles = op == 5000 || op == 8500;
                QMap<QString, QByteArray> openCopies;
                if (withOpenFiles) {
                    const QString written = names.at(random.bounded(int(names.size())));
                    const qint64 offset = random.bounded(qint64(model.value(written).size()) + 1);
                    const int error = mountview::errnoOf(writeAt(written, offset, bytes(1 + random.bounded(4096))) ? 0 : -1);
                    QVERIFY2(error == 0, qPrintable(failure("write " + written, op, error)));
                    for (const QString& name : open.keys())
                        if (dirty.contains(name))
                            openCopies.insert(name, model.value(name));
                    openAtKills += int(open.size());
                    history.append(QStringLiteral("%1:kill-open:%2").arg(op).arg(QStringList(open.keys()).join(',')));
                } else {
                    closeAll();
                    history.append(QStringLiteral("%1:%2").arg(op).arg(op == 3000 ? "stop" : "kill"));
                }
                if (op == 3000) {
                    drive.stop();
                } else {
                    QCOMPARE(::kill(pid_t(drive.hostPid()), SIGKILL), 0);
                    QTRY_VERIFY_WITH_TIMEOUT(drive.hostPid() == 0, 10000);
                }
                for (const QString& name : open.keys()) {
                    ::close(open.take(name));   // the mount is gone: whatever it answers
                    if (closed.contains(name))
                        model.insert(name, closed.value(name));
                    else
                        model.remove(name);
                }
                dirty.clear();
                DRIVE_START(drive);
                const auto unsentHas = [&](const QByteArray& copy) {
                    const QList<QByteArray> unsent = mountview::files(drive.unsentFolder()).values();
                    return unsent.contains(copy);
                };
                for (auto it = openCopies.constBegin(); it != openCopies.constEnd(); ++it) {
                    QVERIFY2(mountview::eventually([&] { return unsentHas(it.value()); }, 10000),
                             qPrintable(QStringLiteral("the open copy of %1 is not in the unsent folder at op %2")
                                            .arg(it.key())
                                            .arg(op)));
                    ++lostOpenCopies;
                }
            }
            if (op % 800 == 400 && outageFault < 0) {
                // A colleague saves one of the files on the server. Ours has gone up first (nothing of
                // ours in flight that the protocol could not stop); then either it is left alone (the
                // mount takes the colleague's bytes) or it is written here, open or closed and waiting,
                // before its save starts (ours goes up beside the colleague's under the keep-both name).
                const QString name = names.at(random.bounded(int(names.size())));
                if (!model.contains(name))
                    continue;
                if (open.contains(name)) {
                    const int error = closeFile(name);
                    QVERIFY2(error == 0, qPrintable(failure("close " + name, op, error)));
                }
                QVERIFY2(QTest::qWaitFor([&] { return readServer(name) == model.value(name); }, 30000),
                         qPrintable(QStringLiteral("%1 did not reach the server before op %2").arg(name).arg(op)));
                QTest::qWait(300);
                const int variant = random.bounded(3);
                // Half of them of the very size ours has (the last save, or the one about to be made): only
                // our own mark, never the size, tells our save from theirs.
                const bool sameSize = random.bounded(2) == 0;
                QByteArray theirs = bytes(1 + random.bounded(4096));
                history.append(QStringLiteral("%1:colleague%2:%3").arg(op).arg(variant).arg(name));
                if (variant == 0) {
                    if (sameSize)
                        theirs = bytes(int(model.value(name).size()));
                    QVERIFY(colleagueSaves(name, theirs));
                    ++takenFromServer;
                } else {
                    const int error =
                        mountview::errnoOf(writeAt(name, random.bounded(qint64(model.value(name).size()) + 1), bytes(1 + random.bounded(4096))) ? 0 : -1);
                    QVERIFY2(error == 0, qPrintable(failure("write " + name, op, error)));
                    if (sameSize)
                        theirs = bytes(int(model.value(name).size()));
                    if (variant == 1) { // the file open on the mount
                        QVERIFY(colleagueSaves(name, theirs));
                        const int error = closeFile(name);
                        QVERIFY2(error == 0, qPrintable(failure("close " + name, op, error)));
                    } else { // our save waiting for its quiet moment
                        const int error = closeFile(name);
                        QVERIFY2(error == 0, qPrintable(failure("close " + name, op, error)));
                        QVERIFY(colleagueSaves(name, theirs));
                    }
                    const QByteArray ours = model.value(name);
                    kept.append({name, ours});
                    std::sort(kept.begin(), kept.end());
                    QVERIFY2(QTest::qWaitFor(
                                 [&] {
                                     return mountview::files(srv + "/Docs/" + folder).values().contains(ours);
                                 },
                                 30000),
                             qPrintable(QStringLiteral("our save of %1 was not kept beside the colleague's at op %2")
                                            .arg(name)
                                            .arg(op)));
                    QCOMPARE(readServer(name), theirs);
                    ++keptSaves;
                }
                sameSizeColleagues += sameSize ? 1 : 0;
                model.insert(name, theirs);
                closed.insert(name, theirs);
                QVERIFY(signalChanges());
                QVERIFY2(mountview::eventually([&] { return mountview::readAll(QString::fromLocal8Bit(path(name))) == theirs; },
                                               10000),
                         qPrintable(QStringLiteral("the mount does not show the colleague's %1 at op %2").arg(name).arg(op)));
                continue;
            }
            if (random.bounded(200) == 0 && outageFault < 0) {
                // The files' folder is renamed while their saves wait or go up, with files open.
                const QString other = folder == QStringLiteral("D1") ? QStringLiteral("D2") : QStringLiteral("D1");
                history.append(QStringLiteral("%1:folder>%2").arg(op).arg(other));
                const int error = mountview::errnoOf(::rename(QFile::encodeName(drive.path("Docs/" + folder)).constData(),
                                                              QFile::encodeName(drive.path("Docs/" + other)).constData()));
                QVERIFY2(error == 0, qPrintable(failure("rename " + folder + " to " + other, op, error)));
                folder = other;
                ++folderRenames;
                continue;
            }
            const QString name = names.at(random.bounded(int(names.size())));
            const int kind = random.bounded(100);
            history.append(QStringLiteral("%1:%2:%3").arg(op).arg(kind).arg(name));
            // While the server is gone only the files open before it went are written, read and closed.
            if (outageFault >= 0 && (!open.contains(name) || kind >= 92))
                continue;
            if (kind < 40) { // write
                const qint64 offset = random.bounded(qint64(model.value(name).size()) + 2048);
                history.last() += QStringLiteral("@%1").arg(offset);
                const int error = mountview::errnoOf(writeAt(name, offset, bytes(1 + random.bounded(4096))) ? 0 : -1);
                QVERIFY2(error == 0, qPrintable(failure("write " + name, op, error)));
            } else if (kind < 70) { // read
                if (!model.contains(name))
                    continue;
                const int fd = fdOf(name);
                QVERIFY2(fd >= 0, qPrintable(failure("open " + name, op, errno)));
                const QByteArray& file = model[name];
                const qint64 offset = random.bounded(qint64(file.size()) + 1);
                const qint64 length = random.bounded(8192);
                QByteArray read(length, Qt::Uninitialized);
                const ssize_t got = ::pread(fd, read.data(), size_t(length), offset);
                const int readError = mountview::errnoOf(got < 0 ? -1 : 0);
                QVERIFY2(readError == 0, qPrintable(failure("read " + name, op, readError)));
                read.resize(got);
                if (read != file.mid(offset, length)) {
                    const QByteArray want = file.mid(offset, length);
                    int at = 0;
                    while (at < read.size() && at < want.size() && read[at] == want[at])
                        ++at;
                    qDebug() << "mismatch" << name << "size" << file.size() << "offset" << offset << "got" << got
                             << "want" << want.size() << "first difference" << at << "shown size"
                             << QFileInfo(QString::fromLocal8Bit(path(name))).size() << "history"
                             << history.mid(std::max(0, int(history.size()) - 40));
                    // Where the bytes read came from.
                    const QByteArray piece = read.mid(at, 32);
                    QMap<QString, QByteArray> sources;
                    for (auto it = model.constBegin(); it != model.constEnd(); ++it)
                        sources.insert(QStringLiteral("model ") + it.key(), it.value());
                    for (auto it = closed.constBegin(); it != closed.constEnd(); ++it)
                        sources.insert(QStringLiteral("closed ") + it.key(), it.value());
                    const QMap<QString, QByteArray> onServer = mountview::files(srv);
                    for (auto it = onServer.constBegin(); it != onServer.constEnd(); ++it)
                        sources.insert(QStringLiteral("server ") + it.key(), it.value());
                    const QMap<QString, QByteArray> cached = mountview::files(drive.cacheDirectory());
                    for (auto it = cached.constBegin(); it != cached.constEnd(); ++it)
                        sources.insert(QStringLiteral("cache ") + it.key(), it.value());
                    for (auto it = sources.constBegin(); it != sources.constEnd(); ++it)
                        if (it.value().mid(offset, length) == read)
                            qDebug() << "the bytes read are" << it.key() << "of" << it.value().size();
                        else if (it.value().indexOf(piece) >= 0)
                            qDebug() << "the bytes read at" << offset + at << "are in" << it.key() << "at"
                                     << it.value().indexOf(piece) << "of" << it.value().size();
                    qDebug() << "read" << read.mid(at, 16).toHex() << "want" << want.mid(at, 16).toHex();
                }
                QVERIFY2(read == file.mid(offset, length), qPrintable(QStringLiteral("read mismatch at op %1").arg(op)));
            } else if (kind < 78) { // truncate
                const int fd = fdOf(name);
                QVERIFY2(fd >= 0, qPrintable(failure("open " + name, op, errno)));
                const qint64 size = random.bounded(qint64(model[name].size()) + 4096);
                const int error = mountview::errnoOf(::ftruncate(fd, size));
                QVERIFY2(error == 0, qPrintable(failure("truncate " + name, op, error)));
                QByteArray& file = model[name];
                if (size < file.size())
                    file.truncate(size);
                else
                    file.append(QByteArray(size - file.size(), '\0'));
                dirty.insert(name);
            } else if (kind < 92) { // close, sometimes while the server refuses
                if (!open.contains(name))
                    continue;
                int fault = -1;
                if (random.bounded(25) == 0 && outageFault < 0) {
                    TestServer::Fault refuse;
                    refuse.endpoint = QStringLiteral("/api/v1/file/WriteFile*");
                    refuse.status = 500;
                    refuse.times = 1;
                    fault = server.addFault(refuse);
                    ++failuresInjected;
                }
                const int result = closeFile(name);
                if (result != 0) {
                    const QStringList lines = drive.hostOutput().split(QLatin1Char('\n'));
                    for (const QString& line : lines)
                        if (line.contains(QStringLiteral("ERROR")))
                            qDebug().noquote() << line.left(300);
                }
                QVERIFY2(result == 0, qPrintable(failure("close " + name, op, result)));
                if (fault >= 0) {
                    // The refusal reaches the write-back, not the close (when the close had anything to send).
                    QTest::qWaitFor([&] { return server.faultHits(fault) >= 1; }, 2000);
                    server.removeFault(fault);
                }
            } else { // rename over another name, closed first
                if (!model.contains(name))
                    continue;
                const QString target = names.at(random.bounded(int(names.size())));
                if (target == name)
                    continue;
                closeAll();
                history.last() += QStringLiteral(">") + target;
                const int error = mountview::errnoOf(::rename(path(name).constData(), path(target).constData()));
                QVERIFY2(error == 0, qPrintable(failure("rename " + name + " over " + target, op, error)));
                model.insert(target, model.take(name));
                closed = model;
            }
        }
        closeAll();
        QCOMPARE(unexpectedCloses, 0);
        QVERIFY(failuresInjected > 0);
        QVERIFY(keptSaves > 0);
        QVERIFY(takenFromServer > 0);
        QVERIFY(folderRenames > 0);
        QVERIFY(lostOpenCopies > 0);
        QCOMPARE(outageCount, outages ? 4 : 0);
        QVERIFY(!outages || keptThroughOutages > 0);
        QVERIFY(sameSizeColleagues > 0);
        // Only what was open at a kill goes aside, nothing for an outage.
        QVERIFY(mountview::files(drive.unsentFolder()).size() <= openAtKills);

        // Every file reads back as the model through the mount, then, after the signal that sends what
        // the server refused, at the server; the keep-both copies beside them.
        const auto matches = [&](const QMap<QString, QByteArray>& files, QString* why) {
            QMap<QString, QByteArray> plain;
            Kept keptThere;
            QStringList strange;
            sortOut(files, names, &plain, &keptThere, &strange);
            QStringList differ;
            for (const QString& name : QStringList(model.keys()) + plain.keys())
                if (plain.value(name, "<none>") != model.value(name, "<none>"))
                    differ.append(QStringLiteral("%1 (there %2 bytes, model %3; %4)")
                                      .arg(name)
                                      .arg(plain.value(name, "<none>").size())
                                      .arg(model.value(name, "<none>").size())
                                      .arg(history.filter(name).mid(std::max(0, int(history.filter(name).size()) - 12)).join(' ')));
            if (keptThere.size() != kept.size() || keptThere != kept)
            {
                // Which copies differ: beside which file, and how big.
                QStringList extra;
                QStringList missing;
                for (const auto& copy : keptThere)
                    if (!kept.contains(copy))
                        extra.append(QStringLiteral("%1 (%2 bytes)").arg(copy.first).arg(copy.second.size()));
                for (const auto& copy : kept)
                    if (!keptThere.contains(copy))
                        missing.append(QStringLiteral("%1 (%2 bytes)").arg(copy.first).arg(copy.second.size()));
                differ.append(QStringLiteral("%1 keep-both copies, %2 expected; extra: %3; missing: %4")
                                  .arg(keptThere.size())
                                  .arg(kept.size())
                                  .arg(extra.join(QStringLiteral(", ")), missing.join(QStringLiteral(", "))));
            }
            if (!strange.isEmpty())
                differ.append(QStringLiteral("unexpected files: ") + strange.join(QStringLiteral(", ")));
            *why = differ.join(QStringLiteral("; "));
            return differ.isEmpty();
        };
        QString why;
        QVERIFY2(matches(mountview::files(drive.path("Docs/" + folder)), &why), qPrintable(why));
        QVERIFY(signalChanges());
        (void)QTest::qWaitFor([&] { return matches(mountview::files(srv + "/Docs/" + folder), &why); }, 30000);
        QVERIFY2(matches(mountview::files(srv + "/Docs/" + folder), &why), qPrintable(why));
        const QStringList folders = outages ? QStringList{folder, QStringLiteral("N")} : QStringList{folder};
        QCOMPARE(QDir(srv + QStringLiteral("/Docs")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), folders);
        for (int kind = 0; outages && kind < NamesChecker::kinds; ++kind)
            QVERIFY2(nameChanges.made(NamesChecker::Kind(kind)) > 0, qPrintable(QStringLiteral("no name change of kind %1").arg(kind)));
        QVERIFY2(nameChanges.serverDiffers().isEmpty(), qPrintable(nameChanges.serverDiffers()));
        {
                const QString differ = nameChanges.mountDiffers();
                QVERIFY2(differ.isEmpty(), qPrintable(differ + QStringLiteral(" (the last changes: ") + nameChanges.lastChanges() + QLatin1Char(')')));
            }
        const QString broken = drive.brokenInvariants();
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
    }
};

int main(int argc, char** argv)
{
    // The outage rows wait out four outages and their name changes: longer than QTest's 5 minutes.
    if (qEnvironmentVariableIntValue("BKH_CHECKER_OUTAGES") == 1 && !qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "1200000");
    QCoreApplication app(argc, argv);
    tst_DriveChecker test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_DriveChecker.moc"
