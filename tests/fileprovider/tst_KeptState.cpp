// When the drive's kept state is written: once a run of changes pauses, and now and then during a long one.
#include "platform/fileprovider/KeptState.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

class tst_KeptState : public QObject {
    Q_OBJECT

private slots:
    void writtenOnceChangesPause_data()
    {
        QTest::addColumn<int>("longestMs");
        QTest::addColumn<int>("writesDuring");   // -1: at least one
        QTest::newRow("a run shorter than the longest delay") << 60000 << 0;
        QTest::newRow("a run longer than the longest delay") << 1500 << -1;
    }

    void writtenOnceChangesPause()
    {
        QFETCH(int, longestMs);
        QFETCH(int, writesDuring);
        QTemporaryDir dir;
        fp::KeptState kept(dir.filePath(QStringLiteral("kept-listings")), 1000ms, std::chrono::milliseconds(longestMs));
        std::atomic<int> writes{0};
        std::atomic<int> changes{0};
        std::atomic<int> written{0};   // the changes the last write held
        kept.start([&] {
            ++writes;
            written = changes.load();
            return fp::KeptState::State{};
        });
        // A program's calls, far closer together than the pause the writer waits for.
        const auto end = std::chrono::steady_clock::now() + 4s;
        while (std::chrono::steady_clock::now() < end) {
            ++changes;
            kept.changed();
            std::this_thread::sleep_for(50ms);
        }
        const int during = writes.load();
        if (writesDuring < 0)
            QVERIFY2(during >= 1, "nothing written during a long run of changes");
        else
            QCOMPARE(during, writesDuring);
        // The last change is kept once the run ends.
        QTRY_COMPARE_WITH_TIMEOUT(written.load(), changes.load(), 5000);
        QVERIFY(QFile::exists(kept.path()));
        kept.stop();
    }
};

QTEST_GUILESS_MAIN(tst_KeptState)
#include "tst_KeptState.moc"
