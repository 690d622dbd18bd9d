#pragma once
// The addresses, ports and protocol of one connection, laid out byte for byte as in the driver
// channel record, so a connection reported by the provider is copied into a box packet as is.
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct FiveTuple {
    uint32_t sourceIp = 0;    // network byte order, as in a Windows in_addr
    uint32_t destIp = 0;      // network byte order
    uint16_t sourcePort = 0;  // network byte order
    uint16_t destPort = 0;    // network byte order
    uint16_t protocol = 0;    // host order: 6 TCP, 17 UDP
    uint16_t padding = 0;     // always zero on the wire and in the channel

    bool operator==(const FiveTuple&) const = default;
};

// Shared with the 32-bit agent and the 64-bit provider: fixed size and offsets on both.
static_assert(std::is_standard_layout_v<FiveTuple> && std::is_trivially_copyable_v<FiveTuple>);
static_assert(sizeof(FiveTuple) == 16);
static_assert(offsetof(FiveTuple, sourceIp) == 0);
static_assert(offsetof(FiveTuple, destIp) == 4);
static_assert(offsetof(FiveTuple, sourcePort) == 8);
static_assert(offsetof(FiveTuple, destPort) == 10);
static_assert(offsetof(FiveTuple, protocol) == 12);
static_assert(offsetof(FiveTuple, padding) == 14);
