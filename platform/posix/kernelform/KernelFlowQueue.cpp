#include <cerrno>

#include "platform/KernelProvider.h"
#include "platform/SystemError.h"
#include "platform/posix/AccountNameCache.h"
#include "platform/posix/MonotonicMs.h"
#include "platform/posix/kernelform/AliveMark.h"
#include "platform/posix/kernelform/ConnectOwnerMap.h"
#include "platform/posix/kernelform/FlowMemory.h"
#include "platform/posix/kernelform/FlowQueueSocket.h"
#include "platform/posix/kernelform/KernelRules.h"

namespace platform {

namespace {

// Room in the kernel's queue; past it packets pass (fail open).
constexpr uint32_t kQueueLength = 4096;

}  // namespace

struct KernelFlowQueue::State {
    kernelform::FlowQueueSocket queue;
    kernelform::ConnectOwnerMap owners;
    kernelform::AliveMark alive;
    kernelform::FlowMemory memory;
    AccountNameCache accounts;
    KernelFlowCounters counters;
    std::vector<kernelform::QueuedSyn> packets;
};

KernelFlowQueue::KernelFlowQueue() : state_(new State) {}

KernelFlowQueue::~KernelFlowQueue() {
    Close();
    delete state_;
}

bool KernelFlowQueue::Open(std::string& step, std::string& warning) {
    Close();
    if (!state_->queue.Bind(kernelform::kQueueNumber, kQueueLength)) {
        step = "bind the netfilter queue";
        SetLastError(static_cast<uint32_t>(errno));
        return false;
    }
    const std::string cgroup = kernelform::ProgramsCgroup();
    std::string ownerStep;
    if (cgroup.empty()) {
        warning = "no cgroup v2 hierarchy: connections are named by account only";
    } else if (!state_->owners.Attach(cgroup, ownerStep)) {
        warning = "cannot " + ownerStep + " (" + cgroup + "): '" +
                  SystemMessage(static_cast<uint32_t>(errno)) +
                  "'; connections are named by account only";
    }
    state_->alive.RefreshIfDue(MonotonicMs());
    return true;
}

void KernelFlowQueue::Close() {
    state_->alive.Clear();
    state_->owners.Detach();
    state_->queue.Close();
    state_->accounts.Clear();
}

bool KernelFlowQueue::IsOpen() const {
    return state_->queue.Descriptor() >= 0;
}

KernelFlowQueue::NextResult KernelFlowQueue::Next(uint32_t timeoutMs,
                                                  std::vector<HeldFlow>& flows) {
    State& s = *state_;
    if (s.queue.Descriptor() < 0) {
        SetLastError(EBADF);
        return NextResult::Failed;
    }
    const int64_t deadline = MonotonicMs() + timeoutMs;
    s.packets.clear();
    for (;;) {
        const int64_t now = MonotonicMs();
        s.alive.RefreshIfDue(now);
        // Wake at least every second to keep the alive mark fresh.
        const int64_t left = deadline - now;
        const auto wait = static_cast<uint32_t>(left < 1 ? 1 : (left > 1000 ? 1000 : left));
        if (s.queue.Receive(wait, s.packets)) {
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetLastError(static_cast<uint32_t>(errno));
            return NextResult::Failed;
        }
        if (MonotonicMs() >= deadline) {
            return NextResult::Timeout;
        }
    }
    const int64_t now = MonotonicMs();
    for (const auto& packet : s.packets) {
        if (!packet.isTcpSyn ||
            s.memory.SeenBefore(packet.sourceIp, packet.sourcePort, packet.destIp, packet.destPort,
                                packet.sequence, now)) {
            // Nothing to report: it leaves at once (a batch verdict would release the flows
            // before it too).
            s.counters.retransmissions += packet.isTcpSyn ? 1 : 0;
            s.queue.Accept(packet.packetId);
            ++s.counters.released;
            continue;
        }
        HeldFlow flow;
        flow.id = packet.packetId;
        flow.sourceIp = packet.sourceIp;
        flow.destIp = packet.destIp;
        flow.sourcePort = packet.sourcePort;
        flow.destPort = packet.destPort;
        kernelform::ConnectOwner owner;
        uint32_t uid = packet.uid;
        bool uidKnown = packet.uidKnown;
        if (s.owners.Take(packet.sourceIp, packet.sourcePort, packet.destIp, packet.destPort,
                          owner)) {
            flow.pid = owner.pid;
            if (!uidKnown) {
                uid = owner.uid;
                uidKnown = true;
            }
        } else {
            ++s.counters.withoutProcess;
        }
        if (uidKnown) {
            flow.accountKnown = s.accounts.Name(uid, flow.account);
        }
        flows.push_back(std::move(flow));
        ++s.counters.held;
    }
    return flows.empty() ? NextResult::Timeout : NextResult::Flows;
}

bool KernelFlowQueue::ReleaseAll(const std::vector<HeldFlow>& flows) {
    if (flows.empty()) {
        return true;
    }
    uint32_t last = 0;
    for (const auto& flow : flows) {
        last = flow.id > last ? flow.id : last;
    }
    state_->counters.released += flows.size();
    return state_->queue.AcceptUpTo(last);
}

KernelFlowCounters KernelFlowQueue::Counters() const {
    return state_->counters;
}

}  // namespace platform
