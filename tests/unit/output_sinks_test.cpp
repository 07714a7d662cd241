// Output sinks seen from outside: a real output file byte for byte, standard
// output redirected to a file, write errors on real descriptors, writes cut
// short by signals, and syslog records on a private /dev/log socket.
#include "relay/relay.h"

#include "support/support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

// What the relay prints on standard output and on standard error while fn runs.
struct captured {
    std::string out, err;
};
template <typename F> captured capture_streams(F fn)
{
    captured c;
    c.err = ts::capture_stderr([&] { c.out = ts::capture_fd(STDOUT_FILENO, stdout, fn); });
    return c;
}

// Puts a chunk at the start of the line buffer, hands it to do_output and
// writes what was gathered, as listen_child does after each read, calling
// again as long as a write was interrupted; returns the last answer.
int output(const std::string &chunk, const relay_params &par)
{
    memcpy(line_buf, chunk.data(), chunk.size());
    do_output(line_buf, chunk.size(), &par);
    int rv;
    while ((rv = flush_output(&par)) == LISTEN_MORE) {}
    return rv;
}

// Everything readable from fd without waiting.
std::string drain(int fd)
{
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// A descriptor number that is not open and that nothing in the test will take.
int unused_fd()
{
    int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 900);
    close(fd);
    return fd;
}

std::string patterned(std::size_t len, unsigned salt)
{
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i)
        s[i] = static_cast<char>((i * 31 + salt) % 251);
    return s;
}

class OutputSinks : public testing::Test {
  protected:
    ts::scope sc;
    void SetUp() override { bytes_read = 0; }
    void TearDown() override { bytes_read = 0; }
};

} // namespace

// Through a pipe and listen_child into a real file opened for appending: every
// byte arrives, zero bytes and carriage returns included, after what was there.
TEST_F(OutputSinks, FileGetsEveryByteAppended)
{
    std::string path = sc.path("out.log");
    ts::write_file(path, "earlier run\n");
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(fd, -1);
    relay_params par = {0, 5, 1, fd};

    std::string data = "plain\n"s + "cr\r\n" + "zero\0inside\n"s + "\0\0\n"s + "\n" + patterned(10000, 3) +
                       "\n" + std::string(4095, 'q') + "unterminated\r\0"s;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    captured c = capture_streams([&] {
        std::size_t done = 0;
        int rv = LISTEN_MORE;
        while (rv != LISTEN_DONE) {
            if (done < data.size()) {
                std::size_t n = std::min<std::size_t>(3000, data.size() - done);
                ASSERT_EQ(write(p[1], data.data() + done, n), static_cast<ssize_t>(n));
                done += n;
                if (done == data.size())
                    close(p[1]);
            }
            rv = listen_child(p[0], &par);
        }
    });
    close(p[0]);
    close(fd);
    EXPECT_EQ(ts::read_file(path), "earlier run\n" + data);
    EXPECT_EQ(c.out, "") << "standard output is only the fallback";
    EXPECT_EQ(c.err, "");
}

// Standard output is used only when there is neither log nor file and the
// standard streams were kept; a chunk of length 0 reaches nothing.
TEST_F(OutputSinks, StandardOutputIsTheFallback)
{
    struct row {
        const char *name;
        int keep_stdio;
        bool file;
        std::string chunk;
        std::string on_stdout, in_file;
    };
    const row rows[] = {
        {"kept streams, no file", 1, false, "line\r\n", "line\r\n", ""},
        {"a zero byte ends the printed copy", 1, false, "ab\0cd\n"s, "ab", ""},
        {"streams given up", 0, false, "line\n", "", ""},
        {"a file, streams kept", 1, true, "ab\0cd\n"s, "", "ab\0cd\n"s},
        {"a file, streams given up", 0, true, "line\n", "", "line\n"},
        {"length 0", 1, false, "", "", ""},
        {"length 0 with a file", 1, true, "", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int sink[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sink), 0);
        fcntl(sink[1], F_SETFL, O_NONBLOCK);
        relay_params par = {0, 5, r.keep_stdio, r.file ? sink[0] : -1};
        captured c = capture_streams([&] {
            output(r.chunk, par);
            output("", par);
        });
        EXPECT_EQ(c.out, r.on_stdout);
        EXPECT_EQ(c.err, "");
        char buf[LBUF_SIZE];
        ssize_t n = recv(sink[1], buf, sizeof buf, 0);
        if (r.in_file.empty()) {
            EXPECT_EQ(n, -1) << "nothing, not even an empty record, reaches the file";
        } else {
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), r.in_file);
            EXPECT_EQ(recv(sink[1], buf, sizeof buf, 0), -1);
        }
        close(sink[0]);
        close(sink[1]);
    }
}

