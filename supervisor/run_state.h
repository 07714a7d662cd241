// The record the entry owns for the life of the process, and the variables the
// signal handlers share with the supervision loop.
#pragma once

#include "cli/options.h"
#include "platform/oom_protect.h"
#include "platform/pidfile.h"
#include "relay/relay.h"

#include <csignal>

struct run_state {
    run_settings settings;
    int out_fd = -1;
    platform::pidfh *child_pidfile_handle = nullptr;
    platform::pidfh *supervisor_pidfile_handle = nullptr;
    int output_pipe[2] = {-1, -1};
    sigset_t term_set;
    sigset_t chld_set;
    sigset_t term_chld_set;
    sigset_t saved_mask;
    // saved_mask without SIGTERM and SIGCHLD: the mask every wait uses, so a
    // wait ends on a stop or a child's end even when kovrel was started with
    // those signals blocked.
    sigset_t wait_mask;
    // What the command gets back: the SIGPIPE and SIGALRM dispositions and
    // the oom score kovrel was started with.
    struct sigaction saved_sigpipe;
    struct sigaction saved_sigalrm;
    platform::oom_saved saved_oom;
    relay_params logpar = {0, 0, 0, -1};
};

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

// Becomes the named user or exits with status 1.
void switch_user(const char *name);

// The supervision loop: launch, relay, restart or exit. Never returns.
[[noreturn]] void supervise(run_state &state);
