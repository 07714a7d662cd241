// kovrel's records through a real rsyslogd. The test moves itself into a
// private mount namespace whose /dev is a tmpfs holding null and log, starts
// rsyslogd there with its own configuration, pidfile and socket (the socket
// lives in the test directory and is bound at /dev/log), and reads the files
// that rsyslogd's facility and severity rules select.
#include "support/support.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// How long a record may take to be filed, scaled by patience.
const int RECORD_WAIT_MS = ts::patience(15000);
// The line settle()'s own record becomes under the record template. Priority 190 is 23 × 8 + 6,
// that is, facility local7 and severity info. No rule but all.log's selects it.
constexpr const char *MARKER = "local7.info eco-marker: end\n";

// One line per record: facility.severity, the tag with the id, the text.
constexpr const char *CONFIG = R"(global(workDirectory="@DIR@")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="@DIR@/log" CreatePath="off" RateLimit.Interval="0")
template(name="record" type="string"
         string="%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg:::sp-if-no-1st-sp%%msg:::drop-last-lf%\n")
local3.=err action(type="omfile" file="@DIR@/local3.err" template="record")
local3.* action(type="omfile" file="@DIR@/local3.all" template="record")
daemon.* action(type="omfile" file="@DIR@/daemon.log" template="record")
user.* action(type="omfile" file="@DIR@/user.log" template="record")
kern.* action(type="omfile" file="@DIR@/kern.log" template="record")
mail.* action(type="omfile" file="@DIR@/mail.log" template="record")
*.*;syslog.none action(type="omfile" file="@DIR@/all.log" template="record")
)";

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text, so a replacement is not scanned again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool is_socket(const std::string &path)
{
    struct stat st;
    // stat follows symbolic links, and only a socket counts.
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Each test gets a fresh directory and its own rsyslogd, reading a socket in that directory.
class Rsyslog : public ::testing::Test {
  protected:
    ts::scope sc;
    pid_t rsyslogd = -1;

    void SetUp() override
    {
        // The skips come in order: not root, no rsyslogd, no private mount namespace. The
        // namespace is entered before rsyslogd is spawned.
        if (!ts::is_root())
            GTEST_SKIP() << "needs root for a private mount namespace with its own /dev/log";
        std::string bin = ts::find_tool("rsyslogd");
        if (bin.empty())
            GTEST_SKIP() << "rsyslogd is not installed (scripts/deps.sh test installs it)";
        std::string reason;
        if (!ts::private_mount_namespace(&reason))
            GTEST_SKIP() << reason;
        // Every @DIR@ in the configuration becomes the test directory, which puts the socket at
        // sc.path("log").
        ts::write_file(sc.path("rsyslog.conf"), replace_all(CONFIG, "@DIR@", sc.dir));
        ts::spawn_options opts;
        opts.stdout_path = sc.path("rsyslogd.out");
        // Both streams of rsyslogd go to one file, which the socket-wait message prints.
        opts.stderr_path = sc.path("rsyslogd.out");
        opts.cwd = sc.dir;
        rsyslogd = ts::spawn({bin, "-n", "-f", sc.path("rsyslog.conf"), "-i", sc.path("rsyslogd.pid")}, opts);
        // private_dev is given the socket path, so the socket must exist before /dev can be set
        // up.
        ASSERT_TRUE(ts::wait_until([&] { return is_socket(sc.path("log")); }, ts::patience(10000)))
            << "rsyslogd made no socket: " << ts::read_file(sc.path("rsyslogd.out"));
        // A skip here comes after the spawn, and TearDown then stops the running rsyslogd.
        if (!ts::private_dev(sc.dir, sc.path("log"), &reason))
            GTEST_SKIP() << reason;
    }

    void TearDown() override
    {
        // rsyslogd is still -1 when SetUp skipped before spawning it.
        if (rsyslogd <= 0)
            return;
        kill(rsyslogd, SIGTERM);
        int status;
        // The wait is 10 s, not scaled by patience.
        EXPECT_TRUE(ts::wait_exit(rsyslogd, &status, 10000)) << "rsyslogd did not stop";
    }

    std::string logged(const std::string &name) const { return ts::read_file(sc.path(name)); }

    // Starts a supervised kovrel with args and returns the supervisor's id.
    pid_t start(std::vector<std::string> args)
    {
        // EXPECT lets the caller still receive the id. Each test then asserts it is positive.
        ts::supervised s = ts::start(sc.dir, args);
        EXPECT_TRUE(ts::started(s));
        // The supervisor's id, 0 when s.pid gave none.
        return s.sup;
    }

    // Stops the supervisor by its id; the pidfile goes with it.
    void stop(pid_t supervisor)
    {
        ASSERT_GT(supervisor, 0);
        ASSERT_EQ(ts::stop(supervisor, 10000), "");
        EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
    }

    // Sends a record of our own straight to rsyslogd's socket and waits for
    // it: every record sent before it has then been filed.
    void settle()
    {
        // This is a datagram socket, the kind imuxsock reads. It is sent to the test directory's
        // socket path directly, not through /dev/log.
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_NE(fd, -1);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        // snprintf cuts a path longer than sun_path rather than overrunning it.
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sc.path("log").c_str());
        const char record[] = "<190>eco-marker: end";
        // sizeof record - 1 leaves out the terminating NUL.
        ssize_t n =
            sendto(fd, record, sizeof record - 1, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        close(fd);
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof record - 1)) << strerror(errno);
        ASSERT_TRUE(ts::wait_until([&] { return logged("all.log").find(MARKER) != std::string::npos; },
                                   RECORD_WAIT_MS))
            << "all.log: " << logged("all.log");
    }

    // Waits for n records to be filed, wherever the rules put them.
    bool wait_records(std::size_t n)
    {
        // The count includes every line of all.log, marker lines too, and passes at n or more.
        return ts::wait_until([&] { return ts::lines_of(logged("all.log")).size() >= n; }, RECORD_WAIT_MS);
    }
};

