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
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace stress {

namespace {

const char *env(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The sanitizer options every launched process gets: a report ends it with
// a status of its own, so it cannot pass for kovrel's ordinary status 1.
std::vector<std::string> launch_environment(const std::vector<std::string> &extra, bool leak_check)
{
    std::vector<std::string> out;
    std::string asan = "ASAN_OPTIONS=exitcode=" + std::to_string(SANITIZER_STATUS);
    if (!leak_check)
        asan += ":detect_leaks=0";
    std::string ubsan =
        "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=" + std::to_string(SANITIZER_STATUS);
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        if (kv.rfind("ASAN_OPTIONS=", 0) == 0)
            asan += ":" + kv.substr(13);
        else if (kv.rfind("UBSAN_OPTIONS=", 0) == 0)
            ubsan += ":" + kv.substr(14);
        else
            out.push_back(kv);
    }
    out.push_back(asan);
    out.push_back(ubsan);
    for (const std::string &kv : extra) {
        std::string name = kv.substr(0, kv.find('=') + 1);
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const std::string &o) { return o.rfind(name, 0) == 0; }),
                  out.end());
        out.push_back(kv);
    }
    return out;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int open_or_null(int given, const char *path, int flags)
{
    if (given != -1)
        return given;
    if (path != nullptr)
        return open(path, flags | O_CREAT, 0644);
    return open("/dev/null", flags);
}

// Closes every descriptor from 3 up except those in keep (sorted).
void close_others(const std::vector<int> &keep)
{
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < 3)
            continue;
        if (static_cast<unsigned>(fd) > from)
            syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
        fcntl(fd, F_SETFD, 0);
    }
    syscall(SYS_close_range, from, ~0U, 0);
}

std::string escape(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '\n' ? std::string(" | ") : c == '\t' ? std::string(" ") : std::string(1, c);
    return out;
}

std::string describe(pid_t pid)
{
    std::string cmd = ts::proc_cmdline(pid);
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    char state = ts::proc_state(pid);
    return "pid " + std::to_string(pid) + " (state " + (state ? std::string(1, state) : "?") + ", parent " +
           std::to_string(ts::proc_ppid(pid)) + ") " + cmd.substr(0, 160);
}

} // namespace

bool sanitized()
{
    const char *v = env("KOVREL_SANITIZED");
    return v != nullptr && strcmp(v, "0") != 0;
}

int scaled(int count)
{
    const char *v = env("KOVREL_STRESS_SCALE");
    double scale = v != nullptr ? strtod(v, nullptr) : 1.0;
    if (!(scale > 0))
        scale = 1.0;
    return std::max(1, static_cast<int>(std::lround(count * scale)));
}

int part_count(const char *part, int normal, int sanitized_count)
{
    int base = normal;
    if (sanitized() && sanitized_count < normal) {
        base = sanitized_count;
        figure(std::string(part) + ": sanitizer build, count lowered from " + std::to_string(normal) +
               " to " + std::to_string(sanitized_count) + " (KOVREL_STRESS_SCALE raises it)");
    }
    return scaled(base);
}

bool leak_check_for(const char *part)
{
    if (!sanitized())
        return true;
    figure(std::string(part) + ": sanitizer build, LeakSanitizer's pass at exit left out here (the fault, "
                               "hygiene, relay and restart parts keep it for the same exits)");
    return false;
}

int jobs()
{
    const char *v = env("KOVREL_STRESS_JOBS");
    int n = v != nullptr ? atoi(v) : 4;
    return std::clamp(n, 1, 64);
}

int patience(int ms)
{
    return ts::patience(ms);
}

std::uint64_t seed()
{
    static std::uint64_t value = [] {
        const char *v = env("KOVREL_STRESS_SEED");
        std::uint64_t s = v != nullptr ? strtoull(v, nullptr, 0)
                                       : static_cast<std::uint64_t>(time(nullptr)) ^ (getpid() * 2654435761u);
        figure("seed " + std::to_string(s) + " (KOVREL_STRESS_SEED replays it)");
        return s;
    }();
    return value;
}

