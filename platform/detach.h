// Detaching from the terminal, with the invoking process held back until the
// detached side reports that the command has been started.
#pragma once

namespace platform {

// Like daemon(3): forks; the invoking process exits with status 0, the
// detached one continues in a new session, in "/" unless nochdir, with
// descriptors 0-2 on the null device unless noclose. Returns 0 in the detached
// process, -1 with errno on failure. The invoking process exits only once every
// copy of the detached side's readiness descriptor is gone: at exec (it is
// close-on-exec), at exit, or at detach_ready().
int daemon(int nochdir, int noclose);

// The detached process has nothing more to wait for: lets the invoker go.
void detach_ready();

} // namespace platform
