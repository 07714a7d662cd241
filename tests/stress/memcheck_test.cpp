// Valgrind's memcheck over the supervised path: kovrel with -o, -S (with
// root), -p and -P run under valgrind, which stays with the detached
// supervisor (a fork) but not with the command (an exec). Each process's
// log must show no error, leaks counted as errors.
#include "stress/stress.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string valgrind_path()
{
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/valgrind";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return "";
}

// The part of a log after its header, where the errors are.
std::string excerpt(const std::string &text)
{
    std::size_t parent = text.find("Parent PID");
    std::size_t from = parent == std::string::npos ? 0 : text.find('\n', parent) + 1;
    return text.substr(from, 1500);
}

struct log_summary {
    int logs = 0;
    int with_summary = 0;
    std::string problems;
    std::string supervisor_heap;
};

// Reads every vg.PID log in dir. A process that exited has an ERROR SUMMARY
// line that must count 0 errors; a forked child that ran the command has no
// summary and must show no error either (an error is followed by a stack).
log_summary read_logs(const std::string &dir, pid_t supervisor)
{
    log_summary s;
    static const std::regex summary("ERROR SUMMARY: ([0-9]+) errors");
    static const std::regex heap("in use at exit: [^\n]*");
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name.rfind("vg.", 0) != 0)
            continue;
        ++s.logs;
        std::string text = ts::read_file(dir + "/" + name);
        std::smatch m;
        if (std::regex_search(text, m, summary)) {
            ++s.with_summary;
            if (m[1] != "0")
                s.problems += name + ": " + m[0].str() + "\n" + excerpt(text) + "\n";
        } else if (text.find("   at 0x") != std::string::npos || text.find("   by 0x") != std::string::npos) {
            s.problems += name + " (no summary) shows an error:\n" + excerpt(text) + "\n";
        }
        if (name == "vg." + std::to_string(supervisor) && std::regex_search(text, m, heap))
            s.supervisor_heap = m[0].str();
    }
    if (d != nullptr)
        closedir(d);
    return s;
}

} // namespace

TEST(Memcheck, SupervisedPathShowsNoError)
{
    if (ts::sanitized())
        GTEST_SKIP() << "valgrind cannot run binaries built with AddressSanitizer";
    std::string valgrind = valgrind_path();
    if (valgrind.empty())
        GTEST_SKIP() << "valgrind is not installed";
    ts::scope sc;
    std::string reason;
    int log = ts::private_dev_log(sc.dir, &reason);
    int records = 0;
    auto drain = [&] { records += ts::drain_records(log); };

    std::vector<std::string> kovrel = {"-o", "out.log", "-p", "c.pid", "-P", "s.pid"};
    if (log != -1)
        kovrel.push_back("-S");
    // First a restarting run ended by SIGTERM, then a run that ends with its command.
    struct scenario {
        std::string name;
        std::vector<std::string> extra;
        bool restart;
    };
    std::vector<scenario> scenarios = {{"restart-then-sigterm", {"-R", "1"}, true},
                                       {"command-ends", {}, false}};
    std::string figures;
    for (const scenario &sc_run : scenarios) {
        SCOPED_TRACE(sc_run.name);
        std::string dir = sc.path(sc_run.name);
        mkdir(dir.c_str(), 0755);
        std::vector<std::string> argv = {valgrind,
                                         "--tool=memcheck",
                                         "--error-exitcode=99",
                                         "--leak-check=full",
                                         "--trace-children=no",
                                         "--child-silent-after-fork=no",
                                         "--log-file=" + dir + "/vg.%p",
                                         ts::kovrel_bin()};
        argv.insert(argv.end(), kovrel.begin(), kovrel.end());
        argv.insert(argv.end(), sc_run.extra.begin(), sc_run.extra.end());
        argv.insert(argv.end(), {ts::standin_bin(), "out:one", "err:two", "raw:no newline"});
        // The command lingers a moment, so the supervisor pidfile is still
        // there to be read when the invoking kovrel returns.
        if (!sc_run.restart)
            argv.push_back("sleep:300");
        ts::spawn_options opts;
        opts.cwd = dir;
        opts.stdout_path = dir + "/kovrel.out";
        opts.stderr_path = dir + "/kovrel.err";
        pid_t inv = ts::spawn(argv, opts);
        int status = -1;
        ASSERT_TRUE(ts::wait_exit(inv, &status, 60000));
        EXPECT_EQ(ts::exit_code(status), 0) << ts::read_file(dir + "/kovrel.err");
        pid_t sup = ts::read_pidfile(dir + "/s.pid");
        ASSERT_GT(sup, 0);
        std::string once = "one\ntwo\nno newline";
        if (sc_run.restart) {
            ASSERT_TRUE(ts::wait_until(
                [&] {
                    drain();
                    return ts::read_file(dir + "/out.log").size() >= 2 * once.size();
                },
                60000))
                << "no restart";
            kill(sup, SIGTERM);
        }
        ASSERT_TRUE(ts::wait_until(
            [&] {
                drain();
                return !ts::alive(sup);
            },
            60000))
            << "supervisor did not end";
        EXPECT_TRUE(ts::wait_exit(sup, &status, 10000));
        EXPECT_EQ(ts::exit_code(status), 1) << "99 is valgrind's status for errors";
        drain();
        EXPECT_FALSE(ts::file_exists(dir + "/c.pid"));
        EXPECT_FALSE(ts::file_exists(dir + "/s.pid"));
        EXPECT_EQ(ts::read_file(dir + "/out.log").substr(0, once.size()), once);
        log_summary s = read_logs(dir, sup);
        EXPECT_EQ(s.problems, "");
        EXPECT_GE(s.with_summary, 2)
            << "the invoker's and the supervisor's logs should both end in a summary";
        EXPECT_TRUE(ts::file_exists(dir + "/vg." + std::to_string(sup))) << "no log of the supervisor";
        figures +=
            "; " + sc_run.name + ": " + std::to_string(s.logs) + " logs (" + std::to_string(s.with_summary) +
            " processes that exited under valgrind, the others forked children that ran the command), " +
            (s.problems.empty() ? "0 errors" : "ERRORS") + ", supervisor heap " + s.supervisor_heap;
    }
    if (log != -1)
        close(log);
    stress::figure("valgrind memcheck (--leak-check=full) on kovrel " + std::string(log != -1 ? "-S " : "") +
                   "-o -p -P" + figures +
                   (log != -1 ? "; " + std::to_string(records) + " syslog records" : ""));
}
