// The one harness of the tests that drive the real kovrel binary: a private
// directory, one launcher, supervised starts, /proc readings, the process
// tree below the test (walked, waited for, killed), waits with deadlines
// under one patience factor, the system's tools, and a private /dev/log.
#pragma once

#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ts {

// Paths of the binaries under test.
inline const char *kovrel_bin() { return KOVREL_BIN; }
inline const char *standin_bin() { return STANDIN_BIN; }

// A fresh directory under $TMPDIR (or /tmp), removed by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string &path);

// Makes this process a child subreaper, so detached descendants become its
// children when their parents end and can be waited for.
void become_subreaper();

// ---- patience ----

// Whether the binaries under test carry the sanitizers (KOVREL_SANITIZED=1,
// set by the build for sanitizer builds).
bool sanitized();

// Milliseconds a bounded wait allows: ms times KOVREL_PATIENCE (a number,
// default 1), and three times that under sanitizers. Every deadline and
// every "nothing happened" window of the tests goes through it, so a loaded
// machine can be given more time in one place.
int patience(int ms);

// Milliseconds of the monotonic clock, and sleeps that signals do not cut short.
long now_ms();
void sleep_us(long us);
inline void sleep_ms(long ms) { sleep_us(ms * 1000); }

// Polls cond every few milliseconds until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()> &cond, int timeout_ms);

// ---- the launcher ----

// Exit status a sanitizer report gives a launched process in a sanitizer
// build, so that it cannot pass for kovrel's ordinary status 1.
constexpr int SANITIZER_STATUS = 86;

struct spawn_options {
    int in = -1, out = -1, err = -1;                  // descriptors of ours for 0, 1, 2; -1: the paths
    std::string stdin_path, stdout_path, stderr_path; // empty: /dev/null
    std::string cwd;                                  // empty: inherit
    std::vector<std::string> env_extra;               // NAME=VALUE added, replacing the same name
    sigset_t *mask = nullptr;                         // signal mask for the new process; null: empty
    bool ignore_sigpipe = false;
    std::vector<int> ignored;      // further signals ignored in the new process
    std::vector<int> keep;         // descriptors inherited beyond 0, 1 and 2
    int umask_value = -1;          // -1: inherit
    int gate = -1;                 // read end: exec only once it reports end of input
    bool leak_check = true;        // false: no LeakSanitizer pass at exit
    std::function<bool()> prepare; // runs in the child last; false: status 126
};

// Starts argv[0] (a path) with exactly descriptors 0-2 plus keep open. In a
// sanitizer build a sanitizer report ends it with SANITIZER_STATUS.
pid_t spawn(const std::vector<std::string> &argv, const spawn_options &opts = {});

// A process descriptor for pid (-1 on failure), and a wait of up to
// timeout_ms for the process behind it to end (whoever its parent).
int pidfd(pid_t pid);
bool pidfd_wait(int fd, int timeout_ms);

// Waits up to timeout_ms for pid (a child of ours) to end; true and its wait
// status when it did.
bool wait_exit(pid_t pid, int *status, int timeout_ms);

// Exit status of a wait status, or -1 when it did not exit normally.
int exit_code(int status);

// kovrel with args, streams to dir/NAME.out and dir/NAME.err unless opts
// says otherwise, in dir unless opts says otherwise.
pid_t start_kovrel(const std::string &dir, const std::string &name, const std::vector<std::string> &args,
                   spawn_options opts = {});

struct run_result {
    pid_t pid = -1;
    int status = -1;       // wait status of the invoking process
    std::string out;       // its standard output, from a file
    std::string err;       // its standard error, from a file
    bool finished = false; // false when it did not end in time (it was killed)
};

// Runs kovrel as start_kovrel does (NAME "runN" when name is empty) and
// waits up to timeout_ms for the invoking process (not for what it detached).
run_result run_kovrel(const std::string &dir, const std::vector<std::string> &args, spawn_options opts = {},
                      int timeout_ms = patience(10000), const std::string &name = "");

// The invoking kovrel of r ended with exit status code and wrote err, and
// nothing else, on its standard error.
::testing::AssertionResult ended_with(const run_result &r, int code, const std::string &err);

// ---- a supervised kovrel ----

