// Line assembly fed through real descriptors: a SOCK_SEQPACKET socketpair when
// each read must see exactly one write, a pipe otherwise. What reaches the
// output file is caught on a second SOCK_SEQPACKET socketpair standing in for
// it, so each write shows up as one record with its exact bytes; the file
// gets the whole chunks of one read in one write. Chunk boundaries show
// through the standard-output fallback, where each chunk's copy ends at its
// first zero byte, and no write may end inside a chunk.
#include "relay/relay.h"

#include "support/support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

constexpr std::size_t PIECE = LBUF_SIZE - 1;

void write_all(int fd, const std::string &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0) << strerror(errno);
        done += static_cast<std::size_t>(n);
    }
}

std::string join(const std::vector<std::string> &parts)
{
    std::string all;
    for (const std::string &p : parts)
        all += p;
    return all;
}

class LineBuffer : public testing::Test {
  protected:
    int sink[2] = {-1, -1}; // [0] is the relay's out_fd, [1] where chunks are read
    relay_params par = {0, 5, 0, -1};

    void SetUp() override
    {
        bytes_read = 0;
        memset(line_buf, 0, LBUF_SIZE);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sink), 0);
        int big = 4 << 20;
        setsockopt(sink[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        fcntl(sink[1], F_SETFL, O_NONBLOCK);
        par.out_fd = sink[0];
    }

    void TearDown() override
    {
        close(sink[0]);
        close(sink[1]);
        bytes_read = 0;
        stop_printing();
    }

    // The standard-output fallback gathers like the file sink: with fd 1 on a
    // SOCK_SEQPACKET socket, each write shows, and no write may end inside a
    // chunk. Like a log record, a printed chunk ends at a zero byte. The test's
    // own messages would go to the socket too, and a few undrained ones block
    // it: checks wait until stop_printing has given fd 1 back.
    int saved_stdout = -1;
    int printed_fd = -1;
    const relay_params fallback = {0, 5, 1, -1};

    void print_to_socket()
    {
        int out[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out), 0);
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        fflush(stdout);
        saved_stdout = dup(STDOUT_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        printed_fd = out[0];
    }

    void stop_printing()
    {
        if (saved_stdout == -1)
            return;
        fflush(stdout);
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
        close(printed_fd);
        saved_stdout = printed_fd = -1;
    }

    // What has been printed since the last call, and where each write ended.
    std::string printed(std::vector<std::size_t> *write_ends)
    {
        std::string got;
        std::vector<char> buf(1 << 17);
        ssize_t n;
        while ((n = recv(printed_fd, buf.data(), buf.size(), 0)) >= 0) {
            got.append(buf.data(), static_cast<std::size_t>(n));
            write_ends->push_back(got.size());
        }
        return got;
    }

    // Every chunk delivered since the last call, in order.
    std::vector<std::string> chunks()
    {
        std::vector<std::string> out;
        std::vector<char> buf(1 << 17);
        ssize_t n;
        while ((n = recv(sink[1], buf.data(), buf.size(), 0)) >= 0)
            out.emplace_back(buf.data(), static_cast<std::size_t>(n));
        return out;
    }

    std::string held() const { return std::string(line_buf, bytes_read); }
};

// One step of a scripted exchange: what the writer does, then one
// listen_child call (deliver_held for a stop), its result and the chunks that
// call delivered.
enum class act { send, nothing, close, stop };
struct step {
    act what;
    std::string data;
    int result;
    std::vector<std::string> delivered;
};

struct script {
    const char *name;
    std::vector<step> steps;
};

