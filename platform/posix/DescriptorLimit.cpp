#include "platform/DescriptorLimit.h"

#include <sys/resource.h>

#include <limits>

namespace platform {

// Returns the soft open-file limit, or UINT32_MAX when the limit cannot be read, is unlimited, or
// is larger than 32 bits.
uint32_t OpenDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > std::numeric_limits<uint32_t>::max()) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(limit.rlim_cur);
}

}  // namespace platform
