// The start report: the invoking kovrel is held back until the detached side
// reports that the command has been started, or why the start failed.
#pragma once

#include <csignal>

// Like daemon(3): forks; the detached process continues in a new session, in
// "/" unless nochdir, with descriptors 0-2 on the null device unless noclose.
// Returns 0 in the detached process, -1 with errno on failure. The invoking
// process waits until every copy of the detached side's report channel is
// gone (it is close-on-exec: at exec, at exit, or at report_ready()), then
// exits 0, or as a failure report (report_warn) says. A signal of
// forward_signals that reaches it meanwhile (they are blocked in the caller)
// is passed on to the detached process and then ends the invoker itself.
int detach(int nochdir, int noclose, const sigset_t &forward_signals);

// The detached process has nothing more to wait for: lets the invoker go.
void report_ready();

// Whether the invoking process still waits for the start.
bool report_pending();

// This process's start has failed with nothing to say (a stop request came
// first): the invoker ends as report_warn has it, without a line.
void report_fail(int invoker_status);

// From now on this process's messages are seen where fd leads (-1: nowhere
// the invoker could see them), not on its standard error.
void report_seen_on(int fd);

// warn(3) and warnx(3). While the invoking process still waits for the start,
// this process's start has failed: the invoker prints the same line (unless
// this process's messages are seen where the invoker's standard error
// leads, so the line has been seen already), stops the detached process when invoker_status is not
// 0, waits for it to end, and exits with invoker_status.
[[gnu::format(printf, 2, 3)]] void report_warn(int invoker_status, const char *fmt, ...);
[[gnu::format(printf, 2, 3)]] void report_warnx(int invoker_status, const char *fmt, ...);

// A forked copy of the detached process (one that is to become the command)
// says so: from then on its ends, in report_err, report_errx and
// report_exit, leave out the exit handlers of the process it was copied
// from (_exit(2)). Its stdio buffers were the original's, flushed before
// the fork. In a sanitizer build this also spares the copy the leak check
// at exit, whose stopping of the process a stop's SIGCONT to the group
// would undo, leaving it hung until the stop's deadline.
void report_in_copy();

// Ends this process with status, as report_in_copy has it.
[[noreturn]] void report_exit(int status);

// err(3) and errx(3) the same way: after the line, this process exits with
// status (report_exit).
[[noreturn, gnu::format(printf, 3, 4)]] void report_err(int status, int invoker_status, const char *fmt, ...);
[[noreturn, gnu::format(printf, 3, 4)]] void report_errx(int status, int invoker_status, const char *fmt,
                                                         ...);
