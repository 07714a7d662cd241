// Start-up through the real binary: the output file and the pidfiles are
// prepared in order and refused with the right status and message, the
// process detaches, and without anything to supervise it becomes the command.
#include "support/support.h"

#include <gtest/gtest.h>
#include <iostream>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <pwd.h>
#include <string>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Returns a sorted copy, so two snapshots of ts::descendants() compare equal whatever order the
// ids were listed in. Taking the vector by value leaves the caller's list untouched.
std::vector<pid_t> sorted(std::vector<pid_t> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Runs kovrel in dir with descriptors 0, 1 and 2 closed, as some launchers
// leave them; returns the invoking process's wait status, or -1.
int run_with_closed_stdio(const std::string &dir, const std::vector<std::string> &args)
{
    ts::spawn_options opts;
    // The three closes are chained with &&, so the hook returns false as soon as one close fails,
    // and the descriptors after it are then not closed.
    opts.prepare = [] { return close(0) == 0 && close(1) == 0 && close(2) == 0; };
    ts::run_result r = ts::run_kovrel(dir, args, opts);
    // A run that did not finish yields -1 instead of the status field of the run result.
    return r.finished ? r.status : -1;
}

// The exact line kovrel writes to standard error when a pidfile is held. The tests below pass the
// command's id for a held -p file and the supervisor's id for a held -P file.
std::string running_message(pid_t pid)
{
    return "kovrel: process already running, pid: " + std::to_string(pid) + "\n";
}

// A supervised first instance holding c.pid and s.pid; its command pauses.
struct first_instance {
    // -1 marks a role that start_first found no process for; callers check for a value above 0
    // before using either field.
    pid_t command = -1;
    pid_t supervisor = -1;
};

first_instance start_first(const ts::scope &sc, const std::vector<std::string> &pidfile_args)
{
    std::vector<std::string> args = pidfile_args;
    args.push_back(ts::standin_bin());
    args.push_back("pause");
    ts::run_result r = ts::run_kovrel(sc.dir, args);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(ts::exit_code(r.status), 0) << r.err;
    first_instance f;
    // Two descendants are expected: the invoking kovrel has already ended, which leaves the
    // supervisor and the command it started.
    std::vector<pid_t> procs = ts::descendants();
    EXPECT_EQ(procs.size(), 2u) << "a supervisor and its command";
    for (pid_t pid : procs) {
        // rfind from position 0 is a prefix test: it matches "kovrel: " only at the very start of
        // the title. Any other descendant is taken to be the command.
        if (ts::title_of(pid).rfind("kovrel: ", 0) == 0)
            f.supervisor = pid;
        else
            f.command = pid;
    }
    return f;
}

} // namespace

TEST(StartUp, SecondInstanceIsRefusedWithTheCommandsId)
{
    ts::scope sc;
    first_instance first = start_first(sc, {"-p", "c.pid"});
    ASSERT_GT(first.command, 0);
    ASSERT_EQ(ts::read_pidfile(sc.path("c.pid")), first.command);
    // Snapshot of the running processes, compared after the refused start to show that the second
    // instance detached nothing.
    std::vector<pid_t> before = sorted(ts::descendants());

    // The second instance asks for the same pidfile, so it must end with status 3 and the running
    // message that names the first command.
    ts::run_result r = ts::run_kovrel(sc.dir, {"-p", "c.pid", ts::standin_bin(), "pause"});
    ASSERT_TRUE(ts::ended_with(r, 3, running_message(first.command)));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sorted(ts::descendants()), before) << "nothing was detached";
    EXPECT_EQ(ts::read_file(sc.path("c.pid")), std::to_string(first.command) + "\n")
        << "the holder's pidfile is left as it was";
    // The file still being locked shows that the refused instance neither took over nor dropped
    // the first instance's claim.
    EXPECT_TRUE(ts::locked(sc.path("c.pid")));
}

TEST(StartUp, SecondInstanceIsRefusedWithTheSupervisorsId)
{
    ts::scope sc;
    first_instance first = start_first(sc, {"-P", "s.pid"});
    ASSERT_GT(first.supervisor, 0);
    ASSERT_EQ(ts::read_pidfile(sc.path("s.pid")), first.supervisor);

    ts::run_result r = ts::run_kovrel(sc.dir, {"-P", "s.pid", ts::standin_bin(), "pause"});
    ASSERT_TRUE(ts::ended_with(r, 3, running_message(first.supervisor)));
    // Still two descendants, the first supervisor and its command, with nothing added by the
    // refused start.
    EXPECT_EQ(ts::descendants().size(), 2u);
    EXPECT_EQ(ts::read_pidfile(sc.path("s.pid")), first.supervisor);
}

TEST(StartUp, HeldSupervisorPidfileGivesUpTheChildPidfile)
{
    ts::scope sc;
    first_instance first = start_first(sc, {"-P", "s.pid"});
    ASSERT_GT(first.supervisor, 0);

    // The test expects c2.pid to be absent after the refusal, although the child pidfile is
    // claimed before the supervisor pidfile is tried. The refusal must therefore also remove it.
    ts::run_result r = ts::run_kovrel(sc.dir, {"-p", "c2.pid", "-P", "s.pid", ts::standin_bin(), "pause"});
    ASSERT_TRUE(ts::ended_with(r, 3, running_message(first.supervisor)));
    EXPECT_FALSE(ts::file_exists(sc.path("c2.pid")));
    EXPECT_EQ(ts::descendants().size(), 2u);
}

TEST(StartUp, SupervisorPidfileThatCannotBeClaimedGivesUpTheChildPidfile)
{
    ts::scope sc;
    // The directory of the supervisor pidfile does not exist, so its claim fails with ENOENT after
    // c.pid was already claimed. Status 2 and the ppidfile prefix mark an error with the
    // supervisor pidfile.
    ts::run_result r = ts::run_kovrel(sc.dir, {"-p", "c.pid", "-P", "missingdir/x", ts::standin_bin()});
    ASSERT_TRUE(ts::ended_with(r, 2, "kovrel: ppidfile ``missingdir/x'': No such file or directory\n"));
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
    EXPECT_TRUE(ts::descendants().empty());
}

