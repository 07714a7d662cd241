// Line assembly: one read of the child's output at a time into the fixed line
// buffer, which this file owns; complete lines, full-buffer pieces and the
// rest at end of input go to do_output from the start of the buffer.
#include "relay/relay.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <err.h>
#include <unistd.h>

char line_buf[LBUF_SIZE];
std::size_t bytes_read = 0;

namespace {

// Delivers every complete line held, moving the rest to the start each time.
void deliver_lines(const relay_params *logpar)
{
    for (;;) {
        const void *newline = memchr(line_buf, '\n', bytes_read);
        if (newline == nullptr)
            return;
        std::size_t bytes_line = static_cast<const char *>(newline) - line_buf + 1;
        assert(bytes_line <= bytes_read);
        do_output(bytes_line, logpar);
        bytes_read -= bytes_line;
        memmove(line_buf, line_buf + bytes_line, bytes_read);
    }
}

void deliver_all(const relay_params *logpar)
{
    do_output(bytes_read, logpar);
    bytes_read = 0;
}

} // namespace

int listen_child(int fd, const relay_params *logpar)
{
    assert(bytes_read < LBUF_SIZE - 1);
    ssize_t rv = read(fd, line_buf + bytes_read, LBUF_SIZE - bytes_read - 1);
    if (rv > 0) {
        bytes_read += static_cast<std::size_t>(rv);
        assert(bytes_read <= LBUF_SIZE - 1);
        line_buf[LBUF_SIZE - 1] = 0;
        deliver_lines(logpar);
        if (bytes_read >= LBUF_SIZE - 1)
            deliver_all(logpar);
        return LISTEN_MORE;
    }
    if (rv == -1) {
        if (errno == EINTR)
            return LISTEN_MORE;
        if (errno == EAGAIN)
            return LISTEN_IDLE;
        warn("read");
        return LISTEN_DONE;
    }
    if (bytes_read > 0)
        deliver_all(logpar);
    return LISTEN_DONE;
}
