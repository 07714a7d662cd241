// The output relay: lines cut from the child's pipe in a fixed buffer and
// delivered to the system log, the output file or standard output.
#pragma once

#include <csignal>
#include <cstddef>

struct relay_params {
    int use_syslog;
    int priority;
    int keep_stdio;
    int out_fd;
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

// How many stop requests have come (its signal handler owns it).
extern volatile sig_atomic_t stop_requested;

// After a stop request, an output that takes nothing for this long is given
// up for the rest of the stop.
constexpr int STALL_SECS = 1;

// The line buffer and its fill count; process-wide, kept across restarts.
extern char line_buf[LBUF_SIZE];
extern std::size_t bytes_read;

// listen_child results: the pipe is finished (end of input, or a read error
// after which the caller closes it), more may come, or nothing could be read
// without waiting (the caller waits for input before reading again).
constexpr int LISTEN_DONE = 0;
constexpr int LISTEN_MORE = 1;
constexpr int LISTEN_IDLE = 2;

// One read from fd; every complete line (or full buffer, or the rest at end of
// input) goes to do_output. Returns LISTEN_DONE at end of input or on a read
// error, else LISTEN_MORE or LISTEN_IDLE. Everything delivered has been
// written out by the time it returns anything but LISTEN_MORE after a full read.
int listen_child(int fd, const relay_params *logpar);

// Delivers one chunk (len bytes, from line_buf) to the sinks logpar selects.
// The share of the file or standard output may wait in a buffer of its own
// for flush_output, which listen_child makes whenever the pipe may be empty
// (before any wait for input) and at end of input.
void do_output(const char *chunk, std::size_t len, const relay_params *logpar);

// Writes what do_output gathered for the output file or standard output.
void flush_output(const relay_params *logpar);

// The end of a stop: the unfinished line held, if any, goes out as at end of
// input, and everything gathered is written.
void deliver_held(const relay_params *logpar);