TEST(StartUp, OneFileForBothPidfilesIsAWrongArgument)
{
    ts::scope sc;
    // A plain spelling and a ./ spelling of the same name are both tried, so the check has to
    // compare the files rather than the path strings.
    for (const char *supervisor_path : {"both.pid", "./both.pid"}) {
        ts::run_result r =
            ts::run_kovrel(sc.dir, {"-p", "both.pid", "-P", supervisor_path, ts::standin_bin(), "pause"});
        ASSERT_TRUE(ts::ended_with(
            r, 2, std::string("kovrel: ppidfile ``") + supervisor_path + "'': Invalid argument\n"));
        // Neither spelling may leave the shared file behind, even though the child pidfile claimed
        // it first.
        EXPECT_FALSE(ts::file_exists(sc.path("both.pid")));
        EXPECT_TRUE(ts::descendants().empty());
    }
}

TEST(StartUp, ChildPidfileThatCannotBeClaimed)
{
    ts::scope sc;
    // Here the child pidfile fails first, so s.pid must never be created at all.
    ts::run_result r = ts::run_kovrel(sc.dir, {"-p", "missingdir/x", "-P", "s.pid", ts::standin_bin()});
    ASSERT_TRUE(ts::ended_with(r, 2, "kovrel: pidfile ``missingdir/x'': No such file or directory\n"));
    EXPECT_FALSE(ts::file_exists(sc.path("s.pid"))) << "claimed only after the child pidfile";
    EXPECT_TRUE(ts::descendants().empty());
}

TEST(StartUp, OutputFileIsCreatedBeforeAPidfileRefusal)
{
    ts::scope sc;
    first_instance first = start_first(sc, {"-p", "held.pid"});
    ASSERT_GT(first.command, 0);

    // held.pid is held by the first instance. new.log is opened before the pidfiles are tried, so
    // it exists, but it stays empty because the command never ran.
    ts::run_result r =
        ts::run_kovrel(sc.dir, {"-o", "new.log", "-p", "held.pid", ts::standin_bin(), "out:x"});
    ASSERT_TRUE(ts::ended_with(r, 3, running_message(first.command)));
    ASSERT_TRUE(ts::file_exists(sc.path("new.log")));
    EXPECT_EQ(ts::read_file(sc.path("new.log")), "");
}

TEST(StartUp, OutputFileThatCannotBeOpenedComesFirst)
{
    ts::scope sc;
    // An output file that cannot be opened fails before either pidfile is claimed. It has its own
    // status, 7, and an "open:" message that does not name the path.
    ts::run_result r = ts::run_kovrel(
        sc.dir, {"-o", "/nonexistent/dir/log", "-p", "c.pid", "-P", "s.pid", ts::standin_bin()});
    ASSERT_TRUE(ts::ended_with(r, 7, "kovrel: open: No such file or directory\n"));
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
    EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
    EXPECT_TRUE(ts::descendants().empty());
}

TEST(StartUp, SymbolicLinkAtAPidfilePathIsRefusedAndItsTargetUntouched)
{
    ts::scope sc;
    std::string target = sc.path("precious");
    ts::write_file(target, "keep me\n");
    chmod(target.c_str(), 0644);
    // c.pid and s.pid point at an existing file. d.pid dangles, which checks that no target gets
    // created by following it.
    ASSERT_EQ(symlink(target.c_str(), sc.path("c.pid").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), sc.path("s.pid").c_str()), 0);
    ASSERT_EQ(symlink(sc.path("absent").c_str(), sc.path("d.pid").c_str()), 0);

    // ELOOP is what a final symbolic link yields when it is not followed; the test accepts only
    // that message.
    ts::run_result r = ts::run_kovrel(sc.dir, {"-p", "c.pid", ts::standin_bin()});
    ASSERT_TRUE(ts::ended_with(r, 2, "kovrel: pidfile ``c.pid'': Too many levels of symbolic links\n"));

    // A valid child pidfile with a symlinked supervisor pidfile: the refusal of s.pid must also
    // give up ok.pid.
    r = ts::run_kovrel(sc.dir, {"-p", "ok.pid", "-P", "s.pid", ts::standin_bin()});
    ASSERT_TRUE(ts::ended_with(r, 2, "kovrel: ppidfile ``s.pid'': Too many levels of symbolic links\n"));
    EXPECT_FALSE(ts::file_exists(sc.path("ok.pid")));

    // Only the status is checked for the dangling link. What matters is that "absent" is not
    // created through it.
    r = ts::run_kovrel(sc.dir, {"-P", "d.pid", ts::standin_bin()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ts::exit_code(r.status), 2);
    EXPECT_FALSE(ts::file_exists(sc.path("absent"))) << "a dangling link's target is not created";

    // The target's text and its mode 0644 must both survive every attempt, so nothing was written,
    // truncated or re-permissioned through a link.
    EXPECT_EQ(ts::read_file(target), "keep me\n");
    EXPECT_EQ(ts::file_mode(target), 0644u);
    EXPECT_TRUE(ts::descendants().empty());
}

