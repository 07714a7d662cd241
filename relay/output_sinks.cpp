// Output sinks: each chunk of the child's output goes to the system log, the
// output file, or as a fallback the supervisor's standard output, in that
// order. Chunks for the file are gathered in a buffer of their own while input
// keeps flowing and written with one call by flush_output, which the relay
// makes before every wait for input and at every end; this file owns that
// buffer.
#include "relay/relay.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr std::size_t FILE_BUF_SIZE = 64 * 1024;
static_assert(FILE_BUF_SIZE >= LBUF_SIZE);

RELAY_BULK char file_buf[FILE_BUF_SIZE];
std::size_t file_buf_len = 0;

// Writes all of data, going on after a short or interrupted write; only a
// real error is reported, and then the rest is lost for the file. A write
// begun after a stop request is given up when interrupted: it has been
// blocked (a named pipe nobody reads) until the alarm that follows a stop.
void write_all(int fd, const char *data, std::size_t len)
{
    while (len > 0) {
        bool stopping = stop_requested != 0;
        ssize_t n = write(fd, data, len);
        if (n == -1) {
            if (errno == EINTR && !stopping)
                continue;
            warn("write");
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

} // namespace

void do_output(const char *chunk, std::size_t len, const relay_params *logpar)
{
    assert(len <= LBUF_SIZE);
    assert(logpar);
    if (len == 0)
        return;
    int precision = static_cast<int>(len);
    // A log service that stops reading blocks syslog(3), which a SIGTERM
    // interrupts only to have it send once more: after a stop request no
    // further record is sent, so the stop is not held up record by record.
    if (logpar->use_syslog && !stop_requested)
        syslog(logpar->priority, "%.*s", precision, chunk);
    if (logpar->out_fd != -1) {
        if (file_buf_len + len > FILE_BUF_SIZE)
            flush_output(logpar);
        memcpy(file_buf + file_buf_len, chunk, len);
        file_buf_len += len;
    }
    if (logpar->keep_stdio && !logpar->use_syslog && logpar->out_fd == -1)
        printf("%.*s", precision, chunk);
}

void flush_output(const relay_params *logpar)
{
    if (file_buf_len > 0)
        write_all(logpar->out_fd, file_buf, file_buf_len);
    file_buf_len = 0;
}
