// What /proc shows of a process, and the tree of processes below the test:
// walked by the children links, waited for, and killed by pid.
#include "support/support.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace ts {

namespace {

// Builds a path under /proc for one pid; for example pid 42 and "stat" give "/proc/42/stat".
std::string proc_path(pid_t pid, const std::string &name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// Makes the one-line entry used when reporting a process that is left behind. The NUL-separated
// command line is joined with spaces and cut to 160 characters. The state shows as "?" when stat
// could not be parsed, since stat_of then gives state 0.
std::string describe(pid_t pid)
{
    std::string cmd = proc_file(pid, "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    proc_stat st = stat_of(pid);
    return "pid " + std::to_string(pid) + " (state " + (st.state ? std::string(1, st.state) : "?") +
           ", parent " + std::to_string(st.ppid) + ") " + cmd.substr(0, 160);
}

} // namespace

proc_stat stat_of(pid_t pid)
{
    proc_stat st;
    std::string text = proc_file(pid, "stat");
    // The command name in parentheses may itself contain ')' or spaces, so the last ')' marks
    // where the fixed fields begin. An unreadable file, usually from a process that is gone,
    // returns the default proc_stat.
    std::size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos)
        return st;
    // After the name: state ppid pgrp session tty_nr tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    char state = 0;
    long ppid, pgrp, sid;
    // The %*s conversions skip tpgid, flags, minflt, cminflt, majflt and cmajflt. If fewer than
    // seven values are assigned, a fresh zeroed proc_stat is returned so that no partly filled
    // fields escape.
    if (sscanf(text.c_str() + close_paren + 1, " %c %ld %ld %ld %ld %*s %*s %*s %*s %*s %*s %ld %ld", &state,
               &ppid, &pgrp, &sid, &st.tty, &st.utime, &st.stime) != 7)
        return proc_stat{};
    st.state = state;
    st.ppid = static_cast<pid_t>(ppid);
    st.pgrp = static_cast<pid_t>(pgrp);
    st.sid = static_cast<pid_t>(sid);
    return st;
}

bool alive(pid_t pid)
{
    char state = stat_of(pid).state;
    // A zombie ('Z'), a dead process ('X') and an unreadable stat (state 0) all count as not
    // alive.
    return state != 0 && state != 'Z' && state != 'X';
}

std::string proc_status(pid_t pid, const std::string &field)
{
    std::ifstream in(proc_path(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        // The prefix must be the field name followed directly by ':', so asking for "Uid" only
        // matches the line that begins "Uid:". Leading spaces and tabs are dropped from the value.
        // A missing field or an unreadable file gives "".
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            std::size_t start = line.find_first_not_of(" \t", field.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

std::string proc_file(pid_t pid, const std::string &name) { return read_file(proc_path(pid, name)); }

std::string proc_link(pid_t pid, const std::string &name)
{
    char buf[PATH_MAX] = {};
    // readlink does not terminate the buffer, so the returned length is used. A failed or empty
    // read gives "".
    ssize_t n = readlink(proc_path(pid, name).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

int fd_count(pid_t pid)
{
    DIR *d = opendir(proc_path(pid, "fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        // The "." and ".." entries are skipped. The function returns -1 when the directory cannot
        // be opened, so that case stays distinct from a count of 0.
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(d);
    return n;
}

std::string title_of(pid_t pid)
{
    std::string cmdline = proc_file(pid, "cmdline");
    // Keeps only the first argument, the text before the first NUL.
    return cmdline.substr(0, cmdline.find('\0'));
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    // Each thread has its own children file, listing the children that thread created, so every
    // task entry is read to collect them all. If the task directory cannot be opened, the result
    // is empty.
    std::string task_dir = proc_path(pid, "task");
    DIR *d = opendir(task_dir.c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::istringstream in(read_file(task_dir + "/" + e->d_name + "/children"));
        pid_t c;
        while (in >> c)
            out.push_back(c);
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

std::vector<pid_t> descendants()
{
    // Breadth-first walk that starts from the test's own pid. The vector grows while it is
    // scanned, so an index is used because push_back may reallocate. For example, if the process
    // has children 10 and 11, and 10 has child 12, found becomes [self, 10, 11, 12] and then [10,
    // 11, 12].
    std::vector<pid_t> found = {getpid()};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (pid_t c : children_of(found[i]))
            found.push_back(c);
    }
    found.erase(found.begin());
    return found;
}

int reap_children()
{
    int n = 0;
    // Reaps any children that have already exited without blocking, and counts them.
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ++n;
    return n;
}

void kill_descendants()
{
    // Killing is repeated because a killed process may have forked first, or its orphans may
    // reparent to this process, which is a subreaper. Zombies are reaped before each scan so they
    // do not count as descendants. The loop stops after at most 100 rounds.
    for (int round = 0; round < 100; ++round) {
        reap_children();
        std::vector<pid_t> pids = descendants();
        if (pids.empty())
            return;
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        sleep_ms(2);
    }
}

std::string wait_descendants_gone(int timeout_ms, const std::function<bool(pid_t)> &spare)
{
    // The deadline is checked only after a full scan, so even a timeout of 0 checks once.
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        reap_children();
        std::string left;
        for (pid_t pid : descendants()) {
            proc_stat st = stat_of(pid);
            // A zombie of another parent is still reported; only a zombie whose parent is this
            // process is skipped.
            if (st.state == 0 || (st.state == 'Z' && st.ppid == getpid()))
                continue; // gone, or ours: reaped on the next pass
            // spare is asked only about live processes, so a zombie is never spared.
            if (st.state != 'Z' && spare && spare(pid))
                continue;
            left += (left.empty() ? "" : "; ") + describe(pid);
        }
        if (left.empty())
            return "";
        if (now_ms() >= deadline)
            return "left behind: " + left;
        sleep_ms(2);
    }
}

// Becoming a subreaper makes orphaned grandchildren reparent to the test process, which keeps them
// reachable through the children links.
scope::scope() : dir(make_temp_dir()) { become_subreaper(); }

// Processes are killed before the directory is removed, since they may still be using files in it.
scope::~scope()
{
    kill_descendants();
    remove_tree(dir);
}

} // namespace ts
