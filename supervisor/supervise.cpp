// The supervision loop: starts the command as a child joined by a pipe, relays
// its output, watches for its end, for what is left of its process group and
// for a stop request, and restarts it after the delay or ends through
// supervisor_exit. It owns the stop: its steps, its deadlines (passed to its
// waits as timeouts) and the clock that interrupts an output call that stalls.
#include "supervisor/supervise.h"

#include "platform/clock.h"
#include "platform/process_group.h"
#include "platform/proctitle.h"
#include "supervisor/command_start.h"
#include "supervisor/signal_plan.h"
#include "supervisor/start_report.h"

#include <cerrno>
#include <cstdio>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int PIPE_CAPACITY = 1 << 20;
// How long the group has to be gone after SIGKILL (which comes -k seconds
// after SIGTERM).
constexpr long LAST_WAIT_MS = 1000;

// The clock that interrupts an output call: off; once, TICK_MS after it was
// set, kept set before every step of the relay while no stop is under way (a
// stop request that comes just before an output call blocks is seen at the
// ring at the latest, and the C library's second try at a log record, made
// when a stop request interrupted its first, does not wait for a log that
// does not read); every TICK_MS during a stop.
enum clock_mode { CLOCK_OFF, CLOCK_ONCE, CLOCK_EVERY };
constexpr long TICK_MS = STALL_MS / 2;

// How far the end of the command's group has come: at a stop request, or
// when the command has ended by itself and left something of its group.
// Asked: SIGTERM and SIGCONT went to the group. Cut: SIGKILL went to it,
// and nothing more is relayed. Over: the last wait is spent too.
enum end_step { STEP_NONE, STEP_ASKED, STEP_CUT, STEP_OVER };

// What the loop knows of the current command. It is not collected until its
// group is gone, so that the group's id, which is the command's, cannot be
// another's while the loop may still signal it.
struct command_watch {
    bool ended = false;     // it has exited (seen without collecting it)
    bool collected = false; // from now on its id may be another's
    bool group_gone = false;
    int member_fd = -1;     // watches a live process of its group, not itself
    bool pipe_done = false; // end of input (all delivered), or a read error
    bool pipe_empty = false; // the last read found nothing, and no wait since
    int relay = LISTEN_MORE; // the relay's last answer
    end_step step = STEP_NONE;
    long deadline_ms = 0;    // of the cut (asked), or of the last wait (cut)
    int requests_seen = 0;   // stop_requested as the last step saw it
    clock_mode clock = CLOCK_OFF;
    long clock_set_ms = 0;
};

void set_clock(command_watch &w, clock_mode mode)
{
    long every = mode == CLOCK_EVERY ? TICK_MS : 0;
    long first = mode == CLOCK_OFF ? 0 : TICK_MS;
    itimerval timer = {{every / 1000, every % 1000 * 1000}, {first / 1000, first % 1000 * 1000}};
    if (setitimer(ITIMER_REAL, &timer, nullptr) == 0) {
        w.clock = mode;
        w.clock_set_ms = platform::monotonic_ms();
    }
}

// sigprocmask for the loop: a failure ends the supervisor.
void change_mask(run_state &state, int how, const sigset_t &set)
{
    if (sigprocmask(how, &set, nullptr) == -1) {
        report_warn(EXIT_FAILURE_RUN, "sigprocmask");
        supervisor_exit(state);
    }
}

// A pipe or fork that fails at the first start fails the start; at a
// restart it is warned about and tried again after the delay.
[[nodiscard]] bool launch_failed(run_state &state, const char *call)
{
    if (report_pending()) {
        report_warn(EXIT_FAILURE_RUN, "%s", call);
        supervisor_exit(state);
    }
    warn("%s", call);
    for (int &fd : state.output_pipe) {
        close(fd);
        fd = -1;
    }
    return false;
}

[[nodiscard]] bool make_pipe(run_state &state)
{
    if (pipe(state.output_pipe) == -1)
        return launch_failed(state, "pipe");
    // The read end is the supervisor's alone and never blocks: a read that
    // finds nothing sends the loop to wait with its signals let in.
    int fd = state.output_pipe[0];
    // A larger pipe lets a busy command run ahead of the relay with fewer
    // switches between the two; where it cannot be had, the default will do.
    fcntl(fd, F_SETPIPE_SZ, PIPE_CAPACITY);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == -1)
        return launch_failed(state, "pipe");
    return true;
}

// Starts a child; false when the pipe or the fork failed at a restart.
[[nodiscard]] bool launch_child(run_state &state)
{
    if (!make_pipe(state))
        return false;
    child_pid = fork();
    if (child_pid == -1)
        return launch_failed(state, "fork");
    if (child_pid == 0)
        start_command(state);
    // The child makes a process group of its own too; whichever comes first
    // holds it before a stop could be sent to the group. (After the command
    // has started, the call is refused and changes nothing.)
    setpgid(child_pid, child_pid);
    // Named before the invoker is let go: what it leaves running can be
    // found by its title as soon as it returns.
    platform::setproctitle("%s[%d]", state.settings.title, static_cast<int>(child_pid));
    change_mask(state, SIG_UNBLOCK, state.signals.running_set);
    // The child keeps the invoker waiting until it runs the command or fails.
    report_ready();
    close(state.output_pipe[1]);
    state.output_pipe[1] = -1;
    return true;
}

