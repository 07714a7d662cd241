// Process groups on Linux: members found by their group in /proc/PID/stat,
// an end watched through a process descriptor.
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

// The state letter and process group of /proc/PID/stat (dir_fd: /proc);
// false when the process is gone.
bool read_stat(int dir_fd, const char *pid, char *state, pid_t *pgrp)
{
    char path[32];
    if (strlen(pid) > sizeof path - 6)
        return false;
    strcpy(path, pid);
    strcat(path, "/stat");
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // "pid (comm) S ppid pgrp ...": the name may hold anything, ')' too.
    char *after_name = strrchr(buf, ')');
    if (after_name == nullptr || after_name[1] != ' ' || after_name[2] == '\0')
        return false;
    *state = after_name[2];
    char *end = nullptr;
    strtol(after_name + 3, &end, 10); // the parent
    *pgrp = static_cast<pid_t>(strtol(end, nullptr, 10));
    return true;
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
            if (end == e->d_name || *end != '\0' || pid == except)
                continue;
            char state = 0;
            pid_t pgrp = 0;
            if (read_stat(dir_fd, e->d_name, &state, &pgrp) && pgrp == pgid && state != 'Z' && state != 'X')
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
