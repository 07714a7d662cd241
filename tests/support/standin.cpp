// A stand-in for the command kovrel runs. Its arguments are steps, done in
// order:
//   out:TEXT  err:TEXT     TEXT and a newline to standard output / error
//   raw:TEXT               TEXT with \n \r \0 \\ \xHH escapes, nothing added
//   fill:N:C               N bytes C to standard output
//   lines:N:S              N lines of S bytes each (newline included)
//   random:SEED:BYTES      lines of 0..20000 random bytes (zero bytes and
//                          carriage returns among them), BYTES in all
//   sleep:MS               sleep
//   ignore:TERM|PIPE|HUP   ignore that signal
//   close-out              close standard output and error
//   report:FILE            write ids, groups, signal state, oom score, cwd,
//                          descriptors, environment and umask to FILE
//   touch:FILE             create FILE
//   pause                  wait for a signal forever
//   stop                   stop itself with SIGSTOP
//   bg:MS:TEXT             leave a background process that keeps the
//                          streams, sleeps MS, then prints TEXT
//   cat                    copy standard input to standard output
//   exit:N                 exit with status N
//   tick:N:MS              N lines "tick K" (K from 1), MS milliseconds apart
//   await:FILE             wait until FILE exists (a minute at most)
//   try-root:FILE          try to become root again (setuid, seteuid,
//                          setreuid, setresuid, setgid, setegid, setgroups)
//                          and write each result, the ids afterwards and the
//                          capability sets to FILE
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

// Loops over partial writes and retries after EINTR. On any other error, or on a zero-byte write,
// it returns silently, so output sent to a closed stream is simply dropped.
void write_all(int fd, const char *data, std::size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n <= 0) {
            if (n == -1 && errno == EINTR)
                continue;
            return;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

void write_str(int fd, const std::string &s) { write_all(fd, s.data(), s.size()); }

// A backslash at the very end is kept as is. An unknown escape gives the following character
// itself, so "\\\\" yields one backslash. For \x, up to two hex digits are read, so "\x41" becomes
// 'A'.
std::string unescape(const char *s)
{
    std::string out;
    for (; *s != '\0'; ++s) {
        if (*s != '\\' || s[1] == '\0') {
            out += *s;
            continue;
        }
        ++s;
        switch (*s) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'x': {
            char hex[3] = {s[1], s[1] ? s[2] : '\0', '\0'};
            out += static_cast<char>(strtol(hex, nullptr, 16));
            s += 2;
            break;
        }
        default: out += *s;
        }
    }
    return out;
}

