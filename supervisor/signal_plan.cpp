// The supervisor's signal handlers and the variables they share with the
// supervision loop. The handlers call only kill, alarm, waitpid and write, and keep
// errno as they found it.
#include "supervisor/run_state.h"

#include "platform/oom_protect.h"

#include <cerrno>
#include <cstring>
#include <err.h>
#include <sys/wait.h>
#include <unistd.h>

volatile sig_atomic_t child_pid = -1;
volatile sig_atomic_t child_reaped = 0;
volatile sig_atomic_t stop_requested = 0;

namespace {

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

// How long a stop request waits for a blocked call before SIGALRM interrupts
// it again.
constexpr unsigned STOP_GRACE_SECS = 1;

// Calls: kill, alarm. A call that SIGTERM interrupts may be retried by the
// library that made it (syslog(3) sends a record once more to a log service
// that does not read); the alarm interrupts that one too.
void on_sigterm(int signo)
{
    int saved_errno = errno;
    if (child_pid > 0 && !child_reaped)
        kill(child_pid, signo);
    stop_requested = 1;
    alarm(STOP_GRACE_SECS);
    errno = saved_errno;
}

// Calls: alarm. It is there so that SIGALRM interrupts a blocked call; once a
// stop has been asked for it comes back every STOP_GRACE_SECS until the
// supervisor is gone, so that no call can hold up the exit for good.
void on_sigalrm(int)
{
    int saved_errno = errno;
    if (stop_requested)
        alarm(STOP_GRACE_SECS);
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
            break;
        }
    }
    errno = saved_errno;
}

void install_handler(run_state &state, int signo, void (*handler)(int), int also_block,
                     struct sigaction *saved)
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    if (also_block != 0)
        sigaddset(&sa.sa_mask, also_block);
    sa.sa_flags = 0;
    if (sigaction(signo, &sa, saved) == -1) {
        warn("sigaction");
        supervisor_exit(state);
    }
}

} // namespace

void change_mask(run_state &state, int how, const sigset_t &set)
{
    if (sigprocmask(how, &set, nullptr) == -1) {
        warn("sigprocmask");
        supervisor_exit(state);
    }
}

void install_signal_plan(run_state &state)
{
    sigemptyset(&state.term_set);
    sigaddset(&state.term_set, SIGTERM);
    sigemptyset(&state.chld_set);
    sigaddset(&state.chld_set, SIGCHLD);
    sigemptyset(&state.term_chld_set);
    sigaddset(&state.term_chld_set, SIGTERM);
    sigaddset(&state.term_chld_set, SIGCHLD);

    // SIGTERM waits until there is a child to forward it to (start-up has
    // held it back since before the pidfiles were claimed, and kept the mask
    // kovrel was started with in saved_mask); SIGCHLD is let in only inside
    // the waits, never during a read or an output call.
    change_mask(state, SIG_BLOCK, state.term_chld_set);
    state.wait_mask = state.saved_mask;
    sigdelset(&state.wait_mask, SIGTERM);
    sigdelset(&state.wait_mask, SIGCHLD);

    install_handler(state, SIGTERM, on_sigterm, SIGCHLD, nullptr);
    install_handler(state, SIGCHLD, on_sigchld, SIGTERM, nullptr);
    install_handler(state, SIGALRM, on_sigalrm, 0, &state.saved_sigalrm);
    sigset_t alrm_set;
    sigemptyset(&alrm_set);
    sigaddset(&alrm_set, SIGALRM);
    change_mask(state, SIG_UNBLOCK, alrm_set);
    // SIGPIPE is ignored so that a standard output or output file whose
    // reader went away gives a reported write error rather than a silent death.
    install_handler(state, SIGPIPE, SIG_IGN, 0, &state.saved_sigpipe);
    platform::oom_protect(state.saved_oom);
}
