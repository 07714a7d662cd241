// What the process that becomes the command does before it runs it.
#pragma once

#include "supervisor/start_up.h"

// Runs in the process that becomes the command (in place, or a forked
// child); never returns.
[[noreturn]] void start_command(run_state &state);
