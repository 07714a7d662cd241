// Supervised mode end to end: the relay of each output mask, the wait for a
// command that closed its output, restarts with their pidfile and title,
// stop requests in every state of the loop, and what the command inherits.
// The supervisor is found through the -P pidfile and, once its invoker has
// gone, is our child through the subreaper, so its status can be read.
#include "support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ts;

// ---- relaying and the end of the child ----

TEST(SuperviseRelay, ThreeLinesThenStatusOneAndPidfilesRemoved)
{
    ts::scope sc;
    supervised s =
        start(sc.dir, {"-o", "out.log", ts::standin_bin(), "out:one", "out:two", "out:three", "sleep:200"});
    ASSERT_TRUE(started(s));
    EXPECT_EQ(ts::stat_of(s.child).ppid, s.sup);
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "one\ntwo\nthree\n");
    expect_pidfiles_gone(sc.dir);
    EXPECT_TRUE(ts::descendants().empty()) << "the command or another process outlived the supervisor";
}

// Under -m mask a command writes o1 and o2 on standard output, e1 and e2 on
// standard error: what reaches out.log, and what stays on kovrel's streams.
void expect_mask_split(const char *mask, const char *logged, const char *out, const char *err)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-o", "out.log", "-m", mask, ts::standin_bin(), "out:o1", "err:e1",
                                  "out:o2", "err:e2", "sleep:100"});
    ASSERT_TRUE(started(s));
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), logged);
    EXPECT_EQ(ts::read_file(sc.path("kovrel.out")), out);
    EXPECT_EQ(ts::read_file(sc.path("kovrel.err")), err);
}

TEST(SuperviseRelay, MaskTwoCapturesOnlyStandardError)
{
    expect_mask_split("2", "e1\ne2\n", "o1\no2\n", "");
}

TEST(SuperviseRelay, MaskOneCapturesOnlyStandardOutput)
{
    expect_mask_split("1", "o1\no2\n", "", "e1\ne2\n");
}

TEST(SuperviseRelay, MaskZeroRedirectsNothingAndWaitsWithoutProcessorTime)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-o", "out.log", "-m", "0", ts::standin_bin(), "out:o", "err:e",
                                  "touch:" + sc.path("ready"), "pause"});
    ASSERT_TRUE(started(s));
    ASSERT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("ready")); }, ts::patience(5000)));
    // The write end was closed before the command ran: the supervisor has
    // seen the end of the pipe and sleeps until the child ends.
    EXPECT_TRUE(wait_in_syscall(s.sup, SYS_ppoll)) << "in call " << current_syscall(s.sup);
    EXPECT_TRUE(stays_idle(s.sup));
    EXPECT_EQ(ts::read_file(sc.path("kovrel.out")), "o\n");
    EXPECT_EQ(ts::read_file(sc.path("kovrel.err")), "e\n");
    kill(s.child, SIGKILL);
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "");
    expect_pidfiles_gone(sc.dir);
}

TEST(SuperviseRelay, ClosedOutputIsWaitedOutWithoutProcessorTime)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-o", "out.log", ts::standin_bin(), "out:before", "close-out",
                                  "touch:" + sc.path("closed"), "pause"});
    ASSERT_TRUE(started(s));
    ASSERT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("closed")); }, ts::patience(5000)));
    EXPECT_TRUE(wait_in_syscall(s.sup, SYS_ppoll)) << "in call " << current_syscall(s.sup);
    EXPECT_TRUE(stays_idle(s.sup));
    EXPECT_TRUE(ts::alive(s.sup));
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "before\n");
    kill(s.child, SIGKILL);
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
    expect_pidfiles_gone(sc.dir);
}