std::vector<script> scripts()
{
    const std::string x4094(4094, 'x');
    const std::string x4095(PIECE, 'x');
    const std::string y4092(4092, 'y');
    return {
        {"two lines in one read", {{act::send, "a\nb\n", LISTEN_MORE, {"a\n", "b\n"}}}},
        {"a line split over two reads",
         {{act::send, "ab", LISTEN_MORE, {}}, {act::send, "c\n", LISTEN_MORE, {"abc\n"}}}},
        {"the unterminated rest at end of input",
         {{act::send, "abc", LISTEN_MORE, {}}, {act::close, "", LISTEN_DONE, {"abc"}}}},
        {"a line and the start of the next",
         {{act::send, "one\ntw", LISTEN_MORE, {"one\n"}},
          {act::send, "o\nthr", LISTEN_MORE, {"two\n"}},
          {act::send, "ee\n", LISTEN_MORE, {"three\n"}},
          {act::close, "", LISTEN_DONE, {}}}},
        {"empty lines are 1-byte chunks",
         {{act::send, "\n", LISTEN_MORE, {"\n"}}, {act::send, "\n\nz\n", LISTEN_MORE, {"\n", "\n", "z\n"}}}},
        {"carriage returns and zero bytes are carried",
         {{act::send, "a\r\0b\r\n\0\n"s, LISTEN_MORE, {"a\r\0b\r\n"s, "\0\n"s}},
          {act::send, "\r\0"s, LISTEN_MORE, {}},
          {act::close, "", LISTEN_DONE, {"\r\0"s}}}},
        {"exactly 4095 bytes ending in a newline are one line",
         {{act::send, x4094 + "\n", LISTEN_MORE, {x4094 + "\n"}}, {act::close, "", LISTEN_DONE, {}}}},
        {"4095 bytes then a newline: a full piece, then the newline alone",
         {{act::send, x4095, LISTEN_MORE, {x4095}}, {act::send, "\n", LISTEN_MORE, {"\n"}}}},
        {"a line reaching 4095 bytes over two reads goes out as a piece",
         {{act::send, "abc", LISTEN_MORE, {}},
          {act::send, y4092, LISTEN_MORE, {"abc" + y4092}},
          {act::send, "tail\n", LISTEN_MORE, {"tail\n"}}}},
        {"pieces count from where the line started, not from the read",
         {{act::send, "ab\ncde", LISTEN_MORE, {"ab\n"}},
          {act::send, y4092 + y4092 + "z\nlast", LISTEN_MORE, {"cde" + y4092, y4092 + "z\n"}},
          {act::send, "\n" + x4095 + x4095 + "\n", LISTEN_MORE, {"last\n", x4095, x4095, "\n"}}}},
        {"many lines and a piece in one read",
         {{act::send, "1\n22\n" + x4095 + "333\n4", LISTEN_MORE, {"1\n", "22\n", x4095, "333\n"}},
          {act::close, "", LISTEN_DONE, {"4"}}}},
        {"a stop delivers the unfinished line",
         {{act::send, "one\ntw", LISTEN_MORE, {"one\n"}},
          {act::stop, "", LISTEN_MORE, {"tw"}},
          {act::send, "\n", LISTEN_MORE, {"\n"}}}},
        {"nothing to read: idle, nothing changes",
         {{act::send, "ab", LISTEN_MORE, {}},
          {act::nothing, "", LISTEN_IDLE, {}},
          {act::nothing, "", LISTEN_IDLE, {}},
          {act::send, "\n", LISTEN_MORE, {"ab\n"}},
          {act::nothing, "", LISTEN_IDLE, {}}}},
        {"end of input with nothing held", {{act::close, "", LISTEN_DONE, {}}}},
    };
}

} // namespace

// Each send is one record on the input socket, so each listen_child call sees
// exactly that write; the read end does not block, as in the supervisor.
TEST_F(LineBuffer, ScriptedReads)
{
    for (const script &sc : scripts()) {
        SCOPED_TRACE(sc.name);
        bytes_read = 0;
        int in[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, in), 0);
        fcntl(in[0], F_SETFL, O_NONBLOCK);
        int n = 0;
        std::string want;
        std::string written;
        for (const step &st : sc.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            if (st.what == act::send) {
                ASSERT_EQ(send(in[1], st.data.data(), st.data.size(), 0),
                          static_cast<ssize_t>(st.data.size()));
            }
            if (st.what == act::close)
                close(in[1]);
            std::string before = held();
            if (st.what == act::stop) {
                deliver_held(&par);
            } else {
                EXPECT_EQ(listen_child(in[0], &par), st.result);
            }
            want += join(st.delivered);
            for (const std::string &w : chunks())
                written += w;
            EXPECT_EQ(written, want) << "delivered bytes were held back or reordered";
            if (st.what == act::nothing) {
                EXPECT_EQ(held(), before);
            }
        }
        if (sc.steps.back().what != act::close)
            close(in[1]);
        close(in[0]);
    }
}

