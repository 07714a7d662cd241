// Whether a log service listens where the C library sends its records.
#pragma once

namespace platform {

// 0 when a record sent now would reach a log service, else the error a
// connection to its socket meets.
[[nodiscard]] int log_service_error();

} // namespace platform
