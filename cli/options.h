// Command-line parsing: turns the argument vector into run_settings, or ends
// the process with the usage text or a validation message.
#pragma once

struct run_settings {
    int keep_cwd = 1;
    int keep_stdio = 1;
    int use_syslog = 0;
    int syslog_facility = 24; // "daemon"
    int syslog_priority = 5;  // "notice"
    const char *syslog_tag = "kovrel";
    int output_mask = 3;
    int restart_delay_secs = 0;
    const char *child_pidfile = nullptr;
    const char *supervisor_pidfile = nullptr;
    const char *output_file = nullptr;
    const char *title = nullptr;
    const char *user = nullptr;
    char **command = nullptr;
};

// Exit statuses of the command line's own checks.
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_BAD_PRIORITY = 4;
constexpr int EXIT_BAD_FACILITY = 5;
constexpr int EXIT_BAD_NUMBER = 6;

// Parses argv into settings; strings are borrowed from argv. Ends the
// process on any error.
run_settings parse_options(int argc, char **argv);

// Writes the usage text to standard error in one write and exits with status 1.
[[noreturn]] void show_usage();
