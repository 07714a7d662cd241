// A long restart loop with a flat supervisor: a command that prints a line
// and exits at once, restarted after the shortest delay (-R 1) many times;
// the supervisor's resident memory and open descriptors are the same after
// the last restart as after the first. With root the records also go to a
// syslog socket of the test's own, so a connection leak would show.
#include "stress/stress.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct sample {
    long rss_kb;
    int fds;
};

} // namespace

TEST(RestartLoop, SupervisorStaysFlatOverManyRestarts)
{
    ts::scope sc;
    // Each restart costs the one-second minimum delay: the default keeps the
    // case near 20 s; KOVREL_STRESS_SCALE=3 gives the full 60.
    int restarts = stress::part_count("restart loop (restarts)", 20, 20);
    std::string reason;
    int log = ts::private_dev_log(sc.dir, &reason);
    std::vector<std::string> args = {"-R", "1", "-o", "out.log"};
    if (log != -1)
        args.push_back("-S");
    else
        stress::figure("restart loop: without -S (" + reason + ")");
    args.insert(args.end(), {ts::standin_bin(), "out:started", "exit:0"});
    ts::supervised s = ts::start(sc.dir, args);
    ASSERT_TRUE(ts::started(s));
    pid_t sup = s.sup;

    int records = 0;
    // The child pidfile is rewritten at every start and every pause: a look
    // at it never finds it without an id.
    int empty_looks = 0;
    auto drain = [&] {
        records += ts::drain_records(log);
        empty_looks += ts::read_pidfile(sc.path("c.pid")) <= 0;
    };
    std::vector<sample> samples;
    long start = ts::now_ms();
    for (int k = 1; k <= restarts; ++k) {
        // A child that exits at once may come and go between two looks at
        // the child pidfile: its line says it ran.
        bool restarted = ts::wait_until(
            [&] {
                drain();
                return ts::count_of(ts::read_file(sc.path("out.log")), "started\n") >=
                       static_cast<std::size_t>(k + 1);
            },
            ts::patience(5000));
        ASSERT_TRUE(restarted) << "no restart number " << k;
        // Sample in the pause that follows, once the child has been collected
        // and the child pidfile names the supervisor.
        ASSERT_TRUE(
            ts::wait_until([&] { return ts::read_pidfile(sc.path("c.pid")) == sup; }, ts::patience(2000)));
        samples.push_back({atol(ts::proc_status(sup, "VmRSS").c_str()), ts::fd_count(sup)});
    }
    long took = ts::now_ms() - start;
    drain();
    kill(sup, SIGTERM);
    int status = -1;
    ASSERT_TRUE(ts::wait_exit(sup, &status, ts::patience(2000)));
    EXPECT_EQ(ts::exit_code(status), 1);
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
    EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));

    std::string out = ts::read_file(sc.path("out.log"));
    std::size_t lines = ts::count_of(out, "started\n");
    EXPECT_EQ(empty_looks, 0) << "the child pidfile was found without an id";
    // A restart more may have come before the stop.
    EXPECT_GE(lines, static_cast<std::size_t>(restarts + 1));
    if (log != -1) {
        EXPECT_EQ(static_cast<std::size_t>(records), lines);
    }

    long rss_max = 0;
    int fds_max = 0;
    for (const sample &s : samples) {
        rss_max = std::max(rss_max, s.rss_kb);
        fds_max = std::max(fds_max, s.fds);
    }
    const sample &first = samples.front(), &last = samples.back();
    stress::figure("restart loop: " + std::to_string(restarts) + " restarts in " +
                   std::to_string(took / 1000) + " s, " + std::to_string(lines) + " lines in -o" +
                   (log != -1 ? ", " + std::to_string(records) + " syslog records" : "") +
                   "; supervisor VmRSS " + std::to_string(first.rss_kb) + " kB after the first restart, " +
                   std::to_string(last.rss_kb) + " kB after the last (max " + std::to_string(rss_max) +
                   "), open descriptors " + std::to_string(first.fds) + " and " + std::to_string(last.fds) +
                   " (max " + std::to_string(fds_max) + ")");
    EXPECT_EQ(last.fds, first.fds);
    EXPECT_EQ(fds_max, first.fds);
    EXPECT_EQ(last.rss_kb, first.rss_kb);
    if (log != -1)
        close(log);
}
