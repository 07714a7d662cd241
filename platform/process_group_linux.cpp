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
    DIR *dir = opendir(PROC_DIR);
    if (dir == nullptr)
        return 0;
    pid_t found = 0;
    while (found == 0) {
        dirent *e = readdir(dir);
        if (e == nullptr)
            break;
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid == except)
            continue;
        char state = 0;
        pid_t pgrp = 0;
        if (read_stat(dirfd(dir), e->d_name, &state, &pgrp) && pgrp == pgid && state != 'Z' && state != 'X')
            found = static_cast<pid_t>(pid);
    }
    closedir(dir);
    return found;
}

int watch_process(pid_t pid)
{
    // The descriptor is close-on-exec from the start.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

} // namespace platform
