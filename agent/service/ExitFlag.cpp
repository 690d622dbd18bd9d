#include "agent/service/ExitFlag.h"

#include <atomic>

namespace {
// Read by every thread at every turn (thread #3 per flow): a lock-free flag.
std::atomic<int> g_exiting{0};
}  // namespace

int IsExiting() {
    return g_exiting.load(std::memory_order_acquire);
}

void SetExiting(int value) {
    g_exiting.store(value, std::memory_order_release);
}
