// Command start through the real binary: the user switch with its login
// settings, the failures that end the process that was to become the command,
// and the descriptors the command inherits.
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Collects the descriptor numbers in ascending order, since std::map keeps its keys sorted, so a
// report can be compared directly with a list such as {0, 1, 2}.
std::vector<int> fd_numbers(const std::map<int, std::string> &fds)
{
    std::vector<int> v;
    for (const auto &[fd, target] : fds)
        v.push_back(fd);
    return v;
}

// The value of a "KEY value" line of /etc/login.defs, or fallback.
std::string login_defs(const std::string &key, const std::string &fallback)
{
    // Splits each line into its first two whitespace-separated words, and a line counts only when
    // the first word equals key exactly. "# ENV_PATH ...", "#UMASK 000" and "ENV_PATHX ..."
    // therefore never match, and a line holding only the key fails the extraction and is skipped.
    std::istringstream in(ts::read_file("/etc/login.defs"));
    std::string line, value = fallback;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string k, v;
        // A later matching line overrides an earlier one, so the last occurrence wins. For
        // "UMASK\t\t027" the words are k = "UMASK" and v = "027".
        if ((words >> k >> v) && k == key)
            value = v;
    }
    return value;
}

std::string expected_path(bool superuser)
{
    // Uid 0 takes ENV_SUPATH and anyone else takes ENV_PATH, each with its own fallback when the
    // key is absent.
    std::string v =
        superuser ? login_defs("ENV_SUPATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
                  : login_defs("ENV_PATH", "/usr/local/bin:/usr/bin:/bin");
    // Strips a leading "PATH=" only at position 0. "PATH=/opt/first:/usr/bin" becomes
    // "/opt/first:/usr/bin", and "/opt/bare:/bin" is returned unchanged.
    return v.rfind("PATH=", 0) == 0 ? v.substr(5) : v;
}

std::string expected_umask()
{
    std::string v = login_defs("UMASK", "022");
    char buf[16];
    // Parses the value as octal and prints it back as at least three octal digits, so differently
    // written values compare equal. "0027" parses to 23 and prints "027", and the fallback "022"
    // round-trips to "022".
    snprintf(buf, sizeof buf, "%03lo", strtol(v.c_str(), nullptr, 8));
    return buf;
}

std::set<std::string> split_set(const std::string &s)
{
    std::set<std::string> out;
    std::istringstream in(s);
    std::string item;
    // Splits on commas and drops empty items; the set ignores order and duplicates, so "5,5,,7"
    // yields {"5", "7"}.
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.insert(item);
    return out;
}

std::set<std::string> groups_of(const passwd *pw)
{
    // Starts with room for 64 groups. When that is too few, getgrouplist returns -1 and sets n to
    // the count it needs, so the vector is resized and the call repeated once.
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) == -1) {
        groups.resize(static_cast<std::size_t>(n));
        getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n);
    }
    std::set<std::string> out;
    // Only the first n entries are valid after the call. They are turned into decimal strings so
    // the result compares with split_set of the command's report.
    for (int i = 0; i < n; ++i)
        out.insert(std::to_string(groups[static_cast<std::size_t>(i)]));
    return out;
}

std::string triple(unsigned id)
{
    // Id 7 gives "7,7,7": one value each for the real, effective and saved id as the command
    // reports them.
    return std::to_string(id) + "," + std::to_string(id) + "," + std::to_string(id);
}

// A directory another user can write its report into.
std::string public_dir(const ts::scope &sc)
{
    // The scope directory must be searchable by other users, or the switched command could not
    // reach the subdirectory at all.
    chmod(sc.dir.c_str(), 0755);
    std::string dir = sc.path("pub");
    // mkdir's mode is reduced by the process umask, hence the explicit chmod to 0777 afterwards.
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    return dir;
}

