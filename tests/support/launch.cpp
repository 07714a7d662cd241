// The one launcher of the tests, the runs of kovrel built on it, a
// supervised start with its supervisor found, and the waits on what it left.
#include "support/support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the processes the tests use and watches them until they end. spawn builds the argument
// and environment arrays before forking, and the child then sets its signal state, standard
// streams, directory and descriptors, optionally waits on a gate, and execs. run_kovrel and
// start_kovrel send kovrel's output to files under the test directory, and run_kovrel waits for
// the run, kills it on timeout and reads the files back. start adds the pidfile options so the
// supervisor and its child can be found afterwards. The remaining helpers wait on those processes
// and inspect them through waitpid, pidfds and /proc.
extern char **environ;

namespace ts {

namespace {

// This process's environment with extra put in (replacing the same names)
// and, in a sanitizer build, the options that make a sanitizer report end
// the process with SANITIZER_STATUS.
std::vector<std::string> environment(const std::vector<std::string> &extra, bool leak_check)
{
    std::vector<std::string> out;
    // A sanitizer report ends the process with SANITIZER_STATUS instead of the sanitizer's own
    // code; leak reports are turned off unless leak_check is set.
    std::string asan = "ASAN_OPTIONS=exitcode=" + std::to_string(SANITIZER_STATUS);
    if (!leak_check)
        asan += ":detect_leaks=0";
    std::string ubsan =
        "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=" + std::to_string(SANITIZER_STATUS);
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        // An inherited ASAN_OPTIONS or UBSAN_OPTIONS is appended after these settings rather than
        // passed on as a separate entry; outside a sanitizer build it is copied like any other
        // variable.
        if (sanitized() && kv.rfind("ASAN_OPTIONS=", 0) == 0)
            asan += ":" + kv.substr(13);
        else if (sanitized() && kv.rfind("UBSAN_OPTIONS=", 0) == 0)
            ubsan += ":" + kv.substr(14);
        else
            out.push_back(kv);
    }
    if (sanitized())
        out.insert(out.end(), {asan, ubsan});
    for (const std::string &kv : extra) {
        // The name keeps its '=', so "FOO=1" replaces only FOO=... and leaves FOOBAR alone. Each
        // entry must contain '=': without one, find gives npos, npos + 1 wraps to 0, the name is
        // empty and every entry is erased.
        std::string name = kv.substr(0, kv.find('=') + 1);
        std::erase_if(out, [&](const std::string &o) { return o.rfind(name, 0) == 0; });
        out.push_back(kv);
    }
    return out;
}

// The pointers point into v's strings, so v must outlive the result and must not be resized. The
// trailing null is the terminator execve needs.
std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int open_or_null(int given, const std::string &path, int flags)
{
    // A descriptor the caller supplies is used as it is; otherwise the path is opened, or
    // /dev/null when the path is empty.
    if (given != -1)
        return given;
    // O_CLOEXEC closes this descriptor at exec, while the copy dup2 places on 0, 1 or 2 stays
    // open.
    return open(path.empty() ? "/dev/null" : path.c_str(), flags | O_CLOEXEC, 0644);
}

// Closes every descriptor from 3 up except those in keep (sorted).
void close_others(const std::vector<int> &keep)
{
    // keep must be sorted. For keep {5, 9}, descriptors 3-4 are closed, 5 is kept, 6-8 are closed,
    // 9 is kept, and 10 upward are closed. Entries below 3 are skipped.
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < 3)
            continue;
        if (static_cast<unsigned>(fd) > from)
            syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
        // Clears close-on-exec so the kept descriptor survives execve.
        fcntl(fd, F_SETFD, 0);
    }
    syscall(SYS_close_range, from, ~0U, 0);
}

void await_gate(int gate)
{
    char byte;
    for (;;) {
        // Any bytes read are discarded; only end of file or a real error lets the child go on.
        ssize_t r = read(gate, &byte, 1);
        if (r == 0 || (r == -1 && errno != EINTR))
            break;
    }
    close(gate);
}

