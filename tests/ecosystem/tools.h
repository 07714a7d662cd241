// Helpers shared by the ecosystem tests: finding the system's own tools and
// running them with their output in files of the test directory.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace eco {

// The full path of an installed tool, searched in PATH and the system's sbin
// directories; empty when it is not installed.
std::string find_tool(const std::string &name);

struct tool_result {
    int status = -1;       // wait status
    bool finished = false; // false when it was killed at the deadline
    std::string out;       // standard output, from a file
    std::string err;       // standard error, from a file
};

// Runs argv (argv[0] a path) in dir with its streams in files of dir and
// waits up to timeout_ms for it. While waiting it also collects those of
// `adopt` that end as children of this process (a subreaper adopts them), so
// that a tool that waits for a process to vanish does not see a zombie; their
// wait statuses go to *adopted when it is given.
tool_result run_tool(const std::string &dir, const std::vector<std::string> &argv, int timeout_ms = 20000,
                     const std::vector<pid_t> &adopt = {}, std::map<pid_t, int> *adopted = nullptr);

// Waits up to timeout_ms for pid to be gone, collecting it when it is ours.
// Returns false when it is still there. *status gets its wait status when
// this process collected it, and stays untouched otherwise.
bool wait_gone(pid_t pid, int timeout_ms, int *status = nullptr, bool *collected = nullptr);

} // namespace eco
