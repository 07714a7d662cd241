// Helpers of the stress and fault suite: counts that scale, a launcher with
// full control of descriptors, umask and start instant, runs spread over a
// few worker processes, and readings of /proc.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

namespace stress {

// Whether the binaries under test carry AddressSanitizer (KOVREL_SANITIZED=1,
// set by the build for sanitizer builds).
bool sanitized();

// count * KOVREL_STRESS_SCALE (a number, default 1), at least 1.
int scaled(int count);

// The count for one part: normal, or sanitized_count in a sanitizer build
// (which is then said on stdout), times KOVREL_STRESS_SCALE.
int part_count(const char *part, int normal, int sanitized_count);

// Whether the kovrel processes of a part with many runs get LeakSanitizer's
// pass at exit: not in a sanitizer build, where it costs a tenth of a second
// a process and the parts with few runs check the same exits for leaks
// (which is then said on stdout).
bool leak_check_for(const char *part);

// How many runs go on at once (KOVREL_STRESS_JOBS, default 4).
int jobs();

// Milliseconds a bounded wait allows: ts::patience (KOVREL_PATIENCE, three
// times that under sanitizers).
int patience(int ms);

// The seed of this run's random choices (KOVREL_STRESS_SEED, or the clock),
// printed once so a failure can be replayed.
std::uint64_t seed();

void sleep_us(long us);

// Prints one line of figures on stdout, prefixed "[stress] ".
void figure(const std::string &text);

struct launch_options {
    int in = -1, out = -1, err = -1; // descriptors of ours for 0, 1, 2; -1: /dev/null
    std::string out_path, err_path;  // used when out / err are -1 and these are set
    std::string cwd;
    int gate = -1;         // read end: exec only once it reports end of input
    std::vector<int> keep; // further descriptors the process inherits
    int umask_value = -1;  // -1: inherit
    std::vector<std::string> env_extra;
    bool leak_check = true; // false: no LeakSanitizer pass at exit
};

// Starts argv[0] (a path) with exactly descriptors 0-2 plus keep open, the
// signal mask empty and SIGPIPE at its default. The environment carries
// sanitizer options that make a sanitizer report end the process with
// status SANITIZER_STATUS.
pid_t launch(const std::vector<std::string> &argv, const launch_options &opts);
constexpr int SANITIZER_STATUS = 86;

// kovrel with args, streams to dir/NAME.out and dir/NAME.err, cwd dir.
pid_t launch_kovrel(const std::string &dir, const std::string &name, const std::vector<std::string> &args,
                    launch_options opts = {});

// Starts kovrel with -p c.pid -P s.pid and args in dir, as launch_kovrel
// with the name "kovrel"; the supervisor's id once the invoker has ended
// with status 0, or -1 (a test failure) when it has not.
pid_t start_supervised(const std::string &dir, std::vector<std::string> args, launch_options opts = {});

// A process descriptor for pid (0-2 are never returned; -1 on failure).
int pidfd(pid_t pid);
// Waits up to timeout_ms for the process behind a pidfd to end (any parent).
bool pidfd_wait(int fd, int timeout_ms);

// Children of pid, from /proc/PID/task/PID/children.
std::vector<pid_t> children_of(pid_t pid);
// Resident set in kB and the number of open descriptors of pid.
long vm_rss_kb(pid_t pid);
int fd_count(pid_t pid);

// 64-bit FNV-1a of a file's bytes, and its size.
std::uint64_t file_hash(const std::string &path, long long *size);
// Offset of the first byte where two files differ, -1 when they are equal.
long long first_difference(const std::string &a, const std::string &b);

// Moves this process into a private mount namespace whose /dev is a tmpfs
// holding only null (no log). False with reason when that cannot be done.
bool private_dev_without_log(const std::string &dir, std::string *reason);

// One run's verdict: empty failure when it passed; category counts runs.
struct outcome {
    std::string category;
    std::string failure;
    long value = -1; // a measure of the run (the tally keeps the largest)
};

struct tally {
    int runs = 0;
    std::vector<std::string> failures;
    std::map<std::string, int> categories;
    std::map<std::string, int> failed_categories;
    long max_value = -1;
    long ms = 0;
    bool complete = true;
    std::string summary() const;
    // Expects all of total runs done in time, and reports every failure as a
    // test failure (the first few in full).
    void report(int total) const;
};

// Runs fn for every index in [0, total) spread over jobs() worker
// processes, each a child subreaper in its own directory dir/w<N>, each run
// given its own directory and a generator seeded from seed() and the index.
// A worker's processes are its own: after fn returns, anything left is
// reported and killed. on_idle, when set, is called in the parent between
// checks (for instance to drain a socket).
tally run_parallel(
    const std::string &dir, int total,
    const std::function<outcome(int index, std::mt19937_64 &rng, const std::string &run_dir)> &fn,
    int timeout_ms, const std::function<void()> &on_idle = {});

// Every live descendant of this process, by the children links of /proc
// (so a worker that is a subreaper sees its own runs only), and SIGKILL for
// all of them, reaping them.
std::vector<pid_t> descendants();
void kill_descendants();

// Waits until every descendant of this process is gone except those for
// which spare returns true, reaping ended children; a zombie whose parent
// is not this process is reported. Returns "" or what was left.
std::string wait_descendants_gone(int timeout_ms, const std::function<bool(pid_t)> &spare = {});

} // namespace stress
