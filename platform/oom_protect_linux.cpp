// Memory protection on Linux: the lowest oom score, through procfs.
#include "platform/oom_protect.h"

#include "platform/paths.h"

#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

// Keeps the current score in saved.text, then writes the protected score with pwrite at offset 0,
// so the read's advance of the file offset does not matter; saved.len is set only when both
// succeed.
void oom_protect(oom_saved &saved)
{
    saved.len = -1;
    int fd = open(OOM_SCORE_ADJ, O_RDWR | O_CLOEXEC);
    if (fd == -1)
        return;
    ssize_t n = read(fd, saved.text, sizeof saved.text);
    if (n > 0 && pwrite(fd, OOM_PROTECTED_SCORE, sizeof OOM_PROTECTED_SCORE - 1, 0) > 0)
        saved.len = n;
    close(fd);
}

void oom_restore(const oom_saved &saved)
{
    // Zero or -1 means no score was replaced, so nothing is written back.
    if (saved.len <= 0)
        return;
    int fd = open(OOM_SCORE_ADJ, O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        return;
    [[maybe_unused]] ssize_t n = write(fd, saved.text, static_cast<std::size_t>(saved.len));
    close(fd);
}

} // namespace platform
