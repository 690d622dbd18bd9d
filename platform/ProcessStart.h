#pragma once
// When a process started, as the system counts it: with the pid, it tells a process from a
// later one that was given the same number.
#include <cstdint>

namespace platform {

// The start time of process `pid` in clock ticks since boot; false with ESRCH when there is no
// such process (or it may not be looked at).
bool GetProcessStartTime(uint32_t pid, uint64_t& start);

}  // namespace platform
