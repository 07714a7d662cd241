// Hygiene and privilege: the command holds exactly the descriptors it
// inherited and nothing of kovrel's; after -u nobody every id and group is
// nobody's and root cannot be taken back; pidfiles and a new output file are
// mode 0600 under umask 0; a symbolic link at a pidfile path is refused and
// its target left as it was.
#include "stress/stress.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// key=value lines of a report written by the stand-in.
std::string field(const std::string &report, const std::string &key)
{
    // Scans the report line by line and takes the first line that starts with the key. The form
    // "key=value" gives everything after the '=', so "uid=65534,65534,65534" gives
    // "65534,65534,65534". The form "key:" skips the spaces and tabs after the colon, so
    // "CapEff:\t0000000000000000" gives the sixteen digits.
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
        if (line.rfind(key + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    }
    // No line matched, so the result is "?", which no expected value in these tests equals; a
    // missing key therefore fails the check instead of passing quietly.
    return "?";
}

// The descriptor numbers of a report's fds line ("0=/dev/null 1=pipe:[..] ").
std::set<int> descriptor_numbers(const std::string &fds)
{
    // Each whitespace-separated entry is read by atoi, which stops at the first non-digit, so
    // "0=/dev/null 1=pipe:[7] 2=/dev/null" gives {0, 1, 2}. Because the result is a set, the order
    // of the entries in the report does not affect the comparison.
    std::set<int> out;
    std::istringstream in(fds);
    std::string entry;
    while (in >> entry)
        out.insert(atoi(entry.c_str()));
    return out;
}

std::string waited_report(const std::string &path)
{
    ts::wait_until([&] { return ts::file_exists(path); }, ts::patience(10000));
    return ts::read_file(path);
}

int run_invoker(const ts::scope &sc, const std::string &name, const std::vector<std::string> &args,
                ts::spawn_options opts = {})
{
    // The name also labels the run's captured output: the symlink test reads its error text back
    // from name + ".err".
    return ts::exit_code(ts::run_kovrel(sc.dir, args, opts, ts::patience(10000), name).status);
}

// A snapshot of a file's content and lstat data, so that any write, replacement, chmod or touch of
// a link's target can be detected.
struct file_state {
    std::string content;
    struct stat st;
};

file_state state_of(const std::string &path)
{
    file_state f;
    f.content = ts::read_file(path);
    // Zeroed first, so a failed lstat leaves fields that still compare as equal between two
    // snapshots.
    memset(&f.st, 0, sizeof f.st);
    // lstat describes the path itself and does not follow a link to its target.
    lstat(path.c_str(), &f.st);
    return f;
}

bool same(const file_state &a, const file_state &b)
{
    // A rename over the path changes the inode, a rewrite changes the mtime, and a chmod changes
    // the mode and the ctime nanoseconds, so each of these breaks the equality.
    return a.content == b.content && a.st.st_mode == b.st.st_mode && a.st.st_size == b.st.st_size &&
           a.st.st_ino == b.st.st_ino && a.st.st_mtim.tv_sec == b.st.st_mtim.tv_sec &&
           a.st.st_mtim.tv_nsec == b.st.st_mtim.tv_nsec && a.st.st_ctim.tv_nsec == b.st.st_ctim.tv_nsec;
}

} // namespace

