// The benchmark's line generator: N lines of S bytes each (newline included),
// numbered so that a lost, doubled or reordered line shows, written in large
// writes so that it is never the bottleneck. The same stream checks a copy.
//
//   gen [-o PATH] N S    write the lines to standard output (or to PATH,
//                        opened for writing: a fifo a harness waits on)
//   gen -c N S           read standard input and compare it with the lines;
//                        status 0 when equal, else 1 with the first
//                        difference on standard error
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t CHUNK = 256 * 1024;
constexpr std::size_t MAX_DIGITS = 10;

// The stream: a template line whose leading digits count the lines (from 1,
// zero-padded, wrapping), then a space and letters, then the newline.
struct line_stream {
    char *line;
    std::size_t size;
    std::size_t digits;
    unsigned long long lines_left;
    std::size_t pos; // bytes of the current line already produced
};

char chunk[CHUNK];
char other[CHUNK];

void stream_init(line_stream &st, unsigned long long count, std::size_t size)
{
    st.line = static_cast<char *>(malloc(size));
    if (st.line == nullptr)
        err(1, "malloc");
    st.size = size;
    st.digits = size - 1 < MAX_DIGITS ? size - 1 : MAX_DIGITS;
    for (std::size_t i = 0; i < size; ++i)
        st.line[i] = static_cast<char>('a' + i % 26);
    memset(st.line, '0', st.digits);
    if (st.digits < size - 1)
        st.line[st.digits] = ' ';
    st.line[size - 1] = '\n';
    st.lines_left = count;
    st.pos = 0;
}

void next_number(line_stream &st)
{
    for (std::size_t i = st.digits; i > 0; --i) {
        if (st.line[i - 1] != '9') {
            ++st.line[i - 1];
            return;
        }
        st.line[i - 1] = '0';
    }
}

// Fills up to len bytes; returns how many (less only at the end of the stream).
std::size_t stream_fill(line_stream &st, char *dst, std::size_t len)
{
    std::size_t done = 0;
    while (done < len && st.lines_left > 0) {
        if (st.pos == 0)
            next_number(st);
        std::size_t n = st.size - st.pos;
        if (n > len - done)
            n = len - done;
        memcpy(dst + done, st.line + st.pos, n);
        done += n;
        st.pos += n;
        if (st.pos == st.size) {
            st.pos = 0;
            --st.lines_left;
        }
    }
    return done;
}

void write_all(int fd, const char *data, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            err(1, "write");
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

int generate(line_stream &st, int fd)
{
    for (;;) {
        std::size_t n = stream_fill(st, chunk, CHUNK);
        if (n == 0)
            return 0;
        write_all(fd, chunk, n);
    }
}

// Reads up to len bytes, fewer only at end of input.
std::size_t read_full(int fd, char *dst, std::size_t len)
{
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, dst + done, len - done);
        if (n == -1) {
            if (errno == EINTR)
                continue;
            err(1, "read");
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

int check(line_stream &st, int fd)
{
    unsigned long long offset = 0;
    for (;;) {
        std::size_t want = stream_fill(st, chunk, CHUNK);
        std::size_t got = read_full(fd, other, want > 0 ? want : 1);
        std::size_t same = 0;
        std::size_t common = want < got ? want : got;
        while (same < common && chunk[same] == other[same])
            ++same;
        if (same < common || want != got) {
            if (same == common && got > want)
                warnx("input goes on after byte %llu", offset + want);
            else if (same == common)
                warnx("input ends at byte %llu of %llu-byte lines", offset + got,
                      static_cast<unsigned long long>(st.size));
            else
                warnx("input differs at byte %llu (line %llu)", offset + same,
                      (offset + same) / st.size + 1);
            return 1;
        }
        if (want == 0)
            return 0;
        offset += want;
    }
}

unsigned long long number(const char *s)
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0')
        errx(2, "bad number: %s", s);
    return v;
}

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: gen [-o path] lines size\n       gen -c lines size\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    int checking = 0;
    const char *path = nullptr;
    int ch;
    while ((ch = getopt(argc, argv, "co:")) != -1) {
        if (ch == 'c')
            checking = 1;
        else if (ch == 'o')
            path = optarg;
        else
            usage();
    }
    if (argc - optind != 2)
        usage();
    unsigned long long count = number(argv[optind]);
    unsigned long long size = number(argv[optind + 1]);
    if (size < 1)
        errx(2, "line size must be at least 1");
    line_stream st;
    stream_init(st, count, static_cast<std::size_t>(size));
    if (checking)
        return check(st, 0);
    int fd = 1;
    if (path != nullptr && (fd = open(path, O_WRONLY | O_CLOEXEC)) == -1)
        err(1, "open");
    return generate(st, fd);
}