// A pidfile path that is a hard link to another file, or a device, is
// refused before it is opened for writing: the other name keeps its content.
TEST(StartUp, HardLinkOrDeviceAtAPidfilePathIsRefusedUntouched)
{
    ts::scope sc;
    std::string target = sc.path("precious");
    ts::write_file(target, "keep me\n");
    // c.pid now shares precious's inode, so anything written through c.pid would show up in
    // precious.
    ASSERT_EQ(link(target.c_str(), sc.path("c.pid").c_str()), 0);
    ts::run_result r = ts::run_kovrel(sc.dir, {"-p", "c.pid", ts::standin_bin()});
    EXPECT_TRUE(ts::ended_with(r, 2, "kovrel: pidfile ``c.pid'': Invalid argument\n"));
    // The same path under -P gives the ppidfile form of the same refusal.
    r = ts::run_kovrel(sc.dir, {"-P", "c.pid", ts::standin_bin()});
    EXPECT_TRUE(ts::ended_with(r, 2, "kovrel: ppidfile ``c.pid'': Invalid argument\n"));
    EXPECT_EQ(ts::read_file(target), "keep me\n");
    // Creating a device node needs root, so this part runs only as root.
    if (ts::is_root()) {
        ASSERT_EQ(mknod(sc.path("dev.pid").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); // a null device
        r = ts::run_kovrel(sc.dir, {"-p", "dev.pid", ts::standin_bin()});
        EXPECT_TRUE(ts::ended_with(r, 2, "kovrel: pidfile ``dev.pid'': Invalid argument\n"));
    }
    EXPECT_TRUE(ts::descendants().empty());
}

// A pidfile of another user, here in a directory all may write, is refused
// before it is opened for writing, since that user could make it name any
// process; a child pidfile claimed before it is given up.
TEST(StartUp, PidfileOfAnotherUserIsRefusedUntouched)
{
    if (!ts::is_root())
        GTEST_SKIP() << "needs root to meet a pidfile of another user";
    // nobody must exist and must not be uid 0, or the pidfile would not belong to another user.
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0)
        GTEST_SKIP() << "no unprivileged user named nobody on this machine";
    uid_t nobody = pw->pw_uid;
    ts::scope sc;
    std::string dir = sc.path("pub");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Mode 01777 makes the directory writable by all, with the sticky bit set: the shape of a
    // shared directory where other users can leave files.
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    std::string pidfile = dir + "/svc.pid";
    // The pidfile is owned by nobody and writable by everyone, and its text names process 1.
    ts::write_file(pidfile, "1");
    ASSERT_EQ(chown(pidfile.c_str(), nobody, pw->pw_gid), 0);
    ASSERT_EQ(chmod(pidfile.c_str(), 0666), 0);
    // Change time before the runs. Any write, chmod or chown would move it, and the loop compares
    // it after each run.
    struct stat before;
    ASSERT_EQ(lstat(pidfile.c_str(), &before), 0);
    struct row {
        std::vector<std::string> args;
        const char *message;
    };
    // Three rows: -p alone, -P alone, and -P after a -p claim that must then be given up.
    for (const row &r :
         {row{{"-p", "pub/svc.pid"}, "kovrel: pidfile ``pub/svc.pid'': Operation not permitted\n"},
          row{{"-P", "pub/svc.pid"}, "kovrel: ppidfile ``pub/svc.pid'': Operation not permitted\n"},
          row{{"-p", "c.pid", "-P", "pub/svc.pid"},
              "kovrel: ppidfile ``pub/svc.pid'': Operation not permitted\n"}}) {
        std::vector<std::string> args = r.args;
        // The command would create "ran", so the absence of that file shows that the command never
        // started.
        args.insert(args.end(), {ts::standin_bin(), "touch:" + sc.path("ran")});
        ts::run_result run = ts::run_kovrel(sc.dir, args);
        EXPECT_TRUE(ts::ended_with(run, 2, r.message));
        EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000))) << "something was left running";
        struct stat after;
        ASSERT_EQ(lstat(pidfile.c_str(), &after), 0);
        EXPECT_EQ(ts::read_file(pidfile), "1");
        EXPECT_EQ(after.st_uid, nobody);
        EXPECT_EQ(after.st_mode & 07777, 0666u);
        // Equal change times, down to the nanosecond, show that no write, truncation, chmod or
        // chown touched the inode.
        EXPECT_TRUE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                    after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
            << "the file was changed";
        // The refusal must come before any lock is taken on the other user's file.
        EXPECT_FALSE(ts::locked(pidfile));
        EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
        EXPECT_FALSE(ts::file_exists(sc.path("ran")));
    }
}

// Our own pidfile that others may write is claimed without their write
// permission. When that permission cannot be taken (strace fails the
// fchmod), the start fails with the pidfile message, the file stays as it
// was and a child pidfile claimed before it is given up.
TEST(StartUp, OwnPidfileOthersMayWriteLosesTheirWritePermission)
{
    ts::scope sc;
    std::string own = sc.path("own.pid");
    ts::write_file(own, "1");
    ASSERT_EQ(chmod(own.c_str(), 0666), 0);
    ts::run_result run = ts::run_kovrel(sc.dir, {"-p", "own.pid", ts::standin_bin(), "pause"});
    ASSERT_TRUE(ts::ended_with(run, 0, ""));
    // 0666 becomes 0644: the group and other write bits are dropped and the read bits are kept.
    EXPECT_EQ(ts::file_mode(own), 0644u);
    pid_t command = ts::read_pidfile(own);
    ASSERT_GT(command, 1);
    // Killing the command and waiting until no descendant is left clears this instance before the
    // rows below reuse own.pid.
    kill(command, SIGKILL);
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000)));

    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs strace to fail the fchmod";
    struct row {
        std::vector<std::string> args;
        const char *message;
    };
    for (const row &r :
         {row{{"-p", "own.pid"}, "kovrel: pidfile ``own.pid'': Input/output error\n"},
          row{{"-P", "own.pid"}, "kovrel: ppidfile ``own.pid'': Input/output error\n"},
          row{{"-p", "c.pid", "-P", "own.pid"}, "kovrel: ppidfile ``own.pid'': Input/output error\n"}}) {
        // Each row restores the text and mode 0666, so the fchmod is the only thing that could
        // change the file.
        ts::write_file(own, "1");
        ASSERT_EQ(chmod(own.c_str(), 0666), 0);
        // strace without -f traces only kovrel's own process and fails each fchmod there with EIO.
        // The expected message shows that the pidfile's fchmod is the failure that gets reported.
        std::vector<std::string> argv = {
            "/usr/bin/strace",         "-qq",           "-o", "/dev/null", "-e", "trace=fchmod", "-e",
            "inject=fchmod:error=EIO", ts::kovrel_bin()};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        argv.insert(argv.end(), {ts::standin_bin(), "touch:" + sc.path("ran")});
        ts::spawn_options opts;
        opts.cwd = sc.dir;
        // strace's own output goes to /dev/null, so this file holds only kovrel's standard error.
        opts.stderr_path = sc.path("kovrel.err");
        // A leak check cannot run under a tracer.
        const char *asan = getenv("ASAN_OPTIONS");
        // Any ASAN_OPTIONS already set are kept, with detect_leaks=0 appended after a colon.
        opts.env_extra = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan + std::string(":") : "") +
                          "detect_leaks=0"};
        // Removed first, so that a message left by the previous row cannot pass as this row's.
        unlink(opts.stderr_path.c_str());
        pid_t tracer = ts::spawn(argv, opts);
        int status = 0;
        // strace exits with its traced process's status, so this status is kovrel's.
        ASSERT_TRUE(ts::wait_exit(tracer, &status, ts::patience(10000)));
        EXPECT_EQ(ts::exit_code(status), 2);
        EXPECT_EQ(ts::read_file(sc.path("kovrel.err")), r.message);
        EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000))) << "something was left running";
        EXPECT_EQ(ts::read_file(own), "1");
        // The mode stays 0666 because the fchmod that would have dropped the write bits failed.
        EXPECT_EQ(ts::file_mode(own), 0666u);
        EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
        EXPECT_FALSE(ts::file_exists(sc.path("ran")));
    }
}

