// Finding and running the system's tools for the ecosystem tests.
#include "tools.h"

#include "support/support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace eco {

namespace {

// Collects each of pids that has ended as our child.
void collect(const std::vector<pid_t> &pids, std::map<pid_t, int> *adopted)
{
    // Polled with WNOHANG, so a pid that is still running, or that is not a child of this process,
    // is skipped and tried again on the next call; only a reaped pid gets an entry in *adopted.
    for (pid_t pid : pids) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid && adopted != nullptr)
            (*adopted)[pid] = status;
    }
}

} // namespace

// Each colon-separated entry of PATH is tried in order, then the fixed system directories, and the
// first file this process may execute wins; with PATH "/opt/bin" and name "ip", "/opt/bin/ip" is
// checked before "/usr/sbin/ip".
std::string find_tool(const std::string &name)
{
    const char *env = getenv("PATH");
    // An unset PATH leaves a leading colon, which gives an empty entry that the loop skips instead
    // of treating it as the current directory.
    std::string path = std::string(env != nullptr ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    // The "<=" lets the entry after the last colon be examined; start then moves past the end and
    // the loop stops.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return "";
}

tool_result run_tool(const std::string &dir, const std::vector<std::string> &argv, int timeout_ms,
                     const std::vector<pid_t> &adopt, std::map<pid_t, int> *adopted)
{
    // The counter gives each run its own output file names in the directory, so one call's files
    // are not overwritten by the next.
    static int counter = 0;
    std::string base = dir + "/tool" + std::to_string(++counter);
    ts::spawn_options opts;
    opts.stdout_path = base + ".out";
    opts.stderr_path = base + ".err";
    opts.cwd = dir;
    tool_result r;
    pid_t pid = ts::spawn(argv, opts);
    long deadline = ts::now_ms() + timeout_ms;
    for (;;) {
        // Adopted processes are reaped on every poll, not only at the end, so one that ends while
        // the tool waits for it does not linger as a zombie.
        collect(adopt, adopted);
        if (waitpid(pid, &r.status, WNOHANG) == pid) {
            r.finished = true;
            break;
        }
        if (ts::now_ms() >= deadline) {
            // After the deadline the tool is killed and reaped within five seconds, and finished
            // stays false to mark the timeout.
            kill(pid, SIGKILL);
            ts::wait_exit(pid, &r.status, 5000);
            break;
        }
        ts::sleep_ms(2);
    }
    collect(adopt, adopted);
    r.out = ts::read_file(opts.stdout_path);
    r.err = ts::read_file(opts.stderr_path);
    return r;
}

bool wait_gone(pid_t pid, int timeout_ms, int *status, bool *collected)
{
    if (collected != nullptr)
        *collected = false;
    return ts::wait_until(
        [&] {
            int st;
            pid_t rv = waitpid(pid, &st, WNOHANG);
            if (rv == pid) {
                if (status != nullptr)
                    *status = st;
                if (collected != nullptr)
                    *collected = true;
                return true;
            }
            // Not ours (or not yet ended): gone once nothing but a corpse is left.
            return rv == -1 && errno == ECHILD && !ts::alive(pid);
        },
        timeout_ms);
}

} // namespace eco
