// The log service's socket on Linux, tried as the C library tries it: a
// datagram socket, else a stream one.
#include "platform/log_service.h"

#include "platform/paths.h"

#include <cerrno>
#include <initializer_list>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

int log_service_error()
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    static_assert(sizeof LOG_SOCKET <= sizeof addr.sun_path);
    memcpy(addr.sun_path, LOG_SOCKET, sizeof LOG_SOCKET);
    int error = 0;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd == -1)
            return errno;
        error = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
        close(fd);
        if (error != EPROTOTYPE)
            break;
    }
    return error;
}

} // namespace platform
