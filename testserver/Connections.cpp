#include "testserver/Connections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>

namespace {

int portOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The server listens on 127.0.0.1 only.
bool isLoopback(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET
           && reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// Calls `visit` with every connected TCP socket whose local port is `localPort` and its peer's port.
void forEachConnection(int localPort, const std::function<void(int fd, int remotePort)>& visit)
{
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory)
        return;
    while (const dirent* entry = ::readdir(directory)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (!end || *end != '\0' || fd < 0 || fd == ::dirfd(directory))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
        if (::getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0
            || !isLoopback(local) || portOf(local) != localPort)
            continue;
        if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;  // the listening socket
        visit(int(fd), portOf(peer));
    }
    ::closedir(directory);
}

}  // namespace

bool shutdownConnection(int localPort, int remotePort)
{
    bool found = false;
    forEachConnection(localPort, [&](int fd, int peerPort) {
        if (peerPort == remotePort) {
            ::shutdown(fd, SHUT_RDWR);
            found = true;
        }
    });
    return found;
}

void shutdownConnections(int localPort)
{
    forEachConnection(localPort, [](int fd, int) { ::shutdown(fd, SHUT_RDWR); });
}
