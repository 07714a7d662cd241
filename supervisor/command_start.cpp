// What the process that becomes the command does before it runs it: records
// its id, switches user, and in a forked child points the captured streams at
// the output pipe and gives back what the supervisor changed.
#include "supervisor/run_state.h"

#include "platform/user_context.h"

#include <cerrno>
#include <csignal>
#include <err.h>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr int CAPTURE_STDOUT = 1;
constexpr int CAPTURE_STDERR = 2;

// The command starts with the signal mask kovrel was started with.
void restore_mask(run_state &state)
{
    if (sigprocmask(SIG_SETMASK, &state.saved_mask, nullptr) == -1)
        err(1, "sigprogmask");
}

// A SIGTERM forwarded before the command runs must end this child rather than
// be lost: with SIGTERM at its default action, restoring the mask lets a
// pending one end the child here. SIGPIPE and SIGALRM go back to what kovrel
// was started with.
void restore_child_signals(run_state &state)
{
    signal(SIGTERM, SIG_DFL);
    sigaction(SIGPIPE, &state.saved_sigpipe, nullptr);
    sigaction(SIGALRM, &state.saved_sigalrm, nullptr);
    restore_mask(state);
}

void redirect_streams(run_state &state)
{
    int write_end = state.output_pipe[1];
    int mask = state.settings.output_mask;
    if ((mask & CAPTURE_STDERR) && dup2(write_end, STDERR_FILENO) == -1)
        err(1, "dup2");
    if ((mask & CAPTURE_STDOUT) && dup2(write_end, STDOUT_FILENO) == -1)
        err(1, "dup2");
    if (write_end != STDOUT_FILENO && write_end != STDERR_FILENO)
        close(write_end);
}

} // namespace

void switch_user(const char *name)
{
    const passwd *pw = getpwnam(name);
    if (pw == nullptr)
        errx(1, "unknown user: %s", name);
    if (platform::setusercontext(pw, pw->pw_uid) != 0)
        errx(1, "failed to set user environment");
}

void start_command(run_state &state)
{
    platform::pidfile_write(state.child_pidfile_handle);
    // The supervisor's oom score goes back before the user switch: as another
    // user the child could no longer write it.
    if (child_pid == 0)
        platform::oom_restore(state.saved_oom);
    if (state.settings.user != nullptr)
        switch_user(state.settings.user);
    if (child_pid == 0) {
        close(state.output_pipe[0]);
        restore_child_signals(state);
        redirect_streams(state);
    } else {
        // In place, start-up's hold on SIGTERM is let go here; one that came
        // meanwhile ends the process before the command runs.
        restore_mask(state);
    }
    char **command = state.settings.command;
    execvp(command[0], command);
    err(1, "%s", command[0]);
}
