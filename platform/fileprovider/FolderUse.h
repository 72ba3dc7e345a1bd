#pragma once

#include "platform/fileprovider/FileProviderTypes.h"

#include <QHash>
#include <QList>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace fp {

/// Which folders of the drive are still in use: open in a process (a listing handle or a file open
/// inside), or listed within `idleAfter`. What is not in use the host lets go. Safe from any thread.
class FolderUse {
public:
    using Clock = std::chrono::steady_clock;

    explicit FolderUse(std::chrono::seconds idleAfter) : m_idleAfter(idleAfter) {}

    /// The time by which use is judged. Tests move it forward instead of waiting: the file named
    /// by BKH_USAGE_CLOCK_FILE, when set, holds seconds to add.
    static Clock::time_point now();

    void listed(const ItemIdentifier& folder);
    void opened(const ItemIdentifier& folder);
    void closed(const ItemIdentifier& folder);
    bool inUse(const ItemIdentifier& folder) const;
    /// The folders neither open nor listed within `idleAfter`; they are forgotten here.
    QList<ItemIdentifier> takeIdle();
    void clear();
    /// The soonest a folder could become idle; nothing while every folder is open or none is known.
    std::optional<Clock::time_point> nextIdle() const;
    /// `changed` runs once, at the next use of any folder: a sweeper with nothing to wait for sleeps
    /// until then.
    void watch(std::function<void()> changed);

private:
    struct Use {
        Clock::time_point listed;
        int opens = 0;
    };
    bool inUse(const Use& use, Clock::time_point now) const;
    /// Takes the watcher to run once the lock is let go.
    std::function<void()> usedLocked() { return std::exchange(m_changed, nullptr); }

    const std::chrono::seconds m_idleAfter;
    mutable std::mutex m_mutex;
    QHash<ItemIdentifier, Use> m_folders;
    std::function<void()> m_changed;
};

} // namespace fp
