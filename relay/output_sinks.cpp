// Output sinks: each chunk of the child's output goes to the system log, the
// output file, or as a fallback the supervisor's standard output, in that
// order. The share of the file or standard output is gathered in place in
// the line buffer, the chunks of a read side by side, and written with one
// call by flush_output. What a stop still allows is read from the window the
// supervisor gives in logpar. This file owns what is gathered and which
// outputs have been given up.
#include "relay/relay.h"

#include "platform/clock.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <err.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// What is gathered: gather_len bytes at line_buf + gather_start.
std::size_t gather_start = 0;
std::size_t gather_len = 0;

// Outputs given up: during a stop, for stalling; standard output also for
// good once its reader has gone (a pipe's reader never comes back).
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

int window(const relay_params *logpar)
{
    return logpar->window != nullptr ? *logpar->window : DELIVER_ALL;
}

// Writes all of data, going on after a short write. An interrupted write is
// made again, but during a stop one that has taken nothing for STALL_MS
// gives the output up, and once the stop's time is up the rest is dropped
// unwritten. Any other error loses what this write held, with a warning;
// standard output is given up when its reader has gone.
void write_all(int fd, const char *data, std::size_t len, const relay_params *logpar)
{
    long since = platform::monotonic_ms(); // the last progress
    while (len > 0 && window(logpar) < DELIVER_NONE) {
        ssize_t n = write(fd, data, len);
        int error = errno;
        if (n >= 0) {
            data += n;
            len -= static_cast<std::size_t>(n);
            since = platform::monotonic_ms();
            continue;
        }
        if (error == EINTR &&
            (window(logpar) != DELIVER_BOUNDED || platform::monotonic_ms() - since < STALL_MS))
            continue;
        if (error == EINTR || (error == EPIPE && fd == STDOUT_FILENO))
            gathered_given_up = true;
        // The warning itself may go to a stalled stream: the stop's clock
        // still interrupts it.
        errno = error;
        warn("write");
        return;
    }
}

// The C library sends a record once more when the first try is interrupted;
// during a stop the window's clock interrupts that one too, so a send that
// took STALL_MS has been stalled.
void send_record(const char *chunk, std::size_t len, const relay_params *logpar)
{
    long start = platform::monotonic_ms();
    syslog(logpar->priority, "%.*s", static_cast<int>(len), chunk);
    if (window(logpar) != DELIVER_ALL && platform::monotonic_ms() - start >= STALL_MS)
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
    if (window(logpar) >= DELIVER_NONE)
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
        write_all(gather_fd(logpar), line_buf + gather_start, gather_len, logpar);
    gather_len = 0;
}