TEST(StartUp, PidfilesOfAKilledInstanceAreReclaimed)
{
    ts::scope sc;
    first_instance first = start_first(sc, {"-p", "c.pid", "-P", "s.pid"});
    ASSERT_GT(first.supervisor, 0);
    ASSERT_GT(first.command, 0);
    // Killed outright, the first instance leaves both files behind.
    kill(first.supervisor, SIGKILL);
    kill(first.command, SIGKILL);
    int status = 0;
    // Waiting for both processes to end makes the pidfiles stale, while their text still names the
    // dead ids.
    ASSERT_TRUE(ts::wait_exit(first.supervisor, &status, ts::patience(5000)));
    ASSERT_TRUE(ts::wait_exit(first.command, &status, ts::patience(5000)));
    ASSERT_EQ(ts::read_pidfile(sc.path("c.pid")), first.command);
    ASSERT_EQ(ts::read_pidfile(sc.path("s.pid")), first.supervisor);

    // The second instance must reclaim both stale files and rewrite each one with its own id and a
    // single newline.
    first_instance second = start_first(sc, {"-p", "c.pid", "-P", "s.pid"});
    ASSERT_GT(second.supervisor, 0);
    EXPECT_EQ(ts::read_file(sc.path("c.pid")), std::to_string(second.command) + "\n");
    EXPECT_EQ(ts::read_file(sc.path("s.pid")), std::to_string(second.supervisor) + "\n");
    EXPECT_TRUE(ts::locked(sc.path("c.pid")));
    EXPECT_TRUE(ts::locked(sc.path("s.pid")));

    // A stale text longer than any id leaves nothing behind the new id.
    ts::write_file(sc.path("other.pid"), "4194304999999\n(left over)\n");
    // Only -p here. Writing the new, shorter id must also cut off the longer stale text.
    ts::run_result r = ts::run_kovrel(sc.dir, {"-p", "other.pid", ts::standin_bin(), "pause"});
    ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
    pid_t id = ts::read_pidfile(sc.path("other.pid"));
    // The whole file equals the new id plus a newline, so both the longer stale id and its second
    // line are gone.
    EXPECT_EQ(ts::read_file(sc.path("other.pid")), std::to_string(id) + "\n");
    EXPECT_TRUE(ts::alive(id));
}

// A supervisor killed outright (SIGKILL, the out-of-memory killer) takes its
// command with it, also one that runs as another user: no orphan keeps
// running beside the next instance, which then runs alone.
TEST(StartUp, KilledSupervisorTakesItsCommandWithIt)
{
    // Looked up once. The second row is skipped without root or without a nobody whose uid is not
    // 0.
    const passwd *pw = getpwnam("nobody");
    for (bool as_nobody : {false, true}) {
        SCOPED_TRACE(as_nobody ? "-u nobody" : "same user");
        if (as_nobody && (!ts::is_root() || pw == nullptr || pw->pw_uid == 0)) {
            // Printed instead of GTEST_SKIP, which would return from the whole test. The same-user
            // row has already run by this point.
            std::cout << "[ SKIPPED  ] the -u nobody row needs root and an unprivileged user nobody\n";
            continue;
        }
        ts::scope sc;
        std::vector<std::string> args = {"-p", "c.pid", "-P", "s.pid"};
        // With -u nobody the command runs as another user, and the supervisor's death must still
        // end it.
        if (as_nobody)
            args.insert(args.end(), {"-u", "nobody"});
        first_instance first = start_first(sc, args);
        ASSERT_GT(first.supervisor, 0);
        ASSERT_GT(first.command, 0);
        kill(first.supervisor, SIGKILL);
        int status = 0;
        ASSERT_TRUE(ts::wait_exit(first.supervisor, &status, ts::patience(5000)));
        // The command gets only one second after the supervisor ends, so it must end promptly
        // rather than be noticed later.
        ASSERT_TRUE(ts::wait_exit(first.command, &status, ts::patience(1000)))
            << "the command outlived its supervisor";
        // The command must have died of SIGTERM, even though the test sent only SIGKILL, and only
        // to the supervisor.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;

        // The second instance reuses the pidfiles that the killed supervisor left behind.
        first_instance second = start_first(sc, args);
        ASSERT_GT(second.command, 0);
        EXPECT_EQ(ts::read_pidfile(sc.path("c.pid")), second.command);
        EXPECT_EQ(ts::descendants().size(), 2u) << "the new instance does not run alone";
    }
}

TEST(StartUp, OutputFileAndPidfilesHaveMode0600UnderUmaskZero)
{
    ts::scope sc;
    // umask 0 is set in the test process so that kovrel inherits it, and it is restored right
    // after the run so later tests are unaffected.
    mode_t old = umask(0);
    ts::run_result r = ts::run_kovrel(sc.dir, {"-o", "out.log", "-p", "c.pid", "-P", "s.pid",
                                               ts::standin_bin(), "report:" + sc.path("r"), "pause"});
    umask(old);
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
    // Even with umask 0, all three files come out 0600, so their private mode does not depend on
    // the invoker's umask.
    EXPECT_EQ(ts::file_mode(sc.path("out.log")), 0600u);
    EXPECT_EQ(ts::file_mode(sc.path("c.pid")), 0600u);
    EXPECT_EQ(ts::file_mode(sc.path("s.pid")), 0600u);
    EXPECT_EQ(ts::wait_report(sc.path("r"))["umask"], "000") << "the command keeps the invoker's umask";
}

