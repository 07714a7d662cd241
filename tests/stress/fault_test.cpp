// Faults survived: a full disk under -o, the output file or its directory
// removed while running, the syslog socket absent or not reading, and the
// supervisor's own standard output closed by its reader. In each the
// supervisor keeps running (or ends in a bounded time) and removes its
// pidfiles when stopped. Every output stalling (a table: each output while
// relaying, while waiting and in the restart pause) holds a stop up by at
// most the second an output is given after a stop.
#include "stress/stress.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <thread>
#include <sched.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Sends SIGTERM and expects the supervisor to end with status 1 within
// timeout_ms, its pidfiles removed. Returns how long it took, or -1.
long stop_and_check(const std::string &dir, pid_t sup, int timeout_ms)
{
    long sent = ts::now_ms();
    int status = -1;
    if (std::string left = ts::stop(sup, timeout_ms, &status); !left.empty()) {
        ADD_FAILURE() << left;
        return -1;
    }
    long took = ts::now_ms() - sent;
    EXPECT_EQ(ts::exit_code(status), 1) << "wait status " << status;
    EXPECT_FALSE(ts::file_exists(dir + "/c.pid"));
    EXPECT_FALSE(ts::file_exists(dir + "/s.pid"));
    return took;
}

// The size of a file once it has not changed for quiet_ms.
std::size_t settled_size(const std::string &path, int quiet_ms, int timeout_ms)
{
    std::size_t last = ts::read_file(path).size();
    long changed = ts::now_ms();
    long deadline = changed + timeout_ms;
    while (ts::now_ms() - changed < quiet_ms && ts::now_ms() < deadline) {
        ts::sleep_us(10000);
        std::size_t now = ts::read_file(path).size();
        if (now != last) {
            last = now;
            changed = ts::now_ms();
        }
    }
    return last;
}

// Fills the file system holding path until a write fails.
void fill(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {}
    while (write(fd, block.data(), 1) > 0) {}
    close(fd);
}

} // namespace

TEST(Fault, FullDiskWarnsKeepsRunningAndDeliversWholeLinesAfterwards)
{
    if (!ts::is_root())
        GTEST_SKIP() << "needs root for a private mount namespace with a small tmpfs";
    ts::scope sc;
    std::string reason;
    ASSERT_TRUE(ts::private_mount_namespace(&reason)) << reason;
    std::string disk = sc.path("disk");
    mkdir(disk.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
    fill(disk + "/filler");

    // Lines while the disk is full: a burst, then ticks that arrive one read each.
    std::vector<std::string> args = {"-o",         "disk/out.log",  ts::standin_bin(), "lines:40:100",
                                     "tick:10:20", "touch:written", "await:go"};
    std::string after;
    for (int i = 1; i <= 30; ++i) {
        std::string line =
            "after " + std::to_string(i) + " " + std::string(200, static_cast<char>('a' + i % 26));
        args.push_back("out:" + line);
        after += line + "\n";
    }
    args.insert(args.end(), {"touch:done", "sleep:30000"});
    ts::supervised s = ts::start(sc.dir, args);
    ASSERT_TRUE(ts::started(s));
    pid_t sup = s.sup;

    const std::string warning = "kovrel: write: No space left on device";
    ASSERT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("written")); }, ts::patience(10000)));
    // Every line written so far has been read once standard error stops growing.
    settled_size(sc.path("kovrel.err"), 300, ts::patience(5000));
    std::vector<std::string> err = ts::lines_of(ts::read_file(sc.path("kovrel.err")));
    std::size_t warnings = err.size();
    EXPECT_GE(warnings, 1u) << "no write warning";
    for (const std::string &line : err)
        EXPECT_EQ(line, warning);
    EXPECT_TRUE(ts::alive(sup)) << "the supervisor did not survive the full disk";
    EXPECT_EQ(ts::read_file(disk + "/out.log"), "");

    ASSERT_EQ(unlink((disk + "/filler").c_str()), 0);
    ts::write_file(sc.path("go"), "");
    std::string out;
    EXPECT_TRUE(ts::wait_until(
        [&] {
            out = ts::read_file(disk + "/out.log");
            return out.size() >= after.size() &&
                   out.compare(out.size() - after.size(), after.size(), after) == 0;
        },
        ts::patience(10000)))
        << "the lines after the space was freed did not arrive whole: " << out.substr(0, 500);
    EXPECT_EQ(out, after) << "bytes of the lines lost to the full disk reached the file";
    EXPECT_EQ(ts::lines_of(ts::read_file(sc.path("kovrel.err"))).size(), warnings)
        << "messages after space was freed";
    long took = stop_and_check(sc.dir, sup, ts::patience(2000));
    stress::figure(
        "full disk under -o: 50 lines lost with " + std::to_string(warnings) + " \"" + warning +
        "\" warnings (one per failed write), supervisor kept running, all 30 lines after the space "
        "was freed arrived whole; stopped in " +
        std::to_string(took) + " ms");
}

