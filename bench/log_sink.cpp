// The benchmark's stand-in for the system log service: in a private mount
// namespace it mounts a tmpfs on /dev, binds /dev/null back and binds its own
// datagram socket at /dev/log (the machine's own /dev is never touched), runs
// a command there, receives every record until the command has ended, and
// keeps each record's text after the "TAG[PID]: " header.
//
//   log_sink [-o bodies] [-r report] command args...
//
//   -o bodies  write the record texts there, one after another
//   -r report  write "records N" and "malformed N" there (default: stderr)
//
// Needs root. Paths given to the command should be relative to the working
// directory (or outside /dev): the working directory stays reachable after
// /dev is covered. The exit status is the command's.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr int BATCH = 64;
constexpr std::size_t RECORD_MAX = 65536;

char records[BATCH][RECORD_MAX];
unsigned long long record_count = 0;
unsigned long long malformed_count = 0;
FILE *bodies = nullptr;

char sock_dir[] = "/tmp/kovrel-bench-logXXXXXX";
char sock_path[sizeof sock_dir + 8];
char null_copy[sizeof sock_dir + 8];

void make_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd == -1)
        err(1, "%s", path);
    close(fd);
}

void bind_mount(const char *from, const char *to)
{
    if (mount(from, to, nullptr, MS_BIND, nullptr) == -1)
        err(1, "bind %s on %s", from, to);
}

// The private /dev with the socket at /dev/log; returns the socket.
int private_dev_log()
{
    if (unshare(CLONE_NEWNS) == -1)
        err(1, "unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
        err(1, "mount private");
    if (mkdtemp(sock_dir) == nullptr)
        err(1, "mkdtemp");
    snprintf(sock_path, sizeof sock_path, "%s/log", sock_dir);
    snprintf(null_copy, sizeof null_copy, "%s/null", sock_dir);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        err(1, "socket");
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1)
        err(1, "bind %s", sock_path);
    make_file(null_copy);
    bind_mount("/dev/null", null_copy);
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=64k") == -1)
        err(1, "mount tmpfs on /dev");
    make_file("/dev/null");
    make_file("/dev/log");
    bind_mount(null_copy, "/dev/null");
    bind_mount(sock_path, "/dev/log");
    umount2(null_copy, MNT_DETACH);
    return fd;
}

void keep_record(const char *rec, std::size_t len)
{
    ++record_count;
    const char *body = static_cast<const char *>(memmem(rec, len, "]: ", 3));
    if (body == nullptr) {
        ++malformed_count;
        return;
    }
    body += 3;
    if (bodies != nullptr)
        fwrite(body, 1, len - static_cast<std::size_t>(body - rec), bodies);
}

// Receives what is queued now, in batches; returns when nothing is left.
void drain(int fd)
{
    static mmsghdr msgs[BATCH];
    static iovec iovs[BATCH];
    for (;;) {
        for (int i = 0; i < BATCH; ++i) {
            iovs[i] = {records[i], RECORD_MAX};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            err(1, "recvmmsg");
        }
        for (int i = 0; i < n; ++i)
            keep_record(records[i], msgs[i].msg_len);
        if (n < BATCH)
            return;
    }
}

pid_t start_command(char **argv)
{
    pid_t pid = fork();
    if (pid == -1)
        err(1, "fork");
    if (pid == 0) {
        execvp(argv[0], argv);
        err(127, "%s", argv[0]);
    }
    return pid;
}

// Receives until the command has ended, then takes what is still queued.
int receive_until_end(int fd, pid_t pid)
{
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd == -1)
        err(1, "pidfd_open");
    for (;;) {
        pollfd pfds[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (poll(pfds, 2, -1) == -1) {
            if (errno == EINTR)
                continue;
            err(1, "poll");
        }
        if (pfds[0].revents & POLLIN)
            drain(fd);
        if (pfds[1].revents & POLLIN)
            break;
    }
    int status;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            err(1, "waitpid");
    drain(fd);
    close(pidfd);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: log_sink [-o bodies] [-r report] command args...\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    const char *bodies_path = nullptr;
    const char *report_path = nullptr;
    int ch;
    while ((ch = getopt(argc, argv, "+o:r:")) != -1) {
        if (ch == 'o')
            bodies_path = optarg;
        else if (ch == 'r')
            report_path = optarg;
        else
            usage();
    }
    if (optind == argc)
        usage();
    if (geteuid() != 0)
        errx(1, "needs root for a private mount namespace with its own /dev/log");
    if (bodies_path != nullptr && (bodies = fopen(bodies_path, "we")) == nullptr)
        err(1, "%s", bodies_path);
    FILE *report = stderr;
    if (report_path != nullptr && (report = fopen(report_path, "we")) == nullptr)
        err(1, "%s", report_path);
    static char bodies_buf[1 << 20];
    if (bodies != nullptr)
        setvbuf(bodies, bodies_buf, _IOFBF, sizeof bodies_buf);

    int fd = private_dev_log();
    int status = receive_until_end(fd, start_command(argv + optind));
    close(fd);
    unlink(sock_path);
    unlink(null_copy);
    rmdir(sock_dir);
    if (bodies != nullptr && fclose(bodies) != 0)
        err(1, "%s", bodies_path);
    fprintf(report, "records %llu\nmalformed %llu\n", record_count, malformed_count);
    fclose(report);
    return status;
}
