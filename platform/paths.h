// Files and defaults of the host that the platform layer reads or writes.
#pragma once

namespace platform {

inline constexpr char NULL_DEVICE[] = "/dev/null";
inline constexpr char LOG_SOCKET[] = "/dev/log";
inline constexpr char LOGIN_DEFS[] = "/etc/login.defs";
inline constexpr char OOM_SCORE_ADJ[] = "/proc/self/oom_score_adj";
inline constexpr char PROC_DIR[] = "/proc";
inline constexpr char OOM_PROTECTED_SCORE[] = "-1000";

// PATH for a switched user when /etc/login.defs names none.
inline constexpr char DEFAULT_PATH[] = "/usr/local/bin:/usr/bin:/bin";
inline constexpr char DEFAULT_SUPATH[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr unsigned DEFAULT_UMASK = 022;
inline constexpr char DEFAULT_SHELL[] = "/bin/sh";

} // namespace platform
