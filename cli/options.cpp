// Option parsing: getopt in POSIX mode, each option argument checked as it is
// met, so the first bad option in argument order decides the message.
#include "cli/options.h"

#include "cli/syslog_names.h"

#include <cstdlib>
#include <err.h>
#include <unistd.h>

namespace {

// glibc's getopt permutes arguments unless the option string starts with '+':
// with it, parsing stops at the first operand as POSIX requires. The ':' after
// it lets us word getopt's complaints ourselves, with the same prefix as every
// other message. The letter l stands in it twice; the second one changes nothing.
constexpr char POSIX_OPTION_STRING[] = "+:cfSp:P:ru:o:s:l:t:l:m:R:T:";

// strtol with base 0, truncated to 32 bits; must be positive and have read a digit.
int parse_restart_delay(const char *arg)
{
    char *end = nullptr;
    int value = static_cast<int>(strtol(arg, &end, 0));
    if (end == arg || value <= 0)
        errx(EXIT_BAD_NUMBER, "invalid restart delay");
    return value;
}

// strtol with base 10, truncated to 32 bits and compared as unsigned.
int parse_output_mask(const char *arg)
{
    char *end = nullptr;
    int value = static_cast<int>(strtol(arg, &end, 10));
    if (end == arg || static_cast<unsigned>(value) > 3)
        errx(EXIT_BAD_NUMBER, "unrecognized listening mask");
    return value;
}

void take_option(run_settings &settings, int opt, char *arg)
{
    switch (opt) {
    case 'c': settings.keep_cwd = 0; break;
    case 'f': settings.keep_stdio = 0; break;
    case 'S': settings.use_syslog = 1; break;
    case 'p': settings.child_pidfile = arg; break;
    case 'P': settings.supervisor_pidfile = arg; break;
    case 'r': settings.restart_delay_secs = 1; break;
    case 'R': settings.restart_delay_secs = parse_restart_delay(arg); break;
    case 'u': settings.user = arg; break;
    case 'o': settings.output_file = arg; break;
    case 's': {
        int code = lookup_syslog_name(arg, priority_names);
        if (code == -1)
            errx(EXIT_BAD_PRIORITY, "unrecognized syslog priority");
        settings.syslog_priority = code;
        settings.use_syslog = 1;
        break;
    }
    case 'l': {
        int code = lookup_syslog_name(arg, facility_names);
        if (code == -1)
            errx(EXIT_BAD_FACILITY, "unrecognized syslog facility");
        settings.syslog_facility = code;
        settings.use_syslog = 1;
        break;
    }
    case 't': settings.title = arg; break;
    case 'm': settings.output_mask = parse_output_mask(arg); break;
    case 'T':
        settings.syslog_tag = arg;
        settings.use_syslog = 1;
        break;
    case ':': warnx("option requires an argument -- '%c'", optopt); show_usage();
    default: warnx("invalid option -- '%c'", optopt); show_usage();
    }
}

} // namespace

run_settings parse_options(int argc, char **argv)
{
    run_settings settings;
    int opt;
    while ((opt = getopt(argc, argv, POSIX_OPTION_STRING)) != -1)
        take_option(settings, opt, optarg);
    if (optind >= argc)
        show_usage();
    settings.command = argv + optind;
    if (settings.title == nullptr)
        settings.title = argv[optind];
    return settings;
}
