// Start-up in its fixed order (output file, log, pidfiles, detach) and the one
// clean-up-and-exit path of the supervisor.
#include "supervisor/start_up.h"

#include "platform/log_service.h"
#include "platform/paths.h"
#include "supervisor/command_start.h"
#include "supervisor/start_report.h"
#include "supervisor/supervise.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

pid_t child_pid = -1;

namespace {

// A descriptor 0-2 that was closed at start is given the null device, so that
// no file opened below lands there and is lost when detaching points 0-2 at
// the null device, or receives what was meant for a standard stream.
void occupy_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        if (errno != EBADF)
            err(EXIT_FAILURE_RUN, "fcntl");
        int null_fd = open(platform::NULL_DEVICE, fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd == -1)
            err(EXIT_FAILURE_RUN, "open");
        if (null_fd != fd && (dup2(null_fd, fd) == -1 || close(null_fd) == -1))
            err(EXIT_FAILURE_RUN, "dup2");
    }
}

void open_output_file(run_state &state)
{
    const char *path = state.settings.output_file;
    if (path == nullptr)
        return;
    state.out_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (state.out_fd == -1)
        err(EXIT_OUTPUT_FILE, "open");
    // A reopen (-H) opens the same path from the same directory, whatever
    // directory the supervisor is in by then.
    if (state.settings.reopen_on_hup && path[0] != '/') {
        state.out_dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (state.out_dir_fd == -1)
            err(EXIT_OUTPUT_FILE, "open");
    }
}

// Records sent to a log service that is not there are dropped: the invoker
// says so, once, while a user can still see it.
void tell_if_no_log_service()
{
    int error = platform::log_service_error();
    if (error != 0)
        warnx("%s: %s: records are dropped until a log service listens", platform::LOG_SOCKET, strerror(error));
}

void claim_child_pidfile(run_state &state)
{
    const char *path = state.settings.child_pidfile;
    if (path == nullptr)
        return;
    pid_t other_pid = 0;
    state.child_pidfile_handle = platform::pidfile_open(path, 0600, &other_pid);
    if (state.child_pidfile_handle != nullptr)
        return;
    if (errno == EEXIST)
        errx(EXIT_RUNNING, "process already running, pid: %d", other_pid);
    err(EXIT_PIDFILE, "pidfile ``%s''", path);
}

// A failure here gives up the child pidfile claimed just before.
void claim_supervisor_pidfile(run_state &state)
{
    const char *path = state.settings.supervisor_pidfile;
    if (path == nullptr)
        return;
    pid_t other_pid = 0;
    // Both options naming one file would have our own claim refuse us as if
    // another instance held it: that is a wrong argument, said at once.
    if (platform::pidfile_is(state.child_pidfile_handle, path))
        errno = EINVAL;
    else
        state.supervisor_pidfile_handle = platform::pidfile_open(path, 0600, &other_pid);
    if (state.supervisor_pidfile_handle != nullptr)
        return;
    int saved_errno = errno;
    platform::pidfile_remove(state.child_pidfile_handle);
    state.child_pidfile_handle = nullptr;
    errno = saved_errno;
    if (errno == EEXIST)
        errx(EXIT_RUNNING, "process already running, pid: %d", other_pid);
    err(EXIT_PIDFILE, "ppidfile ``%s''", path);
}

// Facility 0 ("kern") means no choice: the records get the log interface's
// default facility, user. glibc would take 0 literally and file them as kern.
void open_log(const run_settings &s)
{
    int facility = s.syslog_facility != 0 ? s.syslog_facility : LOG_USER;
    openlog(s.syslog_tag, LOG_PID | LOG_NDELAY, facility);
}

bool needs_supervisor(const run_state &state)
{
    const run_settings &s = state.settings;
    return s.use_syslog || s.child_pidfile != nullptr || s.supervisor_pidfile != nullptr ||
           s.restart_delay_secs != 0 || state.out_fd != -1;
}

} // namespace

void start_up(run_state &state)
{
    const run_settings &s = state.settings;
    occupy_standard_descriptors();
    open_output_file(state);
    if (s.use_syslog) {
        open_log(s);
        tell_if_no_log_service();
    }
    // The stop signals are held back from before the pidfiles are claimed
    // until there are handlers for them, so that a stop request at any
    // instant ends in the clean-up path rather than leaving the pidfiles
    // behind; the invoking process passes on what reaches it while it
    // waits. Until then, with nothing claimed, a stop simply ends kovrel (an
    // output file that is a named pipe may keep the open waiting for a
    // reader).
    if (!hold_back_stop_signals(state.signals))
        err(EXIT_FAILURE_RUN, "sigprocmask");
    claim_child_pidfile(state);
    claim_supervisor_pidfile(state);
    if (detach(s.keep_cwd, s.keep_stdio, state.signals.stop_set) == -1) {
        report_warn(EXIT_FAILURE_RUN, "daemon");
        supervisor_exit(state);
    }
    if (platform::pidfile_write(state.supervisor_pidfile_handle) == -1) {
        report_warn(EXIT_PIDFILE, "ppidfile ``%s''", s.supervisor_pidfile);
        supervisor_exit(state);
    }
    child_pid = -1;
    if (!needs_supervisor(state))
        start_command(state);
    state.signals.reopen_on_hup = s.reopen_on_hup;
    state.signals.has_output_file = state.out_fd != -1;
    if (!install_signal_plan(state.signals))
        supervisor_exit(state);
    supervise(state);
}

void supervisor_exit(run_state &state)
{
    close(state.out_fd);
    if (state.out_dir_fd != AT_FDCWD)
        close(state.out_dir_fd);
    close(state.output_pipe[0]);
    close(state.output_pipe[1]);
    if (state.settings.use_syslog)
        closelog();
    // A pidfile that cannot be removed has been emptied, so that it names no
    // process that may get the dead one's id.
    if (platform::pidfile_remove(state.child_pidfile_handle) == -1)
        warn("pidfile ``%s''", state.settings.child_pidfile);
    if (platform::pidfile_remove(state.supervisor_pidfile_handle) == -1)
        warn("ppidfile ``%s''", state.settings.supervisor_pidfile);
    exit(EXIT_FAILURE_RUN);
}
