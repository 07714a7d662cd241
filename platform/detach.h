// The detached side's own session, as daemon(3) makes it after its fork.
#pragma once

namespace platform {

// A new session for this process, in "/" unless nochdir (a root directory
// that cannot be entered is no reason to stop), with descriptors 0-2 on the
// null device unless noclose. 0, or -1 with errno.
int new_session(int nochdir, int noclose);

} // namespace platform
