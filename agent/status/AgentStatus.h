#pragma once
// The agent's running figures for its status file: connect records received, notified and
// dropped (by reason), QUERYs received and answered, and the box connection. Each event is one
// call at the spot where it happens; the counters are atomic, so any thread may count.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/status/AgentStatusFile.h"
#include "platform/KernelProvider.h"

class AgentStatus {
  public:
    static AgentStatus& Instance();

    // A record was taken from the driver channel. Each one ends in exactly one of the two
    // calls below; until then it is counted as waiting.
    void RecordReceived() { recordsTaken_.fetch_add(1, std::memory_order_relaxed); }
    // Its notification was handed whole to the box's socket.
    void RecordNotified(uint64_t count = 1) {
        recordsNotified_.fetch_add(count, std::memory_order_relaxed);
    }
    void RecordDropped(RecordDrop reason, uint64_t count = 1);
    // The form of the provider that serves ("kernel", "library").
    void ProviderForm(const char* form);
    // The kernel form's figures, as its queue counts them.
    void KernelFlows(const platform::KernelFlowCounters& counters);
    // The kernel form's rules were checked: in place or not; `restored` when they had to be
    // set again.
    void KernelRules(bool inPlace, bool restored);
    // Thread #3 went round its loop (it does at least every wait); the status thread feeds the
    // service manager's watchdog only while this is recent.
    void DriverThreadLooped(int64_t nowMs) {
        driverLoopMs_.store(nowMs, std::memory_order_relaxed);
    }
    void DriverThreadEnded() { driverLoopMs_.store(0, std::memory_order_relaxed); }
    // Milliseconds since thread #3 last looped; 0 when it is not running.
    int64_t DriverThreadIdleMs(int64_t nowMs) const;
    void QueryReceived() { queriesReceived_.fetch_add(1, std::memory_order_relaxed); }
    // `found`: answered 8 (found), else 16 (not found).
    void QueryAnswered(bool found);
    // The box connected from `address` (network byte order), or its connection ended.
    void BoxConnected(uint32_t address);
    void BoxDisconnected();

    // The figures above into `status` (the rest of it is left alone). Received is what was
    // notified or dropped, so the figures reconcile in every snapshot; records still on their
    // way are counted as waiting.
    void Fill(AgentStatusSnapshot& status) const;
    // Every figure back to zero and no box (a new start; tests).
    void Reset();

  private:
    AgentStatus() = default;

    std::atomic<uint64_t> recordsTaken_{0};
    std::atomic<uint64_t> recordsNotified_{0};
    std::array<std::atomic<uint64_t>, kRecordDropCount> recordsDropped_{};
    std::atomic<uint64_t> queriesReceived_{0};
    std::atomic<uint64_t> queriesFound_{0};
    std::atomic<uint64_t> queriesNotFound_{0};

    std::atomic<const char*> provider_{""};
    std::atomic<uint64_t> flowsHeld_{0};
    std::atomic<uint64_t> flowsReleased_{0};
    std::atomic<uint64_t> flowsRetransmitted_{0};
    std::atomic<uint64_t> flowsWithoutProcess_{0};
    std::atomic<uint64_t> flowsLate_{0};
    std::atomic<uint64_t> guardReleases_{0};
    std::atomic<uint64_t> unnamedUids_{0};
    std::atomic<int> kernelRules_{0};  // 0 not checked, 1 in place, 2 missing
    std::atomic<uint64_t> kernelRulesRestored_{0};
    std::atomic<int64_t> driverLoopMs_{0};
    mutable std::mutex boxLock_;
    bool boxConnected_ = false;
    uint32_t boxAddress_ = 0;
    int64_t boxSince_ = 0;
};
