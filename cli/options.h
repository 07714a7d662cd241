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
    int restart_count = -1;     // -1: no limit
    int kill_after_secs = 10;   // from the first stop request to the cut
    int reopen_on_hup = 0;
    const char *child_pidfile = nullptr;
    const char *supervisor_pidfile = nullptr;
    const char *output_file = nullptr;
    const char *title = nullptr;
    const char *user = nullptr;
    char **command = nullptr;
};

// The options: the letter, the long name, whether an argument follows. The
// parser, the usage checks and the bash completion all read this one table;
// the long-only --help and --version have keys past every letter.
struct option_row {
    int key;
    const char *name;
    bool takes_argument;
};

constexpr int KEY_HELP = 256;
constexpr int KEY_VERSION = 257;

inline constexpr option_row OPTION_TABLE[] = {
    {'c', "chdir", false},
    {'f', "null-stdio", false},
    {'S', "syslog", false},
    {'p', "child-pidfile", true},
    {'P', "supervisor-pidfile", true},
    {'r', "restart", false},
    {'R', "restart-delay", true},
    {'C', "restart-count", true},
    {'u', "user", true},
    {'o', "output-file", true},
    {'s', "syslog-priority", true},
    {'l', "syslog-facility", true},
    {'T', "syslog-tag", true},
    {'t', "title", true},
    {'m', "output-mask", true},
    {'H', "reopen-on-hup", false},
    {'k', "kill-after", true},
    {KEY_HELP, "help", false},
    {KEY_VERSION, "version", false},
};
inline constexpr int OPTION_COUNT = 19;
static_assert(sizeof OPTION_TABLE / sizeof OPTION_TABLE[0] == OPTION_COUNT);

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

// --help: the usage text on standard output, status 0.
[[noreturn]] void show_help();
