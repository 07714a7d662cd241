// Helpers for tests that drive the real kovrel binary: a private directory,
// runs with captured streams, a subreaper to see detached processes, waits
// with deadlines, and a private /dev/log.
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

struct spawn_options {
    std::string stdin_path = "/dev/null";
    std::string stdout_path;  // empty: /dev/null
    std::string stderr_path;  // empty: /dev/null
    std::string cwd;          // empty: inherit
    std::vector<std::string> env_extra;  // NAME=VALUE added to the environment
    sigset_t *mask = nullptr;            // signal mask for the new process
    bool ignore_sigpipe = false;
    std::vector<int> ignored;            // further signals ignored in the new process
};

// Starts argv[0] (a path) with argv; returns the pid.
pid_t spawn(const std::vector<std::string> &argv, const spawn_options &opts = {});

// Waits up to timeout_ms for pid (a child of ours) to end; true and its wait
// status when it did.
bool wait_exit(pid_t pid, int *status, int timeout_ms);

struct run_result {
    pid_t pid = -1;
    int status = -1;       // wait status of the invoking process
    std::string out;       // its standard output, from a file
    std::string err;       // its standard error, from a file
    bool finished = false; // false when it did not end in time
};

// Runs kovrel with args in dir, streams captured to files in dir; waits up to
// timeout_ms for the invoking process (not for what it detached).
run_result run_kovrel(const std::string &dir, const std::vector<std::string> &args,
                      spawn_options opts = {}, int timeout_ms = 10000);

// Exit status of a wait status, or -1 when it did not exit normally.
int exit_code(int status);

// The invoking kovrel of r ended with exit status code and wrote err, and
// nothing else, on its standard error.
::testing::AssertionResult ended_with(const run_result &r, int code, const std::string &err);

// Milliseconds of the monotonic clock, and a sleep that signals do not cut short.
long now_ms();
void sleep_ms(long ms);

// Milliseconds a bounded wait allows: ms times KOVREL_PATIENCE (a number,
// default 1), and three times that under sanitizers (KOVREL_SANITIZED=1).
// Every deadline and every "nothing happened" window of the tests goes
// through it, so a loaded machine can be given more time in one place.
int patience(int ms);

// Polls cond every few milliseconds until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()> &cond, int timeout_ms);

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

// A process that exists and is not a zombie.
bool alive(pid_t pid);
// The state letter of /proc/PID/stat, or 0 when it is gone.
char proc_state(pid_t pid);
// A line's value from /proc/PID/status ("Uid", "Gid", "Groups", "SigBlk", ...).
std::string proc_status(pid_t pid, const std::string &field);
// /proc/PID/cmdline with NULs as they are.
std::string proc_cmdline(pid_t pid);
// Parent, session id of a process; -1 when gone.
pid_t proc_ppid(pid_t pid);
pid_t proc_sid(pid_t pid);

// Every live descendant of this process (by /proc parent links).
std::vector<pid_t> descendants();
// SIGKILLs and reaps every descendant, and reaps every zombie child.
void kill_descendants();
// Reaps ended children without waiting; returns how many.
int reap_children();
// Waits up to timeout_ms until no descendant is left, reaping ended children.
bool wait_no_descendants(int timeout_ms);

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

// Test fixture body helpers: a temp dir plus subreaper, torn down with every
// process killed. Use as: ts::scope sc; ... ; (destructor cleans up).
struct scope {
    std::string dir;
    scope();
    ~scope();
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// The key=value lines the stand-in's report:FILE step writes.
using report_map = std::map<std::string, std::string>;
report_map read_report(const std::string &path);
// The report once the file is there (it appears complete, by rename); empty
// when it does not appear within timeout_ms.
report_map wait_report(const std::string &path, int timeout_ms = 5000);
// Its pid= value, or -1.
pid_t report_pid(const report_map &r);
// Its fds= value: descriptor number to what it points at.
std::map<int, std::string> report_fds(const report_map &r);

// The process title the supervisor gives itself: /proc/PID/cmdline up to the
// first NUL, without the padding.
std::string title_of(pid_t pid);

// Whether someone holds the lock on the file at path, tested from outside
// like flock -n would.
bool locked(const std::string &path);
// The permission bits of path itself (not followed), or 0.
mode_t file_mode(const std::string &path);

// Runs fn with descriptor target (the one behind stream) sent to a file;
// returns what was written there.
std::string capture_fd(int target, FILE *stream, const std::function<void()> &fn);
inline std::string capture_stderr(const std::function<void()> &fn) { return capture_fd(2, stderr, fn); }
// The warning line the program prints for a failed call: "NAME: CALL: ERROR\n".
std::string warning(const char *call, int errnum);

// A syslog record as the C library sends it to /dev/log:
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT".
struct record {
    int pri = -1;
    std::string tag;
    long pid = -1;
    std::string text;
};
bool parse_record(const std::string &raw, record *r);

// Runs kovrel with args in a child that changes into dir and then calls
// prepare (status 126 when either fails) before it starts the binary; waits
// up to timeout_ms and kills it when it has not ended. Returns its wait
// status, or -1 when it did not end in time.
int run_kovrel_with(const std::string &dir, const std::vector<std::string> &args,
                    const std::function<bool()> &prepare, int timeout_ms = 10000);

// A new pseudo-terminal: its master's descriptor in *master and the path of
// its slave; "" when none can be had.
std::string open_pty(int *master);
// For a child about to run kovrel, as a login shell starts a command: a new
// session whose controlling terminal is the slave at path. The terminal's
// descriptor, or -1.
int take_terminal(const std::string &slave);

} // namespace ts
