#pragma once
// The flows handed out lately, to tell a retransmitted SYN (same four-tuple, same initial
// sequence number) from a new flow. A fixed table: a flow is forgotten when a later one takes
// its slot or after a minute, which outlasts TCP's SYN retransmissions.
#include <array>
#include <cstdint>

namespace platform::kernelform {

class FlowMemory {
  public:
    // True when the flow was seen within the last minute; remembers it either way.
    bool SeenBefore(uint32_t sourceIp, uint16_t sourcePort, uint32_t destIp, uint16_t destPort,
                    uint32_t sequence, int64_t nowMs) {
        const Flow flow{sourceIp, destIp, sourcePort, destPort, sequence};
        Slot& slot = slots_[Hash(flow) % slots_.size()];
        const bool seen = slot.atMs != 0 && nowMs - slot.atMs < kKeepMs && slot.flow == flow;
        slot.flow = flow;
        slot.atMs = nowMs;
        return seen;
    }

    // Starts loading the flow's slot, ahead of its SeenBefore: a slot is rarely in the cache.
    void Prefetch(uint32_t sourceIp, uint16_t sourcePort, uint32_t destIp, uint16_t destPort,
                  uint32_t sequence) const {
        const Flow flow{sourceIp, destIp, sourcePort, destPort, sequence};
        __builtin_prefetch(&slots_[Hash(flow) % slots_.size()], 1);
    }

  private:
    static constexpr int64_t kKeepMs = 60000;
    struct Flow {
        uint32_t sourceIp, destIp;
        uint16_t sourcePort, destPort;
        uint32_t sequence;
        bool operator==(const Flow&) const = default;
    };
    struct Slot {
        Flow flow{};
        int64_t atMs = 0;
    };
    static uint64_t Hash(const Flow& flow) {
        uint64_t h = 1469598103934665603ull;
        for (uint64_t part :
             {uint64_t{flow.sourceIp}, uint64_t{flow.destIp},
              (uint64_t{flow.sourcePort} << 16) | flow.destPort, uint64_t{flow.sequence}}) {
            h = (h ^ part) * 1099511628211ull;
        }
        return h;
    }
    std::array<Slot, 8192> slots_{};
};

}  // namespace platform::kernelform
