// The extension's fetch into the host's own file, called directly against the test server: the
// ranges it reports while the fetch runs, how it ends, and reads of one range far ahead.
#include "ExtensionTestState.h"
#include "ServerApiHarness.h"

#include "fileprovider/ExtensionState.h"
#include "fileprovider/FileProviderExtension.h"

#include "common/BKHCache.h"
#include "common/Preferences.h"
#include "common/Session.h"
#include "platform/core/SettingsStore.h"
#include "platform/fileprovider/ExtensionCalls.h"

#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace {

constexpr qint64 MiB = 1048576;
const QString readFile2 = QStringLiteral("/api/v1/file/ReadFile2");
const QString identifier = QStringLiteral("Share\\big.bin");

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(quint32(size) + 7);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char(generator.generate() & 0xff);
    return bytes;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// What one in-place fetch told: the pieces of its ranges as they landed, each with the bytes the
/// target held for it when told, and its completions.
struct Fetch {
    struct Range {
        quint64 offset = 0;
        quint64 length = 0;
        bool bytesThere = false;
        int completionsBefore = 0;
    };
    std::mutex mutex;
    QByteArray expected;
    QString target;
    QList<Range> ranges;
    int completions = 0;
    fp::ItemPtr item;
    std::optional<fp::Error> error;

    fp::FetchRangesObserver observer()
    {
        return [this](quint64 offset, quint64 length) {
            QFile file(target);
            bool there = file.open(QIODevice::ReadOnly) && file.seek(qint64(offset))
                && file.read(qint64(length)) == expected.mid(qint64(offset), qint64(length));
            std::lock_guard lock(mutex);
            ranges.append({offset, length, there, completions});
        };
    }
    fp::FetchInPlaceCompletion completion()
    {
        return [this](const fp::ItemPtr& done, const std::optional<fp::Error>& failure) {
            std::lock_guard lock(mutex);
            ++completions;
            item = done;
            error = failure;
        };
    }
    int completed()
    {
        std::lock_guard lock(mutex);
        return completions;
    }
    quint64 bytesTold()
    {
        std::lock_guard lock(mutex);
        quint64 told = 0;
        for (const Range& range : ranges)
            told += range.length;
        return told;
    }
};

/// A test server with the session in the shared settings, the extension, and the host's empty
/// file the fetch goes into.
struct Setup {
    ServerApiHarness harness;
    QTemporaryDir host;
    std::shared_ptr<FileProviderExtension> extension;
    QString target;

    bool start(const QByteArray& data, int threads)
    {
        if (!harness.isReady() || !host.isValid())
            return false;
        Preferences::set(qint64(1), Preferences::Key::downloadBuffer);
        Preferences::set(qint64(threads), Preferences::Key::downloadThreads);
        harness.writeFile(QStringLiteral("Share/big.bin"), data);
        platform::SettingsStore store = platform::SettingsStore::appGroup();
        if (!store.set(SharedKey::server, harness.server().baseUrl().toString()))
            return false;
        extension = std::make_shared<FileProviderExtension>(fp::Domain{QStringLiteral("d"), QStringLiteral("d")}, nullptr);
        target = host.filePath(QStringLiteral("cached"));
        QFile file(target);
        return extension->remoteFS() && file.open(QIODevice::WriteOnly);
    }
    fp::ItemPtr lookUp()
    {
        fp::ItemPtr found;
        extension->item(identifier, {}, [&](const fp::ItemPtr& item, const std::optional<fp::Error>&) { found = item; });
        return found;
    }
    /// ReadFile2 passes the first `passed` requests, then `fault` applies to every later one.
    void afterFirstReads(int passed, TestServer::Fault fault)
    {
        TestServer::Fault pass;
        pass.endpoint = readFile2;
        pass.times = passed;
        harness.server().addFault(pass);
        fault.endpoint = readFile2;
        harness.server().addFault(fault);
    }
};

/// The host's side of the domain, as much as a fetch asks of it: a temporary folder.
class TemporaryFolder : public fp::Manager {
public:
    explicit TemporaryFolder(QString path) : m_path(std::move(path)) {}
    fp::Domain domain() const override { return {QStringLiteral("d"), QStringLiteral("d")}; }
    std::optional<QString> temporaryDirectory(fp::Error*) const override { return m_path; }
    void signalEnumerator(const fp::ItemIdentifier&) override {}

private:
    const QString m_path;
};

/// The requests other than the range reads.
QStringList otherRequests(TestServer& server)
{
    QStringList paths;
    for (const auto& request : server.requests())
        if (request.path != readFile2)
            paths.append(request.path);
    return paths;
}

} // namespace

