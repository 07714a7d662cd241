// Every system call fails once: strace injects an error into one call of the
// real binary (its first, second or a later occurrence, counted per process
// as strace counts), in the phase of the supervisor's life the row names, and
// the run is held to what kovrel promises then: the exact message, no crash,
// a stop that ends the supervisor within the bound, both pidfiles gone, and
// nothing relayed lost but what a failed write or read held.
//
// How a phase is reached: "start-up" runs the invoking kovrel under
// `strace -f`, so the invoker, the detached supervisor and the first child
// each count their calls from their first; every other phase attaches strace
// to the running supervisor (`strace -p`, with -f where the call is the
// forked child's) once it is in that phase, so the count starts there.
#include "stress/stress.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

enum class phase { start_up, running, child_wait, restart, stopping };

enum class then {
    start_fails, // the invoking kovrel ends with status, nothing left running
    runs_on,     // the supervisor goes on; a SIGTERM then ends it in time
    ends,        // the supervisor ends by itself through its clean-up, status 1
};

struct row {
    phase where;
    const char *call;  // as strace names it
    const char *error; // errno name
    std::vector<int> when;
    then outcome;
    // Every line the supervisor side prints: "" for none; "%m" stands for the
    // error's text, "{cmd}" for the command's path. A line may repeat.
    const char *says;
    int status = 1;             // start_fails: the invoker's exit status
    const char *path = nullptr; // only calls on this file of the run (strace -P); "{cmd}": the command
    bool lossy = false;         // the failed call held relayed bytes
    bool child = false;         // the call is the forked child's (strace -f)
    bool relayed = false;       // the message travels the pipe to out.log
    bool user = false;          // -u nobody
    bool syslog = false;        // -S, into a private /dev/log
    const char *left = nullptr; // a pidfile left behind, emptied
    bool sampled = false;       // run under the sanitizer build too
    bool retried = false;       // restart: the failed launch is tried again after the delay, and runs
    bool both_report = false;   // start-up: the first child reports too (its supervisor is gone)
                                // before the invoker reads: only the first report counts
};

int errno_of(const std::string &name)
{
    static const std::pair<const char *, int> names[] = {{"EINVAL", EINVAL},
                                                         {"EIO", EIO},
                                                         {"ENOSPC", ENOSPC},
                                                         {"EACCES", EACCES},
                                                         {"EPERM", EPERM},
                                                         {"EAGAIN", EAGAIN},
                                                         {"ENOMEM", ENOMEM},
                                                         {"EMFILE", EMFILE},
                                                         {"ENFILE", ENFILE},
                                                         {"ECHILD", ECHILD},
                                                         {"ENOLCK", ENOLCK},
                                                         {"EBADF", EBADF},
                                                         {"ENOENT", ENOENT},
                                                         {"EROFS", EROFS},
                                                         {"ENOBUFS", ENOBUFS},
                                                         {"EINTR", EINTR},
                                                         {"ECONNREFUSED", ECONNREFUSED}};
    for (const auto &n : names) {
        if (name == n.first)
            return n.second;
    }
    return 0;
}