// A failed write is reported as "write" with the system's text, the chunk is
// lost for the file, and the chunks after it arrive once the file takes them.
// A write cut short by the file-size limit (SIGXFSZ ignored, as the supervisor
// has it) leaves its fragment, which the next write that succeeds ends with a
// newline, so no later line is glued to it. An output that would block is
// waited for, not dropped.
TEST_F(OutputSinks, WriteErrorWarnsAndLaterChunksArrive)
{
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_NE(full, -1);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    relay_params par = {0, 5, 1, full};
    captured lost = capture_streams([&] { EXPECT_EQ(output("lost\n", par), LISTEN_DONE); });
    EXPECT_EQ(lost.err, ts::warning("write", ENOSPC));
    EXPECT_EQ(lost.out, "") << "a failing file does not bring in the fallback";
    par.out_fd = p[1];
    captured later = capture_streams([&] {
        output("next\n", par);
        output("and more\n", par);
    });
    EXPECT_EQ(later.err, "");
    EXPECT_EQ(drain(p[0]), "next\nand more\n") << "a chunk lost whole leaves no fragment";

    // The output takes nothing now: the chunk waits, whole, for it.
    ASSERT_NE(fcntl(p[1], F_SETPIPE_SZ, 4096), -1);
    std::string filler;
    while (write(p[1], std::string(512, 'f').data(), 512) > 0)
        filler += std::string(512, 'f');
    captured blocked = capture_streams([&] { EXPECT_EQ(output("waits\n", par), LISTEN_BLOCKED); });
    EXPECT_EQ(blocked.err, "");
    EXPECT_EQ(blocked_output(&par), p[1]);
    EXPECT_EQ(drain(p[0]), filler);
    EXPECT_EQ(flush_output(&par), LISTEN_DONE);
    EXPECT_EQ(drain(p[0]), "waits\n");
    close(p[0]);
    close(p[1]);
    close(full);

    std::string path = sc.path("limited.log");
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        rlimit limit = {10, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        relay_params file = {0, 5, 0, fd};
        output("line 1\nline 2 is cut\n", file);
        output("lost\n", file);
        limit.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &limit);
        output("after\n", file);
        _exit(0);
    }
    int status = -1;
    ASSERT_TRUE(ts::wait_exit(pid, &status, ts::patience(5000)));
    EXPECT_EQ(ts::exit_code(status), 0);
    EXPECT_EQ(ts::read_file(path), "line 1\nlin\nafter\n");
}

// The chunks of one read meet the broken descriptor in one write, which is
// reported; the relay carries on and asks for more. The failed write loses
// only what it held: the unfinished line goes out whole with the next read.
TEST_F(OutputSinks, BadDescriptorWarnsForEachRead)
{
    relay_params par = {0, 5, 1, unused_fd()};
    int in[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, in), 0);
    ASSERT_EQ(send(in[1], "a\nb\nc", 5, 0), 5);
    int rv = -1;
    captured c = capture_streams([&] { rv = listen_child(in[0], &par); });
    EXPECT_EQ(rv, LISTEN_MORE);
    EXPECT_EQ(c.err, ts::warning("write", EBADF));
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(std::string(line_buf, bytes_read), "c");

    int file[2];
    ASSERT_EQ(pipe2(file, O_CLOEXEC | O_NONBLOCK), 0);
    par.out_fd = file[1];
    ASSERT_EQ(send(in[1], "\nd\n", 3, 0), 3);
    c = capture_streams([&] { rv = listen_child(in[0], &par); });
    EXPECT_EQ(rv, LISTEN_MORE);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(drain(file[0]), "c\nd\n");
    close(file[0]);
    close(file[1]);
    close(in[0]);
    close(in[1]);
}

namespace {

// The reader side of a stream socket, emptied a little at a time by a signal
// handler (read is async-signal-safe) so the writer blocks and is interrupted
// part way through its chunks.
int slow_reader = -1;
char slow_got[1 << 20];
volatile std::size_t slow_len = 0;

void drain_a_little(int)
{
    int saved = errno;
    std::size_t len = slow_len;
    std::size_t room = std::min<std::size_t>(700, sizeof slow_got - len);
    ssize_t n = room > 0 ? read(slow_reader, slow_got + len, room) : 0;
    if (n > 0)
        slow_len = len + static_cast<std::size_t>(n);
    errno = saved;
}

} // namespace