TEST(StartUp, PidfilesAreReadableTheInstantTheInvokerReturns)
{
    ts::scope sc;
    // Five rounds with fresh names, since a race between the invoker's return and the pidfile
    // writes need not show on every run.
    for (int round = 0; round < 5; ++round) {
        std::string c = "c" + std::to_string(round) + ".pid";
        std::string s = "s" + std::to_string(round) + ".pid";
        ts::run_result r = ts::run_kovrel(sc.dir, {"-p", c, "-P", s, ts::standin_bin(), "pause"});
        ASSERT_TRUE(r.finished);
        ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
        // Read at once, with no wait of any kind.
        std::string c_text = ts::read_file(sc.path(c));
        std::string s_text = ts::read_file(sc.path(s));
        // atoi gives 0 for empty or non-numeric text, which the ASSERT_GT below then reports
        // together with the file's content.
        pid_t command = atoi(c_text.c_str());
        pid_t supervisor = atoi(s_text.c_str());
        ASSERT_GT(command, 0) << "round " << round << ": child pidfile holds '" << c_text << "'";
        ASSERT_GT(supervisor, 0) << "round " << round << ": supervisor pidfile holds '" << s_text << "'";
        EXPECT_EQ(c_text, std::to_string(command) + "\n");
        EXPECT_EQ(s_text, std::to_string(supervisor) + "\n");
        // The command is the supervisor's child. The supervisor's parent is this test process,
        // since the invoker has ended. The supervisor leads its own session.
        EXPECT_EQ(ts::stat_of(command).ppid, supervisor);
        EXPECT_EQ(ts::stat_of(supervisor).ppid, getpid());
        EXPECT_EQ(ts::stat_of(supervisor).sid, supervisor);
        EXPECT_EQ(ts::proc_file(command, "cmdline"), std::string(ts::standin_bin()) + '\0' + "pause" + '\0')
            << "the command was already running when the invoker returned";
        // The title is "kovrel: ", the command path and the command's id in brackets. The title
        // may appear a little later, hence the wait.
        std::string title = "kovrel: " + std::string(ts::standin_bin()) + "[" + std::to_string(command) + "]";
        EXPECT_TRUE(ts::gets_title(supervisor, title, ts::patience(5000)));
    }
}

TEST(InPlace, CommandRunsDetachedInANewSessionAndNothingRemains)
{
    ts::scope sc;
    // No -o, -p or -P is given, so kovrel runs the command in place, without a supervisor.
    ts::run_result r = ts::run_kovrel(sc.dir, {ts::standin_bin(), "report:" + sc.path("r"), "pause"});
    ASSERT_TRUE(ts::ended_with(r, 0, ""));
    ts::report_map rep = ts::wait_report(sc.path("r"));
    pid_t pid = ts::report_pid(rep);
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, r.pid) << "the invoking process does not become the command";
    // The recorded parent may be the invoker, or this test process if the invoker had already
    // ended when the report was written.
    EXPECT_TRUE(rep["ppid"] == std::to_string(r.pid) || rep["ppid"] == std::to_string(getpid()))
        << "forked by the invoker, ppid=" << rep["ppid"];
    // The command's session id is its own pid, which makes it the leader of a new session.
    EXPECT_EQ(rep["sid"], std::to_string(pid));
    EXPECT_EQ(ts::stat_of(pid).sid, pid);
    EXPECT_EQ(ts::stat_of(pid).ppid, getpid()) << "reparented to the subreaper once the invoker ended";
    EXPECT_EQ(ts::descendants(), std::vector<pid_t>{pid}) << "no supervisor remains";
    char *real = realpath(ts::standin_bin(), nullptr);
    EXPECT_EQ(ts::proc_link(pid, "exe"), real != nullptr ? real : "") << "kovrel was replaced by the command";
    free(real);
    EXPECT_EQ(ts::proc_file(pid, "cmdline"),
              std::string(ts::standin_bin()) + '\0' + "report:" + sc.path("r") + '\0' + "pause" + '\0');
    EXPECT_EQ(rep["cwd"], sc.dir) << "without -c the working directory is kept";
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
}

TEST(InPlace, DetachedProcessEndsWithTheCommandsOwnStatus)
{
    ts::scope sc;
    ts::run_result r = ts::run_kovrel(sc.dir, {ts::standin_bin(), "report:" + sc.path("r"), "exit:5"});
    ASSERT_TRUE(r.finished);
    // The invoker reports success once the command is started, whatever the command later exits
    // with.
    EXPECT_EQ(ts::exit_code(r.status), 0);
    pid_t pid = ts::report_pid(ts::wait_report(sc.path("r")));
    ASSERT_GT(pid, 0);
    int status = 0;
    // This test process can wait for the detached command because, as checked above, it became its
    // parent.
    ASSERT_TRUE(ts::wait_exit(pid, &status, ts::patience(5000)));
    EXPECT_EQ(ts::exit_code(status), 5);
}

TEST(InPlace, OutputMaskAndTitleAloneDoNotCallForASupervisor)
{
    ts::scope sc;
    ts::spawn_options opts;
    // Standard output goes to a file that the command is expected to keep writing to after the
    // invoker ends.
    opts.stdout_path = sc.path("o.txt");
    ts::run_result r = ts::run_kovrel(
        sc.dir, {"-m", "1", "-t", "name", ts::standin_bin(), "report:" + sc.path("r"), "out:hello", "pause"},
        opts);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ts::exit_code(r.status), 0);
    pid_t pid = ts::report_pid(ts::wait_report(sc.path("r")));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ts::descendants(), std::vector<pid_t>{pid});
    EXPECT_EQ(ts::stat_of(pid).sid, pid);
    EXPECT_EQ(ts::title_of(pid), ts::standin_bin());
    EXPECT_TRUE(
        ts::wait_until([&] { return ts::read_file(sc.path("o.txt")) == "hello\n"; }, ts::patience(5000)))
        << "standard output is the invoker's, not captured";
}

TEST(StartUp, ChangeDirectoryMakesCwdRootWhileRelativePathsNameTheInvokingDirectory)
{
    ts::scope sc;
    std::string rep_path = sc.path("r");
    // -c moves the working directory to /, while the relative names given to -o, -p and -P still
    // resolve in the invoking directory.
    ts::run_result r = ts::run_kovrel(sc.dir, {"-c", "-o", "out.log", "-p", "c.pid", "-P", "s.pid",
                                               ts::standin_bin(), "report:" + rep_path, "out:line", "pause"});
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(ts::exit_code(r.status), 0) << r.err;
    ts::report_map rep = ts::wait_report(rep_path);
    EXPECT_EQ(rep["cwd"], "/");
    pid_t command = ts::read_pidfile(sc.path("c.pid"));
    pid_t supervisor = ts::read_pidfile(sc.path("s.pid"));
    EXPECT_EQ(command, ts::report_pid(rep));
    ASSERT_GT(supervisor, 0);
    EXPECT_EQ(ts::proc_link(supervisor, "cwd"), "/");
    EXPECT_TRUE(
        ts::wait_until([&] { return ts::read_file(sc.path("out.log")) == "line\n"; }, ts::patience(5000)));

    // The supervisor, now in /, still finds its relative pidfiles to remove.
    kill(supervisor, SIGTERM);
    int status = 0;
    ASSERT_TRUE(ts::wait_exit(supervisor, &status, ts::patience(5000)));
    // A supervisor stopped by SIGTERM ends with status 1.
    EXPECT_EQ(ts::exit_code(status), 1);
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
    EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
}

