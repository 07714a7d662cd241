// The supervision loop: starts the command as a child joined by a pipe, relays
// its output, watches for its end and for a stop request, and restarts it
// after the delay or ends through supervisor_exit. It is the one place that
// decides how a stop ends; the signal handlers keep the stop's clock.
#include "supervisor/run_state.h"

#include "platform/detach.h"
#include "platform/clock.h"
#include "platform/proctitle.h"

#include <cerrno>
#include <cstdio>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int PIPE_CAPACITY = 1 << 20;

// A pipe or fork that fails at the first start fails the start; at a
// restart it is warned about and tried again after the delay.
[[nodiscard]] bool launch_failed(run_state &state, const char *call)
{
    if (platform::detach_pending()) {
        platform::detach_warn(EXIT_FAILURE_RUN, "%s", call);
        supervisor_exit(state);
    }
    warn("%s", call);
    for (int &fd : state.output_pipe) {
        close(fd);
        fd = -1;
    }
    return false;
}

[[nodiscard]] bool make_pipe(run_state &state)
{
    if (pipe(state.output_pipe) == -1)
        return launch_failed(state, "pipe");
    // The read end is the supervisor's alone and never blocks: a read that
    // finds nothing sends the loop to wait with the stop signals let in.
    int fd = state.output_pipe[0];
    // A larger pipe lets a busy command run ahead of the relay with fewer
    // switches between the two; where it cannot be had, the default will do.
    fcntl(fd, F_SETPIPE_SZ, PIPE_CAPACITY);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == -1)
        return launch_failed(state, "pipe");
    return true;
}

// Starts a child; false when the pipe or the fork failed at a restart.
[[nodiscard]] bool launch_child(run_state &state)
{
    if (!make_pipe(state))
        return false;
    child_reaped = 0;
    child_pid = fork();
    if (child_pid == -1) {
        // Nothing to collect and nothing to forward a stop to.
        child_reaped = 1;
        return launch_failed(state, "fork");
    }
    if (child_pid == 0)
        start_command(state);
    // The child makes a process group of its own too; whichever comes first
    // holds it before a stop could be forwarded to the group. (After the
    // command has started, the call is refused and changes nothing.)
    setpgid(child_pid, child_pid);
    // Named before the invoker is let go: what it leaves running can be
    // found by its title as soon as it returns.
    platform::setproctitle("%s[%d]", state.settings.title, static_cast<int>(child_pid));
    change_mask(state, SIG_UNBLOCK, state.term_set);
    // The child keeps the invoker waiting until it runs the command or fails.
    platform::detach_ready();
    close(state.output_pipe[1]);
    state.output_pipe[1] = -1;
    return true;
}

// Waits, with our signals blocked except inside ppoll, for input on fd (-1:
// none) or a signal that mask lets in (during a stop, its clock ticks). A
// change of the stop the loop has not seen yet skips the wait.
void wait_for(run_state &state, int fd, const sigset_t &mask, int stop_seen)
{
    change_mask(state, SIG_BLOCK, state.term_chld_set);
    if (stop_requested == stop_seen && !(stop_seen != STOP_NONE && child_reaped)) {
        pollfd pfd = {fd, POLLIN, 0};
        if (ppoll(&pfd, fd != -1 ? 1 : 0, nullptr, &mask) == -1 && errno != EINTR) {
            warn("ppoll");
            supervisor_exit(state);
        }
    }
    change_mask(state, SIG_UNBLOCK, state.term_set);
}

// The one place that decides how a stop ends: once the command has been
// collected and the pipe holds nothing more (at its end, or empty with the
// command gone even if a process it left behind keeps it open), what was
// read is delivered, the unfinished line included; once the stop has been
// cut, as soon as the command has been collected or its last second is
// spent, with nothing more delivered. Then the supervisor ends.
void end_stop_when_over(run_state &state, int stop, bool pipe_eof, bool pipe_empty)
{
    bool over = stop == STOP_OVER || (stop == STOP_CUT && child_reaped) ||
                (stop == STOP_ASKED && child_reaped && (pipe_eof || pipe_empty));
    if (!over)
        return;
    deliver_held(&state.logpar);
    supervisor_exit(state);
}

// Relays until the pipe is finished and the child collected; a stop request
// is looked at at the top of every pass. Before a stop, SIGCHLD waits until
// the pipe is finished, so the command's id stays taken while the child
// pidfile names it; during a stop it is let in to every wait.
void relay_until_child_ends(run_state &state)
{
    bool pipe_eof = false;
    bool pipe_empty = false; // the last read, made after the last wait, found nothing
    for (;;) {
        int stop = stop_requested;
        if (stop != STOP_NONE)
            end_stop_when_over(state, stop, pipe_eof, pipe_empty);
        if (pipe_eof || stop >= STOP_CUT) {
            wait_for(state, -1, state.wait_mask, stop);
        } else if (pipe_empty) {
            wait_for(state, state.output_pipe[0], stop != STOP_NONE ? state.wait_mask : state.input_mask,
                     stop);
            pipe_empty = false;
            continue;
        } else {
            int rv = listen_child(state.output_pipe[0], &state.logpar);
            pipe_empty = rv == LISTEN_IDLE;
            if (rv == LISTEN_DONE) {
                // At its end or after a read error: a closed read end never
                // leaves the command blocked on a pipe nobody reads.
                pipe_eof = true;
                close(state.output_pipe[0]);
                state.output_pipe[0] = -1;
            }
        }
        if (pipe_eof && child_reaped)
            return;
    }
}

// While no command runs, the child pidfile names the supervisor, which holds
// the instance: never an ended command whose id may be given to another.
void name_supervisor_in_child_pidfile(run_state &state)
{
    if (platform::pidfile_write(state.child_pidfile_handle) == -1)
        warn("pidfile ``%s''", state.settings.child_pidfile);
}

// Sleeps the restart delay with the stop signals let in, so a stop ends the
// pause at once.
void restart_pause(run_state &state)
{
    long deadline = platform::monotonic_ms() + state.settings.restart_delay_secs * 1000L;
    for (;;) {
        if (stop_requested)
            supervisor_exit(state);
        long ms = deadline - platform::monotonic_ms();
        if (ms <= 0)
            return;
        timespec left = {ms / 1000, ms % 1000 * 1000000L};
        if (ppoll(nullptr, 0, &left, &state.wait_mask) == -1 && errno != EINTR) {
            warn("nanosleep");
            supervisor_exit(state);
        }
    }
}

} // namespace

void supervise(run_state &state)
{
    state.logpar = {state.settings.use_syslog, state.settings.syslog_priority, state.settings.keep_stdio,
                    state.out_fd, &stop_requested};
    state.supervisor_pid = getpid();
    for (;;) {
        if (launch_child(state))
            relay_until_child_ends(state);
        change_mask(state, SIG_BLOCK, state.term_set);
        if (state.settings.restart_delay_secs == 0 || stop_requested)
            supervisor_exit(state);
        name_supervisor_in_child_pidfile(state);
        restart_pause(state);
    }
}
