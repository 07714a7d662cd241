// What is left of a process group, as the supervisor needs to know it before
// it lets the group's id go.
#pragma once

#include <sys/types.h>

namespace platform {

// A live process of process group pgid other than except (a zombie is not
// live: it holds nothing and is about to go); 0 when there is none or when
// the process table cannot be read.
pid_t group_member(pid_t pgid, pid_t except);

// A descriptor that becomes readable when process pid ends, close-on-exec;
// -1 with errno (ESRCH: it has ended already).
int watch_process(pid_t pid);

} // namespace platform