TEST(InPlace, ChangeDirectoryAppliesToTheCommandAndToItsSearch)
{
    ts::scope sc;
    ASSERT_EQ(symlink(ts::standin_bin(), sc.path("prog").c_str()), 0);

    // Without -c, ./prog is found in the invoking directory.
    ts::run_result r = ts::run_kovrel(sc.dir, {"./prog", "report:" + sc.path("r1")});
    ASSERT_EQ(ts::exit_code(r.status), 0);
    ts::report_map rep = ts::wait_report(sc.path("r1"));
    EXPECT_EQ(rep["cwd"], sc.dir);
    int status = 0;
    // The first command is waited for before the next run, so it is not counted as left running.
    ASSERT_TRUE(ts::wait_exit(ts::report_pid(rep), &status, ts::patience(5000)));

    // With -c it is looked up from the root directory, where it is not.
    r = ts::run_kovrel(sc.dir, {"-c", "./prog", "report:" + sc.path("r2")});
    // With -c the lookup fails: the status is 1 and the message names the path as it was given.
    EXPECT_TRUE(ts::ended_with(r, 1, "kovrel: ./prog: No such file or directory\n"));
    EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000))) << "something was left running";
    EXPECT_FALSE(ts::file_exists(sc.path("r2")));

    r = ts::run_kovrel(sc.dir, {"-c", ts::standin_bin(), "report:" + sc.path("r3")});
    ASSERT_EQ(ts::exit_code(r.status), 0);
    EXPECT_EQ(ts::wait_report(sc.path("r3"))["cwd"], "/");
}

TEST(InPlace, StandardStreamsAreTheNullDeviceWithFAndInheritedWithout)
{
    ts::scope sc;
    // An empty file serves as standard input, so all three streams can be recognised by their
    // paths.
    ts::write_file(sc.path("in.txt"), "");
    ts::spawn_options opts;
    opts.stdin_path = sc.path("in.txt");
    opts.stdout_path = sc.path("o.txt");
    opts.stderr_path = sc.path("e.txt");

    ts::run_result r = ts::run_kovrel(sc.dir, {ts::standin_bin(), "report:" + sc.path("kept")}, opts);
    ASSERT_EQ(ts::exit_code(r.status), 0);
    std::map<int, std::string> fds = ts::report_fds(ts::wait_report(sc.path("kept")));
    EXPECT_EQ(fds[0], sc.path("in.txt"));
    EXPECT_EQ(fds[1], sc.path("o.txt"));
    EXPECT_EQ(fds[2], sc.path("e.txt"));

    // With -f, all three descriptors must point at /dev/null instead.
    r = ts::run_kovrel(sc.dir, {"-f", ts::standin_bin(), "report:" + sc.path("null")}, opts);
    ASSERT_EQ(ts::exit_code(r.status), 0);
    fds = ts::report_fds(ts::wait_report(sc.path("null")));
    EXPECT_EQ(fds[0], "/dev/null");
    EXPECT_EQ(fds[1], "/dev/null");
    EXPECT_EQ(fds[2], "/dev/null");
}

// The files start-up opens may get descriptors 0 to 2 when kovrel is started
// without them; pointing the standard streams at the null device must not
// take the pidfile claims or the output file away.
TEST(StartUp, ClosedStandardDescriptorsLoseNeitherTheClaimsNorTheOutputFile)
{
    ts::scope sc;
    // -f makes kovrel point 0 to 2 at the null device. With those descriptors closed at start,
    // that is exactly where its pidfiles and output file may sit.
    int status = run_with_closed_stdio(sc.dir, {"-f", "-o", "out.log", "-p", "c.pid", "-P", "s.pid",
                                                ts::standin_bin(), "out:hello", "pause"});
    ASSERT_EQ(ts::exit_code(status), 0);
    pid_t command = ts::read_pidfile(sc.path("c.pid"));
    pid_t supervisor = ts::read_pidfile(sc.path("s.pid"));
    EXPECT_GT(command, 0) << "child pidfile holds '" << ts::read_file(sc.path("c.pid")) << "'";
    EXPECT_GT(supervisor, 0) << "supervisor pidfile holds '" << ts::read_file(sc.path("s.pid")) << "'";
    EXPECT_TRUE(ts::locked(sc.path("c.pid")));
    EXPECT_TRUE(ts::locked(sc.path("s.pid")));
    EXPECT_TRUE(
        ts::wait_until([&] { return ts::read_file(sc.path("out.log")) == "hello\n"; }, ts::patience(3000)))
        << "out.log holds '" << ts::read_file(sc.path("out.log")) << "'";

    // A live claim must still refuse a second instance with status 3.
    ts::run_result r = ts::run_kovrel(sc.dir, {"-p", "c.pid", ts::standin_bin(), "pause"});
    EXPECT_EQ(ts::exit_code(r.status), 3) << "a second instance must be refused";
}

// Run from a terminal, the command must not go down with it: it is in a
// session of its own, without a controlling terminal, so neither the end of
// the invoking process nor a hang-up of the terminal sends it SIGHUP.
TEST(InPlace, CommandOutlivesTheTerminalItWasStartedFrom)
{
    ts::scope sc;
    int master = -1;
    // An empty path means no pseudo-terminal could be had; the skip message then reports errno.
    std::string slave = ts::open_pty(&master);
    if (slave.empty())
        GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
    // Started as the controlling process of a terminal session, with the
    // terminal on descriptors 0 to 2, as a login shell would.
    ts::spawn_options opts;
    // Runs in the spawned child before kovrel starts. It takes the slave as the controlling
    // terminal, or returns false when ts::take_terminal gives -1.
    opts.prepare = [&] {
        int tty = ts::take_terminal(slave);
        if (tty == -1)
            return false;
        for (int fd = 0; fd <= 2; ++fd)
            dup2(tty, fd);
        // The terminal descriptor is closed only when it lies above 2; otherwise it is itself one
        // of the standard descriptors just set.
        if (tty > 2)
            close(tty);
        return true;
    };
    ts::run_result run = ts::run_kovrel(sc.dir, {ts::standin_bin(), "report:" + sc.path("r"), "pause"}, opts);
    ASSERT_TRUE(run.finished) << "the invoking kovrel did not end";
    EXPECT_EQ(ts::exit_code(run.status), 0);
    ts::report_map rep = ts::wait_report(sc.path("r"));
    pid_t pid = ts::report_pid(rep);
    ASSERT_GT(pid, 0);
    // A tty field of 0 in the process's stat means it has no controlling terminal.
    EXPECT_EQ(ts::stat_of(pid).tty, 0) << "no controlling terminal";
    EXPECT_EQ(ts::stat_of(pid).sid, pid);
    EXPECT_EQ(ts::report_fds(rep)[1], slave) << "the standard streams are still the terminal";

    // Waiting 300 ms for the command to die must time out, although the invoking process has
    // already ended.
    EXPECT_FALSE(ts::wait_until([&] { return !ts::alive(pid); }, ts::patience(300)))
        << "ended with the invoking process";
    // Closing the master hangs up the terminal; the command must survive that too.
    close(master);
    EXPECT_FALSE(ts::wait_until([&] { return !ts::alive(pid); }, ts::patience(300)))
        << "ended with the terminal";
}

