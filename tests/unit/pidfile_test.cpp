// The pidfile facility on its own: a claim is a lock on the open file, a
// second claim is refused with the holder's id, a file left by a dead holder
// is claimed again, and nothing but our own regular file is ever written or
// removed.
#include "platform/pidfile.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

off_t file_size(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string pid_line(pid_t pid)
{
    return std::to_string(pid) + "\n";
}

// A one-way signal between processes: the writer sends a byte, the reader
// waits for it with a deadline.
struct gate {
    int fds[2] = {-1, -1};
    gate() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~gate()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void open_gate() const
    {
        char b = 'x';
        (void)!write(fds[1], &b, 1);
    }
    // True when a byte came, false on end of input or after timeout_ms.
    bool wait(int timeout_ms) const
    {
        long deadline = ts::now_ms() + timeout_ms;
        for (;;) {
            long left = deadline - ts::now_ms();
            if (left <= 0)
                return false;
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fds[0], &set);
            timeval tv = {left / 1000, (left % 1000) * 1000};
            int rv = select(fds[0] + 1, &set, nullptr, nullptr, &tv);
            if (rv == -1 && errno == EINTR)
                continue;
            if (rv <= 0)
                return false;
            char b;
            return read(fds[0], &b, 1) == 1;
        }
    }
};

// Runs body in a forked process that ends with _exit(status of body).
template <typename F> pid_t fork_holder(F body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

// Claims path for this process: the handle, or null with errno set.
platform::pidfh *claim(const std::string &path)
{
    pid_t ignored = 0;
    return platform::pidfile_open(path.c_str(), 0600, &ignored);
}

// Forks a holder that claims path and then ends with hold(handle) as its
// status, or with 10 when the claim failed.
template <typename F> pid_t fork_claimer(const std::string &path, F hold)
{
    return fork_holder([&] {
        platform::pidfh *pfh = claim(path);
        return pfh == nullptr ? 10 : hold(pfh);
    });
}

[[noreturn]] void pause_forever()
{
    for (;;)
        pause();
}

// Kills a holder that pauses forever and collects it.
void end_holder(pid_t holder)
{
    kill(holder, SIGKILL);
    int status = 0;
    ts::wait_exit(holder, &status, 5000);
}

// A claim on path is refused with EEXIST and reports holder as the id of
// the one who holds it.
::testing::AssertionResult refused_with(const std::string &path, pid_t holder)
{
    pid_t other = -1;
    errno = 0;
    platform::pidfh *pfh = platform::pidfile_open(path.c_str(), 0600, &other);
    int err = errno;
    if (pfh != nullptr) {
        platform::pidfile_remove(pfh);
        return ::testing::AssertionFailure() << "the claim was granted";
    }
    if (err != EEXIST)
        return ::testing::AssertionFailure() << "refused with " << strerror(err) << ", not EEXIST";
    if (other != holder)
        return ::testing::AssertionFailure() << "the holder's id given as " << other << ", not " << holder;
    return ::testing::AssertionSuccess();
}

} // namespace

TEST(Pidfile, ClaimWritesIdAndRemoveUnlinks)
{
    ts::scope sc;
    std::string path = sc.path("a.pid");
    pid_t other = -7;
    platform::pidfh *pfh = platform::pidfile_open(path.c_str(), 0600, &other);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    EXPECT_EQ(other, -7) << "a successful claim leaves other_pid alone";
    EXPECT_TRUE(ts::file_exists(path));
    EXPECT_EQ(file_size(path), 0) << "nothing is written before pidfile_write";
    EXPECT_TRUE(ts::locked(path));
    EXPECT_EQ(platform::pidfile_write(pfh), 0);
    EXPECT_EQ(ts::read_file(path), pid_line(getpid()));
    EXPECT_EQ(platform::pidfile_remove(pfh), 0);
    EXPECT_FALSE(ts::file_exists(path));
}

TEST(Pidfile, CreatedWithMode0600EvenUnderUmaskZero)
{
    ts::scope sc;
    mode_t old = umask(0);
    platform::pidfh *pfh = claim(sc.path("m.pid"));
    umask(old);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    EXPECT_EQ(ts::file_mode(sc.path("m.pid")), 0600u);
    platform::pidfile_remove(pfh);
}

