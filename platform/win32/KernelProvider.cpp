// Windows has no kernel form of the provider: the layered provider is the only one.
#include "platform/KernelProvider.h"

#include "platform/SystemError.h"
#include "platform/win32/WindowsApi.h"

namespace platform {

// Always answers no, with a reason the caller can show; Install below fails the same way, so no
// kernel provider is ever present here.
bool KernelProviderSupported(std::string& reason) {
    reason = "not available on this system";
    return false;
}

bool InstallKernelProvider(std::string& error) {
    error = "not available on this system";
    return false;
}

// Succeeds because there is nothing to remove.
bool RemoveKernelProvider() {
    return true;
}

KernelProviderState QueryKernelProvider() {
    return {};
}

bool KernelProviderRegistered() {
    return false;
}

// Reports success with nothing restored; restored may be null, and then only the return value is
// set.
bool RestoreKernelProviderRules(std::string&, bool* restored) {
    if (restored != nullptr) {
        *restored = false;
    }
    return true;
}

uint64_t KernelProviderRulesGeneration() {
    return 0;
}

// The state is empty and state_ stays null, since no queue is ever opened.
struct KernelFlowQueue::State {};

KernelFlowQueue::KernelFlowQueue() : state_(nullptr) {}
KernelFlowQueue::~KernelFlowQueue() = default;

// Fails with ERROR_NOT_SUPPORTED and names the step for the caller's message; Next fails the same
// way, so a reading loop ends on its first call.
bool KernelFlowQueue::Open(std::string& step, std::string&) {
    step = "bind the netfilter queue";
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

void KernelFlowQueue::Close() {}

bool KernelFlowQueue::IsOpen() const {
    return false;
}

KernelFlowQueue::NextResult KernelFlowQueue::Next(uint32_t, std::vector<HeldFlow>&) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return NextResult::Failed;
}

bool KernelFlowQueue::NameProcess(HeldFlow&) {
    return false;
}

bool KernelFlowQueue::ReleaseAll(const std::vector<HeldFlow>&) {
    return false;
}

KernelFlowCounters KernelFlowQueue::Counters() const {
    return {};
}

}  // namespace platform