// Waits for the process an in-place run left behind (our child once the
// invoker has ended): its wait status, or -1 when none ended in time.
int wait_detached(pid_t *pid_out = nullptr)
{
    int status = -1;
    pid_t ended = 0;
    // Polls without blocking for whichever child ends first. ended == -1 means waitpid failed, for
    // instance with no children left, which also ends the polling.
    bool done = ts::wait_until([&] { return (ended = waitpid(-1, &status, WNOHANG)) > 0 || ended == -1; },
                               ts::patience(5000));
    // Covers both a timeout and a failed waitpid: the caller gets -1 instead of a status.
    if (!done || ended <= 0)
        return -1;
    if (pid_out != nullptr)
        *pid_out = ended;
    return status;
}

// Keeps descriptors of the test process itself out of what kovrel inherits,
// so that whatever the command holds beyond 0-2 came from kovrel.
void no_inherited_descriptors()
{
    // Marks every descriptor from 3 upward close-on-exec instead of closing it. The test process
    // can keep using its own descriptors, but none of them pass through exec into kovrel.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

// Binds a file holding text over /etc/login.defs (in the private namespace).
bool bind_login_defs(const std::string &file, const std::string &text)
{
    // Detaches any earlier bind first, so repeated calls replace the file rather than stacking
    // mounts. When nothing is mounted the failure is ignored.
    umount2("/etc/login.defs", MNT_DETACH);
    ts::write_file(file, text);
    // Returns false with errno set by mount, which the caller prints through strerror.
    return mount(file.c_str(), "/etc/login.defs", nullptr, MS_BIND, nullptr) == 0;
}

// Runs `kovrel -u user standin report:...` in place and returns the report.
ts::report_map switched_report(const ts::scope &sc, const std::string &user, const std::string &name)
{
    std::string pub = public_dir(sc);
    ts::run_result r = ts::run_kovrel(sc.dir, {"-u", user, ts::standin_bin(), "report:" + pub + "/" + name});
    // EXPECT rather than ASSERT lets the helper return even on failure. An empty map then makes
    // the caller's key checks fail on missing values.
    EXPECT_EQ(ts::exit_code(r.status), 0);
    EXPECT_EQ(r.err, "");
    ts::report_map rep = ts::wait_report(pub + "/" + name);
    EXPECT_FALSE(rep.empty()) << "no report from the command";
    return rep;
}

// Runs kovrel in dir as the given user (not root), streams to out and err
// files opened beforehand; returns the invoking process's wait status.
int run_kovrel_as(const passwd *pw, const std::string &dir, const std::vector<std::string> &args,
                  const std::string &err_path)
{
    // The ids are copied into locals before the run, and the prepare lambda reads them by
    // reference.
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    ts::spawn_options opts;
    opts.stdout_path = "/dev/null";
    opts.stderr_path = err_path;
    // Drops supplementary groups, then the group, then the user. setuid must come last, because
    // once root is given up setgroups and setgid would be refused.
    opts.prepare = [&] { return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0; };
    ts::run_result r = ts::run_kovrel(dir, args, opts);
    // A run that did not finish reports -1 instead of a wait status.
    return r.finished ? r.status : -1;
}

} // namespace