// The same scripts through the standard-output fallback: each chunk's copy
// ends at its first zero byte, and every write ends where a chunk does.
TEST_F(LineBuffer, ScriptedReadsOnStandardOutput)
{
    struct seen {
        int result;
        std::string got, want;
        std::size_t inside = 0; // where a write ended inside a chunk, if one did
    };
    for (const script &sc : scripts()) {
        SCOPED_TRACE(sc.name);
        bytes_read = 0;
        int in[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, in), 0);
        fcntl(in[0], F_SETFL, O_NONBLOCK);
        std::vector<seen> steps;
        std::string want, got;
        std::set<std::size_t> chunk_ends = {0};
        print_to_socket();
        for (const step &st : sc.steps) {
            if (st.what == act::send)
                send(in[1], st.data.data(), st.data.size(), 0);
            if (st.what == act::close)
                close(in[1]);
            int rv = st.result;
            if (st.what == act::stop)
                deliver_held(&fallback);
            else
                rv = listen_child(in[0], &fallback);
            for (const std::string &chunk : st.delivered) {
                want += chunk.substr(0, chunk.find('\0'));
                chunk_ends.insert(want.size());
            }
            std::vector<std::size_t> write_ends;
            std::size_t before = got.size();
            got += printed(&write_ends);
            steps.push_back({rv, got, want});
            for (std::size_t end : write_ends) {
                if (!chunk_ends.count(before + end))
                    steps.back().inside = before + end;
            }
        }
        stop_printing();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            EXPECT_EQ(steps[i].result, sc.steps[i].result);
            EXPECT_EQ(steps[i].got, steps[i].want) << "printed bytes were held back or reordered";
            EXPECT_EQ(steps[i].inside, 0u) << "a write ended inside a chunk";
        }
        if (sc.steps.back().what != act::close)
            close(in[1]);
        close(in[0]);
    }
}

TEST_F(LineBuffer, TenThousandByteLineComesInThreePieces)
{
    print_to_socket();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string line;
    for (int i = 0; i < 10000; ++i)
        line += static_cast<char>('a' + i % 26);
    write_all(p[1], line);
    close(p[1]);
    std::vector<int> results;
    int rv;
    for (int calls = 0; calls < 10 && (rv = listen_child(p[0], &fallback)) != LISTEN_DONE; ++calls)
        results.push_back(rv);
    close(p[0]);
    std::vector<std::size_t> write_ends;
    std::string got = printed(&write_ends);
    stop_printing();
    EXPECT_EQ(results, std::vector<int>{LISTEN_MORE}) << "one read takes the whole line";
    EXPECT_EQ(got, line);
    for (std::size_t end : write_ends) {
        EXPECT_TRUE(end == PIECE || end == 2 * PIECE || end == line.size()) << "a write ended at " << end;
    }
    EXPECT_EQ(bytes_read, 0u);
}

namespace {
void on_alarm(int) {}
} // namespace

// A read cut short by a signal changes nothing and asks to be called again.
TEST_F(LineBuffer, InterruptedReadChangesNothing)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    write_all(p[1], "ab");
    ASSERT_EQ(listen_child(p[0], &par), LISTEN_MORE);

    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_alarm; // no SA_RESTART: the blocked read ends with EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    itimerval tick = {{0, 20000}, {0, 20000}}, off = {};
    setitimer(ITIMER_REAL, &tick, nullptr);
    int rv = listen_child(p[0], &par);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);

    EXPECT_EQ(rv, LISTEN_MORE);
    EXPECT_EQ(held(), "ab");
    EXPECT_TRUE(chunks().empty());
    write_all(p[1], "c\n");
    EXPECT_EQ(listen_child(p[0], &par), LISTEN_MORE);
    EXPECT_EQ(chunks(), std::vector<std::string>{"abc\n"});
    close(p[0]);
    close(p[1]);
}

