#include "common/Reachability.h"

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
