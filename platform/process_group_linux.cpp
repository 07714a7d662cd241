// Process groups on Linux: members found among the ids /proc lists by their
// group (getpgid, then /proc/PID/stat for the state of the few in it), an end
// watched through a process descriptor.
#include "platform/process_group.h"

#include "platform/paths.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// The state letter of /proc/PID/stat (dir_fd: /proc); 0 when the process
// is gone.
char state_of(int dir_fd, const char *pid)
{
    char path[32];
    if (strlen(pid) > sizeof path - 6)
        return 0;
    strcpy(path, pid);
    strcat(path, "/stat");
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    // "pid (comm) S ...": the name may hold anything, ')' too.
    const char *after_name = strrchr(buf, ')');
    if (after_name == nullptr || after_name[1] != ' ')
        return 0;
    return after_name[2];
}

} // namespace

pid_t group_member(pid_t pgid, pid_t except)
{
    int dir_fd = open(PROC_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd == -1)
        return 0;
    // The entries are read into the stack, a page at a time: a look at a
    // large process table costs no memory that stays.
    alignas(dirent64) char entries[4096];
    pid_t found = 0;
    for (long n; found == 0 && (n = syscall(SYS_getdents64, dir_fd, entries, sizeof entries)) > 0;) {
        for (long at = 0; found == 0 && at < n;) {
            const auto *e = reinterpret_cast<const dirent64 *>(entries + at);
            at += e->d_reclen;
            char *end = nullptr;
            long pid = strtol(e->d_name, &end, 10);
            if (end == e->d_name || *end != '\0' || pid == except || getpgid(static_cast<pid_t>(pid)) != pgid)
                continue;
            char state = state_of(dir_fd, e->d_name);
            if (state != 0 && state != 'Z' && state != 'X')
                found = static_cast<pid_t>(pid);
        }
    }
    close(dir_fd);
    return found;
}

int watch_process(pid_t pid)
{
    // The descriptor is close-on-exec from the start.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

} // namespace platform