TEST(Fault, OutputFileDeletedWhileRunning)
{
    ts::scope sc;
    ts::supervised s = ts::start(sc.dir, {"-o", "out.log", ts::standin_bin(), "tick:100000:5"});
    ASSERT_TRUE(ts::started(s));
    pid_t sup = s.sup;
    ASSERT_TRUE(
        ts::wait_until([&] { return ts::read_file(sc.path("out.log")).size() > 20; }, ts::patience(5000)));
    ASSERT_EQ(unlink(sc.path("out.log").c_str()), 0);
    pid_t command = ts::read_pidfile(sc.path("c.pid"));
    // The command goes on writing through the supervisor for a while.
    ts::sleep_ms(ts::patience(300));
    EXPECT_TRUE(ts::alive(sup));
    EXPECT_TRUE(ts::alive(command));
    EXPECT_FALSE(ts::file_exists(sc.path("out.log"))) << "the output file was made again";
    long took = stop_and_check(sc.dir, sup, ts::patience(2000));
    EXPECT_EQ(ts::read_file(sc.path("kovrel.err")), "");
    stress::figure("output file deleted while running: supervisor kept running, no message, stopped in " +
                   std::to_string(took) + " ms");
}

TEST(Fault, OutputDirectoryRemovedWhileRunning)
{
    ts::scope sc;
    mkdir(sc.path("logs").c_str(), 0755);
    ts::supervised s = ts::start(sc.dir, {"-o", "logs/out.log", ts::standin_bin(), "tick:100000:5"});
    ASSERT_TRUE(ts::started(s));
    pid_t sup = s.sup;
    ASSERT_TRUE(ts::wait_until([&] { return ts::read_file(sc.path("logs/out.log")).size() > 20; },
                               ts::patience(5000)));
    ASSERT_EQ(unlink(sc.path("logs/out.log").c_str()), 0);
    ASSERT_EQ(rmdir(sc.path("logs").c_str()), 0);
    ts::sleep_ms(ts::patience(300));
    EXPECT_TRUE(ts::alive(sup));
    long took = stop_and_check(sc.dir, sup, ts::patience(2000));
    EXPECT_EQ(ts::read_file(sc.path("kovrel.err")), "");
    stress::figure(
        "output directory removed while running: supervisor kept running, no message, stopped in " +
        std::to_string(took) + " ms");
}

TEST(Fault, SyslogSocketAbsent)
{
    ts::scope sc;
    std::string reason;
    if (!stress::private_dev_without_log(sc.dir, &reason))
        GTEST_SKIP() << reason;
    ASSERT_FALSE(ts::file_exists("/dev/log"));
    ts::supervised s = ts::start(
        sc.dir, {"-S", "-o", "out.log", ts::standin_bin(), "out:one", "out:two", "sleep:200", "out:three"});
    ASSERT_TRUE(ts::started(s));
    pid_t sup = s.sup;
    int status = -1;
    ASSERT_TRUE(ts::wait_exit(sup, &status, ts::patience(5000))) << "supervisor did not end with its command";
    EXPECT_EQ(ts::exit_code(status), 1);
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "one\ntwo\nthree\n");
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
    EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
    // The invoker says once, before it returns, that records are dropped.
    EXPECT_EQ(ts::read_file(sc.path("kovrel.err")),
              "kovrel: /dev/log: No such file or directory: records are dropped until a log service listens\n");
    stress::figure("syslog socket absent (-S, no /dev/log): the invoker said so once, -o got every line, "
                   "supervisor ended with its command, status 1, pidfiles removed");
}