// The command's process group, while the command has not been collected
// (afterwards its id may be another's); the command alone where the group
// cannot be signalled.
void signal_group(const command_watch &w, int signo)
{
    if (!w.collected && kill(-child_pid, signo) == -1)
        kill(child_pid, signo);
}

// Learns of the command's end without collecting it.
void note_child_end(run_state &state, command_watch &w)
{
    if (!child_signalled)
        return;
    child_signalled = 0;
    if (w.ended)
        return;
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(child_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        w.ended = info.si_pid == child_pid;
        return;
    }
    int error = errno;
    warn("waitid");
    if (error != ECHILD)
        supervisor_exit(state);
    // Gone, and not by us: nothing of its may be signalled any more.
    w.ended = w.collected = w.group_gone = true;
}

// Whether a process of the command's group other than the command is alive;
// the loop then waits on one of them (member_fd) and looks again when it
// ends. A process that a member started just as the table was read could
// be missed by one look, not by two.
bool group_alive(command_watch &w)
{
    if (w.member_fd != -1)
        return true;
    if (w.group_gone)
        return false;
    for (int empty_looks = 0; empty_looks < 2;) {
        pid_t member = platform::group_member(child_pid, child_pid);
        if (member == 0) {
            ++empty_looks;
            continue;
        }
        w.member_fd = platform::watch_process(member);
        if (w.member_fd != -1)
            return true;
        if (errno != ESRCH) {
            // Its end could not be waited for: the cut is the bound.
            warn("pidfd_open");
            return true;
        }
    }
    w.group_gone = true;
    return false;
}

// The one function that steps the end of the command's group. A stop
// request, or the command's own end with its pipe finished and something of
// its group left, asks the group to end; the deadline or a second request
// cuts it; the last wait ends it. From a stop request on, the relay gives
// up an output that stalls, and the clock interrupts output calls.
void step_end(run_state &state, command_watch &w)
{
    long now = platform::monotonic_ms();
    int requests = stop_requested;
    w.requests_seen = requests;
    if (requests > 0 && !state.logpar.bounded) {
        state.logpar.bounded = 1;
        set_clock(w, CLOCK_EVERY);
    }
    if (w.step == STEP_NONE && (requests > 0 || (w.ended && w.pipe_done && group_alive(w)))) {
        signal_group(w, SIGTERM);
        signal_group(w, SIGCONT);
        w.step = STEP_ASKED;
        w.deadline_ms = now + state.settings.kill_after_secs * 1000L;
    }
    if (w.step == STEP_ASKED && (requests > 1 || now >= w.deadline_ms)) {
        signal_group(w, SIGKILL);
        w.step = STEP_CUT;
        w.deadline_ms = now + LAST_WAIT_MS;
    }
    if (w.step == STEP_CUT && now >= w.deadline_ms)
        w.step = STEP_OVER;
}

// Whether the command's run is over: collected, with its group gone, and
// its output relayed, a stop's unfinished line included; or the stop's
// time spent.
bool run_over(run_state &state, command_watch &w)
{
    if (w.step == STEP_OVER)
        return true;
    if (!w.ended)
        return false;
    bool stopping = stop_requested > 0;
    if (w.step == STEP_CUT)
        return !group_alive(w);
    // Without a stop, a process that still holds the pipe is relayed as
    // long as it writes.
    if (!w.pipe_done && !(stopping && w.pipe_empty))
        return false;
    if (group_alive(w))
        return false;
    if (w.pipe_done)
        return true;
    // A stop, the pipe empty and the group gone: a process outside it may
    // hold the pipe, and the unfinished line held goes out now.
    w.relay = deliver_held(&state.logpar);
    return w.relay == LISTEN_DONE;
}

// Opens the output file again (-H), from the directory it was first opened
// from; where that fails, the old one is kept until the next request.
void reopen_output(run_state &state)
{
    const char *path = state.settings.output_file;
    int fd = openat(state.out_dir_fd, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd == -1 || dup3(fd, state.out_fd, O_CLOEXEC) == -1)
        warn("%s", path);
    else
        output_reopened();
    if (fd != -1)
        close(fd);
}

// A reopen asked for is made between two chunks, never in a line.
void take_reopen(run_state &state)
{
    if (reopen_requested && relay_settled()) {
        reopen_requested = 0;
        reopen_output(state);
    }
}

