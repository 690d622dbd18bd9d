#include "platform/posix/kernelform/FlowMemory.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using platform::kernelform::FlowMemory;

TEST(FlowMemory, ARetransmittedSynIsKnownAndANewFlowIsNot) {
    auto memory = std::make_unique<FlowMemory>();
    const int64_t t0 = 1000;
    EXPECT_FALSE(memory->SeenBefore(0x0100000a, 40000, 0x0200000a, 443, 777, t0));
    // The same four-tuple and initial sequence number: TCP sending its SYN again.
    EXPECT_TRUE(memory->SeenBefore(0x0100000a, 40000, 0x0200000a, 443, 777, t0 + 1000));
    EXPECT_TRUE(memory->SeenBefore(0x0100000a, 40000, 0x0200000a, 443, 777, t0 + 3000));
    // A new connection that reuses the port starts with another sequence number.
    EXPECT_FALSE(memory->SeenBefore(0x0100000a, 40000, 0x0200000a, 443, 778, t0 + 4000));
    // Any other part of the four-tuple makes another flow.
    EXPECT_FALSE(memory->SeenBefore(0x0100000a, 40001, 0x0200000a, 443, 778, t0 + 4000));
    EXPECT_FALSE(memory->SeenBefore(0x0100000a, 40000, 0x0300000a, 443, 778, t0 + 4000));
    EXPECT_FALSE(memory->SeenBefore(0x0100000a, 40000, 0x0200000a, 80, 778, t0 + 4000));
}

TEST(FlowMemory, AFlowIsForgottenAfterAMinute) {
    auto memory = std::make_unique<FlowMemory>();
    EXPECT_FALSE(memory->SeenBefore(1, 2, 3, 4, 5, 1000));
    EXPECT_FALSE(memory->SeenBefore(1, 2, 3, 4, 5, 1000 + 60000));
}

}  // namespace
