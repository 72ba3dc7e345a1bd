#include "transfers/DirectoryWatcher.h"

#include "platform/core/MainThread.h"

#include <QFile>

#include <atomic>
#include <mutex>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

struct WatcherState {
    int inotifyFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::mutex callbackMutex;
    std::atomic<bool> active{false};
    DirectoryWatcher::Callback callback;
    DirectoryWatcher* owner = nullptr;

    ~WatcherState()
    {
        if (inotifyFd >= 0)
            ::close(inotifyFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
};

namespace {

uint32_t inotifyMask(int events)
{
    uint32_t mask = 0;
    if (events & DirectoryWatcher::entries)
        mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (events & DirectoryWatcher::closedWrites)
        mask |= IN_CLOSE_WRITE;
    if (events & DirectoryWatcher::attributes)
        mask |= IN_ATTRIB;
    return mask;
}

void run(const std::shared_ptr<WatcherState>& state, uint32_t mask)
{
    pthread_setname_np(pthread_self(), "bkh.watcher.loc");
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{state->inotifyFd, POLLIN, 0}, {state->wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        const ssize_t length = ::read(state->inotifyFd, buffer, sizeof buffer);
        if (length <= 0)
            continue;
        bool matched = false;
        for (ssize_t offset = 0; offset < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            matched = matched || (event->mask & mask);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (!matched)
            continue;
        std::lock_guard lock(state->callbackMutex);
        if (state->active.load() && state->callback)
            state->callback(*state->owner);
    }
}

} // namespace

DirectoryWatcher::DirectoryWatcher() = default;

DirectoryWatcher::DirectoryWatcher(const QString& path, Callback callback, int events)
{
    watch(path, std::move(callback), events);
}

DirectoryWatcher::~DirectoryWatcher()
{
    stop();
}

bool DirectoryWatcher::watch(const QString& path, Callback callback, int events)
{
    stop();
    auto state = std::make_shared<WatcherState>();
    state->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->inotifyFd < 0 || state->wakeFd < 0)
        return false;
    const uint32_t mask = inotifyMask(events);
    if (::inotify_add_watch(state->inotifyFd, QFile::encodeName(path).constData(), mask | IN_DONT_FOLLOW) < 0)
        return false;
    state->callback = std::move(callback);
    state->owner = this;
    state->active = true;
    state->thread = std::thread(run, state, mask);
    m_state = std::move(state);
    return true;
}

void DirectoryWatcher::stop()
{
    if (!m_state)
        return;
    const std::shared_ptr<WatcherState> state = std::move(m_state);
    const uint64_t one = 1;
    if (state->thread.get_id() == std::this_thread::get_id()) {
        // Called from our own callback: the thread ends after it returns.
        state->active = false;
        [[maybe_unused]] ssize_t ignored = ::write(state->wakeFd, &one, sizeof one);
        state->thread.detach();
        return;
    }
    {
        std::lock_guard lock(state->callbackMutex);
        state->active = false;
    }
    [[maybe_unused]] ssize_t ignored = ::write(state->wakeFd, &one, sizeof one);
    state->thread.join();
}

bool DirectoryWatcher::isWatching() const
{
    return m_state && m_state->active.load();
}

FileWatcher::FileWatcher(const QString& path, Callback callback)
{
    watch(path, std::move(callback));
}

bool FileWatcher::watch(const QString& path, Callback callback)
{
    m_alive = std::make_shared<bool>(true);
    std::weak_ptr<bool> alive = m_alive;
    return m_watcher.watch(
        path,
        [this, alive, callback = std::move(callback)](DirectoryWatcher&) {
            platform::postToMain([this, alive, callback] {
                if (alive.lock() && callback)
                    callback(*this);
            });
        },
        DirectoryWatcher::attributes);
}

void FileWatcher::stop()
{
    m_watcher.stop();
    m_alive.reset();
}
