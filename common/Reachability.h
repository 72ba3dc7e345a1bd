#pragma once

/// Whether the network was last reported reachable; true until a report says otherwise.
/// The shell's reachability handlers write it, the login window's server check reads it.
bool networkReachable();
void setNetworkReachable(bool reachable);
