#pragma once
// How many files and sockets the process may hold open at once.
#include <cstdint>

namespace platform {

// The limit on open descriptors (handles) of this process; descriptor numbers stay below it.
uint32_t OpenDescriptorLimit();

}  // namespace platform
