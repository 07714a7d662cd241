// Helpers of the stress and fault suite; see stress.h.
#include "stress/stress.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace stress {

namespace {

// Returns null for a variable that is unset or set to the empty string, so an empty setting falls
// back to the caller's default.
const char *env(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// Keeps a failure text on one line of a worker's results file: newlines become " | " and tabs
// become spaces, so the tab-separated fields that run_parallel splits stay intact.
std::string escape(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string(" | ") : c == '\t' ? std::string(" ") : std::string(1, c);
    return out;
}

} // namespace

int scaled(int count)
{
    const char *v = env("KOVREL_STRESS_SCALE");
    double scale = v != nullptr ? strtod(v, nullptr) : 1.0;
    // The negated test also catches NaN, zero, negative values and unparsable text, which strtod
    // reads as 0. For example, a scale of 0.5 turns 3 into lround(1.5) = 2, and a scale of 0.1 on
    // 1 rounds to 0, which the max below raises to 1.
    if (!(scale > 0))
        scale = 1.0;
    return std::max(1, static_cast<int>(std::lround(count * scale)));
}

int part_count(const char *part, int normal, int sanitized_count)
{
    int base = normal;
    // The sanitizer count can only lower the base: a sanitized_count at or above normal is ignored
    // and nothing is printed.
    if (ts::sanitized() && sanitized_count < normal) {
        base = sanitized_count;
        figure(std::string(part) + ": sanitizer build, count lowered from " + std::to_string(normal) +
               " to " + std::to_string(sanitized_count) + " (KOVREL_STRESS_SCALE raises it)");
    }
    return scaled(base);
}

bool leak_check_for(const char *part)
{
    if (!ts::sanitized())
        return true;
    figure(std::string(part) + ": sanitizer build, LeakSanitizer's pass at exit left out here (the fault, "
                               "hygiene, relay and restart parts keep it for the same exits)");
    return false;
}

int jobs()
{
    const char *v = env("KOVREL_STRESS_JOBS");
    // atoi reads junk as 0, and the clamp then makes that 1.
    int n = v != nullptr ? atoi(v) : 4;
    return std::clamp(n, 1, 64);
}

std::uint64_t seed()
{
    // The function-local static is computed and printed once per process; run_parallel calls
    // seed() before forking, so the workers inherit the value and the line appears once. strtoull
    // with base 0 also accepts 0x hex.
    static std::uint64_t value = [] {
        const char *v = env("KOVREL_STRESS_SEED");
        std::uint64_t s = v != nullptr ? strtoull(v, nullptr, 0)
                                       : static_cast<std::uint64_t>(time(nullptr)) ^ (getpid() * 2654435761u);
        figure("seed " + std::to_string(s) + " (KOVREL_STRESS_SEED replays it)");
        return s;
    }();
    return value;
}

void figure(const std::string &text)
{
    printf("[stress] %s\n", text.c_str());
    fflush(stdout);
}

std::uint64_t file_hash(const std::string &path, long long *size)
{
    // The 64-bit FNV-1a offset basis; each byte is XORed in, then multiplied by the FNV prime. A
    // file that cannot be opened gives 0 with size 0; a read error ends the loop with the hash of
    // what was read so far.
    std::uint64_t h = 14695981039346656037ull;
    *size = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return 0;
    std::vector<unsigned char> buf(1 << 20);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            h ^= buf[static_cast<std::size_t>(i)];
            h *= 1099511628211ull;
        }
        *size += n;
    }
    close(fd);
    return h;
}

// Reads a chunk of a, then fills b up to that same count (reads of b may come back short). A file
// that cannot be opened reads as empty. For a="abc" and b="abx" the result is 2. For a="ab" and
// b="abc" the first chunk matches and offset becomes 2; the next read of a gives 0, one extra byte
// of b remains, so the result is 2.
long long first_difference(const std::string &a, const std::string &b)
{
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    long long offset = 0;
    long long result = -1;
    for (;;) {
        ssize_t na = fa != -1 ? read(fa, ba.data(), ba.size()) : 0;
        ssize_t nb = 0;
        while (fb != -1 && nb < na) {
            ssize_t r = read(fb, bb.data() + nb, static_cast<std::size_t>(na - nb));
            if (r <= 0)
                break;
            nb += r;
        }
        if (na == 0 && nb == 0) {
            char extra;
            if (fb != -1 && read(fb, &extra, 1) == 1)
                result = offset;
            break;
        }
        ssize_t same = 0;
        while (same < std::min(na, nb) &&
               ba[static_cast<std::size_t>(same)] == bb[static_cast<std::size_t>(same)])
            ++same;
        // If b runs short of a, the difference is placed where b ended (or at the first unequal
        // byte).
        if (same < na || nb < na) {
            result = offset + same;
            break;
        }
        offset += na;
    }
    if (fa != -1)
        close(fa);
    if (fb != -1)
        close(fb);
    return result;
}

bool private_dev_without_log(const std::string &dir, std::string *reason)
{
    if (!ts::is_root()) {
        *reason = "needs root for a private mount namespace with its own /dev";
        return false;
    }
    return ts::private_mount_namespace(reason) && ts::private_dev(dir, "", reason);
}

