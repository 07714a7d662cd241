// The record the entry owns for the life of the process, and the variables the
// signal handlers share with the supervision loop.
#pragma once

#include "cli/options.h"
#include "platform/oom_protect.h"
#include "platform/pidfile.h"
#include "relay/relay.h"

#include <csignal>
#include <cstddef>

// The signals that ask the supervisor to stop: the termination request and
// the usual hang-up, interrupt, quit and user signals, so that none of them
// kills it by its default action and leaves the pidfiles and the command
// behind.
inline constexpr int STOP_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2};
inline constexpr std::size_t STOP_SIGNAL_COUNT = 6;
static_assert(sizeof STOP_SIGNALS / sizeof STOP_SIGNALS[0] == STOP_SIGNAL_COUNT);

inline sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : STOP_SIGNALS)
        sigaddset(&set, signo);
    return set;
}

struct run_state {
    run_settings settings;
    int out_fd = -1;
    platform::pidfh *child_pidfile_handle = nullptr;
    platform::pidfh *supervisor_pidfile_handle = nullptr;
    int output_pipe[2] = {-1, -1};
    sigset_t term_set; // every stop signal, and SIGALRM, the stop's clock
    sigset_t chld_set;
    sigset_t term_chld_set; // every signal of ours

    sigset_t saved_mask;
    // saved_mask without our signals (the stop signals, SIGALRM, SIGCHLD): the mask of the waits
    // for the child's end, for the end of a pause and of a stop, so a wait
    // ends on a stop or a child's end even when kovrel was started with those
    // signals blocked.
    sigset_t wait_mask;
    // The same with SIGCHLD kept out: the wait for input. The command's
    // zombie keeps its id, which the child pidfile names, until its output
    // has ended.
    sigset_t input_mask;
    // What the command gets back: the dispositions of the stop signals, of
    // SIGCHLD, SIGPIPE and SIGALRM, and the oom score kovrel was started with.
    struct sigaction saved_stop_actions[STOP_SIGNAL_COUNT];
    struct sigaction saved_sigchld;
    struct sigaction saved_sigpipe;
    struct sigaction saved_sigalrm;
    platform::oom_saved saved_oom;
    pid_t supervisor_pid = 0; // what a child's parent must be for it to run the command
    relay_params logpar = {0, 0, 0, -1};
};

// How far a stop has come (stop_requested). Asked: the command's group has
// been sent SIGTERM, and what it writes is still relayed. Cut (a second
// request, or STOP_GRACE_MS after the first): nothing more is relayed, the
// group has been sent SIGKILL, and the command has a last second to be
// collected. Over: that second is spent too. The relay reads it as its
// delivery window.
constexpr int STOP_NONE = 0;
constexpr int STOP_ASKED = 1;
constexpr int STOP_CUT = 2;
constexpr int STOP_OVER = 3;
static_assert(STOP_NONE == DELIVER_ALL && STOP_ASKED == DELIVER_BOUNDED && STOP_CUT == DELIVER_NONE);

// Shared with the signal handlers.
extern volatile sig_atomic_t child_pid;
extern volatile sig_atomic_t child_reaped;
extern volatile sig_atomic_t stop_requested;

// Exit statuses of start-up.
constexpr int EXIT_FAILURE_RUN = 1;
constexpr int EXIT_PIDFILE = 2;
constexpr int EXIT_RUNNING = 3;
constexpr int EXIT_OUTPUT_FILE = 7;

// Prepares files and the log, detaches, and runs the command in place or
// supervises it. Never returns.
[[noreturn]] void start_up(run_state &state);

// The one clean-up path: closes descriptors and the log, removes both
// pidfiles, exits with status 1.
[[noreturn]] void supervisor_exit(run_state &state);

// Signal handlers, masks and the memory-protection request for supervised mode.
void install_signal_plan(run_state &state);

// sigprocmask for the supervisor: a failure ends it through supervisor_exit.
void change_mask(run_state &state, int how, const sigset_t &set);

// Runs in the process that becomes the command; never returns.
[[noreturn]] void start_command(run_state &state);

// Becomes the named user or exits with status 1; a failure of the first
// start tells the invoking kovrel to end with invoker_status.
void switch_user(const char *name, int invoker_status);

// The supervision loop: launch, relay, restart or exit. Never returns.
[[noreturn]] void supervise(run_state &state);
