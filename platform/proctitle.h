// Process title: rewrites the memory of the original argument vector so that
// ps and /proc/PID/cmdline show "kovrel: " followed by the title.
#pragma once

namespace platform {

// Moves argv's strings, the environment and the program's invocation names to
// the heap, so that the original area can hold the title. Call first in main;
// argv's entries are repointed at the copies.
void proctitle_init(int argc, char **argv);

// Sets the title from a printf format.
[[gnu::format(printf, 1, 2)]] void setproctitle(const char *fmt, ...);

} // namespace platform
