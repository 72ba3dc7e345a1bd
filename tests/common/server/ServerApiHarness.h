#pragma once

// A test server over a private folder with the session signed in to it, settings in a private
// folder, and a capture of every log line of the process.

#include "common/BKHRemoteFS.h"
#include "common/ServerAPI.h"
#include "platform/core/Log.h"
#include "testserver/TestServer.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class ServerApiHarness
{
public:
    /// Starts a server reporting `version` and signs the session in to it.
    explicit ServerApiHarness(const QString& version = QStringLiteral("7.0.0.0"), bool missingFileAsRecord = true);
    ~ServerApiHarness();

    bool isReady() const { return m_ready; }
    TestServer& server() { return *m_server; }
    QString token() const { return m_server->options().token; }
    QString otherToken() const { return m_server->options().otherToken; }

    /// Sets the session's server version (text and value), as sign-in does.
    void setSessionVersion(const QString& version);

    /// A fresh chain, as each piece of work builds it; `token` defaults to the session's.
    std::shared_ptr<BKHRemoteFS> remoteFS(const QString& token = QString()) const;
    std::shared_ptr<ServerAPI> serverApi(const QString& token = QString()) const;

    /// Faults on one endpoint (see TestServer::Fault); each returns the fault's id.
    int answer(const QString& endpoint, int status, const QByteArray& body);
    int drop(const QString& endpoint);
    int hang(const QString& endpoint);
    int delay(const QString& endpoint, int milliseconds);

    /// Files below the server root, by "/"-separated relative path.
    void writeFile(const QString& relative, const QByteArray& bytes) const;
    QByteArray readFile(const QString& relative) const;
    bool exists(const QString& relative) const;
    void makeFolder(const QString& relative) const;
    QString rootPath() const { return m_root.path(); }

private:
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    bool m_ready = false;
};

/// Private settings folder, fresh session values, and the log captured at verbose level.
/// Call from initTestCase.
void useServerApiTestEnvironment();

/// Every line logged by this process since useServerApiTestEnvironment().
std::shared_ptr<platform::MemoryLogDestination> capturedLog();

/// The lines of the captured log that contain one of `secrets`.
QStringList logLinesContaining(const QStringList& secrets);

/// Waits until `name` has been delivered to this process by the distributed centre after a
/// sentinel posted now, and returns every notice (name, object) observed in between.
class NoticeRecorder
{
public:
    NoticeRecorder();
    ~NoticeRecorder();
    /// Posts a sentinel and waits for it: every notice posted before is then recorded.
    bool settle();
    QStringList names() const;
    QStringList objects() const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> m_state;
    QList<int> m_tokens;
};
