// The supervisor's signal handlers and the variables they share with the
// supervision loop. The handlers call only kill, setitimer, waitpid and write,
// and keep errno as they found it.
#include "supervisor/run_state.h"

#include "platform/detach.h"
#include "platform/oom_protect.h"

#include <cerrno>
#include <cstring>
#include <err.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

volatile sig_atomic_t child_pid = -1;
volatile sig_atomic_t child_reaped = 0;
volatile sig_atomic_t stop_requested = 0;

namespace {

// How soon a stalled call that the C library makes once more is interrupted again.
constexpr long RETRY_STALL_USECS = 10000;

void set_timer(long secs, long usecs)
{
    itimerval timer = {{0, 0}, {secs, usecs}};
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// Appends src to the buffer at pos, as far as it fits; returns the new end.
std::size_t append(char *buf, std::size_t size, std::size_t pos, const char *src)
{
    while (*src != '\0' && pos < size)
        buf[pos++] = *src++;
    return pos;
}

// warn(3)'s format from inside a handler: one write of a line built on the stack.
void handler_warn(const char *what, int error)
{
    char buf[256];
    std::size_t n = append(buf, sizeof buf - 1, 0, program_invocation_short_name);
    n = append(buf, sizeof buf - 1, n, ": ");
    n = append(buf, sizeof buf - 1, n, what);
    n = append(buf, sizeof buf - 1, n, ": ");
    const char *text = strerrordesc_np(error);
    n = append(buf, sizeof buf - 1, n, text != nullptr ? text : "Unknown error");
    buf[n++] = '\n';
    [[maybe_unused]] ssize_t w = write(STDERR_FILENO, buf, n);
}

// Calls: kill, setitimer. Every stop signal is a stop request; the first is
// forwarded to the command as SIGTERM, a second ends the supervisor at once.
// An output call that was already under way gets the stall timer, so that it
// cannot hold up the stop for good.
void on_stop(int)
{
    int saved_errno = errno;
    if (child_pid > 0 && !child_reaped)
        kill(child_pid, SIGTERM);
    if (stop_requested < 2)
        stop_requested = stop_requested + 1;
    if (stop_requested == 1)
        set_timer(STALL_SECS, 0);
    errno = saved_errno;
}

// Calls: setitimer. It is there so that SIGALRM interrupts a stalled output
// call during a stop. The C library makes a log record's send once more when
// the first try is interrupted: that one is interrupted soon after.
void on_sigalrm(int)
{
    int saved_errno = errno;
    if (stop_requested)
        set_timer(0, RETRY_STALL_USECS);
    errno = saved_errno;
}

// Calls: waitpid, write. Collects children until the current one is found;
// returns when nothing more can be collected (a child that stopped or
// continued, or a SIGCHLD sent by hand).
void on_sigchld(int)
{
    int saved_errno = errno;
    for (;;) {
        pid_t rv = waitpid(-1, nullptr, WNOHANG);
        if (rv == child_pid) {
            child_reaped = 1;
            break;
        }
        if (rv == 0)
            break;
        if (rv == -1) {
            if (errno == EINTR)
                continue;
            handler_warn("waitpid", errno);
            // No child left at all: the current one is gone too, and
            // nothing else would ever say so.
            if (errno == ECHILD)
                child_reaped = 1;
            break;
        }
    }
    errno = saved_errno;
}

void install_handler(run_state &state, int signo, void (*handler)(int), const sigset_t &also_block,
                     struct sigaction *saved)
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sa.sa_mask = also_block;
    sa.sa_flags = 0;
    if (sigaction(signo, &sa, saved) == -1) {
        platform::detach_warn(EXIT_FAILURE_RUN, "sigaction");
        supervisor_exit(state);
    }
}

sigset_t set_of(int signo)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    return set;
}

// The stop signals get on_stop, except that one ignored when kovrel was
// started stays ignored (SIGTERM is always a stop). What each was is kept
// for the command.
void install_stop_handlers(run_state &state)
{
    for (std::size_t i = 0; i < STOP_SIGNAL_COUNT; ++i) {
        struct sigaction &saved = state.saved_stop_actions[i];
        if (sigaction(STOP_SIGNALS[i], nullptr, &saved) == -1) {
            platform::detach_warn(EXIT_FAILURE_RUN, "sigaction");
            supervisor_exit(state);
        }
        if (STOP_SIGNALS[i] != SIGTERM && saved.sa_handler == SIG_IGN)
            continue;
        install_handler(state, STOP_SIGNALS[i], on_stop, state.term_chld_set, nullptr);
    }
}

} // namespace

void change_mask(run_state &state, int how, const sigset_t &set)
{
    if (sigprocmask(how, &set, nullptr) == -1) {
        platform::detach_warn(EXIT_FAILURE_RUN, "sigprocmask");
        supervisor_exit(state);
    }
}

void install_signal_plan(run_state &state)
{
    state.term_set = stop_signal_set();
    state.chld_set = set_of(SIGCHLD);
    state.term_chld_set = state.term_set;
    sigaddset(&state.term_chld_set, SIGCHLD);

    // A stop waits until there is a child to forward it to (start-up has
    // held the stop signals back since before the pidfiles were claimed, and
    // kept the mask kovrel was started with in saved_mask); SIGCHLD is let in
    // only where the loop waits for the child's end or a stop, never during a
    // read, an output call or the wait for input.
    change_mask(state, SIG_BLOCK, state.term_chld_set);
    state.wait_mask = state.saved_mask;
    state.input_mask = state.saved_mask;
    sigaddset(&state.input_mask, SIGCHLD);
    for (int signo : STOP_SIGNALS) {
        sigdelset(&state.wait_mask, signo);
        sigdelset(&state.input_mask, signo);
    }
    sigdelset(&state.wait_mask, SIGCHLD);

    install_stop_handlers(state);
    install_handler(state, SIGCHLD, on_sigchld, state.term_set, nullptr);
    sigset_t none;
    sigemptyset(&none);
    install_handler(state, SIGALRM, on_sigalrm, none, &state.saved_sigalrm);
    change_mask(state, SIG_UNBLOCK, set_of(SIGALRM));
    // SIGPIPE is ignored so that a standard output or output file whose
    // reader went away gives a reported write error rather than a silent death.
    install_handler(state, SIGPIPE, SIG_IGN, none, &state.saved_sigpipe);
    platform::oom_protect(state.saved_oom);
}