void sleep_us(long us)
{
    timespec t = {us / 1000000, (us % 1000000) * 1000L};
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {}
}

void figure(const std::string &text)
{
    printf("[stress] %s\n", text.c_str());
    fflush(stdout);
}

pid_t launch(const std::vector<std::string> &argv, const launch_options &opts)
{
    std::vector<std::string> args = argv;
    std::vector<char *> c_args = c_strings(args);
    std::vector<std::string> envs = launch_environment(opts.env_extra, opts.leak_check);
    std::vector<char *> c_envs = c_strings(envs);
    std::vector<int> keep = opts.keep;
    if (opts.gate != -1)
        keep.push_back(opts.gate);
    std::sort(keep.begin(), keep.end());
    const char *out_path = opts.out_path.empty() ? nullptr : opts.out_path.c_str();
    const char *err_path = opts.err_path.empty() ? nullptr : opts.err_path.c_str();
    const char *cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (opts.umask_value != -1)
        umask(static_cast<mode_t>(opts.umask_value));
    if (cwd != nullptr && chdir(cwd) == -1)
        _exit(126);
    int in = open_or_null(opts.in, nullptr, O_RDONLY);
    int out = open_or_null(opts.out, out_path, O_WRONLY | O_APPEND);
    int err = open_or_null(opts.err, err_path, O_WRONLY | O_APPEND);
    if (in == -1 || out == -1 || err == -1)
        _exit(126);
    if ((in != 0 && dup2(in, 0) == -1) || (out != 1 && dup2(out, 1) == -1) ||
        (err != 2 && dup2(err, 2) == -1))
        _exit(126);
    close_others(keep);
    if (opts.gate != -1) {
        char byte;
        for (;;) {
            ssize_t r = read(opts.gate, &byte, 1);
            if (r == 0 || (r == -1 && errno != EINTR))
                break;
        }
        close(opts.gate);
    }
    execve(c_args[0], c_args.data(), c_envs.data());
    _exit(127);
}

