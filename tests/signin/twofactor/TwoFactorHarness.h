#pragma once

// A test server over HTTPS with the fake two-factor service beside it, the run's CA handed to our
// HTTP session, and every line the two-factor client and the logger write kept for inspection.

#include "platform/core/Log.h"
#include "signin/twofactor/DuoBackoffClock.h"
#include "testserver/TestServer.h"
#include "testserver/TwoFactorFake.h"

#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class TwoFactorHarness
{
public:
    TwoFactorHarness();
    ~TwoFactorHarness();

    bool isReady() const { return m_ready; }
    TestServer& server() { return *m_server; }
    TwoFactorFake& fake() { return m_server->twoFactor(); }
    /// "127.0.0.1:<port>" of the file server, the routed client's host.
    QString serverHost() const;

    /// The lines the two-factor client printed and the log lines, since the harness started.
    QStringList printed() const;
    QStringList logged() const;

    /// A user of the fake with one device per capability list ("phone1", "phone2", ...).
    static TwoFactorFake::User userWithDevices(const QList<QStringList>& capabilities);

private:
    QTemporaryDir m_root;
    std::unique_ptr<TestServer> m_server;
    std::shared_ptr<platform::MemoryLogDestination> m_log;
    bool m_ready = false;
};

/// A back-off clock that records each pause and resends at once, or never when `holding`.
class RecordingClock : public DuoBackoffClock
{
public:
    void schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    QList<std::chrono::milliseconds> delays() const;
    bool holding = false;

private:
    mutable std::mutex m_mutex;
    QList<std::chrono::milliseconds> m_delays;
};

/// Every printed line of the two-factor client goes here (set once per process).
QStringList& printedLines();