TEST(SuperviseRelay, BackgroundHolderOfThePipeIsRelayedBeforeTheEnd)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-o", "out.log", ts::standin_bin(), "out:first", "bg:1500:late", "exit:0"});
    ASSERT_TRUE(started(s));
    // The command has ended, but its zombie keeps its id (which the child
    // pidfile names) while the background process still holds the pipe.
    ASSERT_TRUE(ts::wait_until([&] { return ts::stat_of(s.child).state == 'Z'; }, ts::patience(1000)))
        << "command left in state " << ts::stat_of(s.child).state;
    EXPECT_TRUE(ts::alive(s.sup));
    EXPECT_EQ(ts::read_pidfile(sc.path("c.pid")), s.child);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "first\n");
    EXPECT_TRUE(stays_idle(s.sup));
    EXPECT_EQ(ts::stat_of(s.child).state, 'Z');
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
    EXPECT_EQ(ts::stat_of(s.child).state, 0) << "collected once the output has ended";
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "first\nlate\n");
    expect_pidfiles_gone(sc.dir);
}

TEST(SuperviseStart, MissingCommandReportedThroughThePipe)
{
    ts::scope sc;
    ts::run_result r = ts::run_kovrel(sc.dir, {"-o", "out.log", "-P", "s.pid", "nosuchprog"});
    // The failed start is said by the invoking kovrel too, once the
    // supervisor has ended.
    EXPECT_TRUE(ts::ended_with(r, 1, "kovrel: nosuchprog: No such file or directory\n"));
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000))) << "something was left running";
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "kovrel: nosuchprog: No such file or directory\n");
    EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
}

// Pidfiles, output file, the pipe's read end and the log socket all stay
// with the supervisor.
TEST(SuperviseStart, CommandInheritsOnlyItsStandardStreams)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-o", "out.log", ts::standin_bin(), "report:" + sc.path("r"), "pause"});
    ASSERT_TRUE(started(s));
    ASSERT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("r")); }, ts::patience(5000)));
    std::string fds = ts::read_report(sc.path("r"))["fds"];
    std::istringstream in(fds);
    std::string fd0, fd1, fd2, more;
    in >> fd0 >> fd1 >> fd2 >> more;
    EXPECT_EQ(fd0, "0=/dev/null") << fds;
    EXPECT_EQ(fd1.compare(0, 7, "1=pipe:"), 0) << fds;
    EXPECT_EQ(fd2.substr(2), fd1.substr(2)) << fds;
    EXPECT_EQ(more, "") << "inherited: " << fds;
}

TEST(SuperviseStart, CommandInheritsNoLogSocket)
{
    ts::scope sc;
    std::string reason;
    int log = ts::private_dev_log(sc.dir, &reason);
    if (log == -1)
        GTEST_SKIP() << reason;
    supervised s = start(
        sc.dir, {"-S", "-o", "out.log", ts::standin_bin(), "out:hello", "report:" + sc.path("r"), "pause"});
    ASSERT_TRUE(started(s));
    std::string record;
    ASSERT_TRUE(ts::recv_record(log, &record, ts::patience(5000)));
    EXPECT_NE(record.find("hello"), std::string::npos) << record;
    ASSERT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("r")); }, ts::patience(5000)));
    std::string fds = ts::read_report(sc.path("r"))["fds"];
    EXPECT_EQ(ts::count_of(fds, "="), 3u) << "inherited: " << fds;
    EXPECT_EQ(ts::count_of(fds, "socket:"), 0u) << "inherited: " << fds;
    close(log);
}

// ---- restarts ----

// With -C 2 the command runs three times, and the supervisor ends after the
// third as without restarts.
TEST(SuperviseRestart, NewChildGetsNewIdAndTitle)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-t", "svc", "-R", "1", "--restart-count=2", "-o", "out.log",
                                  ts::standin_bin(), "out:x", "sleep:200"});
    ASSERT_TRUE(started(s));
    EXPECT_TRUE(gets_title(s.sup, "kovrel: svc[" + std::to_string(s.child) + "]"));
    pid_t second = next_child(sc.dir, s.child);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(gets_title(s.sup, "kovrel: svc[" + std::to_string(second) + "]"));
    EXPECT_EQ(ts::proc_file(s.sup, "comm"), "kovrel\n");
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "x\nx\nx\n");
    expect_pidfiles_gone(sc.dir);
}

