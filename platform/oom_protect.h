// Asking the kernel not to pick this process when memory runs short.
#pragma once

#include <sys/types.h>

namespace platform {

// The score a process had before protection, so that a child can put it back.
struct oom_saved {
    char text[16];
    ssize_t len; // -1 when nothing was changed
};

// Asks for the protected score; the old one is kept in saved. Failure is silent.
void oom_protect(oom_saved &saved);

// Puts back what oom_protect replaced, if it replaced anything.
void oom_restore(const oom_saved &saved);

} // namespace platform
