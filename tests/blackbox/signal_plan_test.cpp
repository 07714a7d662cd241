// The supervisor's signal plan seen from outside: what the command gets back
// (mask, dispositions, oom score as kovrel was started with), the
// supervisor's own dispositions and protection, waits that end even when
// kovrel was started with SIGTERM and SIGCHLD blocked, SIGTERM forwarded to
// the command, and stopped children or stray SIGCHLDs that neither hang nor
// spin the supervisor.
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ts;

// The report the command writes once it runs.
std::map<std::string, std::string> command_report(const ts::scope &sc)
{
    return ts::wait_report(sc.path("r"));
}

// Whether a signal is in a hexadecimal set of /proc/PID/status.
bool in_set(const std::string &hex, int signo)
{
    unsigned long long bits = strtoull(hex.c_str(), nullptr, 16);
    return (bits >> (signo - 1)) & 1u;
}

// Lowering an oom score below zero needs CAP_SYS_RESOURCE, which even root
// may lack in a container.
bool may_protect_from_oom()
{
    unsigned long long caps = strtoull(ts::proc_status(getpid(), "CapEff").c_str(), nullptr, 16);
    return (caps >> 24) & 1u;
}

std::string own_oom_score()
{
    return ts::read_file("/proc/self/oom_score_adj");
}

// Gives this test process a score of its own choosing (raising one's own is
// allowed to everybody), so that what the command gets can be told apart
// from both the default and the protected score.
bool raise_own_oom_score(const std::string &score)
{
    ts::write_file("/proc/self/oom_score_adj", score);
    return own_oom_score() == score + "\n";
}

sigset_t signals(std::initializer_list<int> list)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : list)
        sigaddset(&set, s);
    return set;
}

} // namespace

// ---- what the command gets back ----

TEST(SignalPlan, CommandStartsWithTheMaskKovrelWasStartedWith)
{
    struct row {
        std::initializer_list<int> blocked;
        const char *term, *chld;
    };
    for (const row &r :
         {row{{}, "0", "0"}, row{{SIGTERM}, "1", "0"}, row{{SIGTERM, SIGCHLD, SIGUSR1}, "1", "1"}}) {
        ts::scope sc;
        sigset_t mask = signals(r.blocked);
        ts::spawn_options opts;
        opts.mask = &mask;
        supervised s = start(sc.dir, {ts::standin_bin(), "report:" + sc.path("r"), "pause"}, opts);
        ASSERT_TRUE(started(s));
        std::map<std::string, std::string> rep = command_report(sc);
        ASSERT_FALSE(rep.empty());
        EXPECT_EQ(rep["term_blocked"], r.term);
        EXPECT_EQ(rep["chld_blocked"], r.chld);
        EXPECT_EQ(rep["term_pending"], "0");
        EXPECT_EQ(rep["sigterm"], "default");
        EXPECT_EQ(rep["sigchld"], "default");
        std::string blocked = ts::proc_status(s.child, "SigBlk");
        EXPECT_EQ(in_set(blocked, SIGUSR1), sigismember(&mask, SIGUSR1) == 1) << blocked;
        // While it waits for input, the supervisor lets the stop signals and
        // SIGCHLD in whatever it was started with, and keeps the rest of the
        // mask.
        ASSERT_TRUE(wait_in_syscall(s.sup, SYS_ppoll));
        std::string waiting = ts::proc_status(s.sup, "SigBlk");
        for (int ours : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR2, SIGCHLD})
            EXPECT_FALSE(in_set(waiting, ours)) << ours << " in " << waiting;
        std::string caught = ts::proc_status(s.sup, "SigCgt");
        EXPECT_TRUE(in_set(caught, SIGTERM) && in_set(caught, SIGCHLD)) << caught;
    }
}

