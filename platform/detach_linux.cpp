// The detached side's session on Linux.
#include "platform/detach.h"

#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

int null_stdio()
{
    int fd = open(NULL_DEVICE, O_RDWR | O_NOCTTY);
    if (fd == -1)
        return -1;
    for (int target = 0; target <= 2; ++target) {
        if (fd != target && dup2(fd, target) == -1) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
    }
    if (fd > 2)
        close(fd);
    return 0;
}

} // namespace

int new_session(int nochdir, int noclose)
{
    if (setsid() == -1)
        return -1;
    if (!nochdir && chdir("/") == -1) {
        // Like daemon(3): nothing to do about it.
    }
    if (!noclose && null_stdio() == -1)
        return -1;
    return 0;
}

} // namespace platform