TEST(Pidfile, SecondOpenInTheSameProcessIsRefusedWithOurId)
{
    ts::scope sc;
    std::string path = sc.path("same.pid");
    pid_t other = 0;
    platform::pidfh *first = platform::pidfile_open(path.c_str(), 0600, &other);
    ASSERT_NE(first, nullptr) << strerror(errno);
    ASSERT_EQ(platform::pidfile_write(first), 0);

    EXPECT_TRUE(refused_with(path, getpid()));
    EXPECT_EQ(ts::read_file(path), pid_line(getpid())) << "a refused claim must not truncate";

    EXPECT_EQ(platform::pidfile_remove(first), 0);
    platform::pidfh *third = platform::pidfile_open(path.c_str(), 0600, &other);
    EXPECT_NE(third, nullptr) << "released by remove: " << strerror(errno);
    platform::pidfile_remove(third);
}

TEST(Pidfile, ClaimHeldByAnotherProcessIsRefusedWithItsId)
{
    ts::scope sc;
    std::string path = sc.path("held.pid");
    gate claimed, finish;
    pid_t holder = fork_claimer(path, [&](platform::pidfh *pfh) {
        platform::pidfile_write(pfh);
        claimed.open_gate();
        finish.wait(10000);
        return 0; // ends holding the claim, without removing the file
    });
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(claimed.wait(5000));

    EXPECT_TRUE(refused_with(path, holder));
    EXPECT_EQ(ts::read_file(path), pid_line(holder));

    finish.open_gate();
    int status = 0;
    ASSERT_TRUE(ts::wait_exit(holder, &status, 5000));
    EXPECT_EQ(ts::exit_code(status), 0);

    // The holder is gone and its file stays behind: it is claimed again and
    // emptied until we write our own id.
    ASSERT_TRUE(ts::file_exists(path));
    platform::pidfh *pfh = claim(path);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    EXPECT_EQ(file_size(path), 0);
    platform::pidfile_write(pfh);
    EXPECT_EQ(ts::read_file(path), pid_line(getpid()));
    platform::pidfile_remove(pfh);
}

TEST(Pidfile, ClaimSurvivesForkAndEndsWithTheLastHolder)
{
    ts::scope sc;
    std::string path = sc.path("fork.pid");
    gate claimed, finish;
    // The claimer forks a keeper that inherits the handle, then exits at
    // once: the keeper alone now holds the claim.
    pid_t claimer = fork_claimer(path, [&](platform::pidfh *pfh) {
        platform::pidfile_write(pfh);
        pid_t keeper = fork();
        if (keeper == 0) {
            claimed.open_gate();
            finish.wait(10000);
            _exit(0);
        }
        return keeper == -1 ? 11 : 0;
    });
    ASSERT_GT(claimer, 0);
    int status = 0;
    ASSERT_TRUE(ts::wait_exit(claimer, &status, 5000));
    ASSERT_EQ(ts::exit_code(status), 0);
    ASSERT_TRUE(claimed.wait(5000));

    EXPECT_TRUE(refused_with(path, claimer))
        << "the claimer's exit must not release the keeper's claim, nor its recorded id";

    std::vector<pid_t> kept = ts::descendants();
    ASSERT_EQ(kept.size(), 1u);
    finish.open_gate();
    ASSERT_TRUE(ts::wait_exit(kept[0], &status, 5000));
    ASSERT_FALSE(ts::locked(path));
    platform::pidfh *pfh = claim(path);
    EXPECT_NE(pfh, nullptr) << "released with the last holder: " << strerror(errno);
    platform::pidfile_remove(pfh);
}

TEST(Pidfile, ForkedChildWritesItsOwnIdThroughTheParentsHandle)
{
    ts::scope sc;
    std::string path = sc.path("child.pid");
    platform::pidfh *pfh = claim(path);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    ASSERT_EQ(platform::pidfile_write(pfh), 0);
    pid_t child = fork_holder([&] { return platform::pidfile_write(pfh) == 0 ? 0 : 1; });
    int status = 0;
    ASSERT_TRUE(ts::wait_exit(child, &status, 5000));
    EXPECT_EQ(ts::exit_code(status), 0);
    EXPECT_EQ(ts::read_file(path), pid_line(child));
    EXPECT_TRUE(ts::locked(path)) << "the child's exit leaves our claim in place";
    platform::pidfile_remove(pfh);
}

