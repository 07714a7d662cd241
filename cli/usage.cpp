// The usage text, written to standard error in one piece.
#include "cli/options.h"

#include <cstdlib>
#include <err.h>
#include <unistd.h>

namespace {

constexpr char USAGE[] = "usage: kovrel [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
                         "              [-u user] [-o output_file] [-t title]\n"
                         "              [-l syslog_facility] [-s syslog_priority]\n"
                         "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
                         "              [-C restart_count] [-k kill_after_secs]\n"
                         "command arguments ...\n";

static_assert(sizeof USAGE - 1 == 321);

} // namespace

void show_usage()
{
    // One write; nothing useful can be done if it fails.
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, USAGE, sizeof USAGE - 1);
    exit(EXIT_USAGE);
}

void show_help()
{
    if (write(STDOUT_FILENO, USAGE, sizeof USAGE - 1) != static_cast<ssize_t>(sizeof USAGE - 1))
        err(EXIT_USAGE, "write");
    exit(0);
}
