#pragma once
// Milliseconds of the monotonic clock, for deadlines and ages; plain C calls only (the provider
// uses it inside other programs).
#include <time.h>

#include <cstdint>

namespace platform {

inline int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace platform
