#pragma once

// cpp-httplib does not hand its connection sockets to the handlers; these find them among the
// process's descriptors by their TCP ports.

/// Shuts down the accepted connection between our `localPort` and the client's `remotePort`, so the
/// client sees the connection drop without a reply. False when no such socket was found.
bool shutdownConnection(int localPort, int remotePort);
/// Shuts down every accepted connection of the listener on `localPort` (idle keep-alive ones
/// included), so that stopping the server does not wait for them.
void shutdownConnections(int localPort);