// SIGPIPE, SIGCHLD and the stop signals: the command gets back what kovrel
// was started with, in place and supervised (the stand-in runs without a
// shell in between, which would set SIGCHLD its own way). The supervisor
// ignores SIGPIPE and SIGXFSZ, keeps a stop signal ignored that was ignored at start (as
// under nohup), and catches the others; SIGTERM it always takes as a stop,
// even when it was ignored and the command ignores it too.
TEST(SignalPlan, CommandGetsTheDispositionsKovrelWasStartedWith)
{
    const std::vector<int> stops = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2};
    std::vector<int> given_back = stops;
    given_back.insert(given_back.end(), {SIGTERM, SIGCHLD, SIGALRM, SIGXFSZ});
    for (bool in_place : {true, false}) {
        for (bool ignored : {true, false}) {
            SCOPED_TRACE(std::string(in_place ? "in place, " : "supervised, ") +
                         (ignored ? "started with them ignored" : "started with their defaults"));
            ts::scope sc;
            ts::spawn_options opts;
            opts.ignore_sigpipe = ignored;
            if (ignored)
                opts.ignored = given_back;
            const std::vector<std::string> command = {ts::standin_bin(), "report:" + sc.path("r"), "pause"};
            supervised s;
            if (in_place) {
                opts.stdout_path = sc.path("kovrel.out");
                opts.stderr_path = sc.path("kovrel.err");
                s.run = ts::run_kovrel(sc.dir, command, opts);
                ASSERT_EQ(ts::exit_code(s.run.status), 0) << s.run.err;
            } else {
                std::vector<std::string> args = {"-o", "out.log"};
                args.insert(args.end(), command.begin(), command.end());
                s = start(sc.dir, args, opts);
                ASSERT_TRUE(started(s));
            }
            std::map<std::string, std::string> rep = command_report(sc);
            ASSERT_FALSE(rep.empty());
            if (in_place)
                s.child = ts::report_pid(rep);
            else
                EXPECT_EQ(ts::report_pid(rep), s.child);
            const char *disposition = ignored ? "ignored" : "default";
            EXPECT_EQ(rep["sigpipe"], disposition);
            EXPECT_EQ(rep["sigterm"], disposition);
            EXPECT_EQ(rep["sigchld"], disposition);
            std::string command_ignores = ts::proc_status(s.child, "SigIgn");
            std::string command_catches = ts::proc_status(s.child, "SigCgt");
            for (int signo : given_back) {
                EXPECT_EQ(in_set(command_ignores, signo), ignored) << signo << " in " << command_ignores;
                EXPECT_FALSE(in_set(command_catches, signo)) << signo << " in " << command_catches;
            }
            if (in_place) {
                EXPECT_EQ(ts::descendants(), std::vector<pid_t>{s.child}) << "in place: no supervisor";
                continue;
            }
            std::string sup_ignores = ts::proc_status(s.sup, "SigIgn");
            std::string sup_catches = ts::proc_status(s.sup, "SigCgt");
            for (int signo : stops) {
                EXPECT_EQ(in_set(sup_ignores, signo), ignored) << signo << " in " << sup_ignores;
                EXPECT_EQ(in_set(sup_catches, signo), !ignored) << signo << " in " << sup_catches;
            }
            EXPECT_TRUE(in_set(sup_catches, SIGTERM)) << sup_catches;
            EXPECT_TRUE(in_set(sup_catches, SIGCHLD)) << sup_catches;
            // The supervisor itself never dies of a reader that went away or
            // of an output file at the size limit.
            EXPECT_TRUE(in_set(sup_ignores, SIGPIPE) && in_set(sup_ignores, SIGXFSZ)) << sup_ignores;
            ASSERT_TRUE(wait_in_syscall(s.sup, SYS_ppoll));
            if (ignored) {
                // An ignored hang-up changes nothing.
                kill(s.sup, SIGHUP);
                EXPECT_TRUE(stays_idle(s.sup));
                EXPECT_TRUE(ts::alive(s.child));
                // SIGTERM is a stop all the same; the command, which ignores
                // the SIGTERM passed on to it, stays until a second request
                // cuts the stop.
                kill(s.sup, SIGTERM);
                ASSERT_TRUE(ts::wait_until([&] { return !in_set(ts::proc_status(s.sup, "ShdPnd"), SIGTERM); },
                                           ts::patience(1000)));
                EXPECT_FALSE(ts::wait_until([&] { return !ts::alive(s.child); }, ts::patience(300)))
                    << "the command did not ignore SIGTERM";
                EXPECT_TRUE(ts::alive(s.sup)) << "the supervisor did not wait for the command";
            }
            long sent = ts::now_ms();
            EXPECT_EQ(supervisor_status(s.sup, ts::patience(2000), SIGTERM), 1);
            EXPECT_LT(ts::now_ms() - sent, ts::patience(2000));
            expect_pidfiles_gone(sc.dir);
            EXPECT_TRUE(wait_gone(s.child, ts::patience(2000))) << "the command outlived the stop";
        }
    }
}

