// The benchmark's start timer: how long from invoking a command until the
// program it starts has run, for several ways of starting it, taken in turns.
// The started program writes to a fifo this timer reads, and the time is
// taken when the bytes arrive; each run ends only when every descendant has
// been reaped (the timer is the child subreaper).
//
//   start_time -n runs -f fifo LABEL command args... [';' LABEL command args...]
//
// Prints one line per label: "start LABEL MEDIAN_US P10_US P90_US MIN_US".
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int MAX_WAYS = 8;
constexpr int MAX_RUNS = 10000;

struct way {
    const char *label;
    char **argv;
    double micros[MAX_RUNS];
};

way ways[MAX_WAYS];
int way_count = 0;

double now_micros()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void split_ways(char **args)
{
    char **start = args;
    for (char **p = args;; ++p) {
        if (*p != nullptr && strcmp(*p, ";") != 0)
            continue;
        if (p - start < 2)
            errx(2, "each way needs a label and a command");
        if (way_count == MAX_WAYS)
            errx(2, "too many ways");
        ways[way_count].label = start[0];
        ways[way_count].argv = start + 1;
        ++way_count;
        if (*p == nullptr)
            return;
        *p = nullptr;
        start = p + 1;
    }
}

void reap_all()
{
    while (wait(nullptr) != -1 || errno == EINTR) {
    }
}

// One start: returns the microseconds until the fifo has data.
double time_one(const way &w, const char *fifo)
{
    int fd = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        err(1, "%s", fifo);
    double start = now_micros();
    pid_t pid = fork();
    if (pid == -1)
        err(1, "fork");
    if (pid == 0) {
        execvp(w.argv[0], w.argv);
        err(127, "%s", w.argv[0]);
    }
    pollfd pfd = {fd, POLLIN, 0};
    int rv;
    while ((rv = poll(&pfd, 1, 10000)) == -1 && errno == EINTR) {
    }
    double end = now_micros();
    if (rv != 1 || !(pfd.revents & POLLIN))
        errx(1, "%s: the command did not write to the fifo", w.label);
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
    reap_all();
    return end - start;
}

double quantile(double *v, int n, double q)
{
    std::sort(v, v + n);
    return v[static_cast<int>(q * (n - 1) + 0.5)];
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 100;
    const char *fifo = nullptr;
    int ch;
    while ((ch = getopt(argc, argv, "+n:f:")) != -1) {
        if (ch == 'n')
            runs = atoi(optarg);
        else if (ch == 'f')
            fifo = optarg;
        else
            errx(2, "usage: start_time -n runs -f fifo LABEL command... [';' LABEL command...]");
    }
    if (fifo == nullptr || optind == argc || runs < 1 || runs > MAX_RUNS)
        errx(2, "usage: start_time -n runs -f fifo LABEL command... [';' LABEL command...]");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
        err(1, "prctl");
    unlink(fifo);
    if (mkfifo(fifo, 0600) == -1)
        err(1, "mkfifo %s", fifo);
    split_ways(argv + optind);
    for (int i = 0; i < way_count; ++i)
        time_one(ways[i], fifo); // warm the caches once
    for (int r = 0; r < runs; ++r)
        for (int i = 0; i < way_count; ++i)
            ways[i].micros[r] = time_one(ways[i], fifo);
    for (int i = 0; i < way_count; ++i) {
        double *v = ways[i].micros;
        printf("start %s %.1f %.1f %.1f %.1f\n", ways[i].label, quantile(v, runs, 0.5),
               quantile(v, runs, 0.1), quantile(v, runs, 0.9), quantile(v, runs, 0.0));
    }
    unlink(fifo);
    return 0;
}