class tst_ExtensionFetch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { useServerApiTestEnvironment(); }

    void init() { resetExtensionState(); }

    // Every byte is told once it is in the target, in pieces that never cross a range and cover the
    // file exactly, and the item the host looked up spares every other request.
    void rangesCoverTheFile_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("known");
        QTest::addColumn<bool>("throughCalls");
        QTest::newRow("six ranges, one at a time, item known") << 5 * MiB + 7 << 1 << true << false;
        QTest::newRow("three at a time, item known") << 5 * MiB + 7 << 3 << true << false;
        QTest::newRow("exact ranges, looked up again") << 3 * MiB << 2 << false << false;
        QTest::newRow("one byte, through the waiting call") << qint64(1) << 1 << true << true;
        QTest::newRow("empty file: no range") << qint64(0) << 1 << true << false;
    }

    void rangesCoverTheFile()
    {
        QFETCH(qint64, size);
        QFETCH(int, threads);
        QFETCH(bool, known);
        QFETCH(bool, throughCalls);
        Setup setup;
        const QByteArray data = randomBytes(size);
        QVERIFY(setup.start(data, threads));
        {
            // Whatever the host's file held is replaced.
            QFile file(setup.target);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(int(size + 5000), 'x'));
        }
        const fp::ItemPtr item = known ? setup.lookUp() : nullptr;
        QVERIFY(!known || item);
        setup.harness.server().clearRequests();

        auto fetch = std::make_shared<Fetch>();
        fetch->expected = data;
        fetch->target = setup.target;
        std::thread caller;
        const auto joined = qScopeGuard([&] {
            if (caller.joinable())
                caller.join();
        });
        if (throughCalls) {
            // Off the main thread, as the host calls it: the end of a download comes through it.
            caller = std::thread([&, fetch] {
                const fp::ItemResult result = fp::calls::fetchContentsInPlace(
                    *setup.extension, identifier, item, setup.target, fetch->observer(), {}, std::chrono::seconds(60));
                fetch->completion()(result.item, result.error);
            });
        } else {
            setup.extension->fetchContentsInPlace(identifier, item, setup.target, fetch->observer(), {},
                                                  fetch->completion());
        }
        QTRY_COMPARE_WITH_TIMEOUT(fetch->completed(), 1, 60000);
        QTest::qWait(100);
        std::lock_guard lock(fetch->mutex);
        QCOMPARE(fetch->completions, 1);
        QVERIFY2(!fetch->error, qPrintable(fetch->error ? fetch->error->text() : QString()));
        QVERIFY(fetch->item);
        QCOMPARE(fetch->item->documentSize(), std::optional<quint64>(quint64(size)));
        QVERIFY(readAll(setup.target) == data);

        QList<Fetch::Range> ranges = fetch->ranges;
        std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
        quint64 covered = 0;
        for (const Fetch::Range& range : ranges) {
            QCOMPARE(range.offset, covered);
            QVERIFY(range.length > 0);
            QVERIFY(range.bytesThere);
            QCOMPARE(range.completionsBefore, 0);
            QCOMPARE(range.offset / MiB, (range.offset + range.length - 1) / MiB);
            covered += range.length;
        }
        QCOMPARE(covered, quint64(size));
        QVERIFY(qint64(ranges.size()) >= (size + MiB - 1) / MiB);

        // The look-up of the host, or the one of the fetch: no second one, no file information
        // or lock state asked again.
        const QStringList others = otherRequests(setup.harness.server());
        if (known)
            QVERIFY2(others.isEmpty(), qPrintable(others.join(QLatin1Char(' '))));
        else
            QCOMPARE(others.count(QStringLiteral("/api/v1/file/GetFileInfo")), 1);
        QCOMPARE(others.count(QStringLiteral("/api/v1/file/IsLocked2")), 0);
    }

    // The first range is told, in pieces as it lands, while the later ones are held by the server;
    // the fetch ends once they come.
    void firstRangeBeforeTheEnd()
    {
        Setup setup;
        const QByteArray data = randomBytes(4 * MiB + 1);
        QVERIFY(setup.start(data, 1));
        TestServer::Fault hang;
        hang.hang = true;
        setup.afterFirstReads(1, hang);
        auto fetch = std::make_shared<Fetch>();
        fetch->expected = data;
        fetch->target = setup.target;
        const auto progress = setup.extension->fetchContentsInPlace(identifier, setup.lookUp(), setup.target,
                                                                    fetch->observer(), {}, fetch->completion());
        const auto ended = qScopeGuard([&] {
            progress->cancel();
            setup.harness.server().releaseHangs();
            QTest::qWaitFor([&] { return fetch->completed() > 0; }, 30000);
        });
        QTRY_COMPARE_WITH_TIMEOUT(fetch->bytesTold(), quint64(MiB), 30000);
        {
            std::lock_guard lock(fetch->mutex);
            for (const Fetch::Range& range : fetch->ranges) {
                QVERIFY(range.offset + range.length <= quint64(MiB));
                QVERIFY(range.bytesThere);
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(setup.harness.server().requests(readFile2).size() >= 2, 30000);
        QTest::qWait(300);
        QCOMPARE(fetch->completed(), 0);
        QCOMPARE(fetch->bytesTold(), quint64(MiB));

        setup.harness.server().clearFaults();
        setup.harness.server().releaseHangs();
        QTRY_COMPARE_WITH_TIMEOUT(fetch->completed(), 1, 60000);
        std::lock_guard lock(fetch->mutex);
        QVERIFY2(!fetch->error, qPrintable(fetch->error ? fetch->error->text() : QString()));
        quint64 told = 0;
        for (const Fetch::Range& range : fetch->ranges)
            told += range.length;
        QCOMPARE(told, quint64(data.size()));
        QVERIFY(readAll(setup.target) == data);
    }

    // A failure after some ranges, or a cancel while a range is held: one completion with an
    // error, no range told after it, nothing asked or written afterwards, and the host's file
    // left where it is for the host to drop.
    void endsBeforeTheFileIsWhole_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("third range refused") << false;
        QTest::newRow("cancelled while the third range is held") << true;
    }

    void endsBeforeTheFileIsWhole()
    {
        QFETCH(bool, cancel);
        Setup setup;
        const QByteArray data = randomBytes(6 * MiB + 3);
        QVERIFY(setup.start(data, 1));
        TestServer::Fault fault;
        fault.hang = cancel;
        fault.status = cancel ? 0 : 500;
        fault.body = "{}";
        setup.afterFirstReads(2, fault);
        auto fetch = std::make_shared<Fetch>();
        fetch->expected = data;
        fetch->target = setup.target;
        const auto progress = setup.extension->fetchContentsInPlace(identifier, setup.lookUp(), setup.target,
                                                                    fetch->observer(), {}, fetch->completion());
        if (cancel) {
            QTRY_VERIFY_WITH_TIMEOUT(setup.harness.server().requests(readFile2).size() >= 3, 30000);
            QCOMPARE(fetch->completed(), 0);
            progress->cancel();
        }
        // A cancel ends the held request at once, long before it would time out.
        QTRY_COMPARE_WITH_TIMEOUT(fetch->completed(), 1, cancel ? 10000 : 60000);
        const int asked = setup.harness.server().requests(readFile2).size();
        const QByteArray atEnd = readAll(setup.target);
        setup.harness.server().clearFaults();
        setup.harness.server().releaseHangs();
        QTest::qWait(1000);

        std::lock_guard lock(fetch->mutex);
        QCOMPARE(fetch->completions, 1);
        QVERIFY(fetch->error);
        QCOMPARE(fetch->error->isUserCancelled(), cancel);
        QVERIFY(!fetch->item);
        quint64 told = 0;
        for (const Fetch::Range& range : fetch->ranges) {
            QVERIFY(range.bytesThere);
            QCOMPARE(range.completionsBefore, 0);
            QVERIFY(range.offset + range.length <= quint64(2 * MiB));
            told += range.length;
        }
        QCOMPARE(told, quint64(2 * MiB));
        QCOMPARE(setup.harness.server().requests(readFile2).size(), asked);
        QVERIFY(QFileInfo::exists(setup.target));
        QVERIFY(readAll(setup.target) == atEnd);
        QVERIFY(atEnd.left(2 * MiB) == data.left(2 * MiB));
    }

    // The waiting call that runs out of time cancels the fetch: nothing more is asked for it.
    void waitingCallGivesUpAndCancels()
    {
        Setup setup;
        QVERIFY(setup.start(randomBytes(3 * MiB), 1));
        const fp::ItemPtr item = setup.lookUp();
        TestServer::Fault hang;
        hang.endpoint = readFile2;
        hang.hang = true;
        const int hangId = setup.harness.server().addFault(hang);
        std::optional<fp::ItemResult> result;
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            result = fp::calls::fetchContentsInPlace(*setup.extension, identifier, item, setup.target, {}, {},
                                                     std::chrono::milliseconds(1500));
            returned = true;
        });
        // The main thread goes on meanwhile: the cancelled download ends through it.
        QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 10000);
        caller.join();
        QVERIFY(result->error);
        QCOMPARE(result->error->errnoValue(), ETIMEDOUT);
        QCOMPARE(setup.harness.server().faultHits(hangId), 1);
        setup.harness.server().clearFaults();
        setup.harness.server().releaseHangs();
        QTest::qWait(1000);
        QCOMPARE(setup.harness.server().requests(readFile2).size(), 1);
    }

    // A read far ahead asks the server for that range only, and writes it where it belongs.
    void partialReadsOnlyItsRange_data()
    {
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<int>("reads");
        const qint64 size = 12 * MiB + 5;
        QTest::newRow("the last bytes, past the end") << size - 100000 << qint64(200000) << 1;
        QTest::newRow("three ranges in the middle") << 5 * MiB + 3 << 2 * MiB + 10 << 3;
    }

    void partialReadsOnlyItsRange()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(int, reads);
        Setup setup;
        const qint64 size = 12 * MiB + 5;
        const QByteArray data = randomBytes(size);
        QVERIFY(setup.start(data, 1));
        QVERIFY(QFile::resize(setup.target, size));
        setup.harness.server().clearRequests();

        const std::optional<fp::Error> error = fp::calls::fetchPartialContents(
            *setup.extension, identifier, {}, setup.target, quint64(offset), quint64(length), {}, std::chrono::seconds(60));
        QVERIFY2(!error, qPrintable(error ? error->text() : QString()));
        const QByteArray held = readAll(setup.target);
        QCOMPARE(held.size(), size);
        const qint64 end = std::min(size, offset + length);
        QVERIFY(held.mid(offset, end - offset) == data.mid(offset, end - offset));
        QVERIFY(held.left(offset) == QByteArray(offset, '\0'));
        QVERIFY(held.mid(end) == QByteArray(size - end, '\0'));

        const auto asked = setup.harness.server().requests(readFile2);
        QCOMPARE(asked.size(), reads);
        for (const auto& read : asked)
            QVERIFY(read.query.value(QStringLiteral("startIndex")).toLongLong() >= offset);
        QVERIFY2(otherRequests(setup.harness.server()).isEmpty(),
                 qPrintable(otherRequests(setup.harness.server()).join(QLatin1Char(' '))));
    }

    // An extension without its own in-place fetch: the whole file fetched, copied into the host's
    // file and told as one range; and no partial fetch.
    void defaultsOfAnExtension()
    {
        Setup setup;
        const QByteArray data = randomBytes(2 * MiB + 3);
        QVERIFY(setup.start(data, 1));
        QTemporaryDir temporary;
        setup.extension = std::make_shared<FileProviderExtension>(
            fp::Domain{QStringLiteral("d"), QStringLiteral("d")}, std::make_shared<TemporaryFolder>(temporary.path()));
        auto fetch = std::make_shared<Fetch>();
        fetch->expected = data;
        fetch->target = setup.target;
        setup.extension->fp::ReplicatedExtension::fetchContentsInPlace(identifier, nullptr, setup.target,
                                                                       fetch->observer(), {}, fetch->completion());
        QTRY_COMPARE_WITH_TIMEOUT(fetch->completed(), 1, 60000);
        {
            std::lock_guard lock(fetch->mutex);
            QVERIFY2(!fetch->error, qPrintable(fetch->error ? fetch->error->text() : QString()));
            QVERIFY(fetch->item);
            QCOMPARE(fetch->ranges.size(), 1);
            QCOMPARE(fetch->ranges[0].offset, quint64(0));
            QCOMPARE(fetch->ranges[0].length, quint64(data.size()));
            QVERIFY(fetch->ranges[0].bytesThere);
        }
        QVERIFY(readAll(setup.target) == data);
        QVERIFY(QDir(temporary.path()).isEmpty());

        std::optional<fp::Error> partial;
        setup.extension->fp::ReplicatedExtension::fetchPartialContents(
            identifier, {}, setup.target, 0, 10, {}, [&](const std::optional<fp::Error>& error) { partial = error; });
        QVERIFY(partial);
        QCOMPARE(partial->errnoValue(), ENOTSUP);
    }

    // A refused range fails the partial read, and the host's file is never made by it.
    void partialReadFailures()
    {
        Setup setup;
        QVERIFY(setup.start(randomBytes(3 * MiB), 1));
        TestServer::Fault refused;
        refused.endpoint = readFile2;
        refused.status = 500;
        refused.body = "{}";
        setup.harness.server().addFault(refused);
        std::optional<fp::Error> error = fp::calls::fetchPartialContents(*setup.extension, identifier, {}, setup.target,
                                                                         MiB, MiB, {}, std::chrono::seconds(60));
        QVERIFY(error);
        QVERIFY(!error->isUserCancelled());

        setup.harness.server().clearFaults();
        QVERIFY(QFile::remove(setup.target));
        error = fp::calls::fetchPartialContents(*setup.extension, identifier, {}, setup.target, MiB, MiB, {},
                                                std::chrono::seconds(60));
        QVERIFY(error);
        QVERIFY(!QFileInfo::exists(setup.target));
    }
};

QTEST_GUILESS_MAIN(tst_ExtensionFetch)
#include "tst_ExtensionFetch.moc"
