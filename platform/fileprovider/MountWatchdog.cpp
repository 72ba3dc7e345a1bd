// Aborting the FUSE connection of a host that was killed, from a process that outlives its threads.
#include "platform/fileprovider/MountWatchdog.h"

#include "platform/core/Log.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fp {

namespace {

#ifndef PIDFD_THREAD
constexpr int PIDFD_THREAD = O_EXCL;
#endif

/// A descriptor that becomes readable when the thread `tid` ends; -1 when the kernel has none. A
/// descriptor of the whole process would wait for every thread, the stuck one too; the main thread's
/// is told only once the others are gone too.
int threadEnd(pid_t tid)
{
    const int fd = int(::syscall(SYS_pidfd_open, tid, PIDFD_THREAD));
    return fd >= 0 ? fd : -1;
}

/// The FUSE connection's number (its device's minor) from the mount table: a stat() of the mount would
/// wait for the host's own answer.
std::optional<QByteArray> connectionOf(const QByteArray& mountPoint)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray escaped = mountPoint;
    escaped.replace('\\', "\\134").replace(' ', "\\040").replace('\t', "\\011").replace('\n', "\\012");
    std::optional<QByteArray> found;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && fields[4] == escaped) {
            const QList<QByteArray> device = fields[2].split(':');
            if (device.size() == 2)
                found = device[1];   // the last mount there is the one just made
        }
    }
    return found;
}

[[noreturn]] void watch(int hostEnd, int stopped, const char* abortFile, const char* mountPoint)
{
    // Only system calls from here on: the host had other threads when it forked.
    pollfd waits[2] = {{hostEnd, POLLIN, 0}, {stopped, POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    char byte = 0;
    if ((waits[1].revents & POLLIN) && ::read(stopped, &byte, 1) == 1)
        ::_exit(0);
    // The connection's own abort (fusectl, writable by the user who mounted); a forced unmount aborts
    // it too where that is allowed.
    const int abortFd = ::open(abortFile, O_WRONLY | O_CLOEXEC);
    if (abortFd < 0 || ::write(abortFd, "1", 1) != 1)
        ::umount2(mountPoint, MNT_FORCE);
    ::_exit(0);
}

} // namespace

bool MountWatchdog::start(const QString& mountPoint)
{
    stop();
    const QByteArray mounted = QFile::encodeName(mountPoint);
    const std::optional<QByteArray> connection = connectionOf(mounted);
    if (!connection) {
        BKH_LOG_WARNING(QStringLiteral("no watch for a killed host: ") + mountPoint + QStringLiteral(" is not in the mount table"));
        return false;
    }
    const QByteArray abortFile = QByteArrayLiteral("/sys/fs/fuse/connections/") + *connection + QByteArrayLiteral("/abort");
    // A thread that only waits for stop(): a kill ends it at once, whatever the others wait for.
    std::promise<pid_t> started;
    std::future<pid_t> tid = started.get_future();
    m_sentinel = std::thread([this, &started] {
        started.set_value(pid_t(::syscall(SYS_gettid)));
        std::unique_lock lock(m_mutex);
        m_condition.wait(lock, [this] { return m_stopping; });
    });
    const int hostEnd = threadEnd(tid.get());
    if (hostEnd < 0) {
        endSentinel();
        BKH_LOG_WARNING(QStringLiteral("no watch for a killed host: pidfd_open of a thread failed (%1)").arg(errno));
        return false;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ::close(hostEnd);
        endSentinel();
        return false;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // Holds nothing of the host's: no descriptor (the FUSE one above all) outlives it here.
        const unsigned low = unsigned(std::min(hostEnd, fds[0]));
        const unsigned high = unsigned(std::max(hostEnd, fds[0]));
        ::syscall(SYS_close_range, 3U, low - 1, 0U);
        ::syscall(SYS_close_range, low + 1, high - 1, 0U);
        ::syscall(SYS_close_range, high + 1, ~0U, 0U);
        watch(hostEnd, fds[0], abortFile.constData(), mounted.constData());
    }
    ::close(hostEnd);
    ::close(fds[0]);
    if (child < 0) {
        ::close(fds[1]);
        endSentinel();
        return false;
    }
    m_socket = fds[1];
    m_child = child;
    BKH_LOG_INFO(QStringLiteral("watching for a kill of the host: process %1, connection %2")
                     .arg(child)
                     .arg(QString::fromLatin1(*connection)));
    return true;
}

void MountWatchdog::endSentinel()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_condition.notify_all();
    if (m_sentinel.joinable())
        m_sentinel.join();
    m_stopping = false;
}

void MountWatchdog::stop()
{
    if (m_child < 0)
        return;
    if (::send(m_socket, "x", 1, MSG_NOSIGNAL) != 1)
        BKH_LOG_WARNING(QStringLiteral("the mount's watcher was not told to stop"));
    ::close(m_socket);
    ::waitpid(m_child, nullptr, 0);
    m_socket = -1;
    m_child = -1;
    endSentinel();
}

} // namespace fp
