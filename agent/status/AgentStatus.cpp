/*
 * Keeps the agent's process-wide status counters in one lazily built instance. Any thread bumps a
 * counter at the point where the event happens, using relaxed atomics. The three box-connection
 * fields sit under a mutex instead, because they must change together. Fill copies everything into
 * a snapshot and derives the received and waiting record counts from the outcome counters rather
 * than storing them. Each counter is read on its own, so a snapshot is not one instant across all
 * of them.
 */
#include "agent/status/AgentStatus.h"

#include "platform/Time.h"

// A function-local static is built once, on the first call, and C++ makes that first construction
// thread-safe.
AgentStatus& AgentStatus::Instance() {
    static AgentStatus instance;
    return instance;
}

void AgentStatus::RecordDropped(RecordDrop reason, uint64_t count) {
    // A reason whose value is kRecordDropCount or more is ignored, so nothing is written outside
    // recordsDropped_.
    const auto index = static_cast<size_t>(reason);
    if (index < kRecordDropCount) {
        recordsDropped_[index].fetch_add(count, std::memory_order_relaxed);
    }
}

void AgentStatus::QueryAnswered(bool found) {
    (found ? queriesFound_ : queriesNotFound_).fetch_add(1, std::memory_order_relaxed);
}

void AgentStatus::BoxConnected(uint32_t address) {
    // The lock makes the flag, address and time change together, so Fill never pairs a new address
    // with an old since-time.
    std::lock_guard<std::mutex> guard(boxLock_);
    boxConnected_ = true;
    boxAddress_ = address;
    boxSince_ = platform::CurrentUnixTime();
}

void AgentStatus::BoxDisconnected() {
    std::lock_guard<std::mutex> guard(boxLock_);
    // A second disconnect without a connect in between keeps the first disconnect time instead of
    // moving it forward.
    if (boxConnected_) {
        boxConnected_ = false;
        boxSince_ = platform::CurrentUnixTime();
    }
}

void AgentStatus::ProviderForm(const char* form) {
    // Only the pointer is stored, so the text must stay valid for as long as a snapshot may be
    // filled.
    provider_.store(form, std::memory_order_relaxed);
}

void AgentStatus::KernelFlows(const platform::KernelFlowCounters& counters) {
    // These are stores, not additions: the queue's counters are totals and replace the previous
    // figures.
    flowsHeld_.store(counters.held, std::memory_order_relaxed);
    flowsReleased_.store(counters.released, std::memory_order_relaxed);
    flowsRetransmitted_.store(counters.retransmissions, std::memory_order_relaxed);
    flowsWithoutProcess_.store(counters.withoutProcess, std::memory_order_relaxed);
    flowsLate_.store(counters.late, std::memory_order_relaxed);
    guardReleases_.store(counters.guardReleases, std::memory_order_relaxed);
    unnamedUids_.store(counters.unnamedUids, std::memory_order_relaxed);
}

void AgentStatus::KernelRules(bool inPlace, bool restored) {
    // The value 0 ("not checked") only survives until the first call here, because any call stores
    // 1 or 2.
    kernelRules_.store(inPlace ? 1 : 2, std::memory_order_relaxed);
    if (restored) {
        kernelRulesRestored_.fetch_add(1, std::memory_order_relaxed);
    }
}

int64_t AgentStatus::DriverThreadIdleMs(int64_t nowMs) const {
    const int64_t looped = driverLoopMs_.load(std::memory_order_relaxed);
    // For example, last loop at 10000 and now 13500 gives 3500. A stored 0 means the thread never
    // looped or has ended, and that reads as 0. A now earlier than the stored time also gives 0
    // instead of a negative figure.
    return looped == 0 || nowMs < looped ? 0 : nowMs - looped;
}

void AgentStatus::Fill(AgentStatusSnapshot& status) const {
    status.provider = provider_.load(std::memory_order_relaxed);
    status.flowsHeld = flowsHeld_.load(std::memory_order_relaxed);
    status.flowsReleased = flowsReleased_.load(std::memory_order_relaxed);
    status.flowsRetransmitted = flowsRetransmitted_.load(std::memory_order_relaxed);
    status.flowsWithoutProcess = flowsWithoutProcess_.load(std::memory_order_relaxed);
    status.flowsLate = flowsLate_.load(std::memory_order_relaxed);
    status.guardReleases = guardReleases_.load(std::memory_order_relaxed);
    status.unnamedUids = unnamedUids_.load(std::memory_order_relaxed);
    const int rules = kernelRules_.load(std::memory_order_relaxed);
    // Any value other than 1 or 2 maps to an empty string, which the shown code only produces
    // before KernelRules is first called.
    status.kernelRules = rules == 1 ? "in place" : (rules == 2 ? "missing" : "");
    status.kernelRulesRestored = kernelRulesRestored_.load(std::memory_order_relaxed);
    // Received is derived from the outcomes, so it reconciles in every snapshot. Waiting is
    // what was taken less that; the counters are read one after another, so a record that
    // settles meanwhile may show in one and not the other for this snapshot.
    status.recordsNotified = recordsNotified_.load(std::memory_order_relaxed);
    // For example, 90 notified plus drops of 5 and 3 gives 98 received. With 100 taken, 2 are
    // waiting. If taken were read as 97, waiting is clamped to 0.
    uint64_t settled = status.recordsNotified;
    for (size_t i = 0; i < kRecordDropCount; ++i) {
        status.recordsDropped[i] = recordsDropped_[i].load(std::memory_order_relaxed);
        settled += status.recordsDropped[i];
    }
    status.recordsReceived = settled;
    const uint64_t taken = recordsTaken_.load(std::memory_order_relaxed);
    status.recordsWaiting = taken > settled ? taken - settled : 0;
    status.queriesReceived = queriesReceived_.load(std::memory_order_relaxed);
    status.queriesFound = queriesFound_.load(std::memory_order_relaxed);
    status.queriesNotFound = queriesNotFound_.load(std::memory_order_relaxed);
    // The box lock is taken last, after all atomic reads, and is held only for the three box
    // fields.
    std::lock_guard<std::mutex> guard(boxLock_);
    status.boxConnected = boxConnected_;
    status.boxAddress = boxAddress_;
    status.boxSince = boxSince_;
}

void AgentStatus::Reset() {
    // Each field is reset by its own store, so a thread counting during Reset can leave a non-zero
    // figure behind.
    provider_ = "";
    flowsHeld_ = 0;
    flowsReleased_ = 0;
    flowsRetransmitted_ = 0;
    flowsWithoutProcess_ = 0;
    flowsLate_ = 0;
    guardReleases_ = 0;
    unnamedUids_ = 0;
    kernelRules_ = 0;
    kernelRulesRestored_ = 0;
    driverLoopMs_ = 0;
    recordsTaken_ = 0;
    recordsNotified_ = 0;
    for (auto& dropped : recordsDropped_) {
        dropped = 0;
    }
    queriesReceived_ = 0;
    queriesFound_ = 0;
    queriesNotFound_ = 0;
    std::lock_guard<std::mutex> guard(boxLock_);
    boxConnected_ = false;
    boxAddress_ = 0;
    boxSince_ = 0;
}
