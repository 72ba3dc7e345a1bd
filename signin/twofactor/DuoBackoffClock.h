#pragma once

#include <chrono>
#include <functional>
#include <memory>

/// Runs a function after a pause without holding any thread for the pause's length: the resends
/// of a rate-limited two-factor request are scheduled on it. Tests replace the shared clock with
/// one they drive.
class DuoBackoffClock
{
public:
    virtual ~DuoBackoffClock() = default;
    /// `fn` runs once, on a thread of the clock's choosing, after `delay`.
    virtual void schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

    /// The clock of the two-factor clients: real time unless a test set another.
    static std::shared_ptr<DuoBackoffClock> shared();
    /// Replaces the shared clock; nullptr restores real time.
    static void setSharedForTesting(std::shared_ptr<DuoBackoffClock> clock);
};
