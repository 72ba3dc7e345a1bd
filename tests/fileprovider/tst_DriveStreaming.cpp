// Reads of a large file through a real FUSE mount while its fetch runs: each read waits for its own
// bytes only, a read far ahead asks for its range on its own, a failed fetch never hands out bytes
// it did not get, and a fetch nobody reads any more stops.
#include "DriveHarness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace mountview;

constexpr qint64 mib = 1048576;
constexpr qint64 fileSize = 64 * mib;
const QString readEndpoint = QStringLiteral("/api/v1/file/ReadFile2");

/// `count` bytes at `offset` of `file` read by dd in a process of its own; -1 when it did not end
/// within `timeoutMs`.
int readWithDd(const QString& file, qint64 offset, qint64 count, QByteArray* output, int timeoutMs)
{
    return DriveHarness::run(QStringLiteral("dd"),
                             {QStringLiteral("if=") + file, QStringLiteral("bs=4096"),
                              QStringLiteral("skip=%1").arg(offset / 4096), QStringLiteral("count=%1").arg(count / 4096),
                              QStringLiteral("status=none")},
                             output, timeoutMs);
}

} // namespace

class tst_DriveStreaming : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { m_bytes = patterned(fileSize); }

    void init()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(DriveHarness::writeFile(srv(), QStringLiteral("Docs/big.bin"), m_bytes));
        m_server = std::make_unique<TestServer>(TestServer::Options{srv()});
        QVERIFY(m_server->start());
        m_drive = std::make_unique<DriveHarness>(*m_server);
        // 1 MiB ranges, two at a time: 64 ranges to hold back.
        m_drive->writeSession({{"Docs"}}, {{"downloadBuffer", 1LL}, {"downloadThreads", 2LL}});
    }

    void cleanup()
    {
        m_drive.reset();
        m_server->stop();
        m_server.reset();
        QDir(srv()).removeRecursively();
    }

    void firstBytesWhileLaterRangesAreHeld()
    {
        TestServer::Fault held;
        held.endpoint = readEndpoint;
        held.hang = true;
        held.afterFirst = 2;
        const int id = m_server->addFault(held);
        DRIVE_START(*m_drive);
        const QString file = m_drive->path(QStringLiteral("Docs/big.bin"));
        // A handle of a player that goes on reading: the fetch is not cancelled when head closes.
        const int reader = ::open(QFile::encodeName(file).constData(), O_RDONLY);
        QVERIFY(reader >= 0);
        const auto closed = qScopeGuard([reader] { ::close(reader); });

        QByteArray output;
        QCOMPARE(DriveHarness::run(QStringLiteral("head"), {QStringLiteral("-c"), QStringLiteral("4096"), file}, &output,
                                   20000),
                 0);
        QVERIFY(output == m_bytes.left(4096));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 10000);
        // Bytes held back are waited for, never made up.
        QCOMPARE(readWithDd(file, 3 * mib, 4096, &output, 2000), -1);

        m_server->removeFault(id);
        m_server->releaseHangs();
        QCOMPARE(DriveHarness::run(QStringLiteral("cat"), {file}, &output, 60000), 0);
        QVERIFY(output == m_bytes);
    }

    void endReadBeforeTheMiddle()
    {
        // Both ranges in flight after the first two hang: the fetch in order gets no further.
        QList<int> held;
        for (const qint64 start : {2 * mib, 3 * mib}) {
            TestServer::Fault fault;
            fault.endpoint = readEndpoint;
            fault.hang = true;
            fault.startIndex = start;
            held.append(m_server->addFault(fault));
        }
        DRIVE_START(*m_drive);
        const QString file = m_drive->path(QStringLiteral("Docs/big.bin"));

        QByteArray output;
        QCOMPARE(DriveHarness::run(QStringLiteral("tail"), {QStringLiteral("-c"), QString::number(mib), file}, &output,
                                   20000),
                 0);
        QVERIFY(output == m_bytes.right(mib));
        for (const auto& request : m_server->requests(readEndpoint)) {
            const qint64 start = request.query.value(QStringLiteral("startIndex")).toLongLong();
            QVERIFY2(start < 4 * mib || start >= 62 * mib, qPrintable(QString::number(start)));
        }
        for (const int id : held)
            m_server->removeFault(id);
        m_server->releaseHangs();
    }

    void failedFetchAnswersEioAndKeepsNothing()
    {
        TestServer::Fault refused;
        refused.endpoint = readEndpoint;
        refused.status = 500;
        refused.afterFirst = 4;
        const int id = m_server->addFault(refused);
        DRIVE_START(*m_drive);
        const QString file = m_drive->path(QStringLiteral("Docs/big.bin"));

        const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        auto closing = qScopeGuard([fd] { ::close(fd); });
        QByteArray buffer(4096, '\0');
        QCOMPARE(::pread(fd, buffer.data(), 4096, 0), ssize_t(4096));
        QVERIFY(buffer == m_bytes.left(4096));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 20000);
        // Past what came, within the stretch the fetch in order would bring.
        errno = 0;
        QCOMPARE(::pread(fd, buffer.data(), 4096, 6 * mib), ssize_t(-1));
        QCOMPARE(errno, EIO);
        // What came stays readable (the ranges in flight when the fetch failed may not have come).
        QCOMPARE(::pread(fd, buffer.data(), 4096, 4096), ssize_t(4096));
        QVERIFY(buffer == m_bytes.mid(4096, 4096));
        closing.dismiss();
        ::close(fd);

        const QString contents = m_drive->cacheDirectory() + QStringLiteral("/contents");
        QVERIFY(eventually([&] { return filesIn(contents).isEmpty(); }));
        m_server->removeFault(id);
        m_server->clearRequests();
        QByteArray output;
        QCOMPARE(DriveHarness::run(QStringLiteral("cat"), {file}, &output, 60000), 0);
        QVERIFY(output == m_bytes);
        QCOMPARE(m_server->requests(readEndpoint).size(), int(fileSize / mib));
    }

    // A read waiting for bytes the server holds back ends when the drive stops, and the host exits at
    // once instead of waiting out the fetch.
    void stopEndsAReadWaitingForItsBytes()
    {
        TestServer::Fault held;
        held.endpoint = readEndpoint;
        held.hang = true;
        const int id = m_server->addFault(held);
        DRIVE_START(*m_drive);
        const QString file = m_drive->path(QStringLiteral("Docs/big.bin"));
        std::atomic<ssize_t> got{0};
        std::thread reader([&] {
            const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY);
            QByteArray buffer(4096, '\0');
            got = fd < 0 ? -2 : ::pread(fd, buffer.data(), 4096, 0);
            if (fd >= 0)
                ::close(fd);
        });
        const auto joined = qScopeGuard([&] {
            m_server->releaseHangs();
            reader.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(m_server->faultHits(id) >= 1, 10000);
        QElapsedTimer took;
        took.start();
        m_drive->stop();
        QVERIFY2(took.elapsed() < 8000, qPrintable(QStringLiteral("the stop took %1 ms").arg(took.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(got.load() != 0, 5000);
        QVERIFY(got.load() < 0);
    }

    void closedEarlyCancelsTheFetch()
    {
        TestServer::Fault slow;
        slow.endpoint = readEndpoint;
        slow.delayMs = 300;
        m_server->addFault(slow);
        DRIVE_START(*m_drive);
        const QString file = m_drive->path(QStringLiteral("Docs/big.bin"));

        const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        QByteArray buffer(4096, '\0');
        const ssize_t got = ::pread(fd, buffer.data(), 4096, 0);
        ::close(fd);
        QCOMPARE(got, ssize_t(4096));
        QVERIFY(buffer == m_bytes.left(4096));

        // Ranges in flight at the close may still come; none starts after them.
        QThread::msleep(1000);
        const int asked = int(m_server->requests(readEndpoint).size());
        QThread::msleep(2000);
        QCOMPARE(int(m_server->requests(readEndpoint).size()), asked);
        QVERIFY2(asked < fileSize / mib / 2, qPrintable(QString::number(asked)));
        QVERIFY(eventually([&] { return filesIn(m_drive->cacheDirectory() + QStringLiteral("/contents")).isEmpty(); }));
    }

private:
    QString srv() const { return m_root.path() + QStringLiteral("/srv"); }

    QTemporaryDir m_root;
    QByteArray m_bytes;
    std::unique_ptr<TestServer> m_server;
    std::unique_ptr<DriveHarness> m_drive;
};

QTEST_GUILESS_MAIN(tst_DriveStreaming)
#include "tst_DriveStreaming.moc"
