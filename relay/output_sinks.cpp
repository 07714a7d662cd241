// Output sinks: one chunk of the child's output to the system log, the
// output file, or as a fallback the supervisor's standard output, in that order.
#include "relay/relay.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <err.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Writes all of the chunk, going on after a short or interrupted write; only
// a real error is reported, and then the rest of the chunk is lost for the file.
void write_chunk(int fd, const char *data, std::size_t len)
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

void do_output(std::size_t len, const relay_params *logpar)
{
    assert(len <= LBUF_SIZE);
    assert(logpar);
    if (len == 0)
        return;
    int precision = static_cast<int>(len);
    if (logpar->use_syslog)
        syslog(logpar->priority, "%.*s", precision, line_buf);
    if (logpar->out_fd != -1)
        write_chunk(logpar->out_fd, line_buf, len);
    if (logpar->keep_stdio && !logpar->use_syslog && logpar->out_fd == -1)
        printf("%.*s", precision, line_buf);
}
