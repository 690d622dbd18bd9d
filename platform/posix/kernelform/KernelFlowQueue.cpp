#include <cerrno>

#include "platform/KernelProvider.h"
#include "platform/Log.h"
#include "platform/SystemError.h"
#include "platform/posix/MonotonicMs.h"
#include "platform/posix/kernelform/AccountNameResolver.h"
#include "platform/posix/kernelform/AliveMark.h"
#include "platform/posix/kernelform/ConnectOwnerMap.h"
#include "platform/posix/kernelform/FlowGuard.h"
#include "platform/posix/kernelform/FlowMemory.h"
#include "platform/posix/kernelform/FlowQueueSocket.h"
#include "platform/posix/kernelform/KernelRules.h"

namespace platform {

namespace {

// Room in the kernel's queue; past it packets pass (fail open).
constexpr uint32_t kQueueLength = 4096;
// The wait between looks for names while flows wait for them.
constexpr uint32_t kNamePollMs = 2;
// A flow released without its name is handed out when the name comes within this time, else
// without a name.
constexpr int64_t kLateNameMs = 5000;
// Flows waiting for names at most; past it a flow goes on without one.
constexpr size_t kMaxWaiting = 4096;
constexpr int64_t kGuardCheckMs = 1000;
constexpr uint32_t kLogError = 1;

struct WaitingFlow {
    HeldFlow flow;
    uint32_t uid = 0;
    int64_t readMs = 0;
};

}  // namespace

struct KernelFlowQueue::State {
    kernelform::FlowQueueSocket queue;
    kernelform::ConnectOwnerMap owners;
    kernelform::AliveMark alive;
    kernelform::FlowMemory memory;
    kernelform::FlowGuard guard;
    kernelform::AccountNameResolver accounts;
    KernelFlowCounters counters;
    std::vector<kernelform::QueuedSyn> packets;
    std::vector<WaitingFlow> waiting;
    bool anyRead = false;
    uint32_t highestId = 0;
    uint64_t guardReleasesAtRead = 0;  // the guard's releases before the last read
    uint64_t guardReleasesBefore = 0;  // of guards that ended
    int64_t guardCheckedMs = 0;
    bool guardMissingLogged = false;

