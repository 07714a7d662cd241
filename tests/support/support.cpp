// Directories, patience, files, reports, the system's tools, a private
// /dev/log and terminals for the tests; see support.h.
#include "support/support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace ts {

namespace {

// Called by nftw for each entry. Any mount at the path is detached first, such as the bind mount
// that private_dev puts on its copy of null, so that the entry can be removed. It always returns
// 0, so the walk continues past failures.
int remove_entry(const char *path, const struct stat *, int, FTW *)
{
    umount2(path, MNT_DETACH);
    return ::remove(path) == -1 && errno != ENOENT ? 0 : 0;
}

} // namespace

std::string make_temp_dir()
{
    const char *base = getenv("TMPDIR");
    // TMPDIR is used when it is set and non-empty, otherwise /tmp. mkdtemp replaces the XXXXXX in
    // place, which needs a writable, NUL-terminated buffer. On failure the function returns "".
    std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/kovrel-test.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return "";
    return buf.data();
}

void remove_tree(const std::string &path)
{
    // FTW_DEPTH visits the contents before their directory, so each directory is already empty
    // when it is removed. FTW_PHYS removes symlinks themselves instead of following them.
    if (!path.empty())
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Orphaned descendants then reparent to this process instead of to init, so it can see and reap
// them.
void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock is not affected by changes to the wall clock. The result is in
    // milliseconds.
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

void sleep_us(long us)
{
    // Splits microseconds into seconds and nanoseconds; for example 2500000 becomes {2,
    // 500000000}. After an interrupt, the sleep resumes with the time that was left.
    timespec t = {us / 1000000, (us % 1000000) * 1000L};
    while (nanosleep(&t, &t) == -1 && errno == EINTR) {
    }
}

bool sanitized()
{
    const char *v = getenv("KOVREL_SANITIZED");
    // Sanitized means the variable is set, not empty and not "0".
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
}

int patience(int ms)
{
    const char *factor = getenv("KOVREL_PATIENCE");
    // A missing value means 1. A value that is non-numeric, zero, negative or NaN also falls back
    // to 1, because !(scale > 0) catches NaN as well. For example, 1000 ms with KOVREL_PATIENCE=2
    // under a sanitizer gives 6000.
    double scale = factor != nullptr ? strtod(factor, nullptr) : 1.0;
    if (!(scale > 0))
        scale = 1.0;
    if (sanitized())
        scale *= 3;
    return static_cast<int>(ms * scale);
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms)
{
    long deadline = now_ms() + timeout_ms;
    // The condition is tested before the deadline, so a condition that is true wins even after the
    // time has run out. It is polled every 2 ms.
    while (!cond()) {
        if (now_ms() >= deadline)
            return false;
        sleep_ms(2);
    }
    return true;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty string.
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat is used, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A trailing newline adds no empty last line: "a\n\nb" gives {"a", "", "b"}, "a\n" gives {"a"}
    // and "" gives {}.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    // Counts matches that do not overlap: "aaaa" with "aa" gives 2.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// atoi turns a missing or unreadable pidfile into 0.
pid_t read_pidfile(const std::string &path) { return static_cast<pid_t>(atoi(read_file(path).c_str())); }

std::string find_tool(const std::string &name)
{
    const char *env = getenv("PATH");
    // Searches PATH first and then the standard system directories. Empty entries are skipped by
    // the end > start test.
    std::string path = std::string(env != nullptr ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (std::size_t start = 0, end; start <= path.size(); start = end + 1) {
        end = std::min(path.find(':', start), path.size());
        std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

run_result run_tool(const std::string &dir, const std::vector<std::string> &argv, int timeout_ms,
                    const std::vector<pid_t> &adopt, std::map<pid_t, int> *adopted)
{
    // The counter gives each run its own file names in dir: tool1.out and tool1.err, then
    // tool2.out and so on.
    static int counter = 0;
    std::string base = dir + "/tool" + std::to_string(++counter);
    spawn_options opts;
    opts.stdout_path = base + ".out";
    opts.stderr_path = base + ".err";
    opts.cwd = dir;
    run_result r;
    r.pid = spawn(argv, opts);
    // Also reaps the listed adopted pids, recording their wait statuses when a map is given. It
    // returns whether the tool itself has been reaped.
    auto collect = [&] {
        for (pid_t pid : adopt) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid && adopted != nullptr)
                (*adopted)[pid] = status;
        }
        return waitpid(r.pid, &r.status, WNOHANG) == r.pid;
    };
    r.finished = wait_until(collect, timeout_ms);
    if (!r.finished) {
        kill(r.pid, SIGKILL);
        wait_exit(r.pid, &r.status, patience(5000));
    }
    // One more pass after the tool exits picks up adopted processes that ended in the meantime.
    collect();
    r.out = read_file(opts.stdout_path);
    r.err = read_file(opts.stderr_path);
    return r;
}

bool is_root() { return geteuid() == 0; }

bool private_mount_namespace(std::string *reason)
{
    // After unsharing, every mount is made private recursively, so mounts made later in this
    // namespace do not spread back to the outside.
    if (unshare(CLONE_NEWNS) == -1 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        *reason = std::string("cannot make a private mount namespace: ") + strerror(errno);
        return false;
    }
    return true;
}

bool private_dev(const std::string &dir, const std::string &log_socket, std::string *reason)
{
    bool with_log = !log_socket.empty();
    std::string null_copy = dir + "/null";
    write_file(null_copy, "");
    // The order matters. The real /dev/null is bind-mounted onto a file in dir before the tmpfs
    // hides /dev. Empty files are then created in the new /dev as mount points, and the saved null
    // and the log socket are bind-mounted onto them.
    bool ok = mount("/dev/null", null_copy.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
              mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=64k") == 0;
    if (ok) {
        write_file("/dev/null", "");
        if (with_log)
            write_file("/dev/log", "");
        ok = mount(null_copy.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) == 0 &&
             (!with_log || mount(log_socket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) == 0);
    }
    if (!ok)
        *reason =
            std::string(with_log ? "cannot set up a private /dev/log: " : "cannot set up a private /dev: ") +
            strerror(errno);
    // Only the temporary bind on the copy is detached; /dev/null keeps its own mount.
    umount2(null_copy.c_str(), MNT_DETACH);
    return ok;
}

int private_dev_log(const std::string &dir, std::string *reason)
{
    if (!is_root()) {
        *reason = "needs root for a private mount namespace with its own /dev/log";
        return -1;
    }
    if (!private_mount_namespace(reason))
        return -1;
    // A datagram socket at dir/log receives what processes send to /dev/log. SO_RCVBUFFORCE asks
    // for an 8 MiB receive buffer, so many records can queue before they are read.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sock = dir + "/log";
    // snprintf cuts a path longer than sun_path to fit.
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    write_file(dir + "/.keep", "");
    if (fd == -1 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *reason = std::string("cannot set up a private /dev/log: ") + strerror(errno);
        if (fd != -1)
            close(fd);
        return -1;
    }
    if (!private_dev(dir, sock, reason)) {
        close(fd);
        return -1;
    }
    // The caller owns the returned bound socket and reads records from it with recv_record.
    return fd;
}

bool recv_record(int fd, std::string *record, int timeout_ms)
{
    pollfd pfd = {fd, POLLIN, 0};
    // Returns false on a timeout or a poll error. Each recv takes one datagram, up to 64 KiB.
    if (poll(&pfd, 1, timeout_ms) <= 0)
        return false;
    std::vector<char> buf(1 << 16);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0)
        return false;
    record->assign(buf.data(), static_cast<std::size_t>(n));
    return true;
}

int drain_records(int fd)
{
    int n = 0;
    std::string record;
    // A timeout of 0 counts the records already queued without waiting; fd -1 gives 0.
    while (fd != -1 && recv_record(fd, &record, 0))
        ++n;
    return n;
}

report_map read_report(const std::string &path)
{
    report_map r;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a value may itself contain '=', as the fds line does. Lines
        // without '=' are ignored, and a later duplicate key overwrites an earlier one.
        std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

report_map wait_report(const std::string &path, int timeout_ms)
{
    // Returns an empty map if the file does not appear in time.
    if (!wait_until([&] { return file_exists(path); }, timeout_ms))
        return {};
    return read_report(path);
}

pid_t report_pid(const report_map &r)
{
    auto it = r.find("pid");
    // Returns -1 when the report has no pid.
    return it == r.end() ? -1 : static_cast<pid_t>(atoi(it->second.c_str()));
}

std::map<int, std::string> report_fds(const report_map &r)
{
    std::map<int, std::string> fds;
    auto it = r.find("fds");
    if (it == r.end())
        return fds;
    std::istringstream in(it->second);
    std::string item;
    // For example, "0=/dev/null 1=/tmp/x " becomes {0: "/dev/null", 1: "/tmp/x"}.
    while (in >> item) {
        std::size_t eq = item.find('=');
        if (eq != std::string::npos)
            fds[atoi(item.substr(0, eq).c_str())] = item.substr(eq + 1);
    }
    return fds;
}

bool locked(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd == -1)
        return false;
    // The lock counts as held only if a non-blocking exclusive flock fails with EWOULDBLOCK. If
    // this call gets the lock, closing the descriptor releases it. A missing file or a symlink
    // (O_NOFOLLOW) gives false.
    bool held = flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

mode_t file_mode(const std::string &path)
{
    struct stat st;
    // Keeps the permission bits plus the setuid, setgid and sticky bits; returns 0 if lstat fails.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string capture_fd(int target, FILE *stream, const std::function<void()> &fn)
{
    // Flushing before the redirect keeps earlier buffered output out of the capture. Flushing
    // again after fn makes sure its buffered output lands in the temporary file before the
    // descriptor is restored.
    fflush(stream);
    FILE *tmp = tmpfile();
    int saved = dup(target);
    dup2(fileno(tmp), target);
    fn();
    fflush(stream);
    dup2(saved, target);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}

std::string warning(const char *call, int errnum)
{
    // Produces "program: call: message" with a trailing newline.
    return std::string(program_invocation_short_name) + ": " + call + ": " + strerror(errnum) + "\n";
}

bool parse_record(const std::string &raw, record *r)
{
    // Expects "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT". For example, "<13>Jan  5 10:00:00 app[42]:
    // hi" gives pri 13, tag "app", pid 42 and text "hi". close_pri < 2 rejects "<>".
    constexpr std::size_t STAMP = 16; // "Mmm dd hh:mm:ss "
    std::size_t close_pri = raw.find('>');
    if (raw.empty() || raw[0] != '<' || close_pri == std::string::npos || close_pri < 2)
        return false;
    std::size_t tag_start = close_pri + 1 + STAMP;
    std::size_t open_pid = raw.find('[', tag_start);
    std::size_t close_pid = raw.find("]: ", open_pid == std::string::npos ? raw.size() : open_pid);
    // The two character checks look for the space after "Mmm dd" and the space after the time. "]:
    // " is searched for only from the '[' onward.
    if (tag_start > raw.size() || raw[tag_start - 1] != ' ' || raw[close_pri + 1 + 6] != ' ' ||
        close_pid == std::string::npos)
        return false;
    std::string pri = raw.substr(1, close_pri - 1), pid = raw.substr(open_pid + 1, close_pid - open_pid - 1);
    if (pri.find_first_not_of("0123456789") != std::string::npos || pid.empty() ||
        pid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    r->pri = std::stoi(pri);
    r->tag = raw.substr(tag_start, open_pid - tag_start);
    r->pid = std::stol(pid);
    r->text = raw.substr(close_pid + 3);
    return true;
}

std::string open_pty(int *master)
{
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master == -1 || grantpt(*master) == -1 || unlockpt(*master) == -1)
        return "";
    return ptsname(*master);
}

int take_terminal(const std::string &slave)
{
    int tty = -1;
    // setsid starts a new session with no controlling terminal, and TIOCSCTTY then makes the
    // opened slave that terminal. setsid fails in a process-group leader. The function returns -1
    // on any failure.
    if (setsid() == -1 || (tty = open(slave.c_str(), O_RDWR)) == -1 || ioctl(tty, TIOCSCTTY, 0) == -1)
        return -1;
    return tty;
}

} // namespace ts
