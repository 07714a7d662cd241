// The supervisor's signals: one table says what each is to it, and every mask,
// every handler and what the command gets back are computed from it. The
// handlers only record what came, in the variables below; the supervision
// loop acts on it.
#pragma once

#include "platform/oom_protect.h"

#include <csignal>
#include <cstddef>

enum signal_role {
    ROLE_STOP,    // a stop request (one that was ignored at start stays ignored, but SIGTERM)
    ROLE_REOPEN,  // reopen the output file (SIGHUP under -H)
    ROLE_CHILD,   // a child has ended
    ROLE_CLOCK,   // the clock that interrupts an output call that stalls
    ROLE_IGNORED, // an output's failure comes back as an error instead
};

struct signal_row {
    int signo;
    signal_role role;
};

inline constexpr signal_row SIGNAL_TABLE[] = {
    {SIGTERM, ROLE_STOP},    {SIGHUP, ROLE_STOP},     {SIGINT, ROLE_STOP},  {SIGQUIT, ROLE_STOP},
    {SIGUSR1, ROLE_STOP},    {SIGUSR2, ROLE_STOP},    {SIGCHLD, ROLE_CHILD}, {SIGALRM, ROLE_CLOCK},
    {SIGPIPE, ROLE_IGNORED}, {SIGXFSZ, ROLE_IGNORED},
};
inline constexpr std::size_t SIGNAL_COUNT = 10;
static_assert(sizeof SIGNAL_TABLE / sizeof SIGNAL_TABLE[0] == SIGNAL_COUNT);

// What a row's signal is to this supervisor: under -H SIGHUP asks for the
// output file to be reopened, or, without one, is ignored.
signal_role role_of(const signal_row &row, bool reopen_on_hup, bool has_output_file);

// Recorded by the handlers: the stop requests counted (at most 2), a child
// ended, a tick of the clock, a reopen asked for. The loop reads and clears
// them with its signals blocked.
extern volatile sig_atomic_t stop_requested;
extern volatile sig_atomic_t child_signalled;
extern volatile sig_atomic_t clock_ticked;
extern volatile sig_atomic_t reopen_requested;

struct signal_plan {
    bool reopen_on_hup = false;   // -H
    bool has_output_file = false; // -o
    sigset_t saved_mask;  // the mask kovrel was started with, kept for the command
    sigset_t stop_set;    // the table's stop signals (SIGHUP too): held back at start-up, passed on by the invoker
    sigset_t caught_set;  // every signal with a handler of ours
    sigset_t running_set; // let in while the loop runs: the stop and reopen signals and the clock
    // saved_mask without the caught signals: the mask of every wait, so that
    // a wait ends on a stop or a child's end even when kovrel was started
    // with those signals blocked.
    sigset_t wait_mask;
    struct sigaction saved[SIGNAL_COUNT]; // beside each row of SIGNAL_TABLE
    platform::oom_saved saved_oom;
};

// Holds the stop signals back (from start-up until there are handlers for
// them), keeping the mask kovrel was started with. False with errno on failure.
[[nodiscard]] bool hold_back_stop_signals(signal_plan &plan);

// Installs the handlers with every caught signal blocked, leaving them
// blocked, and asks not to be picked when memory runs short. False, after a
// warning naming the call, on failure.
[[nodiscard]] bool install_signal_plan(signal_plan &plan);

// In a child that is to run the command: every disposition of the table back
// as kovrel found it, but SIGTERM, which stays at its default until
// give_back_sigterm; and the oom score. False with errno on failure.
[[nodiscard]] bool give_back_dispositions(const signal_plan &plan);
[[nodiscard]] bool give_back_sigterm(const signal_plan &plan);

// Whether a stop signal is pending that its action will end this process
// with as soon as the mask lets it in.
[[nodiscard]] bool stop_pending();