// The rows. A call that cannot occur in a phase has no row for it there.
const std::vector<row> &rows()
{
    using enum phase;
    using enum then;
    // clang-format off
    static const std::vector<row> table = {
        // Start-up under strace -f: the invoker checks 0-2, holds SIGTERM
        // back, opens the output file, claims both pidfiles and forks; the
        // supervisor writes its pidfile, installs its handlers and forks the
        // first child, which writes the child pidfile and runs the command.
        // (The supervisor's first pipe, fork and ppoll count as the invoker's
        // pipe, fork and wait do, so strace cannot fail one of them alone: the
        // restart and running rows cover the supervisor's.)
        {.where = start_up, .call = "fcntl", .error = "EINVAL", .when = {1}, .outcome = start_fails,
         .says = "kovrel: fcntl: %m", .sampled = true},
        {.where = start_up, .call = "rt_sigprocmask", .error = "EINVAL", .when = {1}, .outcome = start_fails,
         .says = "kovrel: sigprocmask: %m", .sampled = true},
        {.where = start_up, .call = "rt_sigprocmask", .error = "EINVAL", .when = {2}, .outcome = start_fails,
         .says = "kovrel: sigprocmask: %m"},
        {.where = start_up, .call = "rt_sigprocmask", .error = "EINVAL", .when = {2}, .outcome = start_fails,
         .says = "kovrel: sigprocmask: %m", .both_report = true},
        {.where = start_up, .call = "openat", .error = "EACCES", .when = {1}, .outcome = start_fails,
         .says = "kovrel: open: %m", .status = 7, .path = "out.log"},
        {.where = start_up, .call = "openat", .error = "EMFILE", .when = {1}, .outcome = start_fails,
         .says = "kovrel: pidfile ``c.pid'': %m", .status = 2, .path = "c.pid", .sampled = true},
        {.where = start_up, .call = "openat", .error = "EMFILE", .when = {1}, .outcome = start_fails,
         .says = "kovrel: ppidfile ``s.pid'': %m", .status = 2, .path = "s.pid"},
        {.where = start_up, .call = "flock", .error = "ENOLCK", .when = {1}, .outcome = start_fails,
         .says = "kovrel: pidfile ``c.pid'': %m", .status = 2, .path = "c.pid"},
        {.where = start_up, .call = "flock", .error = "ENOLCK", .when = {1}, .outcome = start_fails,
         .says = "kovrel: ppidfile ``s.pid'': %m", .status = 2, .path = "s.pid"},
        {.where = start_up, .call = "ftruncate", .error = "EIO", .when = {1}, .outcome = start_fails,
         .says = "kovrel: pidfile ``c.pid'': %m", .status = 2, .path = "c.pid"},
        {.where = start_up, .call = "ftruncate", .error = "EIO", .when = {1}, .outcome = start_fails,
         .says = "kovrel: ppidfile ``s.pid'': %m", .status = 2, .path = "s.pid"},
        {.where = start_up, .call = "pwrite64", .error = "ENOSPC", .when = {1}, .outcome = start_fails,
         .says = "kovrel: pidfile ``c.pid'': %m", .status = 2, .path = "c.pid", .sampled = true},
        {.where = start_up, .call = "pwrite64", .error = "ENOSPC", .when = {1}, .outcome = start_fails,
         .says = "kovrel: ppidfile ``s.pid'': %m", .status = 2, .path = "s.pid"},
        {.where = start_up, .call = "pipe2", .error = "EMFILE", .when = {1}, .outcome = start_fails,
         .says = "kovrel: daemon: %m"},
        {.where = start_up, .call = "clone", .error = "EAGAIN", .when = {1}, .outcome = start_fails,
         .says = "kovrel: daemon: %m", .sampled = true},
        {.where = start_up, .call = "setsid", .error = "EPERM", .when = {1}, .outcome = start_fails,
         .says = "kovrel: daemon: %m"},
        {.where = start_up, .call = "rt_sigaction", .error = "EINVAL", .when = {1, 2, 3},
         .outcome = start_fails, .says = "kovrel: sigaction: %m"},
        {.where = start_up, .call = "dup2", .error = "EBADF", .when = {1, 2}, .outcome = start_fails,
         .says = "kovrel: dup2: %m"},
        {.where = start_up, .call = "setpgid", .error = "EPERM", .when = {1}, .outcome = start_fails,
         .says = "kovrel: setpgid: %m"},
        {.where = start_up, .call = "prctl", .error = "EINVAL", .when = {1}, .outcome = start_fails,
         .says = "kovrel: prctl: %m"},
        // A stop that came first would have ended the child there; none did.
        {.where = start_up, .call = "rt_sigpending", .error = "EINVAL", .when = {1}, .outcome = runs_on,
         .says = ""},
        {.where = start_up, .call = "execve", .error = "ENOENT", .when = {1}, .outcome = start_fails,
         .says = "kovrel: {cmd}: %m", .path = "{cmd}"},
        {.where = start_up, .call = "setgroups", .error = "EPERM", .when = {1}, .outcome = start_fails,
         .says = "kovrel: failed to set user environment", .user = true},
        {.where = start_up, .call = "setgid", .error = "EPERM", .when = {1}, .outcome = start_fails,
         .says = "kovrel: failed to set user environment", .user = true, .sampled = true},
        {.where = start_up, .call = "setuid", .error = "EPERM", .when = {1}, .outcome = start_fails,
         .says = "kovrel: failed to set user environment", .user = true},
        // The log socket is the C library's: a failure costs records, silently.
        {.where = start_up, .call = "socket", .error = "EMFILE", .when = {1}, .outcome = runs_on, .says = "",
         .syslog = true, .sampled = true},
        {.where = start_up, .call = "connect", .error = "ECONNREFUSED", .when = {1}, .outcome = runs_on,
         .says = "", .syslog = true},
        // Running: the command prints a line, waits, then ticks twenty lines
        // 20 ms apart; the supervisor waits for input (the wait strace
        // interrupts when it attaches is the first ppoll), reads and writes.
        {.where = running, .call = "read", .error = "EIO", .when = {1, 2, 10}, .outcome = ends,
         .says = "kovrel: read: %m", .lossy = true, .sampled = true},
        {.where = running, .call = "write", .error = "ENOSPC", .when = {1, 2, 10}, .outcome = runs_on,
         .says = "kovrel: write: %m", .path = "out.log", .lossy = true, .sampled = true},
        {.where = running, .call = "write", .error = "EIO", .when = {3}, .outcome = runs_on,
         .says = "kovrel: write: %m", .path = "out.log", .lossy = true},
        {.where = running, .call = "ppoll", .error = "EINVAL", .when = {1, 2, 10}, .outcome = ends,
         .says = "kovrel: ppoll: %m", .lossy = true},
        {.where = running, .call = "rt_sigprocmask", .error = "EINVAL", .when = {1, 2, 10}, .outcome = ends,
         .says = "kovrel: sigprocmask: %m", .lossy = true, .sampled = true},
        // The clock that bounds an output call is set again at the next step.
        {.where = running, .call = "setitimer", .error = "EINVAL", .when = {1, 2}, .outcome = runs_on,
         .says = ""},
        {.where = running, .call = "sendto", .error = "ENOBUFS", .when = {1, 2, 10}, .outcome = runs_on,
         .says = "", .syslog = true, .sampled = true},
        // Waiting for the child: the command closed its output and ends when
        // told; the supervisor waits for it, collects it and ends, status 1.
        {.where = child_wait, .call = "ppoll", .error = "EINVAL", .when = {1}, .outcome = ends,
         .says = "kovrel: ppoll: %m"},
        {.where = child_wait, .call = "waitid", .error = "ECHILD", .when = {1}, .outcome = ends,
         .says = "kovrel: waitid: %m", .sampled = true},
        {.where = child_wait, .call = "rt_sigprocmask", .error = "EINVAL", .when = {1, 2}, .outcome = ends,
         .says = "kovrel: sigprocmask: %m"},
        {.where = child_wait, .call = "unlinkat", .error = "EACCES", .when = {1}, .outcome = ends,
         .says = "kovrel: pidfile ``c.pid'': %m", .left = "c.pid", .sampled = true},
        {.where = child_wait, .call = "unlinkat", .error = "EROFS", .when = {2}, .outcome = ends,
         .says = "kovrel: ppidfile ``s.pid'': %m", .left = "s.pid"},
        // Restart (-R 2 over a command that prints "run" and ends), strace
        // attached in the pause: the pause, then a new pipe and child; the
        // child writes its pidfile, points its streams at the pipe (after
        // which its messages travel the pipe) and runs the command.
        {.where = restart, .call = "ppoll", .error = "EINVAL", .when = {1}, .outcome = ends,
         .says = "kovrel: nanosleep: %m"},
        {.where = restart, .call = "pipe2", .error = "EMFILE", .when = {1}, .outcome = runs_on,
         .says = "kovrel: pipe: %m", .sampled = true, .retried = true},
        {.where = restart, .call = "fcntl", .error = "EPERM", .when = {1}, .outcome = runs_on, .says = ""},
        {.where = restart, .call = "fcntl", .error = "EBADF", .when = {2, 4}, .outcome = runs_on,
         .says = "kovrel: pipe: %m", .retried = true},
        {.where = restart, .call = "clone", .error = "EAGAIN", .when = {1}, .outcome = runs_on,
         .says = "kovrel: fork: %m", .sampled = true, .retried = true},
        // The supervisor's setpgid and the child's both fail (strace counts
        // per process): the child says so and does not run the command.
        {.where = restart, .call = "setpgid", .error = "EPERM", .when = {1}, .outcome = runs_on,
         .says = "kovrel: setpgid: %m", .child = true},
        {.where = restart, .call = "prctl", .error = "EINVAL", .when = {1}, .outcome = runs_on,
         .says = "kovrel: prctl: %m", .child = true, .relayed = true},
        {.where = restart, .call = "pwrite64", .error = "ENOSPC", .when = {1}, .outcome = runs_on,
         .says = "kovrel: pidfile ``c.pid'': %m", .path = "c.pid", .child = true, .sampled = true},
        {.where = restart, .call = "ftruncate", .error = "EIO", .when = {1}, .outcome = runs_on,
         .says = "kovrel: pidfile ``c.pid'': %m", .path = "c.pid", .child = true},
        {.where = restart, .call = "rt_sigaction", .error = "EINVAL", .when = {1, 7}, .outcome = runs_on,
         .says = "kovrel: sigaction: %m", .child = true},
        {.where = restart, .call = "dup2", .error = "EBADF", .when = {1}, .outcome = runs_on,
         .says = "kovrel: dup2: %m", .child = true, .sampled = true},
        {.where = restart, .call = "dup2", .error = "EBADF", .when = {2}, .outcome = runs_on,
         .says = "kovrel: dup2: %m", .child = true, .relayed = true},
        {.where = restart, .call = "execve", .error = "EACCES", .when = {1}, .outcome = runs_on,
         .says = "kovrel: {cmd}: %m", .path = "{cmd}", .child = true, .relayed = true},
        {.where = restart, .call = "setuid", .error = "EPERM", .when = {1}, .outcome = runs_on,
         .says = "kovrel: failed to set user environment", .child = true, .user = true},
        // Stopping: a SIGTERM to a supervisor over a shell whose TERM trap
        // says "bye" and exits; the supervisor forwards it, relays the last
        // words, collects the command and removes its pidfiles. (The first
        // ppoll is the wait strace interrupts when it attaches.)
        // The group cannot be signalled: the command alone gets SIGTERM
        // (1); SIGCONT does not reach it (2), and it needs none.
        {.where = stopping, .call = "kill", .error = "EPERM", .when = {1, 2}, .outcome = ends, .says = ""},
        // The stop's clock does not start: a command that ends on SIGTERM
        // still ends the stop.
        {.where = stopping, .call = "setitimer", .error = "EINVAL", .when = {1}, .outcome = ends, .says = ""},
        {.where = stopping, .call = "read", .error = "EIO", .when = {1, 2}, .outcome = ends,
         .says = "kovrel: read: %m", .lossy = true},
        {.where = stopping, .call = "write", .error = "EIO", .when = {1}, .outcome = ends,
         .says = "kovrel: write: %m", .path = "out.log", .lossy = true, .sampled = true},
        {.where = stopping, .call = "ppoll", .error = "EINVAL", .when = {2}, .outcome = ends,
         .says = "kovrel: ppoll: %m", .lossy = true},
        {.where = stopping, .call = "rt_sigprocmask", .error = "EINVAL", .when = {1, 2}, .outcome = ends,
         .says = "kovrel: sigprocmask: %m", .lossy = true},
        {.where = stopping, .call = "waitid", .error = "EINVAL", .when = {1}, .outcome = ends,
         .says = "kovrel: waitid: %m"},
        // The process table cannot be read: the group counts as gone.
        {.where = stopping, .call = "openat", .error = "EMFILE", .when = {1}, .outcome = ends, .says = "",
         .path = "/proc"},
        {.where = stopping, .call = "unlinkat", .error = "EACCES", .when = {1}, .outcome = ends,
         .says = "kovrel: pidfile ``c.pid'': %m", .left = "c.pid"},
        {.where = stopping, .call = "unlinkat", .error = "EACCES", .when = {2}, .outcome = ends,
         .says = "kovrel: ppidfile ``s.pid'': %m", .left = "s.pid", .sampled = true},
    };
    // clang-format on
    return table;
}

