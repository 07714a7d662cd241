// The output relay: lines cut from the child's pipe in a fixed buffer and
// delivered to the system log, the output file or standard output.
#pragma once

#include <csignal>
#include <cstddef>

// What the relay may still deliver, as the supervisor's stop decides it:
// every value at or above DELIVER_NONE means nothing more goes out. The
// supervisor's signal handlers change it at any moment; the relay only reads it.
constexpr int DELIVER_ALL = 0;     // output calls take as long as they take
constexpr int DELIVER_BOUNDED = 1; // a stop is under way: see STALL_MS
constexpr int DELIVER_NONE = 2;    // the stop's time is up: the rest is dropped

// During a stop an output that has taken nothing for this long is given up
// for the rest of the stop. While the stop lasts, whoever sets the window
// interrupts output calls at least this often, so that none waits longer
// than twice this unseen.
constexpr long STALL_MS = 1000;

struct relay_params {
    int use_syslog;
    int priority;
    int keep_stdio;
    int out_fd;
    // Where to read what may still be delivered; null: everything, always.
    const volatile sig_atomic_t *window = nullptr;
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

// listen_child results: the pipe is finished (end of input, or a read error
// after which the caller closes it), more may come, or nothing could be read
// without waiting (the caller waits for input before reading again).
constexpr int LISTEN_DONE = 0;
constexpr int LISTEN_MORE = 1;
constexpr int LISTEN_IDLE = 2;

// One read from fd; every whole chunk it completes is delivered and written
// out before it returns (the rest at end of input too). Returns LISTEN_DONE
// at end of input or on a read error, else LISTEN_MORE or LISTEN_IDLE.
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

// Writes what was gathered for the output file or standard output with one
// call, and lets go of it.
void flush_output(const relay_params *logpar);

// The end of a stop: the unfinished line held, if any, goes out as at end of
// input, and everything gathered is written, as far as the window allows.
void deliver_held(const relay_params *logpar);