TEST(SuperviseRestart, TitleDefaultsToTheFirstOperandAsTyped)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-r", ts::standin_bin(), "sleep:100"});
    ASSERT_TRUE(started(s));
    std::string prefix = std::string("kovrel: ") + ts::standin_bin() + "[";
    EXPECT_TRUE(gets_title(s.sup, prefix + std::to_string(s.child) + "]"));
    pid_t second = next_child(sc.dir, s.child);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(gets_title(s.sup, prefix + std::to_string(second) + "]"));
}

// The child fails at the user switch, before its streams are pointed at the
// pipe: the message goes to the supervisor's standard error.
TEST(SuperviseRestart, UnknownUserFailsEveryChildAndRestartsEverySecond)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-u", "nosuchuser", "-r", "-o", "out.log", ts::standin_bin(), "out:x"});
    ASSERT_TRUE(started(s));
    const std::string message = "kovrel: unknown user: nosuchuser\n";
    auto failures = [&] { return ts::count_of(ts::read_file(sc.path("kovrel.err")), message); };
    ASSERT_TRUE(ts::wait_until([&] { return failures() >= 1; }, ts::patience(3000)));
    long first = ts::now_ms();
    ASSERT_TRUE(ts::wait_until([&] { return failures() >= 3; }, ts::patience(6000)))
        << ts::read_file(sc.path("kovrel.err"));
    EXPECT_GE(ts::now_ms() - first, 1500) << "two restarts came quicker than two pauses of a second";
    std::string err = ts::read_file(sc.path("kovrel.err"));
    EXPECT_EQ(err.size(), failures() * message.size()) << err;
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "");
    EXPECT_TRUE(ts::alive(s.sup));
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(2000), SIGTERM), 1);
    expect_pidfiles_gone(sc.dir);
}

// Without -o and -S, lines go to the supervisor's buffered standard output.
// A child that fails before running the command exits through exit(3); had
// the buffer not been flushed before the fork, its copy would come out again.
TEST(SuperviseRestart, FailingChildDoesNotRepeatBufferedStandardOutput)
{
    ts::scope sc;
    std::string once = sc.path("once");
    ts::write_file(once, ts::read_file(ts::standin_bin()));
    ASSERT_EQ(chmod(once.c_str(), 0755), 0);
    supervised s = start(sc.dir, {"-R", "1", once, "out:x", "touch:" + sc.path("ran")});
    ASSERT_TRUE(started(s));
    ASSERT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("ran")); }, ts::patience(5000)));
    ASSERT_EQ(unlink(once.c_str()), 0);
    // A failing child is gone too soon to be seen in the pidfile. Its line
    // is seen; once a second one is, the first failing child has exited.
    const std::string failure = "kovrel: " + once + ": No such file or directory\n";
    ASSERT_TRUE(ts::wait_until(
        [&] { return ts::count_of(ts::read_file(sc.path("kovrel.out")), failure) >= 2; },
        ts::patience(6000)))
        << ts::read_file(sc.path("kovrel.out"));
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(2000), SIGTERM), 1);
    std::string out = ts::read_file(sc.path("kovrel.out"));
    EXPECT_EQ(ts::count_of(out, "x\n"), 1u) << out;
    EXPECT_EQ(out.compare(0, 2, "x\n"), 0) << out;
    EXPECT_GE(ts::count_of(out, failure), 1u) << out;
    EXPECT_EQ(out.size(), 2 + ts::count_of(out, failure) * failure.size()) << out;
}

// ---- stop requests ----

