#pragma once

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <chrono>
#include <thread>

namespace fp {

/// Lets a test order two of the host's threads: off unless the host's environment names a step
/// (BKH_TEST_PAUSE_AT) and a file (BKH_TEST_PAUSE_FILE). A thread reaching that step makes the file
/// "<file>.reached" and waits while the file exists, at most 30 s.
inline void testPause(const char* step)
{
    static const QByteArray at = qgetenv("BKH_TEST_PAUSE_AT");
    if (at.isEmpty() || at != step)
        return;
    static const QString file = QFile::decodeName(qgetenv("BKH_TEST_PAUSE_FILE"));
    if (file.isEmpty() || !QFile::exists(file))
        return;
    QFile reached(file + QStringLiteral(".reached"));
    reached.open(QIODevice::WriteOnly);
    reached.close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (QFile::exists(file) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace fp
