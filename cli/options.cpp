// Option parsing: getopt in POSIX mode, each option argument checked as it is
// met, so the first bad option in argument order decides the message.
#include "cli/options.h"

#include "cli/syslog_names.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <err.h>
#include <unistd.h>

namespace {

// glibc's getopt permutes arguments unless the option string starts with '+':
// with it, parsing stops at the first operand as POSIX requires. The ':' after
// it lets us word getopt's complaints ourselves, with the same prefix as every
// other message. The string and the long options are made from OPTION_TABLE.
constexpr std::size_t OPTION_STRING_SIZE = 2 + 2 * OPTION_COUNT + 1;

struct option_forms {
    char letters[OPTION_STRING_SIZE];
    option longs[OPTION_COUNT + 1];
};

option_forms make_forms()
{
    option_forms forms = {};
    std::size_t n = 0;
    forms.letters[n++] = '+';
    forms.letters[n++] = ':';
    for (int i = 0; i < OPTION_COUNT; ++i) {
        const option_row &row = OPTION_TABLE[i];
        forms.longs[i] = {row.name, row.takes_argument ? required_argument : no_argument, nullptr, row.key};
        if (row.key > 0xff)
            continue;
        forms.letters[n++] = static_cast<char>(row.key);
        if (row.takes_argument)
            forms.letters[n++] = ':';
    }
    forms.longs[OPTION_COUNT] = {nullptr, 0, nullptr, 0};
    return forms;
}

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

// A count of seconds or of restarts, as -R, -k and -C take it: base 0,
// positive.
int parse_positive(const char *arg, const char *message)
{
    int value = 0;
    if (!int_argument(arg, 0, &value) || value <= 0)
        errx(EXIT_BAD_NUMBER, "%s", message);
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

// --version: the program's name and the version the build knows.
[[noreturn]] void version()
{
    if (printf("kovrel %s\n", KOVREL_VERSION) < 0 || fflush(stdout) == EOF)
        err(EXIT_USAGE, "write");
    exit(0);
}

// getopt_long's complaint, worded as every other message: a long option as
// it was written, a letter as such.
void complain(int opt, char **argv)
{
    const char *word = argv[optind - 1];
    bool is_long = word[0] == '-' && word[1] == '-';
    if (opt == ':' && is_long)
        warnx("option '%s' requires an argument", word);
    else if (opt == ':')
        warnx("option requires an argument -- '%c'", optopt);
    else if (is_long && optopt != 0)
        warnx("option '%.*s' doesn't allow an argument", static_cast<int>(strcspn(word, "=")), word);
    else if (is_long)
        warnx("unrecognized option '%s'", word);
    else
        warnx("invalid option -- '%c'", optopt);
}

void take_option(run_settings &settings, int opt, char *arg, char **argv)
{
    switch (opt) {
    case 'c': settings.keep_cwd = 0; break;
    case 'f': settings.keep_stdio = 0; break;
    case 'S': settings.use_syslog = 1; break;
    case 'p': settings.child_pidfile = arg; break;
    case 'P': settings.supervisor_pidfile = arg; break;
    case 'r': settings.restart_delay_secs = 1; break;
    case 'R': settings.restart_delay_secs = parse_positive(arg, "invalid restart delay"); break;
    case 'C': settings.restart_count = parse_positive(arg, "invalid restart count"); break;
    case 'k': settings.kill_after_secs = parse_positive(arg, "invalid kill delay"); break;
    case 'H': settings.reopen_on_hup = 1; break;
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
    case KEY_HELP: show_help();
    case KEY_VERSION: version(); break;
    default: complain(opt, argv); show_usage();
    }
}

} // namespace

run_settings parse_options(int argc, char **argv)
{
    run_settings settings;
    const option_forms forms = make_forms();
    int opt;
    while ((opt = getopt_long(argc, argv, forms.letters, forms.longs, nullptr)) != -1)
        take_option(settings, opt, optarg, argv);
    if (optind >= argc)
        show_usage();
    settings.command = argv + optind;
    if (settings.title == nullptr)
        settings.title = argv[optind];
    return settings;
}
