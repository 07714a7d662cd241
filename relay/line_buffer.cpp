// Line assembly: one large read of the child's output at a time into the line
// buffer, which this file owns, after the unfinished line it holds. The read
// is cut into chunks exactly as a buffer of LBUF_SIZE bytes would cut it, in
// whatever sizes the reads came; the whole chunks go out together, in place,
// and what is left of an unfinished line is moved to the start once the read
// is out. A read whose delivery was left unfinished is held here until a
// later call finishes it.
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

// The read in hand: its whole chunks lie before chunks_end, those from
// next_chunk on not yet delivered, and its unfinished line runs from
// chunks_end to read_end. read_end is 0 when no read is in hand.
std::size_t next_chunk = 0;
std::size_t chunks_end = 0;
std::size_t read_end = 0;

// Delivers what is left of the read in hand and writes it out; then keeps
// its unfinished line at the start. LISTEN_DONE once the read is out.
int deliver_read(const relay_params *logpar)
{
    if (next_chunk == 0 && output_whole(line_buf, chunks_end, logpar))
        next_chunk = chunks_end;
    while (next_chunk < chunks_end) {
        std::size_t chunk = chunk_length(next_chunk, chunks_end);
        do_output(line_buf + next_chunk, chunk, logpar);
        next_chunk += chunk;
        if (logpar->use_syslog && next_chunk < chunks_end)
            return LISTEN_MORE;
    }
    int rv = flush_output(logpar);
    if (rv != LISTEN_DONE)
        return rv;
    bytes_read = read_end - chunks_end;
    assert(bytes_read < LBUF_SIZE - 1);
    memmove(line_buf, line_buf + chunks_end, bytes_read);
    next_chunk = chunks_end = read_end = 0;
    return LISTEN_DONE;
}

// Goes on with what an earlier call left unfinished; LISTEN_DONE when
// nothing is left.
int finish_pending(const relay_params *logpar)
{
    return read_end != 0 ? deliver_read(logpar) : flush_output(logpar);
}

} // namespace

int listen_child(int fd, const relay_params *logpar)
{
    if (read_end != 0) {
        int rv = deliver_read(logpar);
        return rv == LISTEN_DONE ? LISTEN_MORE : rv;
    }
    int rv = flush_output(logpar);
    if (rv != LISTEN_DONE)
        return rv;
    assert(bytes_read < LBUF_SIZE - 1);
    ssize_t n = read(fd, line_buf + bytes_read, sizeof line_buf - bytes_read);
    if (n > 0) {
        read_end = bytes_read + static_cast<std::size_t>(n);
        chunks_end = whole_chunks_end(read_end);
        next_chunk = 0;
        rv = deliver_read(logpar);
        return rv == LISTEN_DONE ? LISTEN_MORE : rv;
    }
    int read_errno = errno;
    // At end of input, what is left unfinished goes on at the next call,
    // which finds the end again.
    if (n == 0)
        return deliver_held(logpar);
    if (read_errno == EINTR)
        return LISTEN_MORE;
    if (read_errno == EAGAIN)
        return LISTEN_IDLE;
    errno = read_errno;
    warn("read");
    return LISTEN_DONE;
}

bool relay_settled()
{
    return read_end == 0 && output_settled();
}

int deliver_held(const relay_params *logpar)
{
    int rv = finish_pending(logpar);
    if (rv != LISTEN_DONE)
        return rv;
    if (bytes_read > 0)
        do_output(line_buf, bytes_read, logpar);
    bytes_read = 0;
    return flush_output(logpar);
}
