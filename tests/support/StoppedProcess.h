#pragma once

#include <QFile>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace testsupport {

/// Stops `pid` and waits until it is stopped: SIGSTOP takes effect a moment after kill() returns, and a
/// thread that runs meanwhile would still answer a caller.
inline bool stopProcess(qint64 pid, int timeoutMs = 10000)
{
    if (::kill(pid_t(pid), SIGSTOP) != 0)
        return false;
    return QTest::qWaitFor(
        [pid] {
            QFile status(QStringLiteral("/proc/%1/status").arg(pid));
            if (!status.open(QIODevice::ReadOnly))
                return false;
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("State:"))
                    return line.mid(6).trimmed().startsWith('T');
            return false;
        },
        timeoutMs);
}

} // namespace testsupport
