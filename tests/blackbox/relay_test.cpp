// The relay through the real binary: the command's output as it arrives in the
// output file, as records on a private /dev/log, and on kovrel's own standard
// output; and a full output device that the relay survives.
#include "support/support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

using namespace std::string_literals;

namespace {

struct supervised_run {
    ts::run_result started;
    pid_t supervisor = -1;
    int status = -1; // the supervisor's wait status
    std::string out, err;
};

// Runs kovrel with args and waits for the supervisor to finish the command.
supervised_run run_to_end(ts::scope &sc, const std::string &name, const std::vector<std::string> &args,
                          ts::spawn_options opts = {})
{
    supervised_run r;
    opts.stdout_path = sc.path(name + ".out");
    opts.stderr_path = sc.path(name + ".err");
    r.started = ts::run_kovrel(sc.dir, args, opts);
    EXPECT_TRUE(r.started.finished);
    EXPECT_EQ(ts::exit_code(r.started.status), 0) << r.started.err;
    r.supervisor = ts::find_supervisor();
    EXPECT_NE(r.supervisor, -1) << "no supervisor stayed behind";
    if (r.supervisor != -1) {
        EXPECT_TRUE(ts::wait_exit(r.supervisor, &r.status, ts::patience(20000)))
            << "the supervisor did not end";
    }
    r.out = ts::read_file(opts.stdout_path);
    r.err = ts::read_file(opts.stderr_path);
    return r;
}

// What the stand-in writes for these steps when run on its own.
std::string standin_output(ts::scope &sc, const std::vector<std::string> &steps)
{
    std::vector<std::string> argv = {ts::standin_bin()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    ts::spawn_options opts;
    opts.stdout_path = sc.path("direct.out");
    unlink(opts.stdout_path.c_str());
    int status = 0;
    EXPECT_TRUE(ts::wait_exit(ts::spawn(argv, opts), &status, ts::patience(20000)));
    return ts::read_file(opts.stdout_path);
}

std::vector<std::string> with_standin(std::vector<std::string> args, const std::vector<std::string> &steps)
{
    args.push_back(ts::standin_bin());
    args.insert(args.end(), steps.begin(), steps.end());
    return args;
}

// Every record that arrives until none has come for a while.
std::vector<ts::record> records(int fd)
{
    std::vector<ts::record> out;
    std::string raw;
    while (ts::recv_record(fd, &raw, ts::patience(300))) {
        ts::record r;
        EXPECT_TRUE(ts::parse_record(raw, &r)) << "unexpected record: " << testing::PrintToString(raw);
        out.push_back(r);
    }
    return out;
}

std::vector<std::string> texts(const std::vector<ts::record> &recs)
{
    std::vector<std::string> out;
    for (const ts::record &r : recs)
        out.push_back(r.text);
    return out;
}

} // namespace

// Long lines, zero bytes, carriage returns and an unterminated end reach the
// file unchanged, and a second run appends after the first.
TEST(Relay, OutputFileIsByteExact)
{
    ts::scope sc;
    const std::vector<std::string> steps = {"raw:a\\0b\\r\\n",
                                            "fill:10000:x",
                                            "raw:\\n",
                                            "raw:\\r\\n\\n\\0\\n",
                                            "random:5:300000",
                                            "fill:4095:y",
                                            "raw:\\n",
                                            "err:on standard error",
                                            "raw:no newline at the end\\r"};
    std::string expected = standin_output(sc, steps);
    ASSERT_GT(expected.size(), 300000u);
    expected.insert(expected.find("no newline at the end"), "on standard error\n");

    supervised_run r = run_to_end(sc, "first", with_standin({"-o", "out.log"}, steps));
    EXPECT_EQ(ts::exit_code(r.status), 1);
    std::string got = ts::read_file(sc.path("out.log"));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the file differs from what the command wrote";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    run_to_end(sc, "second", with_standin({"-o", "out.log"}, {"out:again"}));
    EXPECT_TRUE(ts::read_file(sc.path("out.log")) == expected + "again\n");
}

// With -S every line is one record; the tag is kovrel's or -T's, the pid the
// supervisor's, the priority the facility joined to the level.
TEST(Relay, SyslogRecordsOnePerLine)
{
    ts::scope sc;
    std::string reason;
    int log = ts::private_dev_log(sc.dir, &reason);
    if (log == -1)
        GTEST_SKIP() << reason;

    struct row {
        std::vector<std::string> args;
        const char *tag;
        int pri;
    };
    const row rows[] = {
        {{"-S"}, "kovrel", 29},
        {{"-T", "mytag"}, "mytag", 29},
        {{"-l", "local3", "-s", "err"}, "kovrel", 155},
        {{"-s", "none"}, "kovrel", 16},
        {{"-S", "-l", "local7", "-s", "debug", "-T", "a b"}, "a b", 191},
    };
    const std::vector<std::string> steps = {"out:one",         "raw:tw\\0o\\n", "fill:5000:z", "raw:\\n",
                                            "err:from stderr", "raw:\\r\\n",    "raw:last"};
    const std::vector<std::string> want = {
        "one\n", "tw", std::string(4095, 'z'), std::string(905, 'z') + "\n", "from stderr\n", "\r\n", "last"};
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        supervised_run run = run_to_end(sc, "run" + std::to_string(++n), with_standin(r.args, steps));
        EXPECT_EQ(ts::exit_code(run.status), 1);
        std::vector<ts::record> recs = records(log);
        EXPECT_EQ(texts(recs), want);
        for (const ts::record &rec : recs) {
            EXPECT_EQ(rec.pri, r.pri);
            EXPECT_EQ(rec.tag, r.tag);
            EXPECT_EQ(rec.pid, run.supervisor);
        }
        EXPECT_EQ(run.out, "") << "the log replaces standard output";
        EXPECT_EQ(run.err, "");
    }
    close(log);
}