// Everything the command wrote before it ended reaches the file, the piece
// of a line it was cut off in included.
TEST(SuperviseStop, WhileReadingRelaysWhatTheCommandWroteUntilItEnds)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-o", "out.log", ts::standin_bin(), "lines:1000000000:20"});
    ASSERT_TRUE(started(s));
    struct stat st = {};
    ASSERT_TRUE(
        ts::wait_until([&] { return stat(sc.path("out.log").c_str(), &st) == 0 && st.st_size >= 200000; },
                       ts::patience(5000)));
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(2000), SIGTERM), 1);
    expect_pidfiles_gone(sc.dir);
    EXPECT_TRUE(ended_by_term(s.child)) << "the command did not get SIGTERM";
    std::string out = ts::read_file(sc.path("out.log"));
    std::size_t bad = 0;
    while (bad < out.size() && out[bad] == (bad % 20 == 19 ? '\n' : 'x'))
        ++bad;
    EXPECT_EQ(bad, out.size()) << "not the command's bytes at " << bad;
}

TEST(SuperviseStop, WhileWaitingForTheChildForwardsTerm)
{
    ts::scope sc;
    supervised s = start(
        sc.dir, {"-o", "out.log", ts::standin_bin(), "close-out", "touch:" + sc.path("closed"), "pause"});
    ASSERT_TRUE(started(s));
    ASSERT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("closed")); }, ts::patience(5000)));
    EXPECT_TRUE(wait_in_syscall(s.sup, SYS_ppoll));
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(1000), SIGTERM), 1);
    expect_pidfiles_gone(sc.dir);
    EXPECT_TRUE(ended_by_term(s.child)) << "the command did not get SIGTERM";
}

// A stop reaches the command's whole process group: what it started and did
// not detach ends with it, and a stopped command is woken to act on the
// SIGTERM. The command's own signals to its group (a script's `kill 0`) no
// longer reach the supervisor, which goes on restarting it.
TEST(SuperviseStop, ReachesTheCommandsProcessGroup)
{
    const std::string standin = ts::standin_bin();
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::string ready; // out.log holds this once the command is where the row wants it
    };
    for (const row &r :
         {row{"processes it left in its group",
              {"-o", "out.log", "/bin/sh", "-c", "sleep 300 & sleep 300 & echo up; wait"},
              "up\n"},
          row{"a stopped command", {"-o", "out.log", standin, "out:up", "stop", "pause"}, "up\n"},
          row{"kill 0 in the command, restarted",
              {"-r", "-o", "out.log", "/bin/sh", "-c", "trap '' TERM; echo run; kill 0; sleep 0.2"},
              "run\nrun\n"},
          // What an ended command left in its group is stopped before the
          // next start, so no restart runs beside it.
          row{"processes an ended command left in its group, restarted",
              {"-r", "-o", "out.log", "/bin/sh", "-c", "echo run; sleep 300 >/dev/null 2>&1 &"},
              "run\nrun\n"}}) {
        SCOPED_TRACE(r.what);
        ts::scope sc;
        supervised s = start(sc.dir, r.args);
        ASSERT_TRUE(started(s));
        ASSERT_TRUE(
            ts::wait_until([&] { return ts::read_file(sc.path("out.log")) == r.ready; }, ts::patience(5000)))
            << "out.log [" << ts::read_file(sc.path("out.log")) << "]";
        ASSERT_TRUE(ts::alive(s.sup)) << "the supervisor ended before the stop";
        if (std::string(r.what) == "a stopped command") {
            EXPECT_TRUE(
                ts::wait_until([&] { return ts::stat_of(s.child).state == 'T'; }, ts::patience(5000)));
        }
        std::vector<pid_t> group = ts::descendants();
        EXPECT_EQ(supervisor_status(s.sup, ts::patience(2000), SIGTERM), 1);
        expect_pidfiles_gone(sc.dir);
        EXPECT_TRUE(ts::wait_no_descendants(ts::patience(1000)))
            << ts::descendants().size() << " of the " << group.size() << " processes left";
    }
}

