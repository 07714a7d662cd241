// Helpers for black-box tests of supervised mode; see supervised.h.
#include "blackbox/supervised.h"

#include <cstdlib>
#include <sstream>
#include <sys/wait.h>
#include <thread>

namespace bb {

// duration_cast truncates toward zero, so 1.9 ms reads as 1; the steady clock never jumps back
// when the wall clock is set.
long elapsed_ms(clock_type::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

supervised start(const ts::scope &sc, std::vector<std::string> args, ts::spawn_options opts)
{
    // A stream path is filled in only when the caller left it empty, so a test can still send
    // either stream elsewhere.
    if (opts.stdout_path.empty())
        opts.stdout_path = sc.path("kovrel.out");
    if (opts.stderr_path.empty())
        opts.stderr_path = sc.path("kovrel.err");
    // The pidfile options go ahead of the caller's arguments, so they come before the command
    // operand and are taken as kovrel's options. The relative names are read back below through
    // sc.path.
    args.insert(args.begin(), {"-P", "s.pid", "-p", "c.pid"});
    supervised s;
    s.run = ts::run_kovrel(sc.dir, args, opts);
    // Both pidfiles are read once, right after the invoker has returned, with no retry.
    s.sup = ts::read_pidfile(sc.path("s.pid"));
    s.child = ts::read_pidfile(sc.path("c.pid"));
    // A child id equal to the supervisor's id is not a running command. It is cleared, and
    // child_gone lets started() accept the zero.
    if (s.child > 0 && s.child == s.sup) {
        s.child = 0;
        s.child_gone = true;
    }
    return s;
}

::testing::AssertionResult started(const supervised &s)
{
    // The checks run in order: ended, status 0, pidfiles. Only the first one that fails is
    // reported.
    if (!s.run.finished)
        return ::testing::AssertionFailure() << "the invoking kovrel did not end";
    if (ts::exit_code(s.run.status) != 0)
        return ::testing::AssertionFailure()
               << "invoker status " << s.run.status << ", stderr: " << s.run.err;
    // A zero or negative child id passes only when start() set child_gone.
    if (s.sup <= 0 || (s.child <= 0 && !s.child_gone))
        return ::testing::AssertionFailure() << "pidfiles not written: sup " << s.sup << " child " << s.child;
    return ::testing::AssertionSuccess();
}

int supervisor_status(pid_t sup, int timeout_ms)
{
    int status = 0;
    // The wait status is converted only when the supervisor ended in time. Otherwise -1 is
    // returned.
    if (!ts::wait_exit(sup, &status, timeout_ms))
        return -1;
    return ts::exit_code(status);
}

bool wait_gone(pid_t pid, int timeout_ms, int *status, bool *collected)
{
    // A non-positive id counts as gone at once, so the 0 that start() leaves for an ended child
    // needs no special case.
    if (pid <= 0)
        return true;
    return ts::wait_until(
        [&] {
            int st = 0;
            // WNOHANG collects the process only when it is our child. Otherwise the call does not
            // return pid, and the /proc check below decides. status and collected are written only
            // on this path.
            if (waitpid(pid, &st, WNOHANG) == pid) {
                if (status != nullptr)
                    *status = st;
                if (collected != nullptr)
                    *collected = true;
                return true;
            }
            // Without a wait status, the process counts as gone once proc_state returns 0 for it.
            return ts::proc_state(pid) == 0;
        },
        timeout_ms);
}

pid_t next_child(const ts::scope &sc, pid_t first, int timeout_ms)
{
    // next keeps the last value read, but a timeout returns 0 no matter what it holds.
    pid_t next = 0;
    bool came = ts::wait_until(
        [&] {
            // In the restart pause the child pidfile names the supervisor.
            next = ts::read_pidfile(sc.path("c.pid"));
            // For example, with first 100 and supervisor 90, a read of 90 during the pause or a
            // read of 100 is rejected, and 101 is accepted.
            return next > 0 && next != first && next != ts::read_pidfile(sc.path("s.pid"));
        },
        timeout_ms);
    return came ? next : 0;
}

::testing::AssertionResult ended_by_term(pid_t child, int timeout_ms)
{
    int status = 0;
    bool collected = false;
    if (!wait_gone(child, timeout_ms, &status, &collected))
        return ::testing::AssertionFailure() << "the command " << child << " is still there";
    // When the status was not collected here, only the disappearance is checked.
    if (collected && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
        return ::testing::AssertionFailure() << "the command ended with wait status " << status;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult gets_title(pid_t sup, const std::string &title, int timeout_ms)
{
    if (ts::wait_until([&] { return ts::title_of(sup) == title; }, timeout_ms))
        return ::testing::AssertionSuccess();
    // The title is read again for the message, so it can differ from the last value polled.
    return ::testing::AssertionFailure() << "title '" << ts::title_of(sup) << "', not '" << title << "'";
}

long cpu_ticks(pid_t pid)
{
    std::string stat = ts::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or ')', so the fields are counted from the
    // last ')'. Text without one, as when nothing was read, gives -1.
    std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    // Skipping ") " makes field 0 the state, which is field 3 of /proc/pid/stat. So i 11 and 12
    // are fields 14 and 15, utime and stime.
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    long utime = 0;
    for (int i = 0; i <= 12 && (in >> field); ++i) {
        if (i == 11)
            utime = atol(field.c_str());
        if (i == 12)
            return utime + atol(field.c_str());
    }
    // Fewer than 13 fields after the name give -1.
    return -1;
}

::testing::AssertionResult stays_idle(pid_t pid)
{
    long before = cpu_ticks(pid);
    // The state is read after the second sample, so it shows how the process ended the interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(ts::patience(300)));
    long after = cpu_ticks(pid);
    char state = ts::proc_state(pid);
    if (before < 0 || after < 0)
        return ::testing::AssertionFailure() << "process " << pid << " is gone";
    if (after - before > 2)
        return ::testing::AssertionFailure() << "used " << after - before << " ticks in 300 ms";
    if (state != 'S')
        return ::testing::AssertionFailure() << "state " << state << ", not S";
    return ::testing::AssertionSuccess();
}

long current_syscall(pid_t pid)
{
    std::string s = ts::read_file("/proc/" + std::to_string(pid) + "/syscall");
    // The file starts with the call number, or with "running" while the process is on a CPU. atol
    // takes the leading number, so "7 0x..." gives 7.
    if (s.empty() || s.compare(0, 7, "running") == 0)
        return -1;
    return atol(s.c_str());
}

bool wait_in_syscall(pid_t pid, long nr)
{
    // When our own syscall file reads empty, /proc shows no calls here, and the wait counts as met
    // without looking.
    if (ts::read_file("/proc/self/syscall").empty())
        return true;
    return ts::wait_until([&] { return current_syscall(pid) == nr; }, ts::patience(3000));
}

void expect_pidfiles_gone(const ts::scope &sc)
{
    // EXPECT rather than ASSERT, so both pidfiles are checked and reported.
    EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
}

} // namespace bb