// Short and interrupted writes are carried on until the whole chunk is written:
// nothing is lost and nothing is reported.
TEST_F(OutputSinks, ShortAndInterruptedWritesAreContinued)
{
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    int small = 1; // the kernel rounds this up to its minimum
    setsockopt(s[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(s[1], F_SETFL, O_NONBLOCK);
    fcntl(s[0], F_SETFL, O_NONBLOCK);
    std::string expected;
    ssize_t n;
    while ((n = write(s[0], std::string(256, 'p').data(), 256)) > 0)
        expected += std::string(256, 'p');
    fcntl(s[0], F_SETFL, 0);
    slow_reader = s[1];
    slow_len = 0;

    struct sigaction sa = {}, old = {};
    sa.sa_handler = drain_a_little; // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    itimerval tick = {{0, 2000}, {0, 2000}}, off = {};
    relay_params par = {0, 5, 0, s[0]};
    setitimer(ITIMER_REAL, &tick, nullptr);
    captured c = capture_streams([&] {
        for (unsigned i = 0; i < 8; ++i) {
            std::string chunk = patterned(LBUF_SIZE - 1 - i, i);
            expected += chunk;
            output(chunk, par);
        }
    });
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);

    std::string got(slow_got, slow_len);
    got += drain(s[1]);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes that arrived differ from the chunks written";
    close(s[0]);
    close(s[1]);
}

namespace {

void tick(int) {}

// A pipe whose buffer is full and whose reader never reads.
void full_pipe(int p[2])
{
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    std::string block(4096, 'f');
    while (write(p[1], block.data(), block.size()) > 0) {}
    while (write(p[1], block.data(), 1) > 0) {}
    fcntl(p[1], F_SETFL, 0);
}

} // namespace

// An interrupted write is left for the next call. Outside a stop it is never
// given up, however long the output takes nothing; during a stop (bounded) a
// write that takes nothing for STALL_MS gives that output up with one
// warning, and nothing more goes to it. Each row runs in a child of its own,
// since an output given up stays given up.
TEST_F(OutputSinks, StallGivesAnOutputUpOnlyDuringAStop)
{
    struct row {
        const char *what;
        int bounded;
        const char *err; // what the relay says
    };
    for (const row &r : {row{"no stop: the write waits", 0, ""},
                         row{"a stop: the output stalls", 1, "write: Interrupted system call"}}) {
        SCOPED_TRACE(r.what);
        int p[2];
        full_pipe(p);
        ts::scope sc;
        std::string err_path = sc.path("err");
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, STDERR_FILENO);
            struct sigaction sa = {};
            sa.sa_handler = tick; // no SA_RESTART
            sigaction(SIGALRM, &sa, nullptr);
            itimerval every = {{0, 100000}, {0, 100000}};
            setitimer(ITIMER_REAL, &every, nullptr);
            relay_params par = {0, 5, 0, p[1], r.bounded};
            memcpy(line_buf, "first line\n", 11);
            do_output(line_buf, 11, &par);
            long start = ts::now_ms();
            int rv;
            while ((rv = flush_output(&par)) == LISTEN_MORE && ts::now_ms() - start < 3 * STALL_MS) {}
            long took = ts::now_ms() - start;
            // Given up: the next call returns at once.
            start = ts::now_ms();
            if (r.bounded)
                output("second line\n", par);
            long second = ts::now_ms() - start;
            int code = r.bounded ? (took < STALL_MS ? 10 : took > ts::patience(3 * STALL_MS) ? 11 : 0)
                                 : (rv != LISTEN_MORE ? 13 : 0);
            _exit(code != 0 ? code : r.bounded && second > ts::patience(500) ? 12 : 0);
        }
        int status = -1;
        ASSERT_TRUE(ts::wait_exit(pid, &status, ts::patience(10000))) << "the output call never returned";
        EXPECT_EQ(ts::exit_code(status), 0)
            << "10: given up too soon, 11: too late, 12: the second call waited, 13: given up outside a stop";
        std::string err = ts::read_file(err_path);
        EXPECT_EQ(err, *r.err ? std::string(program_invocation_short_name) + ": " + r.err + "\n" : "") << err;
        if (r.bounded) {
            fcntl(p[0], F_SETFL, O_NONBLOCK);
            EXPECT_EQ(drain(p[0]).find("line"), std::string::npos) << "a line reached a given-up output";
        }
        close(p[0]);
        close(p[1]);
    }
}

TEST(OutputSinksDeathTest, ChecksAreAssertions)
{
    relay_params par = {0, 5, 0, -1};
    EXPECT_DEATH(do_output(line_buf, LBUF_SIZE + 1, &par), "Assertion `len <= LBUF_SIZE' failed");
    EXPECT_DEATH(do_output(line_buf, 1, nullptr), "Assertion `logpar' failed");
    // Chunks are gathered in place, in order: one before what is gathered
    // would overwrite it.
    relay_params file = {0, 5, 0, STDERR_FILENO};
    EXPECT_DEATH(
        {
            do_output(line_buf + 10, 5, &file);
            do_output(line_buf, 5, &file);
        },
        "Assertion `at > gather_start \\+ gather_len' failed");
}

