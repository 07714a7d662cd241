// Switching to another user with that user's login settings.
#pragma once

#include <pwd.h>
#include <sys/types.h>

namespace platform {

// Group and supplementary groups, user id (for good: the old identity cannot be
// regained), HOME, USER, LOGNAME, SHELL, PATH and umask from /etc/login.defs.
// Returns 0, or -1 when any step fails.
[[nodiscard]] int setusercontext(const passwd *pw, uid_t uid);

} // namespace platform