    // Hands out the waiting flows whose names came, and releases those that waited long enough.
    void CollectWaiting(int64_t now, std::vector<HeldFlow>& flows);
    void EnsureGuard(int64_t now);
    void NoteGuardReleases();
    // Takes the flow's owner from the kernel once; its uid to `uid` when given.
    bool TakeOwner(HeldFlow& flow, uint32_t* uid = nullptr);
};

void KernelFlowQueue::State::CollectWaiting(int64_t now, std::vector<HeldFlow>& flows) {
    using Answer = kernelform::AccountNameResolver::Answer;
    size_t kept = 0;
    for (auto& waiter : waiting) {
        const Answer answer = accounts.Find(waiter.uid, waiter.flow.account);
        if ((answer != Answer::Pending || now - waiter.readMs >= kLateNameMs) &&
            flows.size() < kernelform::FlowQueueSocket::kMaxBatch) {
            waiter.flow.accountKnown = answer == Answer::Named;
            if (!waiter.flow.accountKnown) {
                waiter.flow.account.clear();
            }
            flows.push_back(std::move(waiter.flow));
            continue;
        }
        if (!waiter.flow.released && now - waiter.readMs >= kNameWaitMs) {
            queue.Accept(waiter.flow.id);
            waiter.flow.released = true;
            ++counters.released;
        }
        waiting[kept++] = std::move(waiter);
    }
    waiting.resize(kept);
}

void KernelFlowQueue::State::EnsureGuard(int64_t now) {
    if (now - guardCheckedMs < kGuardCheckMs) {
        return;
    }
    guardCheckedMs = now;
    if (guard.Running()) {
        return;
    }
    guardReleasesBefore += guard.Releases();
    const bool started = guard.Start(queue.Descriptor(), kernelform::kQueueNumber);
    guardReleasesAtRead = 0;
    if (started || !guardMissingLogged) {
        Log(kLogError, "[KernelFlowQueue] the flow guard had ended: %s.",
            started ? "started again" : "cannot start it again (tried each second)");
    }
    guardMissingLogged = !started;
    if (started && anyRead) {
        guard.Read(highestId);
    }
}

// Flows read before a release of the guard were released by it: each counts as late.
void KernelFlowQueue::State::NoteGuardReleases() {
    const uint64_t releases = guard.Releases();
    counters.guardReleases = guardReleasesBefore + releases;
    if (releases != guardReleasesAtRead) {
        guardReleasesAtRead = releases;
        for (auto& waiter : waiting) {
            waiter.flow.released = true;
        }
    }
}

KernelFlowQueue::KernelFlowQueue() : state_(new State) {}

KernelFlowQueue::~KernelFlowQueue() {
    Close();
    delete state_;
}

bool KernelFlowQueue::Open(std::string& step, std::string& warning) {
    Close();
    State& s = *state_;
    if (!s.queue.Bind(kernelform::kQueueNumber, kQueueLength)) {
        step = "bind the netfilter queue";
        SetLastError(static_cast<uint32_t>(errno));
        return false;
    }
    if (!s.guard.Start(s.queue.Descriptor(), kernelform::kQueueNumber)) {
        step = "start the flow guard";
        SetLastError(static_cast<uint32_t>(errno));
        s.queue.Close();
        return false;
    }
    s.guardCheckedMs = MonotonicMs();
    s.guardReleasesAtRead = s.guard.Releases();
    const std::string cgroup = kernelform::ProgramsCgroup();
    std::string ownerStep;
    if (cgroup.empty()) {
        warning = "no cgroup v2 hierarchy: connections are named by account only";
    } else if (!s.owners.Attach(cgroup, ownerStep)) {
        warning = "cannot " + ownerStep + " (" + cgroup + "): '" +
                  SystemMessage(static_cast<uint32_t>(errno)) +
                  "'; connections are named by account only";
    }
    s.alive.RefreshIfDue(MonotonicMs());
    return true;
}

void KernelFlowQueue::Close() {
    State& s = *state_;
    s.alive.Clear();
    for (auto& waiter : s.waiting) {
        if (!waiter.flow.released) {
            s.queue.Accept(waiter.flow.id);
        }
    }
    s.waiting.clear();
    s.guard.Stop();
    s.owners.Detach();
    s.queue.Close();
    s.anyRead = false;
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
    // One clock read per turn of the loop (a pass of one flow reads it twice).
    int64_t now = MonotonicMs();
    const int64_t deadline = now + timeoutMs;
    s.packets.clear();
    for (;;) {
        s.EnsureGuard(now);
        if (!s.waiting.empty()) {
            s.NoteGuardReleases();
            s.CollectWaiting(now, flows);
            if (!flows.empty()) {
                break;
            }
        }
        // Wake at least every second to keep the alive mark fresh, and often while flows wait
        // for their names.
        const int64_t left = deadline - now;
        const int64_t most = s.waiting.empty() ? 1000 : kNamePollMs;
        const auto wait = static_cast<uint32_t>(left < 1 ? 1 : (left > most ? most : left));
        // Taken before the read: a release of the guard after it (the process stopped right
        // after reading) counts the flows read as released by the guard.
        const uint64_t releasesBeforeRead = s.guard.Releases();
        if (s.queue.Receive(wait, s.packets)) {
            for (const auto& packet : s.packets) {
                s.memory.Prefetch(packet.sourceIp, packet.sourcePort, packet.destIp,
                                  packet.destPort, packet.sequence);
            }
            s.guardReleasesAtRead = releasesBeforeRead;
            now = MonotonicMs();
            s.alive.RefreshIfDue(now);
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetLastError(static_cast<uint32_t>(errno));
            return NextResult::Failed;
        }
        now = MonotonicMs();
        s.alive.RefreshIfDue(now);
        s.guard.PassDone();
        if (now >= deadline && s.waiting.empty()) {
            return NextResult::Timeout;
        }
    }
    for (const auto& packet : s.packets) {
        if (!s.anyRead || kernelform::IdAfter(packet.packetId, s.highestId)) {
            s.highestId = packet.packetId;
            s.anyRead = true;
        }
    }
    if (s.anyRead) {
        s.guard.Read(s.highestId);
    }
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
        uint32_t uid = packet.uid;
        bool uidKnown = packet.uidKnown;
        if (!uidKnown) {
            uidKnown = s.TakeOwner(flow, &uid);  // the queue did not say: the process's
        }
        ++s.counters.held;
        if (!uidKnown) {
            flows.push_back(std::move(flow));
            continue;
        }
        const auto answer = s.accounts.Find(uid, flow.account);
        if (answer == kernelform::AccountNameResolver::Answer::Pending &&
            s.waiting.size() < kMaxWaiting) {
            // A new uid is often a new user, whose registration needs the process; the kernel
            // forgets it once the flow goes on, which may come before the name.
            s.TakeOwner(flow);
            s.waiting.push_back(WaitingFlow{std::move(flow), uid, now});
            continue;
        }
        flow.accountKnown = answer == kernelform::AccountNameResolver::Answer::Named;
        flows.push_back(std::move(flow));
    }
    s.guard.Holding(!flows.empty() || !s.waiting.empty());
    return flows.empty() ? NextResult::Timeout : NextResult::Flows;
}

bool KernelFlowQueue::ReleaseAll(const std::vector<HeldFlow>& flows) {
    State& s = *state_;
    // The guard released this pass's flows before this verdict: each is notified late.
    const bool guardReleased = s.guard.Releases() != s.guardReleasesAtRead;
    s.NoteGuardReleases();
    bool any = false;
    uint32_t last = 0;
    for (const auto& flow : flows) {
        if (flow.released || guardReleased) {
            ++s.counters.late;
        }
        if (flow.released) {
            continue;
        }
        if (!any || kernelform::IdAfter(flow.id, last)) {
            last = flow.id;
        }
        any = true;
        ++s.counters.released;
    }
    bool sent = true;
    if (any) {
        sent = s.queue.AcceptUpTo(last);
        // The batch verdict let go of every packet up to it, flows waiting for names too.
        for (auto& waiter : s.waiting) {
            if (!kernelform::IdAfter(waiter.flow.id, last)) {
                waiter.flow.released = true;
            }
        }
    }
    s.counters.unnamedUids = s.accounts.Unnamed();
    s.guard.Holding(!s.waiting.empty());
    s.guard.PassDone();
    return sent;
}

bool KernelFlowQueue::State::TakeOwner(HeldFlow& flow, uint32_t* uid) {
    if (flow.processAsked) {
        return flow.pid != 0;
    }
    flow.processAsked = true;
    kernelform::ConnectOwner owner;
    if (!owners.Take(flow.sourceIp, flow.sourcePort, flow.destIp, flow.destPort, owner)) {
        ++counters.withoutProcess;
        return false;
    }
    flow.pid = owner.pid;
    if (uid != nullptr) {
        *uid = owner.uid;
    }
    return true;
}

bool KernelFlowQueue::NameProcess(HeldFlow& flow) {
    return state_->TakeOwner(flow);
}

KernelFlowCounters KernelFlowQueue::Counters() const {
    return state_->counters;
}

}  // namespace platform
