// What ps and /proc show of a supervised kovrel: the title naming the
// current command's id, and a supervisor that leads its own session with no
// controlling terminal even when started from one.
#include "support/support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int WAIT_MS = ts::patience(15000);

std::string ps_field(const ts::scope &sc, const std::string &ps, const std::string &format, pid_t pid)
{
    ts::run_result r = ts::run_tool(sc.dir, {ps, "-o", format, "-p", std::to_string(pid)});
    EXPECT_EQ(ts::exit_code(r.status), 0) << r.err;
    return r.out;
}

bool title_is(pid_t pid, const std::string &title)
{
    std::string cmdline = ts::proc_file(pid, "cmdline");
    return cmdline.compare(0, title.size(), title) == 0 &&
           cmdline.find_first_not_of('\0', title.size()) == std::string::npos;
}

TEST(ProcessList, TitleNamesTheCommandsId)
{
    std::string ps = ts::find_tool("ps");
    std::string pgrep = ts::find_tool("pgrep");
    if (ps.empty() || pgrep.empty())
        GTEST_SKIP() << "ps and pgrep are not installed (procps)";
    ts::scope sc;
    ts::supervised run = ts::start(sc.dir, {"-t", "svc", ts::standin_bin(), "pause"});
    ASSERT_TRUE(ts::started(run));
    pid_t s = run.sup, c = run.child;
    ASSERT_GT(c, 0);
    std::string title = "kovrel: svc[" + std::to_string(c) + "]";
    EXPECT_TRUE(ts::wait_until([&] { return title_is(s, title); }, WAIT_MS))
        << "cmdline: " << ts::proc_file(s, "cmdline");
    EXPECT_EQ(ps_field(sc, ps, "args=", s), title + "\n");
    // The child's id in the pattern keeps out a supervisor of another run.
    ts::run_result found = ts::run_tool(sc.dir, {pgrep, "-f", "^kovrel: svc\\[" + std::to_string(c) + "\\]"});
    EXPECT_EQ(found.out, std::to_string(s) + "\n");
    EXPECT_EQ(ts::stop(s, WAIT_MS), "");
}

TEST(ProcessList, DefaultTitleIsTheFirstOperandAndFollowsARestart)
{
    std::string ps = ts::find_tool("ps");
    if (ps.empty())
        GTEST_SKIP() << "ps is not installed (procps)";
    ts::scope sc;
    // The first command ends at once; the one started a second later stays.
    std::string script = "[ -e again ] && exec \"$0\" pause; touch again";
    ts::supervised run = ts::start(sc.dir, {"-r", "/bin/sh", "-c", script, ts::standin_bin()});
    ASSERT_TRUE(ts::started(run));
    // The first command may have ended already when kovrel returns (first 0).
    pid_t s = run.sup, first = run.child;
    pid_t second = 0;
    ASSERT_TRUE(ts::wait_until(
        [&] {
            second = ts::read_pidfile(sc.path("c.pid"));
            return second > 0 && second != first && second != s && ts::alive(second) &&
                   ts::proc_file(second, "cmdline") == std::string(ts::standin_bin()) + '\0' + "pause" + '\0';
        },
        WAIT_MS))
        << "no second command; c.pid holds " << ts::read_file(sc.path("c.pid"));
    std::string title = "kovrel: /bin/sh[" + std::to_string(second) + "]";
    EXPECT_TRUE(ts::wait_until([&] { return title_is(s, title); }, WAIT_MS))
        << "cmdline: " << ts::proc_file(s, "cmdline");
    EXPECT_EQ(ps_field(sc, ps, "args=", s), title + "\n");
    EXPECT_EQ(ts::stop(s, WAIT_MS), "");
}

TEST(ProcessList, SupervisorLeadsASessionWithoutTerminal)
{
    std::string ps = ts::find_tool("ps");
    if (ps.empty())
        GTEST_SKIP() << "ps is not installed (procps)";
    ts::scope sc;
    int master = -1;
    std::string terminal = ts::open_pty(&master);
    ASSERT_FALSE(terminal.empty()) << strerror(errno);
    // Started in a session of its own whose controlling terminal is the
    // pseudo-terminal, as from an interactive shell.
    std::string out = sc.path("terminal-run.out");
    ts::spawn_options opts;
    opts.stdout_path = opts.stderr_path = out;
    opts.prepare = [&] {
        int tty = ts::take_terminal(terminal);
        return tty != -1 && dup2(tty, 0) != -1;
    };
    ts::supervised run = ts::start(sc.dir, {ts::standin_bin(), "pause"}, opts);
    ASSERT_TRUE(ts::started(run)) << ts::read_file(out);
    pid_t s = run.sup, c = run.child;

    std::istringstream line(ps_field(sc, ps, "sid=,tty=,stat=", s));
    std::string sid, tty, stat;
    line >> sid >> tty >> stat;
    EXPECT_EQ(sid, std::to_string(s)) << "the supervisor leads its session";
    EXPECT_EQ(tty, "?") << "the supervisor has no controlling terminal";
    EXPECT_NE(stat.find('s'), std::string::npos) << "stat " << stat;

    std::istringstream child(ps_field(sc, ps, "sid=,tty=", c));
    child >> sid >> tty;
    EXPECT_EQ(sid, std::to_string(s)) << "the command stays in the supervisor's session";
    EXPECT_EQ(tty, "?");

    close(master);
    EXPECT_TRUE(ts::alive(s)) << "the terminal's hang-up reached the supervisor";
    EXPECT_EQ(ts::stop(s, WAIT_MS), "");
}

} // namespace
