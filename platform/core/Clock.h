#pragma once

#include <functional>

namespace platform {

/// Seconds since 2001-01-01 00:00:00 UTC; every throttle reads this clock.
double secondsSinceReferenceDate();

/// Replaces the clock for tests; an empty function restores the real clock.
/// Safe to call while other threads read the clock.
void setClockForTesting(std::function<double()> clock);

} // namespace platform