namespace {

ts::record next_record(int fd)
{
    std::string raw;
    ts::record r;
    EXPECT_TRUE(ts::recv_record(fd, &raw, 5000)) << "no record arrived";
    EXPECT_TRUE(ts::parse_record(raw, &r)) << "unexpected record: " << testing::PrintToString(raw);
    return r;
}

bool nothing_more(int fd)
{
    std::string raw;
    return !ts::recv_record(fd, &raw, 50);
}

} // namespace

// One record a chunk with the configured priority joined to the facility of
// openlog; the text keeps the newline and ends at the first zero byte. With a
// file as well, the record goes first. Standard output stays silent.
TEST_F(OutputSinks, SyslogRecords)
{
    std::string reason;
    int log = ts::private_dev_log(sc.dir, &reason);
    if (log == -1)
        GTEST_SKIP() << reason;
    closelog();
    openlog("kovrel", LOG_PID | LOG_NDELAY, LOG_DAEMON);

    struct row {
        const char *name;
        int priority;
        std::string chunk;
        int pri;
        std::string text;
    };
    const row rows[] = {
        {"notice", 5, "hello\n", 29, "hello\n"},
        {"err", 3, "cr\r\n", 27, "cr\r\n"},
        {"none carries its own facility", 16, "x\n", 16, "x\n"},
        {"a zero byte cuts the text", 5, "ab\0cd\n"s, 29, "ab"},
        {"a zero byte first", 5, "\0z\n"s, 29, ""},
        {"a full piece", 7, std::string(LBUF_SIZE - 1, 'w'), 31, std::string(LBUF_SIZE - 1, 'w')},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        relay_params par = {1, r.priority, 1, -1};
        captured c = capture_streams([&] {
            output(r.chunk, par);
            output("", par);
        });
        ts::record got = next_record(log);
        EXPECT_EQ(got.pri, r.pri);
        EXPECT_EQ(got.tag, "kovrel");
        EXPECT_EQ(got.pid, getpid());
        EXPECT_EQ(got.text, r.text);
        EXPECT_TRUE(nothing_more(log)) << "length 0 sends no record";
        EXPECT_EQ(c.out, "");
    }

    closelog();
    openlog("tagged", LOG_PID | LOG_NDELAY, LOG_LOCAL3);
    relay_params par = {1, 3, 0, -1};
    output("local\n", par);
    ts::record got = next_record(log);
    EXPECT_EQ(got.pri, 155);
    EXPECT_EQ(got.tag, "tagged");
    closelog();
    close(log);
}

// With the log and a file, each chunk goes to the log first, then to the file:
// a file descriptor connected to the same socket shows the order. A file that
// fails leaves the log records untouched.
TEST_F(OutputSinks, LogBeforeFileAndFileErrorsLeaveTheLogAlone)
{
    std::string reason;
    int log = ts::private_dev_log(sc.dir, &reason);
    if (log == -1)
        GTEST_SKIP() << reason;
    closelog();
    openlog("kovrel", LOG_PID | LOG_NDELAY, LOG_DAEMON);

    int file = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/dev/log");
    ASSERT_EQ(connect(file, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    relay_params par = {1, 5, 1, file};
    captured c = capture_streams([&] {
        output("one\n", par);
        output("tw\0o\n"s, par);
    });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(next_record(log).text, "one\n");
    std::string raw;
    ASSERT_TRUE(ts::recv_record(log, &raw, 5000));
    EXPECT_EQ(raw, "one\n");
    EXPECT_EQ(next_record(log).text, "tw");
    ASSERT_TRUE(ts::recv_record(log, &raw, 5000));
    EXPECT_EQ(raw, "tw\0o\n"s);
    close(file);

    int in[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, in), 0);
    ASSERT_EQ(send(in[1], "a\nb\n", 4, 0), 4);
    par.out_fd = unused_fd();
    // A call a record, so that the supervisor looks at its signals between two.
    int rv = -1, second = -1;
    c = capture_streams([&] {
        rv = listen_child(in[0], &par);
        second = listen_child(in[0], &par);
    });
    EXPECT_EQ(rv, LISTEN_MORE);
    EXPECT_EQ(second, LISTEN_MORE);
    EXPECT_EQ(c.err, ts::warning("write", EBADF));
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(next_record(log).text, "a\n");
    EXPECT_EQ(next_record(log).text, "b\n");
    EXPECT_TRUE(nothing_more(log));
    close(in[0]);
    close(in[1]);
    closelog();
    close(log);
}