TEST(Hygiene, CommandHoldsOnlyTheDescriptorsItInherited)
{
    ts::scope sc;
    std::string reason;
    // Returns -1 and fills reason when no private log socket can be set up; the -S option is then
    // left out.
    int log = ts::private_dev_log(sc.dir, &reason);
    // Because of O_CLOEXEC, this descriptor survives into the command only when it is listed in
    // opts.keep. The assert keeps it off 0, 1 and 2, which would make the expected set ambiguous.
    int inherited = open(sc.path("inherited").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(inherited, 3);
    struct variant {
        std::vector<std::string> options;
        bool extra;
    };
    std::vector<std::string> supervised = {"-o", "out.log", "-p", "c.pid", "-P", "s.pid", "-R", "1"};
    if (log != -1)
        supervised.push_back("-S");
    std::vector<std::string> quiet = supervised;
    quiet.push_back("-f");
    // Six runs: supervised with and without the extra descriptor, supervised with -f, in place
    // with and without it, and -f alone.
    std::vector<variant> variants = {{supervised, false}, {supervised, true}, {quiet, false},
                                     {{}, false},         {{}, true},         {{"-f"}, false}};
    int n = 0;
    for (const variant &v : variants) {
        std::string name = "report" + std::to_string(++n);
        SCOPED_TRACE(name);
        std::vector<std::string> args = v.options;
        args.insert(args.end(), {ts::standin_bin(), "report:" + sc.path(name), "sleep:20000"});
        ts::spawn_options opts;
        if (v.extra)
            opts.keep = {inherited};
        // The invoker must exit 0 in every variant, including those where a supervisor keeps the
        // command running after the invoker returns.
        ASSERT_EQ(run_invoker(sc, name, args, opts), 0);
        std::string fds = field(waited_report(sc.path(name)), "fds");
        // Only the standard three are expected, plus the kept descriptor's own number when one is
        // kept.
        std::set<int> expected = {0, 1, 2};
        if (v.extra)
            expected.insert(inherited);
        EXPECT_EQ(descriptor_numbers(fds), expected) << fds;
        // With -o, the command's stdout must be a pipe and not out.log itself.
        if (!v.options.empty() && v.options[0] == "-o") {
            EXPECT_NE(fds.find("1=pipe:"), std::string::npos) << fds;
        }
        // Kills the sleeping command and any supervisor, and removes the pidfiles, so the next
        // variant's -p and -P find nothing already claimed.
        ts::kill_descendants();
        ts::remove_tree(sc.path("c.pid"));
        ts::remove_tree(sc.path("s.pid"));
    }
    close(inherited);
    if (log != -1)
        close(log);
    stress::figure("descriptors: in " + std::to_string(n) + " runs (supervised with -o -p -P -R" +
                   (log != -1 ? " -S" : "") +
                   ", with -f, in place) the command held exactly 0, 1, 2 "
                   "and, when given one, the descriptor it inherited");
}

TEST(Hygiene, UserSwitchLeavesNothingOfRoot)
{
    if (!ts::is_root())
        GTEST_SKIP() << "needs root to switch to nobody";
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "no user nobody";
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // getgrouplist treats ngroups as both input and output: it gets the buffer size of 64 and
    // returns the real count. More than 64 groups gives -1 and fails the assert.
    std::vector<gid_t> groups(64);
    int ngroups = static_cast<int>(groups.size());
    ASSERT_NE(getgrouplist("nobody", gid, groups.data(), &ngroups), -1);
    std::set<std::string> expected_groups;
    // The ids are stored as decimal strings so they compare directly with the comma-separated list
    // in the report.
    for (int i = 0; i < ngroups; ++i)
        expected_groups.insert(std::to_string(groups[static_cast<std::size_t>(i)]));

    ts::scope sc;
    // nobody must be able to run the stand-in and write its reports.
    chmod(sc.dir.c_str(), 0711);
    std::string bin = sc.path("standin");
    // The copy sits in the 0711 scope directory with mode 0755, so nobody can execute it there
    // without being able to list the directory.
    ts::write_file(bin, ts::read_file(ts::standin_bin()));
    chmod(bin.c_str(), 0755);
    std::string out = sc.path("o");
    mkdir(out.c_str(), 0777);
    // mkdir's mode is reduced by the umask, so the chmod is what makes the report directory
    // writable by nobody.
    chmod(out.c_str(), 0777);

    // The same uid appears three times: once each for the real, effective and saved id, as the
    // report lists them.
    std::string ids = std::to_string(uid) + "," + std::to_string(uid) + "," + std::to_string(uid);
    std::string gids = std::to_string(gid) + "," + std::to_string(gid) + "," + std::to_string(gid);
    int n = 0;
    for (bool in_place : {false, true}) {
        std::string name = in_place ? "in-place" : "supervised";
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"-u", "nobody"};
        if (!in_place)
            args.insert(args.end(), {"-o", "out.log", "-p", "c.pid", "-P", "s.pid"});
        args.insert(args.end(), {bin, "report:" + out + "/" + name, "try-root:" + out + "/" + name + ".root",
                                 "sleep:20000"});
        ASSERT_EQ(run_invoker(sc, name, args), 0);
        std::string report = waited_report(out + "/" + name);
        std::string root = waited_report(out + "/" + name + ".root");
        EXPECT_EQ(field(report, "uid"), ids);
        EXPECT_EQ(field(report, "gid"), gids);
        std::set<std::string> got_groups;
        std::istringstream g(field(report, "groups"));
        // Splitting on commas into a set makes the comparison ignore order and repeated groups.
        for (std::string item; std::getline(g, item, ',');)
            got_groups.insert(item);
        EXPECT_EQ(got_groups, expected_groups) << field(report, "groups");
        for (const char *call :
             {"setuid", "seteuid", "setreuid", "setresuid", "setgid", "setegid", "setgroups"})
            EXPECT_EQ(field(root, call), "EPERM") << call;
        EXPECT_EQ(field(root, "uid"), ids) << "after the attempts";
        EXPECT_EQ(field(root, "gid"), gids) << "after the attempts";
        // These are read in the "key:" form; sixteen zero hex digits mean an empty capability set.
        for (const char *caps : {"CapPrm", "CapEff", "CapAmb"})
            EXPECT_EQ(field(root, caps), "0000000000000000") << caps;
        ts::kill_descendants();
        ++n;
    }
    stress::figure("user switch: in " + std::to_string(n) +
                   " runs (supervised, in place) -u nobody left real, "
                   "effective and saved ids " +
                   ids +
                   ", groups only nobody's, no capabilities, and setuid, "
                   "seteuid, setreuid, setresuid, setgid, setegid, setgroups back to root all refused");
}