void sleep_ms(long ms)
{
    // Splits milliseconds into seconds and nanoseconds; for example 1500 becomes {1, 500000000}.
    // nanosleep writes the time still left back into ts, so an interrupted sleep resumes with only
    // the remainder.
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// xorshift: the same seed gives the same stream on every run.
std::uint64_t next_random(std::uint64_t &state)
{
    // Three xorshift steps with shifts 13, 7 and 17. A state of zero would stay zero, which is why
    // random_lines adds 1 when it builds the state.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void random_lines(std::uint64_t seed, long long total)
{
    // Mixes the seed into the starting state; seed 0 gives state 1.
    std::uint64_t state = seed * 2654435761u + 1;
    std::string line;
    while (total > 0) {
        // Each line body is 0 to 20000 bytes. The last line is shortened so that the bytes
        // written, newline included, add up to exactly total. For example, with total 5 and a
        // drawn length of 9000, the length becomes 4, giving 4 bytes and a newline. With total 1
        // only a newline is written.
        std::size_t len = next_random(state) % 20001;
        if (static_cast<long long>(len) + 1 > total)
            len = static_cast<std::size_t>(total - 1);
        line.assign(len, '\0');
        for (std::size_t i = 0; i < len; ++i) {
            char c = static_cast<char>(next_random(state) & 0xff);
            // Newline bytes in the random data become carriage returns, so a line ends only at its
            // appended newline. Zero bytes are left in place.
            line[i] = c == '\n' ? '\r' : c;
        }
        line += '\n';
        write_str(1, line);
        total -= static_cast<long long>(line.size());
    }
}

void lines(long n, long size)
{
    // size includes the newline: size 20 gives 19 'x' characters and '\n', and a size of 0 or less
    // gives a bare newline.
    std::string line(static_cast<std::size_t>(size > 0 ? size - 1 : 0), 'x');
    line += '\n';
    std::string batch;
    for (long i = 0; i < n; ++i) {
        batch += line;
        // Lines are collected into writes of about 64 KiB rather than one write per line. The
        // partial batch left at the end is written after the loop; when it is empty, write_all
        // does nothing.
        if (batch.size() >= 65536) {
            write_str(1, batch);
            batch.clear();
        }
    }
    write_str(1, batch);
}

std::string signal_state(int signo)
{
    struct sigaction sa;
    sigaction(signo, nullptr, &sa);
    // A null new action only reads the current one. Any handler other than ignore or default is
    // reported as "caught".
    return sa.sa_handler == SIG_IGN ? "ignored" : sa.sa_handler == SIG_DFL ? "default" : "caught";
}

std::string descriptors()
{
    std::string out;
    DIR *dir = opendir("/proc/self/fd");
    // opendir holds its own descriptor, which would show up in the listing, so that one is skipped
    // by comparing against dirfd.
    int own = dir != nullptr ? dirfd(dir) : -1;
    while (dir != nullptr) {
        dirent *e = readdir(dir);
        if (e == nullptr)
            break;
        if (e->d_name[0] == '.' || atoi(e->d_name) == own)
            continue;
        char target[512] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // The buffer starts zeroed and readlink is given one byte less than its size, so the
        // target stays NUL-terminated.
        if (readlink(link.c_str(), target, sizeof target - 1) == -1)
            strcpy(target, "?");
        // Entries take the form "N=target" and are separated by spaces; report_fds splits them on
        // whitespace and '='.
        out += std::string(e->d_name) + "=" + target + " ";
    }
    if (dir != nullptr)
        closedir(dir);
    return out;
}

void report(const char *path)
{
    std::string r;
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // The real, effective and saved ids are written in that order, separated by commas.
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    r += "pid=" + std::to_string(getpid()) + "\n";
    r += "ppid=" + std::to_string(getppid()) + "\n";
    r += "sid=" + std::to_string(getsid(0)) + "\n";
    r += "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) + "\n";
    r += "gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) + "\n";
    gid_t groups[256];
    // getgroups returns -1 when there are more than 256 groups, and the groups line is then left
    // empty.
    int n = getgroups(256, groups);
    r += "groups=";
    for (int i = 0; i < n; ++i)
        r += (i ? "," : "") + std::to_string(groups[i]);
    r += "\n";
    sigset_t mask;
    // A null set only reads the mask. sigpending then shows signals that arrived while blocked.
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    r += std::string("term_blocked=") + (sigismember(&mask, SIGTERM) ? "1" : "0") + "\n";
    r += std::string("chld_blocked=") + (sigismember(&mask, SIGCHLD) ? "1" : "0") + "\n";
    sigset_t pending;
    sigpending(&pending);
    r += std::string("term_pending=") + (sigismember(&pending, SIGTERM) ? "1" : "0") + "\n";
    r += "sigpipe=" + signal_state(SIGPIPE) + "\n";
    r += "sigterm=" + signal_state(SIGTERM) + "\n";
    r += "sigchld=" + signal_state(SIGCHLD) + "\n";
    char buf[4096] = {};
    int fd = open("/proc/self/oom_score_adj", O_RDONLY);
    ssize_t len = fd != -1 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd != -1)
        close(fd);
    // Drops the last byte read, which is the file's trailing newline.
    r += "oom_score_adj=" + std::string(buf, len > 0 ? static_cast<std::size_t>(len - 1) : 0) + "\n";
    r += std::string("cwd=") + (getcwd(buf, sizeof buf) != nullptr ? buf : "?") + "\n";
    r += "fds=" + descriptors() + "\n";
    for (const char *name : {"HOME", "USER", "LOGNAME", "SHELL", "PATH"}) {
        const char *v = getenv(name);
        r += std::string(name) + "=" + (v != nullptr ? v : "") + "\n";
    }
    // The umask can only be read by setting it, so it is set to 0 and then put back at once.
    mode_t old = umask(0);
    umask(old);
    snprintf(buf, sizeof buf, "umask=%03o\n", static_cast<unsigned>(old));
    r += buf;
    // The report is written to a .tmp file and then renamed. wait_report only waits for the file
    // to exist, so this makes sure it never reads a half-written report.
    std::string tmp = std::string(path) + ".tmp";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    write_str(out, r);
    close(out);
    rename(tmp.c_str(), path);
}

void background(long ms, const char *text)
{
    // The parent returns at once and carries on with its steps. The child keeps the inherited
    // standard output and error open until it exits. _exit stops the child from running the later
    // steps or the exit-time cleanup.
    if (fork() != 0)
        return;
    sleep_ms(ms);
    write_str(1, std::string(text) + "\n");
    _exit(0);
}

int signal_number(const char *name)
{
    if (strcmp(name, "TERM") == 0)
        return SIGTERM;
    if (strcmp(name, "PIPE") == 0)
        return SIGPIPE;
    if (strcmp(name, "HUP") == 0)
        return SIGHUP;
    // Names other than these three give 0.
    return 0;
}

void ticks(long n, long ms)
{
    for (long k = 1; k <= n; ++k) {
        write_str(1, "tick " + std::to_string(k) + "\n");
        // There is no sleep after the last tick, so tick:3:100 takes about 200 ms.
        if (k < n)
            sleep_ms(ms);
    }
}

void await_file(const char *path)
{
    // Polls every 5 ms. The minute is counted in sleep time, not read from a clock, and the
    // function returns without any sign of whether the file appeared.
    for (int waited = 0; waited < 60000 && access(path, F_OK) == -1; waited += 5)
        sleep_ms(5);
}

std::string attempt(int rv)
{
    // On failure, records the symbolic errno name (such as "EPERM") that the last call set.
    return rv == 0 ? "ok" : strerrorname_np(errno);
}

std::string capabilities()
{
    std::string out;
    // The "e" mode opens close-on-exec. The lines that start with "Cap" are copied verbatim,
    // newlines included.
    FILE *f = fopen("/proc/self/status", "re");
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "Cap", 3) == 0)
            out += line;
    }
    if (f != nullptr)
        fclose(f);
    return out;
}

