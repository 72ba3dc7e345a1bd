// The drive's log of small records: what a load finds after puts and drops, after a torn or garbled
// last write, after a rewrite a kill cut short and after a write that failed; it stays small.
#include "platform/fileprovider/RecordLog.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using Records = std::map<QByteArray, QByteArray>;

class tst_RecordLog : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    // A record's date is written as Qt writes it, across leap days, centuries and the last year it can.
    void isoDateAsQtWritesIt_data()
    {
        QTest::addColumn<qint64>("ms");
        const auto at = [](const char* text) {
            return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs).toMSecsSinceEpoch();
        };
        QTest::newRow("the epoch") << qint64(0);
        QTest::newRow("a leap day's last ms") << at("2000-02-29T23:59:59.999Z");
        QTest::newRow("the first of March of a leap year") << at("2024-03-01T00:00:00.001Z");
        QTest::newRow("New Year's Eve of a leap year") << at("2024-12-31T12:34:56.789Z");
        QTest::newRow("the first of March in a century not leap") << at("2100-03-01T00:00:00.000Z");
        QTest::newRow("January and February, counted in the year before") << at("2026-01-15T10:36:56.123Z");
        QTest::newRow("the last ms it writes") << at("9999-12-31T23:59:59.999Z");
    }
    void isoDateAsQtWritesIt()
    {
        QFETCH(qint64, ms);
        QByteArray written = "x";
        QVERIFY(fp::appendIsoDateUtc(written, ms));
        QCOMPARE(written, "x" + QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1());
    }
    void isoDateOutsideItsYears()
    {
        QByteArray written;
        QVERIFY(!fp::appendIsoDateUtc(written, -1));
        QVERIFY(!fp::appendIsoDateUtc(written, 253402300800000));   // 10000-01-01
        QVERIFY(written.isEmpty());
    }

    // Puts, a put over a key and drops, over two loads; folder and file are the user's alone.
    void loadFindsWhatWasPutAndNotDropped()
    {
        {
            fp::RecordLog log(folder(), name);
            Records found;
            QVERIFY(log.load(&found));
            QVERIFY(found.empty());
            QVERIFY(log.put("0002", "second"));
            QVERIFY(log.put("0001", "first"));
            QVERIFY(log.put("0003", "third"));
            QVERIFY(log.put("0002", "second, again"));
            log.drop("0003");
            log.drop("0009");
            QVERIFY(log.holds("0001") && log.holds("0002") && !log.holds("0003"));
        }
        const Records expected{{"0001", "first"}, {"0002", "second, again"}};
        QCOMPARE(loaded(), expected);
        QCOMPARE(mode(folder()), 0700u);
        QCOMPARE(mode(path()), 0600u);
        // The load rewrote the log to what is live; a second one finds the same.
        QCOMPARE(QFileInfo(path()).size(), frameLength(4, 5) + frameLength(4, 13));
        QCOMPARE(loaded(), expected);
    }

    // The last write torn by a kill or garbled on the disk: it is left out with whatever follows, never
    // read as a record, and what is written after the load is found by the next one.
    void damagedTailIsLeftOut_data()
    {
        QTest::addColumn<int>("cut");   // bytes cut off the end
        QTest::addColumn<int>("flip");   // a byte of the last frame changed, counted from the end; 0: none
        QTest::addColumn<QByteArray>("appended");
        QTest::addColumn<bool>("lastKept");
        QTest::newRow("cut in its header") << int(frameLength(4, 4)) - 3 << 0 << QByteArray() << false;
        QTest::newRow("cut in its record") << 2 << 0 << QByteArray() << false;
        QTest::newRow("a byte of its record changed") << 0 << 1 << QByteArray() << false;
        QTest::newRow("a byte of its key changed") << 0 << 6 << QByteArray() << false;
        QTest::newRow("a byte of its length changed") << 0 << int(frameLength(4, 4)) << QByteArray() << false;
        QTest::newRow("zeros after it") << 0 << 0 << QByteArray(4096, '\0') << true;
        QTest::newRow("a length past the end after it") << 0 << 0 << QByteArray("\xff\x00\x00\x00garbage", 11) << true;
    }

    void damagedTailIsLeftOut()
    {
        QFETCH(int, cut);
        QFETCH(int, flip);
        QFETCH(QByteArray, appended);
        QFETCH(bool, lastKept);
        {
            fp::RecordLog log(folder(), name);
            Records found;
            QVERIFY(log.load(&found));
            QVERIFY(log.put("key1", "one"));
            QVERIFY(log.put("key2", "two"));
            QVERIFY(log.put("key3", "tree"));
        }
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        bytes.chop(cut);
        if (flip)
            bytes[bytes.size() - flip] = char(bytes.at(bytes.size() - flip) ^ 0x20);
        bytes.append(appended);
        QVERIFY(file.resize(0));
        QCOMPARE(file.write(bytes), bytes.size());
        file.close();
        Records expected{{"key1", "one"}, {"key2", "two"}};
        if (lastKept)
            expected.emplace("key3", "tree");
        {
            fp::RecordLog log(folder(), name);
            Records found;
            QVERIFY(log.load(&found));
            QCOMPARE(found, expected);
            QVERIFY(log.put("key4", "four"));
        }
        expected.emplace("key4", "four");
        QCOMPARE(loaded(), expected);
    }

    // A kill in the middle of a rewrite leaves its part file beside the log: the log is read, the part
    // file goes.
    void rewriteCutShortLeavesTheLog()
    {
        {
            fp::RecordLog log(folder(), name);
            Records found;
            QVERIFY(log.load(&found));
            QVERIFY(log.put("key1", "one"));
        }
        QFile part(path() + QStringLiteral(".part"));
        QVERIFY(part.open(QIODevice::WriteOnly));
        QCOMPARE(part.write("\x0b\x00\x00\x00" "abcdP\x04key2two", 19), 19);
        part.close();
        QCOMPARE(loaded(), (Records{{"key1", "one"}}));
        QVERIFY(!part.exists());
    }

    // Records put and dropped over and over: the log is rewritten with the live ones, stays a small
    // multiple of them, and is cut to nothing once none is live.
    void staysSmall()
    {
        const QByteArray record(200, 'r');
        Records kept;
        {
            fp::RecordLog log(folder(), name);
            Records found;
            QVERIFY(log.load(&found));
            qint64 longest = 0;
            for (int round = 0; round < 20; ++round) {
                for (int i = 0; i < 500; ++i)
                    QVERIFY(log.put(QByteArray::number(round * 1000 + i), record));
                for (int i = 0; i < 500; ++i) {
                    const QByteArray key = QByteArray::number(round * 1000 + i);
                    if (i % 100 == 7)
                        kept.emplace(key, record);
                    else
                        log.drop(key);
                    longest = std::max(longest, QFileInfo(path()).size());
                }
            }
            QVERIFY2(longest < 1024 * 1024, qPrintable(QString::number(longest)));
        }
        fp::RecordLog log(folder(), name);
        Records found;
        QVERIFY(log.load(&found));
        QCOMPARE(found, kept);
        for (const auto& [key, unused] : kept)
            log.drop(key);
        QCOMPARE(QFileInfo(path()).size(), 0);
    }

    // A write that fails half-way (the file size limit reached) leaves the log as it was: the records
    // put after it are found, not hidden behind a torn one.
    void failedWriteHidesNothingAfterIt()
    {
        fp::RecordLog log(folder(), name);
        Records found;
        QVERIFY(log.load(&found));
        QVERIFY(log.put("key1", "one"));
        const qint64 size = QFileInfo(path()).size();
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit limit = old;
        limit.rlim_cur = rlim_t(size + 10);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const bool put = log.put("key2", QByteArray(100, 'x'));
        const int failure = errno;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);
        QVERIFY(!put);
        QCOMPARE(failure, EFBIG);
        QCOMPARE(QFileInfo(path()).size(), size);
        QVERIFY(!log.holds("key2"));
        QVERIFY(log.put("key3", "three"));
        QCOMPARE(loaded(), (Records{{"key1", "one"}, {"key3", "three"}}));
    }

private:
    static inline const QString name = QStringLiteral("changes.log");

    QString folder() const { return m_dir->path() + QStringLiteral("/names"); }
    QString path() const { return folder() + QLatin1Char('/') + name; }

    /// What a fresh log over the same file finds.
    Records loaded() const
    {
        fp::RecordLog log(folder(), name);
        Records found;
        if (!log.load(&found))
            return {{"", "load failed"}};
        return found;
    }

    static qint64 frameLength(int key, int record) { return 8 + 2 + key + record; }

    static uint mode(const QString& path)
    {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

QTEST_GUILESS_MAIN(tst_RecordLog)
#include "tst_RecordLog.moc"
