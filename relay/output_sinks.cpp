// Output sinks: each chunk of the child's output goes to the system log, the
// output file, or as a fallback the supervisor's standard output, in that
// order. The share of the file or standard output is gathered in place in
// the line buffer, the chunks of a read side by side, and written with one
// call by flush_output. After a stop request, an output that takes nothing
// for STALL_SECS is given up for the rest of the stop. This file owns what
// is gathered and what has been given up.
#include "relay/relay.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <err.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// What is gathered: gather_len bytes at line_buf + gather_start.
std::size_t gather_start = 0;
std::size_t gather_len = 0;

// Outputs given up during a stop; a stop is never taken back.
bool log_given_up = false;
bool gathered_given_up = false;

// Where the gathered bytes go: the output file, else standard output when it
// is the fallback, else nowhere.
int gather_fd(const relay_params *logpar)
{
    if (logpar->out_fd != -1)
        return logpar->out_fd;
    if (logpar->keep_stdio && !logpar->use_syslog)
        return STDOUT_FILENO;
    return -1;
}

// During a stop, SIGALRM interrupts an output call that has taken nothing
// for STALL_SECS.
void arm_stall_timer()
{
    itimerval timer = {{0, 0}, {STALL_SECS, 0}};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void disarm_stall_timer()
{
    itimerval timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

long monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Writes all of data, going on after a short write. Before a stop an
// interrupted write is simply made again; one begun during a stop that the
// stall timer interrupts gives the output up. Any other error loses what
// this write held, with a warning.
void write_all(int fd, const char *data, std::size_t len)
{
    while (len > 0) {
        bool stopping = stop_requested != 0;
        if (stopping)
            arm_stall_timer();
        ssize_t n = write(fd, data, len);
        int error = errno;
        if (n >= 0) {
            if (stopping)
                disarm_stall_timer();
            data += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (error == EINTR && !stopping)
            continue;
        if (error == EINTR)
            gathered_given_up = true;
        // The warning itself may go to a stalled stream: the timer still covers it.
        errno = error;
        warn("write");
        if (stopping)
            disarm_stall_timer();
        return;
    }
}

void send_record(const char *chunk, std::size_t len, const relay_params *logpar)
{
    int precision = static_cast<int>(len);
    if (!stop_requested) {
        syslog(logpar->priority, "%.*s", precision, chunk);
        return;
    }
    // The C library sends a record once more when the first try is
    // interrupted; the stall timer rings again at once for that one.
    long start = monotonic_ms();
    arm_stall_timer();
    syslog(logpar->priority, "%.*s", precision, chunk);
    disarm_stall_timer();
    if (monotonic_ms() - start >= STALL_SECS * 1000L)
        log_given_up = true;
}

// Appends len bytes at data, in line_buf after what is gathered, to it: a
// move only when something was left out between the two.
void gather(const char *data, std::size_t len)
{
    std::size_t at = static_cast<std::size_t>(data - line_buf);
    assert(at + len <= sizeof line_buf);
    if (gather_len == 0) {
        gather_start = at;
    } else if (at != gather_start + gather_len) {
        assert(at > gather_start + gather_len);
        memmove(line_buf + gather_start + gather_len, data, len);
    }
    gather_len += len;
}

} // namespace

void do_output(const char *chunk, std::size_t len, const relay_params *logpar)
{
    assert(len <= LBUF_SIZE);
    assert(logpar);
    if (len == 0)
        return;
    if (logpar->use_syslog && !log_given_up)
        send_record(chunk, len, logpar);
    if (logpar->out_fd != -1) {
        gather(chunk, len);
    } else if (gather_fd(logpar) != -1) {
        // Like the log record, the copy on standard output ends just before
        // the chunk's first zero byte.
        const void *zero = memchr(chunk, '\0', len);
        gather(chunk, zero != nullptr ? static_cast<const char *>(zero) - chunk : len);
    }
}

bool output_whole(const char *run, std::size_t len, const relay_params *logpar)
{
    if (logpar->use_syslog)
        return false;
    if (len == 0 || gather_fd(logpar) == -1)
        return true;
    // The copy on standard output is cut at zero bytes, chunk by chunk.
    if (logpar->out_fd == -1 && memchr(run, '\0', len) != nullptr)
        return false;
    gather(run, len);
    return true;
}

void flush_output(const relay_params *logpar)
{
    if (gather_len > 0 && !gathered_given_up)
        write_all(gather_fd(logpar), line_buf + gather_start, gather_len);
    gather_len = 0;
}
