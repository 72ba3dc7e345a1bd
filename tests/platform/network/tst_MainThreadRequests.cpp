// In a program with windows, a synchronous request on the main thread is logged as an error
// naming its caller and counted; one from a worker is neither.

#include "platform/core/Log.h"
#include "platform/core/network/HttpSession.h"
#include "testserver/TestServer.h"

#include <QDir>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace platform;

// Sends the same synchronous request first from a worker and then from the main thread, and
// compares the session's counter after each. A log destination held in memory is attached
// beforehand, so the error line of the second request can be searched afterwards. All this depends
// on main() creating a QGuiApplication before the test runs.
class TestMainThreadRequests : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;

    QUrl fileInfo() const
    {
        QUrl url = m_server->baseUrl();
        url.setPath(QStringLiteral("/api/v1/file/GetFileInfo"));
        url.setQuery(QStringLiteral("path=%5CShare%5Ca.txt&sessionId=test-token"));
        return url;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QDir(m_root.path()).mkpath(QStringLiteral("Share")));
        TestServer::Options options;
        options.root = m_root.path();
        m_server = std::make_unique<TestServer>(options);
        QVERIFY(m_server->start());
    }

    void cleanupTestCase() { m_server->stop(); }

    void countedOnTheWindowThreadOnly()
    {
        auto log = std::make_shared<MemoryLogDestination>();
        Logger::instance().addDestination(log);
        const int before = HttpSession::mainThreadSyncRequestCount();

        HttpResponse fromWorker;
        // Joined before the main thread sends its own request, so each change of the counter
        // belongs to one sender.
        std::thread worker([&] { fromWorker = HttpSession::shared().send(HttpRequest("GET", fileInfo())); });
        worker.join();
        // Only the folder is created and not a.txt, so the test asks whether a response came and
        // not for its status.
        QVERIFY(fromWorker.hasResponse());
        QCOMPARE(HttpSession::mainThreadSyncRequestCount(), before);

        const HttpResponse fromMain = HttpSession::shared().send(HttpRequest("GET", fileInfo()));
        QVERIFY(fromMain.hasResponse()); // still sent
        QCOMPARE(HttpSession::mainThreadSyncRequestCount(), before + 1);
        // Detached before its records are read, so logging from here on adds nothing to them.
        Logger::instance().removeDestination(log);

        bool named = false;
        for (const LogRecord& record : log->records()) {
            if (record.level == LogLevel::Error && record.message.contains(QStringLiteral("main thread"))) {
                // The caller is this test function, and the token stays out of the line.
                named = record.message.contains(QStringLiteral("countedOnTheWindowThreadOnly"))
                    && !record.message.contains(QStringLiteral("test-token"));
            }
        }
        QVERIFY2(named, qPrintable(log->lines().join(QLatin1Char('\n'))));
    }
};

int main(int argc, char* argv[])
{
    // Set before the application object, whose constructor picks the platform plugin. The test
    // then needs no display, while a value already in the environment is respected.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A QGuiApplication, not a QCoreApplication, makes this a program with windows.
    QGuiApplication app(argc, argv);
    TestMainThreadRequests test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_MainThreadRequests.moc"