TEST(SwitchUser, InPlaceCommandRunsAsNobodyWithItsLoginSettings)
{
    // Switching to another user needs root, so without it the test is skipped rather than failed.
    if (!ts::is_root())
        GTEST_SKIP() << "switching to another user needs root";
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user named nobody on this machine";
    ts::scope sc;
    std::string pub = public_dir(sc);
    std::set<std::string> groups = groups_of(pw);
    ts::spawn_options opts;
    // Deliberately wrong values for the login variables, so the report shows whether each one was
    // replaced from the passwd entry rather than inherited.
    opts.env_extra = {"HOME=/somewhere", "USER=someone", "LOGNAME=someone", "SHELL=/bin/false",
                      "PATH=" + sc.dir + ":/usr/bin:/bin"};
    // A restrictive umask is set only around the run, so the command's umask must come from
    // login.defs or its default, not from the invoker. The old one is restored right after.
    mode_t old = umask(077);
    ts::run_result r =
        ts::run_kovrel(sc.dir, {"-u", "nobody", ts::standin_bin(), "report:" + pub + "/r", "pause"}, opts);
    umask(old);
    ASSERT_TRUE(ts::ended_with(r, 0, ""));
    ts::report_map rep = ts::wait_report(pub + "/r");
    ASSERT_FALSE(rep.empty()) << "no report from the command";
    EXPECT_EQ(rep["uid"], triple(pw->pw_uid)) << "real, effective and saved user id";
    EXPECT_EQ(rep["gid"], triple(pw->pw_gid)) << "real, effective and saved group id";
    // Supplementary groups must match what getgrouplist gives for nobody, whatever their order.
    EXPECT_EQ(split_set(rep["groups"]), groups);
    EXPECT_EQ(rep["HOME"], pw->pw_dir);
    EXPECT_EQ(rep["USER"], pw->pw_name);
    EXPECT_EQ(rep["LOGNAME"], pw->pw_name);
    // An empty shell field in the passwd entry is expected to become /bin/sh.
    EXPECT_EQ(rep["SHELL"], *pw->pw_shell ? pw->pw_shell : "/bin/sh");
    EXPECT_EQ(rep["PATH"], expected_path(false));
    EXPECT_EQ(rep["umask"], expected_umask());
    pid_t pid = ts::report_pid(rep);
    // In place, kovrel itself becomes the command, so the only remaining descendant is the
    // command's own pid.
    EXPECT_EQ(ts::descendants(), std::vector<pid_t>{pid}) << "in place: no supervisor";
    // The command leads its own session: its session id equals its pid.
    EXPECT_EQ(ts::stat_of(pid).sid, pid);
}

TEST(SwitchUser, RootGetsTheSuperuserPath)
{
    if (!ts::is_root())
        GTEST_SKIP() << "switching to root needs root";
    const passwd *pw = getpwnam("root");
    if (pw == nullptr || pw->pw_uid != 0)
        GTEST_SKIP() << "no user root with id 0";
    ts::scope sc;
    ts::spawn_options opts;
    // Both values must be replaced: HOME from root's passwd entry and PATH from ENV_SUPATH.
    opts.env_extra = {"HOME=/somewhere", "PATH=/nowhere"};
    ts::run_result r =
        ts::run_kovrel(sc.dir, {"-u", "root", ts::standin_bin(), "report:" + sc.path("r")}, opts);
    ASSERT_EQ(ts::exit_code(r.status), 0);
    ts::report_map rep = ts::wait_report(sc.path("r"));
    EXPECT_EQ(rep["uid"], "0,0,0");
    EXPECT_EQ(rep["HOME"], pw->pw_dir);
    EXPECT_EQ(rep["USER"], "root");
    EXPECT_EQ(rep["PATH"], expected_path(true));
    EXPECT_EQ(rep["umask"], expected_umask());
}