std::string tally::summary() const
{
    // The time shows whole seconds plus one tenth, truncated: 12345 ms prints as "12.3 s".
    std::string s = std::to_string(runs) + " runs, " + std::to_string(failures.size()) + " failures, " +
                    std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
    if (!categories.empty()) {
        s += " (";
        bool first = true;
        for (const auto &[name, n] : categories) {
            s += (first ? "" : ", ") + name + " " + std::to_string(n);
            first = false;
        }
        s += ")";
    }
    if (!failed_categories.empty()) {
        s += "; failures by category:";
        for (const auto &[name, n] : failed_categories)
            s += " " + name + " " + std::to_string(n);
    }
    if (!complete)
        s += " INCOMPLETE: time ran out";
    return s;
}

void tally::report(int total) const
{
    EXPECT_TRUE(complete) << "time ran out";
    EXPECT_EQ(runs, total);
    constexpr std::size_t shown = 10;
    // Only the first ten failures are reported in full; the rest are counted in a single line.
    for (std::size_t i = 0; i < failures.size() && i < shown; ++i)
        ADD_FAILURE() << failures[i];
    if (failures.size() > shown)
        ADD_FAILURE() << failures.size() - shown << " more failures like these";
}

tally run_parallel(const std::string &dir, int total,
                   const std::function<outcome(int, std::mt19937_64 &, const std::string &)> &fn,
                   int timeout_ms, const std::function<void()> &on_idle)
{
    // Worker w takes indices w, w+workers, and so on. With 10 runs and 4 workers, worker 1 runs 1,
    // 5 and 9.
    int workers = std::min(jobs(), total);
    std::uint64_t base = seed();
    long start = ts::now_ms();
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        std::string wdir = dir + "/w" + std::to_string(w);
        mkdir(wdir.c_str(), 0755);
        // Flushing first keeps stdio buffers from being written twice, once by the child and once
        // by the parent.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            ts::become_subreaper();
            // The "e" mode sets close-on-exec, so programs started by fn do not inherit the
            // results file.
            FILE *results = fopen((wdir + "/results").c_str(), "we");
            for (int i = w; i < total; i += workers) {
                std::string rdir = wdir + "/" + std::to_string(i);
                mkdir(rdir.c_str(), 0755);
                // The seed depends only on the base seed and the index, not on the worker, so a
                // replay gives each run the same choices whatever KOVREL_STRESS_JOBS is.
                std::mt19937_64 rng(base ^ (static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ull));
                outcome o = fn(i, rng, rdir);
                // Leftovers are checked without waiting, then killed. They become the failure only
                // when fn reported none of its own.
                std::string left = ts::wait_descendants_gone(0);
                ts::kill_descendants();
                if (o.failure.empty() && !left.empty())
                    o.failure = left;
                if (o.failure.empty()) {
                    fprintf(results, "ok\t%s\t%ld\n", o.category.c_str(), o.value);
                    // A passing run's directory is removed; a failing run's directory is kept and
                    // named in its line.
                    ts::remove_tree(rdir);
                } else {
                    fprintf(results, "fail\t%s\trun %d (dir %s): %s\n", o.category.c_str(), i, rdir.c_str(),
                            escape(o.failure).c_str());
                }
                // Each line is flushed as soon as it is written, so runs finished before a timeout
                // SIGKILL are still read back below.
                fflush(results);
            }
            fclose(results);
            // _exit skips atexit handlers and the flushing of stdio buffers inherited from the
            // parent.
            _exit(0);
        }
        pids.push_back(pid);
    }
    tally t;
    long deadline = start + timeout_ms;
    std::size_t running = pids.size();
    while (running > 0) {
        for (pid_t &pid : pids) {
            // Workers are polled with WNOHANG; -1 marks one already collected.
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                --running;
            }
        }
        if (running == 0)
            break;
        // At the deadline, the remaining workers and every descendant are killed. The tally is
        // marked incomplete but still counts the lines already written.
        if (ts::now_ms() >= deadline) {
            t.complete = false;
            for (pid_t pid : pids) {
                if (pid > 0)
                    kill(pid, SIGKILL);
            }
            ts::kill_descendants();
            break;
        }
        if (on_idle)
            on_idle();
        ts::sleep_ms(5);
    }
    t.ms = ts::now_ms() - start;
    for (int w = 0; w < workers; ++w) {
        std::istringstream in(ts::read_file(dir + "/w" + std::to_string(w) + "/results"));
        std::string line;
        // Each line is verdict, tab, category, tab, rest. For "ok" the rest is the run's value,
        // and only those values feed max_value. For a failure the rest is the run and directory
        // plus the text.
        while (std::getline(in, line)) {
            std::size_t tab = line.find('\t');
            std::string verdict = line.substr(0, tab);
            std::string rest = line.substr(tab + 1);
            std::size_t tab2 = rest.find('\t');
            std::string category = rest.substr(0, tab2);
            ++t.runs;
            if (verdict == "ok")
                t.max_value = std::max(t.max_value, atol(rest.substr(tab2 + 1).c_str()));
            if (!category.empty())
                ++t.categories[category];
            if (verdict != "ok") {
                t.failures.push_back(category + ": " + rest.substr(tab2 + 1));
                ++t.failed_categories[category];
            }
        }
    }
    return t;
}

} // namespace stress
