// logrotate on kovrel's output file, with the rules of the logrotate example:
// the file is renamed, a new one created, and the supervisor, started with
// -H, is sent SIGHUP through its pidfile and reopens the file between two
// lines. The command writes numbered lines as fast as it can while the files
// turn over several times: across them every line arrives once and whole, in
// order.
#include "support/support.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

const int LINE_WAIT_MS = ts::patience(15000);
constexpr int ROTATIONS = 4; // as many as the example keeps

// The example with paths of the test's directory in place of the service's.
std::string instantiate(std::string text, const std::vector<std::pair<std::string, std::string>> &paths)
{
    for (const auto &[from, to] : paths)
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    return text;
}

bool has_lines(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

TEST(Logrotate, CreateAndHupKeepEveryLineOnceAcrossRotations)
{
    ts::scope sc;
    std::string logrotate = ts::find_tool("logrotate");
    std::string gzip = ts::find_tool("gzip");
    if (logrotate.empty() || gzip.empty() || ts::find_tool("pkill").empty())
        GTEST_SKIP() << "logrotate, gzip or pkill is not installed (scripts/deps.sh test installs them)";
    std::string log = sc.path("mysvc.log");
    std::string example = ts::read_file(KOVREL_EXAMPLES "/kovrel.logrotate.in");
    ASSERT_NE(example.find("postrotate"), std::string::npos) << "the example sends no signal";
    ts::write_file(sc.path("rotate.conf"),
                   instantiate(example, {{"/var/log/mysvc.log", log}, {"/run/mysvc.pid", sc.path("s.pid")}}));

    // Each echo is one write of a few bytes to the pipe, whole or not at all.
    ts::supervised s = ts::start(
        sc.dir, {"-H", "-o", log, "/bin/sh", "-c", "i=0; while :; do i=$((i + 1)); echo \"line $i\"; done"});
    ASSERT_TRUE(ts::started(s));
    for (int round = 1; round <= ROTATIONS; ++round) {
        // Lines in the current file: the previous reopen has happened.
        ASSERT_TRUE(ts::wait_until([&] { return has_lines(log); }, LINE_WAIT_MS)) << "round " << round;
        ts::run_result r =
            ts::run_tool(sc.dir, {logrotate, "-f", "-s", sc.path("rotate.state"), sc.path("rotate.conf")});
        ASSERT_TRUE(r.finished) << "round " << round;
        ASSERT_EQ(ts::exit_code(r.status), 0) << "round " << round << ": " << r.out << r.err;
        EXPECT_EQ(ts::file_mode(log), 0600u) << "round " << round;
    }
    ASSERT_TRUE(ts::wait_until([&] { return has_lines(log); }, LINE_WAIT_MS))
        << "no reopen after the last rotation";
    ASSERT_EQ(ts::stop(s.sup, LINE_WAIT_MS), "");
    ts::expect_pidfiles_gone(sc.dir);

    // Oldest first: the compressed ones, the one delaycompress left, the current one.
    std::string all;
    for (int n = ROTATIONS; n >= 0; --n) {
        std::string name = n == 0 ? log : log + "." + std::to_string(n);
        std::string text = ts::read_file(name);
        if (n >= 2) {
            ts::run_result z = ts::run_tool(sc.dir, {gzip, "-dc", name + ".gz"});
            ASSERT_EQ(ts::exit_code(z.status), 0) << name << ".gz: " << z.err;
            text = z.out;
        }
        EXPECT_FALSE(text.empty()) << name << " got no line";
        all += text;
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n') << "the last line is not whole";
    std::vector<std::string> lines = ts::lines_of(all);
    for (std::size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], "line " + std::to_string(i + 1)) << "line " << i + 1 << " of " << lines.size();
    RecordProperty("lines", static_cast<int>(lines.size()));
}

} // namespace
