#pragma once

// A test server over a private folder, the session signed in to it, settings in a private
// folder, and small recorders for what transfers report.

#include "testserver/TestServer.h"

#include <QByteArray>
#include <QTest>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class ServerAPI;

/// One end report.
struct Report {
    bool error = false;
    bool retry = false;
    QString message;
};

/// Everything a transfer reported; the callbacks share it, so it outlives the transfer.
struct Reports : std::enable_shared_from_this<Reports> {
    QList<Report> finished;
    QList<double> progress;
    /// Runs inside the end report, before it is recorded: what held at that moment.
    std::function<void()> atEnd;

    std::function<void(bool, bool, const QString&)> finishedCallback();
    std::function<void(double)> progressCallback();
};

/// Waits for the first end report, drops the caller's reference and waits until the transfer is
/// gone (nothing can report after that); false when either does not happen in time.
template <typename Transfer>
bool awaitEnd(std::shared_ptr<Transfer>& transfer, const Reports& reports, int timeoutMs = 180000);

class TransferHarness
{
public:
    /// `linuxFolder`: the server keeps names as a Linux folder does (exact case, any name) instead of as
    /// a Windows share.
    explicit TransferHarness(bool missingFileAsRecord = true, bool linuxFolder = false);
    ~TransferHarness();

    /// Started, with the session's address and token pointing at it.
    bool isReady() const { return m_ready; }
    TestServer& server() { return *m_server; }

    /// A fresh ServerAPI chain, as each piece of work builds it.
    std::shared_ptr<ServerAPI> serverApi() const;

    /// The local file or folder behind a "/"-separated server path ("Share/a.bin").
    QString serverLocal(const QString& serverPath) const;
    /// A path in the private local folder.
    QString local(const QString& relative) const;

    static bool writeFile(const QString& path, const QByteArray& bytes);
    static QByteArray readFile(const QString& path);
    static QByteArray randomBytes(qint64 size);

private:
    QTemporaryDir m_root;
    QTemporaryDir m_local;
    std::unique_ptr<TestServer> m_server;
    bool m_ready = false;
};

/// Points the settings at a private folder before anything reads them, and resets the session
/// and the transfer settings; call from initTestCase and init.
void useTransferSettings(int uploadThreads, int uploadBufferMiB, int downloadThreads, int downloadBufferMiB);

template <typename Transfer>
bool awaitEnd(std::shared_ptr<Transfer>& transfer, const Reports& reports, int timeoutMs)
{
    if (!QTest::qWaitFor([&] { return !reports.finished.isEmpty(); }, timeoutMs))
        return false;
    std::weak_ptr<Transfer> weak = transfer;
    transfer.reset();
    return QTest::qWaitFor([&] { return weak.expired(); }, 60000);
}
