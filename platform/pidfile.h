// Pidfiles that are claimed with a lock, so that a second instance is refused
// while the first one runs and a file left by a dead instance is reclaimed.
#pragma once

#include <sys/types.h>

namespace platform {

struct pidfh;

// Claims path: creates it with mode if missing and locks it. Returns null with
// errno set on failure; errno EEXIST means a live instance holds it, and then
// *other_pid holds the id recorded in it (0 if none could be read). A symbolic
// link, anything but a regular file, a file with more than one link, or one
// owned by a user other than the effective one is refused (ELOOP, EISDIR,
// EINVAL, EPERM) without being opened for writing. A claimed file that group
// or others may write loses that permission.
pidfh *pidfile_open(const char *path, mode_t mode, pid_t *other_pid);

// Records the calling process's id in the claimed file: 0, or -1 with errno
// when it cannot be written (the file is then left empty). Null does nothing.
int pidfile_write(pidfh *pfh);

// Whether path names the very file pfh claims (a symbolic link to it does
// not). Null gives false.
bool pidfile_is(const pidfh *pfh, const char *path);

// Removes the claimed file (if it is still ours) and releases the handle; one
// that cannot be removed is emptied, and -1 is returned with errno.
// Null does nothing.
int pidfile_remove(pidfh *pfh);

} // namespace platform
