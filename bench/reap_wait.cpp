// The benchmark's wrapper: runs a command (or a pipeline of commands), becomes
// the child subreaper so that detached descendants come back to it, waits
// until every descendant has ended, and reports the elapsed time and each
// reaped process's own CPU time, read from /proc while it is a zombie (so a
// supervisor's figure leaves out the command it collected itself).
//
//   reap_wait [-r report] [-a file] [-t secs] [-k] command args... ['|' command args...]
//
//   -r report  write the report there (default: standard error)
//   -a file    the last command's standard output, opened for appending
//   -t secs    after secs, SIGKILL every descendant still there
//   -k         once the commands themselves have ended, end what they left
//              (SIGTERM, and SIGKILL 2 seconds later)
//
// Report lines:
//   elapsed SECONDS
//   proc STAGE PID COMM STATUS USER_S SYS_S RUN_S
//     STAGE is the command's index in the pipeline, or - for a descendant that
//     came back to us; RUN_S is the time on the processor from
//     /proc/PID/schedstat (nanosecond resolution), -1 when unavailable.
//   children USER_S SYS_S     getrusage(RUSAGE_CHILDREN) after the last reap
//   timeout                   when -t had to kill
// The commands of a pipeline are joined by pipes of 1 MiB, as kovrel's command
// is joined to it.
// Exit status: the first non-zero status of the commands, else 0.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int MAX_STAGES = 8;
constexpr int PIPE_CAPACITY = 1 << 20;

struct stage {
    char **argv;
    pid_t pid;
    int status;
    int ended;
};

stage stages[MAX_STAGES];
int stage_count = 0;

// A repeating one-second timer interrupts the wait, so no deadline is missed.
void on_tick(int) {}

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Splits the operands at each "|" argument into the stages.
void split_stages(char **args)
{
    char **start = args;
    for (char **p = args;; ++p) {
        if (*p != nullptr && strcmp(*p, "|") != 0)
            continue;
        if (p == start)
            errx(2, "empty command");
        if (stage_count == MAX_STAGES)
            errx(2, "too many commands");
        stages[stage_count++] = {start, -1, 0, 0};
        if (*p == nullptr)
            return;
        *p = nullptr;
        start = p + 1;
    }
}

void start_stages(const char *append_file)
{
    int in_fd = -1;
    for (int i = 0; i < stage_count; ++i) {
        int fds[2] = {-1, -1};
        int last = i == stage_count - 1;
        if (!last && pipe2(fds, O_CLOEXEC) == -1)
            err(1, "pipe");
        // The same pipe as kovrel gives its command, so that a reader in the
        // pipeline is compared with kovrel on equal terms.
        if (!last)
            fcntl(fds[0], F_SETPIPE_SZ, PIPE_CAPACITY);
        int out_fd = fds[1];
        if (last && append_file != nullptr) {
            out_fd = open(append_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (out_fd == -1)
                err(1, "open %s", append_file);
        }
        pid_t pid = fork();
        if (pid == -1)
            err(1, "fork");
        if (pid == 0) {
            if ((in_fd != -1 && dup2(in_fd, 0) == -1) || (out_fd != -1 && dup2(out_fd, 1) == -1))
                err(127, "dup2");
            execvp(stages[i].argv[0], stages[i].argv);
            err(127, "%s", stages[i].argv[0]);
        }
        stages[i].pid = pid;
        if (in_fd != -1)
            close(in_fd);
        if (out_fd != -1)
            close(out_fd);
        in_fd = fds[0];
    }
}

// Own CPU of a process from /proc/PID/stat (fields 14 and 15, in clock
// ticks), its command name, and its time on the processor from schedstat.
void own_cpu(pid_t pid, char *comm, std::size_t comm_len, double *user, double *sys, double *run)
{
    char path[64];
    char buf[1024];
    *user = *sys = *run = -1;
    snprintf(comm, comm_len, "?");
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f != nullptr) {
        std::size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = '\0';
        char *open_paren = strchr(buf, '(');
        char *close_paren = strrchr(buf, ')');
        if (open_paren != nullptr && close_paren != nullptr) {
            snprintf(comm, comm_len, "%.*s", static_cast<int>(close_paren - open_paren - 1),
                     open_paren + 1);
            for (char *c = comm; *c != '\0'; ++c)
                if (*c == ' ')
                    *c = '_';
            unsigned long ut = 0, st = 0;
            // After ")": state ppid pgrp session tty tpgid flags minflt
            // cminflt majflt cmajflt utime stime.
            if (sscanf(close_paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut,
                       &st) == 2) {
                double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
                *user = static_cast<double>(ut) / hz;
                *sys = static_cast<double>(st) / hz;
            }
        }
    }
    snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    f = fopen(path, "re");
    if (f != nullptr) {
        unsigned long long ns;
        if (fscanf(f, "%llu", &ns) == 1)
            *run = static_cast<double>(ns) / 1e9;
        fclose(f);
    }
}