// Facility 0 ("kern") given to openlog means no choice: the records carry the
// log interface's default facility, user, and never claim to be the kernel's.
TEST(Relay, KernFacilityMeansUser)
{
    ts::scope sc;
    std::string reason;
    int log = ts::private_dev_log(sc.dir, &reason);
    if (log == -1)
        GTEST_SKIP() << reason;
    supervised_run r = run_to_end(sc, "kern", with_standin({"-l", "kern"}, {"out:k"}));
    EXPECT_EQ(ts::exit_code(r.status), 1);
    std::vector<ts::record> recs = records(log);
    ASSERT_EQ(texts(recs), std::vector<std::string>{"k\n"});
    EXPECT_EQ(recs[0].pri, 13) << "user.notice";
    close(log);
}

// -o and -S together: each line in the log and the file gets every byte.
TEST(Relay, LogAndFileTogether)
{
    ts::scope sc;
    std::string reason;
    int log = ts::private_dev_log(sc.dir, &reason);
    if (log == -1)
        GTEST_SKIP() << reason;
    supervised_run r = run_to_end(
        sc, "both", with_standin({"-o", "out.log", "-S"}, {"out:first", "raw:se\\0cond\\r\\n", "out:third"}));
    EXPECT_EQ(ts::exit_code(r.status), 1);
    EXPECT_EQ(texts(records(log)), (std::vector<std::string>{"first\n", "se", "third\n"}));
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "first\nse\0cond\r\nthird\n"s);
    EXPECT_EQ(r.out, "");
    close(log);
}

// Supervised for a pidfile alone, with the streams kept: the lines come out on
// kovrel's standard output (a zero byte ends the printed copy). With -f, or with
// a file, nothing is printed.
TEST(Relay, StandardOutputFallback)
{
    ts::scope sc;
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    };
    const row rows[] = {
        {"pidfile only", {"-p", "c.pid"}, "one\ntwthree\r\nlong " + std::string(5000, 'k') + "\nend"},
        {"streams given up", {"-f", "-p", "c.pid"}, ""},
        {"a file as well", {"-o", "out.log", "-p", "c.pid"}, ""},
    };
    const std::vector<std::string> steps = {"out:one",     "raw:tw\\0o\\n", "out:three\r", "raw:long ",
                                            "fill:5000:k", "raw:\\n",       "raw:end"};
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        supervised_run run = run_to_end(sc, "run" + std::to_string(++n), with_standin(r.args, steps));
        EXPECT_EQ(ts::exit_code(run.status), 1);
        EXPECT_EQ(run.out, r.out);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(ts::read_file(sc.path("out.log")),
              "one\ntw\0o\nthree\r\nlong "s + std::string(5000, 'k') + "\nend");
}

