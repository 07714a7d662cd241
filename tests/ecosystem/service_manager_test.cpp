// Service managers and scripts that stop kovrel through its supervisor
// pidfile: start-stop-daemon and pkill, as an init script would use them.
#include "support/support.h"

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// The stop timeout, scaled by patience.
const int STOP_WAIT_MS = ts::patience(15000);

// kovrel -P s.pid -p c.pid standin pause, with both ids read back.
ts::supervised start_paused(const ts::scope &sc)
{
    // EXPECT so the result is returned even on failure. Callers assert sup themselves.
    ts::supervised p = ts::start(sc.dir, {ts::standin_bin(), "pause"});
    EXPECT_TRUE(ts::started(p));
    EXPECT_TRUE(p.sup > 0 && ts::alive(p.sup));
    EXPECT_TRUE(p.child > 0 && ts::alive(p.child));
    return p;
}

// After a stop request: both processes are gone and both pidfiles with them.
// When the command ended as our child (the supervisor left it to us), it
// must have ended by the SIGTERM that was forwarded to it.
void expect_stopped(const ts::scope &sc, const ts::supervised &p, std::map<pid_t, int> adopted = {})
{
    // adopted maps ids to wait statuses that run_tool already collected. It is a copy, so its
    // operator[] never changes the caller's map.
    int status = 0;
    // A supervisor whose status was already collected is gone, so it is not waited for again.
    bool collected = adopted.count(p.sup) != 0;
    EXPECT_TRUE(collected || ts::wait_gone(p.sup, STOP_WAIT_MS)) << "supervisor still there";
    EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
    // The command's status comes from adopted if run_tool collected it. Otherwise wait_gone may
    // collect it here.
    collected = adopted.count(p.child) != 0;
    if (collected)
        status = adopted[p.child];
    else
        EXPECT_TRUE(ts::wait_gone(p.child, STOP_WAIT_MS, &status, &collected)) << "command still running";
    ::testing::Test::RecordProperty("command_collected_by_test", collected ? 1 : 0);
    if (collected) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "command's wait status " << status;
    }
}

TEST(ServiceManager, StartStopDaemonStopsThroughTheSupervisorPidfile)
{
    std::string ssd = ts::find_tool("start-stop-daemon");
    if (ssd.empty())
        GTEST_SKIP() << "start-stop-daemon is not installed";
    ts::scope sc;
    ts::supervised p = start_paused(sc);
    ASSERT_GT(p.sup, 0);

    // start-stop-daemon --status exits 0 for a running process.
    ts::run_result status = ts::run_tool(sc.dir, {ssd, "--status", "--pidfile", sc.path("s.pid")});
    EXPECT_EQ(ts::exit_code(status.status), 0) << "running: " << status.err;

    std::map<pid_t, int> adopted;
    // --retry 5 sends SIGTERM, waits up to five seconds, then sends SIGKILL. The two ids passed
    // let run_tool collect whichever of them ends as its child.
    ts::run_result stop = ts::run_tool(sc.dir, {ssd, "--stop", "--pidfile", sc.path("s.pid"), "--retry", "5"},
                                       STOP_WAIT_MS, {p.sup, p.child}, &adopted);
    ASSERT_TRUE(stop.finished);
    EXPECT_EQ(ts::exit_code(stop.status), 0) << stop.out << stop.err;
    // A supervisor stopped by SIGTERM exits with status 1, as the pkill test also expects.
    if (adopted.count(p.sup) != 0) {
        int s = adopted[p.sup];
        EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 1) << "supervisor's wait status " << s;
    }
    expect_stopped(sc, p, adopted);

    // No pidfile left behind: "not running", not "dead with a pidfile".
    status = ts::run_tool(sc.dir, {ssd, "--status", "--pidfile", sc.path("s.pid")});
    // Exit 3 from --status means not running.
    EXPECT_EQ(ts::exit_code(status.status), 3) << status.err;
}

