// A seeded random checker of creates, writes, reads, renames, unlinks, mkdirs and rmdirs through the mount
// over names that differ only in case (a.bin, A.bin, A.BIN...), against a model of a Windows share's
// folder: one entry per name whatever its case, kept as it was created. Colleagues save and create files
// straight in the server's folder on the way. Every answer, every read and every listing is checked
// against the model, and at the end the server holds what the model holds. BKH_CHECKER_SEED=N repeats
// one seed; BKH_CHECKER_OPS=N runs that many operations per seed.
#include "DriveHarness.h"

#include "platform/core/WindowsNames.h"
#include "platform/fileprovider/DomainControl.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace control = platform::fileprovider::DomainControl;

namespace {

/// A Windows share's folder as a program should see it through the mount.
struct ShareModel {
    struct Entry {
        QString name;   // as created, or as the last rename spelled it
        bool folder = false;
        QByteArray bytes = {};
        QMap<QString, QByteArray> inside = {};   // a folder's files
    };
    QMap<QString, Entry> entries;   // by shareNameKey

    Entry* find(const QString& name)
    {
        const auto found = entries.find(shareNameKey(name));
        return found == entries.end() ? nullptr : &*found;
    }

    /// The answer and the change of rename(from, to) in one folder of such a share.
    int rename(const QString& from, const QString& to)
    {
        Entry* source = find(from);
        if (!source)
            return ENOENT;
        if (isSameShareName(from, to)) {
            // The same entry: a case-only rename, or nothing when the spelling is the same.
            if (from != to)
                source->name = to;
            return 0;
        }
        Entry* target = find(to);
        Entry moved = *source;
        if (target) {
            if (target->folder != moved.folder)
                return target->folder ? EISDIR : ENOTDIR;
            if (target->folder && !target->inside.isEmpty())
                return ENOTEMPTY;
            // A file takes the place of the one it replaces under that one's name; a folder keeps the new one.
            moved.name = target->folder ? to : target->name;
        } else {
            moved.name = to;
        }
        entries.remove(shareNameKey(from));
        entries.insert(shareNameKey(to), moved);
        return 0;
    }

    /// "name/" for folders, "name=bytes' size:checksum" for files, with their exact names, sorted.
    QStringList tree() const
    {
        QStringList lines;
        for (const Entry& entry : entries) {
            if (entry.folder) {
                lines.append(entry.name + QLatin1Char('/'));
                for (auto it = entry.inside.constBegin(); it != entry.inside.constEnd(); ++it)
                    lines.append(entry.name + QLatin1Char('/') + it.key() + QLatin1Char('=') + summary(it.value()));
            } else {
                lines.append(entry.name + QLatin1Char('=') + summary(entry.bytes));
            }
        }
        lines.sort();
        return lines;
    }

    static QString summary(const QByteArray& bytes)
    {
        return QStringLiteral("%1:%2").arg(bytes.size()).arg(qChecksum(bytes));
    }
};

/// The same lines for a folder on disk or through the mount.
QStringList treeOf(const QString& root)
{
    QStringList lines;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size() + 1);
        if (it.fileInfo().isDir())
            lines.append(relative + QLatin1Char('/'));
        else
            lines.append(relative + QLatin1Char('=') + ShareModel::summary(mountview::readAll(path)));
    }
    lines.sort();
    return lines;
}

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

} // namespace