TEST(SignalPlan, CommandGetsTheOomScoreKovrelWasStartedWith)
{
    ts::scope sc;
    ASSERT_TRUE(raise_own_oom_score("300")) << own_oom_score();
    supervised s = start(sc.dir, {ts::standin_bin(), "report:" + sc.path("r"), "pause"});
    ASSERT_TRUE(started(s));
    std::map<std::string, std::string> rep = command_report(sc);
    ASSERT_FALSE(rep.empty());
    EXPECT_EQ(rep["oom_score_adj"], "300");
    // Without CAP_SYS_RESOURCE the request fails, silently.
    std::string supervisor_score = ts::proc_file(s.sup, "oom_score_adj");
    EXPECT_EQ(supervisor_score, may_protect_from_oom() ? "-1000\n" : "300\n");
    EXPECT_TRUE(ts::alive(s.sup));
}

// The score is put back by a child that may already have become another
// user, who may no longer write its own /proc entry.
TEST(SignalPlan, SwitchedUserCommandGetsTheOomScoreKovrelWasStartedWith)
{
    if (!ts::is_root())
        GTEST_SKIP() << "needs root to switch user";
    if (!may_protect_from_oom())
        GTEST_SKIP() << "no CAP_SYS_RESOURCE: the supervisor cannot lower its own oom score here";
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user nobody";
    ts::scope sc;
    ASSERT_EQ(chmod(sc.dir.c_str(), 0777), 0);
    ASSERT_TRUE(raise_own_oom_score("300")) << own_oom_score();
    supervised s = start(sc.dir, {"-u", "nobody", ts::standin_bin(), "report:" + sc.path("r"), "pause"});
    ASSERT_TRUE(started(s));
    std::map<std::string, std::string> rep = command_report(sc);
    ASSERT_FALSE(rep.empty()) << ts::read_file(sc.path("kovrel.err"));
    EXPECT_EQ(rep["uid"], std::to_string(pw->pw_uid) + "," + std::to_string(pw->pw_uid) + "," +
                              std::to_string(pw->pw_uid));
    EXPECT_EQ(rep["oom_score_adj"], "300");
}

// ---- waits that end although kovrel was started with the signals blocked ----

TEST(SignalPlan, StartedWithTermAndChldBlockedStillNoticesTheChildsEnd)
{
    ts::scope sc;
    sigset_t mask = signals({SIGTERM, SIGCHLD});
    ts::spawn_options opts;
    opts.mask = &mask;
    supervised s = start(sc.dir, {"-o", "out.log", ts::standin_bin(), "out:a", "sleep:100"}, opts);
    ASSERT_TRUE(started(s));
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "a\n");
    expect_pidfiles_gone(sc.dir);
    EXPECT_TRUE(ts::descendants().empty());
}