TEST(Fault, SyslogSocketNotReadingDoesNotHangTheSupervisorForever)
{
    ts::scope sc;
    std::string reason;
    int log = ts::private_dev_log(sc.dir, &reason);
    if (log == -1)
        GTEST_SKIP() << reason;
    // Nobody reads the socket: its queue fills after a few records.
    constexpr int LINES = 200;
    ts::supervised s =
        ts::start(sc.dir, {"-S", "-o", "out.log", ts::standin_bin(), "lines:" + std::to_string(LINES) + ":20",
                           "touch:written", "sleep:30000"});
    ASSERT_TRUE(ts::started(s));
    pid_t sup = s.sup;
    ASSERT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("written")); }, ts::patience(5000)));
    // Let the relay go as far as it can.
    std::size_t relayed = settled_size(sc.path("out.log"), 300, ts::patience(5000)) / 20;
    std::string wchan = ts::proc_file(sup, "wchan");
    bool blocked = relayed < LINES;
    long took = stop_and_check(sc.dir, sup, ts::patience(5000));
    std::string what = took >= 0 ? "ended " + std::to_string(took) + " ms after one SIGTERM"
                                 : "did NOT end after one SIGTERM";
    stress::figure("syslog socket not reading: with the socket's queue full the supervisor " +
                   (blocked ? "waited in " + wchan : std::string("went on")) + " (-o had " +
                   std::to_string(relayed) + " of " + std::to_string(LINES) + " lines); it " + what +
                   (took >= 0 ? ", status 1, pidfiles removed" : ""));
    if (took < 0) {
        // A second SIGTERM, to see whether it ends then.
        kill(sup, SIGTERM);
        int status = -1;
        bool second = ts::wait_exit(sup, &status, ts::patience(2000));
        stress::figure(std::string("syslog socket not reading: after a second SIGTERM the supervisor ") +
                       (second ? "ended" : "still runs"));
    }
    close(log);
}

// Output that nobody takes: a named pipe as the output file, and the
// supervisor's own standard output, each held open by a reader that never
// reads. Once the command has written more than both pipes hold, the
// supervisor is blocked in a write; one SIGTERM must still end it.
TEST(Fault, OutputNobodyReadsDoesNotHoldUpTheStop)
{
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "-o a named pipe" : "standard output a pipe");
        ts::scope sc;
        int held[2] = {-1, -1};
        ts::spawn_options opts;
        std::vector<std::string> args;
        if (fifo) {
            ASSERT_EQ(mkfifo(sc.path("out.fifo").c_str(), 0600), 0);
            held[0] = open(sc.path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_NE(held[0], -1);
            args = {"-o", "out.fifo"};
        } else {
            ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
            opts.out = held[1];
        }
        for (const char *step : {"lines:4000:100", "sleep:30000"})
            args.push_back(step);
        args.insert(args.end() - 2, ts::standin_bin());
        ts::supervised s = ts::start(sc.dir, args, opts);
        close(held[1]);
        ASSERT_TRUE(ts::started(s));
        pid_t sup = s.sup;
        // Nearly 64 KiB waiting in the pipe nobody reads, and far more behind it.
        ASSERT_TRUE(ts::wait_until(
            [&] {
                int queued = 0;
                return ioctl(held[0], FIONREAD, &queued) == 0 && queued >= 60 * 1024;
            },
            ts::patience(5000)));
        ts::wait_until([&] { return ts::stat_of(sup).state == 'S'; }, ts::patience(1000));
        std::string wchan = ts::proc_file(sup, "wchan");
        long took = stop_and_check(sc.dir, sup, ts::patience(5000));
        close(held[0]);
        if (fifo) {
            EXPECT_NE(ts::read_file(sc.path("kovrel.err")).find("kovrel: write: "), std::string::npos)
                << "the lines given up are reported";
        }
        stress::figure(std::string(fifo ? "-o a named pipe" : "standard output a pipe") +
                       " nobody reads: the supervisor waited in " + wchan + "; " +
                       (took >= 0 ? "it ended " + std::to_string(took) + " ms after one SIGTERM"
                                  : "it did NOT end after one SIGTERM"));
    }
}