const char *phase_name(phase p)
{
    switch (p) {
    case phase::start_up: return "start-up";
    case phase::running: return "running";
    case phase::child_wait: return "waiting for the child";
    case phase::restart: return "restart";
    case phase::stopping: return "stopping";
    }
    return "?";
}

struct fault_case {
    const row *r;
    int when;
};

std::string describe(const fault_case &c);

// The cases of every row, or of the sampled rows; KOVREL_FAULTS_ONLY (a
// piece of a case's description, e.g. "restart: fcntl") keeps only those
// that hold it, to replay a failure.
std::vector<fault_case> cases(bool sample_only)
{
    const char *only = getenv("KOVREL_FAULTS_ONLY");
    std::vector<fault_case> out;
    for (const row &r : rows()) {
        if (sample_only && !r.sampled)
            continue;
        for (int when : r.when) {
            fault_case c = {&r, when};
            if (only == nullptr || describe(c).find(only) != std::string::npos)
                out.push_back(c);
        }
    }
    return out;
}

std::string describe(const fault_case &c)
{
    return std::string(phase_name(c.r->where)) + ": " + c.r->call + " " + c.r->error + " at " +
           std::to_string(c.when) + (c.r->path != nullptr ? std::string(" on ") + c.r->path : "") +
           (c.r->both_report ? ", the child reporting too" : "");
}