TEST(Pidfile, FileOfAKilledHolderIsReclaimedAndTruncated)
{
    ts::scope sc;
    std::string path = sc.path("stale.pid");
    gate claimed;
    pid_t holder = fork_claimer(path, [&](platform::pidfh *pfh) -> int {
        platform::pidfile_write(pfh);
        claimed.open_gate();
        pause_forever();
    });
    ASSERT_TRUE(claimed.wait(5000));
    kill(holder, SIGKILL);
    int status = 0;
    ASSERT_TRUE(ts::wait_exit(holder, &status, 5000));
    ASSERT_EQ(ts::read_file(path), pid_line(holder));

    platform::pidfh *pfh = claim(path);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    EXPECT_EQ(file_size(path), 0);
    platform::pidfile_remove(pfh);

    // A long stale text from elsewhere leaves no tail behind our id.
    ts::write_file(path, "1234567890123456789\nsomething else entirely\n");
    pfh = claim(path);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    EXPECT_EQ(file_size(path), 0);
    platform::pidfile_write(pfh);
    EXPECT_EQ(ts::read_file(path), pid_line(getpid()));
    platform::pidfile_remove(pfh);
}

TEST(Pidfile, WriteReplacesWhateverTheFileHeld)
{
    ts::scope sc;
    std::string path = sc.path("w.pid");
    platform::pidfh *pfh = claim(path);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    std::string junk = "99999999999999 and more text after it\n";
    ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    close(fd);
    EXPECT_EQ(platform::pidfile_write(pfh), 0);
    EXPECT_EQ(ts::read_file(path), pid_line(getpid()));
    EXPECT_EQ(platform::pidfile_write(pfh), 0);
    EXPECT_EQ(ts::read_file(path), pid_line(getpid())) << "writing twice";
    platform::pidfile_remove(pfh);
}

