// What the stress and fault suite adds to the harness of tests/support:
// counts that scale, and runs spread over a few worker processes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

namespace stress {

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

// The seed of this run's random choices (KOVREL_STRESS_SEED, or the clock),
// printed once so a failure can be replayed.
std::uint64_t seed();

// Prints one line of figures on stdout, prefixed "[stress] ".
void figure(const std::string &text);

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

} // namespace stress