std::string replace_all(std::string s, const std::string &what, const std::string &with)
{
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

// The one line a row expects, or "".
std::string expected_line(const row &r, const std::string &command)
{
    std::string line = replace_all(r.says, "%m", strerror(errno_of(r.error)));
    return replace_all(line, "{cmd}", command);
}

const char *strace_path()
{
    return access("/usr/bin/strace", X_OK) == 0 ? "/usr/bin/strace" : nullptr;
}

// strace's options for a row: only the call traced, its error injected at
// the given occurrence, limited to one file of the run when the row says so.
std::vector<std::string> strace_args(const fault_case &c, const std::string &dir, bool follow)
{
    std::vector<std::string> args = {strace_path(), "-qq", "-o", dir + "/strace.log", "-e", "signal=none"};
    if (follow)
        args.push_back("-f");
    // A file is named as kovrel names it (relative, for the open) and as its
    // descriptor leads to it (absolute, for the calls on the descriptor).
    if (c.r->path != nullptr && strcmp(c.r->path, "{cmd}") == 0)
        args.insert(args.end(), {"-P", ts::standin_bin()});
    else if (c.r->path != nullptr)
        args.insert(args.end(), {"-P", c.r->path, "-P", dir + "/" + c.r->path});
    std::string traced = c.r->call;
    if (c.r->both_report) {
        // The child dawdles before it looks for its supervisor (prctl comes
        // just before), the invoker longer before its first look at the
        // channel (ppoll), so that both reports are there when it reads.
        traced += ",prctl,ppoll";
        args.insert(args.end(),
                    {"-e", "inject=prctl:delay_enter=" + std::to_string(ts::patience(100) * 1000), "-e",
                     "inject=ppoll:delay_enter=" + std::to_string(ts::patience(400) * 1000) + ":when=1"});
    }
    args.insert(args.end(), {"-e", "trace=" + traced, "-e",
                             std::string("inject=") + c.r->call + ":error=" + c.r->error +
                                 ":when=" + std::to_string(c.when)});
    return args;
}

// What the run's own standard error says beyond the expected line (each of
// its lines must be that line); "" when nothing else.
std::string unexpected_lines(const std::string &err, const std::string &expected, bool required)
{
    std::string out;
    std::size_t seen = 0;
    for (const std::string &line : ts::lines_of(err)) {
        if (!expected.empty() && line == expected)
            ++seen;
        else
            out += "\n  " + line;
    }
    if (required && !expected.empty() && seen == 0)
        out += "\n  (missing: " + expected + ")";
    return out;
}

// Lines of got each a whole line of want, in want's order.
bool whole_lines_in_order(const std::string &got, const std::string &want)
{
    std::vector<std::string> w = ts::lines_of(want);
    std::size_t at = 0;
    if (!got.empty() && got.back() != '\n')
        return false;
    for (const std::string &line : ts::lines_of(got)) {
        while (at < w.size() && w[at] != line)
            ++at;
        if (at == w.size())
            return false;
        ++at;
    }
    return true;
}

struct run_context {
    std::string dir;
    stress::outcome o;
    void fail(const std::string &what)
    {
        if (o.failure.empty())
            o.failure = what;
        else
            o.failure += "; " + what;
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// What strace said on its standard error but for the debug lines of each
// event it waited for, which its debug log (-d, for the attach) adds there.
std::string strace_messages(const std::string &path)
{
    std::string out;
    for (const std::string &line : ts::lines_of(ts::read_file(path))) {
        if (line.rfind("strace: [wait(", 0) != 0 && line.rfind("strace: next_event: ", 0) != 0)
            out += line + "\n";
    }
    return out;
}

// Whether strace's debug log shows it tracing pid: an event it waited for
// after it set pid up. (It has seized pid, and TracerPid names it, a moment
// before that: it still interrupts pid and sets it up, and a call made in
// that moment goes untraced.) pid was waiting in a call when interrupted, so
// that event comes at once, as the call is restarted.
bool tracing(const std::string &debug, pid_t pid)
{
    std::size_t set_up = debug.find("pid " + std::to_string(pid) + " has TCB_STARTUP");
    return set_up != std::string::npos &&
           debug.find("= " + std::to_string(pid) + "] ", set_up) != std::string::npos;
}

// Attaches strace to pid; its id once it traces pid's calls (or pid ended
// at once, the fault being in the wait strace interrupts), or -1.
pid_t attach(const fault_case &c, run_context &ctx, pid_t pid)
{
    std::vector<std::string> args = strace_args(c, ctx.dir, c.r->child);
    args.insert(args.end(), {"-d", "-p", std::to_string(pid)});
    ts::spawn_options opts;
    opts.cwd = ctx.dir;
    opts.stderr_path = ctx.path("strace.err");
    pid_t tracer = ts::spawn(args, opts);
    if (!ts::wait_until(
            [&] { return tracing(ts::read_file(ctx.path("strace.err")), pid) || !ts::alive(pid); },
            ts::patience(5000))) {
        ctx.fail("strace did not attach: " + strace_messages(ctx.path("strace.err")));
        return -1;
    }
    return tracer;
}

// Ends the supervisor with one SIGTERM within bound_ms; returns its exit status or -1.
int stop(run_context &ctx, pid_t sup, int bound_ms)
{
    long sent = ts::now_ms();
    int status = -1;
    if (std::string left = ts::stop(sup, bound_ms, &status); !left.empty()) {
        ctx.fail(left);
        return -1;
    }
    ctx.o.value = std::max(ctx.o.value, ts::now_ms() - sent);
    return status;
}

void check_end(run_context &ctx, int status, const row &r)
{
    if (status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 1))
        ctx.fail("supervisor wait status " + std::to_string(status) + ", not exit status 1");
    for (const char *name : {"c.pid", "s.pid"}) {
        bool left = r.left != nullptr && strcmp(r.left, name) == 0;
        if (!left && ts::file_exists(ctx.path(name)))
            ctx.fail(std::string(name) + " left behind");
        if (left && ts::read_file(ctx.path(name)) != "")
            ctx.fail(std::string(name) + " left naming " + ts::read_file(ctx.path(name)) + ", not emptied");
    }
}

void check_err(run_context &ctx, const row &r, bool required)
{
    std::string err = ts::read_file(ctx.path("kovrel.err"));
    if (err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos)
        ctx.fail("sanitizer report: " + err.substr(0, 600));
    std::string line = expected_line(r, ts::standin_bin());
    std::string extra = unexpected_lines(err, line, required && !r.relayed);
    if (!extra.empty())
        ctx.fail("standard error:" + extra);
    if (r.relayed && ts::count_of(ts::read_file(ctx.path("out.log")), line + "\n") == 0)
        ctx.fail("out.log lacks the relayed message " + line);
}

void check_output(run_context &ctx, const row &r, const std::string &want)
{
    std::string got = ts::read_file(ctx.path("out.log"));
    // The stopped shell may report the end of its own child, which the stop
    // reached in the command's process group.
    if (r.where == phase::stopping)
        got = replace_all(got, "Terminated\n", "");
    if (r.lossy ? !whole_lines_in_order(got, want) : got != want)
        ctx.fail("out.log: [" + got.substr(0, 300) + "], wanted [" + want.substr(0, 300) + "]");
}

// Waits for the tracer to go with its tracee, killing it when it stays.
void end_tracer(pid_t tracer)
{
    if (tracer <= 0)
        return;
    int status;
    if (!ts::wait_exit(tracer, &status, ts::patience(3000))) {
        kill(tracer, SIGKILL);
        ts::wait_exit(tracer, &status, ts::patience(3000));
    }
}

// The options a row's runs share: -o out.log, and -u or -S when it says so.
std::vector<std::string> row_options(const row &r)
{
    std::vector<std::string> options = {"-o", "out.log"};
    if (r.user)
        options.insert(options.end(), {"-u", "nobody"});
    if (r.syslog)
        options.push_back("-S");
    return options;
}

constexpr int STOP_BOUND_MS = 2000;  // a command that ends on SIGTERM, plus a second
constexpr int LATE_BOUND_MS = 11000; // whatever the command does

void start_up_case(const fault_case &c, run_context &ctx)
{
    std::vector<std::string> args = strace_args(c, ctx.dir, true);
    args.insert(args.end(), {ts::kovrel_bin(), "-p", "c.pid", "-P", "s.pid"});
    std::vector<std::string> options = row_options(*c.r);
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {ts::standin_bin(), "out:one", "await:go", "out:two", "sleep:60000"});
    ts::spawn_options opts;
    opts.cwd = ctx.dir;
    opts.stdout_path = ctx.path("kovrel.out");
    opts.stderr_path = ctx.path("kovrel.err");
    opts.leak_check = false; // LeakSanitizer cannot run under a tracer
    pid_t tracer = ts::spawn(args, opts);
    const row &r = *c.r;
    int status = -1;
    if (r.outcome == then::start_fails) {
        // strace ends with the invoker's status once every traced process is gone.
        if (!ts::wait_exit(tracer, &status, ts::patience(10000))) {
            ctx.fail("still running: " + ts::wait_descendants_gone(0));
            end_tracer(tracer);
            return;
        }
        if (ts::exit_code(status) != r.status)
            ctx.fail("invoker status " + std::to_string(ts::exit_code(status)) + ", wanted " +
                     std::to_string(r.status));
        check_err(ctx, r, true);
        check_end(ctx, -1, r);
        // What the child said after its streams went to the pipe is relayed.
        std::string extra =
            unexpected_lines(ts::read_file(ctx.path("out.log")), expected_line(r, ts::standin_bin()), false);
        if (!extra.empty())
            ctx.fail("the command ran:" + extra);
        return;
    }
    pid_t sup = -1;
    if (!ts::wait_until(
            [&] {
                return (sup = ts::read_pidfile(ctx.path("s.pid"))) > 0 &&
                       ts::read_file(ctx.path("out.log")) == "one\n";
            },
            ts::patience(10000))) {
        ctx.fail("did not start: " + ts::read_file(ctx.path("kovrel.err")));
        end_tracer(tracer);
        return;
    }
    ts::write_file(ctx.path("go"), "");
    ts::wait_until([&] { return ts::read_file(ctx.path("out.log")) == "one\ntwo\n"; }, ts::patience(5000));
    status = stop(ctx, sup, ts::patience(STOP_BOUND_MS));
    check_end(ctx, status, r);
    check_err(ctx, r, true);
    check_output(ctx, r, "one\ntwo\n");
    end_tracer(tracer);
}

std::string ticks(int n)
{
    std::string s;
    for (int i = 1; i <= n; ++i)
        s += "tick " + std::to_string(i) + "\n";
    return s;
}

// The supervisor, started without a tracer; -1 when it did not start.
pid_t supervisor(run_context &ctx, const std::vector<std::string> &args)
{
    ts::spawn_options opts;
    opts.leak_check = false;
    ts::supervised s = ts::start(ctx.dir, args, opts);
    return ts::started(s) ? s.sup : -1;
}

void attached_case(const fault_case &c, run_context &ctx)
{
    const row &r = *c.r;
    std::vector<std::string> args = row_options(r);
    std::string want;
    switch (r.where) {
    case phase::running:
        args.insert(args.end(),
                    {ts::standin_bin(), "out:one", "await:go", "tick:20:20", "touch:ticked", "sleep:60000"});
        want = "one\n" + ticks(20);
        break;
    case phase::child_wait:
        args.insert(args.end(), {ts::standin_bin(), "out:one", "close-out", "touch:closed", "await:go"});
        want = "one\n";
        break;
    case phase::restart:
        args.insert(args.end(), {"-R", "2", ts::standin_bin(), "out:run"});
        want = r.outcome == then::ends ? "run\n" : "run\nrun\n";
        break;
    default:
        args.insert(args.end(), {"/bin/sh", "-c",
                                 "trap 'echo bye; exit 0' TERM; echo one; while :; do sleep 0.05; done"});
        want = "one\nbye\n";
    }
    pid_t sup = supervisor(ctx, args);
    if (sup <= 0) {
        ctx.fail("did not start");
        return;
    }
    // Into the phase.
    bool there = false;
    if (r.where == phase::child_wait)
        there = ts::wait_until([&] { return ts::file_exists(ctx.path("closed")); }, ts::patience(5000));
    else if (r.where == phase::restart)
        there = ts::wait_until(
            [&] { return ts::read_file(ctx.path("out.log")) == "run\n" && ts::children_of(sup).empty(); },
            ts::patience(5000));
    else
        there =
            ts::wait_until([&] { return ts::read_file(ctx.path("out.log")) == "one\n"; }, ts::patience(5000));
    if (!there) {
        ctx.fail("the phase was not reached: out.log [" + ts::read_file(ctx.path("out.log")) + "]");
        stop(ctx, sup, ts::patience(LATE_BOUND_MS));
        return;
    }
    ts::wait_until([&] { return ts::stat_of(sup).state == 'S'; }, ts::patience(1000));
    pid_t tracer = attach(c, ctx, sup);
    if (tracer == -1) {
        stop(ctx, sup, ts::patience(LATE_BOUND_MS));
        return;
    }
    int status = -1;
    if (r.where == phase::stopping) {
        status = stop(ctx, sup, ts::patience(STOP_BOUND_MS));
    } else {
        ts::write_file(ctx.path("go"), "");
        if (r.outcome == then::ends) {
            if (!ts::wait_exit(sup, &status, ts::patience(5000))) {
                ctx.fail("the supervisor did not end by itself");
                status = stop(ctx, sup, ts::patience(LATE_BOUND_MS));
            }
        } else {
            // The fault has had its effect once the last line or the message is there.
            std::string line = expected_line(r, ts::standin_bin());
            ts::wait_until(
                [&] {
                    std::string out = ts::read_file(ctx.path("out.log"));
                    if (r.where == phase::running)
                        return out.size() >= 8 && out.compare(out.size() - 8, 8, "tick 20\n") == 0;
                    if (line.empty() || r.retried)
                        return out == want;
                    return ts::count_of(out + ts::read_file(ctx.path("kovrel.err")), line) > 0;
                },
                ts::patience(5000));
            if (!ts::alive(sup))
                ctx.fail("the supervisor ended");
            else
                status = stop(ctx, sup, ts::patience(STOP_BOUND_MS));
        }
    }
    check_end(ctx, status, r);
    check_err(ctx, r, true);
    if (r.where == phase::running && r.outcome == then::runs_on) {
        // The lines written after the fault arrive whole.
        std::string got = ts::read_file(ctx.path("out.log"));
        if (got.size() < 8 || got.compare(got.size() - 8, 8, "tick 20\n") != 0)
            ctx.fail("the last line did not arrive: [" + got.substr(0, 300) + "]");
    }
    if (r.where != phase::restart || r.outcome != then::runs_on || r.retried)
        check_output(ctx, r, want);
    end_tracer(tracer);
}

stress::outcome run_case(const fault_case &c, const std::string &dir)
{
    run_context ctx{dir, {}};
    ctx.o.category = describe(c);
    int home = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    int log = -1;
    std::string reason;
    if (c.r->syslog && (log = ts::private_dev_log(dir, &reason)) == -1) {
        ctx.fail("no private /dev/log: " + reason);
        close(home);
        return ctx.o;
    }
    // The log socket is read all along, as a log service would.
    std::atomic<bool> done = false;
    std::atomic<int> records = 0;
    std::thread reader;
    if (log != -1) {
        reader = std::thread([&] {
            std::string record;
            while (!done)
                records += ts::recv_record(log, &record, 20) ? 1 : 0;
            records += ts::drain_records(log);
        });
    }
    if (c.r->where == phase::start_up)
        start_up_case(c, ctx);
    else
        attached_case(c, ctx);
    if (log != -1) {
        done = true;
        reader.join();
        close(log);
        // One record per line, but for the one a failed send may cost.
        int lines = static_cast<int>(ts::lines_of(ts::read_file(ctx.path("out.log"))).size());
        if (records < lines - 1)
            ctx.fail(std::to_string(records) + " records for " + std::to_string(lines) + " lines");
        // Back to the worker's own mount namespace for its next case, once
        // the joined reader is gone from the kernel's view too (setns refuses
        // a process with more than one thread).
        ts::wait_until([] { return ts::proc_status(getpid(), "Threads") == "1"; }, ts::patience(2000));
        if (setns(home, CLONE_NEWNS) == -1)
            ctx.fail(std::string("back to the mount namespace: ") + strerror(errno));
    }
    close(home);
    // Nothing of the run may be left: a supervisor that ended by itself takes
    // its command with it.
    std::string left = ts::wait_descendants_gone(ts::patience(2000));
    if (!left.empty())
        ctx.fail("left running: " + left);
    ts::kill_descendants();
    if (!ctx.o.failure.empty())
        ctx.o.failure = describe(c) + ": " + ctx.o.failure +
                        "\n  strace: " + ts::read_file(ctx.path("strace.log")).substr(0, 800) +
                        strace_messages(ctx.path("strace.err"));
    return ctx.o;
}

} // namespace

TEST(Faults, EverySystemCallFailsOnce)
{
    if (!ts::is_root())
        GTEST_SKIP() << "needs root to trace the supervisor with strace";
    if (strace_path() == nullptr)
        GTEST_SKIP() << "strace is not installed (scripts/deps.sh test installs it)";
    ts::scope sc;
    std::vector<fault_case> all = cases(ts::sanitized());
    if (ts::sanitized())
        stress::figure("every system call fails once: sanitizer build, the sampled " +
                       std::to_string(all.size()) + " of " + std::to_string(cases(false).size()) + " cases");
    stress::tally t = stress::run_parallel(
        sc.dir, static_cast<int>(all.size()),
        [&](int index, std::mt19937_64 &, const std::string &run_dir) {
            return run_case(all[index], run_dir);
        },
        ts::patience(600000));
    stress::figure("every system call fails once: " + t.summary() + ", slowest stop " +
                   std::to_string(t.max_value) + " ms");
    // Each case is a behaviour of its own: every failure is shown.
    EXPECT_TRUE(t.complete) << "time ran out";
    EXPECT_EQ(t.runs, static_cast<int>(all.size()));
    for (const std::string &failure : t.failures)
        ADD_FAILURE() << failure;
}
