/*
 * Runs a test server over a temporary folder and points the global Session at it, so client code
 * under test talks to real HTTP without further setup. Tests change what the server does through
 * files in that folder and through faults on single endpoints. Apart from the harness, the code
 * redirects settings and log output for the test process, and records the notices this process
 * sends over the session bus. The environment should be prepared before a harness is built,
 * because preparing it resets the Session that the harness fills in.
 */
#include "ServerApiHarness.h"

#include "common/Preferences.h"
#include "common/Session.h"
#include "common/Version.h"
#include "platform/core/Notifications.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QUuid>

ServerApiHarness::ServerApiHarness(const QString& version, bool missingFileAsRecord)
{
    TestServer::Options options;
    options.root = m_root.path();
    options.version = version;
    options.missingFileAsRecord = missingFileAsRecord;
    m_server = std::make_unique<TestServer>(options);
    // The server is started only if the temporary folder could be made. On failure the Session is
    // left as it was and m_ready stays false.
    m_ready = m_root.isValid() && m_server->start();
    if (!m_ready)
        return;
    Session::setServerURL(m_server->baseUrl().toString());
    // Client and server share the token from the options, which is what lets the client's requests
    // be recognised.
    Session::setToken(options.token);
    Session::setRoutedSessionId(options.token);
    setSessionVersion(version);
}

ServerApiHarness::~ServerApiHarness()
{
    m_server->stop();
}

// Server and Session have to change together. The Session holds the version both as text and
// parsed, so both forms are set from the same string.
void ServerApiHarness::setSessionVersion(const QString& version)
{
    m_server->setServerVersion(version);
    Session::setServerVersionString(version);
    Session::setServerVersion(Version::fromString(version));
}

std::shared_ptr<BKHRemoteFS> ServerApiHarness::remoteFS(const QString& token) const
{
    // An empty token means the Session's current one; a test passes its own to act as a different
    // session.
    return BKHRemoteFS::create(BKHAPIClient(m_server->baseUrl(), token.isEmpty() ? Session::token() : token));
}

std::shared_ptr<ServerAPI> ServerApiHarness::serverApi(const QString& token) const
{
    return std::make_shared<ServerAPI>(remoteFS(token));
}

// Replaces the endpoint's reply until the fault is removed with the returned handle, or until this
// server goes away.
int ServerApiHarness::answer(const QString& endpoint, int status, const QByteArray& body)
{
    TestServer::Fault fault;
    fault.endpoint = endpoint;
    fault.status = status;
    fault.body = body;
    return m_server->addFault(fault);
}

int ServerApiHarness::drop(const QString& endpoint)
{
    TestServer::Fault fault;
    fault.endpoint = endpoint;
    fault.dropConnection = true;
    return m_server->addFault(fault);
}

int ServerApiHarness::hang(const QString& endpoint)
{
    TestServer::Fault fault;
    fault.endpoint = endpoint;
    fault.hang = true;
    return m_server->addFault(fault);
}

int ServerApiHarness::delay(const QString& endpoint, int milliseconds)
{
    TestServer::Fault fault;
    fault.endpoint = endpoint;
    fault.delayMs = milliseconds;
    return m_server->addFault(fault);
}

// Missing parent folders are created and an existing file is replaced. A file that cannot be
// opened is skipped without a report.
void ServerApiHarness::writeFile(const QString& relative, const QByteArray& bytes) const
{
    QFile file(m_root.filePath(relative));
    QDir().mkpath(QFileInfo(file).absolutePath());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

// A missing file and an empty one both give an empty array; exists() tells them apart.
QByteArray ServerApiHarness::readFile(const QString& relative) const
{
    QFile file(m_root.filePath(relative));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool ServerApiHarness::exists(const QString& relative) const
{
    return QFileInfo::exists(m_root.filePath(relative));
}

void ServerApiHarness::makeFolder(const QString& relative) const
{
    QDir().mkpath(m_root.filePath(relative));
}

std::shared_ptr<platform::MemoryLogDestination> capturedLog()
{
    // One destination for the whole process, so lines from every test add up in it.
    static const auto destination = std::make_shared<platform::MemoryLogDestination>();
    return destination;
}

void useServerApiTestEnvironment()
{
    // Static, so the folder lasts until the process ends and settings written late still have a
    // place to go.
    static QTemporaryDir settings;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(settings.path()));
    Session::resetForTesting();
    clearSharedSession();
    platform::Logger::instance().setMinimumLevel(platform::LogLevel::Verbose);
    platform::Logger::instance().addDestination(capturedLog());
}

QStringList logLinesContaining(const QStringList& secrets)
{
    QStringList found;
    for (const QString& line : capturedLog()->lines()) {
        for (const QString& secret : secrets) {
            // Every line contains the empty string, so an empty secret would match the whole log.
            // A line holding two of the secrets is listed twice.
            if (!secret.isEmpty() && line.contains(secret))
                found.append(line);
        }
    }
    return found;
}

// Kept apart from the recorder and shared with its callbacks, which hold their own reference and
// do not depend on the recorder's address. names and objects grow together, so equal positions
// belong to the same notice.
struct NoticeRecorder::State {
    QStringList names;
    QStringList objects;
    QString sentinel;
    bool sentinelSeen = false;
};

NoticeRecorder::NoticeRecorder() : m_state(std::make_shared<State>())
{
    auto& center = platform::DistributedNotificationCenter::instance();
    for (const QString& name : {QStringLiteral("requestTimeout"), QStringLiteral("sessionExpired"),
                                QStringLiteral("providerUnathorized"), QStringLiteral("azureADAuthError"),
                                QStringLiteral("com.brackenhold.fp.error"), QStringLiteral("com.brackenhold.fp.notice")}) {
        m_tokens.append(center.observe(name, [state = m_state, name](const QString& object) {
            // Tests running beside this one share the session bus; their notices are not ours.
            if (platform::DistributedNotificationCenter::instance().deliveringSender()
                != QDBusConnection::sessionBus().baseService())
                return;
            state->names.append(name);
            state->objects.append(object);
        }));
    }
    // The sentinel needs no sender check: its text is unique, so one from another process does not
    // match.
    m_tokens.append(center.observe(QStringLiteral("bkh.test.sentinel"), [state = m_state](const QString& object) {
        if (object == state->sentinel)
            state->sentinelSeen = true;
    }));
}

NoticeRecorder::~NoticeRecorder()
{
    for (const int token : m_tokens)
        platform::DistributedNotificationCenter::instance().removeObserver(token);
}

// Posts a fresh marker over the same path as the notices and waits for it to return. Messages from
// one sender arrive in order, so notices posted earlier have been recorded by then. Returns false
// if the marker is not back within 20 seconds.
bool NoticeRecorder::settle()
{
    m_state->sentinel = QUuid::createUuid().toString();
    m_state->sentinelSeen = false;
    platform::DistributedNotificationCenter::instance().post(QStringLiteral("bkh.test.sentinel"), m_state->sentinel);
    return QTest::qWaitFor([this] { return m_state->sentinelSeen; }, 20000);
}

QStringList NoticeRecorder::names() const
{
    return m_state->names;
}

QStringList NoticeRecorder::objects() const
{
    return m_state->objects;
}

// Forgets what was recorded; the observers stay, so later notices are still collected.
void NoticeRecorder::clear()
{
    m_state->names.clear();
    m_state->objects.clear();
}
