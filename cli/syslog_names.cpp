// The syslog name tables. The codes are the numbers the syslog interface
// expects on the wire, written out rather than taken from the host's headers.
#include "cli/syslog_names.h"

#include <string_view>

// clang-format off
const syslog_name facility_names[FACILITY_ROWS + 1] = {
    {"auth", 32},
    {"authpriv", 80},
    {"console", 112},
    {"cron", 72},
    {"daemon", 24},
    {"ftp", 88},
    {"kern", 0},
    {"lpr", 48},
    {"mail", 16},
    {"mark", 192},
    {"news", 56},
    {"ntp", 96},
    {"security", 104},
    {"syslog", 40},
    {"user", 8},
    {"uucp", 64},
    {"local0", 128},
    {"local1", 136},
    {"local2", 144},
    {"local3", 152},
    {"local4", 160},
    {"local5", 168},
    {"local6", 176},
    {"local7", 184},
    {nullptr, -1},
};

const syslog_name priority_names[PRIORITY_ROWS + 1] = {
    {"alert", 1},
    {"crit", 2},
    {"debug", 7},
    {"emerg", 0},
    {"err", 3},
    {"error", 3},
    {"info", 6},
    {"none", 16},
    {"notice", 5},
    {"panic", 0},
    {"warn", 4},
    {"warning", 4},
    {nullptr, -1},
};
// clang-format on

static_assert(sizeof facility_names / sizeof facility_names[0] == FACILITY_ROWS + 1);
static_assert(sizeof priority_names / sizeof priority_names[0] == PRIORITY_ROWS + 1);

int lookup_syslog_name(const char *keyword, const syslog_name *table)
{
    for (const syslog_name *row = table; row->keyword != nullptr; ++row) {
        if (std::string_view(row->keyword) == keyword)
            return row->code;
    }
    return -1;
}
