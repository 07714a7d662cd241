// The supervisor's signal handlers, the variables they share with the
// supervision loop, and the stop's clock, which the handlers alone keep. The
// handlers call only kill, clock_gettime, setitimer, waitpid and write, and
// keep errno as they found it.
#include "supervisor/run_state.h"

#include "platform/detach.h"
#include "platform/clock.h"
#include "platform/oom_protect.h"

#include <cerrno>
#include <cstring>
#include <err.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

volatile sig_atomic_t child_pid = -1;
volatile sig_atomic_t child_reaped = 0;
volatile sig_atomic_t stop_requested = STOP_NONE;

namespace {

// How long a stop waits for the command to end and its output to be relayed.
constexpr long STOP_GRACE_MS = 10 * 1000;
// How long a cut stop waits for the killed command to be collected.
constexpr long LAST_WAIT_MS = 1000;
// How soon after a cut the clock rings once more: the C library makes a log
// record's send again when the first try is interrupted, and that one must
// not hold up the end either.
constexpr long RETRY_CUT_MS = 10;

// When the stop is cut (STOP_ASKED), or over (STOP_CUT). Only the handlers,
// which never interrupt one another, touch it.
long stop_deadline_ms = 0;

// The clock rings after ms, then every interval_ms (0: once).
void set_timer(long ms, long interval_ms)
{
    itimerval timer = {{interval_ms / 1000, interval_ms % 1000 * 1000}, {ms / 1000, ms % 1000 * 1000}};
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

// Calls: kill. The command's process group, while the command has not been
// collected (afterwards its id may belong to another); the command alone
// where the group cannot be signalled.
void signal_command(int signo)
{
    if (child_pid > 0 && !child_reaped && kill(-child_pid, signo) == -1)
        kill(child_pid, signo);
}

// Calls: kill, clock_gettime, setitimer. The stop's time is up: nothing more
// is delivered, the command's group is killed, and the command gets
// LAST_WAIT_MS to be collected.
void cut_stop()
{
    stop_requested = STOP_CUT;
    signal_command(SIGKILL);
    stop_deadline_ms = platform::monotonic_ms() + LAST_WAIT_MS;
    set_timer(RETRY_CUT_MS, 0);
}

// Calls: kill, clock_gettime, setitimer. Every stop signal is a stop request.
// The first asks the command's group to stop (SIGCONT wakes a stopped
// command to act on it) and starts the clock: a tick every STALL_MS, so that
// an output call that stalls is seen, and the cut STOP_GRACE_MS later. A
// second request cuts the stop at once.
void on_stop(int)
{
    int saved_errno = errno;
    if (stop_requested == STOP_NONE) {
        stop_requested = STOP_ASKED;
        signal_command(SIGTERM);
        signal_command(SIGCONT);
        stop_deadline_ms = platform::monotonic_ms() + STOP_GRACE_MS;
        set_timer(STALL_MS, STALL_MS);
    } else if (stop_requested == STOP_ASKED) {
        cut_stop();
    }
    errno = saved_errno;
}

// Calls: kill, clock_gettime, setitimer. A tick of the stop's clock: the cut
// when the grace time is spent, and the end of the stop when the last wait is.
void on_sigalrm(int)
{
    int saved_errno = errno;
    long left = stop_deadline_ms - platform::monotonic_ms();
    if (stop_requested == STOP_ASKED && left <= 0) {
        cut_stop();
    } else if (stop_requested == STOP_CUT) {
        if (left > 0) {
            set_timer(left, 0);
        } else {
            stop_requested = STOP_OVER;
            set_timer(0, 0);
        }
    }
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
            // No child left at all: the current one is gone too, and
            // nothing else would ever say so. A stray SIGCHLD when the
            // current one has been collected already is no news.
            if (errno != ECHILD || !child_reaped)
                handler_warn("waitpid", errno);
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
    // The stop signals and the stop's clock; with SIGCHLD, every signal the
    // handlers take, each handler blocking the others.
    state.term_set = stop_signal_set();
    sigaddset(&state.term_set, SIGALRM);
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
    for (int signo = 1; signo < NSIG; ++signo) {
        if (sigismember(&state.term_set, signo) == 1) {
            sigdelset(&state.wait_mask, signo);
            sigdelset(&state.input_mask, signo);
        }
    }
    sigdelset(&state.wait_mask, SIGCHLD);

    install_stop_handlers(state);
    install_handler(state, SIGCHLD, on_sigchld, state.term_chld_set, &state.saved_sigchld);
    install_handler(state, SIGALRM, on_sigalrm, state.term_chld_set, &state.saved_sigalrm);
    // SIGPIPE is ignored so that a standard output or output file whose
    // reader went away gives a reported write error rather than a silent death.
    sigset_t none;
    sigemptyset(&none);
    install_handler(state, SIGPIPE, SIG_IGN, none, &state.saved_sigpipe);
    platform::oom_protect(state.saved_oom);
}
