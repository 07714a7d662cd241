// The output relay: lines cut from the child's pipe in a fixed buffer and
// delivered to the system log, the output file or standard output.
#pragma once

#include <csignal>
#include <cstddef>

// During a stop an output that has taken nothing for this long is given up
// for the rest of the stop (the log, once it has held a record for half of
// this). While a stop lasts, the supervisor interrupts output calls every
// half of this, so that none waits longer than one and a half times this
// unseen.
constexpr long STALL_MS = 1000;

struct relay_params {
    int use_syslog;
    int priority;
    int keep_stdio;
    int out_fd;
    // Set by the supervisor before each call: 1 while a stop is under way,
    // when an output that takes nothing for STALL_MS is given up.
    int bounded = 0;
};

constexpr std::size_t LBUF_SIZE = 4096;

// Marks the relay's large buffers, which an idle supervisor never touches. On
// x86-64 ELF they go to the section the linker places after every other
// zero-filled variable, so the small ones stay together on pages that are
// touched anyway instead of being scattered around the buffers.
#if defined(__x86_64__) && defined(__ELF__)
#define RELAY_BULK __attribute__((section(".lbss")))
#else
#define RELAY_BULK
#endif

// The line buffer: the unfinished line, bytes_read bytes at its start (fewer
// than LBUF_SIZE - 1, with no newline), then room for one read of at least
// READ_SIZE. Chunks are cut from it as a buffer of LBUF_SIZE would cut them:
// every newline ends one, a line that reaches LBUF_SIZE - 1 bytes without
// one goes out in pieces of that size, and the rest goes out at end of input.
// Both are process-wide and kept across restarts.
constexpr std::size_t READ_SIZE = 128 * 1024;
extern char line_buf[LBUF_SIZE + READ_SIZE];
extern std::size_t bytes_read;

// Results of the relay's calls. The relay never waits: an output call that
// is interrupted, or that would block, is left where it stopped, and the next
// call of listen_child or deliver_held goes on with it before anything else.
constexpr int LISTEN_DONE = 0;    // the pipe is finished (end of input, or a read error: close it)
constexpr int LISTEN_MORE = 1;    // call again (after a look at what came meanwhile)
constexpr int LISTEN_IDLE = 2;    // nothing could be read: wait for input first
constexpr int LISTEN_BLOCKED = 3; // an output takes nothing now: wait until blocked_output() takes more

// One step of the relay: what was left unfinished, or else one read from fd
// and the delivery of every whole chunk it completes (the rest at end of
// input too). With the log in use it returns after each record, so that the
// caller sees a signal that came during one before the next is sent.
int listen_child(int fd, const relay_params *logpar);

// Delivers one chunk (len bytes, in line_buf at or after everything gathered
// so far) to the sinks logpar selects: the log gets its record at once; the
// share of the file or standard output is gathered in place for flush_output.
void do_output(const char *chunk, std::size_t len, const relay_params *logpar);

// Gathers a run of whole chunks (len bytes at run, in line_buf) for the file
// or standard output at once, when no sink needs them one by one. Returns
// false, gathering nothing, when one does: the log, or standard output with
// a zero byte in the run; the caller then hands each chunk to do_output.
[[nodiscard]] bool output_whole(const char *run, std::size_t len, const relay_params *logpar);

// Writes what was gathered for the output file or standard output; LISTEN_DONE
// once it is out (or lost, with a warning), else LISTEN_MORE or LISTEN_BLOCKED
// with the rest kept for the next call.
int flush_output(const relay_params *logpar);

// Whether nothing of a read is left to deliver or write: between two chunks,
// where the output file may be changed for another.
[[nodiscard]] bool relay_settled();

// The output file is another from now on: a line the old one was left in
// the middle of is not ended in the new one.
void output_reopened();

// Whether nothing gathered waits to be written.
[[nodiscard]] bool output_settled();

// The descriptor an output left blocked waits on (POLLOUT).
int blocked_output(const relay_params *logpar);

// The end of the relay without end of input (a stop): what is unfinished,
// then the unfinished line held, if any, as at end of input. LISTEN_DONE
// once all is out, else as listen_child.
int deliver_held(const relay_params *logpar);
