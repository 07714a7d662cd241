// Output sinks: each chunk of the child's output goes to the system log, the
// output file, or as a fallback the supervisor's standard output, in that
// order. The share of the file or standard output is gathered in place in
// the line buffer, the chunks of a read side by side, and written by
// flush_output, which never waits: a write that is interrupted or would
// block is left for the next call. Whether a stop bounds the outputs comes
// from logpar. This file owns what is gathered, what is pending of it, and
// which outputs have been given up.
#include "relay/relay.h"

#include "platform/clock.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <err.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// What is gathered and not yet written: gather_len bytes at line_buf +
// gather_start. The run began at run_start; what lies before gather_start
// has been written.
std::size_t run_start = 0;
std::size_t gather_start = 0;
std::size_t gather_len = 0;

// Outputs given up: during a stop, for stalling; standard output also for
// good once its reader has gone (a pipe's reader never comes back).
bool log_given_up = false;
bool gathered_given_up = false;

// A write cut short left a line unfinished in the output: the next write
// that succeeds there first ends it, so the fragment is never glued to a
// later line.
bool fragment = false;

// Since when the pending write has taken nothing, and since when the log has
// been slow to take records (-1: it is not).
long stalled_since = -1;
long log_stalled_since = -1;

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

// The pending write is lost (error is why): warned about, and a line it cut
// short is marked to be ended by the next write.
void lose_pending(int error)
{
    if (gather_start > run_start && line_buf[gather_start - 1] != '\n')
        fragment = true;
    gather_len = 0;
    stalled_since = -1;
    errno = error;
    warn("write");
}

// A send cannot be seen from here but by its time: one that took half of
// STALL_MS was interrupted at least once by the supervisor's clock, and the
// log has been stalled since it began (the C library sends a record once
// more when the first try is interrupted; the clock interrupts that one
// too). During a stop, a log stalled for STALL_MS, or one that held a record
// that long once the stop had begun, is given up.
void send_record(const char *chunk, std::size_t len, const relay_params *logpar)
{
    long start = platform::monotonic_ms();
    if (logpar->bounded && log_stalled_since != -1 && start - log_stalled_since >= STALL_MS) {
        log_given_up = true;
        return;
    }
    syslog(logpar->priority, "%.*s", static_cast<int>(len), chunk);
    long end = platform::monotonic_ms();
    if (end - start < STALL_MS / 2)
        log_stalled_since = -1;
    else if (log_stalled_since == -1)
        log_stalled_since = start;
    if (logpar->bounded && log_stalled_since != -1)
        log_given_up = true;
}

// Appends len bytes at data, in line_buf after what is gathered, to it: a
// move only when something was left out between the two.
void gather(const char *data, std::size_t len)
{
    std::size_t at = static_cast<std::size_t>(data - line_buf);
    assert(at + len <= sizeof line_buf);
    if (gather_len == 0) {
        run_start = gather_start = at;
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

// Writes all that is gathered, going on after a short write. An interrupted
// write, or one that would block, is left for the next call, except that
// during a stop an output that has taken nothing for STALL_MS is given up.
// Any other error loses what was gathered, with a warning; standard output
// is given up when its reader has gone.
int flush_output(const relay_params *logpar)
{
    if (gather_len == 0)
        return LISTEN_DONE;
    int fd = gather_fd(logpar);
    if (gathered_given_up) {
        gather_len = 0;
        return LISTEN_DONE;
    }
    for (;;) {
        ssize_t n = fragment ? write(fd, "\n", 1) : write(fd, line_buf + gather_start, gather_len);
        int error = errno;
        if (n > 0) {
            if (fragment) {
                fragment = false;
                continue;
            }
            gather_start += static_cast<std::size_t>(n);
            gather_len -= static_cast<std::size_t>(n);
            stalled_since = -1;
            // A write cut short may have been cut by a signal the caller
            // has to see before the output takes more.
            return gather_len == 0 ? LISTEN_DONE : LISTEN_MORE;
        }
        if (n == 0) {
            error = EIO;
        } else if (error == EINTR || error == EAGAIN) {
            long now = platform::monotonic_ms();
            if (stalled_since == -1)
                stalled_since = now;
            if (!logpar->bounded || now - stalled_since < STALL_MS)
                return error == EAGAIN ? LISTEN_BLOCKED : LISTEN_MORE;
            gathered_given_up = true;
        } else if (error == EPIPE && fd == STDOUT_FILENO) {
            gathered_given_up = true;
        }
        lose_pending(error);
        return LISTEN_DONE;
    }
}

bool output_settled()
{
    return gather_len == 0;
}

void output_reopened()
{
    fragment = false;
    stalled_since = -1;
}

int blocked_output(const relay_params *logpar)
{
    return gather_fd(logpar);
}