// In place nothing of the supervisor's signal plan happens: the command gets
// the signal mask, dispositions and oom score the invoker had.
TEST(InPlace, CommandKeepsTheInvokersSignalStateAndOomScore)
{
    ts::scope sc;
    sigset_t mask;
    sigemptyset(&mask);
    // SIGTERM is blocked and SIGPIPE is ignored in the invoker, so the report shows whether the
    // command inherits both.
    sigaddset(&mask, SIGTERM);
    ts::spawn_options opts;
    opts.mask = &mask;
    opts.ignore_sigpipe = true;
    // The test process's own oom score, which kovrel inherits and the command must keep unchanged.
    std::string own_oom = ts::read_file("/proc/self/oom_score_adj");
    ts::run_result r = ts::run_kovrel(sc.dir, {ts::standin_bin(), "report:" + sc.path("r")}, opts);
    ASSERT_EQ(ts::exit_code(r.status), 0);
    ts::report_map rep = ts::wait_report(sc.path("r"));
    EXPECT_EQ(rep["term_blocked"], "1");
    // SIGCHLD stays unblocked and at its default disposition, just as the invoker had it.
    EXPECT_EQ(rep["chld_blocked"], "0");
    EXPECT_EQ(rep["sigpipe"], "ignored");
    EXPECT_EQ(rep["sigterm"], "default");
    EXPECT_EQ(rep["sigchld"], "default");
    EXPECT_EQ(rep["oom_score_adj"] + "\n", own_oom);

    // A second run without those settings shows that the report follows the invoker and does not
    // print fixed values.
    ts::spawn_options plain;
    r = ts::run_kovrel(sc.dir, {ts::standin_bin(), "report:" + sc.path("r2")}, plain);
    ASSERT_EQ(ts::exit_code(r.status), 0);
    rep = ts::wait_report(sc.path("r2"));
    EXPECT_EQ(rep["term_blocked"], "0");
    EXPECT_EQ(rep["sigpipe"], "default");
}

namespace {

// A small tmpfs at dir/disk, filled to the last block: files can still be
// created there, but nothing written. False with reason when it cannot be had.
bool full_disk(const ts::scope &sc, std::string *reason)
{
    if (!ts::is_root()) {
        *reason = "needs root for a private mount namespace with a small tmpfs";
        return false;
    }
    // The private namespace keeps the tmpfs mount out of the rest of the system.
    if (!ts::private_mount_namespace(reason))
        return false;
    std::string disk = sc.path("disk");
    mkdir(disk.c_str(), 0755);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") == -1) {
        *reason = std::string("cannot mount a tmpfs: ") + strerror(errno);
        return false;
    }
    int fd = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string block(4096, 'f');
    // Whole blocks fill the filesystem; the loop stops at the first write that fails or writes
    // nothing.
    while (write(fd, block.data(), block.size()) > 0) {}
    // One-byte writes then use up any space left in a partly filled block, so even a short pidfile
    // write meets ENOSPC.
    while (write(fd, block.data(), 1) > 0) {}
    close(fd);
    // The filler file stays in place, so the disk remains full for the runs that follow.
    return true;
}

} // namespace

// A pidfile that cannot be written (a full disk) fails the start with the
// pidfile message and status 2, even when a restart delay is asked for:
// nothing is left running and no pidfile stays, empty or not.
TEST(StartUp, PidfileThatCannotBeWrittenFailsTheStart)
{
    ts::scope sc;
    std::string reason;
    if (!full_disk(sc, &reason))
        GTEST_SKIP() << reason;
    struct row {
        std::vector<std::string> args;
        const char *message;
    };
    // Three rows: the supervisor pidfile on the full disk, the child pidfile on it, and the child
    // pidfile on it with -f and a restart delay.
    for (const row &r :
         {row{{"-P", "disk/s.pid", "-p", "c.pid"}, "kovrel: ppidfile ``disk/s.pid'': "},
          row{{"-P", "s.pid", "-p", "disk/c.pid"}, "kovrel: pidfile ``disk/c.pid'': "},
          row{{"-f", "-r", "-P", "s.pid", "-p", "disk/c.pid"}, "kovrel: pidfile ``disk/c.pid'': "}}) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {ts::standin_bin(), "touch:" + sc.path("ran")});
        ts::run_result run = ts::run_kovrel(sc.dir, args);
        // ENOSPC has to come from writing the id, since files can still be created on the full
        // disk.
        EXPECT_TRUE(ts::ended_with(run, 2, r.message + std::string("No space left on device\n")));
        EXPECT_TRUE(ts::wait_no_descendants(ts::patience(5000))) << "something was left running";
        // A pidfile created but left empty would still exist, so each of the four paths is checked
        // for absence.
        for (const char *pidfile : {"s.pid", "c.pid", "disk/s.pid", "disk/c.pid"})
            EXPECT_FALSE(ts::file_exists(sc.path(pidfile))) << pidfile;
        EXPECT_FALSE(ts::file_exists(sc.path("ran")));
    }
}

