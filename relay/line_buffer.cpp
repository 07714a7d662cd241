// Line assembly: one read of the child's output at a time into the fixed line
// buffer, which this file owns. Complete lines, full-buffer pieces and the
// rest at end of input go to do_output straight from the buffer; what is left
// of an unfinished line is moved to the start once per read.
#include "relay/relay.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <err.h>
#include <unistd.h>

RELAY_BULK char line_buf[LBUF_SIZE];
std::size_t bytes_read = 0;

namespace {

// Delivers every complete line among the bytes_read bytes held from start,
// looking for newlines from scan on (the bytes before it hold none). Returns
// where the held bytes now begin.
std::size_t deliver_lines(std::size_t start, std::size_t scan, const relay_params *logpar)
{
    for (;;) {
        const void *newline = memchr(line_buf + scan, '\n', start + bytes_read - scan);
        if (newline == nullptr)
            return start;
        std::size_t bytes_line = static_cast<const char *>(newline) - (line_buf + start) + 1;
        assert(bytes_line <= bytes_read);
        do_output(line_buf + start, bytes_line, logpar);
        bytes_read -= bytes_line;
        start += bytes_line;
        scan = start;
    }
}

void deliver_rest(std::size_t start, const relay_params *logpar)
{
    do_output(line_buf + start, bytes_read, logpar);
    bytes_read = 0;
}

} // namespace

int listen_child(int fd, const relay_params *logpar)
{
    assert(bytes_read < LBUF_SIZE - 1);
    std::size_t wanted = LBUF_SIZE - bytes_read - 1;
    ssize_t rv = read(fd, line_buf + bytes_read, wanted);
    if (rv > 0) {
        std::size_t scan = bytes_read;
        bytes_read += static_cast<std::size_t>(rv);
        assert(bytes_read <= LBUF_SIZE - 1);
        line_buf[LBUF_SIZE - 1] = 0;
        std::size_t start = deliver_lines(0, scan, logpar);
        if (bytes_read >= LBUF_SIZE - 1)
            deliver_rest(start, logpar);
        memmove(line_buf, line_buf + start, bytes_read);
        // A short read emptied the pipe: write out now rather than wait for
        // more. While reads come back full, input is flowing and the file's
        // share keeps gathering.
        if (static_cast<std::size_t>(rv) < wanted)
            flush_output(logpar);
        return LISTEN_MORE;
    }
    int read_errno = errno;
    if (rv == 0) {
        deliver_held(logpar);
        return LISTEN_DONE;
    }
    flush_output(logpar);
    if (read_errno == EINTR)
        return LISTEN_MORE;
    if (read_errno == EAGAIN)
        return LISTEN_IDLE;
    errno = read_errno;
    warn("read");
    return LISTEN_DONE;
}

void deliver_held(const relay_params *logpar)
{
    if (bytes_read > 0)
        deliver_rest(0, logpar);
    flush_output(logpar);
}
