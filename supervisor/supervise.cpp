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

void make_pipe(run_state &state)
{
    if (pipe(state.output_pipe) == -1) {
        warn("pipe");
        supervisor_exit(state);
    }
    // The read end is the supervisor's alone and never blocks: a read that
    // finds nothing sends the loop to wait with SIGTERM let in.
    int fd = state.output_pipe[0];
    // A larger pipe lets a busy command run ahead of the relay with fewer
    // switches between the two; where it cannot be had, the default will do.
    fcntl(fd, F_SETPIPE_SZ, PIPE_CAPACITY);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == -1) {
        warn("pipe");
        supervisor_exit(state);
    }
}

void launch_child(run_state &state)
{
    make_pipe(state);
    child_reaped = 0;
    // A child that fails before running the command must not print our
    // buffered lines a second time.
    fflush(stdout);
    child_pid = fork();
    if (child_pid == -1) {
        warn("fork");
        supervisor_exit(state);
    }
    if (child_pid == 0)
        start_command(state);
    platform::detach_ready();
    change_mask(state, SIG_UNBLOCK, state.term_set);
    close(state.output_pipe[1]);
    state.output_pipe[1] = -1;
    platform::setproctitle("%s[%d]", state.settings.title, static_cast<int>(child_pid));
}

// Waits until the pipe has input, with SIGTERM blocked while the stop request
// is checked and let in only inside ppoll, so a stop is never lost. False
// when a signal ended the wait.
bool wait_for_input(run_state &state)
{
    change_mask(state, SIG_BLOCK, state.term_set);
    if (stop_requested)
        supervisor_exit(state);
    pollfd pfd = {state.output_pipe[0], POLLIN, 0};
    int rv = ppoll(&pfd, 1, nullptr, &state.wait_mask);
    if (rv == -1 && errno != EINTR) {
        warn("ppoll");
        supervisor_exit(state);
    }
    change_mask(state, SIG_UNBLOCK, state.term_set);
    return rv > 0;
}

void wait_for_child(run_state &state)
{
    change_mask(state, SIG_BLOCK, state.term_chld_set);
    while (!stop_requested && !child_reaped)
        sigsuspend(&state.wait_mask);
    change_mask(state, SIG_UNBLOCK, state.term_set);
}

// Relays until the pipe is finished and the child collected. A stop request
// is noticed at the top of every pass.
void relay_until_child_ends(run_state &state)
{
    int pipe_eof = 0;
    int idle = 0;
    for (;;) {
        if (stop_requested)
            supervisor_exit(state);
        if (!pipe_eof) {
            if (idle && !wait_for_input(state))
                continue;
            int rv = listen_child(state.output_pipe[0], &state.logpar);
            pipe_eof = rv == LISTEN_DONE;
            idle = rv == LISTEN_IDLE;
        } else {
            wait_for_child(state);
        }
        if (pipe_eof && child_reaped)
            return;
    }
}

timespec monotonic_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Sleeps the restart delay with SIGTERM let in, so a stop ends the pause at once.
void restart_pause(run_state &state)
{
    timespec deadline = monotonic_now();
    deadline.tv_sec += state.settings.restart_delay_secs;
    for (;;) {
        if (stop_requested)
            supervisor_exit(state);
        timespec now = monotonic_now();
        timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            left.tv_sec -= 1;
        }
        if (left.tv_sec < 0)
            return;
        int rv = ppoll(nullptr, 0, &left, &state.wait_mask);
        if (rv == 0)
            return;
        if (errno != EINTR) {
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
        close(state.output_pipe[0]);
        state.output_pipe[0] = -1;
    }
}
