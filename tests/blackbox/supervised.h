// Helpers for black-box tests of supervised mode: kovrel started with both
// pidfiles in the test directory, the supervisor's end, and what /proc shows
// of a process that waits.
#pragma once

#include "support/support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bb {

using clock_type = std::chrono::steady_clock;

// Milliseconds since a point in time.
long elapsed_ms(clock_type::time_point since);

struct supervised {
    ts::run_result run;
    pid_t sup = 0;   // from s.pid
    pid_t child = 0; // from c.pid; 0 when it has ended already
    // c.pid named the supervisor: the first child had ended, and the restart
    // pause had begun, by the time the invoker returned.
    bool child_gone = false;
};

// Starts kovrel with both pidfiles (s.pid, c.pid) in the test directory and
// its own streams in kovrel.out and kovrel.err there.
supervised start(const ts::scope &sc, std::vector<std::string> args, ts::spawn_options opts = {});

// The invoker ended with status 0 and both pidfiles were written.
::testing::AssertionResult started(const supervised &s);

// The exit status of the supervisor, or -1 when it did not end in time.
int supervisor_status(pid_t sup, int timeout_ms);

// Waits until pid is gone. When it ends up as our child (its supervisor gone
// before it), its wait status is stored and *collected set.
bool wait_gone(pid_t pid, int timeout_ms, int *status = nullptr, bool *collected = nullptr);

// The child the supervisor started after first, once c.pid names it; 0 when
// none came within timeout_ms.
pid_t next_child(const ts::scope &sc, pid_t first, int timeout_ms = ts::patience(5000));

// The command is gone within timeout_ms and, when it ended as our child, it
// was ended by SIGTERM.
::testing::AssertionResult ended_by_term(pid_t child, int timeout_ms = ts::patience(2000));

// The supervisor's process title becomes title within timeout_ms.
::testing::AssertionResult gets_title(pid_t sup, const std::string &title,
                                      int timeout_ms = ts::patience(2000));

// utime + stime of a process, in clock ticks; -1 when gone.
long cpu_ticks(pid_t pid);

// The process sleeps: over 300 ms it uses at most two ticks and is in state S.
::testing::AssertionResult stays_idle(pid_t pid);

// The system call a process sleeps in, -1 when that cannot be seen.
long current_syscall(pid_t pid);

// Waits until the process sleeps in the given call (where /proc shows it).
bool wait_in_syscall(pid_t pid, long nr);

// Neither s.pid nor c.pid is left in the test directory.
void expect_pidfiles_gone(const ts::scope &sc);

} // namespace bb