TEST(SignalPlan, StartedWithTermAndChldBlockedStillStopsInEveryWait)
{
    struct row {
        const char *what;
        std::vector<std::string> args;
        long syscall_nr;
    };
    const std::string standin = ts::standin_bin();
    for (const row &r : {row{"waiting for input", {standin, "pause"}, SYS_ppoll},
                         row{"waiting for the child", {standin, "close-out", "pause"}, SYS_ppoll},
                         row{"pausing before a restart", {"-R", "5", standin, "exit:0"}, SYS_ppoll}}) {
        SCOPED_TRACE(r.what);
        ts::scope sc;
        sigset_t mask = signals({SIGTERM, SIGCHLD});
        ts::spawn_options opts;
        opts.mask = &mask;
        supervised s = start(sc.dir, r.args, opts);
        ASSERT_TRUE(started(s));
        if (r.args[0] == "-R") {
            ASSERT_TRUE(wait_gone(s.child, ts::patience(5000)));
        }
        ASSERT_TRUE(wait_in_syscall(s.sup, r.syscall_nr)) << current_syscall(s.sup);
        long sent = ts::now_ms();
        kill(s.sup, SIGTERM);
        if (r.args[0] != "-R") {
            // The command starts with SIGTERM blocked too, so the stop waits
            // for it; once the forwarded SIGTERM is pending there, a second
            // request ends the stop.
            EXPECT_TRUE(ts::wait_until([&] { return in_set(ts::proc_status(s.child, "ShdPnd"), SIGTERM); },
                                       ts::patience(1000)));
            kill(s.sup, SIGTERM);
        }
        EXPECT_EQ(supervisor_status(s.sup, ts::patience(1000)), 1);
        EXPECT_LT(ts::now_ms() - sent, ts::patience(1000));
        expect_pidfiles_gone(sc.dir);
    }
}

// ---- SIGTERM forwarded ----

// Each stop signal is a stop request: the command is sent SIGTERM, and the
// supervisor removes its pidfiles and ends with status 1 rather than dying
// of the signal and leaving the command unsupervised.
TEST(SignalPlan, EveryStopSignalEndsTheCommandAndTheSupervisor)
{
    for (int signo : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(strsignal(signo));
        ts::scope sc;
        supervised s = start(sc.dir, {ts::standin_bin(), "pause"});
        ASSERT_TRUE(started(s));
        ASSERT_TRUE(wait_in_syscall(s.sup, SYS_ppoll));
        EXPECT_EQ(supervisor_status(s.sup, ts::patience(1000), signo), 1);
        expect_pidfiles_gone(sc.dir);
        EXPECT_TRUE(ended_by_term(s.child)) << "the command was not sent SIGTERM";
    }
}

// Under -H, SIGHUP reopens the output file instead of stopping, also when
// kovrel was started with it ignored: the lines go on in the new file, none
// lost, doubled or cut; a reopen that fails is said and the old file kept
// until the next SIGHUP. Without -o, -H has SIGHUP ignored.
TEST(SignalPlan, HangUpReopensTheOutputFileUnderH)
{
    ts::scope sc;
    ts::spawn_options opts;
    opts.ignored = {SIGHUP};
    supervised s = start(sc.dir, {"-H", "-o", "out.log", ts::standin_bin(), "tick:100000:10"}, opts);
    ASSERT_TRUE(started(s));
    EXPECT_TRUE(in_set(ts::proc_status(s.child, "SigIgn"), SIGHUP)) << "the command gets SIGHUP as it was";
    auto grows = [&](const std::string &name) {
        std::size_t had = ts::read_file(sc.path(name)).size();
        return ts::wait_until([&] { return ts::read_file(sc.path(name)).size() > had; }, ts::patience(5000));
    };
    ASSERT_TRUE(grows("out.log"));
    ASSERT_EQ(rename(sc.path("out.log").c_str(), sc.path("out.1").c_str()), 0);
    ASSERT_EQ(mkdir(sc.path("out.log").c_str(), 0700), 0);
    kill(s.sup, SIGHUP);
    EXPECT_TRUE(ts::wait_until([&] { return ts::read_file(sc.path("kovrel.err")) == "kovrel: out.log: Is a directory\n"; },
                               ts::patience(5000)))
        << ts::read_file(sc.path("kovrel.err"));
    EXPECT_TRUE(grows("out.1")) << "the old file was not kept";
    ASSERT_EQ(rmdir(sc.path("out.log").c_str()), 0);
    kill(s.sup, SIGHUP);
    EXPECT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("out.log")); }, ts::patience(5000)));
    EXPECT_EQ(ts::file_mode(sc.path("out.log")), 0600u);
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000), SIGTERM), 1);
    std::string all = ts::read_file(sc.path("out.1")) + ts::read_file(sc.path("out.log"));
    std::vector<std::string> lines = ts::lines_of(all);
    EXPECT_TRUE(!all.empty() && all.back() == '\n');
    for (std::size_t k = 0; k < lines.size(); ++k)
        ASSERT_EQ(lines[k], "tick " + std::to_string(k + 1));

    ts::scope bare;
    supervised t = start(bare.dir, {"-H", ts::standin_bin(), "pause"});
    ASSERT_TRUE(started(t));
    ASSERT_TRUE(wait_in_syscall(t.sup, SYS_ppoll));
    kill(t.sup, SIGHUP);
    EXPECT_TRUE(stays_idle(t.sup));
    EXPECT_TRUE(ts::alive(t.child));
    EXPECT_EQ(supervisor_status(t.sup, ts::patience(2000), SIGTERM), 1);
}

