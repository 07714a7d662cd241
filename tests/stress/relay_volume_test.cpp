// Nothing lost in the relay: hundreds of MiB of random lines (0 to 20,000
// bytes, zero bytes and carriage returns among them), written by successive
// children of a restarting supervisor each with a seed of its own, arrive in
// the -o file byte for byte and in order.
#include "stress/stress.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

TEST(RelayVolume, RandomLinesAcrossRestartsArriveByteForByte)
{
    ts::scope sc;
    constexpr int CHILDREN = 4; // three restarts
    long long mib = stress::part_count("nothing lost (MiB relayed)", 256, 256);
    long long share = mib * 1024 * 1024 / CHILDREN;
    std::string standin = ts::standin_bin();

    // The expected stream: the stand-in run directly, child after child.
    long start = ts::now_ms();
    for (int k = 1; k <= CHILDREN; ++k) {
        ts::spawn_options opts;
        opts.stdout_path = sc.path("expected");
        pid_t pid = ts::spawn({standin, "random:" + std::to_string(k) + ":" + std::to_string(share)}, opts);
        int status = -1;
        ASSERT_TRUE(ts::wait_exit(pid, &status, ts::patience(120000)));
        ASSERT_EQ(ts::exit_code(status), 0);
    }
    long generated = ts::now_ms();

    // Child number n (counted in the file n) writes the share of seed n;
    // the one after the last waits to be stopped.
    std::string script = "n=$(cat n 2>/dev/null || echo 0); n=$((n + 1)); echo $n > n; "
                         "if [ $n -le " +
                         std::to_string(CHILDREN) +
                         " ]; then exec \"$0\" random:$n:" + std::to_string(share) +
                         "; else exec \"$0\" sleep:60000; fi";
    ts::supervised s = ts::start(sc.dir, {"-R", "1", "-o", "out.log", "/bin/sh", "-c", script, standin});
    ASSERT_TRUE(ts::started(s));
    pid_t sup = s.sup;
    bool all_written = ts::wait_until([&] { return atoi(ts::read_file(sc.path("n")).c_str()) > CHILDREN; },
                                      ts::patience(180000));
    long relayed = ts::now_ms();
    kill(sup, SIGTERM);
    int status = -1;
    ASSERT_TRUE(ts::wait_exit(sup, &status, ts::patience(5000)));
    EXPECT_EQ(ts::exit_code(status), 1);
    ASSERT_TRUE(all_written) << "children started: " << ts::read_file(sc.path("n"));
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
    EXPECT_FALSE(ts::file_exists(sc.path("s.pid")));
    EXPECT_EQ(ts::read_file(sc.path("kovrel.err")), "");

    long long expected_size = 0, got_size = 0;
    std::uint64_t expected_hash = stress::file_hash(sc.path("expected"), &expected_size);
    std::uint64_t got_hash = stress::file_hash(sc.path("out.log"), &got_size);
    long long diff = stress::first_difference(sc.path("expected"), sc.path("out.log"));
    char hashes[128];
    snprintf(hashes, sizeof hashes, "FNV-1a %016" PRIx64 " expected, %016" PRIx64 " relayed", expected_hash,
             got_hash);
    stress::figure(
        "nothing lost: " + std::to_string(got_size) + " of " + std::to_string(expected_size) +
        " bytes of random lines from " + std::to_string(CHILDREN) + " children (" +
        std::to_string(CHILDREN - 1) + " restarts, -R 1) relayed to -o; " + hashes + "; " +
        (diff == -1 ? std::string("0 bytes differ") : "first difference at byte " + std::to_string(diff)) +
        "; generating " + std::to_string((generated - start) / 1000) + " s, relaying " +
        std::to_string((relayed - generated) / 1000) + " s");
    EXPECT_EQ(expected_size, share * CHILDREN);
    EXPECT_EQ(got_size, expected_size);
    EXPECT_EQ(got_hash, expected_hash);
    EXPECT_EQ(diff, -1);
}
