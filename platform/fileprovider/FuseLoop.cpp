#define FUSE_USE_VERSION 312
#include "platform/fileprovider/FuseLoop.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace fp {

namespace {

using namespace std::chrono;

constexpr auto idleLife = seconds(1);
constexpr auto watchLinger = milliseconds(100);
/// Wakes a thread blocked reading the device once the session has ended; nothing else uses it.
const int wakeSignal = SIGUSR2;
/// A write at least this large is read next by splicing: its pages go to the file without a copy
/// through the buffer, which would cost more than the splice's own pipe and second call.
constexpr std::size_t spliceFrom = 32 * 1024;

/// A program's next request mostly comes within tens of microseconds of the last answer, and within
/// about 60 when it goes on to its next file (a close, its next source opened and read): waiting that
/// long awake costs less than the reader's sleep and wake-up, dear on a virtual machine.
constexpr auto awakeFor = microseconds(80);

/// As large as the library's own buffer, which it reads into too (the largest write and its header).
std::size_t bufferSize()
{
    return 256 * std::size_t(::sysconf(_SC_PAGESIZE)) + 4096;
}

std::int64_t nowNs()
{
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

FuseLoop::FuseLoop(fuse_session* session, int maxThreads, std::atomic<std::int64_t>* lastRequest, microseconds handOver)
    : m_session(session)
    , m_maxThreads(std::max(2, maxThreads))
    , m_handOver(handOver)
    , m_lastRequest(lastRequest)
{
}

void FuseLoop::run()
{
    std::thread watcher;
    {
        std::lock_guard lock(m_mutex);
        m_reading = 1;
        startLocked(m_reading);
    }
    watcher = std::thread([this] { watch(); });
    std::unique_lock lock(m_mutex);
    // Untimed until the end: an idle host has no wake-up. Then woken again while threads remain: one may
    // have been about to read when the last signal came.
    m_idle.wait(lock, [this] { return m_ended; });
    while (!m_idle.wait_for(lock, milliseconds(50), [this] { return m_threads == 0; }))
        wakeReadersLocked();
    std::map<std::thread::id, std::thread> started = std::move(m_started);
    m_finished.clear();
    lock.unlock();
    m_watcher.notify_all();
    watcher.join();
    for (auto& [id, thread] : started)
        thread.join();
}

void FuseLoop::startLocked(std::uint64_t turn)
{
    for (const std::thread::id& id : m_finished)
        if (const auto found = m_started.find(id); found != m_started.end()) {
            found->second.join();
            m_started.erase(found);
        }
    m_finished.clear();
    m_threads += 1;
    std::thread thread([this, turn] { serve(turn); });
    m_reader = thread.native_handle();
    m_hasReader = true;
    const std::thread::id id = thread.get_id();
    m_started.emplace(id, std::move(thread));
}

bool FuseLoop::handOverLocked()
{
    // With no thread to give it to, the handler keeps the reading and goes on with it once done.
    if (m_idleThreads == 0 && m_threads >= m_maxThreads)
        return false;
    m_reading += 1;
    if (m_idleThreads > 0) {
        m_offered = m_reading;
        m_idle.notify_all();
    } else {
        startLocked(m_reading);
    }
    return true;
}

/// The library splices every request into a pipe and reads the small ones out of it: two calls and
/// a page each. A plain read is one call; only a program writing large blocks gains by splicing,
/// so the next request is spliced only after a large write.
int FuseLoop::receive(fuse_buf& buffer, bool& spliceNext)
{
    // Not after a large write: its program reads the next block from its source first.
    pollfd device{fuse_session_fd(m_session), POLLIN, 0};
    for (const auto until = steady_clock::now() + awakeFor;
         !spliceNext && ::poll(&device, 1, 0) == 0 && steady_clock::now() < until;) {
    }
    if (spliceNext || buffer.mem == nullptr) {
        const int received = fuse_session_receive_buf(m_session, &buffer);
        spliceNext = received > 0 && (buffer.flags & FUSE_BUF_IS_FD) != 0;
        return received;
    }
    for (;;) {
        const ssize_t received = ::read(fuse_session_fd(m_session), buffer.mem, bufferSize());
        if (received < 0 && errno == ENOENT)
            continue; // the request was interrupted before it was read
        if (received < 0) {
            const int error = errno;
            if (error != ENODEV)
                return -error;
            fuse_session_exit(m_session); // unmounted
            return 0;
        }
        if (std::size_t(received) < sizeof(fuse_in_header))
            return -EIO;
        buffer.size = std::size_t(received);
        buffer.flags = fuse_buf_flags(0);
        const auto* header = static_cast<const fuse_in_header*>(buffer.mem);
        spliceNext = header->opcode == FUSE_WRITE && buffer.size >= spliceFrom;
        return int(received);
    }
}

void FuseLoop::serve(std::uint64_t turn)
{
    fuse_buf buffer{};
    buffer.mem = std::malloc(bufferSize());
    bool spliceNext = false;
    for (;;) {
        const int received = receive(buffer, spliceNext);
        if ((received == -EINTR || received == -EAGAIN) && !fuse_session_exited(m_session))
            continue;
        if (received <= 0 || fuse_session_exited(m_session)) {
            std::lock_guard lock(m_mutex);
            m_ended = true;
            m_idle.notify_all();
            break;
        }
        const std::int64_t since = nowNs();
        m_handlingSince.store(since, std::memory_order_relaxed);
        if (m_lastRequest)
            m_lastRequest->store(since, std::memory_order_relaxed);
        if (m_watcherAsleep.exchange(false)) {
            std::lock_guard lock(m_mutex);
            m_watcher.notify_one();
        }
        fuse_session_process_buf(m_session, &buffer);
        // The mark still this request's: the watcher gave the reading to no one, and the lock is not
        // taken for every request (the watcher's wake-ups met it there).
        if (std::int64_t mark = since; m_handlingSince.compare_exchange_strong(mark, 0) && !fuse_session_exited(m_session))
            continue;
        std::unique_lock lock(m_mutex);
        // Stopped from here: the threads still reading are woken (libfuse's own loop cancels them).
        if (m_ended)
            break;
        if (fuse_session_exited(m_session)) {
            m_ended = true;
            wakeReadersLocked();
            m_idle.notify_all();
            break;
        }
        if (m_reading == turn) {
            m_handlingSince.store(0, std::memory_order_relaxed);
            continue;
        }
        // Another thread reads now: this one waits to be given the reading again.
        m_idleThreads += 1;
        const bool offered = m_idle.wait_for(lock, idleLife, [&] { return m_ended || m_offered > turn; });
        m_idleThreads -= 1;
        if (m_ended || !offered)
            break;
        turn = m_offered;
        m_offered = 0;
        m_reader = pthread_self();
        m_hasReader = true;
    }
    std::free(buffer.mem);
    std::lock_guard lock(m_mutex);
    if (m_hasReader && pthread_equal(m_reader, pthread_self()))
        m_hasReader = false;
    m_threads -= 1;
    m_finished.push_back(std::this_thread::get_id());
    m_idle.notify_all();
}

void FuseLoop::wakeReadersLocked()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        // No SA_RESTART: a read of the device the signal lands in returns EINTR.
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(wakeSignal, &action, nullptr);
    });
    // Only the thread that holds the reading: a handler's own calls are not interrupted.
    if (m_hasReader && !pthread_equal(m_reader, pthread_self()))
        pthread_kill(m_reader, wakeSignal);
}

void FuseLoop::watch()
{
    std::unique_lock lock(m_mutex);
    auto lastSeen = steady_clock::now();
    while (!(m_ended && m_threads == 0)) {
        const std::int64_t since = m_handlingSince.load(std::memory_order_relaxed);
        const auto now = steady_clock::now();
        if (since != 0) {
            lastSeen = now;
            // Cleared first: the next reader may start a request of its own at once.
            // Only the mark read here: the reader may have ended that request and started another since.
            std::int64_t mark = since;
            if (nanoseconds(nowNs() - since) >= m_handOver && !m_ended && m_handlingSince.compare_exchange_strong(mark, 0)) {
                if (!handOverLocked())
                    m_handlingSince.store(since, std::memory_order_relaxed);
            }
            m_watcher.wait_for(lock, m_handOver);
        } else if (now - lastSeen < watchLinger) {
            m_watcher.wait_for(lock, m_handOver);
        } else {
            m_watcherAsleep.store(true);
            m_watcher.wait(lock, [this] { return !m_watcherAsleep.load() || (m_ended && m_threads == 0); });
            lastSeen = steady_clock::now();
        }
    }
}

} // namespace fp
