// Pidfiles on Linux. A claim is an exclusive flock on the open file: it lives
// as long as any descriptor of that open file (so it survives the detach
// fork) and goes away with the last holder, so a file left by a dead
// instance is simply claimed again. The file holds the decimal id and a newline.
#include "platform/pidfile.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

struct pidfh {
    int fd;     // the claimed file, locked
    int dir_fd; // its directory, so the file is found again after a chdir
    char *name; // its name in that directory
    dev_t dev;
    ino_t ino;
};

namespace {

// How long a refused claim waits for the holder to record its id.
constexpr int HOLDER_WAIT_MS = 1000;
// How often a claim starts over when the file it locked was removed meanwhile.
constexpr int CLAIM_ATTEMPTS = 100;

void close_keeping_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// Splits path into an open directory and the name within it.
int open_parent(const char *path, const char **name)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        *name = path;
        return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    *name = slash + 1;
    if (**name == '\0') {
        errno = EISDIR;
        return -1;
    }
    if (slash == path)
        return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char dir[PATH_MAX];
    std::size_t len = static_cast<std::size_t>(slash - path);
    if (len >= sizeof dir) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, path, len);
    dir[len] = '\0';
    return open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The id recorded in the file, or 0 when there is none yet.
pid_t read_pid(int fd)
{
    char buf[32];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(buf, buf + n, pid);
    if (ec != std::errc() || end == buf || pid < 0)
        return 0;
    return pid;
}

// The holder may have claimed the file but not written its id yet: wait for
// the file to be written, for a bounded time, rather than report id 0.
pid_t read_holder_pid(int fd)
{
    pid_t pid = read_pid(fd);
    if (pid != 0)
        return pid;
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch == -1)
        return 0;
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (inotify_add_watch(watch, self, IN_MODIFY | IN_CLOSE_WRITE) != -1) {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        while ((pid = read_pid(fd)) == 0) {
            timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (spent >= HOLDER_WAIT_MS)
                break;
            pollfd pfd = {watch, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(HOLDER_WAIT_MS - spent)) == 0)
                break;
            char events[256];
            while (read(watch, events, sizeof events) > 0) {}
        }
    }
    close(watch);
    return pid;
}

// Opens the file at name for writing, creating it if missing. One that
// exists is first looked at without being opened for writing: anything but a
// regular file with exactly one link is refused, so that neither a device nor
// a file linked from elsewhere is ever opened or changed, and so is a file of
// another user (EPERM), who could make it name any process. Returns -2 when
// the file changed between the look and the open.
int open_regular(int dir_fd, const char *name, mode_t mode, bool *created)
{
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = openat(dir_fd, name, flags | O_CREAT | O_EXCL, mode);
    *created = fd != -1;
    if (fd != -1 || errno != EEXIST)
        return fd;
    struct stat seen;
    int path_fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path_fd == -1)
        return errno == ENOENT ? -2 : -1;
    int rv = fstat(path_fd, &seen);
    close_keeping_errno(path_fd);
    if (rv == -1)
        return -1;
    if (seen.st_nlink == 0)
        return -2; // removed meanwhile
    if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) {
        errno = S_ISLNK(seen.st_mode) ? ELOOP : S_ISDIR(seen.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    if (seen.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    fd = openat(dir_fd, name, flags);
    if (fd == -1)
        return errno == ENOENT || errno == ELOOP ? -2 : -1;
    struct stat now;
    if (fstat(fd, &now) == -1) {
        close_keeping_errno(fd);
        return -1;
    }
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || now.st_nlink != 1) {
        close(fd);
        return -2;
    }
    return fd;
}

// Takes from a claimed file the write permission of group and others, who
// could otherwise make it name any process.
int keep_others_from_writing(int fd, const struct stat &st)
{
    constexpr mode_t others_write = S_IWGRP | S_IWOTH;
    if ((st.st_mode & others_write) == 0)
        return 0;
    return fchmod(fd, st.st_mode & 07777 & ~others_write);
}

// Gives up a file this claim created and could not complete: removed, if
// the name still leads to it, and closed; errno is kept.
void discard_created(int dir_fd, const char *name, int fd)
{
    int saved = errno;
    struct stat mine, now;
    if (fstat(fd, &mine) == 0 && fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == now.st_dev && mine.st_ino == now.st_ino)
        unlinkat(dir_fd, name, 0);
    close(fd);
    errno = saved;
}

// Opens and locks the file at name. Returns the descriptor, -1 with errno on
// failure, or -2 when the file at name changed meanwhile. A file it created
// is not left behind on failure, unless another claim holds it.
int open_and_lock(int dir_fd, const char *name, mode_t mode, pid_t *other_pid, struct stat *st, bool *created)
{
    int fd = open_regular(dir_fd, name, mode, created);
    if (fd < 0)
        return fd;
    if (fstat(fd, st) == -1) {
        if (*created)
            discard_created(dir_fd, name, fd);
        else
            close_keeping_errno(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK) {
            *other_pid = read_holder_pid(fd);
            errno = EEXIST;
            close_keeping_errno(fd);
        } else if (*created) {
            discard_created(dir_fd, name, fd);
        } else {
            close_keeping_errno(fd);
        }
        return -1;
    }
    struct stat now;
    if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == -1 || now.st_dev != st->st_dev ||
        now.st_ino != st->st_ino) {
        close(fd);
        return -2;
    }
    return fd;
}

} // namespace

pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid)
{
    const char *name = nullptr;
    int dir_fd = open_parent(path, &name);
    if (dir_fd == -1)
        return nullptr;
    struct stat st;
    int fd = -2;
    bool created = false;
    for (int attempt = 0; fd == -2 && attempt < CLAIM_ATTEMPTS; ++attempt)
        fd = open_and_lock(dir_fd, name, mode, other_pid, &st, &created);
    if (fd == -2)
        errno = EAGAIN;
    // Others' write permission goes first, so that a claim failing there
    // leaves a file it did not create as it was.
    if (fd >= 0 && (keep_others_from_writing(fd, st) == -1 || ftruncate(fd, 0) == -1)) {
        if (created)
            discard_created(dir_fd, name, fd);
        else
            close_keeping_errno(fd);
        fd = -1;
    }
    if (fd < 0) {
        close_keeping_errno(dir_fd);
        return nullptr;
    }
    auto *pfh = static_cast<pidfh *>(malloc(sizeof(pidfh)));
    char *copy = strdup(name);
    if (pfh == nullptr || copy == nullptr) {
        free(pfh);
        free(copy);
        close(fd);
        close(dir_fd);
        errno = ENOMEM;
        return nullptr;
    }
    *pfh = {fd, dir_fd, copy, st.st_dev, st.st_ino};
    return pfh;
}

int pidfile_write(pidfh *pfh)
{
    if (pfh == nullptr)
        return 0;
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, getpid());
    *end++ = '\n';
    std::size_t len = static_cast<std::size_t>(end - buf);
    // The new id goes over the old one before the file is cut to its length,
    // so that a reader never finds it empty, and its first line always names
    // one of the two. One that cannot be written leaves the file empty.
    ssize_t n = pwrite(pfh->fd, buf, len, 0);
    if (n == static_cast<ssize_t>(len) && ftruncate(pfh->fd, static_cast<off_t>(len)) == 0)
        return 0;
    if (n >= 0 && n != static_cast<ssize_t>(len))
        errno = EIO;
    int saved = errno;
    if (ftruncate(pfh->fd, 0) == -1) {
        // Nothing more can be done about it; the write's error is the one told.
    }
    errno = saved;
    return -1;
}

bool pidfile_is(const pidfh *pfh, const char *path)
{
    struct stat st;
    return pfh != nullptr && fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == pfh->dev && st.st_ino == pfh->ino;
}

int pidfile_remove(pidfh *pfh)
{
    if (pfh == nullptr)
        return 0;
    // Unlink only the file we hold, and before the lock goes with the close.
    // One that cannot be removed is emptied, so that it names no process.
    int rv = 0;
    struct stat st;
    if (fstatat(pfh->dir_fd, pfh->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == pfh->dev &&
        st.st_ino == pfh->ino && unlinkat(pfh->dir_fd, pfh->name, 0) == -1) {
        rv = -1;
        int saved = errno;
        if (ftruncate(pfh->fd, 0) == -1) {
            // Nothing more can be done about it; the removal's error is the one told.
        }
        errno = saved;
    }
    int saved = errno;
    close(pfh->fd);
    close(pfh->dir_fd);
    free(pfh->name);
    free(pfh);
    errno = saved;
    return rv;
}

} // namespace platform
