// The supervision loop.
#pragma once

#include "supervisor/start_up.h"

// Launches the command, relays its output, stops it and what it left, and
// restarts it or ends through supervisor_exit. Never returns.
[[noreturn]] void supervise(run_state &state);
