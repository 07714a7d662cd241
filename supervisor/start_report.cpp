// The start report. The invoking process waits on a close-on-exec pipe, the
// report channel, until the detached side has started the command (so the
// pidfiles are written by the time it returns) or has reported why the start
// failed; this file owns the detached side's end of it and what the invoker's
// standard error was.
#include "supervisor/start_report.h"

#include "platform/detach.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int ready_fd = -1;
// The invoker's standard error, to tell whether a failing process's own
// messages have reached the invoker's already.
struct stat invoker_stderr;
bool invoker_stderr_known = false;
// Where this process's messages are seen when not on its standard error.
struct stat messages_seen_on;
enum { SEEN_ON_STDERR, SEEN_ON_FILE, SEEN_NOWHERE } messages_seen = SEEN_ON_STDERR;

// A report is one write, so that it arrives whole: a status byte, the
// length of the line to print in two bytes (low first), and the line. The
// supervisor and its first child both hold the channel, and both may report
// (a child whose supervisor died reports that too): one read may take both
// reports, and only the first counts.
constexpr std::size_t REPORT_MAX = PIPE_BUF;
constexpr std::size_t REPORT_HEAD = 3;

volatile sig_atomic_t invoker_signal = 0;

bool in_copy = false;

// Calls nothing.
void note_signal(int signo)
{
    invoker_signal = signo;
}

// The invoker passes a signal on to the detached process and ends by it.
[[noreturn]] void pass_on(pid_t detached, int signo)
{
    kill(detached, signo);
    signal(signo, SIG_DFL);
    raise(signo);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + signo);
}

// Catches the signals to pass on (those not ignored); returns the mask that
// lets them in.
sigset_t catch_forwarded(const sigset_t &forward)
{
    // Where the mask cannot be read, the wait lets in only what it passes on.
    sigset_t wait_mask;
    if (sigprocmask(SIG_SETMASK, nullptr, &wait_mask) == -1)
        sigfillset(&wait_mask);
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction old;
        if (sigismember(&forward, signo) != 1 || sigaction(signo, nullptr, &old) == -1 ||
            old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa = {};
        sa.sa_handler = note_signal;
        sigemptyset(&sa.sa_mask);
        if (sigaction(signo, &sa, nullptr) == 0)
            sigdelset(&wait_mask, signo);
    }
    return wait_mask;
}

// Reads the channel to its end; the first report is kept in report.
std::size_t read_report(int read_end, pid_t detached, const sigset_t &wait_mask, char *report)
{
    std::size_t len = 0;
    for (;;) {
        pollfd pfd = {read_end, POLLIN, 0};
        int rv = ppoll(&pfd, 1, nullptr, &wait_mask);
        if (invoker_signal != 0)
            pass_on(detached, invoker_signal);
        if (rv == -1 && errno == EINTR)
            continue;
        // Where the wait itself failed, the read waits, without the signals.
        char buf[REPORT_MAX];
        ssize_t n = read(read_end, buf, sizeof buf);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return len;
        if (len == 0) {
            memcpy(report, buf, static_cast<std::size_t>(n));
            len = static_cast<std::size_t>(n);
        }
    }
}

// The invoker: waits for the start; a failed start is said and the detached
// process stopped and waited for, so nothing is left running when the
// failure's status is returned.
[[noreturn]] void invoker_wait(int read_end, pid_t detached, const sigset_t &forward)
{
    sigset_t wait_mask = catch_forwarded(forward);
    char report[REPORT_MAX];
    std::size_t len = read_report(read_end, detached, wait_mask, report);
    if (len == 0)
        _exit(0);
    int status = static_cast<unsigned char>(report[0]);
    if (len >= REPORT_HEAD) {
        std::size_t text = static_cast<unsigned char>(report[1]) |
                           static_cast<std::size_t>(static_cast<unsigned char>(report[2])) << 8;
        if (text > len - REPORT_HEAD)
            text = len - REPORT_HEAD;
        if (text > 0) {
            [[maybe_unused]] ssize_t w = write(STDERR_FILENO, report + REPORT_HEAD, text);
        }
    }
    if (status != 0) {
        kill(detached, SIGTERM);
        sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
        while (waitpid(detached, nullptr, 0) == -1 && errno == EINTR) {
            if (invoker_signal != 0)
                pass_on(detached, invoker_signal);
        }
    }
    _exit(status);
}

