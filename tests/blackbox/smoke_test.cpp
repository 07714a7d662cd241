// The shortest road through the binary: a supervised run relays to a file.
#include "support/support.h"

#include <gtest/gtest.h>

TEST(Smoke, SupervisedRunRelaysToFileAndRemovesPidfiles)
{
    ts::scope sc;
    ts::run_result r = ts::run_kovrel(
        sc.dir, {"-o", "out.log", "-p", "c.pid", "-P", "s.pid", ts::standin_bin(), "out:one", "err:two"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ts::exit_code(r.status), 0);
    ASSERT_TRUE(ts::wait_until([&] { return !ts::file_exists(sc.path("s.pid")); }, ts::patience(5000)));
    EXPECT_FALSE(ts::file_exists(sc.path("c.pid")));
    EXPECT_EQ(ts::read_file(sc.path("out.log")), "one\ntwo\n");
}
