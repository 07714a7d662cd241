// The record the entry owns for the life of the process, start-up in its
// fixed order, and the one clean-up-and-exit path of the supervisor.
#pragma once

#include "cli/options.h"
#include "platform/pidfile.h"
#include "relay/relay.h"
#include "supervisor/signal_plan.h"

#include <csignal>
#include <fcntl.h>
#include <sys/types.h>

// The id of the current command: -1 before the first launch and in place;
// after a launch the child's id, kept after it has ended until the next
// fork; 0 inside the forked child.
extern pid_t child_pid;

struct run_state {
    run_settings settings;
    int out_fd = -1;
    int out_dir_fd = AT_FDCWD; // where a relative -o path is opened again (-H)
    platform::pidfh *child_pidfile_handle = nullptr;
    platform::pidfh *supervisor_pidfile_handle = nullptr;
    int output_pipe[2] = {-1, -1};
    signal_plan signals;
    pid_t supervisor_pid = 0; // what a child's parent must be for it to run the command
    relay_params logpar = {0, 0, 0, -1};
};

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