bool seen_by_invoker()
{
    struct stat now;
    if (!invoker_stderr_known || messages_seen == SEEN_NOWHERE)
        return false;
    if (messages_seen == SEEN_ON_FILE)
        now = messages_seen_on;
    else if (fstat(STDERR_FILENO, &now) == -1)
        return false;
    return now.st_dev == invoker_stderr.st_dev && now.st_ino == invoker_stderr.st_ino;
}

void tell_invoker(int status, const char *line, std::size_t len)
{
    if (ready_fd == -1)
        return;
    char report[REPORT_MAX];
    std::size_t text = 0;
    if (!seen_by_invoker()) {
        text = len < REPORT_MAX - REPORT_HEAD ? len : REPORT_MAX - REPORT_HEAD;
        memcpy(report + REPORT_HEAD, line, text);
    }
    report[0] = static_cast<char>(status);
    report[1] = static_cast<char>(text & 0xff);
    report[2] = static_cast<char>(text >> 8);
    [[maybe_unused]] ssize_t w = write(ready_fd, report, REPORT_HEAD + text);
    close(ready_fd);
    ready_fd = -1;
}

// Formats as warn(3) does, prints the line with one write and reports it.
void vreport(int invoker_status, bool with_errno, const char *fmt, va_list ap)
{
    int error = errno;
    char line[REPORT_MAX];
    constexpr std::size_t room = sizeof line - 1; // the newline always fits
    int k = snprintf(line, room, "%s: ", program_invocation_short_name);
    std::size_t n = k > 0 ? static_cast<std::size_t>(k) : 0;
    if (n < room) {
        k = vsnprintf(line + n, room - n, fmt, ap);
        n += k > 0 ? static_cast<std::size_t>(k) : 0;
    }
    if (with_errno && n < room) {
        k = snprintf(line + n, room - n, ": %s", strerror(error));
        n += k > 0 ? static_cast<std::size_t>(k) : 0;
    }
    if (n > room - 1)
        n = room - 1;
    line[n++] = '\n';
    [[maybe_unused]] ssize_t w = write(STDERR_FILENO, line, n);
    tell_invoker(invoker_status, line, n);
    errno = error;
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

int detach(int nochdir, int noclose, const sigset_t &forward_signals)
{
    invoker_stderr_known = fstat(STDERR_FILENO, &invoker_stderr) == 0;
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
        invoker_wait(ready[0], pid, forward_signals);
    }
    close(ready[0]);
    ready_fd = ready[1];
    return platform::new_session(nochdir, noclose);
}

void report_ready()
{
    if (ready_fd != -1) {
        close(ready_fd);
        ready_fd = -1;
    }
}

bool report_pending()
{
    return ready_fd != -1;
}

void report_in_copy()
{
    in_copy = true;
}

void report_exit(int status)
{
    if (in_copy)
        _exit(status);
    exit(status);
}

void report_fail(int invoker_status)
{
    tell_invoker(invoker_status, "", 0);
}

void report_seen_on(int fd)
{
    messages_seen = fd != -1 && fstat(fd, &messages_seen_on) == 0 ? SEEN_ON_FILE : SEEN_NOWHERE;
}

void report_warn(int invoker_status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(invoker_status, true, fmt, ap);
    va_end(ap);
}

void report_warnx(int invoker_status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(invoker_status, false, fmt, ap);
    va_end(ap);
}

void report_err(int status, int invoker_status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(invoker_status, true, fmt, ap);
    va_end(ap);
    report_exit(status);
}

void report_errx(int status, int invoker_status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(invoker_status, false, fmt, ap);
    va_end(ap);
    report_exit(status);
}
