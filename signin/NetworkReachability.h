#pragma once

/// Whether the network is reachable, as the reachability watcher last said; true until it says
/// otherwise. Read from any thread.
bool networkReachable();
void setNetworkReachable(bool reachable);