struct supervised {
    run_result run;
    pid_t sup = 0;   // from s.pid
    pid_t child = 0; // from c.pid; 0 when it has ended already
    // c.pid named the supervisor: the first child had ended, and the restart
    // pause had begun, by the time the invoker returned.
    bool child_gone = false;
};

// Runs kovrel with both pidfiles (s.pid, c.pid) in dir and its own streams
// in dir/NAME.out and dir/NAME.err, and finds what it left running.
supervised start(const std::string &dir, std::vector<std::string> args, spawn_options opts = {},
                 const std::string &name = "kovrel");

// The invoker ended with status 0 and both pidfiles were written.
::testing::AssertionResult started(const supervised &s);

// The detached supervisor without a pidfile: our only child once the
// invoking process has been collected, found whether it runs or has ended.
pid_t find_supervisor();

// Sends SIGTERM to sup (a child of ours) and waits up to timeout_ms for it
// to end, its wait status then in *status. "" when it ended, else what it
// is doing instead.
std::string stop(pid_t sup, int timeout_ms, int *status = nullptr);

// The exit status of the supervisor (sent signo first, when given), or -1
// when it did not end in time.
int supervisor_status(pid_t sup, int timeout_ms, int signo = 0);

// Waits until pid is gone. When it ends up as our child its wait status is
// stored and *collected set.
bool wait_gone(pid_t pid, int timeout_ms, int *status = nullptr, bool *collected = nullptr);

// The child the supervisor started after first, once dir/c.pid names it; 0
// when none came within timeout_ms.
pid_t next_child(const std::string &dir, pid_t first, int timeout_ms = patience(5000));

// The command is gone within timeout_ms and, when it ended as our child, it
// was ended by SIGTERM.
::testing::AssertionResult ended_by_term(pid_t child, int timeout_ms = patience(2000));

// The supervisor's process title becomes title within timeout_ms.
::testing::AssertionResult gets_title(pid_t sup, const std::string &title, int timeout_ms = patience(2000));

// The process sleeps: over 300 ms it uses at most two ticks and is in state S.
::testing::AssertionResult stays_idle(pid_t pid);

// The system call a process sleeps in, -1 when that cannot be seen.
long current_syscall(pid_t pid);
// Waits until the process sleeps in the given call (where /proc shows it).
bool wait_in_syscall(pid_t pid, long nr);

// Neither s.pid nor c.pid is left in dir.
void expect_pidfiles_gone(const std::string &dir);

// ---- /proc ----

// The fields of /proc/PID/stat the tests read; state 0 when it is gone.
struct proc_stat {
    char state = 0;
    pid_t ppid = -1, pgrp = -1, sid = -1;
    long tty = -1;               // tty_nr: 0 without a controlling terminal
    long utime = -1, stime = -1; // clock ticks
};
proc_stat stat_of(pid_t pid);

// A process that exists and is not a zombie.
bool alive(pid_t pid);
// A line's value from /proc/PID/status ("Uid", "Gid", "Groups", "SigBlk", ...).
std::string proc_status(pid_t pid, const std::string &field);
// What /proc/PID/NAME holds ("cmdline" with NULs as they are, "wchan", ...).
std::string proc_file(pid_t pid, const std::string &name);
// Where the link /proc/PID/NAME ("exe", "cwd", "fd/3") points, or "".
std::string proc_link(pid_t pid, const std::string &name);
// The number of open descriptors of pid, -1 when gone.
int fd_count(pid_t pid);
// The process title the supervisor gives itself: /proc/PID/cmdline up to the
// first NUL, without the padding.
std::string title_of(pid_t pid);

// ---- the process tree below the test ----

// Children of pid, from the children links of each of its threads.
std::vector<pid_t> children_of(pid_t pid);
// Every live descendant of this process, by the children links (so a
// subreaper sees its own processes only).
std::vector<pid_t> descendants();
// SIGKILLs and reaps every descendant, and reaps every zombie child.
void kill_descendants();
// Reaps ended children without waiting; returns how many.
int reap_children();
// Waits until every descendant of this process is gone except those for
// which spare returns true, reaping ended children; a zombie whose parent
// is not this process is reported. Returns "" or what was left.
std::string wait_descendants_gone(int timeout_ms, const std::function<bool(pid_t)> &spare = {});
inline bool wait_no_descendants(int timeout_ms) { return wait_descendants_gone(timeout_ms).empty(); }

