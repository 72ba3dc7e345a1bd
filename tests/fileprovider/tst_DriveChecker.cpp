// A seeded random checker in the manner of fsx: writes, reads, truncates, closes and renames through
// the mount, every read checked against a model of the files, with a few server failures injected and
// the host stopped and killed twice on the way (a new host on the same cache takes over its pending
// saves); at the end the server holds what the model holds.
#include "DriveHarness.h"

#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace control = platform::fileprovider::DomainControl;

class tst_DriveChecker : public QObject {
    Q_OBJECT

private slots:
    void randomOperationsMatchTheModel()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString srv = root.path() + QStringLiteral("/srv");
        QDir().mkpath(srv + QStringLiteral("/Docs"));
        TestServer::Options options{srv};
        options.version = QStringLiteral("6.0.0.0");
        TestServer server(options);
        QVERIFY(server.start());
        DriveHarness drive(server);
        drive.writeSession({{"Docs"}});
        DRIVE_START(drive);

        const QStringList names = {"a.bin", "b.bin", "c.bin", "d.bin"};
        QMap<QString, QByteArray> model;
        QMap<QString, int> open;
        QRandomGenerator random(20261212);
        const auto path = [&](const QString& name) { return QFile::encodeName(drive.path("Docs/" + name)); };
        const auto bytes = [&](int size) {
            QByteArray data(size, Qt::Uninitialized);
            for (char& c : data)
                c = char(random.bounded(256));
            return data;
        };
        // A close is local: it answers 0 even while the server refuses the save.
        const auto closeFile = [&](const QString& name) {
            const int fd = open.take(name);
            return ::close(fd) == 0 ? 0 : errno;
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
                if (!model.contains(name))
                    model.insert(name, QByteArray());
                return fd;
            }
            return open.value(name);
        };

        QStringList history;
        const auto logOnFailure = qScopeGuard([&] {
            if (QTest::currentTestFailed())
                qDebug().noquote() << history.mid(std::max(0, int(history.size()) - 30)).join(QLatin1Char(' '))
                                   << drive.hostOutput();
        });
        int failuresInjected = 0;
        for (int op = 0; op < 10000; ++op) {
            if (op == 3000 || op == 6500) {
                // Pending saves survive a stopped host and a killed one alike.
                closeAll();
                if (op == 3000) {
                    drive.stop();
                } else {
                    QCOMPARE(::kill(pid_t(drive.hostPid()), SIGKILL), 0);
                    QTRY_VERIFY_WITH_TIMEOUT(drive.hostPid() == 0, 10000);
                }
                DRIVE_START(drive);
            }
            const QString name = names.at(random.bounded(int(names.size())));
            const int kind = random.bounded(100);
            history.append(QStringLiteral("%1:%2:%3").arg(op).arg(kind).arg(name));
            if (kind < 40) { // write
                const int fd = fdOf(name);
                QVERIFY2(fd >= 0, qPrintable(QStringLiteral("open %1 at op %2: %3").arg(name).arg(op).arg(errno)));
                QByteArray& file = model[name];
                const qint64 offset = random.bounded(qint64(file.size()) + 2048);
                const QByteArray data = bytes(1 + random.bounded(4096));
                QCOMPARE(::pwrite(fd, data.constData(), size_t(data.size()), offset), ssize_t(data.size()));
                if (file.size() < offset + data.size())
                    file.append(QByteArray(offset + data.size() - file.size(), '\0'));
                file.replace(offset, data.size(), data);
            } else if (kind < 70) { // read
                if (!model.contains(name))
                    continue;
                const int fd = fdOf(name);
                QVERIFY2(fd >= 0, qPrintable(QStringLiteral("open %1 at op %2: %3").arg(name).arg(op).arg(errno)));
                const QByteArray& file = model[name];
                const qint64 offset = random.bounded(qint64(file.size()) + 1);
                const qint64 length = random.bounded(8192);
                QByteArray read(length, Qt::Uninitialized);
                const ssize_t got = ::pread(fd, read.data(), size_t(length), offset);
                QVERIFY(got >= 0);
                read.resize(got);
                if (read != file.mid(offset, length)) {
                    const QByteArray want = file.mid(offset, length);
                    int at = 0;
                    while (at < read.size() && at < want.size() && read[at] == want[at])
                        ++at;
                    qDebug() << "mismatch" << name << "size" << file.size() << "offset" << offset << "got" << got
                             << "want" << want.size() << "first difference" << at << "shown size"
                             << QFileInfo(drive.path("Docs/" + name)).size() << "history" << history.mid(std::max(0, int(history.size()) - 40));
                }
                QVERIFY2(read == file.mid(offset, length), qPrintable(QStringLiteral("read mismatch at op %1").arg(op)));
            } else if (kind < 78) { // truncate
                const int fd = fdOf(name);
                QVERIFY(fd >= 0);
                const qint64 size = random.bounded(qint64(model[name].size()) + 4096);
                QCOMPARE(::ftruncate(fd, size), 0);
                QByteArray& file = model[name];
                if (size < file.size())
                    file.truncate(size);
                else
                    file.append(QByteArray(size - file.size(), '\0'));
            } else if (kind < 92) { // close, sometimes while the server refuses
                if (!open.contains(name))
                    continue;
                int fault = -1;
                if (random.bounded(25) == 0) {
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
                QVERIFY2(result == 0, qPrintable(QStringLiteral("close at op %1: %2").arg(op).arg(result)));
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
                QCOMPARE(::rename(path(name).constData(), path(target).constData()), 0);
                model.insert(target, model.take(name));
            }
        }
        closeAll();
        QCOMPARE(unexpectedCloses, 0);
        QVERIFY(failuresInjected > 0);

        // Every file reads back as the model through the mount, then, after the signal that sends what
        // the server refused, at the server.
        for (auto it = model.constBegin(); it != model.constEnd(); ++it) {
            QFile file(drive.path("Docs/" + it.key()));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(file.readAll() == it.value(), qPrintable(it.key()));
        }
        const QDBusMessage reply = drive.call(QString::fromLatin1(control::methodSignalEnumerator),
                                              {QString::fromLatin1(control::workingSetIdentifier)});
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        const auto onServer = [&] {
            QMap<QString, QByteArray> files;
            for (const QString& name : QDir(srv + QStringLiteral("/Docs")).entryList(QDir::Files)) {
                QFile file(srv + QStringLiteral("/Docs/") + name);
                files.insert(name, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
            }
            return files;
        };
        if (!QTest::qWaitFor([&] { return onServer() == model; }, 30000)) {
            const QMap<QString, QByteArray> server = onServer();
            for (const QString& name : QStringList(model.keys()) + server.keys())
                if (server.value(name, "<none>") != model.value(name, "<none>"))
                    qDebug() << "server differs:" << name << "server" << server.value(name, "<none>").size() << "model"
                             << model.value(name, "<none>").size() << "history"
                             << history.filter(name).mid(std::max(0, int(history.filter(name).size()) - 12));
        }
        QCOMPARE(onServer(), model);
    }
};

QTEST_GUILESS_MAIN(tst_DriveChecker)
#include "tst_DriveChecker.moc"
