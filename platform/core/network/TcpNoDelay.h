#pragma once

namespace platform {

/// Turns Nagle's algorithm off on every TCP socket of the process that still has it on.
///
/// Qt's HTTP connections keep it on and offer no hold of their sockets. A request body goes out
/// in 16 KiB writes, and its last one then waits for the server's delayed acknowledgement (up to
/// 40 ms on Linux, 200 ms on Windows servers): a stall at the end of every block upload. The
/// sockets are found among the process's descriptors instead. Returns how many were changed.
int setNoDelayOnTcpSockets();

} // namespace platform