TEST(SuperviseStop, DuringRestartPauseEndsAtOnceWithoutANewChild)
{
    ts::scope sc;
    supervised s = start(sc.dir, {"-R", "5", "-o", "out.log", ts::standin_bin(), "out:x"});
    ASSERT_TRUE(started(s));
    ASSERT_TRUE(wait_gone(s.child, ts::patience(5000)));
    EXPECT_TRUE(wait_in_syscall(s.sup, SYS_ppoll));
    // No command runs: the child pidfile names the supervisor, which holds
    // the instance, never the ended command whose id may be handed out again.
    EXPECT_EQ(ts::read_pidfile(sc.path("c.pid")), s.sup);
    ts::run_result second = ts::run_kovrel(sc.dir, {"-p", "c.pid", "true"});
    EXPECT_TRUE(
        ts::ended_with(second, 3, "kovrel: process already running, pid: " + std::to_string(s.sup) + "\n"));
    long sent = ts::now_ms();
    kill(ts::read_pidfile(sc.path("c.pid")), SIGTERM);
    EXPECT_EQ(supervisor_status(s.sup, ts::patience(1000)), 1);
    EXPECT_LT(ts::now_ms() - sent, ts::patience(1000));
    expect_pidfiles_gone(sc.dir);
    EXPECT_TRUE(ts::descendants().empty()) << "a child was started after the stop";
    EXPECT_EQ(ts::reap_children(), 0);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "x\n");
}

// Right after the child was collected the supervisor is somewhere between
// the end of its loop and the pause; a stop there must not start a child.
TEST(SuperviseStop, AfterTheChildWasCollectedNoNewChildStarts)
{
    for (int round = 0; round < 5; ++round) {
        ts::scope sc;
        supervised s = start(sc.dir, {"-R", "1", ts::standin_bin(), "exit:0"});
        ASSERT_TRUE(started(s));
        ASSERT_TRUE(ts::wait_until([&] { return ts::stat_of(s.child).state == 0; }, ts::patience(5000)));
        EXPECT_EQ(supervisor_status(s.sup, ts::patience(1000), SIGTERM), 1) << "round " << round;
        expect_pidfiles_gone(sc.dir);
        EXPECT_TRUE(ts::descendants().empty()) << "a child was started after the stop, round " << round;
        EXPECT_EQ(ts::reap_children(), 0) << "round " << round;
    }
}

// A stop lets the command shut down: what it writes meanwhile (its last
// words, and a line without its newline) reaches the file, it is not killed
// by a closed pipe, and the child pidfile stays until it has ended. So does
// a worker that a wrapper script runs without exec, in the command's group.
// The shell may report the end of its own child (the loop's sleep, in the
// command's process group and so asked to stop too).
std::string without_terminated(std::string text)
{
    for (std::size_t at; (at = text.find("Terminated\n")) != std::string::npos;)
        text.erase(at, 11);
    return text;
}

TEST(SuperviseStop, CommandShutsDownGracefullyWithItsLastWords)
{
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "a wrapper script that runs its worker without exec" : "the command itself");
        ts::scope sc;
        std::string worker = "trap 'sleep 0.1; echo bye; sleep 0.2; printf unterminated; touch " +
                             sc.path("marker") + "; exit 0' TERM; echo up; while :; do sleep 0.05; done";
        // The wrapper dies of the SIGTERM at once; the stop waits for its worker.
        std::vector<std::string> command = {"/bin/sh", "-c", worker};
        if (wrapped)
            command = {"/bin/sh", "-c", "/bin/sh -c \"$0\"; echo never", worker};
        command.insert(command.begin(), {"-o", "out.log"});
        supervised s = start(sc.dir, command);
        ASSERT_TRUE(started(s));
        ASSERT_TRUE(
            ts::wait_until([&] { return ts::read_file(sc.path("out.log")) == "up\n"; }, ts::patience(5000)));
        kill(s.sup, SIGTERM);
        EXPECT_TRUE(ts::wait_until(
            [&] { return without_terminated(ts::read_file(sc.path("out.log"))) == "up\nbye\n"; },
            ts::patience(5000)));
        EXPECT_EQ(ts::read_pidfile(sc.path("c.pid")), s.child)
            << "the child pidfile went before the command's group ended";
        EXPECT_EQ(supervisor_status(s.sup, ts::patience(5000)), 1);
        EXPECT_TRUE(ts::file_exists(sc.path("marker"))) << "the command was cut off in its shutdown";
        EXPECT_EQ(without_terminated(ts::read_file(sc.path("out.log"))), "up\nbye\nunterminated");
        expect_pidfiles_gone(sc.dir);
    }
}