void try_root(const char *path)
{
    std::string r;
    // The attempts run in this order, and each one sees the ids left by the ones before it. The
    // uid changes come first, then the gid changes, then setgroups.
    r += "setuid=" + attempt(setuid(0)) + "\n";
    r += "seteuid=" + attempt(seteuid(0)) + "\n";
    r += "setreuid=" + attempt(setreuid(0, 0)) + "\n";
    r += "setresuid=" + attempt(setresuid(0, 0, 0)) + "\n";
    r += "setgid=" + attempt(setgid(0)) + "\n";
    r += "setegid=" + attempt(setegid(0)) + "\n";
    gid_t root_group = 0;
    r += "setgroups=" + attempt(setgroups(1, &root_group)) + "\n";
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    r += "uid=" + std::to_string(ru) + "," + std::to_string(eu) + "," + std::to_string(su) + "\n";
    r += "gid=" + std::to_string(rg) + "," + std::to_string(eg) + "," + std::to_string(sg) + "\n";
    r += capabilities();
    std::string tmp = std::string(path) + ".tmp";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    write_str(out, r);
    close(out);
    rename(tmp.c_str(), path);
}

void step(const std::string &arg)
{
    // The verb is the text before the first colon and rest is everything after it. Without a
    // colon, rest is empty, so "out" prints an empty line.
    std::size_t colon = arg.find(':');
    std::string verb = arg.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : arg.substr(colon + 1);
    const char *r = rest.c_str();
    if (verb == "out") {
        write_str(1, rest + "\n");
    } else if (verb == "err") {
        write_str(2, rest + "\n");
    } else if (verb == "raw") {
        write_str(1, unescape(r));
    } else if (verb == "fill") {
        std::size_t c = rest.find(':');
        // fill:N:C writes the first character of C N times. With no second colon it writes 'x', so
        // fill:5 gives "xxxxx".
        write_str(1, std::string(static_cast<std::size_t>(atol(r)), c != std::string::npos ? rest[c + 1] : 'x'));
    } else if (verb == "lines") {
        std::size_t c = rest.find(':');
        // The line size defaults to 20 when it is not given.
        lines(atol(r), c != std::string::npos ? atol(r + c + 1) : 20);
    } else if (verb == "random") {
        std::size_t c = rest.find(':');
        // When the byte count is missing, total is 0 and nothing is written.
        random_lines(strtoull(r, nullptr, 10), c != std::string::npos ? atoll(r + c + 1) : 0);
    } else if (verb == "sleep") {
        sleep_ms(atol(r));
    } else if (verb == "ignore") {
        signal(signal_number(r), SIG_IGN);
    } else if (verb == "close-out") {
        // Closing both streams lets a reader see end of stream while this process keeps running.
        close(1);
        close(2);
    } else if (verb == "report") {
        report(r);
    } else if (verb == "touch") {
        // Opened without O_TRUNC, so an existing file keeps its contents.
        close(open(r, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    } else if (verb == "pause") {
        // A caught signal returns from pause and the loop waits again; only a signal that ends the
        // process leaves the loop.
        for (;;)
            pause();
    } else if (verb == "stop") {
        raise(SIGSTOP);
    } else if (verb == "bg") {
        std::size_t c = rest.find(':');
        background(atol(r), c != std::string::npos ? r + c + 1 : "");
    } else if (verb == "cat") {
        char buf[65536];
        ssize_t n;
        // Copies until end of input or a read error.
        while ((n = read(0, buf, sizeof buf)) > 0)
            write_all(1, buf, static_cast<std::size_t>(n));
    } else if (verb == "exit") {
        // Ends the process at once, so no later steps run.
        exit(atoi(r));
    } else if (verb == "tick") {
        std::size_t c = rest.find(':');
        ticks(atol(r), c != std::string::npos ? atol(r + c + 1) : 0);
    } else if (verb == "await") {
        await_file(r);
    } else if (verb == "try-root") {
        try_root(r);
    } else {
        // An unknown step is reported on standard error and the process exits with status 99.
        write_str(2, "standin: unknown step: " + arg + "\n");
        exit(99);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Steps run in argument order; running out of steps gives exit status 0.
    for (int i = 1; i < argc; ++i)
        step(argv[i]);
    return 0;
}
