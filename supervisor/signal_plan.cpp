// The supervisor's signal handlers and the variables they record in, the
// masks computed from the table of signals, and what a child gives back
// before it runs the command. The handlers call nothing and keep errno as
// they found it.
#include "supervisor/signal_plan.h"

#include "platform/oom_protect.h"
#include "supervisor/start_report.h"
#include "supervisor/start_up.h"

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t child_signalled = 0;
volatile sig_atomic_t clock_ticked = 0;
volatile sig_atomic_t reopen_requested = 0;

namespace {

void on_stop(int)
{
    if (stop_requested < 2)
        stop_requested = stop_requested + 1;
}

void on_child(int)
{
    child_signalled = 1;
}

void on_clock(int)
{
    clock_ticked = 1;
}

void on_reopen(int)
{
    reopen_requested = 1;
}

void (*handler_for(signal_role role))(int)
{
    switch (role) {
    case ROLE_STOP: return on_stop;
    case ROLE_CHILD: return on_child;
    case ROLE_CLOCK: return on_clock;
    case ROLE_REOPEN: return on_reopen;
    default: return SIG_IGN;
    }
}

// A stop signal ignored when kovrel was started stays ignored (as under
// nohup), except SIGTERM, which is always a stop.
bool left_alone(signal_role role, const signal_row &row, const struct sigaction &saved)
{
    return role == ROLE_STOP && row.signo != SIGTERM && saved.sa_handler == SIG_IGN;
}

} // namespace

signal_role role_of(const signal_row &row, bool reopen_on_hup, bool has_output_file)
{
    if (row.signo != SIGHUP || !reopen_on_hup)
        return row.role;
    return has_output_file ? ROLE_REOPEN : ROLE_IGNORED;
}

bool hold_back_stop_signals(signal_plan &plan)
{
    sigemptyset(&plan.stop_set);
    for (const signal_row &row : SIGNAL_TABLE) {
        if (row.role == ROLE_STOP)
            sigaddset(&plan.stop_set, row.signo);
    }
    return sigprocmask(SIG_BLOCK, &plan.stop_set, &plan.saved_mask) == 0;
}

bool install_signal_plan(signal_plan &plan)
{
    sigemptyset(&plan.caught_set);
    sigemptyset(&plan.running_set);
    for (const signal_row &row : SIGNAL_TABLE) {
        signal_role role = role_of(row, plan.reopen_on_hup, plan.has_output_file);
        if (role != ROLE_IGNORED)
            sigaddset(&plan.caught_set, row.signo);
        if (role == ROLE_STOP || role == ROLE_REOPEN || role == ROLE_CLOCK)
            sigaddset(&plan.running_set, row.signo);
    }
    // Every caught signal stays blocked but in the loop's waits and while
    // it runs (see supervise); SIGCHLD only in the waits.
    if (sigprocmask(SIG_BLOCK, &plan.caught_set, nullptr) == -1) {
        report_warn(EXIT_FAILURE_RUN, "sigprocmask");
        return false;
    }
    plan.wait_mask = plan.saved_mask;
    for (int signo = 1; signo < NSIG; ++signo) {
        if (sigismember(&plan.caught_set, signo) == 1)
            sigdelset(&plan.wait_mask, signo);
    }
    for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
        const signal_row &row = SIGNAL_TABLE[i];
        signal_role role = role_of(row, plan.reopen_on_hup, plan.has_output_file);
        if (sigaction(row.signo, nullptr, &plan.saved[i]) == -1) {
            report_warn(EXIT_FAILURE_RUN, "sigaction");
            return false;
        }
        if (left_alone(role, row, plan.saved[i]))
            continue;
        // Flags 0: an interrupted call is not made again, so the loop sees
        // what came.
        struct sigaction sa = {};
        sa.sa_handler = handler_for(role);
        sa.sa_mask = plan.caught_set;
        if (sigaction(row.signo, &sa, nullptr) == -1) {
            report_warn(EXIT_FAILURE_RUN, "sigaction");
            return false;
        }
    }
    platform::oom_protect(plan.saved_oom);
    return true;
}

bool give_back_dispositions(const signal_plan &plan)
{
    // SIGTERM stays at its default action until the mask is back: a SIGTERM
    // forwarded before the command runs must end this child rather than be lost.
    struct sigaction term_default = {};
    term_default.sa_handler = SIG_DFL;
    for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
        const struct sigaction *action = SIGNAL_TABLE[i].signo == SIGTERM ? &term_default : &plan.saved[i];
        if (sigaction(SIGNAL_TABLE[i].signo, action, nullptr) == -1)
            return false;
    }
    return true;
}

bool give_back_sigterm(const signal_plan &plan)
{
    static_assert(SIGNAL_TABLE[0].signo == SIGTERM);
    return sigaction(SIGTERM, &plan.saved[0], nullptr) == 0;
}

bool stop_pending()
{
    sigset_t pending;
    if (sigpending(&pending) == -1)
        return false;
    for (const signal_row &row : SIGNAL_TABLE) {
        struct sigaction now;
        if (row.role == ROLE_STOP && sigismember(&pending, row.signo) == 1 &&
            sigaction(row.signo, nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
            return true;
    }
    return false;
}