TEST(SwitchUser, SupervisedChildSwitchesWhileTheSupervisorKeepsItsIdentity)
{
    if (!ts::is_root())
        GTEST_SKIP() << "switching to another user needs root";
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user named nobody on this machine";
    ts::scope sc;
    std::string pub = public_dir(sc);
    // -o, -p and -P make this a supervised run, so the switch happens in the child while the
    // supervisor stays as it was.
    ts::run_result r = ts::run_kovrel(sc.dir, {"-u", "nobody", "-o", "out.log", "-p", "c.pid", "-P", "s.pid",
                                               ts::standin_bin(), "report:" + pub + "/r", "out:hi", "pause"});
    ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
    ts::report_map rep = ts::wait_report(pub + "/r");
    EXPECT_EQ(rep["uid"], triple(pw->pw_uid));
    EXPECT_EQ(rep["gid"], triple(pw->pw_gid));
    EXPECT_EQ(rep["PATH"], expected_path(false));
    pid_t command = ts::read_pidfile(sc.path("c.pid"));
    pid_t supervisor = ts::read_pidfile(sc.path("s.pid"));
    // The pid in c.pid equals the pid the switched command reports, which ties the child pidfile
    // to the command itself.
    EXPECT_EQ(command, ts::report_pid(rep)) << "the child pidfile is written before the switch";
    ASSERT_GT(supervisor, 0);
    // The Uid line of /proc status holds the real, effective, saved and filesystem ids; all four
    // stay 0 for the supervisor.
    EXPECT_EQ(ts::proc_status(supervisor, "Uid"), "0\t0\t0\t0");
    // "out:hi" output must pass through the supervisor's pipe into out.log even though the child
    // switched user.
    EXPECT_TRUE(
        ts::wait_until([&] { return ts::read_file(sc.path("out.log")) == "hi\n"; }, ts::patience(5000)));
}

TEST(SwitchUser, CommandIsSearchedForInTheSwitchedUsersPath)
{
    if (!ts::is_root())
        GTEST_SKIP() << "switching to another user needs root";
    if (getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "no user named nobody on this machine";
    ts::scope sc;
    std::string pub = public_dir(sc);
    std::string bin = sc.path("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    // The command name is reachable only through the bin directory that the invoker's PATH lists.
    ASSERT_EQ(symlink(ts::standin_bin(), (bin + "/kovrel-test-prog").c_str()), 0);
    ts::spawn_options opts;
    opts.env_extra = {"PATH=" + bin + ":/usr/bin:/bin"};

    // Found through the invoker's PATH without a switch...
    ts::run_result r = ts::run_kovrel(sc.dir, {"kovrel-test-prog", "report:" + pub + "/r"}, opts);
    ASSERT_EQ(ts::exit_code(r.status), 0);
    EXPECT_FALSE(ts::wait_report(pub + "/r").empty());
    // Reaps the command left by the in-place run, so the descendant check of the second run sees
    // only what that run left.
    ASSERT_EQ(ts::exit_code(wait_detached()), 0);

    // ...but not through the PATH the switch sets.
    r = ts::run_kovrel(sc.dir, {"-u", "nobody", "kovrel-test-prog", "report:" + pub + "/r2"}, opts);
    // After the switch PATH comes from login.defs or its default, which leaves out bin, so the
    // lookup fails with ENOENT.
    EXPECT_TRUE(ts::ended_with(r, 1, "kovrel: kovrel-test-prog: No such file or directory\n"));
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000))) << "something was left running";
    // No report file means the command never ran.
    EXPECT_FALSE(ts::file_exists(pub + "/r2"));
}

TEST(SwitchUser, UnknownUserEndsTheDetachedProcessWithStatus1)
{
    ts::scope sc;
    // The test relies on this name being unknown; if it exists, the test stops here instead of
    // misreading the result.
    ASSERT_EQ(getpwnam("nosuchuser"), nullptr);
    ts::run_result r =
        ts::run_kovrel(sc.dir, {"-u", "nosuchuser", ts::standin_bin(), "touch:" + sc.path("ran")});
    // The invoking kovrel reports the failed start once the detached process has ended.
    EXPECT_TRUE(ts::ended_with(r, 1, "kovrel: unknown user: nosuchuser\n"));
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000))) << "something was left running";
    // The touch target must be absent: the user lookup fails before the command could run.
    EXPECT_FALSE(ts::file_exists(sc.path("ran")));
}

TEST(SwitchUser, NumericNameIsLookedUpAsAName)
{
    // Only when no account is literally named "1001" can the unknown-user message prove that the
    // argument was not taken as a uid.
    if (getpwnam("1001") != nullptr)
        GTEST_SKIP() << "a user named 1001 exists here";
    ts::scope sc;
    ts::run_result r = ts::run_kovrel(sc.dir, {"-u", "1001", ts::standin_bin()});
    EXPECT_TRUE(ts::ended_with(r, 1, "kovrel: unknown user: 1001\n"));
}

