// Detaching from the terminal. The invoking process waits on a close-on-exec
// pipe until the detached side has started the command, so the pidfiles are
// written by the time it returns; this file owns the detached side's end.
#include "platform/detach.h"

#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

int ready_fd = -1;

// The invoker: wait until every copy of the write end is closed, then exit 0.
[[noreturn]] void invoker_wait(int read_end)
{
    char byte;
    while (read(read_end, &byte, 1) == -1 && errno == EINTR) {}
    _exit(0);
}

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

// A pipe whose ends stay clear of descriptors 0-2, which the detached side
// may point at the null device.
int ready_pipe(int ready[2])
{
    if (pipe2(ready, O_CLOEXEC) == -1)
        return -1;
    for (int i = 0; i < 2; ++i) {
        if (ready[i] > STDERR_FILENO)
            continue;
        int moved = fcntl(ready[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved == -1) {
            int saved = errno;
            close(ready[0]);
            close(ready[1]);
            errno = saved;
            return -1;
        }
        close(ready[i]);
        ready[i] = moved;
    }
    return 0;
}

} // namespace

int daemon(int nochdir, int noclose)
{
    int ready[2];
    if (ready_pipe(ready) == -1)
        return -1;
    pid_t pid = fork();
    if (pid == -1) {
        int saved = errno;
        close(ready[0]);
        close(ready[1]);
        errno = saved;
        return -1;
    }
    if (pid != 0) {
        close(ready[1]);
        invoker_wait(ready[0]);
    }
    close(ready[0]);
    ready_fd = ready[1];
    if (setsid() == -1)
        return -1;
    if (!nochdir && chdir("/") == -1) {
        // Like daemon(3): a root directory that cannot be entered is no reason to stop.
    }
    if (!noclose && null_stdio() == -1)
        return -1;
    return 0;
}

void detach_ready()
{
    if (ready_fd != -1) {
        close(ready_fd);
        ready_fd = -1;
    }
}

} // namespace platform
