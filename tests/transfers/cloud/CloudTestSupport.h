#pragma once

#include "testserver/TestServer.h"
#include "transfers/UploaderProtocol.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class ServerAPI;

/// What an uploader reported.
struct UploadOutcome {
    int finishedCount = 0;
    bool error = false;
    bool retry = false;
    QString message;
    QList<double> progress;
};

/// A test server over a private folder, with the session pointed at it and signed in.
class CloudTestServer
{
public:
    CloudTestServer();
    ~CloudTestServer();

    /// Starts the server and sets the session's address and token; false when it cannot listen.
    bool start();
    TestServer& server() { return *m_server; }
    /// The local path behind a "/"-separated server path.
    QString local(const QString& serverPath) const;
    /// Makes the folder behind a server path.
    bool makeFolder(const QString& serverPath) const;
    /// A fresh ServerAPI chain on the session's client, as each piece of work builds it.
    std::shared_ptr<ServerAPI> serverApi() const;

private:
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
};

/// Writes `size` random bytes to `path`; false when it cannot.
bool writeRandomFile(const QString& path, qint64 size);
/// The SHA-256 of a file; empty when it cannot be read.
QByteArray fileDigest(const QString& path);
QByteArray digest(const QByteArray& data);

/// Starts the uploader, waits for its end report and a moment more for a second one.
UploadOutcome runUpload(const std::shared_ptr<UploaderProtocol>& uploader, int timeoutMs = 300000);
/// Wires the callbacks of an uploader into `outcome`, which must outlive the uploader's run.
void observe(const std::shared_ptr<UploaderProtocol>& uploader, const std::shared_ptr<UploadOutcome>& outcome);
