/*
 * Holds the box address in one atomic, so the settings tool channel can replace it while other
 * threads read it, and logs it split into its four parts.
 */
#include "agent/service/BoxAddress.h"

#include <atomic>

#include "agent/net/Ipv4Parts.h"
#include "common/log/Log.h"

namespace {
std::atomic<uint32_t> g_boxAddress{0};
}

uint32_t GetBoxAddress() {
    return g_boxAddress.load();
}

void SetBoxAddress(uint32_t address) {
    g_boxAddress.store(address);
}

void LogBoxAddressInForce(uint32_t address) {
    const Ipv4Parts ip = SplitIpv4(address);
    printlog(LOG_ERROR, "[%s][Always log] The box address is '%d.%d.%d.%d'%s.", "Initialize", ip.a,
             ip.b, ip.c, ip.d, address == 0 ? " (not set: any remote host may be the box)" : "");
}
