// Output sinks: each chunk of the child's output goes to the system log, the
// output file, or as a fallback the supervisor's standard output, in that
// order. Chunks for the file are gathered while they lie one after another and
// written with one call by flush_output; this file owns that pending range.
#include "relay/relay.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <err.h>
#include <syslog.h>
#include <unistd.h>

namespace {

const char *file_pending = nullptr;
std::size_t file_pending_len = 0;

// Writes all of data, going on after a short or interrupted write; only a
// real error is reported, and then the rest is lost for the file.
void write_all(int fd, const char *data, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n == -1) {
            if (errno == EINTR)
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
    if (logpar->use_syslog)
        syslog(logpar->priority, "%.*s", precision, chunk);
    if (logpar->out_fd != -1) {
        if (file_pending + file_pending_len != chunk)
            flush_output(logpar);
        if (file_pending_len == 0)
            file_pending = chunk;
        file_pending_len += len;
    }
    if (logpar->keep_stdio && !logpar->use_syslog && logpar->out_fd == -1)
        printf("%.*s", precision, chunk);
}

void flush_output(const relay_params *logpar)
{
    if (file_pending_len > 0)
        write_all(logpar->out_fd, file_pending, file_pending_len);
    file_pending = nullptr;
    file_pending_len = 0;
}