TEST(SwitchUser, UnknownUserInASupervisedChildEndsOnlyTheChild)
{
    ts::scope sc;
    ts::run_result r = ts::run_kovrel(sc.dir, {"-u", "nosuchuser", "-p", "c.pid", "-P", "s.pid",
                                               ts::standin_bin(), "touch:" + sc.path("ran")});
    // The message comes before the streams are pointed at the pipe: the
    // invoker, whose standard error it went to, adds nothing. Without a
    // restart nothing stays running: the supervisor has ended by the time the
    // invoker returns.
    EXPECT_TRUE(ts::ended_with(r, 1, "kovrel: unknown user: nosuchuser\n"));
    EXPECT_EQ(r.out, "");
    // Neither pidfile may remain: the supervisor has ended, and the child failed before any
    // command started.
    EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
    EXPECT_FALSE(ts::file_exists(sc.path("ran")));
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000)));
}

TEST(CommandStart, CommandThatCannotBeFoundEndsTheDetachedProcessWithStatus1)
{
    ts::scope sc;
    ts::run_result r = ts::run_kovrel(sc.dir, {"nosuchprog", "arg"});
    EXPECT_TRUE(ts::ended_with(r, 1, "kovrel: nosuchprog: No such file or directory\n"));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000))) << "something was left running";

    // With -f the detached side's message goes to the null device; the
    // invoking kovrel says it.
    r = ts::run_kovrel(sc.dir, {"-f", "nosuchprog"});
    EXPECT_TRUE(ts::ended_with(r, 1, "kovrel: nosuchprog: No such file or directory\n"));
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000))) << "something was left running";
}

TEST(CommandStart, CommandThatIsNotExecutable)
{
    ts::scope sc;
    // A valid script without execute permission: the lookup finds it, but exec fails with EACCES.
    ts::write_file(sc.path("noexec"), "#!/bin/sh\nexit 0\n");
    chmod(sc.path("noexec").c_str(), 0644);
    ts::run_result r = ts::run_kovrel(sc.dir, {"./noexec"});
    EXPECT_TRUE(ts::ended_with(r, 1, "kovrel: ./noexec: Permission denied\n"));
}

