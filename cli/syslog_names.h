// The syslog facility and priority keywords and their numeric codes.
#pragma once

struct syslog_name {
    const char *keyword;
    int code;
};

constexpr int FACILITY_ROWS = 24;
constexpr int PRIORITY_ROWS = 12;

// Each table ends with a sentinel row: no keyword, code -1.
extern const syslog_name facility_names[FACILITY_ROWS + 1];
extern const syslog_name priority_names[PRIORITY_ROWS + 1];

// Code of the first row whose keyword equals keyword exactly, or -1.
[[nodiscard]] int lookup_syslog_name(const char *keyword, const syslog_name *table);