// A read error warns "read" and ends the pipe; the held bytes wait for the next
// child's output and are not delivered meanwhile.
TEST_F(LineBuffer, ReadErrorKeepsHeldBytes)
{
    struct bad_fd {
        const char *what;
        int fd;
        int errnum;
    };
    int wp[2];
    ASSERT_EQ(pipe(wp), 0);
    ts::scope sc;
    int dir = open(sc.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(dir, -1);
    const bad_fd cases[] = {{"a directory", dir, EISDIR}, {"a pipe's write end", wp[1], EBADF}};
    for (const bad_fd &c : cases) {
        SCOPED_TRACE(c.what);
        bytes_read = 0;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        write_all(p[1], "one\nab");
        close(p[1]);
        ASSERT_EQ(listen_child(p[0], &par), LISTEN_MORE);
        close(p[0]);
        EXPECT_EQ(chunks(), std::vector<std::string>{"one\n"});

        int rv = -1;
        std::string err = ts::capture_stderr([&] { rv = listen_child(c.fd, &par); });
        EXPECT_EQ(rv, LISTEN_DONE);
        EXPECT_EQ(err, ts::warning("read", c.errnum));
        EXPECT_EQ(held(), "ab");
        EXPECT_TRUE(chunks().empty());

        int next[2];
        ASSERT_EQ(pipe(next), 0);
        write_all(next[1], "c\n");
        close(next[1]);
        EXPECT_EQ(listen_child(next[0], &par), LISTEN_MORE);
        EXPECT_EQ(listen_child(next[0], &par), LISTEN_DONE);
        close(next[0]);
        EXPECT_EQ(chunks(), std::vector<std::string>{"abc\n"});
    }
    close(dir);
    close(wp[0]);
    close(wp[1]);
}

namespace {

// How a stream is cut: every line in pieces of 4095 while more than 4095 of it
// remain (newline included), the unterminated rest likewise at end of input.
std::vector<std::string> expected_chunks(const std::string &data)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t nl = data.find('\n', start);
        std::size_t end = nl == std::string::npos ? data.size() : nl + 1;
        while (end - start > PIECE) {
            out.push_back(data.substr(start, PIECE));
            start += PIECE;
        }
        out.push_back(data.substr(start, end - start));
        start = end;
    }
    return out;
}

// The 4096-byte line buffer as first written, reading at most 4095 - held
// bytes at a time, in sizes the seed picks: the newlines of each read end
// chunks, a buffer filled without one goes out as a piece, the unfinished
// rest moves to the front.
std::vector<std::string> small_buffer_chunks(const std::string &data, unsigned seed)
{
    std::mt19937 rng(seed);
    char buf[LBUF_SIZE];
    std::size_t held = 0;
    std::vector<std::string> out;
    for (std::size_t pos = 0; pos < data.size();) {
        std::size_t room = LBUF_SIZE - 1 - held;
        std::size_t n = std::min(rng() % 2 ? room : 1 + rng() % room, data.size() - pos);
        memcpy(buf + held, data.data() + pos, n);
        pos += n;
        held += n;
        std::size_t start = 0;
        for (std::size_t i = 0; i < held; ++i) {
            if (buf[i] == '\n') {
                out.emplace_back(buf + start, i + 1 - start);
                start = i + 1;
            }
        }
        held -= start;
        if (held == LBUF_SIZE - 1) {
            out.emplace_back(buf, held);
            held = 0;
        }
        memmove(buf, buf + start, held);
    }
    if (held > 0)
        out.emplace_back(buf, held);
    return out;
}

std::string stream_of_lines(unsigned seed, std::size_t total, bool zero_bytes)
{
    const std::size_t edges[] = {0, 1, 2, 4093, 4094, 4095, 4096, 8189, 8190, 8191, 8192, 10000};
    std::mt19937 rng(seed);
    std::string data;
    while (data.size() < total) {
        std::size_t len = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : rng() % 12000;
        for (std::size_t i = 0; i < len; ++i) {
            char c = static_cast<char>(rng() % 256);
            data += c == '\n' || (c == '\0' && !zero_bytes) ? '\r' : c;
        }
        data += '\n';
    }
    data += std::string(5000, 'e'); // an unterminated rest longer than a piece
    return data;
}

