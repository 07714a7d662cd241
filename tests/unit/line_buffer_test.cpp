// Line assembly fed through real descriptors: a SOCK_SEQPACKET socketpair when
// each read must see exactly one write, a pipe otherwise. What reaches the
// output file is caught on a second SOCK_SEQPACKET socketpair standing in for
// it, so each write shows up as one record with its exact bytes; the file
// gets the chunks of one read in one write. Chunk boundaries are seen through
// the standard-output fallback, one printf (one write, unbuffered) a chunk.
#include "relay/relay.h"

#include "support/support.h"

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
        if (saved_stdout != -1) {
            dup2(saved_stdout, STDOUT_FILENO);
            close(saved_stdout);
            close(printed_fd);
        }
    }

    // The standard-output fallback gathers like the file sink: with fd 1 on a
    // SOCK_SEQPACKET socket, each write shows, and no write may end inside a
    // chunk. Like a log record, a printed chunk ends at a zero byte.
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
        setvbuf(stdout, nullptr, _IONBF, 0);
        printed_fd = out[0];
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
// listen_child call, its result and the chunks that call delivered.
enum class act { send, nothing, close };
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
        {"held bytes shrink the next read; a full buffer goes out as a piece",
         {{act::send, "abc", LISTEN_MORE, {}},
          {act::send, y4092, LISTEN_MORE, {"abc" + y4092}},
          {act::send, "tail\n", LISTEN_MORE, {"tail\n"}}}},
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
            EXPECT_EQ(listen_child(in[0], &par), st.result);
            want += join(st.delivered);
            for (const std::string &w : chunks())
                written += w;
            // The file may gather while reads come back full, but never holds
            // back anything once the pipe is found empty or finished.
            EXPECT_EQ(want.compare(0, written.size(), written), 0) << "the file got bytes out of order";
            if (st.what != act::send || st.data.size() < LBUF_SIZE - 1 - before.size()) {
                EXPECT_EQ(written, want) << "delivered bytes were held back";
            }
            if (st.what == act::nothing) {
                EXPECT_EQ(held(), before);
            }
        }
        if (sc.steps.back().what != act::close)
            close(in[1]);
        close(in[0]);
    }
}

// The same scripts through the standard-output fallback, where each chunk
// shows on its own.
TEST_F(LineBuffer, ScriptedReadsDeliverEachChunkOnItsOwn)
{
    print_to_socket();
    for (const script &sc : scripts()) {
        SCOPED_TRACE(sc.name);
        bytes_read = 0;
        int in[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, in), 0);
        fcntl(in[0], F_SETFL, O_NONBLOCK);
        std::string want, got;
        std::set<std::size_t> chunk_ends = {0};
        for (const step &st : sc.steps) {
            if (st.what == act::send) {
                ASSERT_EQ(send(in[1], st.data.data(), st.data.size(), 0),
                          static_cast<ssize_t>(st.data.size()));
            }
            if (st.what == act::close)
                close(in[1]);
            std::size_t held_before = bytes_read;
            EXPECT_EQ(listen_child(in[0], &fallback), st.result);
            // A read that fills the buffer leaves its lines gathered until
            // the next one: what is printed may lag, but only by whole
            // chunks, and is in order.
            for (const std::string &chunk : st.delivered) {
                want += chunk.substr(0, chunk.find('\0'));
                chunk_ends.insert(want.size());
            }
            std::vector<std::size_t> write_ends;
            std::size_t before = got.size();
            got += printed(&write_ends);
            for (std::size_t end : write_ends) {
                EXPECT_TRUE(chunk_ends.count(before + end))
                    << "a write ended inside a chunk, at byte " << before + end;
            }
            EXPECT_EQ(want.compare(0, got.size(), got), 0) << "printed out of order";
            if (st.what != act::send || st.data.size() < LBUF_SIZE - 1 - held_before) {
                EXPECT_EQ(got, want) << "a short read left lines unprinted";
            }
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
    EXPECT_EQ(results, (std::vector<int>{LISTEN_MORE, LISTEN_MORE, LISTEN_MORE}));
    std::vector<std::size_t> write_ends;
    EXPECT_EQ(printed(&write_ends), line);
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

std::string stream_of_lines(unsigned seed, std::size_t total)
{
    const std::size_t edges[] = {0, 1, 2, 4093, 4094, 4095, 4096, 8189, 8190, 8191, 8192, 10000};
    std::mt19937 rng(seed);
    std::string data;
    while (data.size() < total) {
        std::size_t len = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : rng() % 12000;
        for (std::size_t i = 0; i < len; ++i) {
            char c = static_cast<char>(rng() % 256);
            data += c == '\n' ? '\r' : c;
        }
        data += '\n';
    }
    data += std::string(5000, 'e'); // an unterminated rest longer than a piece
    return data;
}

} // namespace

// A writer process sends a long stream of lines of every awkward length in
// writes of random size; what reaches the file adds up to the stream byte for
// byte.
TEST_F(LineBuffer, StreamOfAwkwardLinesInRandomWrites)
{
    ts::scope sc; // kills the writer should the test stop early
    const std::string data = stream_of_lines(7, 400000);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_t writer = fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
        close(p[0]);
        std::mt19937 rng(11);
        std::size_t done = 0;
        while (done < data.size()) {
            std::size_t n = std::min<std::size_t>(1 + rng() % 9000, data.size() - done);
            ssize_t w = write(p[1], data.data() + done, n);
            if (w <= 0)
                _exit(1);
            done += static_cast<std::size_t>(w);
        }
        _exit(0);
    }
    close(p[1]);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    std::vector<std::string> got;
    int rv;
    while ((rv = listen_child(p[0], &par)) != LISTEN_DONE) {
        if (rv == LISTEN_IDLE) {
            pollfd pfd = {p[0], POLLIN, 0};
            ASSERT_GT(poll(&pfd, 1, 10000), 0) << "the writer stalled";
        }
        for (std::string &c : chunks())
            got.push_back(std::move(c));
    }
    for (std::string &c : chunks())
        got.push_back(std::move(c));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0);

    EXPECT_TRUE(join(got) == join(expected_chunks(data))) << "the file differs from the stream";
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
