// Switching user on Linux, in place of a login-class call: identity from the
// user database, PATH and umask from /etc/login.defs.
#include "platform/user_context.h"

#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The PATH and umask the new user gets: built-in defaults, replaced by values from login.defs that
// pass the checks below.
struct login_defaults {
    char path[1024];
    mode_t umask_value;
};

// Copies the value of key from a "KEY value" line of login.defs, if the line
// holds that key.
bool take_value(const char *line, const char *key, char *value, std::size_t size)
{
    std::size_t key_len = strlen(key);
    // The key must be followed by a space or tab, so a key that merely starts with it, such as
    // "UMASKX", does not match.
    if (strncmp(line, key, key_len) != 0 || (line[key_len] != ' ' && line[key_len] != '\t'))
        return false;
    line += key_len;
    line += strspn(line, " \t");
    std::size_t len = strcspn(line, " \t\r\n");
    // An empty value, or one that would not fit with its terminator, counts as no match and leaves
    // the default.
    if (len == 0 || len >= size)
        return false;
    memcpy(value, line, len);
    value[len] = '\0';
    return true;
}

login_defaults read_login_defs(bool superuser)
{
    login_defaults defs;
    strcpy(defs.path, superuser ? DEFAULT_SUPATH : DEFAULT_PATH);
    defs.umask_value = DEFAULT_UMASK;
    FILE *f = fopen(LOGIN_DEFS, "re");
    if (f == nullptr)
        return defs;
    const char *path_key = superuser ? "ENV_SUPATH" : "ENV_PATH";
    char line[1024];
    char value[sizeof defs.path];
    // Every line is checked, so a later matching line replaces an earlier one.
    while (fgets(line, sizeof line, f) != nullptr) {
        if (take_value(line, path_key, value, sizeof value)) {
            // "ENV_PATH PATH=/bin:/usr/bin" gives "/bin:/usr/bin"; a value without "PATH=" is
            // taken as it is.
            const char *path = strncmp(value, "PATH=", 5) == 0 ? value + 5 : value;
            strcpy(defs.path, path);
        } else if (take_value(line, "UMASK", value, sizeof value)) {
            char *end = nullptr;
            long mask = strtol(value, &end, 8);
            // Octal: "022" gives 18; "022x", "9" or anything above 0777 is ignored.
            if (*end == '\0' && mask >= 0 && mask <= 0777)
                defs.umask_value = static_cast<mode_t>(mask);
        }
    }
    fclose(f);
    return defs;
}

// The new identity holds, and the old one cannot be taken back.
bool identity_is(uid_t uid, gid_t gid, uid_t old_euid)
{
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid)
        return false;
    // If switching back to the old effective id still works, the change is not permanent, and that
    // counts as failure.
    if (uid != old_euid && setuid(old_euid) != -1)
        return false;
    return true;
}

bool set_login_environment(const passwd *pw, const login_defaults &defs)
{
    const char *shell = pw->pw_shell != nullptr && *pw->pw_shell != '\0' ? pw->pw_shell : DEFAULT_SHELL;
    return setenv("HOME", pw->pw_dir, 1) == 0 && setenv("USER", pw->pw_name, 1) == 0 &&
           setenv("LOGNAME", pw->pw_name, 1) == 0 && setenv("SHELL", shell, 1) == 0 &&
           setenv("PATH", defs.path, 1) == 0;
}

} // namespace

int setusercontext(const passwd *pw, uid_t uid)
{
    // Uid 0 takes ENV_SUPATH and DEFAULT_SUPATH; any other uid takes ENV_PATH and DEFAULT_PATH.
    login_defaults defs = read_login_defs(uid == 0);
    uid_t old_euid = geteuid();
    // Group and supplementary groups come first, because once the uid is given up, changing them
    // needs privilege the process no longer has.
    if (setgid(pw->pw_gid) == -1 || initgroups(pw->pw_name, pw->pw_gid) == -1 || setuid(uid) == -1)
        return -1;
    if (!identity_is(uid, pw->pw_gid, old_euid))
        return -1;
    if (!set_login_environment(pw, defs))
        return -1;
    umask(defs.umask_value);
    return 0;
}

} // namespace platform