// A command that ignores SIGTERM holds a stop for ten seconds at most (-k
// seconds when given), and
// a second stop request cuts it at once: either way the command is killed
// and collected before the child pidfile goes, so no second copy can start
// beside it. The same holds for a process of its group when the command
// itself ends on SIGTERM: the cut kills the group all the same.
TEST(SuperviseStop, SilentCommandIgnoringTermStillLetsTheSupervisorStop)
{
    const std::string member = "/bin/sh -c 'trap \"\" TERM; echo $$ > member; exec sleep 600' & "
                               "while [ ! -s member ]; do sleep 0.01; done; touch ignoring; wait";
    for (int row = 0; row < 4; ++row) {
        bool second = row == 0 || row == 2, in_group = row == 2;
        long bound_ms = row == 3 ? 2000 : 10000; // -k 2 in the last row
        SCOPED_TRACE(in_group ? "a process of its group, a second SIGTERM"
                     : second ? "a second SIGTERM"
                              : "one SIGTERM, -k " + std::to_string(bound_ms / 1000));
        ts::scope sc;
        supervised s = in_group ? start(sc.dir, {"/bin/sh", "-c", member})
                                : start(sc.dir, {"-k", std::to_string(bound_ms / 1000), ts::standin_bin(),
                                                 "ignore:TERM", "touch:ignoring", "pause"});
        ASSERT_TRUE(started(s));
        ASSERT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("ignoring")); }, ts::patience(5000)));
        pid_t ignorer = in_group ? std::stoi(ts::read_file(sc.path("member"))) : s.child;
        EXPECT_TRUE(wait_in_syscall(s.sup, SYS_ppoll));
        long sent = ts::now_ms();
        kill(s.sup, SIGTERM);
        EXPECT_EQ(supervisor_status(s.sup, ts::patience(300)), -1) << "the stop did not wait for the command";
        EXPECT_TRUE(ts::file_exists(sc.path("c.pid")));
        EXPECT_TRUE(ts::alive(ignorer)) << "the SIGTERM passed on should have been ignored";
        if (second) {
            EXPECT_EQ(supervisor_status(s.sup, ts::patience(1000), SIGTERM), 1)
                << "a second request ends a stop within a second";
        } else {
            EXPECT_EQ(supervisor_status(s.sup, ts::patience(bound_ms + 2000)), 1);
            EXPECT_GE(ts::now_ms() - sent, bound_ms - 100) << "the stop gave the command less than its time";
        }
        expect_pidfiles_gone(sc.dir);
        int status = 0;
        bool collected = false;
        EXPECT_TRUE(wait_gone(ignorer, ts::patience(1000), &status, &collected)) << "it outlived the stop";
        if (collected) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
        }
    }
}

// A stop sent at any moment after start-up, even between the check of the
// stop flag and the wait for input, ends the supervisor of a silent command
// rather than letting it pause for a restart.
TEST(SuperviseStop, StopIsNeverLostWhateverItsMoment)
{
    for (int round = 0; round < 10; ++round) {
        ts::scope sc;
        supervised s = start(sc.dir, {"-R", "60", ts::standin_bin(), "pause"});
        ASSERT_TRUE(started(s));
        EXPECT_EQ(supervisor_status(s.sup, ts::patience(1000), SIGTERM), 1) << "round " << round;
        expect_pidfiles_gone(sc.dir);
    }
}
