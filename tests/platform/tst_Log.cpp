#include "platform/core/Log.h"

#include <QTest>
#include <QThread>

using platform::Logger;
using platform::LogLevel;
using platform::MemoryLogDestination;

struct ServerAPIStandIn {
    static int readFile(const QString& path)
    {
        BKH_LOG_INFO(QStringLiteral("reading ") + path);
        return __LINE__ - 1;
    }
};

class tst_Log : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void linesNameTheirFunctionFileAndLine();
    void minimumLevelFilters();
    void removedDestinationGetsNothing();
    void linesFromManyThreadsStayWhole();
    void safeUrl_data();
    void safeUrl();

private:
    std::shared_ptr<MemoryLogDestination> m_memory;
};

void tst_Log::init()
{
    m_memory = std::make_shared<MemoryLogDestination>();
    Logger::instance().addDestination(m_memory);
    Logger::instance().setMinimumLevel(LogLevel::Verbose);
}

void tst_Log::cleanup()
{
    Logger::instance().removeDestination(m_memory);
    Logger::instance().setMinimumLevel(LogLevel::Info);
}

void tst_Log::linesNameTheirFunctionFileAndLine()
{
    const int line = ServerAPIStandIn::readFile(QStringLiteral("\\share\\a.txt"));
    const auto records = m_memory->records();
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].function, QStringLiteral("ServerAPIStandIn::readFile"));
    QCOMPARE(records[0].file, QStringLiteral("tst_Log.cpp"));
    QCOMPARE(records[0].line, line);
    QCOMPARE(records[0].level, LogLevel::Info);
    const QString text = m_memory->lines().constFirst();
    QVERIFY2(text.contains(QStringLiteral("[INFO] ServerAPIStandIn::readFile (tst_Log.cpp:%1) reading \\share\\a.txt").arg(line)),
             qPrintable(text));
}

void tst_Log::minimumLevelFilters()
{
    Logger::instance().setMinimumLevel(LogLevel::Warning);
    int evaluated = 0;
    auto message = [&](const char* text) {
        ++evaluated;
        return QString::fromLatin1(text);
    };
    BKH_LOG_VERBOSE(message("verbose"));
    BKH_LOG_DEBUG(message("debug"));
    BKH_LOG_INFO(message("info"));
    BKH_LOG_WARNING(message("warning"));
    BKH_LOG_ERROR(message("error"));
    QCOMPARE(m_memory->lines().size(), 2);
    QVERIFY(m_memory->lines()[0].contains(QStringLiteral("[WARNING]")));
    QVERIFY(m_memory->lines()[1].contains(QStringLiteral("[ERROR]")));
    // Texts below the level are never built.
    QCOMPARE(evaluated, 2);
}

void tst_Log::removedDestinationGetsNothing()
{
    auto other = std::make_shared<MemoryLogDestination>();
    Logger::instance().addDestination(other);
    Logger::instance().addDestination(other); // added once only
    BKH_LOG_INFO(QStringLiteral("both"));
    Logger::instance().removeDestination(other);
    BKH_LOG_INFO(QStringLiteral("only memory"));
    QCOMPARE(other->lines().size(), 1);
    QCOMPARE(m_memory->lines().size(), 2);
    QVERIFY(m_memory->contains(QStringLiteral("only memory")));
}

void tst_Log::linesFromManyThreadsStayWhole()
{
    constexpr int threads = 8;
    constexpr int perThread = 200;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([t] {
            for (int i = 0; i < perThread; ++i)
                BKH_LOG_DEBUG(QStringLiteral("thread %1 line %2 end").arg(t).arg(i));
        }));
        workers.back()->start();
    }
    for (auto& worker : workers)
        QVERIFY(worker->wait(60000));
    const QStringList lines = m_memory->lines();
    QCOMPARE(lines.size(), threads * perThread);
    for (const QString& line : lines)
        QVERIFY2(line.endsWith(QStringLiteral(" end")) && line.count(QStringLiteral("[DEBUG]")) == 1,
                 qPrintable(line));
}

void tst_Log::safeUrl_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QString>("expected");

    QTest::newRow("session and path")
        << QUrl(QStringLiteral("https://files.example.com/api/v1/file/GetFileInfo?SessionID=s3cr3t&path=%5Ca%20b"))
        << QStringLiteral("https://files.example.com/api/v1/file/GetFileInfo?SessionID=…&path=…");
    QTest::newRow("upload link signature")
        << QUrl(QStringLiteral("https://acct.blob.core.windows.net/c/f.bin?sv=2021&sig=abc%2Bdef%3D&comp=block"))
        << QStringLiteral("https://acct.blob.core.windows.net/c/f.bin?sv=…&sig=…&comp=…");
    QTest::newRow("key without value")
        << QUrl(QStringLiteral("http://127.0.0.1:8080/x?flag&otp=123456"))
        << QStringLiteral("http://127.0.0.1:8080/x?flag=…&otp=…");
    QTest::newRow("password and fragment")
        << QUrl(QStringLiteral("https://user:pw@h/p#access_token=t"))
        << QStringLiteral("https://user@h/p#…");
    QTest::newRow("no query") << QUrl(QStringLiteral("https://h/a%20b/c"))
                              << QStringLiteral("https://h/a%20b/c");
}

void tst_Log::safeUrl()
{
    QFETCH(QUrl, url);
    QFETCH(QString, expected);
    QCOMPARE(platform::logSafeUrl(url), expected);
}

QTEST_GUILESS_MAIN(tst_Log)
#include "tst_Log.moc"
