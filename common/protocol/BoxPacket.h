#pragma once
// The in-memory form of a connection message of the box protocol. Web UI messages decode into
// it too: command, bsid and source port, the rest left as the caller set it.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/protocol/BoxCommands.h"
#include "common/protocol/FiveTuple.h"

struct BoxPacket {
    int32_t bsid = DEFAULT_BSID;
    int32_t dwMsgType = 0;  // the `ts-command` value
    FiveTuple fiveTuple;

    bool operator==(const BoxPacket&) const = default;
};

static_assert(std::is_standard_layout_v<BoxPacket> && std::is_trivially_copyable_v<BoxPacket>);
static_assert(sizeof(BoxPacket) == 24);
static_assert(offsetof(BoxPacket, bsid) == 0);
static_assert(offsetof(BoxPacket, dwMsgType) == 4);
static_assert(offsetof(BoxPacket, fiveTuple) == 8);
