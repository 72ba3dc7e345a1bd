#pragma once

#include <cstdint>
#include <functional>

namespace platform {

/// Seconds since 2001-01-01 00:00:00 UTC; every throttle reads this clock.
double secondsSinceReferenceDate();

/// Replaces the clock for tests; an empty function restores the real clock.
/// Safe to call while other threads read the clock.
void setClockForTesting(std::function<double()> clock);

/// Ticks of a monotonic counter that never goes back; only differences mean anything.
std::uint64_t absoluteTime();

/// What one tick of absoluteTime() is worth: numerator / denominator nanoseconds.
struct AbsoluteTimebase {
    std::uint32_t numerator = 1;
    std::uint32_t denominator = 1;
};
AbsoluteTimebase absoluteTimebase();

} // namespace platform
