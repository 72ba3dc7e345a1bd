#include "platform/core/Clock.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace platform {

namespace {

// Seconds between 1970-01-01 and 2001-01-01, both UTC.
constexpr double referenceDateOffset = 978307200.0;

std::mutex clockMutex;
std::shared_ptr<const std::function<double()>> testClock;

} // namespace

double secondsSinceReferenceDate()
{
    std::shared_ptr<const std::function<double()>> clock;
    {
        std::lock_guard lock(clockMutex);
        clock = testClock;
    }
    if (clock)
        return (*clock)();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - referenceDateOffset;
}

void setClockForTesting(std::function<double()> clock)
{
    std::lock_guard lock(clockMutex);
    testClock = clock ? std::make_shared<const std::function<double()>>(std::move(clock)) : nullptr;
}

std::uint64_t absoluteTime()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

AbsoluteTimebase absoluteTimebase()
{
    // The counter above already counts nanoseconds.
    return {1, 1};
}

} // namespace platform