pid_t launch_kovrel(const std::string &dir, const std::string &name, const std::vector<std::string> &args,
                    launch_options opts)
{
    std::vector<std::string> argv = {ts::kovrel_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (opts.out == -1 && opts.out_path.empty())
        opts.out_path = dir + "/" + name + ".out";
    if (opts.err == -1 && opts.err_path.empty())
        opts.err_path = dir + "/" + name + ".err";
    if (opts.cwd.empty())
        opts.cwd = dir;
    return launch(argv, opts);
}

pid_t start_supervised(const std::string &dir, std::vector<std::string> args, launch_options opts)
{
    args.insert(args.begin(), {"-p", "c.pid", "-P", "s.pid"});
    pid_t inv = launch_kovrel(dir, "kovrel", args, opts);
    int status = -1;
    if (!ts::wait_exit(inv, &status, patience(10000)) || ts::exit_code(status) != 0) {
        ADD_FAILURE() << "kovrel did not detach: wait status " << status << ": "
                      << ts::read_file(dir + "/kovrel.err");
        return -1;
    }
    return ts::read_pidfile(dir + "/s.pid");
}

int pidfd(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool pidfd_wait(int fd, int timeout_ms)
{
    long deadline = ts::now_ms() + timeout_ms;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        long left = deadline - ts::now_ms();
        int rv = poll(&p, 1, static_cast<int>(std::max(0L, left)));
        if (rv > 0)
            return true;
        if (rv == 0 || (rv == -1 && errno != EINTR))
            return false;
    }
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::string p = std::to_string(pid);
    std::istringstream in(ts::read_file("/proc/" + p + "/task/" + p + "/children"));
    std::vector<pid_t> out;
    pid_t c;
    while (in >> c)
        out.push_back(c);
    return out;
}

long vm_rss_kb(pid_t pid)
{
    return atol(ts::proc_status(pid, "VmRSS").c_str());
}

int fd_count(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    return n;
}

std::uint64_t file_hash(const std::string &path, long long *size)
{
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
    for (std::size_t i = 0; i < failures.size() && i < shown; ++i)
        ADD_FAILURE() << failures[i];
    if (failures.size() > shown)
        ADD_FAILURE() << failures.size() - shown << " more failures like these";
}

std::vector<pid_t> descendants()
{
    std::vector<pid_t> found = {getpid()};
    for (std::size_t i = 0; i < found.size(); ++i) {
        std::string task_dir = "/proc/" + std::to_string(found[i]) + "/task";
        DIR *d = opendir(task_dir.c_str());
        while (d != nullptr) {
            dirent *e = readdir(d);
            if (e == nullptr)
                break;
            if (e->d_name[0] == '.')
                continue;
            std::istringstream in(ts::read_file(task_dir + "/" + e->d_name + "/children"));
            pid_t c;
            while (in >> c)
                found.push_back(c);
        }
        if (d != nullptr)
            closedir(d);
    }
    found.erase(found.begin());
    return found;
}

void kill_descendants()
{
    for (int round = 0; round < 100; ++round) {
        ts::reap_children();
        std::vector<pid_t> pids = descendants();
        if (pids.empty())
            return;
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        sleep_us(2000);
    }
}

std::string wait_descendants_gone(int timeout_ms, const std::function<bool(pid_t)> &spare)
{
    long deadline = ts::now_ms() + timeout_ms;
    for (;;) {
        ts::reap_children();
        std::string left;
        for (pid_t pid : descendants()) {
            char state = ts::proc_state(pid);
            if (state == 0)
                continue;
            if (state == 'Z' && ts::proc_ppid(pid) == getpid())
                continue; // ours: reaped on the next pass
            if (state != 'Z' && spare && spare(pid))
                continue;
            left += (left.empty() ? "" : "; ") + describe(pid);
        }
        if (left.empty())
            return "";
        if (ts::now_ms() >= deadline)
            return "left behind: " + left;
        sleep_us(2000);
    }
}

tally run_parallel(const std::string &dir, int total,
                   const std::function<outcome(int, std::mt19937_64 &, const std::string &)> &fn,
                   int timeout_ms, const std::function<void()> &on_idle)
{
    int workers = std::min(jobs(), total);
    std::uint64_t base = seed();
    long start = ts::now_ms();
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; ++w) {
        std::string wdir = dir + "/w" + std::to_string(w);
        mkdir(wdir.c_str(), 0755);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            ts::become_subreaper();
            FILE *results = fopen((wdir + "/results").c_str(), "we");
            for (int i = w; i < total; i += workers) {
                std::string rdir = wdir + "/" + std::to_string(i);
                mkdir(rdir.c_str(), 0755);
                std::mt19937_64 rng(base ^ (static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ull));
                outcome o = fn(i, rng, rdir);
                std::string left = wait_descendants_gone(0);
                kill_descendants();
                if (o.failure.empty() && !left.empty())
                    o.failure = left;
                if (o.failure.empty()) {
                    fprintf(results, "ok\t%s\t%ld\n", o.category.c_str(), o.value);
                    ts::remove_tree(rdir);
                } else {
                    fprintf(results, "fail\t%s\trun %d (dir %s): %s\n", o.category.c_str(), i, rdir.c_str(),
                            escape(o.failure).c_str());
                }
                fflush(results);
            }
            fclose(results);
            _exit(0);
        }
        pids.push_back(pid);
    }
    tally t;
    long deadline = start + timeout_ms;
    std::size_t running = pids.size();
    while (running > 0) {
        for (pid_t &pid : pids) {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                --running;
            }
        }
        if (running == 0)
            break;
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
        sleep_us(5000);
    }
    t.ms = ts::now_ms() - start;
    for (int w = 0; w < workers; ++w) {
        std::istringstream in(ts::read_file(dir + "/w" + std::to_string(w) + "/results"));
        std::string line;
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