TEST(Hygiene, PidfilesAndNewOutputFileAreMode0600UnderUmask0)
{
    ts::scope sc;
    ts::spawn_options opts;
    // With umask 0 nothing is masked away, so a mode of 0600 can only come from the modes kovrel
    // asks for itself.
    opts.umask_value = 0;
    ASSERT_EQ(run_invoker(sc, "kovrel", {"-o", "new.log", "-p", "c.pid", "-P", "s.pid", "sleep", "20"}, opts),
              0)
        << ts::read_file(sc.path("kovrel.err"));
    std::string modes;
    for (const char *name : {"new.log", "c.pid", "s.pid"}) {
        struct stat st;
        ASSERT_EQ(stat(sc.path(name).c_str(), &st), 0) << name;
        // The mask 07777 drops the file-type bits and keeps the permission, setuid, setgid and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        char mode[16];
        snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        modes += std::string(" ") + name + " " + mode;
    }
    // The command is a 20-second sleep, so the supervisor is stopped through its pidfile and
    // waited on.
    pid_t sup = ts::read_pidfile(sc.path("s.pid"));
    kill(sup, SIGTERM);
    int status = -1;
    EXPECT_TRUE(ts::wait_exit(sup, &status, ts::patience(2000)));
    stress::figure("modes under umask 0:" + modes);
}

TEST(Hygiene, SymbolicLinkAtPidfilePathIsRefused)
{
    ts::scope sc;
    ts::write_file(sc.path("victim"), "precious\n");
    chmod(sc.path("victim").c_str(), 0644);
    // Taken once before all four runs, so the comparison after each run also catches changes made
    // by an earlier run.
    file_state before = state_of(sc.path("victim"));
    struct variant {
        std::string link;    // the pidfile path that is a link
        std::string target;  // where it points
        std::string message; // expected start of the message
    };
    // Each of -p and -P is tried with a link to an existing file and with a dangling link. Their
    // messages differ: "pidfile" for -p and "ppidfile" for -P.
    std::vector<variant> variants = {
        {"c.pid", "victim", "kovrel: pidfile ``c.pid'': "},
        {"s.pid", "victim", "kovrel: ppidfile ``s.pid'': "},
        {"c.pid", "made-by-kovrel", "kovrel: pidfile ``c.pid'': "},
        {"s.pid", "made-by-kovrel", "kovrel: ppidfile ``s.pid'': "},
    };
    int n = 0;
    for (const variant &v : variants) {
        std::string name = "run" + std::to_string(++n);
        SCOPED_TRACE(name + ": " + v.link + " -> " + v.target);
        ASSERT_EQ(symlink(v.target.c_str(), sc.path(v.link).c_str()), 0);
        EXPECT_EQ(run_invoker(sc, name,
                              {"-p", "c.pid", "-P", "s.pid", ts::standin_bin(), "touch:ran", "sleep:20000"}),
                  2);
        std::string err = ts::read_file(sc.path(name + ".err"));
        // rfind at position 0 tests only whether err starts with the message.
        EXPECT_EQ(err.rfind(v.message, 0), 0u) << err;
        // At least two characters must follow the prefix, so a bare newline after it does not
        // count as a reason.
        EXPECT_GT(err.size(), v.message.size() + 1) << "no reason given: " << err;
        EXPECT_TRUE(same(state_of(sc.path("victim")), before)) << "the link's target was touched";
        EXPECT_FALSE(ts::file_exists(sc.path("made-by-kovrel"))) << "a dangling link's target was created";
        EXPECT_FALSE(ts::file_exists(sc.path("ran"))) << "the command ran";
        EXPECT_TRUE(ts::descendants().empty()) << "something detached";
        // The link itself stays; the other pidfile, if claimed first, is given up.
        struct stat st;
        EXPECT_EQ(lstat(sc.path(v.link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        std::string other = v.link == "c.pid" ? "s.pid" : "c.pid";
        EXPECT_FALSE(ts::file_exists(sc.path(other))) << other << " left behind";
        // The link is removed, so the next run creates its own link from scratch.
        unlink(sc.path(v.link).c_str());
        ts::kill_descendants();
    }
    stress::figure("symbolic links at pidfile paths: " + std::to_string(n) + " of " + std::to_string(n) +
                   " refused with status 2 (-p and -P, to an existing file and dangling), target untouched, "
                   "nothing created or started");
}