TEST(Pidfile, SymbolicLinkAtThePathIsRefusedAndItsTargetUntouched)
{
    ts::scope sc;
    std::string target = sc.path("precious");
    ts::write_file(target, "keep me\n");
    chmod(target.c_str(), 0644);
    std::string link = sc.path("link.pid");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    pid_t other = 0;
    errno = 0;
    EXPECT_EQ(platform::pidfile_open(link.c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(ts::read_file(target), "keep me\n");
    EXPECT_EQ(ts::file_mode(target), 0644u);
    EXPECT_FALSE(ts::locked(target));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself stays";

    // A dangling link must not create its target either.
    std::string absent = sc.path("absent");
    std::string dangling = sc.path("dangling.pid");
    ASSERT_EQ(symlink(absent.c_str(), dangling.c_str()), 0);
    errno = 0;
    EXPECT_EQ(platform::pidfile_open(dangling.c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(ts::file_exists(absent));
}

TEST(Pidfile, NonRegularFilesAreRefused)
{
    ts::scope sc;
    pid_t other = 0;

    std::string dir = sc.path("dir.pid");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(platform::pidfile_open(dir.c_str(), 0600, &other), nullptr);
    EXPECT_NE(errno, 0);
    EXPECT_NE(errno, EEXIST);

    std::string fifo = sc.path("fifo.pid");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    errno = 0;
    long start = ts::now_ms();
    EXPECT_EQ(platform::pidfile_open(fifo.c_str(), 0600, &other), nullptr);
    EXPECT_LT(ts::now_ms() - start, 2000) << "opening a FIFO must not block";
    EXPECT_NE(errno, 0);
    EXPECT_NE(errno, EEXIST);
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    errno = 0;
    EXPECT_EQ(platform::pidfile_open("/dev/null", 0600, &other), nullptr);
    EXPECT_NE(errno, EEXIST);
}

// A file of a user other than the effective one is refused before it is
// opened for writing, since that user could make it name any process: its
// bytes, mode, owner and times stay as they were. The effective user counts,
// not the real one.
TEST(Pidfile, FileOfAnotherUserIsRefusedUntouched)
{
    if (!ts::is_root())
        GTEST_SKIP() << "needs root to give a file to another user";
    ts::scope sc;
    constexpr uid_t OTHER = 54321; // any id but ours; no user need have it
    ASSERT_EQ(chmod(sc.dir.c_str(), 0711), 0) << "the other id passes through";
    struct row {
        uid_t owner;
        uid_t euid;
        mode_t mode;
        int refused; // errno, or 0 when it is claimed
    };
    int n = 0;
    for (const row &r : {row{OTHER, 0, 0666, EPERM}, row{OTHER, 0, 0600, EPERM}, row{0, OTHER, 0666, EPERM},
                         row{OTHER, OTHER, 0600, 0}}) {
        SCOPED_TRACE("row " + std::to_string(++n));
        std::string path = sc.path("foreign.pid");
        ts::write_file(path, "1\n");
        ASSERT_EQ(chown(path.c_str(), r.owner, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), r.mode), 0);
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        // Claimed in a child, which may take another effective id; it ends
        // with 100 when granted, or else with the errno.
        pid_t child = fork_holder([&] {
            if (r.euid != 0 && seteuid(r.euid) == -1)
                return 99;
            errno = 0;
            return claim(path) != nullptr ? 100 : errno;
        });
        int status = 0;
        ASSERT_TRUE(ts::wait_exit(child, &status, ts::patience(5000)));
        EXPECT_EQ(ts::exit_code(status), r.refused == 0 ? 100 : r.refused);
        if (r.refused == 0) {
            unlink(path.c_str());
            continue;
        }
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(ts::read_file(path), "1\n");
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, r.owner);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                    after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                    after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                    after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
            << "neither written nor changed";
        EXPECT_FALSE(ts::locked(path));
        unlink(path.c_str());
    }
}

// Our own file that group or others may write, left by an instance before,
// is claimed again without their write permission and emptied of its id.
TEST(Pidfile, OwnFileOthersMayWriteIsClaimedWithoutTheirWritePermission)
{
    ts::scope sc;
    struct row {
        mode_t before;
        mode_t after;
    };
    int n = 0;
    for (const row &r : {row{0666, 0644}, row{0622, 0600}, row{0660, 0640}, row{0602, 0600}, row{0640, 0640},
                         row{0600, 0600}}) {
        SCOPED_TRACE("row " + std::to_string(++n));
        std::string path = sc.path("own.pid");
        ts::write_file(path, "1\n");
        ASSERT_EQ(chmod(path.c_str(), r.before), 0);
        platform::pidfh *pfh = claim(path);
        ASSERT_NE(pfh, nullptr) << strerror(errno);
        EXPECT_EQ(ts::file_mode(path), r.after);
        EXPECT_EQ(file_size(path), 0);
        EXPECT_EQ(platform::pidfile_write(pfh), 0);
        EXPECT_EQ(ts::read_file(path), pid_line(getpid()));
        EXPECT_EQ(platform::pidfile_remove(pfh), 0);
        EXPECT_FALSE(ts::file_exists(path));
    }
}

TEST(Pidfile, MissingDirectoryGivesENOENT)
{
    ts::scope sc;
    pid_t other = 0;
    errno = 0;
    EXPECT_EQ(platform::pidfile_open(sc.path("missing/x.pid").c_str(), 0600, &other), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Pidfile, RemoveLeavesAFileSomeonePutInItsPlace)
{
    ts::scope sc;
    std::string path = sc.path("r.pid");
    platform::pidfh *pfh = claim(path);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    platform::pidfile_write(pfh);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ts::write_file(path, "not yours\n");
    platform::pidfile_remove(pfh);
    EXPECT_EQ(ts::read_file(path), "not yours\n");

    // The same when a link was put in its place: neither it nor its target go.
    unlink(path.c_str());
    pfh = claim(path);
    ASSERT_NE(pfh, nullptr) << strerror(errno);
    std::string aside = sc.path("aside");
    ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
    ASSERT_EQ(symlink(aside.c_str(), path.c_str()), 0);
    platform::pidfile_remove(pfh);
    EXPECT_TRUE(ts::file_exists(path));
    EXPECT_TRUE(ts::file_exists(aside));
}

TEST(Pidfile, NullHandlesDoNothing)
{
    EXPECT_EQ(platform::pidfile_write(nullptr), 0);
    EXPECT_EQ(platform::pidfile_remove(nullptr), 0);
}

TEST(Pidfile, HolderIdIsWaitedForWhenNotYetWritten)
{
    ts::scope sc;
    std::string path = sc.path("late.pid");
    gate claimed;
    pid_t holder = fork_claimer(path, [&](platform::pidfh *pfh) -> int {
        claimed.open_gate();
        ts::sleep_ms(100);
        platform::pidfile_write(pfh);
        pause_forever();
    });
    ASSERT_TRUE(claimed.wait(5000));
    EXPECT_TRUE(refused_with(path, holder)) << "read again until the holder wrote its id";
    end_holder(holder);
}

TEST(Pidfile, HolderThatNeverWritesGivesIdZeroWithinABoundedTime)
{
    ts::scope sc;
    std::string path = sc.path("silent.pid");
    gate claimed;
    pid_t holder = fork_claimer(path, [&](platform::pidfh *) -> int {
        claimed.open_gate();
        pause_forever();
    });
    ASSERT_TRUE(claimed.wait(5000));
    long start = ts::now_ms();
    EXPECT_TRUE(refused_with(path, 0));
    EXPECT_LT(ts::now_ms() - start, 5000);
    end_holder(holder);
}

TEST(Pidfile, RelativePathIsRemovedAfterChangingDirectory)
{
    ts::scope sc;
    char old_cwd[PATH_MAX];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(sc.dir.c_str()), 0);
    platform::pidfh *pfh = claim("rel.pid");
    int saved = errno;
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_NE(pfh, nullptr) << strerror(saved);
    platform::pidfile_write(pfh);
    EXPECT_EQ(platform::pidfile_remove(pfh), 0);
    EXPECT_FALSE(ts::file_exists(sc.path("rel.pid")));
    ASSERT_EQ(chdir(old_cwd), 0);

    // The same for a path through a subdirectory.
    ASSERT_EQ(mkdir(sc.path("sub").c_str(), 0755), 0);
    ASSERT_EQ(chdir(sc.dir.c_str()), 0);
    pfh = claim("sub/rel.pid");
    saved = errno;
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_NE(pfh, nullptr) << strerror(saved);
    EXPECT_EQ(platform::pidfile_remove(pfh), 0);
    EXPECT_FALSE(ts::file_exists(sc.path("sub/rel.pid")));
    ASSERT_EQ(chdir(old_cwd), 0);
}

// Processes that claim and give up the same path as fast as they can: at no
// moment may two of them believe they hold it. A claim that locked a file
// just removed by its previous holder must notice and open again.
TEST(Pidfile, ConcurrentClaimersNeverHoldAtTheSameTime)
{
    ts::scope sc;
    std::string path = sc.path("busy.pid");
    std::string marker = sc.path("marker");
    constexpr int CLAIMERS = 4;
    constexpr long RUN_MS = 1500;
    std::vector<pid_t> pids;
    for (int i = 0; i < CLAIMERS; ++i) {
        pids.push_back(fork_holder([&] {
            long end = ts::now_ms() + RUN_MS;
            int wins = 0;
            while (ts::now_ms() < end) {
                pid_t other = 0;
                platform::pidfh *pfh = platform::pidfile_open(path.c_str(), 0600, &other);
                if (pfh == nullptr) {
                    if (errno != EEXIST && errno != EAGAIN)
                        return 3;
                    continue;
                }
                int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd == -1)
                    return 2; // someone else holds it too
                close(fd);
                platform::pidfile_write(pfh);
                unlink(marker.c_str());
                platform::pidfile_remove(pfh);
                ++wins;
            }
            return wins > 0 ? 0 : 4;
        }));
    }
    int both_held = 0, failed = 0;
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_TRUE(ts::wait_exit(pid, &status, 20000));
        int code = ts::exit_code(status);
        both_held += code == 2;
        failed += code != 0 && code != 2 && code != 4;
    }
    EXPECT_EQ(both_held, 0) << "two processes held the pidfile at once";
    EXPECT_EQ(failed, 0);
}
