#include "platform/core/network/TcpNoDelay.h"

#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform {

int setNoDelayOnTcpSockets()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    int changed = 0;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        // A descriptor closed and reused meanwhile fails these calls or is another TCP socket,
        // for which the option is as welcome.
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(int(fd), SOL_SOCKET, SO_PROTOCOL, &value, &length) != 0 || value != IPPROTO_TCP)
            continue;
        length = sizeof value;
        if (::getsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0 || value != 0)
            continue;
        value = 1;
        if (::setsockopt(int(fd), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0)
            ++changed;
    }
    ::closedir(dir);
    return changed;
}

} // namespace platform
