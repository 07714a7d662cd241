// What the process that becomes the command does before it runs it: records
// its id, switches user, and in a forked child points the captured streams at
// the output pipe and gives back what the supervisor changed.
#include "supervisor/command_start.h"

#include "platform/oom_protect.h"
#include "platform/user_context.h"
#include "supervisor/signal_plan.h"
#include "supervisor/start_report.h"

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
    if (sigprocmask(SIG_SETMASK, &state.signals.saved_mask, nullptr) == -1)
        report_err(EXIT_FAILURE_RUN, invoker_status(state), "sigprogmask");
}

// The command gets back every disposition kovrel was started with.
void give_back_signals(run_state &state)
{
    if (!give_back_dispositions(state.signals))
        report_err(EXIT_FAILURE_RUN, invoker_status(state), "sigaction");
}

// The command starts with the signal mask kovrel was started with. A stop
// that came during the first start ends this process here, before the
// command runs, and that start has failed.
void let_signals_in(run_state &state)
{
    if (report_pending() && stop_pending())
        report_fail(EXIT_FAILURE_RUN);
    restore_mask(state);
}

// A forked child gives SIGTERM its own disposition back once the mask is.
void give_back_term(run_state &state)
{
    if (!give_back_sigterm(state.signals))
        report_err(EXIT_FAILURE_RUN, invoker_status(state), "sigaction");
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
            report_err(EXIT_FAILURE_RUN, invoker_status(state), "dup2");
        report_seen_on(relayed_to(state));
    }
    if ((mask & CAPTURE_STDOUT) && dup2(write_end, STDOUT_FILENO) == -1)
        report_err(EXIT_FAILURE_RUN, invoker_status(state), "dup2");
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
        report_err(EXIT_FAILURE_RUN, invoker_status(state), "prctl");
    if (getppid() != state.supervisor_pid) {
        report_fail(EXIT_FAILURE_RUN);
        report_exit(EXIT_FAILURE_RUN);
    }
}

// The command's signals to its own group (a script's `kill 0`) must not
// reach the supervisor, and a stop reaches all of what it starts.
void own_process_group(run_state &state)
{
    if (setpgid(0, 0) == -1 && getpgrp() != getpid())
        report_err(EXIT_FAILURE_RUN, invoker_status(state), "setpgid");
}

// The child pidfile names this process. Where it cannot be written, a first
// start has failed (the invoking kovrel stops the supervisor); a restarted
// command runs all the same.
void record_child_pid(run_state &state)
{
    bool first = report_pending();
    if (platform::pidfile_write(state.child_pidfile_handle) == 0)
        return;
    report_warn(EXIT_PIDFILE, "pidfile ``%s''", state.settings.child_pidfile);
    if (first)
        report_exit(EXIT_FAILURE_RUN);
}



void switch_user(const char *name, int invoker_status)
{
    const passwd *pw = getpwnam(name);
    if (pw == nullptr)
        report_errx(EXIT_FAILURE_RUN, invoker_status, "unknown user: %s", name);
    if (platform::setusercontext(pw, pw->pw_uid) != 0)
        report_errx(EXIT_FAILURE_RUN, invoker_status, "failed to set user environment");
}

} // namespace

void start_command(run_state &state)
{
    if (child_pid == 0) {
        report_in_copy();
        own_process_group(state);
    }
    record_child_pid(state);
    // The supervisor's oom score goes back before the user switch: as another
    // user the child could no longer write it.
    if (child_pid == 0)
        platform::oom_restore(state.signals.saved_oom);
    if (state.settings.user != nullptr)
        switch_user(state.settings.user, invoker_status(state));
    if (child_pid == 0) {
        close(state.output_pipe[0]);
        give_back_signals(state);
        redirect_streams(state);
        end_with_supervisor(state);
        let_signals_in(state);
        give_back_term(state);
    } else {
        // In place, start-up's hold on the stop signals is let go here; one
        // that came meanwhile ends the process before the command runs.
        let_signals_in(state);
    }
    char **command = state.settings.command;
    execvp(command[0], command);
    report_err(EXIT_FAILURE_RUN, invoker_status(state), "%s", command[0]);
}