// Every process below us, found through the parent ids in /proc.
int list_descendants(pid_t *out, int max)
{
    pid_t pids[4096];
    pid_t ppids[4096];
    int n = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || n == 4096)
            continue;
        char path[64];
        char buf[512];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE *f = fopen(path, "re");
        if (f == nullptr)
            continue;
        std::size_t len = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[len] = '\0';
        char *p = strrchr(buf, ')');
        int ppid;
        if (p == nullptr || sscanf(p + 2, "%*c %d", &ppid) != 1)
            continue;
        pids[n] = static_cast<pid_t>(pid);
        ppids[n] = ppid;
        ++n;
    }
    closedir(d);
    int count = 0;
    out[count++] = getpid();
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < n && count < max; ++j)
            if (ppids[j] == out[i])
                out[count++] = pids[j];
    for (int i = 1; i < count; ++i)
        out[i - 1] = out[i];
    return count - 1;
}

void signal_descendants(int sig)
{
    pid_t pids[4096];
    int n = list_descendants(pids, 4096);
    for (int i = 0; i < n; ++i)
        kill(pids[i], sig);
}

int stage_of(pid_t pid)
{
    for (int i = 0; i < stage_count; ++i)
        if (stages[i].pid == pid)
            return i;
    return -1;
}

int all_stages_ended()
{
    for (int i = 0; i < stage_count; ++i)
        if (!stages[i].ended)
            return 0;
    return 1;
}

// Waits for one descendant to end, notes its own CPU before reaping it.
// Returns 0 when no descendant is left.
int reap_one(FILE *report)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) == -1) {
        if (errno == EINTR)
            return 1;
        if (errno == ECHILD)
            return 0;
        err(1, "waitid");
    }
    pid_t pid = info.si_pid;
    char comm[64];
    double user, sys, run;
    own_cpu(pid, comm, sizeof comm, &user, &sys, &run);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            err(1, "waitpid");
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    int idx = stage_of(pid);
    if (idx >= 0) {
        stages[idx].status = code;
        stages[idx].ended = 1;
    }
    char stage_name[16];
    snprintf(stage_name, sizeof stage_name, idx >= 0 ? "%d" : "-", idx);
    fprintf(report, "proc %s %d %s %d %.6f %.6f %.9f\n", stage_name, static_cast<int>(pid), comm,
            code, user, sys, run);
    return 1;
}

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: reap_wait [-r report] [-a file] [-t secs] [-k] command args... "
                    "['|' command args...]\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    const char *report_path = nullptr;
    const char *append_file = nullptr;
    unsigned timeout = 0;
    int end_leftovers = 0;
    int ch;
    while ((ch = getopt(argc, argv, "+r:a:t:k")) != -1) {
        if (ch == 'r')
            report_path = optarg;
        else if (ch == 'a')
            append_file = optarg;
        else if (ch == 't')
            timeout = static_cast<unsigned>(strtoul(optarg, nullptr, 10));
        else if (ch == 'k')
            end_leftovers = 1;
        else
            usage();
    }
    if (optind == argc)
        usage();
    FILE *report = stderr;
    if (report_path != nullptr && (report = fopen(report_path, "we")) == nullptr)
        err(1, "%s", report_path);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
        err(1, "prctl");
    if (timeout > 0 || end_leftovers) {
        struct sigaction sa = {};
        sa.sa_handler = on_tick;
        sigaction(SIGALRM, &sa, nullptr);
        itimerval tick = {{1, 0}, {1, 0}};
        setitimer(ITIMER_REAL, &tick, nullptr);
    }
    split_stages(argv + optind);

    double start = now_seconds();
    start_stages(append_file);
    int timed_out = 0;
    double leftovers_since = 0;
    while (reap_one(report)) {
        double now = now_seconds();
        if (timeout > 0 && now - start >= timeout) {
            timed_out = 1;
            signal_descendants(SIGKILL);
        }
        if (end_leftovers && all_stages_ended()) {
            if (leftovers_since == 0) {
                leftovers_since = now;
                signal_descendants(SIGTERM);
            } else if (now - leftovers_since >= 2) {
                signal_descendants(SIGKILL);
            }
        }
    }
    double elapsed = now_seconds() - start;
    rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    fprintf(report, "elapsed %.6f\n", elapsed);
    fprintf(report, "children %.6f %.6f\n",
            static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6,
            static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6);
    if (timed_out)
        fprintf(report, "timeout\n");
    fclose(report);
    for (int i = 0; i < stage_count; ++i)
        if (stages[i].status != 0)
            return stages[i].status;
    return 0;
}