TEST_F(Rsyslog, FacilityAndSeverityChooseTheFileAndTheTagCarriesTheSupervisorId)
{
    // The text has %s and %n, and the raw line has an embedded \0. The expected records show that
    // both are filed verbatim and that the raw line stops at the NUL.
    pid_t s = start({"-l", "local3", "-s", "err", "-T", "mytag", ts::standin_bin(), "out:hello %s %n world",
                     "err:from standard error", "raw:cut here\\0not logged\\n", "pause"});
    ASSERT_GT(s, 0);
    std::string prefix = "local3.err mytag[" + std::to_string(s) + "]: ";
    std::string want =
        prefix + "hello %s %n world\n" + prefix + "from standard error\n" + prefix + "cut here\n";
    EXPECT_TRUE(wait_records(3)) << logged("all.log");
    // The order is stop, then settle, then compare. Every record the run produced is then filed
    // before the files are read.
    stop(s);
    settle();
    EXPECT_EQ(logged("local3.err"), want);
    EXPECT_EQ(logged("local3.all"), want);
    // all.log takes every facility except syslog, so it holds the records plus the marker.
    EXPECT_EQ(logged("all.log"), want + MARKER);
}

TEST_F(Rsyslog, TagAloneLogsUnderDaemonAtNotice)
{
    pid_t s = start({"-T", "mytag", ts::standin_bin(), "out:tagged line", "pause"});
    ASSERT_GT(s, 0);
    // With only -T, records go out as daemon.notice.
    std::string want = "daemon.notice mytag[" + std::to_string(s) + "]: tagged line\n";
    EXPECT_TRUE(wait_records(1)) << logged("all.log");
    stop(s);
    settle();
    EXPECT_EQ(logged("daemon.log"), want);
    EXPECT_EQ(logged("all.log"), want + MARKER);
}

TEST_F(Rsyslog, KernFacilityIsFiledUnderUser)
{
    pid_t s = start({"-l", "kern", ts::standin_bin(), "out:asked for kern", "pause"});
    ASSERT_GT(s, 0);
    // With no -T, the tag is kovrel. The kern request ends up as user.notice, and kern.log stays
    // empty.
    std::string want = "user.notice kovrel[" + std::to_string(s) + "]: asked for kern\n";
    EXPECT_TRUE(wait_records(1)) << logged("all.log");
    stop(s);
    settle();
    EXPECT_EQ(logged("user.log"), want);
    EXPECT_EQ(logged("kern.log"), "");
    EXPECT_EQ(logged("all.log"), want + MARKER);
}

TEST_F(Rsyslog, PriorityNoneIsFiledUnderMailAtEmerg)
{
    pid_t s =
        start({"-l", "local3", "-s", "none", "-T", "mytag", ts::standin_bin(), "out:no priority", "pause"});
    ASSERT_GT(s, 0);
    // Severity none gives mail.emerg, so nothing reaches the local3 files.
    std::string want = "mail.emerg mytag[" + std::to_string(s) + "]: no priority\n";
    EXPECT_TRUE(wait_records(1)) << logged("all.log");
    stop(s);
    settle();
    EXPECT_EQ(logged("mail.log"), want);
    EXPECT_EQ(logged("local3.all"), "");
    EXPECT_EQ(logged("all.log"), want + MARKER);
}

TEST_F(Rsyslog, RestartedCommandsLogWithTheSupervisorId)
{
    // Each command writes "round" and exits 0. -R 1 has the supervisor start it again, so the
    // records come from several commands of one supervisor.
    pid_t s = start({"-T", "mytag", "-R", "1", "-p", "c.pid", ts::standin_bin(), "out:round", "exit:0"});
    ASSERT_GT(s, 0);
    std::string line = "daemon.notice mytag[" + std::to_string(s) + "]: round";
    EXPECT_TRUE(wait_records(2)) << logged("all.log");
    stop(s);
    settle();
    std::vector<std::string> lines = ts::lines_of(logged("all.log"));
    // At least the two waited-for rounds plus the marker.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back() + "\n", MARKER);
    lines.pop_back();
    for (const std::string &got : lines)
        EXPECT_EQ(got, line);
}

} // namespace
