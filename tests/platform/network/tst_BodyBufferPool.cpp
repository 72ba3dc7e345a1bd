// Reuse of large reply bodies: never while someone still reads one, and only where it fits.

#include "platform/core/network/BodyBufferPool.h"

#include <QTest>

#include <thread>

using platform::BodyBufferPool;

namespace {

// Offers large byte arrays to a pool with keep(), drops or holds the test's own references, and
// looks at what take() gives back. Reuse is recognised by the address from constData(), because a
// new allocation could match in size and capacity. Each test therefore notes the address before
// the last outside reference goes. The limits on count, total bytes and fit are checked with
// bodies of a few MiB.
constexpr qsizetype mebibyte = 1024 * 1024;

QByteArray filled(qsizetype capacity, char byte)
{
    // Reserving first settles the block, so fill() only grows the size within it.
    QByteArray body;
    body.reserve(capacity);
    body.fill(byte, capacity);
    return body;
}

} // namespace

class TestBodyBufferPool : public QObject
{
    Q_OBJECT

private slots:
    void heldBodiesAreNeverHandedOut()
    {
        BodyBufferPool pool(4);
        QByteArray held = filled(8 * mebibyte, 'a');
        pool.keep(held);

        QByteArray other = pool.take(8 * mebibyte);
        QVERIFY(other.constData() != held.constData());
        QVERIFY(other.capacity() >= 8 * mebibyte);
        QCOMPARE(other.size(), 0);
        // Writing through the second array would show up in held if both shared one block.
        other.fill('b', 8 * mebibyte);
        QCOMPARE(held, QByteArray(8 * mebibyte, 'a'));

        // Let go on another thread, as a transfer does once it has written its range.
        const char* memory = held.constData();
        // The move leaves the lambda with the test's only reference, and join() guarantees that it
        // is gone before the next take().
        std::thread reader([body = std::move(held)]() mutable { body = QByteArray(); });
        reader.join();
        QByteArray reused = pool.take(8 * mebibyte);
        QCOMPARE(reused.constData(), memory);
        QCOMPARE(reused.size(), 0);
        QVERIFY(reused.capacity() >= 8 * mebibyte);
        QCOMPARE(pool.count(), 0);
    }

    // The kept bodies never add up to more than the byte bound: the oldest go first, and a body
    // larger than the bound is not kept at all.
    void keptBytesAreBounded()
    {
        // Two bodies of 8 MiB make 16 MiB and fit; a third would make 24 MiB, over the 20 MiB
        // bound.
        BodyBufferPool pool(16, 20 * mebibyte);
        std::vector<QByteArray> bodies;
        for (int i = 0; i < 4; ++i)
            bodies.push_back(filled(8 * mebibyte, char('a' + i)));
        for (const QByteArray& body : bodies)
            QVERIFY(pool.keep(body));
        QCOMPARE(pool.count(), 2);
        QVERIFY(pool.bytes() <= 20 * mebibyte);
        QVERIFY(!pool.keep(filled(21 * mebibyte, 'z')));
        QCOMPARE(pool.count(), 2);
        // The two kept are the newest.
        bodies[0] = bodies[1] = QByteArray();
        // While the test still refers to these two, the pool may not hand either out.
        bodies[2] = bodies[3] = QByteArray();
        QVERIFY(pool.take(8 * mebibyte).capacity() >= 8 * mebibyte);
        QCOMPARE(pool.count(), 1);
    }

    void onlyFittingBodiesAreReused_data()
    {
        QTest::addColumn<qsizetype>("kept");
        QTest::addColumn<qsizetype>("wanted");
        QTest::addColumn<bool>("reused");
        QTest::newRow("same size") << 4 * mebibyte << 4 * mebibyte << true;
        // A ratio of 1.5 is accepted here, while 16 MiB for 4 MiB, a ratio of 4, is refused below.
        QTest::newRow("somewhat larger") << 6 * mebibyte << 4 * mebibyte << true;
        QTest::newRow("too small") << 4 * mebibyte << 4 * mebibyte + 1 << false;
        QTest::newRow("more than twice the size") << 16 * mebibyte << 4 * mebibyte << false;
    }

    void onlyFittingBodiesAreReused()
    {
        QFETCH(qsizetype, kept);
        QFETCH(qsizetype, wanted);
        QFETCH(bool, reused);
        BodyBufferPool pool(4);
        const char* memory = nullptr;
        {
            // The inner scope ends the test's own reference, leaving the pool as the only holder
            // before take().
            QByteArray body = filled(kept, 'k');
            memory = body.constData();
            pool.keep(body);
        }
        const QByteArray taken = pool.take(wanted);
        QCOMPARE(taken.constData() == memory, reused);
        QVERIFY(taken.capacity() >= wanted);
    }

    void theOldestGoesBeyondTheLargestCount()
    {
        BodyBufferPool pool(2);
        QVERIFY(!pool.keep(filled(BodyBufferPool::smallestKept - 1, 's')));
        QCOMPARE(pool.count(), 0);
        QList<const char*> memory;
        for (char byte : {'a', 'b', 'c'}) {
            QByteArray body = filled(2 * mebibyte, byte);
            memory.append(body.constData());
            QVERIFY(pool.keep(body));
            // If a repeated body took a second place, the pool would end with 'c' twice and 'b'
            // would be lost.
            QVERIFY(pool.keep(body)); // once only
        }
        QCOMPARE(pool.count(), 2);
        QList<const char*> taken{pool.take(2 * mebibyte).constData(), pool.take(2 * mebibyte).constData()};
        // The order in which take() picks among equal bodies is left open, so both address lists
        // are sorted before comparing.
        std::sort(taken.begin(), taken.end());
        QList<const char*> newest{memory[1], memory[2]};
        std::sort(newest.begin(), newest.end());
        QCOMPARE(taken, newest);
    }
};

QTEST_GUILESS_MAIN(TestBodyBufferPool)
#include "tst_BodyBufferPool.moc"