TEST(ServiceManager, PkillStopsThroughTheSupervisorPidfile)
{
    std::string pkill = ts::find_tool("pkill");
    std::string pgrep = ts::find_tool("pgrep");
    if (pkill.empty() || pgrep.empty())
        GTEST_SKIP() << "pkill and pgrep are not installed (procps)";
    ts::scope sc;
    ts::supervised p = start_paused(sc);
    ASSERT_GT(p.sup, 0);

    // -L: the pidfiles count only while they are locked, as a live instance's are.
    ts::run_result found = ts::run_tool(sc.dir, {pgrep, "-L", "-F", sc.path("s.pid")});
    EXPECT_EQ(ts::exit_code(found.status), 0) << found.err;
    EXPECT_EQ(found.out, std::to_string(p.sup) + "\n");
    found = ts::run_tool(sc.dir, {pgrep, "-L", "-F", sc.path("c.pid")});
    EXPECT_EQ(ts::exit_code(found.status), 0) << found.err;
    EXPECT_EQ(found.out, std::to_string(p.child) + "\n");

    // pkill sends SIGTERM when no signal is named.
    ts::run_result kill = ts::run_tool(sc.dir, {pkill, "-F", sc.path("s.pid")});
    EXPECT_EQ(ts::exit_code(kill.status), 0) << kill.err;
    int status = 0;
    ASSERT_TRUE(ts::wait_exit(p.sup, &status, STOP_WAIT_MS));
    // The supervisor is our child, so its status is collected here and is not in adopted.
    EXPECT_EQ(ts::exit_code(status), 1);
    expect_stopped(sc, p);
}

TEST(ServiceManager, SecondStartIsRefusedWhileTheFirstRuns)
{
    std::string ssd = ts::find_tool("start-stop-daemon");
    if (ssd.empty())
        GTEST_SKIP() << "start-stop-daemon is not installed";
    // --exec names the kovrel binary and --pidfile names s.pid, so start-stop-daemon can tell that
    // an instance is running.
    ts::scope sc;
    // start-stop-daemon changes to / unless told otherwise: absolute paths only.
    std::vector<std::string> start = {ssd,
                                      "--start",
                                      "--chdir",
                                      sc.dir,
                                      "--pidfile",
                                      sc.path("s.pid"),
                                      "--exec",
                                      ts::kovrel_bin(),
                                      "--",
                                      "-P",
                                      sc.path("s.pid"),
                                      "-p",
                                      sc.path("c.pid"),
                                      ts::standin_bin(),
                                      "pause"};
    ts::run_result first = ts::run_tool(sc.dir, start);
    ASSERT_TRUE(first.finished);
    ASSERT_EQ(ts::exit_code(first.status), 0) << first.out << first.err;
    ts::supervised p;
    // The ids are read just after start-stop-daemon returned, with no waiting.
    p.sup = ts::read_pidfile(sc.path("s.pid"));
    p.child = ts::read_pidfile(sc.path("c.pid"));
    ASSERT_TRUE(p.sup > 0 && ts::alive(p.sup));
    ASSERT_TRUE(p.child > 0 && ts::alive(p.child));

    ts::run_result second = ts::run_tool(sc.dir, start);
    ASSERT_TRUE(second.finished);
    // The refusal gives exit 1 and an "already running" message on its standard output.
    EXPECT_EQ(ts::exit_code(second.status), 1) << "start-stop-daemon started a second instance";
    EXPECT_NE(second.out.find("already running"), std::string::npos) << second.out << second.err;

    // kovrel refuses too when started directly, naming the holder.
    ts::run_result direct = ts::run_kovrel(sc.dir, {"-P", "s.pid", ts::standin_bin(), "pause"});
    ASSERT_TRUE(
        ts::ended_with(direct, 3, "kovrel: process already running, pid: " + std::to_string(p.sup) + "\n"));
    // Another supervisor pidfile with the same c.pid names the command's id instead. Since
    // other.pid is not created, the refusal comes before anything is written.
    direct = ts::run_kovrel(sc.dir, {"-P", "other.pid", "-p", "c.pid", ts::standin_bin(), "pause"});
    ASSERT_TRUE(
        ts::ended_with(direct, 3, "kovrel: process already running, pid: " + std::to_string(p.child) + "\n"));
    EXPECT_FALSE(ts::file_exists(sc.path("other.pid")));

    // Still the first instance, and nothing else was started.
    EXPECT_EQ(ts::read_pidfile(sc.path("s.pid")), p.sup);
    EXPECT_EQ(ts::read_pidfile(sc.path("c.pid")), p.child);
    // Ended runs are collected first, so only live descendants are compared. Sorting is needed
    // because the order of descendants is not fixed.
    ts::reap_children();
    std::vector<pid_t> left = ts::descendants();
    std::sort(left.begin(), left.end());
    std::vector<pid_t> want = {p.sup, p.child};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);

    std::map<pid_t, int> adopted;
    ts::run_result stop = ts::run_tool(sc.dir, {ssd, "--stop", "--pidfile", sc.path("s.pid"), "--retry", "5"},
                                       STOP_WAIT_MS, {p.sup, p.child}, &adopted);
    EXPECT_EQ(ts::exit_code(stop.status), 0) << stop.out << stop.err;
    expect_stopped(sc, p, adopted);
}

