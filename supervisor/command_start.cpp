// What the process that becomes the command does before it runs it: records
// its id, switches user, and in a forked child points the captured streams at
// the output pipe and gives back what the supervisor changed.
#include "supervisor/run_state.h"

#include "platform/detach.h"
#include "platform/user_context.h"

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <err.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int CAPTURE_STDOUT = 1;
constexpr int CAPTURE_STDERR = 2;

// What the invoking kovrel is to end with when this first start fails: 0
// when a restart delay keeps the supervisor trying, else 1.
int invoker_status(const run_state &state)
{
    return child_pid == 0 && state.settings.restart_delay_secs != 0 ? 0 : EXIT_FAILURE_RUN;
}

void restore_mask(run_state &state)
{
    if (sigprocmask(SIG_SETMASK, &state.saved_mask, nullptr) == -1)
        platform::detach_err(EXIT_FAILURE_RUN, invoker_status(state), "sigprogmask");
}

// The command gets back every disposition kovrel was started with. SIGTERM
// stays at its default action until the mask is back: a SIGTERM forwarded
// before the command runs must end this child rather than be lost.
void give_back_dispositions(run_state &state)
{
    struct sigaction term_default = {};
    term_default.sa_handler = SIG_DFL;
    bool ok = sigaction(SIGTERM, &term_default, nullptr) == 0;
    for (std::size_t i = 0; i < STOP_SIGNAL_COUNT; ++i) {
        if (STOP_SIGNALS[i] != SIGTERM)
            ok = ok && sigaction(STOP_SIGNALS[i], &state.saved_stop_actions[i], nullptr) == 0;
    }
    ok = ok && sigaction(SIGCHLD, &state.saved_sigchld, nullptr) == 0 &&
         sigaction(SIGPIPE, &state.saved_sigpipe, nullptr) == 0 &&
         sigaction(SIGALRM, &state.saved_sigalrm, nullptr) == 0;
    // A command must not start with a disposition of ours.
    if (!ok)
        platform::detach_err(EXIT_FAILURE_RUN, invoker_status(state), "sigaction");
}

// Whether a stop signal is pending that its action will end this process
// with as soon as the mask lets it in.
bool stop_pending()
{
    sigset_t pending;
    if (sigpending(&pending) == -1)
        return false;
    for (int signo : STOP_SIGNALS) {
        struct sigaction now;
        if (sigismember(&pending, signo) == 1 && sigaction(signo, nullptr, &now) == 0 &&
            now.sa_handler == SIG_DFL)
            return true;
    }
    return false;
}

// The command starts with the signal mask kovrel was started with. A stop
// that came during the first start ends this process here, before the
// command runs, and that start has failed.
void let_signals_in(run_state &state)
{
    if (platform::detach_pending() && stop_pending())
        platform::detach_fail(EXIT_FAILURE_RUN);
    restore_mask(state);
}

// A forked child gives SIGTERM its own disposition back once the mask is.
void give_back_sigterm(run_state &state)
{
    static_assert(STOP_SIGNALS[0] == SIGTERM);
    if (sigaction(SIGTERM, &state.saved_stop_actions[0], nullptr) == -1)
        platform::detach_err(EXIT_FAILURE_RUN, invoker_status(state), "sigaction");
}

// Where the lines that go through the pipe end up: the output file, the
// supervisor's standard output (this process's, before it is redirected),
// or nowhere the invoker sees.
int relayed_to(const run_state &state)
{
    const relay_params &par = state.logpar;
    if (par.out_fd != -1)
        return par.out_fd;
    return par.keep_stdio && !par.use_syslog ? STDOUT_FILENO : -1;
}

void redirect_streams(run_state &state)
{
    int write_end = state.output_pipe[1];
    int mask = state.settings.output_mask;
    if (mask & CAPTURE_STDERR) {
        if (dup2(write_end, STDERR_FILENO) == -1)
            platform::detach_err(EXIT_FAILURE_RUN, invoker_status(state), "dup2");
        platform::detach_messages_seen_on(relayed_to(state));
    }
    if ((mask & CAPTURE_STDOUT) && dup2(write_end, STDOUT_FILENO) == -1)
        platform::detach_err(EXIT_FAILURE_RUN, invoker_status(state), "dup2");
    if (write_end != STDOUT_FILENO && write_end != STDERR_FILENO)
        close(write_end);
}

// A command whose supervisor dies (SIGKILL, the out-of-memory killer) gets
// SIGTERM rather than run on unwatched beside the next instance; one whose
// supervisor is gone already does not run. Asked for after the user switch,
// which would clear it.
void end_with_supervisor(run_state &state)
{
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) == -1)
        platform::detach_err(EXIT_FAILURE_RUN, invoker_status(state), "prctl");
    if (getppid() != state.supervisor_pid) {
        platform::detach_fail(EXIT_FAILURE_RUN);
        platform::detach_exit(EXIT_FAILURE_RUN);
    }
}

// The command's signals to its own group (a script's `kill 0`) must not
// reach the supervisor, and a stop reaches all of what it starts.
void own_process_group(run_state &state)
{
    if (setpgid(0, 0) == -1 && getpgrp() != getpid())
        platform::detach_err(EXIT_FAILURE_RUN, invoker_status(state), "setpgid");
}

// The child pidfile names this process. Where it cannot be written, a first
// start has failed (the invoking kovrel stops the supervisor); a restarted
// command runs all the same.
void record_child_pid(run_state &state)
{
    bool first = platform::detach_pending();
    if (platform::pidfile_write(state.child_pidfile_handle) == 0)
        return;
    platform::detach_warn(EXIT_PIDFILE, "pidfile ``%s''", state.settings.child_pidfile);
    if (first)
        platform::detach_exit(EXIT_FAILURE_RUN);
}

} // namespace

void switch_user(const char *name, int invoker_status)
{
    const passwd *pw = getpwnam(name);
    if (pw == nullptr)
        platform::detach_errx(EXIT_FAILURE_RUN, invoker_status, "unknown user: %s", name);
    if (platform::setusercontext(pw, pw->pw_uid) != 0)
        platform::detach_errx(EXIT_FAILURE_RUN, invoker_status, "failed to set user environment");
}

void start_command(run_state &state)
{
    if (child_pid == 0) {
        platform::detach_in_copy();
        own_process_group(state);
    }
    record_child_pid(state);
    // The supervisor's oom score goes back before the user switch: as another
    // user the child could no longer write it.
    if (child_pid == 0)
        platform::oom_restore(state.saved_oom);
    if (state.settings.user != nullptr)
        switch_user(state.settings.user, invoker_status(state));
    if (child_pid == 0) {
        close(state.output_pipe[0]);
        give_back_dispositions(state);
        redirect_streams(state);
        end_with_supervisor(state);
        let_signals_in(state);
        give_back_sigterm(state);
    } else {
        // In place, start-up's hold on the stop signals is let go here; one
        // that came meanwhile ends the process before the command runs.
        let_signals_in(state);
    }
    char **command = state.settings.command;
    execvp(command[0], command);
    platform::detach_err(EXIT_FAILURE_RUN, invoker_status(state), "%s", command[0]);
}