// A full output device: the write fails with a warning on kovrel's standard
// error, the supervisor keeps running, and once space is freed later lines
// arrive whole, the line the full device cut short ended by a newline first
// rather than glued to them. The device is a small tmpfs in a private mount
// namespace, with a file of ours to free space by removing it.
TEST(Relay, FullOutputDeviceWarnsAndRelayGoesOn)
{
    if (!ts::is_root())
        GTEST_SKIP() << "needs root to mount a small tmpfs in a private mount namespace";
    ts::scope sc;
    std::string reason;
    if (!ts::private_mount_namespace(&reason))
        GTEST_SKIP() << reason;
    std::string dev = sc.path("full");
    ASSERT_EQ(mkdir(dev.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", dev.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0) << strerror(errno);
    ts::write_file(dev + "/spare", std::string(8192, 's'));
    struct statvfs vfs;
    ASSERT_EQ(statvfs(dev.c_str(), &vfs), 0);
    const unsigned long room = vfs.f_bavail * vfs.f_bsize;

    // The command fills the device and overflows it with its last line (so the
    // one warning comes with the last line of the first batch), then copies
    // what the test sends through a FIFO on its standard input.
    std::string fifo = sc.path("in");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int feed = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(feed, -1);
    const std::vector<std::string> steps = {"lines:" + std::to_string(room / 1000) + ":1000",
                                            "lines:1:" + std::to_string(room % 1000 + 100), "cat"};
    ts::spawn_options opts;
    opts.stdin_path = fifo;
    opts.stdout_path = sc.path("kovrel.out");
    opts.stderr_path = sc.path("kovrel.err");
    ts::run_result started = ts::run_kovrel(sc.dir, with_standin({"-o", "full/out.log"}, steps), opts);
    ASSERT_TRUE(started.finished);
    ASSERT_EQ(ts::exit_code(started.status), 0) << started.err;
    pid_t supervisor = ts::find_supervisor();
    ASSERT_NE(supervisor, -1);

    const std::string warning = "kovrel: write: No space left on device\n";
    EXPECT_TRUE(
        ts::wait_until([&] { return ts::read_file(opts.stderr_path) == warning; }, ts::patience(10000)))
        << "standard error: " << ts::read_file(opts.stderr_path);
    EXPECT_TRUE(ts::alive(supervisor));
    std::string log = dev + "/out.log";
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(static_cast<unsigned long>(st.st_size), room) << "the device was filled up to the last byte";

    ASSERT_EQ(unlink((dev + "/spare").c_str()), 0);
    const std::string later = "after one\n" + std::string(5000, 'y') + "\n" + "after two\n";
    ASSERT_EQ(write(feed, later.data(), later.size()), static_cast<ssize_t>(later.size()));
    close(feed);
    int status = 0;
    ASSERT_TRUE(ts::wait_exit(supervisor, &status, ts::patience(10000)));
    EXPECT_EQ(ts::exit_code(status), 1);
    std::string content = ts::read_file(log);
    ASSERT_EQ(content.size(), room + 1 + later.size());
    EXPECT_NE(content[room - 1], '\n') << "the device was full in the middle of a line";
    EXPECT_EQ(content.substr(room), "\n" + later);
    EXPECT_EQ(ts::read_file(opts.stderr_path), warning);
    EXPECT_EQ(ts::read_file(opts.stdout_path), "");
}

// An output file at the file-size limit (ulimit -f, systemd's LimitFSIZE=):
// the supervisor, which ignores SIGXFSZ, warns for each write refused and
// ends with its command as ever.
TEST(Relay, FileSizeLimitWarnsAndRelayGoesOn)
{
    ts::scope sc;
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = {1000, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    supervised_run r = run_to_end(sc, "kovrel", with_standin({"-o", "out.log"}, {"lines:3:600"}));
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << "wait status " << r.status;
    EXPECT_EQ(ts::read_file(sc.path("out.log")).size(), 1000u);
    std::vector<std::string> warnings = ts::lines_of(r.err);
    EXPECT_FALSE(warnings.empty());
    for (const std::string &line : warnings)
        EXPECT_EQ(line, "kovrel: write: File too large");
}
