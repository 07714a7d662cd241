// The name tables map keywords to the wire codes, exactly and case-sensitively.
#include "cli/syslog_names.h"

#include <gtest/gtest.h>

TEST(SyslogNames, LookupIsExactAndStopsAtTheSentinel)
{
    EXPECT_EQ(lookup_syslog_name("daemon", facility_names), 24);
    EXPECT_EQ(lookup_syslog_name("kern", facility_names), 0);
    EXPECT_EQ(lookup_syslog_name("mark", facility_names), 192);
    EXPECT_EQ(lookup_syslog_name("local7", facility_names), 184);
    // Lookup is case-sensitive: a keyword that differs only in case is a miss, reported as -1.
    EXPECT_EQ(lookup_syslog_name("Daemon", facility_names), -1);
    EXPECT_EQ(lookup_syslog_name("", facility_names), -1);
    EXPECT_EQ(lookup_syslog_name("none", priority_names), 16);
    EXPECT_EQ(lookup_syslog_name("err", priority_names), 3);
    // Two keywords may share one code; "err" and "error" both give 3.
    EXPECT_EQ(lookup_syslog_name("error", priority_names), 3);
    EXPECT_EQ(lookup_syslog_name("panic", priority_names), 0);
    EXPECT_EQ(lookup_syslog_name("", priority_names), -1);
    // Each table is searched on its own, so a facility keyword is not found among priorities.
    EXPECT_EQ(lookup_syslog_name("daemon", priority_names), -1);
}

TEST(SyslogNames, EveryFacilityCodeIsAFacilityNumberShiftedByThree)
{
    // Shifting a facility number left by three makes its code a multiple of 8; for example, 24 is
    // 3 shifted by three.
    for (int i = 0; i < FACILITY_ROWS; ++i)
        EXPECT_EQ(facility_names[i].code % 8, 0) << facility_names[i].keyword;
    // The row just past the counted ones is the sentinel that lookup stops at: a null keyword,
    // with code -1.
    EXPECT_EQ(facility_names[FACILITY_ROWS].keyword, nullptr);
    EXPECT_EQ(priority_names[PRIORITY_ROWS].code, -1);
}
