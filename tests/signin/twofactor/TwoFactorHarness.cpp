/*
 * Sets up what each two-factor test runs against: an HTTPS test server with the fake service, an
 * in-memory log and a sink for printed lines. The constructor installs both captures before
 * starting the server, so start-up output is kept too. Printed lines sit in one process-wide list
 * behind a mutex, while log lines belong to a single harness. RecordingClock stands in for real
 * back-off waits.
 */
#include "TwoFactorHarness.h"

#include "platform/core/network/HttpSession.h"
#include "signin/twofactor/DuoClient.h"

#include <QSslCertificate>

namespace {
std::mutex printedMutex;
}

// Takes no lock itself, so code in this file holds printedMutex around it. The list is not cleared
// between harnesses; a test wanting only its own lines must remember the earlier size.
QStringList& printedLines()
{
    static QStringList lines;
    return lines;
}

TwoFactorHarness::TwoFactorHarness()
{
    duo::setPrintSinkForTesting([](const QString& line) {
        std::lock_guard lock(printedMutex);
        printedLines().append(line);
    });
    m_log = std::make_shared<platform::MemoryLogDestination>();
    platform::Logger::instance().removeAllDestinations();
    platform::Logger::instance().addDestination(m_log);
    platform::Logger::instance().setMinimumLevel(platform::LogLevel::Verbose);

    TestServer::Options options;
    options.root = m_root.path();
    options.https = true;
    options.twoFactorHost = true;
    m_server = std::make_unique<TestServer>(options);
    m_ready = m_root.isValid() && m_server->start();
    // The HTTP session is shared by the process, so the CA is added only by the first harness.
    static const bool trusted = [] {
        platform::HttpSession::shared().addCaCertificates(
            QSslCertificate::fromData(TestServer::caCertificatePem(), QSsl::Pem));
        return true;
    }();
    Q_UNUSED(trusted);
}

TwoFactorHarness::~TwoFactorHarness()
{
    m_server->stop();
    platform::Logger::instance().removeDestination(m_log);
}

QString TwoFactorHarness::serverHost() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_server->port());
}

QStringList TwoFactorHarness::printed() const
{
    std::lock_guard lock(printedMutex);
    return printedLines();
}

QStringList TwoFactorHarness::logged() const
{
    return m_log->lines();
}

// Numbering starts at 1: the first list gives "phone1", number XXX-XXX-1001.
TwoFactorFake::User TwoFactorHarness::userWithDevices(const QList<QStringList>& capabilities)
{
    TwoFactorFake::User user;
    int index = 0;
    for (const QStringList& list : capabilities) {
        ++index;
        TwoFactorFake::Device device;
        device.device = QStringLiteral("DP%1XXXXXXXXXXXXXXXX").arg(index);
        device.name = QStringLiteral("phone%1").arg(index);
        device.number = QStringLiteral("XXX-XXX-%1").arg(1000 + index);
        device.displayName = QStringLiteral("Phone %1 (XXX-XXX-%2)").arg(index).arg(1000 + index);
        device.capabilities = list;
        user.devices.append(device);
    }
    return user;
}

void RecordingClock::schedule(std::chrono::milliseconds delay, std::function<void()> fn)
{
    {
        std::lock_guard lock(m_mutex);
        m_delays.append(delay);
    }
    // Called with the mutex released, because fn may resend, meet another 429 and re-enter
    // schedule(). While holding, fn is dropped, not queued.
    if (!holding)
        fn();
}

QList<std::chrono::milliseconds> RecordingClock::delays() const
{
    std::lock_guard lock(m_mutex);
    return m_delays;
}