namespace {

const std::string broken_pipe = "kovrel: write: Broken pipe\n";

// Reads fd (non-blocking) until what has come holds want (when not empty),
// or is size bytes long, or timeout_ms passes; returns what came.
std::string read_until(int fd, const std::string &want, std::size_t size, int timeout_ms)
{
    std::string got;
    long deadline = ts::now_ms() + timeout_ms;
    while ((want.empty() || got.find(want) == std::string::npos) && got.size() < size) {
        long left = deadline - ts::now_ms();
        pollfd pfd = {fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

} // namespace

// A standard output whose O_NONBLOCK the caller set is waited for, not
// dropped: every line reaches a slow reader, with no warning.
TEST(Fault, NonBlockingStandardOutputLosesNothing)
{
    ts::scope sc;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    ts::spawn_options opts;
    opts.out = p[1];
    ts::supervised s = ts::start(sc.dir, {ts::standin_bin(), "lines:20000:100"}, opts);
    close(p[1]);
    ASSERT_TRUE(ts::started(s));
    pid_t sup = s.sup;
    std::string got;
    long deadline = ts::now_ms() + ts::patience(30000);
    char buf[4096];
    for (ssize_t n = 1; n != 0 && ts::now_ms() < deadline;) {
        pollfd pfd = {p[0], POLLIN, 0};
        poll(&pfd, 1, 100);
        if ((n = read(p[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        if (got.size() % (64 * 1024) < sizeof buf)
            ts::sleep_us(5000); // a slow reader: the pipe fills now and then
    }
    close(p[0]);
    EXPECT_EQ(got.size(), 20000u * 100);
    EXPECT_EQ(ts::read_file(sc.path("kovrel.err")), "");
    int status = -1;
    EXPECT_TRUE(ts::wait_exit(sup, &status, ts::patience(5000)));
    EXPECT_EQ(ts::exit_code(status), 1);
}

// The output's reader goes away while the supervisor relays. Its standard
// output is given up after one warning (the reader of a pipe never comes
// back) while the supervisor goes on reading the command's output; an output
// file that is a named pipe is tried with every write, each one without a
// reader warning and losing its lines, and a reader that opens the pipe later
// gets the lines written after that.
TEST(Fault, StdoutReaderGoneSupervisorIgnoresSigpipe)
{
    struct row {
        const char *what;
        bool fifo;
        const char *second_loss; // what the command writes while nobody reads
        std::size_t warnings;
    };
    for (const row &w : {row{"standard output a pipe", false, "lines:20000:100", 1},
                         row{"-o a named pipe", true, "out:lost 2", 2}}) {
        SCOPED_TRACE(w.what);
        ts::scope sc;
        std::string fifo = sc.path("out.fifo");
        int p[2] = {-1, -1};
        ts::spawn_options opts;
        std::vector<std::string> args;
        if (w.fifo) {
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            p[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_NE(p[0], -1);
            args = {"-o", "out.fifo"};
        } else {
            // No -o, no -S, no -f: lines go to the supervisor's standard output, the pipe.
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
            opts.out = p[1];
        }
        args.insert(args.end(), {ts::standin_bin(), "lines:2000:100", "await:go1", "out:lost 1", "await:go2",
                                 w.second_loss, "await:go3", "out:later", "touch:done", "sleep:30000"});
        ts::supervised s = ts::start(sc.dir, args, opts);
        if (p[1] != -1)
            close(p[1]);
        ASSERT_TRUE(ts::started(s));
        pid_t sup = s.sup;
        std::string line(99, 'x');
        line += '\n';
        std::string got = read_until(p[0], "", 200000, ts::patience(5000));
        EXPECT_EQ(got.size(), 200000u);
        EXPECT_EQ(got.substr(0, 100), line);
        close(p[0]); // the reader goes away
        std::size_t warned = 0;
        for (int k = 1; k <= 2; ++k) {
            ts::write_file(sc.path("go" + std::to_string(k)), "");
            if (k == 1 || w.fifo) {
                ++warned;
                EXPECT_TRUE(ts::wait_until(
                    [&] { return ts::count_of(ts::read_file(sc.path("kovrel.err")), broken_pipe) == warned; },
                    ts::patience(5000)))
                    << "write " << k << " without a reader: " << ts::read_file(sc.path("kovrel.err"));
            }
        }
        int reader = -1;
        if (w.fifo) {
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // a new reader comes
            ASSERT_NE(reader, -1);
        }
        ts::write_file(sc.path("go3"), "");
        EXPECT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("done")); }, ts::patience(10000)))
            << "the command could not write on: the supervisor stopped reading";
        if (w.fifo) {
            EXPECT_EQ(read_until(reader, "later\n", 100, ts::patience(5000)), "later\n");
        }
        EXPECT_TRUE(ts::alive(sup)) << "the supervisor died when its reader went away";
        long took = stop_and_check(sc.dir, sup, ts::patience(2000));
        if (reader != -1)
            close(reader);
        std::string err = ts::read_file(sc.path("kovrel.err"));
        EXPECT_EQ(ts::count_of(err, broken_pipe), w.warnings) << err;
        EXPECT_EQ(err.size(), broken_pipe.size() * w.warnings) << "nothing else said: " << err;
        stress::figure(std::string(w.what) + " whose reader went away: the supervisor kept running, warned " +
                       std::to_string(ts::count_of(err, broken_pipe)) + " time(s), stopped in " +
                       std::to_string(took) + " ms with status 1, pidfiles removed");
    }
}

namespace {

enum class output { stdout_pipe, stdout_terminal, fifo, log_socket, full_disk };
enum class moment { relaying, waiting, restart_pause, restart_due };

// How the output takes what it is given: not at all, or at a slow pace (a
// reader that takes 4096 bytes every half second, a log service that takes
// a record every 50 ms) with a backlog of minutes; then the stop has to end
// at its 10-second limit, or at a second request 2 s into it.
enum class pace { stalled, slow, slow_then_second_request };

struct stall_row {
    output out;
    moment when;
    pace how = pace::stalled;
};

const char *output_name(output o)
{
    switch (o) {
    case output::stdout_pipe: return "standard output a pipe nobody reads";
    case output::stdout_terminal: return "standard output a terminal never drained";
    case output::fifo: return "-o a named pipe whose reader stopped";
    case output::log_socket: return "-S a log socket nobody reads";
    case output::full_disk: return "-o on a full disk";
    }
    return "?";
}

const char *moment_name(moment m)
{
    switch (m) {
    case moment::relaying: return "while relaying";
    case moment::waiting: return "while waiting";
    case moment::restart_pause: return "in the restart pause";
    case moment::restart_due: return "when the pause ends (lines held for it)";
    }
    return "?";
}

// Takes from fd (a pipe's read end, or the log socket) at a slow pace until
// told to end.
std::thread slow_reader(int fd, bool records, std::atomic<bool> &done)
{
    return std::thread([fd, records, &done] {
        std::string record;
        char buf[4096];
        while (!done) {
            if (records) {
                ts::recv_record(fd, &record, 20);
                ts::sleep_ms(50);
                continue;
            }
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 20) == 1 && read(fd, buf, sizeof buf) <= 0)
                ts::sleep_ms(20);
            ts::sleep_ms(500);
        }
    });
}

// Writes to fd (non-blocking) until it takes nothing more.
void fill_up(int fd)
{
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {}
    while (write(fd, block.data(), 1) > 0) {}
}

// Sends records to /dev/log until its queue takes no more.
void fill_log()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/dev/log");
    std::string record = "<13>filler";
    while (sendto(fd, record.data(), record.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) >
           0) {}
    close(fd);
}

// One case: the output set up and stalled at the moment the row names, then
// one SIGTERM. Returns the verdict, the stop's duration as its value.
stress::outcome stall_once(const stall_row &row, const std::string &dir)
{
    stress::outcome o;
    o.category =
        std::string(output_name(row.out)) + " " + moment_name(row.when) +
        (row.how == pace::slow                       ? ", taking a little at a time"
         : row.how == pace::slow_then_second_request ? ", taking a little at a time, a second request"
                                                     : "");
    auto fail = [&](const std::string &what) { o.failure += (o.failure.empty() ? "" : "; ") + what; };
    std::string reason;
    ts::spawn_options opts;
    std::vector<std::string> args;
    int held = -1;   // the end nobody reads
    int filler = -1; // a way in of our own, to fill the output at will
    int log = -1;
    switch (row.out) {
    case output::stdout_pipe: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == -1)
            return fail("pipe"), o;
        held = p[0];
        opts.out = p[1];
        filler = open(("/proc/self/fd/" + std::to_string(p[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        break;
    }
    case output::stdout_terminal: {
        std::string slave = ts::open_pty(&held);
        if (slave.empty())
            return fail("no pseudo-terminal (an earlier test of this process replaced /dev: run it alone)"),
                   o;
        opts.out = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        filler = open(slave.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        break;
    }
    case output::fifo:
        mkfifo((dir + "/out.fifo").c_str(), 0600);
        held = open((dir + "/out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        filler = open((dir + "/out.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        args = {"-o", "out.fifo"};
        break;
    case output::log_socket:
        if ((log = ts::private_dev_log(dir, &reason)) == -1)
            return fail(reason), o;
        args = {"-S"};
        break;
    case output::full_disk:
        if (!ts::private_mount_namespace(&reason))
            return fail(reason), o;
        mkdir((dir + "/disk").c_str(), 0755);
        if (mount("tmpfs", (dir + "/disk").c_str(), "tmpfs", 0, "size=64k") != 0)
            return fail(std::string("tmpfs: ") + strerror(errno)), o;
        args = {"-o", "disk/out.log"};
        break;
    }
    const std::string last_words = "trap 'echo bye; exit 0' TERM; ";
    switch (row.when) {
    case moment::relaying: args.insert(args.end(), {ts::standin_bin(), "lines:100000000:100"}); break;
    case moment::waiting:
        args.insert(args.end(),
                    {"/bin/sh", "-c", last_words + "echo one; : >said; while :; do sleep 0.05; done"});
        break;
    case moment::restart_pause:
        args.insert(args.end(), {"-R", "30", "/bin/sh", "-c", last_words + "echo run; : >said"});
        break;
    case moment::restart_due:
        args.insert(args.end(), {"-R", "1", "/bin/sh", "-c", last_words + "echo run; : >said"});
        break;
    }
    ts::supervised s = ts::start(dir, args, opts);
    pid_t sup = ts::started(s) ? s.sup : -1;
    if (opts.out != -1)
        close(opts.out);
    if (sup <= 0)
        return fail("did not start: " + ts::read_file(dir + "/kovrel.err")), o;

    // Into the moment, with the output taking nothing more.
    bool there = true;
    if (row.when == moment::relaying) {
        if (row.out == output::full_disk)
            fill(dir + "/disk/filler");
        there = row.out == output::full_disk
                    ? ts::wait_until([&] { return !ts::read_file(dir + "/kovrel.err").empty(); },
                                     ts::patience(5000))
                    : ts::wait_until(
                          [&] {
                              long nr = ts::current_syscall(sup);
                              return nr == SYS_write || nr == SYS_sendto || nr == SYS_writev;
                          },
                          ts::patience(5000));
    } else {
        there = ts::wait_until(
            [&] {
                return ts::file_exists(dir + "/said") && ts::stat_of(sup).state == 'S' &&
                       (row.when == moment::waiting || ts::children_of(sup).empty());
            },
            ts::patience(5000));
        if (filler != -1)
            fill_up(filler);
        if (row.out == output::log_socket)
            fill_log();
        if (row.out == output::full_disk)
            fill(dir + "/disk/filler");
    }
    // The pause ends: what standard output holds is written before the next
    // fork, into the output that takes nothing.
    if (there && row.when == moment::restart_due)
        there = ts::wait_until(
            [&] {
                // A terminal takes a little more now and then: kept full.
                if (filler != -1)
                    fill_up(filler);
                return ts::current_syscall(sup) == SYS_write;
            },
            ts::patience(5000));
    if (!there)
        fail("the moment was not reached (blocked in " + std::to_string(ts::current_syscall(sup)) + ")");
    std::atomic<bool> done = false;
    std::thread reader;
    if (row.how != pace::stalled)
        reader = slow_reader(row.out == output::log_socket ? log : held, row.out == output::log_socket, done);

    long sent = ts::now_ms();
    kill(sup, SIGTERM);
    // The command ends on SIGTERM at once (the shell within 50 ms): the stop
    // may add the second an output is given, no more. An output that keeps
    // taking a little holds the stop to its 10-second limit; a second
    // request ends it within a second.
    long bound = row.how == pace::slow ? 11000 : 2500;
    if (row.how == pace::slow_then_second_request) {
        ts::sleep_ms(2000);
        if (!ts::alive(sup))
            fail("the stop was over before its backlog");
        sent = ts::now_ms();
        kill(sup, SIGINT);
        bound = 1000;
    }
    int status = -1;
    if (!ts::wait_exit(sup, &status, ts::patience(11000))) {
        fail("still running 11 s after SIGTERM, in " + ts::proc_file(sup, "wchan"));
    } else {
        o.value = ts::now_ms() - sent;
        if (o.value > ts::patience(bound))
            fail("the stop took " + std::to_string(o.value) + " ms");
        if (row.how == pace::slow && o.value < 9900)
            fail("the backlog was dropped before the stop's limit, after " + std::to_string(o.value) + " ms");
        if (ts::exit_code(status) != 1)
            fail("wait status " + std::to_string(status));
    }
    done = true;
    if (reader.joinable())
        reader.join();
    if (ts::file_exists(dir + "/c.pid") || ts::file_exists(dir + "/s.pid"))
        fail("pidfiles left");
    // A sink given up says so once; the log, never; a full disk, per failed write.
    std::vector<std::string> err = ts::lines_of(ts::read_file(dir + "/kovrel.err"));
    std::string allowed = row.out == output::full_disk ? "kovrel: write: No space left on device"
                                                       : "kovrel: write: Interrupted system call";
    std::size_t given_up = 0;
    for (const std::string &line : err) {
        if (line != allowed || row.out == output::log_socket)
            fail("standard error: " + line);
        given_up += line == allowed;
    }
    if (row.out != output::full_disk && given_up > 1)
        fail(std::to_string(given_up) + " warnings, not one");
    std::string left = ts::wait_descendants_gone(ts::patience(2000));
    if (!left.empty())
        fail("left running: " + left);
    for (int fd : {held, filler, log}) {
        if (fd != -1)
            close(fd);
    }
    if (!o.failure.empty())
        o.failure = o.category + ": " + o.failure;
    return o;
}

// A case in a private mount namespace leaves the worker back in its own, so
// that the next case there finds the machine's /dev (a terminal needs it).
stress::outcome stall_case(const stall_row &row, const std::string &dir)
{
    int home = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    stress::outcome o = stall_once(row, dir);
    // setns refuses a process with more than one thread, and a joined
    // reader thread may take a moment to be gone from the kernel's view.
    ts::wait_until([] { return ts::proc_status(getpid(), "Threads") == "1"; }, ts::patience(2000));
    if (home != -1 && setns(home, CLONE_NEWNS) == -1)
        o.failure += std::string("; back to the mount namespace: ") + strerror(errno);
    close(home);
    return o;
}

} // namespace

TEST(Fault, EveryOutputStallsAndAStopStaysBounded)
{
    if (!ts::is_root())
        GTEST_SKIP() << "needs root for private mount namespaces (log socket, small tmpfs)";
    std::vector<stall_row> table;
    for (output out : {output::stdout_pipe, output::stdout_terminal, output::fifo, output::log_socket,
                       output::full_disk}) {
        for (moment when : {moment::relaying, moment::waiting, moment::restart_pause})
            table.push_back({out, when});
    }
    // Only standard output holds lines back for the next fork.
    table.push_back({output::stdout_pipe, moment::restart_due});
    table.push_back({output::stdout_terminal, moment::restart_due});
    // A backlog of minutes at a slow pace.
    for (output out : {output::stdout_pipe, output::fifo, output::log_socket}) {
        table.push_back({out, moment::relaying, pace::slow});
        table.push_back({out, moment::relaying, pace::slow_then_second_request});
    }
    ts::scope sc;
    stress::tally t = stress::run_parallel(
        sc.dir, static_cast<int>(table.size()),
        [&](int index, std::mt19937_64 &, const std::string &run_dir) {
            return stall_case(table[index], run_dir);
        },
        ts::patience(300000));
    stress::figure("every output stalls, then a stop: " + t.summary() + "; slowest stop " +
                   std::to_string(t.max_value) + " ms");
    EXPECT_TRUE(t.complete) << "time ran out";
    EXPECT_EQ(t.runs, static_cast<int>(table.size()));
    for (const std::string &failure : t.failures)
        ADD_FAILURE() << failure;
}