// The README's first examples, line for line as a user pastes them: a
// service with both pidfiles and an output file, a second start refused, its
// ids found with pgrep and the stop sent with pkill.
TEST(ServiceManager, ReadmeExamplesPrintWhatTheReadmeShows)
{
    std::string ps = ts::find_tool("ps");
    std::string pgrep = ts::find_tool("pgrep");
    std::string pkill = ts::find_tool("pkill");
    if (ps.empty() || pgrep.empty() || pkill.empty())
        GTEST_SKIP() << "ps, pgrep and pkill are not installed (procps)";
    ts::scope sc;
    std::string dir = sc.path("svc");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string kovrel = ts::kovrel_bin();
    // Putting kovrel's directory first on PATH makes the pasted "kovrel" run the binary under
    // test.
    const std::string path = "PATH=" + kovrel.substr(0, kovrel.rfind('/')) + ":$PATH\n";
    // The script starts the service, prints both pidfiles, prints ps for the supervisor, and makes
    // a second start whose status is echoed.
    std::string start =
        path +
        "kovrel -P s.pid -p c.pid -o out.log sh -c 'while :; do echo \"tick from $$\"; sleep 1; done'\n"
        "cat s.pid c.pid\n"
        "ps -o pid,args -p \"$(cat s.pid)\"\n"
        "kovrel -P s.pid -p c.pid -o out.log sh -c 'echo never'; echo \"status $?\"\n";
    ts::run_result r = ts::run_tool(dir, {"/bin/sh", "-c", start});
    ASSERT_TRUE(r.finished);
    pid_t s = ts::read_pidfile(dir + "/s.pid");
    pid_t c = ts::read_pidfile(dir + "/c.pid");
    ASSERT_GT(s, 0) << r.out << r.err;
    ASSERT_GT(c, 0) << r.out << r.err;
    std::vector<std::string> lines = ts::lines_of(r.out);
    // The five lines are the two ids, the ps header, the ps row and the status line.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], std::to_string(s));
    EXPECT_EQ(lines[1], std::to_string(c));
    // ps pads the PID column on the left, so leading spaces are dropped before comparing.
    EXPECT_EQ(lines[2].substr(lines[2].find_first_not_of(' ')), "PID COMMAND");
    EXPECT_EQ(lines[3].substr(lines[3].find_first_not_of(' ')),
              std::to_string(s) + " kovrel: sh[" + std::to_string(c) + "]");
    EXPECT_EQ(lines[4], "status 3");
    // Standard error holds only the second start's refusal, and it names the command's id.
    EXPECT_EQ(r.err, "kovrel: process already running, pid: " + std::to_string(c) + "\n");

    // Within sh -c, $$ is the shell's own id, which is the command's id c. So every tick line must
    // carry c.
    std::string tick = "tick from " + std::to_string(c);
    ASSERT_TRUE(ts::wait_until([&] { return ts::lines_of(ts::read_file(dir + "/out.log")).size() >= 2; },
                               ts::patience(10000)));
    for (const std::string &line : ts::lines_of(ts::read_file(dir + "/out.log")))
        EXPECT_EQ(line, tick);
    struct stat st;
    ASSERT_EQ(stat((dir + "/out.log").c_str(), &st), 0);
    // The output file is created with mode 0600 only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // One shell prints both ids, then sends the stop.
    r = ts::run_tool(dir, {"/bin/sh", "-c", "pgrep -L -F s.pid\npgrep -L -F c.pid\npkill -F s.pid\n"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ts::exit_code(r.status), 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(s) + "\n" + std::to_string(c) + "\n");
    EXPECT_TRUE(ts::wait_gone(s, STOP_WAIT_MS)) << "supervisor still there";
    EXPECT_TRUE(ts::wait_gone(c, STOP_WAIT_MS)) << "command still running";
    // What is left: the output file, and the tool runs' own files.
    std::vector<std::string> left;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    for (dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        // Names starting with "tool" are left out, as they belong to the tool runs.
        if (name != "." && name != ".." && name.compare(0, 4, "tool") != 0)
            left.push_back(name);
    }
    closedir(d);
    // The pidfiles are gone, and only the output file remains.
    EXPECT_EQ(left, std::vector<std::string>{"out.log"});
}

} // namespace