// Runs in the forked child and never returns. Exit 126 means setup failed and 127 means execve
// failed.
[[noreturn]] void exec_child(char *const *argv, char *const *envp, const std::vector<int> &keep,
                             const spawn_options &opts)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, opts.mask != nullptr ? opts.mask : &none, nullptr);
    signal(SIGPIPE, opts.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    for (int signo : opts.ignored)
        signal(signo, SIG_IGN);
    if (opts.umask_value != -1)
        umask(static_cast<mode_t>(opts.umask_value));
    int in = open_or_null(opts.in, opts.stdin_path, O_RDONLY);
    int out = open_or_null(opts.out, opts.stdout_path, O_WRONLY | O_CREAT | O_APPEND);
    int err = open_or_null(opts.err, opts.stderr_path, O_WRONLY | O_CREAT | O_APPEND);
    // Standard streams are set up before close_others, which then closes the opened descriptors
    // unless they are in keep.
    if (in == -1 || out == -1 || err == -1 || dup2(in, 0) == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1)
        _exit(126);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) == -1)
        _exit(126);
    close_others(keep);
    // prepare runs after the directory change and descriptor cleanup, so it sees the child's final
    // state.
    if (opts.prepare && !opts.prepare())
        _exit(126);
    // The gate is waited on last, so the parent can release the child once everything else is set
    // up.
    if (opts.gate != -1)
        await_gate(opts.gate);
    // argv[0] is used as a path; there is no PATH search.
    execve(argv[0], argv, envp);
    _exit(127);
}

} // namespace

pid_t spawn(const std::vector<std::string> &argv, const spawn_options &opts)
{
    // Everything the child needs is built before the fork, so the child only reads memory that is
    // already prepared.
    std::vector<std::string> args = argv, envs = environment(opts.env_extra, opts.leak_check);
    std::vector<char *> c_args = c_strings(args), c_envs = c_strings(envs);
    std::vector<int> keep = opts.keep;
    // The gate goes into keep so close_others leaves it open for await_gate.
    if (opts.gate != -1)
        keep.push_back(opts.gate);
    std::sort(keep.begin(), keep.end());
    // If fork fails, its -1 is returned to the caller.
    pid_t pid = fork();
    if (pid == 0)
        exec_child(c_args.data(), c_envs.data(), keep, opts);
    return pid;
}

int pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_wait(int fd, int timeout_ms)
{
    // The deadline is fixed once, so a poll interrupted by EINTR is retried with only the time
    // that remains.
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int rv = poll(&p, 1, static_cast<int>(std::max(0L, deadline - now_ms())));
        if (rv > 0)
            return true;
        if (rv == 0 || (rv == -1 && errno != EINTR))
            return false;
    }
}

// Returns true only if waitpid reaped pid within the timeout. Readability of the pidfd cuts the
// wait short; without a pidfd, or when the poll fails, the loop sleeps 5 ms between checks. A
// waitpid error ends the loop with false.
bool wait_exit(pid_t pid, int *status, int timeout_ms)
{
    int fd = pidfd(pid);
    long deadline = now_ms() + timeout_ms;
    pid_t rv;
    while ((rv = waitpid(pid, status, WNOHANG)) == 0 && now_ms() < deadline) {
        if (fd == -1 || !pidfd_wait(fd, static_cast<int>(deadline - now_ms())))
            sleep_ms(5);
    }
    if (fd != -1)
        close(fd);
    return rv == pid;
}

// Gives -1 for a process ended by a signal, so that case never matches a real exit code.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