// The invoking kovrel waits for the start with the stop signals held back;
// one that reaches it meanwhile is passed on, so the start is called off
// rather than the signal lost. A stop sent to the supervisor before its
// child has run the command calls the start off too: the invoker ends with
// status 1, not as if the command had started. strace holds the child back.
TEST(StartUp, StopSignalToTheWaitingInvokerCallsTheStartOff)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs strace to hold the start back";
    // Where the stop goes: to the invoker waiting for the start, to the supervisor before its
    // child has run the command, or to the process detached in place.
    enum target { invoker_side, supervisor_side, in_place };
    struct row {
        target to;
        const char *held; // the detached side's call strace holds back
        int signo = SIGTERM; // SIGHUP: under -H, passed on as a reopen, and the start goes on
    };
    for (const row &r : {row{invoker_side, "execve"}, row{supervisor_side, "dup2"}, row{in_place, "setsid"},
                         row{invoker_side, "execve", SIGHUP}}) {
        SCOPED_TRACE(r.signo == SIGHUP         ? "SIGHUP under -H to the invoker"
                     : r.to == invoker_side    ? "SIGTERM to the invoker"
                     : r.to == supervisor_side ? "SIGTERM to the supervisor"
                                               : "SIGTERM to the detached process in place");
        ts::scope sc;
        ts::spawn_options in_dir;
        in_dir.cwd = sc.dir;
        std::string held = r.held;
        // -f follows forks, so the held call can be made in the detached side. Each held call is
        // delayed by two seconds on entry, which opens the window for the signal.
        std::vector<std::string> args = {"/usr/bin/strace",
                                         "-f",
                                         "-qq",
                                         "-o",
                                         "/dev/null",
                                         "-e",
                                         "trace=" + held,
                                         "-e",
                                         "inject=" + held + ":delay_enter=2000000",
                                         ts::kovrel_bin()};
        // With pidfiles and -o there is a supervisor; without them kovrel runs the command in
        // place.
        if (r.to != in_place)
            args.insert(args.end(), {"-p", "c.pid", "-P", "s.pid", "-o", "out.log"});
        if (r.signo == SIGHUP)
            args.push_back("-H");
        args.insert(args.end(), {ts::standin_bin(), "touch:" + sc.path("ran")});
        pid_t tracer = ts::spawn(args, in_dir);
        std::vector<pid_t> invoker, detached;
        // Polls until the process tree is in place: the invoker is strace's only child, and the
        // detached process is the invoker's only child. For the supervisor row, the supervisor
        // pidfile must name an id and at least four descendants must exist.
        ASSERT_TRUE(ts::wait_until(
            [&] {
                invoker.clear();
                detached.clear();
                for (pid_t pid : ts::descendants()) {
                    if (ts::stat_of(pid).ppid == tracer)
                        invoker.push_back(pid);
                }
                for (pid_t pid : ts::descendants()) {
                    if (invoker.size() == 1 && ts::stat_of(pid).ppid == invoker[0])
                        detached.push_back(pid);
                }
                // With a supervisor: once its child exists, so that the
                // stop is forwarded to it.
                if (r.to == supervisor_side)
                    return ts::read_pidfile(sc.path("s.pid")) > 0 && ts::descendants().size() >= 4;
                return invoker.size() == 1 && detached.size() == 1;
            },
            ts::patience(5000)));
        if (r.to == supervisor_side)
            kill(ts::read_pidfile(sc.path("s.pid")), SIGTERM);
        else if (r.to == in_place)
            kill(detached[0], SIGTERM);
        else
            kill(invoker[0], r.signo);
        // The traced supervisor holds strace until it is stopped in turn.
        if (r.signo == SIGHUP) {
            EXPECT_TRUE(ts::wait_until([&] { return ts::file_exists(sc.path("ran")); }, ts::patience(10000)))
                << "the start did not go on";
            EXPECT_EQ(ts::supervisor_status(ts::read_pidfile(sc.path("s.pid")), ts::patience(5000), SIGTERM), 1);
        }
        int status = 0;
        ASSERT_TRUE(ts::wait_exit(tracer, &status, ts::patience(10000)));
        // strace ends by the signal its traced process died of, so the invoker must have died of
        // the stop it was sent. The other rows must end as a failed start, with status 1.
        if (r.to == invoker_side)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.signo) << "wait status " << status;
        else
            EXPECT_EQ(ts::exit_code(status), 1)
                << "a start called off is a failed start; wait status " << status;
        EXPECT_TRUE(ts::wait_no_descendants(ts::patience(10000)));
        EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
        EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
        // "ran" appears only where the start went on, which is the SIGHUP row.
        EXPECT_EQ(ts::file_exists(sc.path("ran")), r.signo == SIGHUP);
    }
}

// A pidfile that cannot be removed at the end (its directory made immutable
// meanwhile) is emptied, with a warning, so that it names no process that
// may later get the dead one's id.
TEST(StartUp, PidfileThatCannotBeRemovedIsEmptied)
{
    if (!ts::is_root())
        GTEST_SKIP() << "needs root to make a directory immutable";
    ts::scope sc;
    std::string reason;
    // A fresh tmpfs in a private mount namespace gives a directory whose flags can be set without
    // touching the real filesystem.
    ASSERT_TRUE(ts::private_mount_namespace(&reason)) << reason;
    std::string dir = sc.path("run");
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    ts::spawn_options streams;
    streams.stderr_path = sc.path("kovrel.err");
    ts::run_result r =
        ts::run_kovrel(sc.dir, {"-p", "run/c.pid", "-P", "run/s.pid", ts::standin_bin(), "pause"}, streams);
    pid_t sup = ts::read_pidfile(dir + "/s.pid");
    ASSERT_GT(sup, 0) << r.err;
    // The directory is opened so that its inode flags can be read and set through ioctl.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    // The comma operator sets the immutable bit and then tries to store it. If either ioctl fails,
    // including on a failed open, the test skips.
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == -1 ||
        (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == -1)) {
        // The supervisor is stopped before skipping, so no instance is left behind.
        kill(sup, SIGTERM);
        close(fd);
        GTEST_SKIP() << "cannot make a directory immutable here: " << strerror(errno);
    }
    // The supervisor must still end with status 1 even though it cannot remove its pidfiles.
    EXPECT_EQ(ts::supervisor_status(sup, ts::patience(5000), SIGTERM), 1);
    // The immutable bit is cleared again, so the directory can be changed once the test is done.
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    // One warning per pidfile, child first, each carrying the EPERM text that an immutable
    // directory gives.
    EXPECT_EQ(ts::read_file(sc.path("kovrel.err")),
              "kovrel: pidfile ``run/c.pid'': Operation not permitted\n"
              "kovrel: ppidfile ``run/s.pid'': Operation not permitted\n");
    EXPECT_TRUE(ts::file_exists(dir + "/c.pid"));
    // Both files remain but are empty, so neither names the ids of the processes that have ended.
    EXPECT_EQ(ts::read_file(dir + "/c.pid"), "");
    EXPECT_EQ(ts::read_file(dir + "/s.pid"), "");
}