TEST(CommandStart, SupervisedChildThatCannotRunTheCommandReportsThroughThePipe)
{
    ts::scope sc;
    // The child's message goes through the pipe to the file, and the invoking
    // kovrel, which did not see it, says it too; the supervisor has ended
    // and removed its pidfile by the time the invoker returns.
    const std::string message = "kovrel: nosuchprog: No such file or directory\n";
    ts::run_result r = ts::run_kovrel(sc.dir, {"-o", "out.log", "-p", "c.pid", "nosuchprog"});
    EXPECT_TRUE(ts::ended_with(r, 1, message));
    // The child pidfile is gone because the supervisor removed it when it ended.
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000)));
    EXPECT_EQ(ts::read_file(sc.path("out.log")), message);

    // With only standard output captured the message stays on standard
    // error, which is the invoker's: said once.
    r = ts::run_kovrel(sc.dir, {"-m", "1", "-o", "out1.log", "nosuchprog"});
    EXPECT_TRUE(ts::ended_with(r, 1, message));
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000)));
    // out1.log is empty because the failure message stayed on standard error.
    EXPECT_EQ(ts::read_file(sc.path("out1.log")), "");

    // Where the relayed line lands on the invoker's standard error already,
    // the invoker does not say it again: the line is in that file once.
    // Apart, it is relayed on standard output and said on standard error.
    struct row {
        const char *what;
        std::vector<std::string> args;
        const char *out, *err; // the invoker's standard output and error
        std::size_t on_out, on_err;
    };
    // In the second row, -o points the relayed output at err.log, the invoker's standard error
    // file, so the invoker does not repeat the line and nothing reaches o.out.
    for (const row &w :
         {row{"standard output and error one file", {"-P", "s.pid"}, "both.log", "both.log", 1, 1},
          row{"-o the invoker's standard error", {"-P", "s.pid", "-o", "err.log"}, "o.out", "err.log", 0, 1},
          row{"standard output and error apart", {"-P", "s.pid"}, "a.out", "a.err", 1, 1}}) {
        SCOPED_TRACE(w.what);
        ts::spawn_options opts;
        opts.stdout_path = sc.path(w.out);
        opts.stderr_path = sc.path(w.err);
        std::vector<std::string> args = w.args;
        args.push_back("nosuchprog");
        r = ts::run_kovrel(sc.dir, args, opts);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(ts::exit_code(r.status), 1) << r.status;
        EXPECT_EQ(ts::count_of(r.out, message), w.on_out) << r.out;
        EXPECT_EQ(ts::count_of(r.err, message), w.on_err) << r.err;
        // Checks that standard error holds exactly the expected copies and no other text.
        EXPECT_EQ(r.err.size(), message.size() * w.on_err) << "nothing else on standard error: " << r.err;
        EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
        EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000)));
    }

    // With a restart the supervisor stays and tries again: said, status 0.
    r = ts::run_kovrel(sc.dir, {"-f", "-r", "-P", "s.pid", "-o", "out2.log", "nosuchprog"});
    EXPECT_TRUE(ts::ended_with(r, 0, message));
    pid_t sup = ts::read_pidfile(sc.path("s.pid"));
    EXPECT_TRUE(ts::alive(sup));
    // Two copies in out2.log prove at least one retry after the pause.
    EXPECT_TRUE(ts::wait_until([&] { return ts::count_of(ts::read_file(sc.path("out2.log")), message) >= 2; },
                               ts::patience(5000)))
        << "the supervisor tries again after its pause";
    // Stops the supervisor that -r kept alive, so the test leaves nothing running.
    kill(sup, SIGTERM);
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000)));
}

TEST(CommandStart, InPlaceCommandHoldsOnlyTheStandardDescriptors)
{
    no_inherited_descriptors();
    ts::scope sc;
    ts::run_result r = ts::run_kovrel(sc.dir, {ts::standin_bin(), "report:" + sc.path("r")});
    ASSERT_EQ(ts::exit_code(r.status), 0);
    // Only 0, 1 and 2 may be open in the command, because the test's own descriptors were marked
    // close-on-exec before the run.
    EXPECT_EQ(fd_numbers(ts::report_fds(ts::wait_report(sc.path("r")))), (std::vector<int>{0, 1, 2}));
    // Reaps the first command so the second run starts without a leftover child.
    wait_detached();

    // The same descriptor check holds with further options on the in-place run.
    r = ts::run_kovrel(sc.dir,
                       {"-f", "-c", "-m", "2", "-t", "x", ts::standin_bin(), "report:" + sc.path("r2")});
    ASSERT_EQ(ts::exit_code(r.status), 0);
    EXPECT_EQ(fd_numbers(ts::report_fds(ts::wait_report(sc.path("r2")))), (std::vector<int>{0, 1, 2}));
}