pid_t start_kovrel(const std::string &dir, const std::string &name, const std::vector<std::string> &args,
                   spawn_options opts)
{
    std::vector<std::string> argv = {kovrel_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (opts.out == -1 && opts.stdout_path.empty())
        opts.stdout_path = dir + "/" + name + ".out";
    if (opts.err == -1 && opts.stderr_path.empty())
        opts.stderr_path = dir + "/" + name + ".err";
    // With the working directory defaulting to dir, relative paths in args resolve inside the test
    // directory.
    if (opts.cwd.empty())
        opts.cwd = dir;
    return spawn(argv, opts);
}

run_result run_kovrel(const std::string &dir, const std::vector<std::string> &args, spawn_options opts,
                      int timeout_ms, const std::string &name)
{
    static int counter = 0;
    // Unnamed runs get run1, run2 and so on, so their output files do not overwrite each other.
    // The paths are set here so that start_kovrel's own defaults, which would give dir/.out for an
    // empty name, are not used.
    std::string base = dir + "/" + (name.empty() ? "run" + std::to_string(++counter) : name);
    if (opts.out == -1 && opts.stdout_path.empty())
        opts.stdout_path = base + ".out";
    if (opts.err == -1 && opts.stderr_path.empty())
        opts.stderr_path = base + ".err";
    run_result r;
    r.pid = start_kovrel(dir, name, args, opts);
    r.finished = wait_exit(r.pid, &r.status, timeout_ms);
    // On timeout the process is killed and reaped, but finished stays false so the caller sees the
    // timeout.
    if (!r.finished) {
        kill(r.pid, SIGKILL);
        wait_exit(r.pid, &r.status, patience(5000));
    }
    r.out = read_file(opts.stdout_path);
    r.err = read_file(opts.stderr_path);
    return r;
}

::testing::AssertionResult ended_with(const run_result &r, int code, const std::string &err)
{
    if (!r.finished)
        return ::testing::AssertionFailure() << "kovrel did not end";
    if (exit_code(r.status) != code)
        return ::testing::AssertionFailure()
               << "wait status " << r.status << ", not exit status " << code << "; standard error: " << r.err;
    if (r.err != err)
        return ::testing::AssertionFailure() << "standard error " << ::testing::PrintToString(r.err)
                                             << ", not " << ::testing::PrintToString(err);
    return ::testing::AssertionSuccess();
}

supervised start(const std::string &dir, std::vector<std::string> args, spawn_options opts,
                 const std::string &name)
{
    // The relative pidfile names resolve against the run's working directory, which defaults to
    // dir and is where they are read from below.
    args.insert(args.begin(), {"-P", "s.pid", "-p", "c.pid"});
    supervised s;
    s.run = run_kovrel(dir, args, opts, patience(10000), name);
    s.sup = read_pidfile(dir + "/s.pid");
    s.child = read_pidfile(dir + "/c.pid");
    // The comment in next_child says the child pidfile names the supervisor during the restart
    // pause; in that case there is no child to report, and it is marked as gone.
    if (s.child > 0 && s.child == s.sup) {
        s.child = 0;
        s.child_gone = true;
    }
    return s;
}

::testing::AssertionResult started(const supervised &s)
{
    if (!s.run.finished)
        return ::testing::AssertionFailure() << "the invoking kovrel did not end";
    if (exit_code(s.run.status) != 0)
        return ::testing::AssertionFailure()
               << "invoker status " << s.run.status << ", stderr: " << s.run.err;
    // A child of 0 passes only when start marked it as gone.
    if (s.sup <= 0 || (s.child <= 0 && !s.child_gone))
        return ::testing::AssertionFailure() << "pidfiles not written: sup " << s.sup << " child " << s.child;
    return ::testing::AssertionSuccess();
}

pid_t find_supervisor()
{
    // The supervisor is taken to be the first child children_of lists for this process; -1 if
    // there is none.
    std::vector<pid_t> ours = children_of(getpid());
    return ours.empty() ? -1 : ours.front();
}

// Returns an empty string on success, or a description of why the supervisor did not stop.
std::string stop(pid_t sup, int timeout_ms, int *status)
{
    int st = -1;
    if (kill(sup, SIGTERM) == -1)
        return "supervisor " + std::to_string(sup) + " is gone before the SIGTERM";
    if (wait_exit(sup, status != nullptr ? status : &st, timeout_ms))
        return "";
    // State 0 from stat_of is shown as '?'.
    char state = stat_of(sup).state;
    return "supervisor " + std::to_string(sup) + " still running " + std::to_string(timeout_ms) +
           " ms after SIGTERM (state " + (state ? std::string(1, state) : "?") + ", in " +
           proc_file(sup, "wchan") + ")";
}

int supervisor_status(pid_t sup, int timeout_ms, int signo)
{
    // A signo of 0 sends nothing and only waits. The result is -1 on timeout and also when the
    // supervisor was ended by a signal.
    if (signo != 0)
        kill(sup, signo);
    int status = 0;
    if (!wait_exit(sup, &status, timeout_ms))
        return -1;
    return exit_code(status);
}

bool wait_gone(pid_t pid, int timeout_ms, int *status, bool *collected)
{
    if (collected != nullptr)
        *collected = false;
    // A pid of 0 or less, such as a child that start marked as gone, counts as gone at once.
    if (pid <= 0)
        return true;
    return wait_until(
        [&] {
            int st = 0;
            // Our own children are reaped here, which gives their status. Any other process counts
            // as gone once stat_of reports state 0.
            if (waitpid(pid, &st, WNOHANG) == pid) {
                if (status != nullptr)
                    *status = st;
                if (collected != nullptr)
                    *collected = true;
                return true;
            }
            return stat_of(pid).state == 0;
        },
        timeout_ms);
}

pid_t next_child(const std::string &dir, pid_t first, int timeout_ms)
{
    pid_t next = 0;
    bool came = wait_until(
        [&] {
            // In the restart pause the child pidfile names the supervisor.
            next = read_pidfile(dir + "/c.pid");
            // Waits for a child pid that differs from both the first child and the supervisor, and
            // returns 0 on timeout.
            return next > 0 && next != first && next != read_pidfile(dir + "/s.pid");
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
    // The wait status is checked only when this process reaped the command; otherwise its absence
    // is enough.
    if (collected && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
        return ::testing::AssertionFailure() << "the command ended with wait status " << status;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult gets_title(pid_t sup, const std::string &title, int timeout_ms)
{
    if (wait_until([&] { return title_of(sup) == title; }, timeout_ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "title '" << title_of(sup) << "', not '" << title << "'";
}

::testing::AssertionResult stays_idle(pid_t pid)
{
    proc_stat before = stat_of(pid);
    sleep_ms(patience(300));
    proc_stat after = stat_of(pid);
    if (before.state == 0 || after.state == 0)
        return ::testing::AssertionFailure() << "process " << pid << " is gone";
    // utime and stime are in clock ticks, so more than 2 ticks during the pause fails. The message
    // says 300 ms, but patience may scale the sleep.
    long used = after.utime + after.stime - before.utime - before.stime;
    if (used > 2)
        return ::testing::AssertionFailure() << "used " << used << " ticks in 300 ms";
    // The process must also be in state S, sleeping.
    if (after.state != 'S')
        return ::testing::AssertionFailure() << "state " << after.state << ", not S";
    return ::testing::AssertionSuccess();
}

long current_syscall(pid_t pid)
{
    std::string s = proc_file(pid, "syscall");
    // The file's first field is the syscall number; "running" means the process is not in a
    // syscall, and that case, like an unreadable file, gives -1.
    if (s.empty() || s.compare(0, 7, "running") == 0)
        return -1;
    return atol(s.c_str());
}

bool wait_in_syscall(pid_t pid, long nr)
{
    // If this process's own syscall file reads empty, the check cannot be made, so the wait is
    // skipped and reported as met.
    if (read_file("/proc/self/syscall").empty())
        return true;
    return wait_until([&] { return current_syscall(pid) == nr; }, patience(3000));
}

// Expects both pidfiles to have been removed from dir.
void expect_pidfiles_gone(const std::string &dir)
{
    EXPECT_FALSE(file_exists(dir + "/s.pid"));
    EXPECT_FALSE(file_exists(dir + "/c.pid"));
}

} // namespace ts