// Writes data to p[1] in writes (or records) of random size up to 9000 bytes
// from a child process, which exits when done.
pid_t start_writer(const int p[2], const std::string &data, unsigned seed)
{
    pid_t writer = fork();
    if (writer != 0)
        return writer;
    close(p[0]);
    int fd = p[1];
    std::mt19937 rng(seed);
    std::size_t done = 0;
    while (done < data.size()) {
        std::size_t n = std::min<std::size_t>(1 + rng() % 9000, data.size() - done);
        ssize_t w = write(fd, data.data() + done, n);
        if (w <= 0)
            _exit(1);
        done += static_cast<std::size_t>(w);
    }
    _exit(0);
}

struct stream_row {
    const char *name;
    unsigned seed;
    bool zero_bytes; // the stream has zero bytes, else none
    bool records;    // one read a write (SOCK_SEQPACKET), else a pipe
    bool to_stdout;  // the standard-output fallback, else the file
};

} // namespace

// A writer process sends a long stream of lines of every awkward length in
// writes of random size. The 4096-byte buffer, read in sizes of its own, cuts
// it as expected_chunks does; the relay's large reads cut it the same way:
// the file gets the stream byte for byte, standard output each chunk up to
// its first zero byte, and no write ends inside a chunk.
TEST_F(LineBuffer, StreamOfAwkwardLinesInRandomWrites)
{
    const stream_row rows[] = {
        {"to the file through a pipe", 7, true, false, false},
        {"to the file, reads of random size", 8, true, true, false},
        {"to standard output, zero bytes in most reads", 9, true, true, true},
        {"to standard output through a pipe, no zero byte", 10, false, false, true},
    };
    for (const stream_row &r : rows) {
        SCOPED_TRACE(r.name);
        ts::scope sc; // kills the writer should the test stop early
        bytes_read = 0;
        const std::string data = stream_of_lines(r.seed, 400000, r.zero_bytes);
        const std::vector<std::string> expected = expected_chunks(data);
        ASSERT_TRUE(small_buffer_chunks(data, r.seed) == expected)
            << "the model disagrees with the closed form";

        std::string want;
        std::set<std::size_t> chunk_ends = {0};
        for (const std::string &c : expected) {
            want += r.to_stdout ? c.substr(0, c.find('\0')) : c;
            chunk_ends.insert(want.size());
        }
        int p[2];
        ASSERT_EQ(r.records ? socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p) : pipe2(p, O_CLOEXEC),
                  0);
        pid_t writer = start_writer(p, data, r.seed + 100);
        ASSERT_NE(writer, -1);
        close(p[1]);
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        const relay_params &to = r.to_stdout ? fallback : par;
        if (r.to_stdout)
            print_to_socket();
        std::string got;
        std::vector<std::size_t> write_ends;
        auto collect = [&] {
            if (r.to_stdout) {
                std::size_t before = got.size();
                std::vector<std::size_t> ends;
                got += printed(&ends);
                for (std::size_t e : ends)
                    write_ends.push_back(before + e);
                return;
            }
            for (const std::string &c : chunks()) {
                got += c;
                write_ends.push_back(got.size());
            }
        };
        int rv;
        bool stalled = false;
        while (!stalled && (rv = listen_child(p[0], &to)) != LISTEN_DONE) {
            if (rv == LISTEN_IDLE) {
                pollfd pfd = {p[0], POLLIN, 0};
                stalled = poll(&pfd, 1, 10000) != 1;
            }
            collect();
        }
        collect();
        close(p[0]);
        stop_printing();
        ASSERT_FALSE(stalled) << "the writer stalled";
        int status = 0;
        ASSERT_EQ(waitpid(writer, &status, 0), writer);
        EXPECT_EQ(status, 0);

        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the output differs from the stream's chunks";
        auto inside = std::find_if(write_ends.begin(), write_ends.end(),
                                   [&](std::size_t end) { return chunk_ends.count(end) == 0; });
        EXPECT_TRUE(inside == write_ends.end()) << "a write ended inside a chunk, at byte " << *inside;
    }
}

// The buffer invariant on entry is asserted with its expression text.
TEST(LineBufferDeathTest, FullBufferOnEntryIsAnAssertion)
{
    relay_params par = {0, 5, 0, -1};
    EXPECT_DEATH(
        {
            bytes_read = LBUF_SIZE - 1;
            listen_child(STDIN_FILENO, &par);
        },
        "Assertion `bytes_read < LBUF_SIZE - 1' failed");
}
