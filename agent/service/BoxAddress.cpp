#include "agent/service/BoxAddress.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_boxAddress{0};
}

uint32_t GetBoxAddress() {
    return g_boxAddress.load();
}

void SetBoxAddress(uint32_t address) {
    g_boxAddress.store(address);
}