// ---- stopped children and stray SIGCHLDs ----

TEST(SignalPlan, StoppedChildNeitherHangsNorSpinsTheSupervisor)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-o", "out.log", ts::standin_bin(), "out:a", "stop", "out:b"});
    ASSERT_TRUE(started(s));
    ASSERT_TRUE(ts::wait_until([&] { return ts::stat_of(s.child).state == 'T'; }, ts::patience(5000)));
    ASSERT_TRUE(
        ts::wait_until([&] { return ts::read_file(sc.path("out.log")) == "a\n"; }, ts::patience(5000)));
    EXPECT_TRUE(stays_idle(s.sup));
    EXPECT_TRUE(ts::alive(s.child));
    kill(s.child, SIGCONT);
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "a\nb\n");
    expect_pidfiles_gone(sc.dir);
}

TEST(SignalPlan, StraySigchldWhileWaitingForInputChangesNothing)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-o", "out.log", ts::standin_bin(), "out:a", "stop", "out:b"});
    ASSERT_TRUE(started(s));
    ASSERT_TRUE(ts::wait_until([&] { return ts::stat_of(s.child).state == 'T'; }, ts::patience(5000)));
    for (int i = 0; i < 20; ++i)
        kill(s.sup, SIGCHLD);
    EXPECT_TRUE(stays_idle(s.sup));
    EXPECT_TRUE(wait_in_syscall(s.sup, SYS_ppoll));
    kill(s.child, SIGCONT);
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "a\nb\n");
    expect_pidfiles_gone(sc.dir);
}

TEST(SignalPlan, StraySigchldWhileWaitingForTheChildChangesNothing)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-o", "out.log", ts::standin_bin(), "out:a", "close-out", "pause"});
    ASSERT_TRUE(started(s));
    ASSERT_TRUE(wait_in_syscall(s.sup, SYS_ppoll));
    for (int i = 0; i < 20; ++i)
        kill(s.sup, SIGCHLD);
    EXPECT_TRUE(stays_idle(s.sup));
    EXPECT_TRUE(wait_in_syscall(s.sup, SYS_ppoll));
    EXPECT_TRUE(ts::alive(s.child));
    kill(s.child, SIGKILL);
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "a\n");
    expect_pidfiles_gone(sc.dir);
}

TEST(SignalPlan, StraySigchldDuringARestartPauseDoesNotShortenIt)
{
    ts::scope sc;
    // Each child leaves a file: one that exits at once may come and go
    // between two looks at the pidfile.
    const std::string ran = sc.path("ran");
    supervised s = start(sc.dir, {"-R", "2", ts::standin_bin(), "touch:" + ran, "exit:0"});
    ASSERT_TRUE(started(s));
    ASSERT_TRUE(wait_gone(s.child, ts::patience(5000)));
    long ended = ts::now_ms();
    ASSERT_EQ(unlink(ran.c_str()), 0);
    for (int i = 0; i < 20; ++i)
        kill(s.sup, SIGCHLD);
    EXPECT_TRUE(stays_idle(s.sup));
    ASSERT_TRUE(ts::wait_until([&] { return ts::file_exists(ran); }, ts::patience(5000)));
    EXPECT_GE(ts::now_ms() - ended, 1500) << "the pause of two seconds was cut short";
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(1000), SIGTERM), 1);
    // With the command collected already there is nothing to wait for, and
    // nothing to say.
    EXPECT_EQ(ts::read_file(sc.path("kovrel.err")), "");
}
