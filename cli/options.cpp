// Option parsing: getopt in POSIX mode, each option argument checked as it is
// met, so the first bad option in argument order decides the message.
#include "cli/options.h"

#include "cli/syslog_names.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <err.h>
#include <unistd.h>

namespace {

// glibc's getopt permutes arguments unless the option string starts with '+':
// with it, parsing stops at the first operand as POSIX requires. The ':' after
// it lets us word getopt's complaints ourselves, with the same prefix as every
// other message. The letter l stands in it twice; the second one changes nothing.
constexpr char POSIX_OPTION_STRING[] = "+:cfSp:P:ru:o:s:l:t:l:m:R:T:";

// strtol in the given base: true with the number in *value when a digit was
// read and the number fits an int (a number that does not is never taken as
// what is left of it after a cut to 32 bits).
[[nodiscard]] bool int_argument(const char *arg, int base, int *value)
{
    char *end = nullptr;
    errno = 0;
    long number = strtol(arg, &end, base);
    if (end == arg || errno == ERANGE || number < INT_MIN || number > INT_MAX)
        return false;
    *value = static_cast<int>(number);
    return true;
}

// Base 0 (0x1e and 036 too); must be positive.
int parse_restart_delay(const char *arg)
{
    int value = 0;
    if (!int_argument(arg, 0, &value) || value <= 0)
        errx(EXIT_BAD_NUMBER, "invalid restart delay");
    return value;
}

// Base 10, 0 to 3.
int parse_output_mask(const char *arg)
{
    int value = 0;
    if (!int_argument(arg, 10, &value) || value < 0 || value > 3)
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
