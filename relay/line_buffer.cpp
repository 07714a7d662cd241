// Line assembly: one large read of the child's output at a time into the line
// buffer, which this file owns, after the unfinished line it holds. The read
// is cut into chunks exactly as a buffer of LBUF_SIZE bytes would cut it, in
// whatever sizes the reads came; the whole chunks go out together, in place,
// and what is left of an unfinished line is moved to the start once per read.
#include "relay/relay.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <err.h>
#include <unistd.h>

RELAY_BULK char line_buf[LBUF_SIZE + READ_SIZE];
std::size_t bytes_read = 0;

namespace {

// The longest chunk: a line that reaches it without a newline is cut there.
constexpr std::size_t PIECE = LBUF_SIZE - 1;

// Where the whole chunks among the first len bytes of line_buf end. The last
// newline ends a chunk; the bytes after it start a line, cut every PIECE bytes.
std::size_t whole_chunks_end(std::size_t len)
{
    const void *newline = memrchr(line_buf, '\n', len);
    std::size_t line_start = newline != nullptr ? static_cast<const char *>(newline) - line_buf + 1 : 0;
    return line_start + (len - line_start) / PIECE * PIECE;
}

// The length of the chunk at start, which ends at or before end.
std::size_t chunk_length(std::size_t start, std::size_t end)
{
    std::size_t limit = end - start < PIECE ? end - start : PIECE;
    const void *newline = memchr(line_buf + start, '\n', limit);
    if (newline == nullptr) {
        assert(limit == PIECE);
        return PIECE;
    }
    return static_cast<const char *>(newline) - (line_buf + start) + 1;
}

// Delivers the whole chunks among the first len bytes, writes them out, and
// keeps the rest at the start as the unfinished line.
void deliver_read(std::size_t len, const relay_params *logpar)
{
    std::size_t end = whole_chunks_end(len);
    if (!output_whole(line_buf, end, logpar)) {
        for (std::size_t start = 0; start < end;) {
            std::size_t chunk = chunk_length(start, end);
            do_output(line_buf + start, chunk, logpar);
            start += chunk;
        }
    }
    flush_output(logpar);
    bytes_read = len - end;
    assert(bytes_read < LBUF_SIZE - 1);
    memmove(line_buf, line_buf + end, bytes_read);
}

} // namespace

int listen_child(int fd, const relay_params *logpar)
{
    assert(bytes_read < LBUF_SIZE - 1);
    ssize_t rv = read(fd, line_buf + bytes_read, sizeof line_buf - bytes_read);
    if (rv > 0) {
        deliver_read(bytes_read + static_cast<std::size_t>(rv), logpar);
        return LISTEN_MORE;
    }
    int read_errno = errno;
    if (rv == 0) {
        deliver_held(logpar);
        return LISTEN_DONE;
    }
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
        do_output(line_buf, bytes_read, logpar);
    bytes_read = 0;
    flush_output(logpar);
}