// One step of the relay.
void relay_step(run_state &state, command_watch &w)
{
    // Set again long before it rings, so that it never rings between two
    // output calls of one step, unseen.
    if (w.clock == CLOCK_OFF ||
        (w.clock == CLOCK_ONCE && platform::monotonic_ms() - w.clock_set_ms >= TICK_MS / 2))
        set_clock(w, CLOCK_ONCE);
    w.relay = listen_child(state.output_pipe[0], &state.logpar);
    if (w.relay == LISTEN_IDLE)
        w.pipe_empty = true;
    if (w.relay == LISTEN_DONE) {
        // At its end or after a read error: a closed read end never leaves
        // the command blocked on a pipe nobody reads.
        w.pipe_done = true;
        close(state.output_pipe[0]);
        state.output_pipe[0] = -1;
    }
}

bool may_relay(const command_watch &w)
{
    return !w.pipe_done && !w.pipe_empty && w.relay != LISTEN_BLOCKED && w.step < STEP_CUT;
}

// Waits, with the signals of the plan let in, for input, an output that
// takes more, the end of a member of the group or the step's deadline;
// not at all when a signal has been recorded that the loop has not seen.
void wait_for_event(run_state &state, command_watch &w)
{
    pollfd fds[2];
    nfds_t n = 0;
    if (w.relay == LISTEN_BLOCKED && w.step < STEP_CUT)
        fds[n++] = {blocked_output(&state.logpar), POLLOUT, 0};
    else if (!w.pipe_done && w.step < STEP_CUT)
        fds[n++] = {state.output_pipe[0], POLLIN, 0};
    if (w.member_fd != -1)
        fds[n++] = {w.member_fd, POLLIN, 0};
    timespec left = {};
    bool timed = w.step == STEP_ASKED || w.step == STEP_CUT;
    if (timed) {
        long ms = w.deadline_ms - platform::monotonic_ms();
        ms = ms > 0 ? ms : 0;
        left = {ms / 1000, ms % 1000 * 1000000L};
    }
    change_mask(state, SIG_BLOCK, state.signals.caught_set);
    if (stop_requested == w.requests_seen && !child_signalled && !clock_ticked &&
        !(reopen_requested && relay_settled()) &&
        ppoll(fds, n, timed ? &left : nullptr, &state.signals.wait_mask) == -1 && errno != EINTR) {
        warn("ppoll");
        supervisor_exit(state);
    }
    change_mask(state, SIG_UNBLOCK, state.signals.running_set);
    if (w.member_fd != -1 && fds[n - 1].fd == w.member_fd && fds[n - 1].revents != 0) {
        close(w.member_fd);
        w.member_fd = -1;
    }
    w.pipe_empty = false;
    if (w.relay == LISTEN_BLOCKED)
        w.relay = LISTEN_MORE;
}

// Relays until the command's run is over (run_over), stepping the end of
// its group as it goes; then collects it.
void watch_command(run_state &state)
{
    command_watch w;
    for (;;) {
        if (clock_ticked) {
            clock_ticked = 0;
            if (w.clock == CLOCK_ONCE)
                w.clock = CLOCK_OFF;
        }
        note_child_end(state, w);
        take_reopen(state);
        step_end(state, w);
        if (run_over(state, w))
            break;
        if (may_relay(w))
            relay_step(state, w);
        else
            wait_for_event(state, w);
    }
    if (w.member_fd != -1)
        close(w.member_fd);
    if (w.ended && !w.collected)
        waitpid(child_pid, nullptr, WNOHANG);
}

// While no command runs, the child pidfile names the supervisor, which holds
// the instance: never an ended command whose id may be given to another.
void name_supervisor_in_child_pidfile(run_state &state)
{
    if (platform::pidfile_write(state.child_pidfile_handle) == -1)
        warn("pidfile ``%s''", state.settings.child_pidfile);
}

// Sleeps the restart delay with the stop signals let in, so a stop ends the
// pause at once.
void restart_pause(run_state &state)
{
    long deadline = platform::monotonic_ms() + state.settings.restart_delay_secs * 1000L;
    for (;;) {
        if (stop_requested)
            supervisor_exit(state);
        take_reopen(state);
        long ms = deadline - platform::monotonic_ms();
        if (ms <= 0)
            return;
        timespec left = {ms / 1000, ms % 1000 * 1000000L};
        if (ppoll(nullptr, 0, &left, &state.signals.wait_mask) == -1 && errno != EINTR) {
            warn("nanosleep");
            supervisor_exit(state);
        }
    }
}

} // namespace

void supervise(run_state &state)
{
    state.logpar = {state.settings.use_syslog, state.settings.syslog_priority, state.settings.keep_stdio,
                    state.out_fd, 0};
    state.supervisor_pid = getpid();
    // A warning goes out with one write, so that an output call cut short
    // by the clock cuts no warning in pieces, and a stalled standard error
    // holds a stop for one tick at most.
    setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
    // A launch that failed at a restart counts as one (-C).
    for (int restarts = 0;; ++restarts) {
        if (launch_child(state))
            watch_command(state);
        change_mask(state, SIG_BLOCK, state.signals.running_set);
        const run_settings &s = state.settings;
        if (s.restart_delay_secs == 0 || stop_requested || (s.restart_count >= 0 && restarts >= s.restart_count))
            supervisor_exit(state);
        name_supervisor_in_child_pidfile(state);
        restart_pause(state);
    }
}
