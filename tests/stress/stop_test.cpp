// Stop at any instant: a supervised kovrel (-p, -P, -R 1) sent SIGTERM at a
// random moment of its first 50 ms, over a chatty command, a silent one, one
// that exits at once and one that ignores SIGTERM (which is sent SIGINT as
// a second stop request right after). Afterwards the supervisor is gone
// within a second with status 1, both pidfiles are gone, no zombie stays, and
// nothing of the run is left: the second request kills a command that
// ignores SIGTERM, with the processes it started in its group.
#include "stress/stress.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum command_kind { CHATTY, SILENT, EXITS_AT_ONCE, IGNORES_TERM, KINDS };

// Small programs of the system: quick to start in every build.
std::vector<std::string> command_for(int kind)
{
    switch (kind) {
    case CHATTY: return {"seq", "1", "400000"};
    case SILENT: return {"sleep", "20"};
    case EXITS_AT_ONCE: return {"true"};
    default: return {"sh", "-c", "trap '' TERM; echo ignoring; sleep 20 & exec sleep 20"};
    }
}

// The supervisor as soon as the invoker has forked it.
pid_t supervisor_at_birth(pid_t invoker, const std::string &pidfile, int timeout_ms)
{
    long deadline = ts::now_ms() + timeout_ms;
    while (ts::now_ms() < deadline) {
        std::vector<pid_t> kids = ts::children_of(invoker);
        if (!kids.empty())
            return kids.front();
        if (pid_t pid = ts::read_pidfile(pidfile); pid > 0)
            return pid;
        sched_yield();
    }
    return 0;
}

// The supervisor as soon as it has written its pidfile (woken by inotify).
pid_t supervisor_from_pidfile(int watch, const std::string &pidfile, int timeout_ms)
{
    long deadline = ts::now_ms() + timeout_ms;
    for (;;) {
        if (pid_t pid = ts::read_pidfile(pidfile); pid > 0)
            return pid;
        long left = deadline - ts::now_ms();
        if (left <= 0)
            return 0;
        pollfd p = {watch, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min(left, 20L)));
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {}
    }
}

// Where the supervisor stands, as far as can be seen from outside.
std::string phase(pid_t supervisor, const std::string &child_pidfile)
{
    if (!ts::children_of(supervisor).empty())
        return "child running";
    if (ts::read_pidfile(child_pidfile) == 0)
        return "before first fork";
    return "between children";
}

bool leak_check = true;

stress::outcome stop_once(int index, std::mt19937_64 &rng, const std::string &dir)
{
    int kind = index % KINDS;
    stress::outcome o;
    std::string c_pid = dir + "/c.pid", s_pid = dir + "/s.pid";
    std::vector<std::string> args = {"-p", "c.pid", "-P", "s.pid", "-R", "1"};
    for (const std::string &a : command_for(kind))
        args.push_back(a);

    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    int how = static_cast<int>(rng() % 100);
    long delay_us = how < 35 ? 0 : static_cast<long>(rng() % 50001);
    ts::spawn_options opts;
    opts.leak_check = leak_check;
    pid_t invoker = ts::start_kovrel(dir, "kovrel", args, opts);
    pid_t sup = how < 15 ? supervisor_at_birth(invoker, s_pid, ts::patience(5000))
                         : supervisor_from_pidfile(watch, s_pid, ts::patience(5000));
    close(watch);
    if (sup <= 0) {
        o.failure = "no supervisor appeared; stderr: " + ts::read_file(dir + "/kovrel.err");
        return o;
    }
    int sup_fd = ts::pidfd(sup);
    if (delay_us > 0)
        ts::sleep_us(delay_us);
    o.category = how < 15 ? "at birth" : phase(sup, c_pid);
    long sent = ts::now_ms();
    kill(sup, SIGTERM);
    // A command that ignores SIGTERM holds a stop for ten seconds; a second
    // request (another stop signal, which cannot merge with a SIGTERM still
    // pending) ends it at once.
    if (kind == IGNORES_TERM)
        kill(sup, SIGINT);

    if (!ts::pidfd_wait(sup_fd, ts::patience(1000))) {
        o.failure = "supervisor " + std::to_string(sup) + " still there " +
                    std::to_string(ts::now_ms() - sent) + " ms after SIGTERM (state " +
                    std::string(1, ts::stat_of(sup).state) + ", wchan " + ts::proc_file(sup, "wchan") + ")";
        close(sup_fd);
        return o;
    }
    close(sup_fd);
    long gone_ms = ts::now_ms() - sent;
    o.value = gone_ms;
    if (ts::file_exists(c_pid) || ts::file_exists(s_pid))
        o.failure += "pidfiles left:" + std::string(ts::file_exists(c_pid) ? " c.pid" : "") +
                     (ts::file_exists(s_pid) ? " s.pid" : "") + "; ";
    int status = -1;
    // A stop that came before the first command ran is a failed start (1).
    if (!ts::wait_exit(invoker, &status, ts::patience(5000)) ||
        (ts::exit_code(status) != 0 && ts::exit_code(status) != 1))
        o.failure += "invoker did not end with 0 or 1 (wait status " + std::to_string(status) + "); ";
    // Then the invoker has collected the supervisor, once it had ended.
    bool called_off = ts::exit_code(status) == 1;
    if (called_off)
        o.category += ", start called off";
    else if (!ts::wait_exit(sup, &status, ts::patience(2000)))
        o.failure += "supervisor could not be collected; ";
    else if (ts::exit_code(status) != 1)
        o.failure += "supervisor ended with wait status " + std::to_string(status) +
                     (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : "") + "; ";
    std::string left = ts::wait_descendants_gone(ts::patience(1000));
    if (!left.empty())
        o.failure += left + "; ";
    std::string err = ts::read_file(dir + "/kovrel.err");
    if (!err.empty())
        o.failure += "unexpected standard error: " + err.substr(0, 400);
    if (!o.failure.empty())
        o.failure = "kind " + std::to_string(kind) + ", " + o.category + ", SIGTERM " +
                    std::to_string(delay_us) + " us after " + (how < 15 ? "birth" : "pidfile") +
                    ", gone after " + std::to_string(gone_ms) + " ms: " + o.failure;
    return o;
}

} // namespace

TEST(Stop, SigtermAtAnyInstantLeavesNothingBehind)
{
    ts::scope sc;
    int total = stress::part_count("stop at any instant", 500, 500);
    leak_check = stress::leak_check_for("stop at any instant");
    stress::tally t = stress::run_parallel(sc.dir, total, stop_once, ts::patience(240000));
    stress::figure("stop at any instant (-p -P -R 1; chatty (seq), silent (sleep), exits-at-once (true), "
                   "ignores-SIGTERM (sh trap, a background sleep in its group; SIGINT right after as a "
                   "second request) commands in turn; SIGTERM 0-50 ms "
                   "after the supervisor appears): " +
                   t.summary() + "; slowest end of a supervisor after SIGTERM " +
                   std::to_string(t.max_value) + " ms");
    t.report(total);
}
