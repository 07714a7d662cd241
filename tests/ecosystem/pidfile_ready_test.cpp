// Service managers and scripts read the pidfiles the moment the invoking
// kovrel has returned: by then both must hold the ids of live processes, and
// the command must already be running (exec'd, not a copy of kovrel).
#include "support/support.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Each check is repeated, so an ordering slip that shows only sometimes has many chances to
// appear.
constexpr int ROUNDS = 50;
const int WAIT_MS = ts::patience(15000);

// realpath resolves symbolic links and relative parts, as the exe link in /proc is resolved. When
// it fails, the path is returned as given.
std::string real_path(const char *path)
{
    char resolved[PATH_MAX];
    // resolved is filled only on success, so it is read only then.
    return realpath(path, resolved) != nullptr ? resolved : path;
}

TEST(PidfileReady, BothPidfilesHoldLiveIdsWhenKovrelReturns)
{
    ts::scope sc;
    const std::string kovrel = real_path(ts::kovrel_bin());
    // /proc cmdline holds each argument followed by a NUL. An exact match means the exec to
    // standin with "pause" has happened.
    const std::string command = std::string(ts::standin_bin()) + '\0' + "pause" + '\0';
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The names change every round, so a file left by an earlier round cannot satisfy this
        // round's reads.
        std::string s_pid = "s" + std::to_string(round) + ".pid";
        std::string c_pid = "c" + std::to_string(round) + ".pid";
        ts::run_result r = ts::run_kovrel(sc.dir, {"-P", s_pid, "-p", c_pid, ts::standin_bin(), "pause"});
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
        // Read at once, no waiting.
        pid_t s = ts::read_pidfile(sc.path(s_pid));
        pid_t c = ts::read_pidfile(sc.path(c_pid));
        ASSERT_GT(s, 0) << "supervisor pidfile: \"" << ts::read_file(sc.path(s_pid)) << "\"";
        ASSERT_GT(c, 0) << "child pidfile: \"" << ts::read_file(sc.path(c_pid)) << "\"";
        EXPECT_TRUE(ts::alive(s));
        EXPECT_TRUE(ts::alive(c));
        // The supervisor is the kovrel binary itself.
        EXPECT_EQ(ts::proc_link(s, "exe"), kovrel);
        // The command is a direct child of the supervisor.
        EXPECT_EQ(ts::stat_of(c).ppid, s);
        EXPECT_EQ(ts::proc_file(c, "cmdline"), command) << "the command was not running yet";

        // The supervisor is stopped and collected, and the command is waited out, before the next
        // round starts.
        ASSERT_EQ(kill(s, SIGTERM), 0);
        int status;
        ASSERT_TRUE(ts::wait_exit(s, &status, WAIT_MS));
        ASSERT_TRUE(ts::wait_gone(c, WAIT_MS));
        EXPECT_FALSE(ts::file_exists(sc.path(s_pid)));
        EXPECT_FALSE(ts::file_exists(sc.path(c_pid)));
    }
}

// The script an init system or a user writes, word for word.
TEST(PidfileReady, ScriptKillsTheCommandThroughItsPidfile)
{
    ts::scope sc;
    // In sh -c, "$0" is the kovrel binary and "$1" is the standin. The command is killed through
    // c$i.pid right after kovrel returns. If either the start or the kill fails, the script exits
    // with 1.
    std::string script = "i=0\n"
                         "while [ $i -lt " +
                         std::to_string(ROUNDS) +
                         " ]; do\n"
                         "  i=$((i + 1))\n"
                         "  \"$0\" -P s$i.pid -p c$i.pid \"$1\" pause && kill \"$(cat c$i.pid)\" || exit 1\n"
                         "done\n";
    // The timeout covers all rounds together and is not scaled by patience.
    ts::run_result r =
        ts::run_tool(sc.dir, {"/bin/sh", "-c", script, ts::kovrel_bin(), ts::standin_bin()}, 60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ts::exit_code(r.status), 0) << r.out << r.err;
    // Each command ended by the kill, each supervisor after it, pidfiles gone.
    EXPECT_TRUE(ts::wait_no_descendants(WAIT_MS));
    for (int i = 1; i <= ROUNDS; ++i) {
        EXPECT_FALSE(ts::file_exists(sc.path("s" + std::to_string(i) + ".pid"))) << i;
        EXPECT_FALSE(ts::file_exists(sc.path("c" + std::to_string(i) + ".pid"))) << i;
    }
}

TEST(PidfileReady, InPlaceCommandRunsWhenKovrelReturns)
{
    ts::scope sc;
    const std::string command = std::string(ts::standin_bin()) + '\0' + "pause" + '\0';
    // A fifth as many rounds, which is ten, with no pidfiles.
    for (int round = 0; round < ROUNDS / 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ts::run_result r = ts::run_kovrel(sc.dir, {ts::standin_bin(), "pause"});
        ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
        std::vector<pid_t> left = ts::descendants();
        // Exactly one process must be left once kovrel has returned, and it must already be the
        // command.
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(ts::proc_file(left[0], "cmdline"), command) << "the command was not running yet";
        ASSERT_EQ(kill(left[0], SIGTERM), 0);
        int status;
        // The command is collected, so the next round's descendants start from none.
        ASSERT_TRUE(ts::wait_exit(left[0], &status, WAIT_MS));
    }
}

} // namespace