class tst_DriveCaseChecker : public QObject {
    Q_OBJECT

private slots:
    void randomOperationsMatchTheShare_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("renameDelayMs");
        const QByteArray asked = qgetenv("BKH_CHECKER_SEED");
        const QList<quint32> seeds = asked.isEmpty() ? QList<quint32>{4301, 4302, 4303, 4304} : QList<quint32>{asked.toUInt()};
        // Both upload families: 7.0.0.0 commits a save in one step, 6.0.0.0 in the older one. A server
        // slow to rename (as a loaded one is) keeps several renames of one name waiting at once.
        for (const int delay : {0, 20})
            for (const quint32 seed : seeds)
                QTest::addRow("seed %u%s", seed, delay ? ", renames answered late" : "")
                    << seed << (seed % 2 ? QStringLiteral("7.0.0.0") : QStringLiteral("6.0.0.0")) << delay;
    }

    void randomOperationsMatchTheShare()
    {
        QFETCH(quint32, seed);
        QFETCH(QString, version);
        QFETCH(int, renameDelayMs);
        const int operations = qEnvironmentVariableIsSet("BKH_CHECKER_OPS") ? qEnvironmentVariableIntValue("BKH_CHECKER_OPS") : 200;
        qInfo("seed %u (BKH_CHECKER_SEED=%u repeats it), server %s, renames answered after %d ms", seed, seed,
              qPrintable(version), renameDelayMs);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString share = root.path() + QStringLiteral("/Share");
        QVERIFY(QDir().mkpath(share));
        TestServer::Options options;
        options.root = root.path();
        options.version = version;
        TestServer server(options);
        QVERIFY(server.start());
        if (renameDelayMs)
            for (const char* rename : {"/api/v1/file/MoveFile", "/api/v1/folder/MoveDirectory"}) {
                TestServer::Fault late;
                late.endpoint = QString::fromLatin1(rename);
                late.delayMs = renameDelayMs;
                server.addFault(late);
            }
        DriveHarness drive(server);
        drive.writeSession({{"Share"}});
        DRIVE_START(drive);
        const QString mounted = drive.path(QStringLiteral("Share"));

        const QStringList names = {"a.bin", "A.bin", "A.BIN", "b.bin", "B.Bin", "d", "D"};
        const QString inner = QStringLiteral("in.bin");
        ShareModel model;
        QRandomGenerator random(seed);
        const auto pick = [&] { return names.at(random.bounded(int(names.size()))); };
        const auto bytes = [&](int size) {
            QByteArray data(size, Qt::Uninitialized);
            for (char& c : data)
                c = char(random.bounded(256));
            return data;
        };
        const auto at = [&](const QString& name) { return encoded(mounted + QLatin1Char('/') + name); };
        const auto signalChanges = [&] {
            const QDBusMessage reply = drive.call(QString::fromLatin1(control::methodSignalEnumerator),
                                                  {QString::fromLatin1(control::workingSetIdentifier)});
            return reply.type() == QDBusMessage::ReplyMessage;
        };
        // A colleague's file straight in the server's folder, dated apart from anything the host saw.
        time_t colleaguesDate = 1600000000;
        const auto colleagueWrites = [&](const QString& name, const QByteArray& data) {
            const QString path = share + QLatin1Char('/') + name;
            if (!DriveHarness::writeFile(share, name, data))
                return false;
            colleaguesDate += 3600;
            const utimbuf times{colleaguesDate, colleaguesDate};
            return ::utime(encoded(path).constData(), &times) == 0;
        };
        // Held for a moment: an upload's last check of its length comes after its bytes.
        const auto serverMatches = [&] {
            const auto matches = [&] { return treeOf(share) == model.tree(); };
            return mountview::eventually(matches, 30000) && (QThread::msleep(300), mountview::eventually(matches, 30000));
        };

        const auto ownNameBeside = [&](const QString& used) {
            const ShareModel::Entry* entry = model.find(used);
            return entry && entry->name != used ? entry->name : QString();
        };
        // What the mount answers to the name is what the model holds under it.
        const auto shownAsModelled = [&](const QString& name) {
            struct stat st {};
            const ShareModel::Entry* entry = model.find(name);
            if (::stat(at(name).constData(), &st) != 0)
                return !entry && errno == ENOENT;
            if (!entry || entry->folder != S_ISDIR(st.st_mode))
                return false;
            return entry->folder || mountview::readAll(QString::fromLocal8Bit(at(name))) == entry->bytes;
        };

        QStringList history;
        const auto explain = [&](const QString& what) {
            return QStringLiteral("%1 (seed %2, last operations: %3)\nmodel:  %4\nmount:  %5\nserver: %6")
                .arg(what)
                .arg(seed)
                .arg(history.mid(std::max(0, int(history.size()) - 16)).join(QLatin1Char(' ')))
                .arg(model.tree().join(QLatin1Char(' ')))
                .arg(treeOf(mounted).join(QLatin1Char(' ')))
                .arg(treeOf(share).join(QLatin1Char(' ')));
        };
        const auto logOnFailure = qScopeGuard([&] {
            if (QTest::currentTestFailed())
                qDebug().noquote() << drive.hostOutput().right(20000);
        });
        // The answer a step gave, and the one the share would give.
        const auto expect = [&](int got, int wanted) {
            return got == wanted ? QString() : QStringLiteral("errno %1, the share's answer %2").arg(got).arg(wanted);
        };
        QMap<QString, int> counts;
        QMap<QString, qint64> spent;
        QElapsedTimer clock;

        for (int op = 0; op < operations; ++op) {
            const QString name = pick();
            ShareModel::Entry* entry = model.find(name);
            const int kind = random.bounded(100);
            QString failure;
            // The entries' own names when the call spells them otherwise: the kernel keeps those names
            // until the host tells it, which it can only do once the call has returned.
            QStringList leftBehind;
            clock.start();
            if (kind < 30) { // write at an offset, or a whole new content; sometimes exclusive
                const bool exclusive = random.bounded(5) == 0;
                const bool whole = random.bounded(3) == 0;
                const QByteArray data = bytes(1 + random.bounded(3000));
                const qint64 offset = whole || !entry ? 0 : random.bounded(qint64(entry->bytes.size()) + 100);
                history.append(QStringLiteral("%1:write%2%3:%4@%5+%6")
                                   .arg(op).arg(exclusive ? "-excl" : "").arg(whole ? "-whole" : "").arg(name).arg(offset).arg(data.size()));
                const int wanted = entry && exclusive ? EEXIST : entry && entry->folder ? EISDIR : 0;
                const int fd = ::open(at(name).constData(), O_RDWR | O_CREAT | (exclusive ? O_EXCL : 0) | (whole ? O_TRUNC : 0), 0644);
                int got = fd < 0 ? errno : 0;
                if (fd >= 0) {
                    if (::pwrite(fd, data.constData(), size_t(data.size()), offset) != data.size())
                        got = errno;
                    if (::close(fd) != 0 && !got)
                        got = errno;
                }
                failure = expect(got, wanted);
                if (!wanted) {
                    if (!entry)
                        entry = &*model.entries.insert(shareNameKey(name), ShareModel::Entry{name});
                    QByteArray& file = entry->bytes;
                    if (whole)
                        file.clear();
                    if (file.size() < offset + data.size())
                        file.append(QByteArray(offset + data.size() - file.size(), '\0'));
                    file.replace(offset, data.size(), data);
                }
            } else if (kind < 50) { // read it whole, or see a folder
                history.append(QStringLiteral("%1:read:%2").arg(op).arg(name));
                struct stat st {};
                const int got = mountview::errnoOf(::stat(at(name).constData(), &st));
                failure = expect(got, entry ? 0 : ENOENT);
                if (!got && entry && entry->folder != S_ISDIR(st.st_mode))
                    failure = QStringLiteral("a folder and a file mixed up");
                else if (!got && entry && !entry->folder) {
                    const QByteArray read = mountview::readAll(QString::fromLocal8Bit(at(name)));
                    if (read != entry->bytes)
                        failure = QStringLiteral("read %1 bytes (size %2), the model has %3")
                                      .arg(read.size()).arg(st.st_size).arg(entry->bytes.size());
                }
            } else if (kind < 66) { // rename onto another spelling or another name
                const QString target = pick();
                leftBehind = {ownNameBeside(name), ownNameBeside(target)};
                history.append(QStringLiteral("%1:rename:%2>%3").arg(op).arg(name).arg(target));
                const int got = mountview::errnoOf(::rename(at(name).constData(), at(target).constData()));
                failure = expect(got, model.rename(name, target));
            } else if (kind < 74) { // unlink
                leftBehind = {ownNameBeside(name)};
                history.append(QStringLiteral("%1:unlink:%2").arg(op).arg(name));
                const int wanted = !entry ? ENOENT : entry->folder ? EISDIR : 0;
                failure = expect(mountview::errnoOf(::unlink(at(name).constData())), wanted);
                if (!wanted)
                    model.entries.remove(shareNameKey(name));
            } else if (kind < 82) { // mkdir
                history.append(QStringLiteral("%1:mkdir:%2").arg(op).arg(name));
                const int wanted = entry ? EEXIST : 0;
                failure = expect(mountview::errnoOf(::mkdir(at(name).constData(), 0755)), wanted);
                if (!wanted)
                    model.entries.insert(shareNameKey(name), ShareModel::Entry{name, true});
            } else if (kind < 87) { // rmdir
                leftBehind = {ownNameBeside(name)};
                history.append(QStringLiteral("%1:rmdir:%2").arg(op).arg(name));
                const int wanted = !entry ? ENOENT : !entry->folder ? ENOTDIR : !entry->inside.isEmpty() ? ENOTEMPTY : 0;
                failure = expect(mountview::errnoOf(::rmdir(at(name).constData())), wanted);
                if (!wanted)
                    model.entries.remove(shareNameKey(name));
            } else if (kind < 96) { // a file saved in a folder reached by another spelling, or taken out
                const bool remove = entry && entry->folder && entry->inside.contains(inner) && random.bounded(2) == 0;
                const QByteArray data = bytes(1 + random.bounded(2000));
                history.append(QStringLiteral("%1:%2:%3/%4").arg(op).arg(remove ? "unlink" : "save").arg(name, inner));
                const int wanted = !entry ? ENOENT : !entry->folder ? ENOTDIR : 0;
                const QString path = QString::fromLocal8Bit(at(name)) + QLatin1Char('/') + inner;
                failure = expect(remove ? mountview::errnoOf(::unlink(encoded(path).constData())) : mountview::save(path, data), wanted);
                if (!wanted && remove)
                    entry->inside.remove(inner);
                else if (!wanted)
                    entry->inside.insert(inner, data);
            } else { // a colleague saves a file on the server, or makes a new one in any case
                // Everything of ours has gone up first, so that nothing of ours is in flight.
                if (!serverMatches()) {
                    failure = QStringLiteral("the server never came to hold the model");
                } else if (entry && !entry->folder) {
                    const QByteArray theirs = bytes(1 + random.bounded(3000));
                    history.append(QStringLiteral("%1:colleague-saves:%2").arg(op).arg(entry->name));
                    QVERIFY(colleagueWrites(entry->name, theirs));
                    entry->bytes = theirs;
                } else if (!entry) {
                    const QByteArray theirs = bytes(1 + random.bounded(3000));
                    history.append(QStringLiteral("%1:colleague-creates:%2").arg(op).arg(name));
                    QVERIFY(colleagueWrites(name, theirs));
                    model.entries.insert(shareNameKey(name), ShareModel::Entry{name, false, theirs});
                } else {
                    continue;
                }
                QVERIFY(signalChanges());
                // Reached by whichever spelling, as the share answers.
                QStringList spellings = names;
                spellings.removeIf([&](const QString& other) { return !isSameShareName(other, name); });
                const QString spelling = spellings.at(random.bounded(int(spellings.size())));
                if (failure.isEmpty()
                    && !mountview::eventually([&] { return mountview::readAll(QString::fromLocal8Bit(at(spelling))) == model.find(name)->bytes; }, 10000))
                    failure = QStringLiteral("the mount does not show the colleague's file as %1").arg(spelling);
            }
            const QString counted = history.isEmpty() ? QString() : history.last().section(QLatin1Char(':'), 1, 1);
            ++counts[counted];
            spent[counted] += clock.elapsed();
            QVERIFY2(failure.isEmpty(), qPrintable(explain(QStringLiteral("op %1: %2").arg(op).arg(failure))));
            for (const QString& own : std::as_const(leftBehind))
                QVERIFY2(own.isEmpty() || mountview::eventually([&] { return shownAsModelled(own); }, 400),
                         qPrintable(explain(QStringLiteral("op %1: %2 still leads to what it was").arg(op).arg(own))));
            // A listing shows every entry once, by the name it has now.
            if (op % 4 == 0) {
                const QStringList shown = treeOf(mounted);
                QVERIFY2(shown == model.tree(), qPrintable(explain(QStringLiteral("op %1: the listing differs").arg(op))));
            }
        }
        QVERIFY2(treeOf(mounted) == model.tree(), qPrintable(explain(QStringLiteral("at the end the mount differs"))));
        QVERIFY2(serverMatches(), qPrintable(explain(QStringLiteral("at the end the server differs"))));
        const QString broken = drive.brokenInvariants();
        QVERIFY2(broken.isEmpty(), qPrintable(broken));
        qInfo() << "operations" << counts << "ms" << spent;
    }
};

QTEST_GUILESS_MAIN(tst_DriveCaseChecker)
#include "tst_DriveCaseChecker.moc"