TEST(CommandStart, InPlaceCommandAfterUserSwitchHoldsOnlyTheStandardDescriptors)
{
    if (!ts::is_root())
        GTEST_SKIP() << "switching to another user needs root";
    if (getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "no user named nobody on this machine";
    // Same setup as the tests above, but the descriptor check now covers the path that switches
    // user before exec.
    no_inherited_descriptors();
    ts::scope sc;
    std::string pub = public_dir(sc);
    ts::run_result r = ts::run_kovrel(sc.dir, {"-u", "nobody", ts::standin_bin(), "report:" + pub + "/r"});
    ASSERT_EQ(ts::exit_code(r.status), 0);
    EXPECT_EQ(fd_numbers(ts::report_fds(ts::wait_report(pub + "/r"))), (std::vector<int>{0, 1, 2}));
}

TEST(CommandStart, SupervisedCommandHoldsOnlyTheStandardDescriptors)
{
    no_inherited_descriptors();
    ts::scope sc;
    ts::spawn_options opts;
    opts.stdin_path = sc.path("in.txt");
    opts.stdout_path = sc.path("o.txt");
    opts.stderr_path = sc.path("e.txt");
    // Standard input needs an existing file to open, so an empty one is written first.
    ts::write_file(opts.stdin_path, "");

    ts::run_result r = ts::run_kovrel(sc.dir,
                                      {"-o", "out.log", "-p", "c.pid", "-P", "s.pid", "-r", ts::standin_bin(),
                                       "report:" + sc.path("r"), "pause"},
                                      opts);
    ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
    std::map<int, std::string> fds = ts::report_fds(ts::wait_report(sc.path("r")));
    EXPECT_EQ(fd_numbers(fds), (std::vector<int>{0, 1, 2}));
    // Standard input is inherited as is from the invoker's in.txt.
    EXPECT_EQ(fds[0], sc.path("in.txt")) << "standard input is never touched";
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
    // Both standard output and error point at the same pipe to the supervisor.
    EXPECT_EQ(fds[2], fds[1]);

    // A stream not in the mask is inherited unchanged.
    r = ts::run_kovrel(
        sc.dir, {"-m", "1", "-o", "out1.log", ts::standin_bin(), "report:" + sc.path("r1"), "pause"}, opts);
    ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
    fds = ts::report_fds(ts::wait_report(sc.path("r1")));
    EXPECT_EQ(fd_numbers(fds), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(fds[1].rfind("pipe:", 0), 0u) << fds[1];
    // "-m 1" takes over only standard output; standard error remains the invoker's e.txt.
    EXPECT_EQ(fds[2], sc.path("e.txt"));

    r = ts::run_kovrel(
        sc.dir, {"-m", "0", "-o", "out0.log", ts::standin_bin(), "report:" + sc.path("r0"), "pause"}, opts);
    ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
    fds = ts::report_fds(ts::wait_report(sc.path("r0")));
    // With "-m 0" no stream goes through the pipe, yet the command still holds only 0 to 2.
    EXPECT_EQ(fd_numbers(fds), (std::vector<int>{0, 1, 2})) << "the unused write end is closed";
    EXPECT_EQ(fds[1], sc.path("o.txt"));
    EXPECT_EQ(fds[2], sc.path("e.txt"));
}

TEST(CommandStart, SupervisedCommandDoesNotInheritTheLogConnection)
{
    no_inherited_descriptors();
    ts::scope sc;
    std::string reason;
    // A log socket private to the test. When one cannot be made, the reason explains the skip.
    int log = ts::private_dev_log(sc.dir, &reason);
    if (log == -1)
        GTEST_SKIP() << reason;
    // "-S" together with output capture: the supervisor holds a connection to the log, and the
    // command must not inherit it.
    ts::run_result r = ts::run_kovrel(sc.dir, {"-S", "-o", "out.log", "-p", "c.pid", ts::standin_bin(),
                                               "report:" + sc.path("r"), "out:to the log", "pause"});
    ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
    EXPECT_EQ(fd_numbers(ts::report_fds(ts::wait_report(sc.path("r")))), (std::vector<int>{0, 1, 2}));
    std::string record;
    // The relayed line reaches the log as a record, showing the connection existed while the
    // command held no descriptor for it.
    EXPECT_TRUE(ts::recv_record(log, &record, ts::patience(5000)));
    EXPECT_NE(record.find("to the log"), std::string::npos) << record;
    close(log);
}

TEST(SwitchUser, PathAndUmaskComeFromLoginDefsOrTheDefaults)
{
    if (getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "no user named nobody on this machine";
    if (!ts::is_root())
        GTEST_SKIP() << "needs root for a private mount namespace";
    // login.defs of the test's own is bound over /etc/login.defs there.
    std::string reason;
    // The bind mounts stay inside a private mount namespace, so /etc/login.defs outside the test
    // is untouched.
    if (!ts::private_mount_namespace(&reason))
        GTEST_SKIP() << reason;
    ts::scope sc;
    std::string defs = sc.path("login.defs");

    // Mixes commented keys, a key that differs only by a suffix, tab separators, and both PATH
    // keys, so only the exact ENV_PATH, ENV_SUPATH and UMASK lines should count.
    ASSERT_TRUE(bind_login_defs(defs, "# ENV_PATH PATH=/commented\n"
                                      "#UMASK 000\n"
                                      "MAIL_DIR /var/mail\n"
                                      "ENV_PATH\tPATH=/opt/first:/usr/bin\n"
                                      "ENV_PATHX PATH=/not/this\n"
                                      "UMASK\t\t027\n"
                                      "ENV_SUPATH PATH=/opt/su:/usr/sbin:/usr/bin\n"))
        << strerror(errno);
    ts::report_map rep = switched_report(sc, "nobody", "r1");
    EXPECT_EQ(rep["PATH"], "/opt/first:/usr/bin");
    EXPECT_EQ(rep["umask"], "027");
    // Switching to root must use ENV_SUPATH, while the umask comes from the same UMASK line as for
    // nobody.
    rep = switched_report(sc, "root", "r2");
    EXPECT_EQ(rep["PATH"], "/opt/su:/usr/sbin:/usr/bin") << "uid 0 takes ENV_SUPATH";
    EXPECT_EQ(rep["umask"], "027");

    // A value without the PATH= prefix is the path itself.
    ASSERT_TRUE(bind_login_defs(defs, "ENV_PATH /opt/bare:/bin\nUMASK 077\n"));
    rep = switched_report(sc, "nobody", "r3");
    EXPECT_EQ(rep["PATH"], "/opt/bare:/bin");
    EXPECT_EQ(rep["umask"], "077");

    // Neither key: the usual defaults.
    ASSERT_TRUE(bind_login_defs(defs, "# nothing here\nUMASK not-a-number\n"));
    rep = switched_report(sc, "nobody", "r4");
    EXPECT_EQ(rep["PATH"], "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(rep["umask"], "022");

    // Detaches the last bind so later tests in this process see the real file again.
    umount2("/etc/login.defs", MNT_DETACH);
}

TEST(SwitchUser, RefusedSwitchEndsTheDetachedProcessWithStatus1)
{
    if (!ts::is_root())
        GTEST_SKIP() << "needs root to run kovrel as an unprivileged user";
    const passwd *pw = getpwnam("nobody");
    // Nobody must be unprivileged, or its request to become root would not be refused.
    if (pw == nullptr || pw->pw_uid == 0)
        GTEST_SKIP() << "no unprivileged user named nobody on this machine";
    ts::scope sc;
    // Only creates pub, so that nobody could have written the touch target if the command had run.
    public_dir(sc);
    std::string err = sc.path("err.txt");
    // kovrel runs as nobody and asks for root. The switch is refused before the command starts,
    // and its message goes to err.txt.
    int status =
        run_kovrel_as(pw, sc.dir, {"-u", "root", ts::standin_bin(), "touch:" + sc.path("pub/ran")}, err);
    EXPECT_EQ(ts::exit_code(status), 1);
    // The refused switch produces exactly this one line on standard error.
    EXPECT_EQ(ts::read_file(err), "kovrel: failed to set user environment\n");
    EXPECT_FALSE(ts::file_exists(sc.path("pub/ran")));
}