// Test fixture body helpers: a temp dir plus subreaper, torn down with every
// process killed. Use as: ts::scope sc; ... ; (destructor cleans up).
struct scope {
    std::string dir;
    scope();
    ~scope();
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// ---- files ----

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// The lines of text, without their newlines; an unterminated last piece is
// a line too.
std::vector<std::string> lines_of(const std::string &text);
// How many times what occurs in text, not overlapping.
std::size_t count_of(const std::string &text, const std::string &what);

// The id a pidfile holds, or 0.
pid_t read_pidfile(const std::string &path);

// Whether someone holds the lock on the file at path, tested from outside
// like flock -n would.
bool locked(const std::string &path);
// The permission bits of path itself (not followed), or 0.
mode_t file_mode(const std::string &path);

// The key=value lines the stand-in's report:FILE step writes.
using report_map = std::map<std::string, std::string>;
report_map read_report(const std::string &path);
// The report once the file is there (it appears complete, by rename); empty
// when it does not appear within timeout_ms.
report_map wait_report(const std::string &path, int timeout_ms = patience(5000));
// Its pid= value, or -1.
pid_t report_pid(const report_map &r);
// Its fds= value: descriptor number to what it points at.
std::map<int, std::string> report_fds(const report_map &r);

// Runs fn with descriptor target (the one behind stream) sent to a file;
// returns what was written there.
std::string capture_fd(int target, FILE *stream, const std::function<void()> &fn);
inline std::string capture_stderr(const std::function<void()> &fn) { return capture_fd(2, stderr, fn); }
// The warning line the program prints for a failed call: "NAME: CALL: ERROR\n".
std::string warning(const char *call, int errnum);

// ---- the system's tools ----

// The full path of an installed tool, searched in PATH and the system's sbin
// directories; empty when it is not installed.
std::string find_tool(const std::string &name);

// Runs argv (argv[0] a path) in dir with its streams in files of dir and
// waits up to timeout_ms for it (killing it then: not finished). While
// waiting it also collects those of `adopt` that end as children of this
// process, so that a tool that waits for a process to vanish does not see a
// zombie; their wait statuses go to *adopted when it is given.
run_result run_tool(const std::string &dir, const std::vector<std::string> &argv, int timeout_ms = 20000,
                    const std::vector<pid_t> &adopt = {}, std::map<pid_t, int> *adopted = nullptr);

// ---- namespaces, /dev and syslog ----

// Whether this process may use namespaces and mounts as root.
bool is_root();

// Moves this process into a mount namespace of its own, so that only it and
// its descendants see the mounts it makes after this. False with reason when
// that cannot be done.
bool private_mount_namespace(std::string *reason);

// Inside a private mount namespace: a tmpfs on /dev holding null (the real
// one, bound back) and, when log_socket is given, log (that socket, bound
// there). False with reason when that cannot be done.
bool private_dev(const std::string &dir, const std::string &log_socket, std::string *reason);

// Moves this process into a private mount namespace where /dev is a tmpfs
// holding only null and log, log being a datagram socket of ours. Returns
// the socket descriptor, or -1 with reason set when that cannot be done (the
// caller skips).
int private_dev_log(const std::string &dir, std::string *reason);

// Receives one datagram from fd within timeout_ms; false on timeout.
bool recv_record(int fd, std::string *record, int timeout_ms);
// Receives every record already waiting on fd (none when fd is -1); returns
// how many.
int drain_records(int fd);

// A syslog record as the C library sends it to /dev/log:
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT".
struct record {
    int pri = -1;
    std::string tag;
    long pid = -1;
    std::string text;
};
bool parse_record(const std::string &raw, record *r);

// ---- terminals ----

// A new pseudo-terminal: its master's descriptor in *master and the path of
// its slave; "" when none can be had.
std::string open_pty(int *master);
// For a child about to run kovrel, as a login shell starts a command: a new
// session whose controlling terminal is the slave at path. The terminal's
// descriptor, or -1.
int take_terminal(const std::string &slave);

} // namespace ts
