// Single instance under races: two kovrels released at the same instant on
// the same -p/-P, many times over: exactly one runs its command, the other
// exits 3 naming the winner's command. And a supervisor killed with SIGKILL
// leaves pidfiles that the next instance claims again.
#include "stress/stress.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Set by each test before run_parallel starts, and read by every race_once and reclaim_once run
// through its spawn options.
bool leak_check = true;

// Stops a supervisor with SIGTERM and checks that it and the pidfiles go.
std::string stop_supervisor(pid_t sup, const std::string &dir)
{
    // ts::stop returns an empty string on success. Each check appends its own text, so an empty
    // result means the supervisor, both pidfiles and all descendants are gone.
    std::string failure = ts::stop(sup, ts::patience(2000));
    if (!failure.empty())
        failure += "; ";
    if (ts::file_exists(dir + "/c.pid") || ts::file_exists(dir + "/s.pid"))
        failure += "pidfiles left after the stop; ";
    failure += ts::wait_descendants_gone(ts::patience(2000));
    return failure;
}

stress::outcome race_once(int, std::mt19937_64 &, const std::string &dir)
{
    stress::outcome o;
    int gate[2];
    // Both invokers get the read end as their gate. O_CLOEXEC keeps the write end out of spawned
    // programs, so closing it here releases both at once.
    if (pipe2(gate, O_CLOEXEC) == -1) {
        o.failure = "pipe";
        return o;
    }
    pid_t inv[2];
    for (int k = 0; k < 2; ++k) {
        ts::spawn_options opts;
        opts.gate = gate[0];
        opts.leak_check = leak_check;
        // Each command leaves its own marker and then sleeps, so the test can tell whose command
        // ran while the winner still holds both pidfiles.
        std::string script = std::string(": > ") + (k == 0 ? "ran-a" : "ran-b") + "; exec sleep 20";
        inv[k] = ts::start_kovrel(dir, k == 0 ? "a" : "b", {"-p", "c.pid", "-P", "s.pid", "sh", "-c", script},
                                  opts);
    }
    close(gate[0]);
    close(gate[1]); // both released at once
    int status[2] = {-1, -1};
    for (int k = 0; k < 2; ++k) {
        if (!ts::wait_exit(inv[k], &status[k], ts::patience(10000)))
            o.failure += std::string("invoker ") + (k == 0 ? "a" : "b") + " did not end; ";
    }
    int code[2] = {ts::exit_code(status[0]), ts::exit_code(status[1])};
    // Exactly one invoker must exit 0 and the other 3; any other pair, such as both 0, is reported
    // with both error texts, and the remaining checks are skipped.
    if (!((code[0] == 0 && code[1] == 3) || (code[0] == 3 && code[1] == 0))) {
        o.failure += "statuses " + std::to_string(status[0]) + " and " + std::to_string(status[1]) +
                     "; a: " + ts::read_file(dir + "/a.err") + " b: " + ts::read_file(dir + "/b.err");
        return o;
    }
    int winner = code[0] == 0 ? 0 : 1;
    o.category = winner == 0 ? "first won" : "second won";
    std::string winner_marker = dir + (winner == 0 ? "/ran-a" : "/ran-b");
    std::string loser_marker = dir + (winner == 0 ? "/ran-b" : "/ran-a");
    pid_t command = ts::read_pidfile(dir + "/c.pid");
    pid_t sup = ts::read_pidfile(dir + "/s.pid");
    // The loser's whole error output must be this single line, naming the command id read from the
    // winner's c.pid.
    std::string expected = "kovrel: process already running, pid: " + std::to_string(command) + "\n";
    std::string got = ts::read_file(dir + (winner == 0 ? "/b.err" : "/a.err"));
    if (command <= 0 || got != expected)
        o.failure += "loser said \"" + got + "\", the command's id is " + std::to_string(command) + "; ";
    // The winner's command starts after its invoker returns, so its marker is waited for instead
    // of checked once.
    if (!ts::wait_until([&] { return ts::file_exists(winner_marker); }, ts::patience(5000)))
        o.failure += "the winner's command did not run; ";
    if (ts::file_exists(loser_marker))
        o.failure += "the loser's command ran too; ";
    std::vector<pid_t> running = ts::descendants();
    // Only the winner's supervisor and its command should exist, and the command's parent must be
    // the supervisor named in s.pid.
    if (running.size() != 2 || ts::stat_of(command).ppid != sup)
        o.failure += "expected the winner's supervisor and command only, found " +
                     std::to_string(running.size()) + " processes; ";
    // A stop is attempted only when s.pid gave an id.
    if (sup > 0)
        o.failure += stop_supervisor(sup, dir);
    return o;
}

stress::outcome reclaim_once(int, std::mt19937_64 &, const std::string &dir)
{
    stress::outcome o;
    int status = -1;
    ts::spawn_options opts;
    opts.leak_check = leak_check;
    ts::supervised first = ts::start(dir, {"sleep", "20"}, opts, "first");
    if (!ts::started(first)) {
        o.failure = "first instance did not start: " + first.run.err;
        return o;
    }
    pid_t sup = first.sup, command = first.child;
    // SIGKILL gives the supervisor no chance to remove its pidfiles, so both should still name it
    // and its command.
    kill(sup, SIGKILL);
    if (!ts::wait_exit(sup, &status, ts::patience(5000))) {
        o.failure = "killed supervisor not collected";
        return o;
    }
    if (ts::read_pidfile(dir + "/s.pid") != sup || ts::read_pidfile(dir + "/c.pid") != command) {
        o.failure = "SIGKILL left no stale pidfiles to reclaim";
        return o;
    }
    ts::supervised second = ts::start(dir, {"sleep", "20"}, opts, "second");
    if (!ts::started(second)) {
        o.failure =
            std::string("the next instance did not reclaim the pidfiles: ") + ts::started(second).message();
        return o;
    }
    pid_t sup2 = second.sup, command2 = second.child;
    // The reclaimed pidfiles must name new processes, and the new command must be a child of the
    // new supervisor.
    if (sup2 == sup || command2 == command || ts::stat_of(command2).ppid != sup2)
        o.failure += "pidfiles after the reclaim do not name the new instance; ";
    kill(command, SIGKILL); // the old command, orphaned by the SIGKILL
    // The result is not checked: the old command is an orphan and may not be this process's child
    // to collect.
    ts::wait_exit(command, &status, 2000);
    o.failure += stop_supervisor(sup2, dir);
    return o;
}

} // namespace

TEST(SingleInstance, TwoStartedAtOnceOneRunsOtherNamesIt)
{
    ts::scope sc;
    int total = stress::part_count("single instance under races", 200, 200);
    // Set before run_parallel, so every run reads the setting for this test and not the other
    // test's.
    leak_check = stress::leak_check_for("single instance under races");
    stress::tally t = stress::run_parallel(sc.dir, total, race_once, ts::patience(120000));
    stress::figure("single instance (two kovrels released together on the same -p/-P): " + t.summary());
    t.report(total);
}

TEST(SingleInstance, PidfilesOfKilledSupervisorAreReclaimed)
{
    ts::scope sc;
    int total = stress::part_count("reclaim after SIGKILL", 50, 50);
    leak_check = stress::leak_check_for("reclaim after SIGKILL");
    stress::tally t = stress::run_parallel(sc.dir, total, reclaim_once, ts::patience(120000));
    stress::figure("pidfiles of a supervisor killed with SIGKILL reclaimed by the next instance: " +
                   t.summary());
    t.report(total);
}
