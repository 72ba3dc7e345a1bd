/*
 * Holds one process-wide flag in an atomic, shared between threads without a mutex.
 */
#include "signin/NetworkReachability.h"

#include <atomic>

namespace {
std::atomic<bool> reachable{true};
}

bool networkReachable()
{
    return reachable.load();
}

void setNetworkReachable(bool value)
{
    reachable.store(value);
}
