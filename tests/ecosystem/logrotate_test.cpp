// logrotate with copytruncate on kovrel's output file. The test feeds the
// command (standin's cat) through a FIFO, so it decides which lines exist
// before and after each rotation. The output file is opened for appending:
// after the truncation the next line lands at offset 0, not at the old end
// behind a hole of zero bytes.
#include "support/support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int LINE_WAIT_MS = ts::patience(15000);

std::string numbered(int n)
{
    char buf[96];
    snprintf(buf, sizeof buf, "line %06d of the output that logrotate copies and truncates\n", n);
    return buf;
}

std::string numbered_range(int first, int last)
{
    std::string text;
    for (int n = first; n <= last; ++n)
        text += numbered(n);
    return text;
}

// Writes all of text to the FIFO, waiting at most timeout_ms for room.
bool feed(int fd, const std::string &text, int timeout_ms = LINE_WAIT_MS)
{
    std::size_t done = 0;
    while (done < text.size()) {
        pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0)
            return false;
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n == -1 && errno != EAGAIN && errno != EINTR)
            return false;
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    return true;
}

class Logrotate : public ::testing::Test {
  protected:
    ts::scope sc;
    std::string logrotate;
    int feed_fd = -1;
    pid_t supervisor = 0;

    void SetUp() override
    {
        logrotate = ts::find_tool("logrotate");
        if (logrotate.empty())
            GTEST_SKIP() << "logrotate is not installed (scripts/deps.sh test installs it)";
        ts::write_file(sc.path("logrotate.conf"), sc.path("out.log") +
                                                      " {\n  copytruncate\n  rotate 1\n  nocompress\n"
                                                      "  missingok\n}\n");
        std::string fifo = sc.path("in.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
        // Hold the FIFO open both ways so the command's open does not block,
        // then keep only a write end: closing it is the command's end of input.
        int hold = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE(hold, -1);
        ts::spawn_options opts;
        opts.stdin_path = fifo;
        ts::run_result r =
            ts::run_kovrel(sc.dir, {"-o", "out.log", "-P", "s.pid", ts::standin_bin(), "cat"}, opts);
        feed_fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        close(hold);
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
        ASSERT_NE(feed_fd, -1);
        supervisor = ts::read_pidfile(sc.path("s.pid"));
        ASSERT_GT(supervisor, 0);
    }

    void TearDown() override
    {
        if (feed_fd == -1)
            return;
        close(feed_fd);
        if (supervisor > 0) {
            int status;
            EXPECT_TRUE(ts::wait_exit(supervisor, &status, LINE_WAIT_MS)) << "supervisor did not end";
            EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
        }
    }

    std::string output() const { return ts::read_file(sc.path("out.log")); }
    std::string rotated() const { return ts::read_file(sc.path("out.log.1")); }

    bool output_ends_with(const std::string &tail) const
    {
        std::string text = output();
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }

    ts::run_result rotate()
    {
        return ts::run_tool(sc.dir,
                            {logrotate, "-s", sc.path("logrotate.state"), "-f", sc.path("logrotate.conf")});
    }
};

TEST_F(Logrotate, NewLinesStartTheTruncatedFileWithoutAHole)
{
    for (int round = 0; round < 3; ++round) {
        std::string lines = numbered_range(round * 100 + 1, round * 100 + 100);
        ASSERT_TRUE(feed(feed_fd, lines));
        ASSERT_TRUE(ts::wait_until([&] { return output_ends_with(lines); }, LINE_WAIT_MS));
        ASSERT_EQ(output(), lines) << "round " << round;

        ts::run_result r = rotate();
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(ts::exit_code(r.status), 0) << r.out << r.err;
        EXPECT_EQ(rotated(), lines) << "round " << round;
        EXPECT_EQ(output(), "") << "round " << round;
    }
    std::string last = numbered_range(301, 350);
    ASSERT_TRUE(feed(feed_fd, last));
    ASSERT_TRUE(ts::wait_until([&] { return output_ends_with(last); }, LINE_WAIT_MS));
    std::string text = output();
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of zero bytes in the truncated file";
    EXPECT_EQ(text, last);
}

// Lines keep coming while logrotate copies and truncates. copytruncate
// admits losing what is written between its copy and its truncation (and
// the copy may end inside a line); nothing else may go missing, and the
// truncated file starts with a whole line.
TEST_F(Logrotate, LinesWrittenDuringTheRotationAreLostOnlyInItsWindow)
{
    ASSERT_TRUE(feed(feed_fd, numbered_range(1, 2000)));
    ASSERT_TRUE(
        ts::wait_until([&] { return output().find(numbered(1000)) != std::string::npos; }, LINE_WAIT_MS));
    ts::spawn_options opts;
    opts.stdout_path = sc.path("logrotate.out");
    opts.stderr_path = sc.path("logrotate.out");
    opts.cwd = sc.dir;
    pid_t rotating =
        ts::spawn({logrotate, "-s", sc.path("logrotate.state"), "-f", sc.path("logrotate.conf")}, opts);
    int next = 2001;
    int status = 0;
    for (;;) {
        pid_t rv = waitpid(rotating, &status, WNOHANG);
        ASSERT_NE(rv, -1);
        if (rv == rotating)
            break;
        ASSERT_TRUE(feed(feed_fd, numbered(next++)));
        ASSERT_LT(next, 2000000) << "logrotate does not end";
    }
    ASSERT_EQ(ts::exit_code(status), 0) << ts::read_file(sc.path("logrotate.out"));
    int last = next + 199;
    ASSERT_TRUE(feed(feed_fd, numbered_range(next, last)));
    ASSERT_TRUE(ts::wait_until([&] { return output_ends_with(numbered(last)); }, LINE_WAIT_MS));

    // The rotated copy: lines 1..k in order, then at most a piece of line k+1.
    std::string copy_text = rotated();
    std::vector<std::string> copy = ts::lines_of(copy_text);
    ASSERT_GE(copy.size(), 1000u);
    if (copy_text.back() != '\n') {
        std::string piece = copy.back();
        copy.pop_back();
        std::string whole = numbered(static_cast<int>(copy.size()) + 1);
        EXPECT_EQ(whole.compare(0, piece.size(), piece), 0) << "torn line in the copy: " << piece;
    }
    for (std::size_t i = 0; i < copy.size(); ++i)
        ASSERT_EQ(copy[i] + "\n", numbered(static_cast<int>(i) + 1)) << "copy line " << i + 1;
    int kept = static_cast<int>(copy.size());

    // The truncated file: whole lines m..last in order, no zero bytes.
    std::string text = output();
    EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole of zero bytes in the truncated file";
    std::vector<std::string> now = ts::lines_of(text);
    ASSERT_FALSE(now.empty());
    int first = atoi(now.front().c_str() + 5);
    EXPECT_GT(first, kept);
    for (std::size_t i = 0; i < now.size(); ++i)
        ASSERT_EQ(now[i] + "\n", numbered(first + static_cast<int>(i))) << "output line " << i + 1;
    EXPECT_EQ(first + static_cast<int>(now.size()) - 1, last);
    RecordProperty("lines_fed_during_rotation", next - 2001);
    RecordProperty("lines_lost_in_copytruncate_window", first - 1 - kept);
}

} // namespace
