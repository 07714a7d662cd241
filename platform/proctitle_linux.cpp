// Process title on Linux: the memory that held the original argument vector
// and environment is overwritten with the title, after their strings have
// been moved to the heap. This file owns that memory area and the moved
// environment.
#include "platform/proctitle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform {

// The moved strings, kept apart from environ's array: setenv may replace
// entries of that array or the array itself, and the strings stay ours. Not
// file-local, so that the store to it is kept and leak checkers see it.
char **moved_environment = nullptr;

namespace {

char *title_area = nullptr;
std::size_t title_area_len = 0;

char *copy_or_keep(char *s)
{
    char *copy = strdup(s);
    return copy != nullptr ? copy : s;
}

// Extends the area over the strings that follow it without a gap.
char *extend_area(char *end, char **strings)
{
    for (std::size_t i = 0; strings != nullptr && strings[i] != nullptr; ++i) {
        if (strings[i] == end)
            end = strings[i] + strlen(strings[i]) + 1;
    }
    return end;
}

// The environment moves to the heap, so that its old home can hold the title.
bool move_environment()
{
    std::size_t count = 0;
    while (environ[count] != nullptr)
        ++count;
    // One block: the kept pointers, then the array handed to environ.
    auto **moved = static_cast<char **>(malloc(2 * (count + 1) * sizeof(char *)));
    if (moved == nullptr)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        moved[i] = strdup(environ[i]);
        if (moved[i] == nullptr) {
            // The environment stays where it is, and the title gets less room.
            while (i > 0)
                free(moved[--i]);
            free(moved);
            return false;
        }
        moved[count + 1 + i] = moved[i];
    }
    moved[count] = nullptr;
    moved[2 * count + 1] = nullptr;
    moved_environment = moved;
    environ = moved + count + 1;
    return true;
}

} // namespace

void proctitle_init(int argc, char **argv)
{
    if (argc < 1 || argv[0] == nullptr)
        return;
    char *start = argv[0];
    char *end = extend_area(start, argv);
    char *env_end = extend_area(end, environ);
    bool env_moved = move_environment();
    if (env_moved)
        end = env_end;
    for (int i = 0; i < argc; ++i)
        argv[i] = copy_or_keep(argv[i]);
    // err(3) and warn(3) take their prefix from these.
    program_invocation_name = copy_or_keep(program_invocation_name);
    char *slash = strrchr(program_invocation_name, '/');
    program_invocation_short_name = slash != nullptr ? slash + 1 : program_invocation_name;
    title_area = start;
    title_area_len = static_cast<std::size_t>(end - start);
}

void setproctitle(const char *fmt, ...)
{
    if (title_area == nullptr || title_area_len < 2)
        return;
    int saved_errno = errno;
    int n = snprintf(title_area, title_area_len, "%s: ", program_invocation_short_name);
    std::size_t used = n < 0 ? 0 : static_cast<std::size_t>(n);
    if (used < title_area_len) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(title_area + used, title_area_len - used, fmt, ap);
        va_end(ap);
    }
    std::size_t len = strnlen(title_area, title_area_len - 1);
    memset(title_area + len, 0, title_area_len - len);
    errno = saved_errno;
}

} // namespace platform
