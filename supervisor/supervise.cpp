// The supervision loop: starts the command as a child joined by a pipe, relays
// its output, watches for its end and for a stop request, and restarts it
// after the delay or ends through supervisor_exit.
#include "supervisor/run_state.h"

#include "platform/detach.h"
#include "platform/proctitle.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int PIPE_CAPACITY = 1 << 20;
// How long a stop waits for the command to end and its output to be relayed.
constexpr long STOP_GRACE_MS = 10 * 1000;

void make_pipe(run_state &state)
{
    if (pipe(state.output_pipe) == -1) {
        platform::detach_warn(EXIT_FAILURE_RUN, "pipe");
        supervisor_exit(state);
    }
    // The read end is the supervisor's alone and never blocks: a read that
    // finds nothing sends the loop to wait with the stop signals let in.
    int fd = state.output_pipe[0];
    // A larger pipe lets a busy command run ahead of the relay with fewer
    // switches between the two; where it cannot be had, the default will do.
    fcntl(fd, F_SETPIPE_SZ, PIPE_CAPACITY);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == -1) {
        platform::detach_warn(EXIT_FAILURE_RUN, "pipe");
        supervisor_exit(state);
    }
}

void launch_child(run_state &state)
{
    make_pipe(state);
    child_reaped = 0;
    child_pid = fork();
    if (child_pid == -1) {
        platform::detach_warn(EXIT_FAILURE_RUN, "fork");
        supervisor_exit(state);
    }
    if (child_pid == 0)
        start_command(state);
    // The child keeps the invoker waiting until it runs the command or fails.
    platform::detach_ready();
    change_mask(state, SIG_UNBLOCK, state.term_set);
    close(state.output_pipe[1]);
    state.output_pipe[1] = -1;
    platform::setproctitle("%s[%d]", state.settings.title, static_cast<int>(child_pid));
}

long monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// A stop as the loop has seen it: how many requests, and from the first one
// the time by which the stop is over whatever the command does.
struct stop_view {
    int seen = 0;
    long deadline_ms = 0;
};

// Waits, with the stop signals blocked except inside ppoll, for input on fd
// (-1: none), a signal that mask lets in, or the end of a stop's grace time.
// A stop request that the loop has not seen yet skips the wait. The stall
// timer of the output calls is never left running into a wait.
void wait_for(run_state &state, int fd, const sigset_t &block, const sigset_t &mask, const stop_view &stop)
{
    change_mask(state, SIG_BLOCK, block);
    alarm(0);
    if (stop_requested == stop.seen && !(stop.seen && child_reaped)) {
        timespec left = {};
        if (stop.seen) {
            long ms = stop.deadline_ms - monotonic_ms();
            if (ms > 0)
                left = {ms / 1000, ms % 1000 * 1000000L};
        }
        pollfd pfd = {fd, POLLIN, 0};
        if (ppoll(&pfd, fd != -1 ? 1 : 0, stop.seen ? &left : nullptr, &mask) == -1 && errno != EINTR) {
            warn("ppoll");
            supervisor_exit(state);
        }
    }
    change_mask(state, SIG_UNBLOCK, state.term_set);
}

// The one place that decides how a stop ends: at a second request, when the
// grace time is spent, or once the command has been collected and the pipe
// holds nothing more (at its end, or empty with the command gone even if a
// process it left behind keeps it open). What was read is delivered, the
// unfinished line included, and the supervisor ends.
void end_stop_when_over(run_state &state, stop_view &stop, bool pipe_eof, bool pipe_empty)
{
    if (stop.seen == 0)
        stop.deadline_ms = monotonic_ms() + STOP_GRACE_MS;
    stop.seen = stop_requested;
    if (stop.seen < 2 && monotonic_ms() < stop.deadline_ms && !(child_reaped && (pipe_eof || pipe_empty)))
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
    stop_view stop;
    for (;;) {
        if (stop_requested)
            end_stop_when_over(state, stop, pipe_eof, pipe_empty);
        if (pipe_eof) {
            wait_for(state, -1, state.term_chld_set, state.wait_mask, stop);
        } else if (pipe_empty) {
            wait_for(state, state.output_pipe[0], state.term_set,
                     stop.seen ? state.wait_mask : state.input_mask, stop);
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

// Sleeps the restart delay with the stop signals let in, so a stop ends the
// pause at once.
void restart_pause(run_state &state)
{
    long deadline = monotonic_ms() + state.settings.restart_delay_secs * 1000L;
    for (;;) {
        if (stop_requested)
            supervisor_exit(state);
        long ms = deadline - monotonic_ms();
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
                    state.out_fd};
    for (;;) {
        launch_child(state);
        relay_until_child_ends(state);
        change_mask(state, SIG_BLOCK, state.term_set);
        if (state.settings.restart_delay_secs == 0 || stop_requested)
            supervisor_exit(state);
        restart_pause(state);
    }
}
